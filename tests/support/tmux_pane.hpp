// A real terminal for a program under test: one pane of a tmux server of the test's own
// (its socket named with the process ID and a tag, so parallel runs never share a server).
// The test types into the pane and reads its screen; the server goes with the object.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/subprocess.hpp"

namespace vgtest {

class TmuxPane {
public:
    // `command` runs through the shell; start it with "exec" to make the program the pane's
    // process (then pid() is the program's).
    TmuxPane(const std::string& tag, const std::string& command, int cols = 200, int rows = 60)
        : sock_("vg" + tag + "-" + std::to_string(::getpid())) {
        started_ = succeeds(tmux() + " new-session -d -s pane -x " + std::to_string(cols) + " -y " +
                            std::to_string(rows) + " '" + command + "'");
        if (started_) pid_ = std::atoi(capture(tmux() + " display -p -t pane '#{pane_pid}'").c_str());
    }
    ~TmuxPane() { succeeds(tmux() + " kill-server"); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_ && pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

    // The visible screen with its colours.
    std::string screen() const { return capture(tmux() + " capture-pane -p -e -t pane"); }
    void type(const std::string& line) const {
        succeeds(tmux() + " send-keys -t pane -l '" + line + "'");
        succeeds(tmux() + " send-keys -t pane Enter");
    }

    bool waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(screen())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pred(screen());
    }
    bool waitForText(const std::string& needle, std::chrono::milliseconds limit) const {
        return waitFor([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
    }

    // SIGTERM to the pane's process; SIGKILL when it has not ended within `limit`.
    bool stop(std::chrono::milliseconds limit) {
        if (!running()) return true;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!running()) return true;
        ::kill(pid_, SIGKILL);
        return false;
    }

private:
    std::string tmux() const { return "tmux -L " + sock_; }
    std::string sock_;
    bool started_ = false;
    pid_t pid_ = 0;
};

}  // namespace vgtest
