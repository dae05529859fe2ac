/*
 * Tests time helpers that follow Go's time package: RFC 3339 formatting in UTC and in the local
 * zone, RFC 3339 parsing with Go's error texts, and Go duration parsing and formatting. The helper
 * at builds a TimePoint from seconds plus nanoseconds after the epoch. LocalZone switches the
 * process time zone through the TZ variable for the local-time cases. That makes the zone
 * process-wide state that these tests change and restore.
 */
#include "util/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vg {
namespace {

using namespace std::chrono;

// The two parts are summed before conversion, so a negative nanosecond count moves the instant
// back from secs; at(0, -1) is one nanosecond before the epoch.
TimePoint at(int64_t secs, int64_t nanos = 0) {
    return TimePoint(duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

constexpr int64_t kT = 1797331148;  // 2026-12-15T10:39:08Z

// Runs the body with TZ set to a POSIX zone string, restoring the previous zone afterwards.
class LocalZone {
public:
    // Saves any current TZ before overwriting it. tzset makes the C library reread TZ, so
    // local-time conversions use the new zone at once.
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Restores the saved value, or removes TZ if none was set, then calls tzset again so later
    // code sees the original zone.
    ~LocalZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty only when TZ was unset at construction, which keeps that case apart from a TZ set to
    // an empty string.
    std::optional<std::string> old_;
};

// The plain formatter drops the fraction entirely. The Nano form prints only the significant
// fractional digits, trimming trailing zeros, and omits the dot when the fraction is zero; for
// example, 120000 ns prints as .00012.
TEST(FormatRFC3339, UtcAndNano) {
    EXPECT_EQ(formatRFC3339UTC(at(kT)), "2026-12-15T10:39:08Z");
    EXPECT_EQ(formatRFC3339UTC(at(kT, 999'999'999)), "2026-12-15T10:39:08Z");  // truncated, not rounded
    EXPECT_EQ(formatRFC3339UTC(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339NanoUTC(at(kT)), "2026-12-15T10:39:08Z");
    EXPECT_EQ(formatRFC3339NanoUTC(at(kT, 500'000'000)), "2026-12-15T10:39:08.5Z");
    EXPECT_EQ(formatRFC3339NanoUTC(at(kT, 120'000)), "2026-12-15T10:39:08.00012Z");
    EXPECT_EQ(formatRFC3339NanoUTC(at(kT, 1)), "2026-12-15T10:39:08.000000001Z");
    // Before 1970 the second rounds down, never toward zero.
    EXPECT_EQ(formatRFC3339NanoUTC(at(0, -1)), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(formatRFC3339UTC(at(0, -1)), "1969-12-31T23:59:59Z");
}

// POSIX TZ strings give the offset west of UTC, so CET-1 is one hour ahead and prints
// 11:39:08+01:00, while EST5 prints -05:00. Half-hour offsets show their minutes, and a zero
// offset prints as Z.
TEST(FormatRFC3339, LocalOffsets) {
    struct Case {
        const char* tz;
        const char* want;
    };
    const Case cases[] = {
        {"UTC0", "2026-12-15T10:39:08Z"},
        {"CET-1", "2026-12-15T11:39:08+01:00"},
        {"EST5", "2026-12-15T05:39:08-05:00"},
        {"IST-5:30", "2026-12-15T16:09:08+05:30"},
        {"NST3:30", "2026-12-15T07:09:08-03:30"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case's zone is restored before the next case
        // begins.
        LocalZone z(c.tz);
        EXPECT_EQ(formatRFC3339Local(at(kT)), c.want) << c.tz;
    }
}

// The offset is subtracted to reach UTC, and lowercase t and z are accepted. Fraction digits past
// the ninth are dropped, not rounded. The last three cases sit exactly at the limits of a
// nanosecond int64 TimePoint, including one reached through a +01:00 offset.
TEST(ParseRFC3339, AcceptsOffsetsFractionsAndLowerCase) {
    struct Case {
        const char* in;
        TimePoint want;
    };
    const Case cases[] = {
        {"2026-12-15T10:39:08Z", at(kT)},
        {"2026-12-15T11:39:08+01:00", at(kT)},
        {"2026-12-15T05:09:08-05:30", at(kT)},
        {"2026-12-15t10:39:08z", at(kT)},
        {"2026-12-15T10:39:08.5Z", at(kT, 500'000'000)},
        {"2026-12-15T10:39:08.123456789Z", at(kT, 123'456'789)},
        {"2026-12-15T10:39:08.1234567891Z", at(kT, 123'456'789)},  // beyond nanoseconds dropped
        {"2024-02-29T00:00:00Z", at(1709164800)},
        {"1969-12-31T23:59:59Z", at(-1)},
        // The ends of what a time point holds.
        {"2262-04-11T23:47:16.854775807Z", TimePoint::max()},
        {"2262-04-12T00:47:16.854775807+01:00", TimePoint::max()},
        {"1677-09-21T00:12:43.145224192Z", TimePoint::min()},
    };
    for (const auto& c : cases) {
        auto r = parseRFC3339(c.in);
        ASSERT_TRUE(r.isOk()) << c.in << ": " << r.message();
        EXPECT_EQ(*r, c.want) << c.in;
    }
    // Round trip through the formatters.
    EXPECT_EQ(*parseRFC3339(formatRFC3339NanoUTC(at(kT, 42))), at(kT, 42));
    // The local round trip uses a half-hour offset, so the minutes of the offset must parse back
    // as well.
    LocalZone z("IST-5:30");
    EXPECT_EQ(*parseRFC3339(formatRFC3339Local(at(kT))), at(kT));
}

// Layout errors quote the input, Go's reference layout, and the remaining text against the layout
// element that failed. Range and trailing-text errors quote only the input. Values that fit the
// syntax but fall outside what a TimePoint holds, on either side, are refused with time out of
// range.
TEST(ParseRFC3339, ErrorsQuoteTheInput) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
        {"2026-12-15 10:39:08Z",
         R"(parsing time "2026-12-15 10:39:08Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:39:08Z" as "T")"},
        {"2026-12-15T10:39:08",
         R"(parsing time "2026-12-15T10:39:08" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
        {"2026-12-15T10:39:08+0100",
         R"(parsing time "2026-12-15T10:39:08+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
        {"2026-1-15T10:39:08Z",
         R"(parsing time "2026-1-15T10:39:08Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-15T10:39:08Z" as "01")"},
        {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
        {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
        {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
        {"2026-12-15T10:60:00Z", R"(parsing time "2026-12-15T10:60:00Z": minute out of range)"},
        {"2026-12-15T10:39:60Z", R"(parsing time "2026-12-15T10:39:60Z": second out of range)"},
        {"2026-12-15T10:39:08Z junk", R"(parsing time "2026-12-15T10:39:08Z junk": extra text: " junk")"},
        {"2026-12-15T10:39:08.Z",
         R"(parsing time "2026-12-15T10:39:08.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
        {"2026-12-15T10:39:08+24:00",
         R"(parsing time "2026-12-15T10:39:08+24:00": time zone offset hour out of range)"},
        // Beyond a time point's range: refused rather than wrapped to some other time.
        {"2262-04-11T23:47:16.854775808Z",
         R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
        {"2262-04-11T23:47:17-00:01", R"(parsing time "2262-04-11T23:47:17-00:01": time out of range)"},
        // 2^64 ns after 1970: it wrapped to a moment before 1970.
        {"2554-07-21T23:34:33Z", R"(parsing time "2554-07-21T23:34:33Z": time out of range)"},
        {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
        {"1677-09-21T00:12:43.145224191Z",
         R"(parsing time "1677-09-21T00:12:43.145224191Z": time out of range)"},
        {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
    };
    for (const auto& c : cases) {
        auto r = parseRFC3339(c.in);
        ASSERT_FALSE(r.isOk()) << c.in;
        EXPECT_EQ(r.message(), c.want);
    }
}

// Each case also formats the parsed value and parses that text again, so the formatter and the
// parser must agree. Units add up, so 1h1h is two hours, and a bare 0 needs no unit. A fraction is
// scaled by its unit and truncated: 0.333333333333333333h gives 1199999999999 ns.
TEST(GoDuration, ParseAndFormat) {
    struct Case {
        const char* in;
        int64_t ns;
        const char* formatted;  // Duration.String() of the value
    };
    const Case cases[] = {
        {"0", 0, "0s"},
        {"-0", 0, "0s"},
        {"0s", 0, "0s"},
        {"1ns", 1, "1ns"},
        {"1.5us", 1'500, "1.5µs"},
        {"1.5µs", 1'500, "1.5µs"},
        {"1.5\xce\xbcs", 1'500, "1.5µs"},  // Greek mu is accepted too
        {"300ms", 300'000'000, "300ms"},
        {".5s", 500'000'000, "500ms"},
        {"5.s", 5'000'000'000, "5s"},
        {"+5s", 5'000'000'000, "5s"},
        {"1m30s", 90'000'000'000, "1m30s"},
        {"-1m", -60'000'000'000, "-1m0s"},
        {"1.5h", 5'400'000'000'000, "1h30m0s"},
        {"1h2m3.5s", 3'723'500'000'000, "1h2m3.5s"},
        {"2h", 7'200'000'000'000, "2h0m0s"},
        {"1.000000001s", 1'000'000'001, "1.000000001s"},
        {"0.333333333333333333h", 1'199'999'999'999, "19m59.999999999s"},
        {"9223372036854775807ns", INT64_MAX, "2562047h47m16.854775807s"},
        {"-9223372036854775808ns", INT64_MIN, "-2562047h47m16.854775808s"},
        {"1h1h", 7'200'000'000'000, "2h0m0s"},
    };
    for (const auto& c : cases) {
        auto r = parseGoDuration(c.in);
        ASSERT_TRUE(r.isOk()) << c.in << ": " << r.message();
        EXPECT_EQ(r->count(), c.ns) << c.in;
        EXPECT_EQ(formatGoDuration(nanoseconds(c.ns)), c.formatted) << c.in;
        // What we print must read back to the same value.
        auto back = parseGoDuration(formatGoDuration(nanoseconds(c.ns)));
        ASSERT_TRUE(back.isOk()) << c.formatted;
        EXPECT_EQ(back->count(), c.ns) << c.formatted;
    }
    // Values under one second use a single unit (ns, µs or ms), and output uses the micro sign.
    // Values of an hour or more always show minutes and seconds, even when zero.
    EXPECT_EQ(formatGoDuration(nanoseconds(999)), "999ns");
    EXPECT_EQ(formatGoDuration(milliseconds(1)), "1ms");
    EXPECT_EQ(formatGoDuration(hours(1)), "1h0m0s");
    EXPECT_EQ(formatGoDuration(-microseconds(2)), "-2µs");
}

// Units are case-sensitive, and unit bytes outside ASCII are shown \x-escaped in both the unit and
// the input. A value past int64 nanoseconds reports invalid duration, whether it overflows in the
// digits themselves or only after scaling by the unit, as 3000000h does.
TEST(GoDuration, ErrorsLikeGo) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"", R"(time: invalid duration "")"},
        {"abc", R"(time: invalid duration "abc")"},
        {"-", R"(time: invalid duration "-")"},
        {".", R"(time: invalid duration ".")"},
        {".s", R"(time: invalid duration ".s")"},
        {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},  // the unit runs to the next digit
        {"10", R"(time: missing unit in duration "10")"},
        {"1.5", R"(time: missing unit in duration "1.5")"},
        {"10x", R"(time: unknown unit "x" in duration "10x")"},
        {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
        {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
        {"5S", R"(time: unknown unit "S" in duration "5S")"},
        {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"3000000h", R"(time: invalid duration "3000000h")"},
        {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
    };
    for (const auto& c : cases) {
        auto r = parseGoDuration(c.in);
        ASSERT_FALSE(r.isOk()) << c.in;
        EXPECT_EQ(r.message(), c.want);
    }
}

}  // namespace
}  // namespace vg
