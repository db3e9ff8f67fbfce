// The broker and server session state: address normalisation, the broker
// and server initialisers, the host handed to the connection side and the
// resets from the settings.
#include "BrokerSession.h"

#include "ClientConfig.h"
#include "ClientSettings.h"
#include "LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class BrokerSessionState : public ::testing::Test {
protected:
    void SetUp() override {
        BrokerSession::instance() = BrokerSession();
        setCurrentServerHostHandler(nullptr);
    }
    void TearDown() override { setCurrentServerHostHandler(nullptr); }

    LogCapture log{"trace"};
};

struct NormalizeCase {
    const char* address;
    bool ok;
    const char* normalized;
    const char* error;
};

const NormalizeCase normalizeCases[] = {
    {"example.com", true, "https://example.com:443/", ""},
    {"http://example.com", true, "http://example.com:80/", ""},
    {"https://example.com:8443/desk/signin.html", true, "https://example.com:8443/desk/signin.html", ""},
    {"HTTPS://Example.COM/a", true, "https://example.com:443/a", ""},
    {"https://h.example/p?q=1&r=2#frag", true, "https://h.example:443/p?q=1&r=2#frag", ""},
    {"http://[::1]:8080/x", true, "http://[::1]:8080/x", ""},
    {"desk.example/path", true, "https://desk.example:443/path", ""},
    {"ftp://example.com/", false, "", "Only https and http URLs are supported."},
    {"example.com:8443", false, "", "Only https and http URLs are supported."},
    {"", false, "", ""},
    {"https://exa mple.com/", false, "", "Verify the address is a valid URL."},
    {"https://example.com:99999/", false, "", "Verify the address is a valid URL."},
    {"https:///only-a-path", false, "", "Verify the address is a valid URL."},
};

} // namespace

TEST_F(BrokerSessionState, AddressesNormaliseToSchemePortAndPath) {
    for (const NormalizeCase& c : normalizeCases) {
        std::string normalized = "old";
        std::string error = "old";
        EXPECT_EQ(normalizeUrlText(c.address, normalized, error), c.ok) << c.address;
        EXPECT_EQ(normalized, c.normalized) << c.address;
        EXPECT_EQ(error, c.error) << c.address;
    }
}

TEST_F(BrokerSessionState, AddressWithoutSchemeIsTakenAsHttpsWithANote) {
    std::string normalized;
    ASSERT_TRUE(normalizeUrlText("desk.example", normalized));
    EXPECT_EQ(log.count("Defaulting URL to 'https://', please specify protocol next time."), 1);
}

TEST_F(BrokerSessionState, BrokerAddressIsKeptAfterAFailedChange) {
    EXPECT_FALSE(isBrokerHttps());
    EXPECT_FALSE(initBrokerUrl(""));
    EXPECT_TRUE(log.texts().empty());

    ASSERT_TRUE(initBrokerUrl("http://broker.example"));
    EXPECT_TRUE(log.contains("Initialized broker URL 'http://broker.example:80/'"));
    EXPECT_TRUE(isBrokerServiceEnabled());
    EXPECT_FALSE(isBrokerHttps());
    EXPECT_FALSE(needsConnectDialog());

    EXPECT_FALSE(initBrokerUrl("ftp://other.example/"));
    EXPECT_TRUE(log.contains(
        "Error initializing broker URL 'ftp://other.example/', error 'Only https and http URLs are supported.'"));
    EXPECT_TRUE(isBrokerServiceEnabled());
    EXPECT_EQ(brokerUrlText(), "http://broker.example:80/");

    ASSERT_TRUE(initBrokerUrl("broker.example"));
    EXPECT_TRUE(isBrokerHttps());
}

