#include "exchange/exchange_config.hpp"

#include <gtest/gtest.h>

namespace vg {
namespace {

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

TEST(ExchangeConfig, NormalizeClusterIDsTrimsDropsInvalidAndDuplicatesKeepingOrder) {
    std::string longest(128, 'a'), tooLong(129, 'a');
    std::vector<std::string> in = {" b-1 ", "a", "b-1", "", "-lead", "x y", "ok.z:9_",
                                   "caf\xc3\xa9", longest, tooLong, "a"};
    std::vector<std::string> want = {"b-1", "a", "ok.z:9_", longest};
    EXPECT_EQ(normalizeClusterIDs(in), want);
    EXPECT_TRUE(normalizeClusterIDs({}).empty());
}

}  // namespace
}  // namespace vg
