/*
 * Runs the node's terminal console. A command loop reads lines while a refresher thread redraws
 * the screen every refreshEvery, adding a rolling sample of events per tick. Three locks split the
 * work: drawMu_ keeps whole writes to the output apart, mutex guards the rate history, the typed
 * text and the prompt flags, and refreshMu_ with refreshCv_ holds stopped_ and wakes the
 * refresher. Redraws are skipped while prompt or showMessage set inputActive_, and at the command
 * prompt they re-print what was typed. startTUI owns standard input and the console together on a
 * worker.
 */
#include "tui/terminal_console.hpp"

#include <unistd.h>

#include <ctime>
#include <iostream>

#include "core/shutdown.hpp"
#include "core/workers.hpp"
#include "tui/csv_export.hpp"
#include "tui/terminal_input.hpp"
#include "tui/tui_format.hpp"
#include "util/text.hpp"

namespace vg::tui {

namespace {
constexpr const char* kCommandPrompt = "\nTUI> ";
}  // namespace

// Lets the shutdown signal reach the console for as long as it exists; the signal keeps its
// callbacks after the console is gone, so they hold this link, not the console.
struct TerminalConsole::ShutdownLink {
    // mu makes the shutdown callback and the destructor's clearing of owner run one after the
    // other.
    std::mutex mu;
    TerminalConsole* owner = nullptr;
};

TerminalConsole::TerminalConsole(TuiDeps deps, std::istream& in, std::ostream& out)
    : deps_(std::move(deps)), in_(in), out_(out), link_(std::make_shared<ShutdownLink>()) {
    link_->owner = this;
}

TerminalConsole::~TerminalConsole() {
    // Because owner is cleared under mu, a shutdown callback already running finishes before the
    // console is gone, and any later one finds nullptr.
    std::lock_guard lk(link_->mu);
    link_->owner = nullptr;
}

std::vector<int64_t> TerminalConsole::rateHistory() const {
    std::lock_guard lk(mutex);
    return rateHistory_;
}

bool TerminalConsole::inputActive() const {
    std::lock_guard lk(mutex);
    return inputActive_;
}

// Without a history the count stays 0, so every rate sample is 0.
uint64_t TerminalConsole::eventsAddedSoFar() const { return deps_.history ? deps_.history->totalAdded() : 0; }

void TerminalConsole::write(const std::string& text) {
    out_ << text;
    out_.flush();
}

void TerminalConsole::refreshTick() {
    // drawMu_ is held for the whole tick, so a redraw never interleaves with an echo, a prompt
    // label or a message. It is always taken before refreshMu_ or mutex.
    std::lock_guard draw(drawMu_);
    {
        std::lock_guard lk(refreshMu_);
        if (stopped_) return;
    }
    std::vector<int64_t> rates;
    std::string reprompt;
    {
        std::lock_guard lk(mutex);
        // A skipped tick does not advance lastCount_, so the next sample counts the events of both
        // intervals.
        if (inputActive_) return;
        const uint64_t now = eventsAddedSoFar();
        // Each sample is the number of events added since the last tick, for example totals of 100
        // then 130 give 30. Only the last kRateSamples samples are kept.
        rateHistory_.push_back(static_cast<int64_t>(now - lastCount_));
        if (rateHistory_.size() > kRateSamples) rateHistory_.erase(rateHistory_.begin());
        lastCount_ = now;
        rates = rateHistory_;
        // The redraw clears the screen, so it re-prints the prompt and the half-typed line, and
        // editing continues in place.
        if (atCommandPrompt_) reprompt = kCommandPrompt + typed_;
    }
    write(renderTUIScreenWithExtras(rates, screen_.load()) + reprompt);
}

std::string TerminalConsole::renderTUIScreenWithExtras(const std::vector<int64_t>& rates, int screen) const {
    const console::RestContext& rest = *deps_.rest;
    const OperatorControl& node = *rest.node;
    const MeshControl& mesh = node.mesh();
    const auto cfg = rest.config->get();
    const auto traps = console::trapSnapshot(rest);
    const auto ifaces = console::collectIfaces(rest);
    const bool meshRunning = mesh.running();

    Counters c;
    const console::LocalSurface surface = console::localSurface(*cfg, ifaces);
    c.trapsEnabled = surface.traps;
    c.trapsTotal = static_cast<int64_t>(traps.size());
    c.ifacesTotal = ifaces ? static_cast<int64_t>(ifaces->size()) : 0;
    c.ifacesAttached = surface.interfaces;
    c.surface = surface.surface;
    std::map<std::string, BanTime> bans;
    // The full ban table is fetched only for screen 1, which lists it; the other screens need only
    // banCount.
    if (screen == 1) {
        bans = node.banSnapshot();
        c.blocks = static_cast<int64_t>(bans.size());
    } else {
        c.blocks = static_cast<int64_t>(node.banCount());
    }
    c.threats = deps_.history ? static_cast<int64_t>(deps_.history->eventCount()) : 0;
    // Peer count and peer stats are read only while the mesh runs; otherwise the count is 0 and
    // the table gets no stats.
    c.peers = meshRunning ? mesh.peerCount() : 0;

    const int mode = node.mode();
    // Clears the screen and homes the cursor before each full redraw.
    std::string s = "\033[2J\033[H";
    s += headerLine(deps_.version, mode, cfg->trusted_network_sharing_enabled, screen);
    s += counterLine(c, rates);
    s += keyLine();
    s += separatorLine();

    auto latest = [&](long n) {
        return deps_.history ? deps_.history->snapshotEvents(n) : std::vector<Event>{};
    };
    // Screen 1 shows bans, peers and the last 12 events, screen 2 the last 20 events, and any
    // other value traps and interfaces.
    switch (screen) {
        case 1: {
            s += "ACTIVE BANS (IP / EXPIRES)\n";
            s += banTable(bans);
            s += separatorLine();
            s += "MESH PEERS (PEER / LAST SEEN / AGE / STATUS)\n";
            std::optional<std::map<std::string, TimePoint>> peers;
            if (meshRunning) peers = mesh.peerStats();
            s += peerTable(peers, rest.clock->now());
            s += separatorLine();
            s += "LIVE THREAT STREAM (last 12)\n";
            s += eventTable(latest(12), rest.labels);
            break;
        }
        case 2:
            s += "LIVE THREAT STREAM (last 20)\n";
            s += eventTable(latest(20), rest.labels);
            break;
        default:
            s += "TRAPS (PORT / SERVICE / PROTO / STATUS / FLAGS)\n";
            s += trapRows(traps);
            s += separatorLine();
            s += "INTERFACES (NAME / IP / STATE / MODE)\n";
            s += ifaceTable(ifaces);
            break;
    }
    s += separatorLine();

    const std::time_t tt = std::chrono::system_clock::to_time_t(rest.clock->now());
    std::tm tm{};
    // localtime_r writes into the caller's tm, because the refresher and the command loop both
    // render.
    localtime_r(&tt, &tm);
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
    s += "Status: " + std::string(hms) +
         " | Dropped telemetry: " + std::to_string(node.droppedTelemetry()) +
         " | Dropped DB: " + std::to_string(node.droppedDB()) + "\n";
    return s;
}

bool TerminalConsole::readLine(std::string& line) {
    if (deps_.echoInput) return readEditedLine(line);
    // A read that reaches end of input counts as failed even when it returned text, so a final
    // line without a newline is not run.
    return static_cast<bool>(std::getline(in_, line)) && !in_.eof();
}

bool TerminalConsole::readEditedLine(std::string& line) {
    constexpr int kEof = std::char_traits<char>::eof();
    line.clear();
    while (true) {
        const int c = in_.get();
        if (c == kEof) return false;
        const bool end = c == '\n' || c == '\r';
        std::string echo;
        if (end) {
            echo = "\n";
        } else if (c == 0x7f || c == 0x08) {  // erase one character
            if (line.empty()) continue;
            size_t n = 1;
            while (n < line.size() && (static_cast<unsigned char>(line[line.size() - n]) & 0xC0) == 0x80) ++n;
            line.erase(line.size() - n);
            echo = "\b \b";
        } else if (c == 0x15) {  // erase the line
            for (char ch : line)
                if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) echo += "\b \b";
            line.clear();
        } else if (c == 0x04) {  // end of input on an empty line, as the terminal would
            if (line.empty()) return false;
            continue;
        } else if (c == 0x1b) {  // a key's escape sequence (arrows, function keys) is dropped whole
            // Only bytes already buffered are examined, so a lone Escape does not block. A
            // sequence starting with '[' or 'O' is consumed through its final byte in 0x40..0x7e.
            const int next = in_.rdbuf()->in_avail() > 0 ? in_.peek() : kEof;
            if (next == '[' || next == 'O') {
                in_.get();
                while (in_.rdbuf()->in_avail() > 0) {
                    const int f = in_.get();
                    if (f >= 0x40 && f <= 0x7e) break;
                }
            }
            continue;
        } else if (c < 0x20) {
            // Every other control character, including tab, is ignored.
            continue;
        } else {
            line += static_cast<char>(c);
            echo = std::string(1, static_cast<char>(c));
        }
        // typed_ is updated under drawMu_, so a redraw shows exactly what has been echoed.
        std::lock_guard draw(drawMu_);
        {
            std::lock_guard lk(mutex);
            typed_ = end ? "" : line;
            // Once the line ends, redraws stop re-printing the prompt until the command loop sets
            // atCommandPrompt_ again.
            if (end) atCommandPrompt_ = false;
        }
        write(echo);
        if (end) return true;
    }
}

