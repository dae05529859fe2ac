/*
 * Pins down three exchange configuration rules. The exchange counts as configured only when base
 * URL, node id and shared secret are all non-blank. Cluster ids are normalized into a clean
 * ordered list. Provisioning fields from the operator file survive a runtime-state round trip
 * without being stored in that state.
 */
#include "exchange/exchange_config.hpp"

#include <gtest/gtest.h>

#include "core/node_config.hpp"

namespace vg {
namespace {

// Surrounding whitespace is tolerated, but a value made only of spaces or tabs counts as missing.
TEST(ExchangeConfig, ConfiguredNeedsAllThreeNonBlank) {
    struct Case {
        const char* base;
        const char* node;
        const char* secret;
        bool want;
    } cases[] = {
        {"https://x.example", "n1", "s", true},
        {" https://x.example ", " n1", "s ", true},
        {"", "n1", "s", false},
        {"https://x.example", " \t", "s", false},
        {"https://x.example", "n1", "  ", false},
    };
    for (const auto& c : cases) {
        ExchangeConfig ex;
        ex.base_url = c.base;
        ex.node_id = c.node;
        ex.shared_secret = c.secret;
        EXPECT_EQ(exchangeConfigured(ex), c.want) << c.base << "|" << c.node << "|" << c.secret;
    }
}

// The expected output shows ids are trimmed, and empty ones, ones with a leading '-', a space or a
// non-ASCII character, ones over 128 characters and later duplicates are removed, in first-seen
// order; letters, digits and '-', '.', ':' and '_' pass.
TEST(ExchangeConfig, NormalizeClusterIDsTrimsDropsInvalidAndDuplicatesKeepingOrder) {
    std::string longest(128, 'a'), tooLong(129, 'a');
    std::vector<std::string> in = {" b-1 ", "a", "b-1", "", "-lead", "x y", "ok.z:9_",
                                   "caf\xc3\xa9", longest, tooLong, "a"};
    std::vector<std::string> want = {"b-1", "a", "ok.z:9_", longest};
    EXPECT_EQ(normalizeClusterIDs(in), want);
    EXPECT_TRUE(normalizeClusterIDs({}).empty());
}

// The provisioning settings come from the operator file only: a runtime state (which carries
// the rest of the exchange section) neither stores nor overrides them.
TEST(ExchangeConfig, ProvisioningSettingsStayWithTheOperatorFile) {
    // After encoding a state from a config with a newly issued node id, neither the token nor the
    // default URL appears in it. Applying it back updates node_id while the file's URLs and token
    // stay as parsed. A non-string token fails parsing.
    auto cfg = parseConfigJson(R"({"exchange":{"node_id":"file-node","default_base_url":"https://a.example",)"
                               R"("service_url":"https://b.example","bootstrap_token":"boot-secret-xyz"}})");
    ASSERT_TRUE(cfg.isOk()) << cfg.message();
    Config c = *cfg;
    EXPECT_EQ(c.exchange.bootstrap_token, "boot-secret-xyz");

    Config registered = c;
    registered.exchange.node_id = "issued-node";
    const std::string saved = encodeRuntimeState(runtimeStateFromConfig(registered, ""));
    EXPECT_EQ(saved.find("boot-secret-xyz"), std::string::npos);
    EXPECT_EQ(saved.find("a.example"), std::string::npos);

    auto state = decodeRuntimeState(saved);
    ASSERT_TRUE(state.isOk()) << state.message();
    applyRuntimeState(*state, c);
    EXPECT_EQ(c.exchange.node_id, "issued-node");
    EXPECT_EQ(c.exchange.default_base_url, "https://a.example");
    EXPECT_EQ(c.exchange.service_url, "https://b.example");
    EXPECT_EQ(c.exchange.bootstrap_token, "boot-secret-xyz");

    EXPECT_FALSE(parseConfigJson(R"({"exchange":{"bootstrap_token":7}})").isOk());
}

}  // namespace
}  // namespace vg
