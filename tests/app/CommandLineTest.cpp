// The command line: option values, qdk addresses, the messages on standard
// error and the exit codes of the parsing steps.
#include "DummyPocoApp.h"
#include "StartupOptions.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/OptionException.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Parses the arguments (program name added) into fresh start-up values.
void parse(std::vector<std::string> arguments) {
    startupOptions = StartupOptions{};
    arguments.insert(arguments.begin(), "/opt/quarrydesk/quarrydesk-client");
    Poco::AutoPtr<DummyPocoApp> app(new DummyPocoApp);
    app->processCommandLine(arguments);
}

std::string parseWithStderr(const std::vector<std::string>& arguments) {
    testing::internal::CaptureStderr();
    parse(arguments);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(CommandLine, OptionValuesTable) {
    struct Case {
        std::vector<std::string> arguments;
        std::function<bool(const StartupOptions&)> check;
        const char* what;
    } cases[] = {
        {{}, [](const StartupOptions& o) { return !o.startAddressGiven && o.logLevel == "information" && o.nativeDecoding; },
         "defaults"},
        {{"--kiosk"}, [](const StartupOptions& o) { return o.kiosk && o.kioskGiven; }, "kiosk"},
        {{"-k"}, [](const StartupOptions& o) { return o.kiosk; }, "short kiosk"},
        {{"--ignoreSSLError"}, [](const StartupOptions& o) { return o.ignoreCertificateErrors && o.ignoreCertificateErrorsGiven; },
         "boolean without value is true"},
        {{"--ignoreSSLError=off"}, [](const StartupOptions& o) { return !o.ignoreCertificateErrors && o.ignoreCertificateErrorsGiven; },
         "off"},
        {{"-iFALSE"}, [](const StartupOptions& o) { return !o.ignoreCertificateErrors; }, "short form, any letter case"},
        {{"--logLevel=debug", "--logFile=sub/x.log"},
         [](const StartupOptions& o) { return o.logLevelGiven && o.logLevel == "debug" && o.logFileName == "sub/x.log"; },
         "log options"},
        {{"--user=alice", "--password=pw"},
         [](const StartupOptions& o) { return o.userName == "alice" && o.userNameGiven && o.password == "pw" && o.passwordGiven; },
         "credentials"},
        {{"--vhProxy"}, [](const StartupOptions& o) { return o.usbServiceCommand == "auto"; }, "vhProxy without value"},
        {{"--vhProxy=status"}, [](const StartupOptions& o) { return o.usbServiceCommand == "status"; }, "vhProxy status"},
        {{"--debugUSB"}, [](const StartupOptions& o) { return o.usbDiagnosis == 1; }, "debugUSB"},
        {{"--writeConfig"}, [](const StartupOptions& o) { return o.writeConfigGiven && o.configOutputPath.empty(); },
         "writeConfig without value"},
        {{"--writeConfig=a.xml", "--writeFullConfig"},
         [](const StartupOptions& o) { return o.writeConfigGiven && o.writeFullConfigGiven && o.configOutputPath == "a.xml"; },
         "writeFullConfig keeps the path without a value"},
        {{"--openGLRenderMode=Off", "--profile=high"},
         [](const StartupOptions& o) { return o.openGLRenderMode == "Off" && o.openGLRenderModeGiven && o.h264Profile == "high"; },
         "texts are stored as given"},
        {{"--components-debug=NET,SSL", "--components-trace=ALL"},
         [](const StartupOptions& o) { return o.debugComponents == "NET,SSL" && o.traceComponents == "ALL"; }, "components"},
        {{"http://server.example/"}, [](const StartupOptions& o) { return o.startAddress == "http://server.example/"; },
         "positional address"},
        {{"--server=https://a.example/"}, [](const StartupOptions& o) { return o.startAddress == "https://a.example/"; },
         "server option"},
        {{"http://first/", "http://second/"}, [](const StartupOptions& o) { return o.startAddress == "http://first/"; },
         "only the first positional address"},
        {{"qdk://host.example/desk?secure=FALSE&user=bob&kiosk&setEncodingSpec=1,2,8"},
         [](const StartupOptions& o) {
             return o.startAddress == "http://host.example/desk" && o.userName == "bob" && o.kiosk && o.encodingSpec == "1,2,8" &&
                    o.encodingSpecGiven;
         },
         "qdk address with items"},
        {{"qdk://host.example:8443/?logLevel=trace+x&profile=a%2Bb"},
         [](const StartupOptions& o) { return o.startAddress == "https://host.example:8443/" && o.logLevel == "trace x" && o.h264Profile == "a+b"; },
         "qdk address is https by default, plus is a blank"},
        {{"qdk:"}, [](const StartupOptions& o) { return o.startAddress == "https://"; }, "bare qdk scheme"},
        {{"qdk://h/?OpenGLTestCF=3&runOpenGLTest"},
         [](const StartupOptions& o) { return o.openGLTestFormat == "3" && o.runOpenGLTest; }, "query-only names"},
        {{"qdk://h/?server=http://x/&user=bob"},
         [](const StartupOptions& o) { return o.startAddress == "https://h/" && o.startAddressGiven && o.userName == "bob"; },
         "the address wins over one server item"},
    };
    for (const Case& c : cases) {
        parse(c.arguments);
        EXPECT_TRUE(c.check(startupOptions)) << c.what;
    }
    parse({"--nativeDecodingEnabled=0", "--hwColorConversion=false", "--parallelDecoding=Off"});
    EXPECT_FALSE(startupOptions.nativeDecoding);
    EXPECT_FALSE(startupOptions.hwColorConversion);
    EXPECT_FALSE(startupOptions.parallelDecoding);
    EXPECT_TRUE(startupOptions.nativeDecodingGiven && startupOptions.hwColorConversionGiven && startupOptions.parallelDecodingGiven);
}

TEST(CommandLine, MessagesOnStandardError) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--runDecoderTest=5"}, "Ignoring unrecognized 'runDecoderTest' argument.\n"},
        {{"qdk://h/?username=x"}, "Ignoring unrecognized 'username' argument.\n"},
        {{"qdk://h/?broker-password=x"}, "Ignoring unrecognized 'broker-password' argument.\n"},
        {{"qdk://h/?password=x"}, "Setting 'password' with the URI is not currently supported.  Ignoring.\n"},
        {{"qdk://h/?writeFullConfig=x.xml"}, "Setting 'writeFullConfig' with the URI is not currently supported.  Ignoring.\n"},
        {{"--server=http://u:pw@[bad"},
         "Ignoring the server URI 'http://u:***@[bad': Bad URI syntax: unterminated IPv6 address\n"},
        {{"http://[::1"}, "Ignoring the server URI 'http://[::1': Bad URI syntax: unterminated IPv6 address\n"},
        // A bad escape in a qdk address's query is found only when its items
        // are decoded: the address is ignored as well, the program goes on.
        {{"--server=qdk://h/?user%zz=bob"},
         "Ignoring the server URI 'qdk://h/?user%zz=bob': Bad URI syntax: URI encoding: not a hex digit\n"},
        {{"qdk://h/?user=bob&a=%4"},
         "Ignoring the server URI 'qdk://h/?user=bob&a=%4': Bad URI syntax: URI encoding: two hex digits must follow "
         "percent sign: %4\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseWithStderr(c.arguments), c.message) << c.arguments.front();
    parseWithStderr({"http://[::1"});
    EXPECT_FALSE(startupOptions.startAddressGiven);
    parseWithStderr({"--server=qdk://h/?user=bob&a=%4"});
    EXPECT_FALSE(startupOptions.startAddressGiven);
    EXPECT_FALSE(startupOptions.userNameGiven);
    parseWithStderr({"qdk://h/?password=x&logFile=y"});
    EXPECT_FALSE(startupOptions.passwordGiven);
    EXPECT_TRUE(startupOptions.logFileName.empty());
}

TEST(CommandLine, OptionErrorsAreRaised) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--user=a", "--user=b"},
        {"--password=a", "--password=b"},
        {"--logLevel"},
        {"--kiosk=yes"},
        // A boolean value that is not a boolean is an error, not "true".
        {"--ignoreSSLError=maybe"},
        {"--nativeDecodingEnabled=flase"},
        {"qdk://h/?ignoreSSLError=maybe"},
    };
    for (const auto& arguments : cases)
        EXPECT_THROW(parse(arguments), Poco::Util::OptionException) << arguments.back();
}

