// Blocking loopback clients for the socket-level trap tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/free_port.hpp"

namespace vg::testing {

// Blocking IPv4 client socket with a receive timeout, driven from a plain thread while the server
// side runs on the I/O threads. It cannot be copied, and the destructor closes the descriptor.
class Client {
public:
    // Connects to 127.0.0.1:port; reads give up after readTimeout.
    explicit Client(int port, int type = SOCK_STREAM, std::chrono::milliseconds readTimeout = std::chrono::seconds(5)) {
        fd_ = ::socket(AF_INET, type, 0);
        // Splits the timeout into whole seconds and microseconds; for example, 1500 ms becomes 1 s
        // and 500000 µs.
        timeval tv{static_cast<time_t>(readTimeout.count() / 1000),
                   static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is recorded in connected_ and does not throw.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // The result is ignored. MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE and
    // ending the test process.
    void send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Setting fd_ to -1 makes later close calls, including the one in the destructor, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Everything until the peer closes (or the read time-out). closed() tells which.
    std::string readAll() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                // n == 0 is an orderly close. A negative n is a timeout or an error such as a
                // reset, and leaves closedByPeer false.
                closedByPeer_ = n == 0;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Exactly n bytes unless the peer closes or the time-out hits first.
    std::string readN(size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            // Each recv asks for no more than the bytes still missing, so nothing past n is
            // consumed.
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                closedByPeer_ = got == 0;
                break;
            }
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    bool closedByPeer() const { return closedByPeer_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

}  // namespace vg::testing
