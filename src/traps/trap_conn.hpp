// One accepted trap connection: the socket, Go-style absolute deadlines for reads and writes,
// the replay of bytes the preamble already took (the "prefixed" connection), and an
// interrupt that ends it from outside. Owned by the connection's coroutine and used only on
// its strand.
//
// A deadline is one timer wait per connection that stays armed while the deadline does not
// change; when it passes it cancels the operation in flight. A connection costs no extra
// coroutine per read or write and, mostly, no timer reprogramming.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "traps/asio.hpp"
#include "traps/line_buffer.hpp"

namespace vg {

class TrapConn {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // peer is the client's address text, taken from accept: once the client has reset, the
    // socket can no longer tell it.
    explicit TrapConn(tcp::socket sock, std::string peer = {});
    ~TrapConn() { close(); }
    TrapConn(const TrapConn&) = delete;
    TrapConn& operator=(const TrapConn&) = delete;

    void setDeadline(Deadline d) { readDeadline_ = writeDeadline_ = d; }
    void setReadDeadline(Deadline d) { readDeadline_ = d; }
    void setWriteDeadline(Deadline d) { writeDeadline_ = d; }
    Deadline readDeadline() const { return readDeadline_; }

    // Later reads return these bytes first, then continue on the socket.
    void setPrefix(std::string bytes) {
        prefix_ = std::move(bytes);
        prefixPos_ = 0;
    }

    // Reads what is available, at most buf's size. Fails with timed_out once the read deadline
    // has passed, with eof when the peer has closed.
    awaitable<std::pair<boost::system::error_code, size_t>> readSome(asio::mutable_buffer buf);
    // What has already arrived, without waiting: the bytes in buf (resized to their count),
    // or would_block when nothing has; eof, timed_out and interrupts as readSome. A plain
    // call, so its scratch space never lives in a coroutine frame.
    boost::system::error_code readNow(std::vector<char>& buf);
    // Until a read would not wait (bytes, the peer's close or a socket error) or the read
    // deadline passes (timed_out). Lets a caller hold no buffer while the client is silent.
    awaitable<boost::system::error_code> waitReadable();
    // Writes all bytes before the write deadline. The bytes must outlive the co_await (a
    // temporary in the same co_await expression does).
    awaitable<boost::system::error_code> write(std::string_view bytes);
    // writeLine: the text with CR LF unless it already ends with one.
    awaitable<boost::system::error_code> writeLine(std::string_view text);
    // Waits d regardless of the deadlines (a tarpit); an interrupt ends it early.
    awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

    // Ends the operation in flight and fails every later one with operation_aborted. The
    // function must run on the connection's executor; it may outlive the connection.
    std::function<void()> interrupter() const;

    void close();
    // The peer's address text as given at construction.
    const std::string& peerHost() const { return peer_; }
    tcp::socket& socket() { return sock_; }

private:
    struct Watch;
    // Why an operation must not start (interrupted, or past deadline d); empty when it may.
    boost::system::error_code mustNotStart(Deadline d) const;
    // Before an operation: false (and why in ec) when it must not start.
    bool begin(Deadline d, boost::system::error_code& ec);
    // After it: a cancellation says which of the deadline or an interrupt caused it.
    boost::system::error_code end(boost::system::error_code ec);
    void armDeadline(Deadline d);

    tcp::socket sock_;
    std::string peer_;
    std::shared_ptr<Watch> watch_;  // shared with the pending deadline wait and interrupters
    asio::steady_timer timer_;
    Deadline readDeadline_ = Deadline::max();
    Deadline writeDeadline_ = Deadline::max();
    std::string prefix_;
    size_t prefixPos_ = 0;
    bool peerClosed_ = false;
};

// The buffered reader the line-based decoys read through, 4096 bytes per socket read.
class LineReader {
public:
    explicit LineReader(TrapConn& conn, size_t maxLine = kMaxTrapLine) : conn_(conn), buf_(maxLine) {}

    struct Result {
        std::string line;
        boost::system::error_code ec;  // eof once nothing is left; message_size for an overlong line
        bool ok() const { return !ec; }
    };

    // The next line without its trailing CR and LF characters. An unterminated last line
    // before the peer's close is still a line.
    awaitable<Result> readLine();

private:
    TrapConn& conn_;
    LineBuffer buf_;
};

// Sets the read deadline to now + d and reads one line; any failure yields "".
awaitable<std::string> readLineWithTimeout(LineReader& reader, TrapConn& conn, std::chrono::milliseconds d);

}  // namespace vg
