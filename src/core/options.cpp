/*
 * Parses command-line flags against a fixed table, where each entry names a flag, says whether it
 * is boolean and carries a setter that writes the value into Options; the same table prints the
 * usage text. parseOptions walks the arguments in order, stops at the first non-flag or at "--",
 * and returns Help or Error with a message on the first problem.
 */
#include "core/options.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace vg {
namespace {

// Each entry sets exactly one setter: setBool for boolean flags, setString for the rest;
// parseOptions calls the one matching isBool.
struct OptionDef {
    const char* name;
    bool isBool;
    const char* help;
    const char* defaultText;  // shown as (default "...") when non-empty
    std::function<void(Options&, const std::string&)> setString;
    std::function<void(Options&, bool)> setBool;
};

// Listed in the order the usage text prints them (alphabetical, as operators expect).
const std::vector<OptionDef>& optionTable() {
    static const std::vector<OptionDef> table = {
        {"check-config", true,
         "Check the configuration, console certificate, interfaces and state directory, print each problem and exit",
         "", nullptr, [](Options& o, bool v) { o.check_config = v; }},
        {"config", false, "Path to configuration file", "vellgrid.json",
         [](Options& o, const std::string& v) { o.config = v; }, nullptr},
        {"enroll-token", false, "Corvane enrollment token", "",
         [](Options& o, const std::string& v) { o.enroll_token = v; }, nullptr},
        {"join", false, "Join mesh master (URL)", "",
         [](Options& o, const std::string& v) { o.join = v; }, nullptr},
        {"migrate-state", true, "Create private runtime state from the operator config and exit", "",
         nullptr, [](Options& o, bool v) { o.migrate_state = v; }},
        {"register-exchange", false, "Register this node with Corvane (base URL)", "",
         [](Options& o, const std::string& v) { o.register_exchange = v; }, nullptr},
        {"repair", true, "Repair/Regenerate local identity", "",
         nullptr, [](Options& o, bool v) { o.repair = v; }},
        {"set-cluster-id", false, "Manually set cluster ID", "",
         [](Options& o, const std::string& v) { o.set_cluster_id = v; }, nullptr},
        {"state-dir", false, "Writable state directory", ".",
         [](Options& o, const std::string& v) { o.state_dir = v; }, nullptr},
        {"t", false, "Join token", "",
         [](Options& o, const std::string& v) { o.t = v; }, nullptr},
        {"token", true, "Generate Mesh Join Token", "",
         nullptr, [](Options& o, bool v) { o.token = v; }},
    };
    return table;
}

// Linear search; "h" and "help" are not in the table, so they come back null and parseOptions
// treats them as a help request.
const OptionDef* findOption(std::string_view name) {
    for (const auto& d : optionTable())
        if (name == d.name) return &d;
    return nullptr;
}

// Only these twelve spellings are accepted; "yes" or "on" give nullopt and an invalid-boolean
// error.
std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args) {
    ParseOutcome out;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // Also stops on a lone "-" or any word without a leading dash; the remaining arguments are
        // not recorded in the outcome.
        if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
        int dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) break;  // "--" ends the options
        }
        std::string_view body = a.substr(dashes);
        // Rejects a third dash or an empty name, as in "---x" or "-=v".
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            out.kind = ParseOutcome::Error;
            out.message = "bad flag syntax: " + std::string(a);
            return out;
        }
        std::string_view name = body;
        std::optional<std::string> value;
        // Only the first '=' splits, so "-config=a=b" sets config to "a=b"; one or two dashes work
        // the same way.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = std::string(body.substr(eq + 1));
        }
        const OptionDef* def = findOption(name);
        if (!def) {
            if (name == "h" || name == "help") {
                out.kind = ParseOutcome::Help;
                return out;
            }
            out.kind = ParseOutcome::Error;
            out.message = "flag provided but not defined: -" + std::string(name);
            return out;
        }
        // A boolean flag takes a value only after '=': "-token false" sets token and then stops at
        // "false" as a non-option.
        if (def->isBool) {
            bool v = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) {
                    out.kind = ParseOutcome::Error;
                    out.message = "invalid boolean value \"" + *value + "\" for -" + std::string(name) +
                                  ": parse error";
                    return out;
                }
                v = *b;
            }
            def->setBool(out.opts, v);
            continue;
        }
        // Without '=', a string flag consumes the next argument whatever it looks like, so
        // "-config -t" sets config to "-t".
        if (!value) {
            if (i + 1 >= args.size()) {
                out.kind = ParseOutcome::Error;
                out.message = "flag needs an argument: -" + std::string(name);
                return out;
            }
            value = args[++i];
        }
        def->setString(out.opts, *value);
    }
    return out;
}

// Each flag prints as "  -config string" followed by a tab-indented help line, with (default
// "vellgrid.json") added when the default text is non-empty.
std::string usageText(const std::string& program) {
    std::string s = "Usage of " + program + ":\n";
    for (const auto& d : optionTable()) {
        s += "  -";
        s += d.name;
        if (!d.isBool) s += " string";
        s += "\n    \t";
        s += d.help;
        if (d.defaultText[0] != '\0') {
            s += " (default \"";
            s += d.defaultText;
            s += "\")";
        }
        s += "\n";
    }
    return s;
}

}  // namespace vg
