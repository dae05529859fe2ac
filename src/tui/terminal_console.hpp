// The full-screen terminal console: a status screen redrawn every refresh interval and after
// every command, and typed commands at a prompt.
//
// Threads: run() is the input task; it starts the refresh task and joins it before returning.
// All output goes through one drawing mutex, so the two never interleave. A question or a
// message is printed in the same critical section that pauses the refresh, so no redraw can
// land between a question and its answer; at the idle command prompt the refresh redraws and
// ends with the prompt again. Lock order: drawing mutex, then the console mutex,
// then the owners' table mutexes (one at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/rest_backend.hpp"
#include "core/banner.hpp"
#include "detect/event_history.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {
class ShutdownSignal;
class WorkerGroup;
}  // namespace vg

namespace vg::tui {

struct TuiDeps {
    // config, clock, labels and the operator interface (with its mesh port); must outlive
    // the console.
    console::RestContext* rest = nullptr;
    const EventHistory* history = nullptr;
    std::string version = kVersionLabel;
    // Ends a blocked read of the input (at shutdown); may be empty.
    std::function<void()> interruptInput;
    // The input is a terminal without its own echo and line editing: the console echoes,
    // handles erase keys, and draws the partly typed command again after each redraw.
    bool echoInput = false;
    // The pauses after error messages; a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> pause;
    std::chrono::milliseconds refreshEvery{2000};
};


class TerminalConsole {
public:
    TerminalConsole(TuiDeps deps, std::istream& in, std::ostream& out);
    ~TerminalConsole();
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    // startTUI: runs until the operator quits, the input ends, or (when the input can be
    // interrupted) the shutdown signal is given. Prints "\n[TUI] shutdown\n" at shutdown.
    void run(ShutdownSignal& shutdown);

    // One refresh: skipped entirely while a question or a message waits; otherwise one rate
    // sample and a redraw (followed by the command prompt when the console waits there).
    void refreshTick();

    std::string renderTUIScreenWithExtras(const std::vector<int64_t>& rates, int screen) const;
    // Handles one trimmed, non-empty line; true when the console is to end.
    bool handleTUICommand(const std::string& line);
    // Prints "label: " and returns the next line, trimmed ("" at end of input).
    std::string prompt(const std::string& label);
    void pauseForEnter();
    Status exportCSV(const std::string& path, long limit, const std::string& since, const std::string& until) const;

    int screen() const { return screen_.load(); }
    std::vector<int64_t> rateHistory() const;
    bool inputActive() const;

private:
    struct ShutdownLink;

    bool handleKey(char key);
    void trapCommand(const std::vector<std::string>& words);
    void ifaceCommand(const std::vector<std::string>& words);
    void csvCommand(const std::vector<std::string>& words);
    void meshJoinCommand(const std::vector<std::string>& words);
    void meshRevokeCommand(const std::string& peer);
    void meshUnrevokeCommand(const std::string& peer);
    void nextScreen();

    // Prints msg; the screen then stays as it is (automatic redraws paused) for `hold`.
    void showMessage(const std::string& msg, std::chrono::milliseconds hold);
    // One line; false at end of input (a last line without its line end included), with
    // what was read left in line.
    bool readLine(std::string& line);
    bool readEditedLine(std::string& line);
    void write(const std::string& text);  // caller holds drawMu_
    uint64_t eventsAddedSoFar() const;  // the history's running total
    void onShutdown();
    void stopRefresh();

    TuiDeps deps_;
    std::istream& in_;
    std::ostream& out_;

    mutable std::mutex mutex;  // the console mutex: the four members below
    // The operator is answering a question or reading a message: refreshes are skipped.
    bool inputActive_ = false;
    // Waiting at the command prompt: refreshes redraw and print the prompt again, so the
    // status screen stays live while the console is idle.
    bool atCommandPrompt_ = false;
    std::string typed_;  // the command typed so far (echoInput only)
    std::vector<int64_t> rateHistory_;
    uint64_t lastCount_ = 0;

    std::atomic<int> screen_{0};
    std::mutex drawMu_;

    std::mutex refreshMu_;
    std::condition_variable refreshCv_;
    bool stopped_ = false;  // under refreshMu_: no further redraws

    std::shared_ptr<ShutdownLink> link_;
};

// The node's terminal console on standard input and output, in a worker of its own that ends
// at quit, end of input or shutdown (the worker group joins it at shutdown).
void startTUI(TuiDeps deps, ShutdownSignal& shutdown, WorkerGroup& workers);

}  // namespace vg::tui
