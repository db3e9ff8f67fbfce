// One connection to the daemon whose request frame has come (the listener
// reads it, and has found the peer's user when it accepted the connection
// and refused it unless the daemon serves that user): the request is
// carried out and answered with one frame; the connection is closed then.
//
// A client that closes its end before the reply has come (or resets the
// connection) makes the reply fail: its peer went away. That is not logged
// here but left to the caller (peerGone), which sums such closes up per
// user: another user can make them as fast as the daemon answers. Any other
// failure is logged.
#pragma once

#include <Poco/Net/TCPServerConnection.h>

#include <string>

class VHProxyDaemon;

// A frame of the link: the text's length (32-bit little-endian) and the
// text.
std::string replyFrame(const std::string& text);

class VHProxyConnection : public Poco::Net::TCPServerConnection {
public:
    VHProxyConnection(const Poco::Net::StreamSocket& socket, VHProxyDaemon& daemon, std::string request,
                      unsigned int userId);
    void run() override;
    // After run: why the reply did not reach the client because the client
    // had gone away ("" when it did not go away before its reply).
    const std::string& peerGone() const { return peerGone_; }

private:
    bool writeFrame(const std::string& text);

    VHProxyDaemon& daemon_;
    const std::string request_;
    const unsigned int userId_;
    std::string peerGone_;
};
