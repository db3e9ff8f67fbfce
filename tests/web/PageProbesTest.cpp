// The page fetch and the server and broker probes against a local web
// server over http and https: accepted statuses, redirects, gzip, the size
// and time limits, the marker test and the broker's alive probe.
#include "PageProbes.h"

#include "BrokerSession.h"
#include "LogCapture.h"
#include "PageServer.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

const std::string marker = "<!-- MY_UUID=808620FE-0605-4C04-B3A5-95AA4EE9F435 -->";

class PageProbes : public ::testing::Test {
protected:
    void SetUp() override { BrokerSession::instance() = BrokerSession(); }
    LogCapture log{"trace"};
};

struct FetchCase {
    const char* path;
    bool ok;
    const char* contained; // in the page text, or in the log when the fetch fails
};

const FetchCase fetchCases[] = {
    {"/server", true, "<body>server</body>"},
    {"/forbidden", true, "forbidden"},
    {"/failing", true, "failing"},
    {"/missing", false, "', response status 404, size 20"},
    {"/redirect/3", true, "end of chain"},
    {"/redirect/4", true, "redirect body 1"},
    {"/nolocation", true, "body without location"},
    {"/relative", true, "<body>server</body>"},
    {"/gzip", true, "compressed <!-- MY_UUID="},
    {"/gzip-capitals", true, "\x1f\x8b"},
};

} // namespace

TEST_F(PageProbes, StatusesRedirectsAndEncodings) {
    PageServer server;
    ASSERT_TRUE(server.ready()) << server.output();
    for (const FetchCase& c : fetchCases) {
        std::string page = "before:";
        log.clear();
        const bool ok = fetchPage(server.url(c.path), page);
        EXPECT_EQ(ok, c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(page.compare(0, 7, "before:"), 0) << c.path;
            EXPECT_NE(page.find(c.contained), std::string::npos) << c.path << ": " << page.substr(0, 200);
        } else {
            EXPECT_EQ(page, "before:") << c.path;
            EXPECT_TRUE(log.contains(c.contained)) << c.path;
            EXPECT_TRUE(log.contains("Error fetching URL '" + server.url(c.path) + "', response status"));
        }
    }
}

TEST_F(PageProbes, RedirectsAreLoggedAndStopAfterTheThird) {
    PageServer server;
    ASSERT_TRUE(server.ready()) << server.output();
    std::string page;
    ASSERT_TRUE(fetchPage(server.url("/redirect/5"), page));
    EXPECT_EQ(page, "redirect body 2");
    EXPECT_EQ(log.count("Redirect to '"), 3);
    EXPECT_TRUE(log.contains("Redirect to '" + server.url("/redirect/4") + "'"));
}

TEST_F(PageProbes, AddressesThatDoNotNormaliseOpenNoConnection) {
    for (const char* address : {"ftp://127.0.0.1/", "", "127.0.0.1:80"}) {
        std::string page;
        log.clear();
        EXPECT_FALSE(fetchPage(address, page)) << address;
        EXPECT_TRUE(log.contains(std::string("Can't validate URL ") + address)) << address;
        EXPECT_FALSE(log.contains("Retrieving page")) << address;
    }
}

TEST_F(PageProbes, OversizedAnswersEndTheFetch) {
    PageServer server;
    ASSERT_TRUE(server.ready()) << server.output();
    for (const char* path : {"/big", "/big-unsized", "/bomb"}) {
        std::string page = "kept";
        log.clear();
        EXPECT_FALSE(fetchPage(server.url(path), page)) << path;
        EXPECT_EQ(page, "kept") << path;
        EXPECT_TRUE(log.contains("Error connecting to '" + server.url(path) + "': ")) << path;
        EXPECT_TRUE(log.contains("Page larger than 4194304 bytes")) << path;
    }

}

TEST_F(PageProbes, TricklingAnswersEndAtTheDeadline) {
    TestCertificate certificate;
    ASSERT_TRUE(certificate.made());
    PageServer plain;
    PageServer secure("127.0.0.1", 0, &certificate);
    ASSERT_TRUE(plain.ready()) << plain.output();
    ASSERT_TRUE(secure.ready()) << secure.output();
    PageFetchLimits limits;
    limits.deadline = std::chrono::milliseconds(3000);
    // Each answer would take 250 s, one byte at a time, every byte well
    // within the time-out of a single read.
    for (const std::string& url : {plain.url("/trickle"), plain.url("/trickle-headers"), secure.url("/trickle"),
                                   secure.url("/trickle-headers")}) {
        std::string page = "kept";
        log.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(fetchPage(url, page, limits)) << url;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << url;
        EXPECT_TRUE(log.contains("Error connecting to '" + url + "': Timeout: Page not received within 3000 ms"))
            << url << ::testing::PrintToString(log.texts());
        EXPECT_EQ(page, "kept") << url;
    }
}

TEST_F(PageProbes, HttpsPagesAndARedirectFromHttp) {
    TestCertificate certificate;
    ASSERT_TRUE(certificate.made());
    PageServer secure("127.0.0.1", 0, &certificate);
    PageServer plain;
    ASSERT_TRUE(secure.ready()) << secure.output();
    ASSERT_TRUE(plain.ready()) << plain.output();

    std::string page;
    ASSERT_TRUE(probeServer(secure.url("/server"), page));
    EXPECT_TRUE(log.contains("SSL context initialized."));

    page.clear();
    ASSERT_TRUE(probeServer(plain.url("/to-https/" + std::to_string(secure.port())), page));
    EXPECT_TRUE(log.contains("Redirect to 'https://127.0.0.1:" + std::to_string(secure.port()) + "/server'"));
}