TEST(CommandLineDeathTest, AbortsWithMinusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--user=a", "qdk://h/?user=b"}, "Only one username argument is allowed at a time"},
        {{"qdk://h/?user=a&user=b"}, "Only one username argument is allowed at a time"},
        {{"--server=http://a/", "http://b/"}, "Only one server URI argument is allowed at a time"},
        {{"qdk://h/?server=http://x/&server=http://y/"}, "Only one server URI argument is allowed at a time"},
        {{"qdk://h/?secure=maybe"}, "URI's 'secure' argument must be 'true' or 'false'."},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(parse(c.arguments), testing::ExitedWithCode(254), c.message) << c.arguments.back();
}

// A qdk address inside a qdk address is a second address: refused before
// its query is looked at, so that no depth of nesting is followed.
TEST(CommandLineDeathTest, NestedQdkAddressIsASecondAddress) {
    std::string nested = "qdk://innermost/?username=x";
    for (int level = 0; level < 5000; ++level) nested = "qdk:?server=" + nested;
    for (const std::string& address : {std::string("qdk://h/?server=qdk://g/?username=x"), nested})
        EXPECT_EXIT(parse({address}), testing::ExitedWithCode(254),
                    "^Aborting.  Only one server URI argument is allowed at a time\n$")
            << address.substr(0, 40);
}

TEST(AddressForDisplay, HidesPasswordsOnly) {
    struct Case {
        const char* address;
        const char* shown;
    } cases[] = {
        {"https://user:secret@host.example/x", "https://user:***@host.example/x"},
        {"http://user@host.example/", "http://user@host.example/"},
        {"http://host.example:8080/a@b", "http://host.example:8080/a@b"},
        {"https://u:p:q@h/", "https://u:***@h/"},
        {"not an address", "not an address"},
        {"https://u:pw@[::1]:443/", "https://u:***@[::1]:443/"},
    };
    for (const Case& c : cases) EXPECT_EQ(addressForDisplay(c.address), c.shown) << c.address;
}
