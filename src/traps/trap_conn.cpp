#include "traps/trap_conn.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "traps/trap_logic.hpp"

namespace vg {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

TrapConn::TrapConn(tcp::socket sock, std::string peer)
    : sock_(std::move(sock)), peer_(std::move(peer)), timer_(sock_.get_executor()) {}

awaitable<std::pair<error_code, size_t>> TrapConn::readSome(asio::mutable_buffer buf) {
    if (prefixPos_ < prefix_.size()) {
        const size_t n = std::min(buf.size(), prefix_.size() - prefixPos_);
        std::memcpy(buf.data(), prefix_.data() + prefixPos_, n);
        prefixPos_ += n;
        if (prefixPos_ == prefix_.size()) std::string().swap(prefix_), prefixPos_ = 0;
        co_return std::pair{error_code{}, n};
    }
    // The peer's FIN is final. A second read would also park in the reactor until the
    // deadline instead of reporting it again, so answer it here.
    if (peerClosed_) co_return std::pair{error_code(asio::error::eof), size_t{0}};
    if (std::chrono::steady_clock::now() >= readDeadline_) {
        co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
    }
    timer_.expires_at(readDeadline_);
    auto res = co_await (sock_.async_read_some(buf, useTuple) || timer_.async_wait(useTuple));
    if (res.index() == 0) {
        auto [ec, n] = std::get<0>(res);
        if (ec == asio::error::eof) peerClosed_ = true;
        co_return std::pair{ec, n};
    }
    co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
}

awaitable<error_code> TrapConn::waitReadable() {
    if (prefixPos_ < prefix_.size() || peerClosed_) co_return error_code{};
    if (std::chrono::steady_clock::now() >= readDeadline_) co_return error_code(asio::error::timed_out);
    timer_.expires_at(readDeadline_);
    auto res = co_await (sock_.async_wait(tcp::socket::wait_read, useTuple) || timer_.async_wait(useTuple));
    if (res.index() == 0) co_return std::get<0>(std::get<0>(res));
    co_return error_code(asio::error::timed_out);
}

awaitable<error_code> TrapConn::write(std::string_view bytes) {
    if (bytes.empty()) co_return error_code{};
    if (std::chrono::steady_clock::now() >= writeDeadline_) co_return error_code(asio::error::timed_out);
    timer_.expires_at(writeDeadline_);
    auto res = co_await (asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), useTuple) ||
                         timer_.async_wait(useTuple));
    if (res.index() == 0) co_return std::get<0>(std::get<0>(res));
    co_return error_code(asio::error::timed_out);
}

awaitable<error_code> TrapConn::writeLine(std::string_view text) {
    const std::string bytes = lineBytes(text);
    co_return co_await write(bytes);
}

void TrapConn::close() {
    error_code ignored;
    if (sock_.is_open()) {
        sock_.shutdown(tcp::socket::shutdown_both, ignored);
        sock_.close(ignored);
    }
}

awaitable<LineReader::Result> LineReader::readLine() {
    Result r;
    std::array<char, 4096> chunk;
    for (;;) {
        switch (buf_.next(r.line)) {
            case LineBuffer::Next::Line:
                co_return r;
            case LineBuffer::Next::TooLong:
                r.line.clear();
                r.ec = asio::error::message_size;
                co_return r;
            case LineBuffer::Next::NeedMore:
                break;
        }
        auto [ec, n] = co_await conn_.readSome(asio::buffer(chunk));
        if (n > 0) buf_.append(std::string_view(chunk.data(), n));
        if (ec) {
            if (ec == asio::error::eof) {
                if (buf_.next(r.line) == LineBuffer::Next::Line || buf_.takeRest(r.line)) co_return r;
            }
            r.line.clear();
            r.ec = ec;
            co_return r;
        }
    }
}

awaitable<std::string> readLineWithTimeout(LineReader& reader, TrapConn& conn, std::chrono::milliseconds d) {
    conn.setReadDeadline(std::chrono::steady_clock::now() + d);
    auto r = co_await reader.readLine();
    co_return r.ok() ? std::move(r.line) : std::string();
}

}  // namespace vg
