// Command-line options, parsed with single-dash semantics: "-name value", "-name=value",
// a boolean set by its bare name (or "-name=false"); "--name" is accepted too. Parsing stops
// at the first argument that is not an option or after "--"; the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace vg {

struct Options {
    std::string config = "vellgrid.json";
    std::string state_dir = ".";
    bool token = false;
    std::string join;
    std::string t;
    std::string register_exchange;
    std::string enroll_token;
    bool migrate_state = false;
    bool repair = false;
    std::string set_cluster_id;
    bool check_config = false;
};

struct ParseOutcome {
    enum Kind { Run, Help, Error } kind = Run;
    Options opts;
    std::string message;  // for Error: what was wrong, e.g. "flag provided but not defined: -x"
};

ParseOutcome parseOptions(const std::vector<std::string>& args);  // args without argv[0]

// The usage text listing every option with its help text, as printed for -h and on errors.
std::string usageText(const std::string& program);

}  // namespace vg
