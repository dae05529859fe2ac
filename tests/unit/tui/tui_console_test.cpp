// The console driven through its streams: commands and keys, the screen's counters, the CSV
// export, and the refresh task against a waiting prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/shutdown.hpp"
#include "support/subprocess.hpp"
#include "tui/csv_export.hpp"
#include "tui/terminal_console.hpp"
#include "tui/terminal_input.hpp"

namespace vg::tui {
namespace {

using namespace std::chrono_literals;

// Output written by the console's two tasks and read by the test while they run.
class SyncBuf : public std::stringbuf {
public:
    // Returns a copy taken under the lock, so the test can read while the console's tasks are
    // writing.
    std::string text() {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        return str();
    }

protected:
    // Both write paths take the same lock, so text() never sees half a write.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> lk(mu_);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex mu_;  // xsputn calls overflow
};

// The source cycles with i modulo 250, so event(1) comes from the address that banSourceForIP and
// the CSV ban lambda mark local. The payload n<i> lets tests tell events apart.
Event event(int i, std::string ts = "2026-02-20T10:00:00Z") {
    Event e;
    e.timestamp = std::move(ts);
    e.attacker = "198.51.100." + std::to_string(i % 250);
    e.target = "22";
    e.type = "TRAP";
    e.payload = "n" + std::to_string(i);
    return e;
}

// The node behind the operator interface; each change it is asked for is noted in calls.
struct Node : OperatorControl {
    ConfigStore config;
    ManualClock clock{TimePoint(std::chrono::seconds(1'771'581'787))};  // 2026-02-20T10:03:07Z
    EventHistory history;
    console::RestContext rest;
    int modeCode = 0;
    // Bans with their expiry; the header counts them as Blocks and the ops screen lists them.
    std::map<std::string, BanTime> bans;
    // Every start, stop, save, apply and persist request in order; the command cases compare it
    // exactly.
    std::vector<std::string> calls;
    // Pauses the console asks for are recorded here instead of slept.
    std::vector<std::chrono::milliseconds> pauses;
    std::map<std::string, std::string> ifaceModes;
    // When non-empty, applyInterfaceMode fails with this text and leaves ifaceModes untouched.
    std::string applyError;

    // Three TCP traps (21 enabled with a banner, 22 enabled, 23 disabled) and two mesh peers. The
    // rest context points back at this node, so console commands land in these overrides.
    Node() {
        Config c;
        auto tcpTrap = [](bool enabled, std::string banner = "") {
            TrapState t;
            t.enabled = enabled;
            t.banner = std::move(banner);
            t.proto = "tcp";
            return t;
        };
        c.traps["21"] = tcpTrap(true, "220 ready");
        c.traps["22"] = tcpTrap(true);
        c.traps["23"] = tcpTrap(false);
        c.mesh.peers = {"10.0.0.5:9443", "10.0.0.6:9443"};
        config.set(c);
        rest.config = &config;
        rest.clock = &clock;
        rest.node = this;
    }

    int mode() const override { return modeCode; }
    void setMode(int m) override { modeCode = m; }
    std::map<std::string, BanTime> banSnapshot() const override { return bans; }
    size_t banCount() const override { return bans.size(); }
    void startTrap(const std::string& p) override { calls.push_back("start " + p); }
    void stopTrap(const std::string& p) override { calls.push_back("stop " + p); }
    bool saveConfig() override {
        calls.push_back("save");
        return true;
    }
    // Port 22 reports a bind error, which the main screen shows in red; port 23 has no status
    // entry at all.
    std::map<std::string, TrapRunState> trapStatus() const override {
        return {{"21", {true, ""}}, {"22", {false, "bind: address in use"}}};
    }
    Status applyInterfaceMode(const std::string& name, const std::string& m) override {
        calls.push_back("apply " + name + " " + m);
        if (!applyError.empty()) return Error{applyError};
        ifaceModes[name] = m;
        return {};
    }
    std::string ifaceMode(const std::string& name) const override {
        auto it = ifaceModes.find(name);
        return it == ifaceModes.end() ? "" : it->second;
    }
    Status persistInterfaceSelection(const std::string& name, bool on) override {
        calls.push_back("persist " + name + (on ? " 1" : " 0"));
        return {};
    }
    // Three interfaces, yet the header shows Ifaces 1/2, so lo is not counted.
    Result<std::vector<HostIfaceEntry>> listInterfaces() const override {
        return std::vector<HostIfaceEntry>{{"eth0", true, false, {*parseIP("192.0.2.1")}},
                                           {"eth1", true, false, {*parseIP("192.0.2.2")}},
                                           {"lo", true, true, {*parseIP("127.0.0.1")}}};
    }
    std::string banSourceForIP(std::string_view ip) const override { return ip == "198.51.100.1" ? "local" : ""; }
    // Fixed counts that the status line prints as Dropped telemetry: 7 and Dropped DB: 3.
    uint64_t droppedTelemetry() const override { return 7; }
    uint64_t droppedDB() const override { return 3; }

    TuiDeps deps() {
        TuiDeps d;
        d.rest = &rest;
        d.history = &history;
        d.version = "v9.9.9-test";
        d.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(ms); };
        d.refreshEvery = 1h;  // ticks are driven by the tests
        return d;
    }

    // Runs the console over the given input; returns everything it printed.
    std::string drive(const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out;
        TerminalConsole tui(deps(), in, out);
        ShutdownSignal shutdown;
        tui.run(shutdown);
        return out.str();
    }

    const TrapState& trap(const std::string& port) { return config.get()->traps.at(port); }
};

// Each case runs on a fresh Node with quit appended. calls must match exactly, so a case listing
// none proves that no start, stop, save, apply or persist happened.
TEST(Commands, WordsAndKeysChangeTheNodeAsTyped) {
    using Check = std::function<void(Node&, const std::string& out)>;
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> calls;
        Check check;
    } cases[] = {
        {"mode enforce", "mode enforce\n", {}, [](Node& n, auto&) { EXPECT_EQ(n.modeCode, 1); }},
        {"MODE is case-blind", "MODE LockDown\n", {}, [](Node& n, auto&) { EXPECT_EQ(n.modeCode, 2); }},
        {"unknown mode ignored", "mode panic\n", {}, [](Node& n, auto&) { EXPECT_EQ(n.modeCode, 0); }},
        {"m key prompts", "m\nenforce\n", {}, [](Node& n, const std::string& out) {
             // The bare m key asks for the mode on its own line, and the prompt lists the three
             // choices.
             EXPECT_EQ(n.modeCode, 1);
             EXPECT_NE(out.find("Mode (test/enforce/lockdown): "), std::string::npos);
         }},
        {"enable unknown port saves nothing", "trap enable 9999\n", {}, nullptr},
        {"banner joins words with one blank", "trap banner 21 Unauthorized     access\n", {"save"},
         [](Node& n, auto&) { EXPECT_EQ(n.trap("21").banner, "Unauthorized access"); }},
        {"banner without text returns before saving", "trap banner 21\n", {},
         [](Node& n, auto&) { EXPECT_EQ(n.trap("21").banner, "220 ready"); }},
        {"unknown action on a trap still saves", "trap frobnicate 21\n", {"save"}, nullptr},
        {"t on an enabled trap disables it", "t\n22\n", {"stop 22", "save"},
         [](Node& n, auto&) { EXPECT_FALSE(n.trap("22").enabled); }},
        {"t on a disabled trap enables and starts it", "t\n23\n", {"start 23", "save"},
         [](Node& n, auto&) { EXPECT_TRUE(n.trap("23").enabled); }},
        {"t on an unknown port does nothing", "t\n24\n", {}, nullptr},
        {"w toggles the watchdog", "w\n22\n", {"save"}, [](Node& n, auto&) { EXPECT_TRUE(n.trap("22").watchdog); }},
        {"b asks port then text", "b\n21\nGo   away\n", {"save"},
         [](Node& n, auto&) { EXPECT_EQ(n.trap("21").banner, "Go away"); }},
        {"b with an empty port asks nothing more", "b\n\n", {}, [](Node&, const std::string& out) {
             // An empty port ends the b dialogue before the banner question is printed.
             EXPECT_EQ(out.find("Banner text"), std::string::npos);
         }},
        {"i attaches an unset interface", "i\neth0\n", {"apply eth0 enforce", "persist eth0 1"}, nullptr},
        {"iface detach", "iface detach eth1\n", {"apply eth1 off", "persist eth1 0"}, nullptr},
        {"j asks for both even after an empty peer", "j\n\ntok\n", {}, [](Node& n, const std::string& out) {
             EXPECT_NE(out.find("Peer IP:PORT: "), std::string::npos);
             EXPECT_NE(out.find("Join token: "), std::string::npos);
             // j still asks for the token after an empty peer, and asks for no pause.
             EXPECT_TRUE(n.pauses.empty());
         }},
        {"meshjoin without a mesh", "meshjoin 10.0.0.5:9443 tok\n", {}, [](Node& n, const std::string& out) {
             EXPECT_NE(out.find("mesh not running\n"), std::string::npos);
             // meshjoin with no mesh prints the error and asks for a single 2 s pause.
             EXPECT_EQ(n.pauses, std::vector<std::chrono::milliseconds>{2s});
         }},
        {"r revokes a configured peer", "r\n10.0.0.5:9443\n", {"save"}, [](Node& n, auto&) {
             // Revoking removes that peer from the stored list and saves; the other peer stays.
             EXPECT_EQ(n.config.get()->mesh.peers, std::vector<std::string>{"10.0.0.6:9443"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        const std::string out = n.drive(c.input + "quit\n");
        EXPECT_EQ(n.calls, c.calls);
        if (c.check) c.check(n, out);
    }
}

// A failed attach shows the error, is never persisted, and asks for one 2 s pause.
TEST(Commands, InterfaceErrorsAreShownAndHeld) {
    Node n;
    n.applyError = "no such interface";
    const std::string out = n.drive("iface attach eth9\nquit\n");
    EXPECT_NE(out.find("interface attach error: no such interface\n"), std::string::npos);
    EXPECT_EQ(n.calls, std::vector<std::string>{"apply eth9 enforce"});  // not persisted
    EXPECT_EQ(n.pauses, std::vector<std::chrono::milliseconds>{2s});
}

TEST(Commands, ScreensCycleAndQuitOrEndOfInputEndTheConsole) {
    Node n;
    // The five prompts come before x, events, E, help and q. The help page's Enter returns to
    // MAIN, and the line after q is never read.
    const std::string out = n.drive("x\nevents\nE\nhelp\n\nq\nnever handled\n");
    std::vector<std::string> screens;
    // Collects each screen name from the text between "Screen: " and the line end.
    for (size_t p = out.find("Screen: "); p != std::string::npos; p = out.find("Screen: ", p + 1))
        screens.push_back(out.substr(p + 8, out.find('\n', p) - p - 8));
    // Before each prompt; the help page's Enter goes back to the same screen.
    EXPECT_EQ(screens, (std::vector<std::string>{"MAIN", "OPS", "EVENTS", "MAIN", "MAIN"}));
    EXPECT_NE(out.find("  quit                             Exit the TUI.\n\nPress Enter to continue..."), std::string::npos);

    // A last line without its line end is end of input, not a command.
    Node m;
    // Without a newline, the text counts as end of input, so the mode stays 0.
    m.drive("mode enforce");
    EXPECT_EQ(m.modeCode, 0);
}

TEST(Commands, EditedInputErasesAndDropsKeySequences) {
    Node n;
    // Traced: "mode enf" with two erases becomes "mode e", and "nforce" completes "mode enforce";
    // the arrow-key sequence is dropped and \r ends the line. "xyz" is wiped by ^U. "caf" plus the
    // two-byte é, one erase, then "e" gives "cafe".
    std::istringstream in("mode enf\x7f\x7fnforce\x1b[A\r" "xyz\x15" "trap banner 21 caf\xc3\xa9\x7f" "e\n" "\x04");
    std::ostringstream out;
    TuiDeps deps = n.deps();
    deps.echoInput = true;
    TerminalConsole tui(std::move(deps), in, out);
    ShutdownSignal shutdown;
    tui.run(shutdown);  // ^D on an empty line ends the console
    EXPECT_EQ(n.modeCode, 1);
    EXPECT_EQ(n.trap("21").banner, "cafe");  // one erase takes the whole two-byte character
    // With echo on, each erase is echoed as backspace, blank, backspace.
    EXPECT_NE(out.str().find("TUI> mode enf\b \b\b \bnforce\n"), std::string::npos);
    EXPECT_NE(out.str().find("TUI> xyz\b \b\b \b\b \btrap banner"), std::string::npos);
}

TEST(Screen, HeaderCountersAndBodies) {
    // UTC makes the node's clock render as 10:03:07 in the status line.
    setenv("TZ", "UTC", 1);
    tzset();
    Node n;
    n.ifaceModes["eth0"] = "enforce";
    n.bans["198.51.100.1"] = n.clock.now() + 1h;
    for (int i = 0; i < 3; ++i) n.history.addEvent(event(i));
    std::istringstream in;
    std::ostringstream out;
    TerminalConsole tui(n.deps(), in, out);

    // Screen 0 with rate samples 2 and 4: the larger draws as a full block and the smaller as a
    // half block. Traps 2/3 is enabled over configured, Blocks counts the one ban and Threats the
    // three events.
    const std::string main = tui.renderTUIScreenWithExtras({2, 4}, 0);
    EXPECT_EQ(main.substr(0, main.find("----")),
              "\033[2J\033[HVELLGRID TUI v9.9.9-test | Mode: \33[34mTEST\33[0m | Trusted Mesh Networks: Off | Screen: MAIN\n"
              "Surface: 2  Traps: 2/3  Ifaces: 1/2  Blocks: 1  Threats: 3  Peers: 0  Events/s: \u2584\u2588\n"
              "Keys: x=next  m=mode  t=trap  w=watchdog  b=banner  i=iface  j=join  r=revoke  c=csv  h=help  q=quit\n");
    // Port 22 is enabled, but its status carries a bind error, so the state column shows error in
    // red.
    EXPECT_NE(main.find(":22    SSH         tcp   EN         \33[31merror\33[0m\n"), std::string::npos);
    EXPECT_NE(main.find("eth0         192.0.2.1                  up     enforce \n"), std::string::npos);
    // The body ends with a 120-dash rule, then the status line with the time and both drop
    // counters.
    EXPECT_TRUE(main.ends_with(std::string(120, '-') + "\nStatus: 10:03:07 | Dropped telemetry: 7 | Dropped DB: 3\n"));

    n.modeCode = 1;
    // Screen 1 with no rate samples shows a dash for Events/s, and lists the ban with its expiry
    // one hour after the clock.
    const std::string ops = tui.renderTUIScreenWithExtras({}, 1);
    EXPECT_NE(ops.find("Mode: \33[33mENFORCE\33[0m"), std::string::npos);
    EXPECT_NE(ops.find("ACTIVE BANS (IP / EXPIRES)\nIP                 EXPIRES                  \n"
                       "198.51.100.1       2026-02-20T11:03:07Z     \n"),
              std::string::npos);
    EXPECT_NE(ops.find("MESH PEERS (PEER / LAST SEEN / AGE / STATUS)\nmesh not running\n"), std::string::npos);
    EXPECT_NE(ops.find("LIVE THREAT STREAM (last 12)\n"), std::string::npos);
    EXPECT_NE(ops.find("Events/s: -"), std::string::npos);

    // With thirty events the events screen shows the newest 20, so n0 to n9 are left out and n10
    // is drawn before n29.
    for (int i = 3; i < 30; ++i) n.history.addEvent(event(i));
    const std::string events = tui.renderTUIScreenWithExtras({}, 2);
    EXPECT_NE(events.find("LIVE THREAT STREAM (last 20)\n"), std::string::npos);
    EXPECT_EQ(events.find(" n9 "), std::string::npos);
    EXPECT_LT(events.find(" n10"), events.find(" n29"));  // the newest 20, oldest first
}

// The timestamp is split into date and time-with-offset, a Z becoming +00:00. Quotes and
// backslashes in the payload are escaped with a backslash, and the control byte is written as
// \x01. The ja4 label and the interface share one notes cell, and the ban column shows local for
// event(1)'s source.
TEST(CsvExport, QuotesCellsAsGoDoes) {
    console::FingerprintLabels labels;
    labels.ja4 = [](std::string_view fp) { return fp == "t13d" ? "scanner" : ""; };
    auto ban = [](std::string_view ip) { return ip == "198.51.100.1" ? std::string("local") : std::string(); };
    Event e = event(1, "2026-02-20T14:03:07+01:00");
    e.ja4 = "t13d";
    e.payload = "say \"hi\"\\ \x01";
    e.interface = "trap";
    EXPECT_EQ(quotedCsvRecord(e, labels, ban),
              R"("2026-02-20","14:03:07+01:00","TRAP","198.51.100.1","","22","","","trap","t13d","","local",)"
              R"("ja4_label=scanner iface=trap","say \"hi\"\\ \x01")"
              "\n");
    // A service starting with '-' and a payload starting with '=' get an escaped tab in front, so
    // a spreadsheet does not read them as formulas.
    Event formula = event(2, "2026-02-20T10:00:00Z");
    formula.payload = "=HYPERLINK(\"x\")";
    formula.interface = "xdp";
    formula.service = "-cmd";
    EXPECT_EQ(quotedCsvRecord(formula, labels, ban),
              R"("2026-02-20","10:00:00+00:00","TRAP","198.51.100.2","","22","\t-cmd","","xdp","","","",)"
              R"c("iface=xdp","\t=HYPERLINK(\"x\")")c"
              "\n");
    // An unreadable timestamp leaves date and time empty. For this xdp event, the payload
    // action=drop moves into the notes cell and the payload cell is empty.
    Event moved = event(3, "not a time");
    moved.interface = "xdp";
    moved.payload = "action=drop";
    EXPECT_EQ(quotedCsvRecord(moved, labels, ban),
              R"("","","TRAP","198.51.100.3","","22","","","xdp","","","","iface=xdp action=drop","")"
              "\n");
}

// Selection keeps input order. A limit above zero keeps only that many of the newest; 0 and -1
// both mean no limit here.
TEST(CsvExport, SelectsNewestWithinBounds) {
    std::vector<Event> h{event(0, "2026-02-19T23:59:59Z"), event(1, "garbage"), event(2, "2026-02-20T00:00:00Z"),
                         event(3, "2026-02-20T12:00:00+02:00"), event(4, "2026-02-21T00:00:00Z")};
    auto payloads = [](const Result<std::vector<Event>>& r) {
        std::string s;
        for (const auto& e : *r) s += e.payload + " ";
        return s;
    };
    // Without bounds, n1 is kept despite its unreadable timestamp.
    EXPECT_EQ(payloads(selectCsvEvents(h, 0, "", "")), "n0 n1 n2 n3 n4 ");
    EXPECT_EQ(payloads(selectCsvEvents(h, 2, "", "")), "n3 n4 ");
    EXPECT_EQ(payloads(selectCsvEvents(h, -1, "2026-02-20T00:00:00Z", "")), "n2 n3 n4 ");  // bad timestamps dropped
    EXPECT_EQ(payloads(selectCsvEvents(h, 0, "", "2026-02-20T10:00:00Z")), "n0 n2 n3 ");  // inclusive
    // Both bounds give n2 and n3, and limit 1 keeps only the newer n3, whose +02:00 noon is 10:00
    // UTC.
    EXPECT_EQ(payloads(selectCsvEvents(h, 1, "2026-02-20T00:00:00Z", "2026-02-20T23:00:00Z")), "n3 ");
    // A bound must be a full timestamp; a date alone or a word is an error.
    EXPECT_FALSE(selectCsvEvents(h, 0, "2026-02-20", ""));
    EXPECT_FALSE(selectCsvEvents(h, 0, "", "tomorrow"));
}

TEST(CsvExport, CommandWritesDefaultLimitAllOrNothing) {
    vgtest::TempDir dir;
    Node n;
    // 5001 events, one more than the default export limit of 5000.
    for (int i = 0; i < 5001; ++i) n.history.addEvent(event(i));
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };

    // Three exports: the default limit, limit 0 for all, and a date-only bound that must fail.
    n.drive("csv " + dir / "a.csv" + "\ncsv " + dir / "b.csv" + " 0\ncsv " + dir / "c.csv" + " 10 2026-02-20\nquit\n");
    const std::string a = vgtest::slurp(dir / "a.csv");
    // Rows are written oldest first, so the first row after the header is event 1.
    EXPECT_TRUE(a.starts_with(std::string(kCsvHeader) + "\"2026-02-20\",\"10:00:00+00:00\",\"TRAP\",\"198.51.100.1\""));
    EXPECT_EQ(lines(a), 5001);  // header and the newest 5000 (event 0 left out)
    // Limit 0 writes all 5001 rows plus the header.
    EXPECT_EQ(lines(vgtest::slurp(dir / "b.csv")), 5002);
    EXPECT_EQ(vgtest::fileMode(dir / "b.csv") & 0600, 0600);
    EXPECT_EQ(::access((dir / "c.csv").c_str(), F_OK), -1) << "failed export created its file";
    // Only the failing export asks for a pause.
    EXPECT_EQ(n.pauses, std::vector<std::chrono::milliseconds>{2s});

    // The error text is the time parser's, shown on the screen.
    std::istringstream in;
    std::ostringstream out;
    TerminalConsole tui(n.deps(), in, out);
    // handleTUICommand returns false for this failing export and prints the time parser's error.
    EXPECT_FALSE(tui.handleTUICommand("csv " + dir / "d.csv" + " 5 2026-02-20"));
    EXPECT_TRUE(out.str().starts_with("csv error: ")) << out.str();
    // exportCSV reports an open failure as the path followed by the system's error text.
    EXPECT_EQ(tui.exportCSV("/nonexistent-dir/x.csv", 0, "", "").message(),
              "open /nonexistent-dir/x.csv: no such file or directory");
}

// Standard input as the node gives it: a descriptor the refresh task must not draw over while
// the operator types, and that shutdown interrupts.
TEST(Refresh, SamplesAndRedrawsUnlessAQuestionWaits) {
    // A pipe feeds TerminalInput, so the test writes keystrokes while run reads them on its own
    // thread.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Node n;
    TerminalInput input(fds[0]);
    std::istream in(&input);
    SyncBuf buf;
    std::ostream out(&buf);
    TuiDeps deps = n.deps();
    // Shutdown interrupts the blocked read through this hook, which lets run return.
    deps.interruptInput = [&] { input.interrupt(); };
    deps.echoInput = true;
    TerminalConsole tui(std::move(deps), in, out);

    // Before the console waits for input, each tick samples and draws.
    for (int i = 0; i < 3; ++i) n.history.addEvent(event(i));
    // Ticks before run both sample the number of new events and draw the screen.
    tui.refreshTick();
    const int64_t moreThanHeld = EventHistory::kCapacity + 5;
    for (int64_t i = 0; i < moreThanHeld; ++i) n.history.addEvent(event(static_cast<int>(i)));
    tui.refreshTick();
    // The second sample is the whole count added, kCapacity + 5, even though the history holds at
    // most its capacity; the header shows Threats: 10000.
    EXPECT_EQ(tui.rateHistory(), (std::vector<int64_t>{3, moreThanHeld}));
    EXPECT_NE(buf.text().find("Threats: 10000 "), std::string::npos);
    for (int i = 0; i < 25; ++i) tui.refreshTick();
    // After 25 idle ticks, only the last 20 samples are kept, all of them zero.
    EXPECT_EQ(tui.rateHistory(), std::vector<int64_t>(20, 0));

    ShutdownSignal shutdown;
    std::thread console([&] { tui.run(shutdown); });
    // Polls up to 500 times, 5 ms apart, for the output to end with tail.
    auto waitFor = [&](const std::string& tail) {
        for (int i = 0; i < 500 && !buf.text().ends_with(tail); ++i) std::this_thread::sleep_for(5ms);
        return buf.text().ends_with(tail);
    };
    auto send = [&](const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size()); };

    // Idle at the command prompt the screen stays live: a sample, a redraw, the prompt again.
    ASSERT_TRUE(waitFor("\nTUI> "));
    n.history.addEvent(event(1));
    const size_t before = buf.text().size();
    // At the command prompt a tick samples the one new event, clears and redraws the screen, and
    // prints the prompt again.
    tui.refreshTick();
    const std::string redrawn = buf.text().substr(before);
    EXPECT_TRUE(redrawn.starts_with("\033[2J\033[H")) << redrawn;
    EXPECT_TRUE(redrawn.ends_with("Dropped DB: 3\n\nTUI> ")) << redrawn;
    EXPECT_EQ(tui.rateHistory().back(), 1);

    // A question is never drawn over, and no sample is taken while it waits.
    send("c\n");
    ASSERT_TRUE(waitFor("CSV output path: "));
    n.history.addEvent(event(2));
    // While the CSV path question waits, the tick neither draws nor samples, so the last sample
    // stays 1.
    tui.refreshTick();
    EXPECT_TRUE(buf.text().ends_with("CSV output path: ")) << "redraw over a question";
    EXPECT_EQ(tui.rateHistory().back(), 1) << "sampled while a question waited";
    send("\n");  // cancelled
    ASSERT_TRUE(waitFor("\nTUI> "));

    // A partly typed command is drawn again after the redraw and completes as typed.
    send("mode en");
    ASSERT_TRUE(waitFor("\nTUI> mode en"));
    // The redraw repeats the unfinished "mode en" after the prompt; the rest typed later completes
    // it as one command.
    tui.refreshTick();
    EXPECT_TRUE(buf.text().ends_with("Dropped DB: 3\n\nTUI> mode en")) << buf.text().substr(buf.text().size() - 80);
    send("force\n");
    ASSERT_TRUE(waitFor("\nTUI> "));
    EXPECT_EQ(n.modeCode, 1);

    // Shutdown ends run through interruptInput; the console ends the prompt line and prints its
    // shutdown line.
    shutdown.trigger();
    console.join();
    EXPECT_TRUE(buf.text().ends_with("\nTUI> \n[TUI] shutdown\n"));
    // A tick after run has ended prints nothing.
    tui.refreshTick();
    EXPECT_TRUE(buf.text().ends_with("[TUI] shutdown\n")) << "redraw after the console ended";
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vg::tui