std::string TerminalConsole::prompt(const std::string& label) {
    {
        std::lock_guard draw(drawMu_);
        {
            std::lock_guard lk(mutex);
            // inputActive_ is set before the label is written and under drawMu_, so no tick can
            // clear the label.
            inputActive_ = true;
        }
        write(label + ": ");
    }
    std::string line;
    (void)readLine(line);  // a failed read yields what was read
    {
        std::lock_guard lk(mutex);
        inputActive_ = false;
    }
    return trimSpace(line);
}

void TerminalConsole::pauseForEnter() { (void)prompt("\nPress Enter to continue..."); }

void TerminalConsole::showMessage(const std::string& msg, std::chrono::milliseconds hold) {
    {
        std::lock_guard draw(drawMu_);
        write(msg);
        // With no hold the message stays on screen until the next redraw.
        if (hold.count() <= 0) return;
        // Redraws wait while the message is up (they would clear it at once otherwise).
        std::lock_guard lk(mutex);
        inputActive_ = true;
    }
    if (deps_.pause) deps_.pause(hold);
    else std::this_thread::sleep_for(hold);
    std::lock_guard lk(mutex);
    inputActive_ = false;
}

void TerminalConsole::stopRefresh() {
    {
        std::lock_guard lk(refreshMu_);
        // stopped_ changes under refreshMu_ before the notify, so the refresher's wait predicate
        // cannot miss it.
        stopped_ = true;
    }
    refreshCv_.notify_all();
}

