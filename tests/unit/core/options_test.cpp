/*
 * Table-driven checks that parseOptions sorts argument lists into Run, Help or Error, and that
 * usageText names every option with its help text and default. Each row feeds one argument vector
 * through parseOptions and compares only the outcome kind. For Error rows, only a fragment of the
 * message has to appear, so the wording around it can change. The other tests cover stored values,
 * boolean forms, where option parsing stops, and the usage listing.
 */
#include <gtest/gtest.h>

#include "core/options.hpp"

using namespace vg;

namespace {

// One table row: the arguments, the expected outcome, and for Error rows a fragment that must
// occur in the message. Run and Help rows leave the fragment empty, and it is never checked for
// them.
struct OptionCase {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string messagePart;  // for errors
};

}  // namespace

TEST(Options, Table) {
    const std::vector<OptionCase> cases = {
        {{}, ParseOutcome::Run, ""},
        {{"-config", "a.json"}, ParseOutcome::Run, ""},
        {{"-config=a.json"}, ParseOutcome::Run, ""},
        {{"--config", "a.json"}, ParseOutcome::Run, ""},
        {{"-h"}, ParseOutcome::Help, ""},
        {{"-help"}, ParseOutcome::Help, ""},
        {{"--help"}, ParseOutcome::Help, ""},
        {{"-nope"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
        {{"-config"}, ParseOutcome::Error, "flag needs an argument: -config"},
        {{"-token=maybe"}, ParseOutcome::Error, "invalid boolean value \"maybe\" for -token"},
        {{"---x"}, ParseOutcome::Error, "bad flag syntax"},
        {{"-=x"}, ParseOutcome::Error, "bad flag syntax"},
    };
    // Rows have no names, so the argument list is printed on failure to show which row broke.
    for (const auto& c : cases) {
        auto r = parseOptions(c.args);
        EXPECT_EQ(r.kind, c.kind) << testing::PrintToString(c.args);
        if (c.kind == ParseOutcome::Error) {
            EXPECT_NE(r.message.find(c.messagePart), std::string::npos) << r.message;
        }
    }
}

TEST(Options, ValuesAndBooleans) {
    // Value options take either "=value" or the following argument. Booleans accept "=false" and
    // "=1" as well as the bare flag.
    auto r = parseOptions({"-state-dir=/var/lib/vg", "-migrate-state", "-t", "tok", "-join", "https://a:9000",
                           "-token=false", "-repair=1", "-set-cluster-id", "blue", "-enroll-token", "e",
                           "-register-exchange=https://x"});
    ASSERT_EQ(r.kind, ParseOutcome::Run) << r.message;
    EXPECT_EQ(r.opts.state_dir, "/var/lib/vg");
    EXPECT_TRUE(r.opts.migrate_state);
    EXPECT_EQ(r.opts.t, "tok");
    EXPECT_EQ(r.opts.join, "https://a:9000");
    EXPECT_FALSE(r.opts.token);
    EXPECT_TRUE(r.opts.repair);
    EXPECT_EQ(r.opts.set_cluster_id, "blue");
    EXPECT_EQ(r.opts.enroll_token, "e");
    EXPECT_EQ(r.opts.register_exchange, "https://x");
    // The config option was not given, so it keeps its default file name.
    EXPECT_EQ(r.opts.config, "vellgrid.json");
}

TEST(Options, ParsingStopsAtFirstNonOption) {
    // A boolean never takes the next argument: "false" ends the options and "-nope" is ignored.
    auto r = parseOptions({"-token", "false", "-nope"});
    ASSERT_EQ(r.kind, ParseOutcome::Run);
    EXPECT_TRUE(r.opts.token);
    // "--" ends option parsing, so the "-nope" after it is never reported as an undefined flag.
    r = parseOptions({"--", "-nope"});
    EXPECT_EQ(r.kind, ParseOutcome::Run);
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefaults) {
    std::string u = usageText("vellgrid");
    // Boolean options are searched for with a trailing newline, which proves they print no value
    // type the way the "string" options do.
    for (const char* s : {"-config string", "Path to configuration file (default \"vellgrid.json\")",
                          "-state-dir string", "Writable state directory (default \".\")", "-token\n",
                          "Generate Mesh Join Token", "-join string", "Join mesh master (URL)", "-t string",
                          "Join token", "-register-exchange string", "Register this node with Corvane (base URL)",
                          "-enroll-token string", "Corvane enrollment token", "-migrate-state\n",
                          "Create private runtime state from the operator config and exit", "-repair\n",
                          "Repair/Regenerate local identity", "-set-cluster-id string", "Manually set cluster ID"})
        EXPECT_NE(u.find(s), std::string::npos) << s;
}
