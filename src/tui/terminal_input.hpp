// A file descriptor (standard input) as a buffered input stream whose blocking read another
// thread can end: after interrupt() every read reports end of input, so the console task
// returns at shutdown instead of waiting for a line that never comes.
#pragma once

#include <termios.h>

#include <array>
#include <optional>
#include <streambuf>

namespace vg::tui {

class TerminalInput : public std::streambuf {
public:
    explicit TerminalInput(int fd);  // fd is not owned
    ~TerminalInput() override;
    TerminalInput(const TerminalInput&) = delete;
    TerminalInput& operator=(const TerminalInput&) = delete;

    // Thread-safe; idempotent.
    void interrupt();

    // When fd is a terminal: byte-at-a-time input without the terminal's own echo, so the
    // console edits and echoes the line itself and can draw it again after a redraw.
    // Returns whether that mode is on. The previous settings come back with
    // restoreTerminal() or the destructor.
    bool enableLineEditing();
    void restoreTerminal();

protected:
    int_type underflow() override;

private:
    int fd_;
    int wake_ = -1;  // eventfd
    std::optional<termios> saved_;
    std::array<char, 4096> buf_{};
};

}  // namespace vg::tui