TEST_F(BrokerSessionState, StartServerAddressReportsWhyItFails) {
    EXPECT_TRUE(needsConnectDialog());
    std::string error;
    EXPECT_FALSE(initStartServerUrl("ftp://desk.example/", error));
    EXPECT_EQ(error, "Only https and http URLs are supported.");
    EXPECT_FALSE(hasStartServerUrl());
    ASSERT_TRUE(initStartServerUrl("http://desk.example:8080", error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(startServerUrlText(), "http://desk.example:8080/");
    EXPECT_TRUE(hasStartServerUrl());
    EXPECT_FALSE(needsConnectDialog());
}

TEST_F(BrokerSessionState, OnlyTheHostOfANewServerGoesToTheConnectionSide) {
    std::vector<std::string> hosts;
    setCurrentServerHostHandler([&hosts](const std::string& host) { hosts.push_back(host); });
    std::string error;
    ASSERT_TRUE(setServerUrl("https://Desk.Example:8443/a/b?c=d", error));
    EXPECT_EQ(serverUrlText(), "https://desk.example:8443/a/b?c=d");
    EXPECT_TRUE(log.contains("Setting current server URL https://desk.example:8443/a/b?c=d"));
    EXPECT_FALSE(setServerUrl("ftp://other.example/", error));
    EXPECT_EQ(error, "Only https and http URLs are supported.");
    EXPECT_EQ(serverUrlText(), "https://desk.example:8443/a/b?c=d");
    EXPECT_EQ(hosts, std::vector<std::string>{"desk.example"});

    assignServerUrlText("http://as-given");
    EXPECT_EQ(serverUrlText(), "http://as-given");
    EXPECT_EQ(hosts.size(), 1u);
}

TEST_F(BrokerSessionState, ResetsTakeCredentialsFromTheSettingsAndKeepTheAddresses) {
    // Settings read from an (empty) configuration, then changed.
    static Poco::AutoPtr<Poco::Util::MapConfiguration> configuration(new Poco::Util::MapConfiguration);
    createClientConfig(configuration.get())->m_baseConfig = configuration.get();
    clientUsername.get();
    clientPassword.get();
    clientIgnoreCertificateError.get();
    clientBrokerUsername.get();
    clientBrokerPassword.get();
    clientUsername.setFromString("alice");
    clientPassword.setFromString("secret");
    ASSERT_TRUE(clientIgnoreCertificateError.setFromString("true"));
    ASSERT_TRUE(clientIgnoreCertificateError.get());
    clientBrokerUsername.setFromString("broker-alice");
    clientBrokerPassword.setFromString("broker-secret");
    ASSERT_TRUE(initBrokerUrl("https://broker.example/"));
    std::string error;
    ASSERT_TRUE(setServerUrl("https://desk.example/", error));
    setConnectedToBroker();
    setSessionUserName("from-qdk");
    setBrokerPassword("from-qdk");

    resetSessionInformation();
    EXPECT_EQ(sessionUserName(), "alice");
    EXPECT_EQ(sessionPassword(), "secret");
    EXPECT_TRUE(ignoreCertificateErrors());
    EXPECT_EQ(brokerUserName(), "broker-alice");
    EXPECT_EQ(brokerPassword(), "broker-secret");
    EXPECT_TRUE(hasBrokerCredentials());
    EXPECT_EQ(serverUrlText(), "");
    EXPECT_EQ(brokerUrlText(), "https://broker.example:443/");
    EXPECT_TRUE(isConnectedToBroker());
    EXPECT_TRUE(log.contains("Resetting current session server information"));
    EXPECT_TRUE(log.contains("Resetting current session broker information"));

    setBrokerPassword("");
    EXPECT_FALSE(hasBrokerCredentials());
}

TEST_F(BrokerSessionState, BrokerConnectionChangesAreLoggedOnce) {
    setConnectedToBroker();
    setConnectedToBroker();
    disconnectFromBroker();
    disconnectFromBroker();
    EXPECT_FALSE(isConnectedToBroker());
    EXPECT_EQ(log.count("Connected to broker service"), 1);
    EXPECT_EQ(log.count("Disconnected from broker service"), 1);
}

TEST_F(BrokerSessionState, PendingConnectMessageIsTakenOnce) {
    setPendingConnectMessage("Can't access server");
    EXPECT_EQ(takePendingConnectMessage(), "Can't access server");
    EXPECT_EQ(takePendingConnectMessage(), "");
}

TEST(AddressForLog, HidesPasswordsOfTheUserInformationAndTheQuery) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"https://bob:secret@desk.example:443/a?b=c@d", "https://bob:***@desk.example:443/a?b=c@d"},
        {"https://bob@desk.example/", "https://bob@desk.example/"},
        {"https://desk.example/a:b@c", "https://desk.example/a:b@c"},
        {"bob:secret@desk.example", "bob:***@desk.example"},
        {"", ""},
        {"qdk://desk.example/signin.html?user=demo&password=se%26cret&secure=true",
         "qdk://desk.example/signin.html?user=demo&password=***&secure=true"},
        {"qdk://desk.example/?broker-password=x&password=", "qdk://desk.example/?broker-password=***&password=***"},
        {"qdk://bob:pw@desk.example/?password=x#password=y", "qdk://bob:***@desk.example/?password=***#password=y"},
        {"https://desk.example/?mypassword=x&passwords=y", "https://desk.example/?mypassword=x&passwords=y"},
        {"https://desk.example/?password", "https://desk.example/?password"},
    };
    for (const auto& c : cases) EXPECT_EQ(addressForLog(c.address), c.shown) << c.address;
}
