// A file descriptor (standard input) as a buffered input stream whose blocking read another
// thread can end: after interrupt() every read reports end of input, so the console task
// returns at shutdown instead of waiting for a line that never comes.
#pragma once

#include <array>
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

protected:
    int_type underflow() override;

private:
    int fd_;
    int wake_ = -1;  // eventfd
    std::array<char, 4096> buf_{};
};

}  // namespace vg::tui