void TerminalConsole::onShutdown() {
    {
        std::lock_guard draw(drawMu_);
        write("\n[TUI] shutdown\n");
    }
    stopRefresh();
    // Interrupts a blocking read, so the command loop returns from readLine and finds stopped_
    // set.
    if (deps_.interruptInput) deps_.interruptInput();
}

void TerminalConsole::run(ShutdownSignal& shutdown) {
    // The callback captures the shared link and not this, because the signal keeps it after the
    // console is destroyed.
    shutdown.onTrigger([link = link_] {
        std::lock_guard lk(link->mu);
        if (link->owner) link->owner->onShutdown();
    });

    std::thread refresher([this] {
        std::unique_lock lk(refreshMu_);
        // wait_for returns true once stopped_ is set, which ends the loop; a timeout returns false
        // and runs a tick. refreshMu_ is released for the tick, because refreshTick takes drawMu_
        // first.
        while (!refreshCv_.wait_for(lk, deps_.refreshEvery, [this] { return stopped_; })) {
            lk.unlock();
            refreshTick();
            lk.lock();
        }
    });

    while (true) {
        {
            std::lock_guard draw(drawMu_);
            {
                std::lock_guard lk(refreshMu_);
                // stopped_ is checked under drawMu_, so no full redraw overwrites the shutdown
                // notice.
                if (stopped_) break;
            }
            std::vector<int64_t> rates;
            {
                std::lock_guard lk(mutex);
                rates = rateHistory_;
                // Set before the prompt is written, so ticks re-print it together with the typed
                // text.
                atCommandPrompt_ = true;
                typed_.clear();
            }
            write(renderTUIScreenWithExtras(rates, screen_.load()) + kCommandPrompt);
        }
        std::string line;
        const bool ok = readLine(line);
        {
            std::lock_guard lk(mutex);
            // Cleared after the read, so ticks during a command do not re-print the prompt.
            atCommandPrompt_ = false;
        }
        if (!ok) break;
        line = trimSpace(line);
        if (line.empty()) continue;
        if (handleTUICommand(line)) break;
    }
    // The refresher uses this, so it is stopped and joined before run returns.
    stopRefresh();
    refresher.join();
}

Status TerminalConsole::exportCSV(const std::string& path, long limit, const std::string& since,
                                  const std::string& until) const {
    CsvSources src;
    const EventHistory* h = deps_.history;
    src.history = [h] { return h ? h->snapshotEvents(0) : std::vector<Event>{}; };
    src.labels = deps_.rest->labels;
    const OperatorControl* node = deps_.rest->node;
    // The node pointer is used without a null check, so deps_.rest->node must be set for an
    // export.
    src.banSourceForIP = [node](std::string_view ip) { return node->banSourceForIP(ip); };
    return tui::exportCSV(src, path, limit, since, until);
}

namespace {

// Standard input for the console, owned together with it by the console's worker.
struct StdioSession {
    // Members are initialised in declaration order: input, then the stream over it, then console.
    // withInterrupt therefore runs when input already exists.
    explicit StdioSession(TuiDeps deps) : input(STDIN_FILENO), in(&input), console(withInterrupt(std::move(deps)), in, std::cout) {}

    TuiDeps withInterrupt(TuiDeps deps) {
        deps.interruptInput = [this] { input.interrupt(); };
        // enableLineEditing's result becomes echoInput, which makes readLine use readEditedLine
        // and echo by itself.
        deps.echoInput = input.enableLineEditing();
        return deps;
    }

    TerminalInput input;
    std::istream in;
    TerminalConsole console;
};

}  // namespace

void startTUI(TuiDeps deps, ShutdownSignal& shutdown, WorkerGroup& workers) {
    // The session is shared by the worker and the shutdown callback, so it lives as long as either
    // of them.
    auto session = std::make_shared<StdioSession>(std::move(deps));
    // Kept until shutdown, so the shutdown notice is printed even after the operator quit.
    shutdown.onTrigger([session] {});
    workers.start("tui", [session, &shutdown] {
        session->console.run(shutdown);
        session->input.restoreTerminal();  // the node runs on after quit; the terminal is the operator's again
    });
}

}  // namespace vg::tui