TEST_F(PageProbes, UntrustedCertificatesAreWarnedAboutOnce) {
    TestCertificate certificate;
    ASSERT_TRUE(certificate.made());
    PageServer secure("127.0.0.1", 0, &certificate);
    ASSERT_TRUE(secure.ready()) << secure.output();
    ASSERT_TRUE(initSslContext());
    // The default client context verifies; the handler installed for the
    // client side lets every handshake go on.
    for (int i = 0; i < 3; ++i) {
        Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(secure.port()),
                                              Poco::Net::SSLManager::instance().defaultClientContext());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/server", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        EXPECT_NE(body.find(marker), std::string::npos);
    }
    EXPECT_EQ(log.count("Received invalid ssl certificate notification"), 1);
}

TEST_F(PageProbes, MarkerMustMatchExactly) {
    const struct {
        std::string html;
        bool server;
    } cases[] = {
        {"<html>" + marker + "</html>", true},
        {"<!-- MY_UUID=808620fe-0605-4c04-b3a5-95aa4ee9f435 -->", false},
        {"<!--  MY_UUID=808620FE-0605-4C04-B3A5-95AA4EE9F435 -->", false},
        {"<!-- MY_UUID=808620FE-0605-4C04-B3A5-95AA4EE9F435-->", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasServerPageMarker(c.html), c.server) << c.html;

    // A page text at hand is searched without any request.
    std::string page = "x" + marker;
    EXPECT_TRUE(probeServer("http://127.0.0.1:9/", page));
    EXPECT_FALSE(log.contains("Retrieving page"));
}

// The broker probe goes to the scheme's default port: these tests serve
// fixed addresses 127.0.0.2 to 127.0.0.5 at ports 80 and 443 and count on
// nothing at 127.0.0.6:80, which only a network namespace of their own makes
// sure of.
TEST_F(PageProbes, BrokerAnswersAtTheDefaultPortOverHttpAndHttps) {
    ASSERT_TRUE(ownNetworkNamespace());
    TestCertificate certificate;
    ASSERT_TRUE(certificate.made());
    PageServer http("127.0.0.2", 80, nullptr, {"--broker"});
    PageServer https("127.0.0.3", 443, &certificate, {"--broker"});
    ASSERT_TRUE(http.ready()) << http.output();
    ASSERT_TRUE(https.ready()) << https.output();

    std::string page;
    // The port of the address is not used: the probe goes to the default one.
    EXPECT_TRUE(probeBroker("http://127.0.0.2:8080/desk/", page));
    EXPECT_TRUE(log.contains("Retrieving page with URL 'http://127.0.0.2/index.pl?action=is_alive'"));
    page.clear();
    EXPECT_TRUE(probeBroker("https://127.0.0.3:9443/", page));
    EXPECT_NE(page.find("CB_IS_OKAY"), std::string::npos);
}

TEST_F(PageProbes, LeostreamStartPageCountsAsBroker) {
    ASSERT_TRUE(ownNetworkNamespace());
    PageServer leostream("127.0.0.4", 80, nullptr, {"--leostream"});
    PageServer plain("127.0.0.5", 80);
    ASSERT_TRUE(leostream.ready()) << leostream.output();
    ASSERT_TRUE(plain.ready()) << plain.output();

    std::string page;
    ASSERT_TRUE(fetchPage("http://127.0.0.4/", page));
    EXPECT_FALSE(probeServer("http://127.0.0.4/", page));
    EXPECT_TRUE(probeBroker("http://127.0.0.4/", page));
    EXPECT_TRUE(log.contains("Broker is not operational, still allowing connection"));

    log.clear();
    page.clear();
    ASSERT_TRUE(fetchPage("http://127.0.0.5/plain", page));
    EXPECT_FALSE(probeBroker("http://127.0.0.5/plain", page));
    EXPECT_FALSE(log.contains("Broker is not operational"));
}

TEST_F(PageProbes, BrokerProbeFailures) {
    ASSERT_TRUE(ownNetworkNamespace());
    std::string page;
    EXPECT_FALSE(probeBroker("ftp://127.0.0.1/", page));
    EXPECT_TRUE(log.contains("Can't validate url ftp://127.0.0.1/, error Only https and http URLs are supported."));
    // Nothing listens at port 80 of this loopback address.
    EXPECT_FALSE(probeBroker("http://127.0.0.6:8080/", page));
    EXPECT_TRUE(log.contains("Can't access potential broker url: http://127.0.0.6/index.pl?action=is_alive"));
}

TEST_F(PageProbes, PasswordsOfAddressesStayOutOfTheLog) {
    PageServer server;
    ASSERT_TRUE(server.ready()) << server.output();
    const std::string address = "http://bob:Pw0rd@127.0.0.1:" + std::to_string(server.port());
    std::string page;
    EXPECT_TRUE(fetchPage(address + "/redirect/1", page));
    EXPECT_FALSE(fetchPage(address + "/missing", page));
    EXPECT_FALSE(fetchPage("ftp://bob:Pw0rd@127.0.0.1/", page));
    EXPECT_TRUE(log.contains("bob:***@127.0.0.1"));
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find("Pw0rd"), std::string::npos) << line;
}
