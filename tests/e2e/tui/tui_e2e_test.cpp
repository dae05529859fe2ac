// The built node in terminal mode, on a real terminal (a tmux pane) and in a network namespace
// of its own: the screen, typed commands and keys, the export file, and quitting the console
// while the node runs on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "support/netns.hpp"
#include "support/subprocess.hpp"

using namespace std::chrono_literals;

namespace {

// Runs a shell command and returns its output as text. The test uses it for tmux queries and ss.
const auto run = vgtest::capture;

// The output is discarded; the result is true only when the shell command exits with status 0.
bool ok(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A tmux server of the test's own with one 200x60 pane.
class Pane {
public:
    // The socket name carries the test's pid, so this tmux server is separate from any other on
    // the machine. The command is wrapped in single quotes and must contain none itself.
    explicit Pane(const std::string& command) : sock_("vgtui-" + std::to_string(::getpid())) {
        started_ = ok(tmux() + " new-session -d -s tui -x 200 -y 60 '" + command + "'");
    }
    // Killing the server also ends whatever still runs in the pane.
    ~Pane() { ok(tmux() + " kill-server"); }
    bool started() const { return started_; }

    // The visible screen with its colours.
    std::string screen() const { return run(tmux() + " capture-pane -p -e -t tui"); }
    // The pane's terminal settings as stty prints them.
    std::string stty() const {
        // The path of the pane's terminal device. The trailing newline is trimmed so stty gets a
        // clean path.
        std::string tty = run(tmux() + " display -p -t tui '#{pane_tty}'");
        tty.erase(tty.find_last_not_of("\n") + 1);
        return run("stty -a -F " + tty);
    }
    // -l sends the text literally rather than as key names. The text goes in single quotes and
    // must not contain one.
    void keys(const std::string& text) const { ok(tmux() + " send-keys -t tui -l '" + text + "'"); }
    void type(const std::string& text) const {
        keys(text);
        ok(tmux() + " send-keys -t tui Enter");
    }
    // Polls the screen every 100 ms until the predicate holds, and returns false once the limit
    // passes.
    bool waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(screen())) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool waitForText(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
        return waitFor([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
    }

private:
    // -L selects the server by socket name, so every call reaches this pane's own server.
    std::string tmux() const { return "tmux -L " + sock_; }
    std::string sock_;
    bool started_ = false;
};

// The last line of the screen that is not blank.
std::string lastLine(const std::string& screen) {
    // Trailing blanks and newlines are skipped first. Example: "a\nTUI> x  \n\n" gives end at 'x'
    // and start at the newline after 'a', so the result is "TUI> x".
    size_t end = screen.find_last_not_of(" \n");
    if (end == std::string::npos) return "";
    size_t start = screen.rfind('\n', end);
    return screen.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

std::string statusLine(const std::string& screen) {
    const size_t p = screen.find("Status: ");
    // Returns the text from "Status: " to the end of that line, or "" when it is absent. The line
    // changes on each redraw, which the test uses to detect redraws.
    return p == std::string::npos ? "" : screen.substr(p, screen.find('\n', p) - p);
}

}  // namespace

TEST(TerminalConsole, DrivesTheNodeAndQuitsWhileTheNodeRunsOn) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for the network namespace and the filter";
    if (!ok("command -v tmux")) GTEST_SKIP() << "tmux is not installed";
    vgtest::NetNs ns("vgtui");
    ASSERT_TRUE(ns.ok());
    vgtest::TempDir dir;
    // Loopback touches are recorded only without the base allowlist.
    vgtest::spit(dir / "vellgrid.json", R"({"ui_mode":"TUI","bind_ip":"127.0.0.1","web_port":"8443",
        "security":{"allowlist_base":false},
        "traps":{"2222":{"enabled":true,"proto":"tcp"},"2323":{"enabled":false,"proto":"tcp"}}})");
    // The node runs inside the namespace. When it ends, the pane writes its exit status to the
    // exit file and then sleeps, so the screen can still be read.
    Pane pane(ns.exec() + VG_BINARY + " -config " + dir / "vellgrid.json" + " -state-dir " + dir.path() +
              "; echo exit=$? > " + dir / "exit" + "; sleep 60");
    ASSERT_TRUE(pane.started());
    // The prompt at the start of a line means the console is up.
    ASSERT_TRUE(pane.waitForText("\nTUI>", 30s)) << pane.screen();
    // -icanon means the terminal is in non-canonical mode, so each key reaches the console as it
    // is typed.
    EXPECT_NE(pane.stty().find("-icanon"), std::string::npos) << "the console does not edit the line itself";

    std::string s = pane.screen();
    // \x1b[34m is the blue colour code in which the TEST mode is drawn.
    EXPECT_NE(s.find("VELLGRID TUI v2.3.6-rc2-Vozaro-Vevi | Mode: \x1b[34mTEST\x1b["), std::string::npos) << s;
    EXPECT_NE(s.find("| Screen: MAIN"), std::string::npos);
    // These are the listening TCP sockets inside the namespace: the trap must be up and the web
    // port closed.
    const std::string listening = run(ns.exec() + "ss -ltnH");
    EXPECT_NE(listening.find(":2222"), std::string::npos) << listening;
    EXPECT_EQ(listening.find(":8443"), std::string::npos) << "the web console port is open in terminal mode";

    // A trap touch reaches the history and the screen's counters.
    ASSERT_TRUE(ok(ns.exec() + "bash -c 'exec 3<>/dev/tcp/127.0.0.1/2222; echo hello >&3; exec 3>&-'"));
    // The trailing space keeps "Threats: 10" or more from matching.
    EXPECT_TRUE(pane.waitForText("Threats: 1 ", 10s)) << pane.screen();

    // A command being typed survives the redraws of the idle screen.
    pane.keys("mode enf");
    ASSERT_TRUE(pane.waitFor([](const std::string& s) { return lastLine(s) == "TUI> mode enf"; })) << pane.screen();
    const std::string typedAt = statusLine(pane.screen());
    // The status line must change, which shows a redraw happened, and the partial command must
    // still sit on the last line afterwards.
    EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return statusLine(s) != typedAt; }, 5s));
    EXPECT_EQ(lastLine(pane.screen()), "TUI> mode enf") << pane.screen();
    // Completes the command as "mode enforce"; the mode is then drawn in yellow, \x1b[33m.
    pane.type("orce");
    EXPECT_TRUE(pane.waitForText("Mode: \x1b[33mENFORCE\x1b[")) << pane.screen();

    for (const char* next : {"OPS", "EVENTS", "MAIN"}) {
        // Each "x" moves to the next screen: from MAIN to OPS, then EVENTS, then back to MAIN.
        pane.type("x");
        EXPECT_TRUE(pane.waitForText(std::string("| Screen: ") + next)) << next << "\n" << pane.screen();
        if (std::string(next) == "OPS") {
            EXPECT_NE(pane.screen().find("mesh not running"), std::string::npos);
        }
    }

    // A question waits through several refresh intervals without being drawn over.
    ASSERT_TRUE(pane.waitForText(":2222  CUSTOM      tcp   EN         \x1b[32mlistening")) << pane.screen();
    pane.type("t");
    ASSERT_TRUE(pane.waitFor([](const std::string& s) { return lastLine(s).ends_with("Trap port:"); })) << pane.screen();
    const std::string status = statusLine(pane.screen());
    // The pause of 4.5 s is long enough for the idle screen to have redrawn several times. An
    // unchanged status line shows nothing was drawn over the question.
    std::this_thread::sleep_for(4500ms);
    s = pane.screen();
    EXPECT_TRUE(lastLine(s).ends_with("Trap port:")) << s;
    EXPECT_EQ(statusLine(s), status) << "redrawn while the question waited";
    // Answering with 2222 turns that trap off: its row shows OFF and its listener disappears from
    // ss.
    pane.type("2222");
    EXPECT_TRUE(pane.waitForText(":2222  CUSTOM      tcp   -          OFF")) << pane.screen();
    EXPECT_TRUE(pane.waitFor([&](const std::string&) { return run(ns.exec() + "ss -ltnH").find(":2222") == std::string::npos; }))
        << "trap still listening after t";

    // Idle at the command prompt the screen keeps refreshing.
    const std::string before = statusLine(pane.screen());
    EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return statusLine(s) != before && lastLine(s) == "TUI>"; }, 5s))
        << pane.screen();

    // Exports the event history to CSV, then waits until the file exists.
    pane.type("csv " + dir / "events.csv");
    ASSERT_TRUE(pane.waitFor([&](const std::string&) { return ::access((dir / "events.csv").c_str(), F_OK) == 0; }));
    const std::string csv = vgtest::slurp(dir / "events.csv");
    EXPECT_TRUE(csv.starts_with("DATE,TIME,ACTION,SRC_IP,DST_IP,DST_PORT,SERVICE,NODE,INTERFACE,JA4,JA3,BAN_SOURCE,"
                                "DETAILS,PAYLOAD\n"))
        << csv;
    EXPECT_NE(csv.find(R"(,"TRAP","127.0.0.1",)"), std::string::npos) << csv;
    EXPECT_NE(csv.find(R"("2222")"), std::string::npos) << csv;

    // quit ends the console only: the node keeps running and logging to tui.log.
    pane.type("quit");
    // 1.5 s after quit, the node's processes must still be in the namespace, and the pane has not
    // written an exit line.
    std::this_thread::sleep_for(1500ms);
    const std::string pids = run("ip netns pids " + ns.name());
    ASSERT_FALSE(pids.empty()) << "the node ended with the console";
    EXPECT_FALSE(vgtest::fileMode(dir / "exit"));
    s = pane.screen();
    // A screen unchanged over 2.5 s shows that nothing draws once the console has ended.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(pane.screen(), s) << "redrawn after the console ended";
    const std::string tty = pane.stty();
    // " icanon" and " echo " are matched with a leading space so that -icanon or -echo do not
    // match.
    EXPECT_TRUE(tty.find(" icanon") != std::string::npos && tty.find(" echo ") != std::string::npos)
        << "terminal settings not restored at quit: " << tty;

    EXPECT_EQ(vgtest::fileMode(dir / "tui.log"), 0600);
    // SIGTERM goes to the node's processes. The pane then records exit=0, and the shutdown lines
    // must appear on screen and in tui.log.
    ASSERT_TRUE(ok("kill -TERM " + pids));
    ASSERT_TRUE(pane.waitFor([&](const std::string&) { return vgtest::slurp(dir / "exit") == "exit=0\n"; }, 15s))
        << vgtest::slurp(dir / "exit");
    EXPECT_NE(pane.screen().find("[TUI] shutdown"), std::string::npos) << pane.screen();
    const std::string log = vgtest::slurp(dir / "tui.log");
    EXPECT_NE(log.find("[BOOT]\u2b21 Admin token available in the private configuration"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vellgrid] Shutdown signal received..."), std::string::npos) << log;
}
