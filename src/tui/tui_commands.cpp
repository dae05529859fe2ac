// The console's command table: word commands, single-letter keys with their prompts, and
// the help page.
#include <charconv>
#include <optional>

#include "tui/terminal_console.hpp"
#include "tui/tui_format.hpp"
#include "util/text.hpp"

namespace vg::tui {

namespace {

using namespace std::chrono_literals;

// How long showMessage keeps error texts on screen with redraws paused.
constexpr auto kMessageHold = 2s;
// Row limit for csv when no limit word is given or it does not parse.
constexpr long kDefaultCsvLimit = 5000;

// Splits on spaces and tabs only, and runs of them give no empty words: "trap  enable\t22" becomes
// trap, enable, 22.
std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) words.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace

// Cycles 0, 1, 2, 0, which screenName shows as MAIN, OPS, EVENTS.
void TerminalConsole::nextScreen() { screen_.store((screen_.load() + 1) % 3); }

bool TerminalConsole::handleTUICommand(const std::string& line) {
    const auto words = splitWords(line);
    if (words.empty()) return false;
    const std::string cmd = toLower(words[0]);
    // Any one-character first word is treated as a key and the rest of the line is ignored, so "t
    // 22" still asks for the port.
    if (cmd.size() == 1) return handleKey(cmd[0]);

    if (cmd == "mode") {
        if (words.size() < 2) return false;
        const std::string m = toLower(words[1]);
        // An unrecognised mode word gives -1 and changes nothing; 0, 1 and 2 match modeBadge's
        // TEST, ENFORCE and LOCKDOWN.
        const int code = m == "test" ? 0 : m == "enforce" ? 1 : m == "lockdown" ? 2 : -1;
        if (code >= 0) deps_.rest->node->setMode(code);
    } else if (cmd == "trap") {
        trapCommand(words);
    } else if (cmd == "iface") {
        ifaceCommand(words);
    } else if (cmd == "events" || cmd == "screen" || cmd == "tab") {
        // These words advance one screen like x; they do not jump to a fixed screen.
        nextScreen();
    } else if (cmd == "csv") {
        csvCommand(words);
    } else if (cmd == "meshjoin") {
        meshJoinCommand(words);
    } else if (cmd == "meshrevoke") {
        if (words.size() >= 2) meshRevokeCommand(words[1]);
    } else if (cmd == "meshunrevoke") {
        if (words.size() >= 2) meshUnrevokeCommand(words[1]);
    } else if (cmd == "help") {
        {
            // The drawing lock covers only the write; pauseForEnter is called after it is
            // released.
            std::lock_guard draw(drawMu_);
            write(helpText());
        }
        pauseForEnter();
    } else if (cmd == "quit" || cmd == "exit") {
        // Only quit and exit end the console; unknown words fall through and return false without
        // a message.
        return true;
    }
    return false;
}

bool TerminalConsole::handleKey(char key) {
    // Read after the answer: the trap may have changed while the question waited.
    auto trapOf = [&](const std::string& port) -> std::optional<TrapState> {
        const auto cfg = deps_.rest->config->get();
        auto it = cfg->traps.find(port);
        if (port.empty() || it == cfg->traps.end()) return std::nullopt;
        return it->second;
    };
    // Keys collect answers and build a word command in command, which goes through
    // handleTUICommand, so keys and typed commands share one path. An empty answer or an unknown
    // key builds nothing.
    std::string command;
    switch (key) {
        case 'x':
        case 'e':
            nextScreen();
            return false;
        case 'h':
            return handleTUICommand("help");
        case 'q':
            return true;
        case 'm': {
            const std::string answer = prompt("Mode (test/enforce/lockdown)");
            if (!answer.empty()) command = "mode " + answer;
            break;
        }
        case 't': {
            const std::string port = prompt("Trap port");
            // Flips the trap: an enabled trap gets "trap disable <port>". An unconfigured or empty
            // port builds no command.
            if (auto t = trapOf(port))
                command = (t->enabled ? "trap disable " : "trap enable ") + port;
            break;
        }
        case 'w': {
            const std::string port = prompt("Watchdog port");
            if (auto t = trapOf(port))
                command = "trap watchdog " + port + (t->watchdog ? " off" : " on");
            break;
        }
        case 'b': {
            const std::string port = prompt("Banner port");
            // An empty port ends the exchange before the banner text is asked for.
            if (port.empty()) break;
            const std::string text = prompt("Banner text");
            if (!text.empty()) command = "trap banner " + port + " " + text;
            break;
        }
        case 'i': {
            const std::string name = prompt("Interface name");
            if (name.empty()) break;
            const std::string mode = deps_.rest->node->ifaceMode(name);
            // An interface whose mode is empty or "off" is attached; any other mode is detached.
            command = (mode.empty() || mode == "off" ? "iface attach " : "iface detach ") + name;
            break;
        }
        case 'j': {
            const std::string peer = prompt("Peer IP:PORT");
            const std::string token = prompt("Join token");
            if (!peer.empty() && !token.empty()) command = "meshjoin " + peer + " " + token;
            break;
        }
        case 'r': {
            const std::string peer = prompt("Peer IP:PORT to revoke");
            if (!peer.empty()) command = "meshrevoke " + peer;
            break;
        }
        case 'c': {
            const std::string path = prompt("CSV output path");
            if (!path.empty()) command = "csv " + path;
            break;
        }
        default:
            break;
    }
    return command.empty() ? false : handleTUICommand(command);
}

// Needs an action and a port, and the port must already be in the config; the config is saved
// after the action.
void TerminalConsole::trapCommand(const std::vector<std::string>& words) {
    if (words.size() < 3) return;
    const std::string action = toLower(words[1]);
    const std::string& port = words[2];
    auto& rest = *deps_.rest;
    if (!rest.config->get()->traps.contains(port)) return;
    if (action == "enable") {
        // The config is changed before startTrap runs, so the node starts the trap with the
        // updated entry.
        rest.config->update([&](Config& c) { c.traps[port].enabled = true; });
        rest.node->startTrap(port);  // UDP or TCP by the trap's proto
    } else if (action == "disable") {
        rest.config->update([&](Config& c) { c.traps[port].enabled = false; });
        rest.node->stopTrap(port);
    } else if (action == "watchdog") {
        if (words.size() < 4) return;
        // Any word other than "on" (in any case) turns the watchdog off.
        const bool on = toLower(words[3]) == "on";
        rest.config->update([&](Config& c) { c.traps[port].watchdog = on; });
    } else if (action == "banner") {
        if (words.size() < 4) return;
        std::string text;
        // The banner is rebuilt from the words with single spaces, so "trap banner 21 Unauthorized
        // access" stores "Unauthorized access".
        for (size_t i = 3; i < words.size(); ++i) {
            if (i > 3) text += ' ';
            text += words[i];
        }
        rest.config->update([&](Config& c) { c.traps[port].banner = text; });
    }
    rest.node->saveConfig();
}

void TerminalConsole::ifaceCommand(const std::vector<std::string>& words) {
    if (words.size() < 3) return;
    const std::string& action = words[1];
    const std::string& name = words[2];
    // The action is matched as typed (not lower-cased), unlike the trap actions.
    if (action != "attach" && action != "detach") return;
    const bool attach = action == "attach";
    OperatorControl& node = *deps_.rest->node;
    // The mode is applied first. The selection is persisted only when that succeeds, and if
    // persisting fails the applied mode stays while the message is shown.
    if (Status st = node.applyInterfaceMode(name, attach ? "enforce" : "off"); !st) {
        showMessage("interface " + action + " error: " + st.message() + "\n", kMessageHold);
        return;
    }
    if (Status st = node.persistInterfaceSelection(name, attach); !st)
        showMessage("interface state error: " + st.message() + "\n", kMessageHold);
}

void TerminalConsole::csvCommand(const std::vector<std::string>& words) {
    if (words.size() < 2) return;
    long limit = kDefaultCsvLimit;
    if (words.size() >= 3)
        if (auto n = parseDecimalLong(words[2])) limit = *n;
    const std::string since = words.size() >= 4 ? words[3] : "";
    const std::string until = words.size() >= 5 ? words[4] : "";
    if (Status st = exportCSV(words[1], limit, since, until); !st)
        showMessage("csv error: " + st.message() + "\n", kMessageHold);
}

void TerminalConsole::meshJoinCommand(const std::vector<std::string>& words) {
    if (words.size() < 3) return;
    MeshControl& mesh = deps_.rest->node->mesh();
    // A stopped mesh gets a message and no join attempt.
    if (!mesh.running()) {
        showMessage("mesh not running\n", kMessageHold);
        return;
    }
    const auto cfg = deps_.rest->config->get();
    // The local address sent with the join is the config's bind address and mesh port joined by a
    // colon.
    if (Status st = mesh.join(words[1], words[2], cfg->bind_ip + ":" + cfg->mesh_port); !st) {
        showMessage("join error: " + st.message() + "\n", kMessageHold);
        return;
    }
    // When the peer cannot be added afterwards the join still stands; only the saving is reported.
    if (Status st = mesh.addPeer(words[1]); !st) showMessage("joined; peer list not saved\n", kMessageHold);
}

// Unlike revoke, there is no fallback to the configured peer list here.
void TerminalConsole::meshUnrevokeCommand(const std::string& peer) {
    if (Status st = deps_.rest->node->mesh().unrevokePeer(peer); !st)
        showMessage("unrevoke error: " + st.message() + "\n", kMessageHold);
}

void TerminalConsole::meshRevokeCommand(const std::string& peer) {
    MeshControl& mesh = deps_.rest->node->mesh();
    // Success returns quietly. Any failure is shown except one with exactly the message "mesh not
    // running", which alone falls through to editing the config.
    if (Status st = mesh.revokePeer(peer); st || st.message() != "mesh not running") {
        if (!st) showMessage("revoke error: " + st.message() + "\n", kMessageHold);
        return;
    }
    // Without the mesh module the configured peer list is still the node's to keep.
    auto& rest = *deps_.rest;
    // std::erase removes every copy of the peer; if it is absent nothing changes, but the config
    // is still saved.
    rest.config->update([&](Config& c) { std::erase(c.mesh.peers, peer); });
    rest.node->saveConfig();
}

}  // namespace vg::tui
