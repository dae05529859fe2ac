/*
 * Implements TrapConn: each socket read or write passes begin(), which refuses to start when
 * interrupted or past its deadline and otherwise arms the shared deadline timer, and end(), which
 * turns a cancellation into timed_out or operation_aborted. The Watch is held by shared_ptr so the
 * pending timer handler and interrupter closures can still touch it after the connection is
 * destroyed. Reads drain the prefix bytes before the socket; writes try a non-blocking send before
 * falling back to async_write. LineReader combines readSome with a LineBuffer and returns an
 * unterminated tail before eof as a final line.
 */
#include "traps/trap_conn.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "traps/trap_logic.hpp"

namespace vg {

using boost::system::error_code;

// Touched only on the connection's executor.
struct TrapConn::Watch {
    asio::cancellation_signal signal;  // bound to the operation in flight
    uint64_t armedGen = 0;             // tells a stale deadline wait from the current one
    bool armed = false;                // a deadline wait is pending for armedAt
    Deadline armedAt{};
    // True between begin() and end(), or during sleepFor; the deadline handler and the interrupter
    // cancel only then.
    bool inFlight = false;
    bool expired = false;      // the operation in flight was ended by its deadline
    bool interrupted = false;  // ended from outside; final

    // With nothing in flight this does nothing, so an interrupt then only leaves the interrupted
    // flag for the next begin() to see.
    void cancelInFlight() {
        if (inFlight) signal.emit(asio::cancellation_type::terminal);
    }
};

namespace {

// Binds the signal's slot so it can cancel the operation, and uses useTuple so the awaited result
// is a tuple carrying the error code, as the structured bindings below expect.
auto slotted(asio::cancellation_signal& s) { return asio::bind_cancellation_slot(s.slot(), useTuple); }

}  // namespace

TrapConn::TrapConn(tcp::socket sock, std::string peer)
    : sock_(std::move(sock)), peer_(std::move(peer)), watch_(std::make_shared<Watch>()), timer_(sock_.get_executor()) {}

std::function<void()> TrapConn::interrupter() const {
    // Captures the shared Watch rather than this, so a call after the connection is gone touches
    // only the Watch.
    return [w = watch_] {
        w->interrupted = true;
        w->cancelInFlight();
    };
}

void TrapConn::armDeadline(Deadline d) {
    Watch& w = *watch_;
    // A wait for this same deadline is already pending, the common case of several reads under one
    // connection deadline.
    if (w.armed && w.armedAt == d) return;
    w.armed = true;
    w.armedAt = d;
    // The generation lets a handler from a replaced wait recognise itself as stale even if it was
    // already queued when expires_at replaced it.
    const uint64_t gen = ++w.armedGen;
    timer_.expires_at(d);
    // The handler may run after the connection is gone; it then finds nothing in flight.
    timer_.async_wait([wp = watch_, gen](const error_code& ec) {
        Watch& w = *wp;
        if (ec || w.armedGen != gen) return;
        // Disarmed so that a later begin() with the same deadline arms a new wait instead of
        // relying on this spent one.
        w.armed = false;
        if (w.inFlight) {
            w.expired = true;
            w.cancelInFlight();
        }
    });
}

error_code TrapConn::mustNotStart(Deadline d) const {
    if (watch_->interrupted) return asio::error::operation_aborted;
    // A deadline equal to now already counts as passed.
    if (std::chrono::steady_clock::now() >= d) return asio::error::timed_out;
    return {};
}

bool TrapConn::begin(Deadline d, error_code& ec) {
    ec = mustNotStart(d);
    if (ec) return false;
    armDeadline(d);
    watch_->inFlight = true;
    watch_->expired = false;
    return true;
}

error_code TrapConn::end(error_code ec) {
    watch_->inFlight = false;
    if (watch_->interrupted) return asio::error::operation_aborted;
    // Only an aborted result with expired set becomes timed_out; an error or success that raced
    // the deadline is reported as it is.
    if (ec == asio::error::operation_aborted && watch_->expired) return asio::error::timed_out;
    return ec;
}

awaitable<std::pair<error_code, size_t>> TrapConn::readSome(asio::mutable_buffer buf) {
    // Prefix bytes are served without touching the socket or the deadlines, possibly over several
    // calls; 10 prefix bytes and a 4-byte buffer give 4, 4, then 2.
    if (prefixPos_ < prefix_.size()) {
        const size_t n = std::min(buf.size(), prefix_.size() - prefixPos_);
        std::memcpy(buf.data(), prefix_.data() + prefixPos_, n);
        prefixPos_ += n;
        // Swapping with an empty string releases the prefix's memory once it has been fully
        // replayed.
        if (prefixPos_ == prefix_.size()) std::string().swap(prefix_), prefixPos_ = 0;
        co_return std::pair{error_code{}, n};
    }
    // The peer's FIN is final. A second read would also park in the reactor until the
    // deadline instead of reporting it again, so answer it here.
    if (peerClosed_) co_return std::pair{error_code(asio::error::eof), size_t{0}};
    error_code ec;
    if (!begin(readDeadline_, ec)) co_return std::pair{ec, size_t{0}};
    auto [e, n] = co_await sock_.async_read_some(buf, slotted(watch_->signal));
    ec = end(e);
    if (ec == asio::error::eof) peerClosed_ = true;
    // On error the count is forced to 0, so callers never see data together with an error.
    co_return std::pair{ec, ec ? size_t{0} : n};
}

error_code TrapConn::readNow(std::vector<char>& buf) {
    buf.clear();
    if (prefixPos_ < prefix_.size()) {
        // The whole remaining prefix is returned at once, whatever its size, and the socket is not
        // read in the same call.
        buf.assign(prefix_.begin() + static_cast<std::ptrdiff_t>(prefixPos_), prefix_.end());
        std::string().swap(prefix_), prefixPos_ = 0;
        return {};
    }
    if (peerClosed_) return asio::error::eof;
    if (error_code ec = mustNotStart(readDeadline_)) return ec;
    char scratch[4096];
    ssize_t n;
    // recv is retried on EINTR, and MSG_DONTWAIT keeps it from blocking the executor thread.
    do {
        n = ::recv(sock_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        buf.assign(scratch, scratch + n);
        return {};
    }
    if (n == 0) {
        peerClosed_ = true;
        return asio::error::eof;
    }
    // Nothing pending is reported as would_block, telling the caller to waitReadable first.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return error_code(errno, asio::error::get_system_category());
}

awaitable<error_code> TrapConn::waitReadable() {
    // Replay bytes or an earlier close mean a read would not wait, so this returns at once.
    if (prefixPos_ < prefix_.size() || peerClosed_) co_return error_code{};
    error_code ec;
    if (!begin(readDeadline_, ec)) co_return ec;
    auto [e] = co_await sock_.async_wait(tcp::socket::wait_read, slotted(watch_->signal));
    co_return end(e);
}

awaitable<error_code> TrapConn::write(std::string_view bytes) {
    if (bytes.empty()) co_return error_code{};
    if (error_code ec = mustNotStart(writeDeadline_)) co_return ec;
    // Most answers fit the socket's buffer at once: sent here, with no deadline to arm.
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE; a partial send leaves the rest to
        // async_write.
        sent = ::send(sock_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        co_return error_code(errno, asio::error::get_system_category());
    if (sent > 0) bytes.remove_prefix(static_cast<size_t>(sent));
    if (bytes.empty()) co_return error_code{};
    // Only the unsent remainder goes to async_write, and only it is bounded by the write deadline.
    error_code ec;
    if (!begin(writeDeadline_, ec)) co_return ec;
    auto [e, n] = co_await asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), slotted(watch_->signal));
    co_return end(e);
}

awaitable<void> TrapConn::sleepFor(std::chrono::steady_clock::duration d) {
    // A non-positive duration or an interrupted connection does not sleep at all.
    if (d.count() <= 0 || watch_->interrupted) co_return;
    // A pending deadline wait must not end the sleep: it is left to lapse unheeded.
    ++watch_->armedGen;
    // Clearing armed forces the next begin() to arm a fresh wait even for the same deadline, since
    // the bumped generation has made the pending one stale.
    watch_->armed = false;
    asio::steady_timer t(sock_.get_executor(), d);
    watch_->inFlight = true;
    watch_->expired = false;
    // The result is ignored: expiry and an interrupt's cancellation both simply end the sleep.
    co_await t.async_wait(slotted(watch_->signal));
    watch_->inFlight = false;
}

awaitable<error_code> TrapConn::writeLine(std::string_view text) {
    // The bytes are held in a named local so they outlive the awaited write.
    const std::string bytes = lineBytes(text);
    co_return co_await write(bytes);
}

void TrapConn::close() {
    error_code ignored;
    if (sock_.is_open()) {
        // Errors are ignored: shutdown can fail on a peer that has already reset, and close must
        // still run.
        sock_.shutdown(tcp::socket::shutdown_both, ignored);
        sock_.close(ignored);
    }
}

awaitable<LineReader::Result> LineReader::readLine() {
    Result r;
    std::array<char, 4096> chunk;
    for (;;) {
        // Buffered lines are served before any read, so a chunk holding several lines yields them
        // without further socket reads.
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
            // At eof a buffered complete line is returned first, then any unterminated tail as a
            // normal line; eof reaches the caller only once nothing is left.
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
    // Timeout, eof and an overlong line all become "", so the caller cannot tell silence from an
    // empty line.
    co_return r.ok() ? std::move(r.line) : std::string();
}

}  // namespace vg
