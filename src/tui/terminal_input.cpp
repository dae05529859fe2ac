/*
 * Wraps a file descriptor as a streambuf whose underflow() polls the descriptor alongside an
 * eventfd. interrupt() may be called from any thread and makes the eventfd readable. Nothing here
 * ever reads that counter, so every later underflow() reports end of input. enableLineEditing()
 * switches a terminal to non-canonical, no-echo input and keeps the earlier settings, which
 * restoreTerminal() and the destructor put back.
 */
#include "tui/terminal_input.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vg::tui {

// If eventfd creation fails, wake_ is -1: underflow() then polls the descriptor alone and
// interrupt() does nothing.
TerminalInput::TerminalInput(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TerminalInput::~TerminalInput() {
    restoreTerminal();
    if (wake_ >= 0) ::close(wake_);
}

bool TerminalInput::enableLineEditing() {
    // Returning early keeps saved_ holding the settings from before the first call, not the
    // modified ones.
    if (saved_) return true;
    termios t{};
    if (!::isatty(fd_) || ::tcgetattr(fd_, &t) != 0) return false;
    const termios before = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    // saved_ is set only after tcsetattr succeeds, so a failed switch leaves nothing for
    // restoreTerminal() to undo.
    saved_ = before;
    return true;
}

void TerminalInput::restoreTerminal() {
    if (!saved_) return;
    ::tcsetattr(fd_, TCSANOW, &*saved_);
    saved_.reset();
}

void TerminalInput::interrupt() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

TerminalInput::int_type TerminalInput::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const nfds_t count = wake_ >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return traits_type::eof();
        }
        // The wake check comes before the data check, so after interrupt() any bytes still waiting
        // on the descriptor are never delivered.
        if (count == 2 && (fds[1].revents & POLLIN)) return traits_type::eof();
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A read of 0 bytes (end of file) or a hard error ends the stream.
        if (n <= 0) return traits_type::eof();
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(*gptr());
    }
}

}  // namespace vg::tui
