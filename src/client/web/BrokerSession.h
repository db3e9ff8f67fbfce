// The process-wide record of the connection broker and the server the client
// works with, and of the credentials it may type into their sign-in forms.
//
// Addresses are kept in their normalised text form ("https://host:443/"):
// scheme http or https, the port always written out, the path at least "/".
// This part builds without Qt, because the start-up routine uses it before
// the Qt application exists; the web side's QUrl forms of the same
// operations (brokerUrl(), isBrokerUrl(QUrl), normalizeUrl(QString, ...))
// are declared in BrokerSessionUrls.h, included here for Qt code.
//
// Everything runs on the main (GUI) thread: there is no lock.
#pragma once

#include <functional>
#include <string>

class BrokerSession {
public:
    static BrokerSession& instance();

    std::string brokerUrl;      // normalised broker address, "" when none
    std::string serverUrl;      // current server address, "" when none
    std::string startServerUrl; // server address recognised at start-up
    std::string sessionUserName;
    std::string sessionPassword;
    std::string brokerUserName;
    std::string brokerPassword;
    bool ignoreCertificateErrors = false;
    bool startServerUrlGiven = false;  // never cleared once set
    bool brokerServiceEnabled = false; // never cleared once set
    bool connectedToBroker = false;    // the page shown came from the broker
};

std::string brokerUrlText();
std::string serverUrlText();
std::string startServerUrlText();
std::string sessionUserName();
std::string sessionPassword();
std::string brokerUserName();
std::string brokerPassword();
bool ignoreCertificateErrors();
bool hasStartServerUrl();
bool isBrokerServiceEnabled();
bool isConnectedToBroker();
// A broker is in use and its scheme is https.
bool isBrokerHttps();
// Broker user name and password are both non-empty.
bool hasBrokerCredentials();
// Neither a start server nor a broker was recognised at start-up.
bool needsConnectDialog();

void setSessionUserName(std::string name);
void setSessionPassword(std::string password);
void setBrokerUserName(std::string name);
void setBrokerPassword(std::string password);
void setIgnoreCertificateErrors(bool ignore);

// Normalises the address; on success the normalised text and true. On
// failure false, the out text empty and error holds the reason
// ("Only https and http URLs are supported.", "Verify the address is a
// valid URL.", or "" for an empty address).
bool normalizeUrlText(std::string address, std::string& normalized, std::string& error);
bool normalizeUrlText(std::string address, std::string& normalized);

// Takes the address as the current server without normalising it.
void assignServerUrlText(std::string address);
// Normalises the address into the current server address and hands its host
// to the connection side; on failure the old address stays.
bool setServerUrl(std::string address, std::string& error);
// The host that setServerUrl would hand to the connection side for the
// address; "" when the address does not normalise.
std::string serverHostOf(std::string address);
// Normalises the address into the start server address.
bool initStartServerUrl(std::string address, std::string& error);
// Normalises the address into the broker address and enables the broker.
bool initBrokerUrl(std::string address);

void setConnectedToBroker();
void disconnectFromBroker();

// Server credentials and the certificate flag from the settings again; the
// current server address becomes empty.
void resetServerInformation();
// Broker credentials from the settings again.
void resetBrokerInformation();
void resetSessionInformation();

// Receives the host name of each new current server (the connection side
// registers its setCurrentServerUrl here at start-up). Without one the host
// goes nowhere.
void setCurrentServerHostHandler(std::function<void(const std::string&)> handler);

// The address for log lines and messages: a password in its user
// information and the values of the query items password and
// broker-password replaced by "***" ("https://bob:***@host/?password=***").
std::string addressForLog(const std::string& address);

// A message that the next connect dialog shows once on its error line.
void setPendingConnectMessage(const std::string& text);
// The pending message, which is emptied.
std::string takePendingConnectMessage();

#ifdef QT_CORE_LIB
#include "BrokerSessionUrls.h"
#endif
