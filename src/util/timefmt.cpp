/*
 * Converts between chrono time points and RFC 3339 text, and between nanosecond durations and
 * Go-style duration text such as "1m30s". Formatting first splits a time point into floor seconds
 * and a non-negative nanosecond remainder. It then fills a std::tm through the C library in UTC or
 * local time, and appends an optional trimmed fraction and a zone suffix. Parsing makes one pass
 * over a string_view, consuming each element in order and reporting the first failure with the
 * input and the remaining text quoted by timeQuote. Duration parsing builds an unsigned magnitude
 * capped at 2^63 and applies the sign last.
 */
#include "util/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>
#include <type_traits>

namespace vg {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Layout text shown only inside syntax errors, written in the reference-date notation of Go's time
// package; nothing here interprets it as a format.
constexpr char kRFC3339Layout[] = "2006-01-02T15:04:05Z07:00";
constexpr char kLowerHex[] = "0123456789abcdef";

// Whole seconds (rounded down, also before 1970) and the nanoseconds left over.
std::pair<int64_t, int64_t> splitTime(TimePoint t) {
    int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t s = ns / 1'000'000'000;
    int64_t rem = ns % 1'000'000'000;
    // Integer division truncates toward zero, so a negative count leaves a negative remainder, and
    // one second is moved into it. Example: -1.5 s is -1,500,000,000 ns, giving s = -1 and rem =
    // -500,000,000, corrected to s = -2 and rem = 500,000,000.
    if (rem < 0) {
        rem += 1'000'000'000;
        --s;
    }
    return {s, rem};
}

// Converts tm's years-since-1900 and zero-based month into calendar numbers; callers append the
// fraction and the zone.
std::string dateTime(const std::tm& tm) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// gmtime_r writes into the local tm rather than into shared static storage, so concurrent
// formatting calls do not overwrite each other's fields.
std::tm utcTm(int64_t secs) {
    std::tm tm{};
    time_t tt = static_cast<time_t>(secs);
    gmtime_r(&tt, &tm);
    return tm;
}

// The time package's own quoting: non-ASCII and control bytes as \xNN.
std::string timeQuote(std::string_view s) {
    // Each byte is tested on its own, so a multi-byte UTF-8 character becomes several \xNN groups.
    // Quote and backslash get a leading backslash. Example: a tab becomes \x09.
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c < 0x20) {
            out += "\\x";
            out += kLowerHex[c >> 4];
            out += kLowerHex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects month in 1..12; parse() checks the month before calling this, which keeps the index
// month-1 inside the table.
int daysIn(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that a leap day ends its year; January and February belong
    // to the year before. Example: 2000-03-01 gives era 5, year of era 0 and day of year 0, so 5 *
    // 146097 - 719468 = 11017 days after 1970-01-01.
    y -= m <= 2;
    // Rounds the era down rather than toward zero for years before 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Walks an RFC 3339 text element by element so that errors name the element as Go's do.
class RFC3339Parser {
public:
    // Both views point into the caller's text, which must outlive the parser. orig_ stays whole
    // for error messages, while rest_ shrinks as each element is consumed.
    explicit RFC3339Parser(std::string_view s) : orig_(s), rest_(s) {}

    Result<TimePoint> parse() {
        int year, month, day, hour, minute, second;
        // The || chain stops at the first element that fails, and the helper that failed has
        // already stored its syntax error in err_.
        if (!number(4, "2006", year) || !literal('-', '-', "-") || !number(2, "01", month) ||
            !literal('-', '-', "-") || !number(2, "02", day) || !literal('T', 't', "T") ||
            !number(2, "15", hour) || !literal(':', ':', ":") || !number(2, "04", minute) ||
            !literal(':', ':', ":") || !number(2, "05", second)) {
            return *err_;
        }
        // Ranges are checked only after the whole date and clock have been read, and the month
        // before the day because daysIn needs a valid month. The fields come from digits alone, so
        // none can be negative, and February 29 passes only in a leap year.
        if (month < 1 || month > 12) return rangeError("month");
        if (day < 1 || day > daysIn(month, year)) return rangeError("day");
        if (hour > 23) return rangeError("hour");
        if (minute > 59) return rangeError("minute");
        if (second > 59) return rangeError("second");

        int64_t nsec = 0;
        // A dot counts as a fraction only when a digit follows it. A lone dot stays in rest_ and
        // then fails the zone check as "Z07:00". Example: ".25" adds 2 * 100,000,000 + 5 *
        // 10,000,000 = 250,000,000 ns.
        if (rest_.size() >= 2 && rest_[0] == '.' && isDigit(rest_[1])) {
            size_t n = 1;
            int64_t scale = 100'000'000;
            for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
                if (scale > 0) {  // digits past the ninth are dropped
                    nsec += (rest_[n] - '0') * scale;
                    scale /= 10;
                }
            }
            rest_.remove_prefix(n);
        }

        int64_t offset = 0;
        if (!rest_.empty() && (rest_[0] == 'Z' || rest_[0] == 'z')) {
            rest_.remove_prefix(1);
        } else {
            std::string_view z = rest_;
            if (z.size() < 6 || (z[0] != '+' && z[0] != '-') || !isDigit(z[1]) || !isDigit(z[2]) ||
                z[3] != ':' || !isDigit(z[4]) || !isDigit(z[5])) {
                return syntaxError("Z07:00");
            }
            int hh = (z[1] - '0') * 10 + (z[2] - '0');
            int mm = (z[4] - '0') * 10 + (z[5] - '0');
            if (hh > 23) return rangeError("time zone offset hour");
            if (mm > 59) return rangeError("time zone offset minute");
            // The offset in seconds is subtracted below to reach UTC. Example: "+01:30" gives
            // 5400, so 12:00+01:30 becomes 10:30Z.
            offset = (hh * 60 + mm) * 60 * (z[0] == '-' ? -1 : 1);
            rest_.remove_prefix(6);
        }
        // Anything after the zone, such as trailing space, is refused, and the leftover is quoted.
        if (!rest_.empty()) {
            return Error{"parsing time " + timeQuote(orig_) + ": extra text: " + timeQuote(rest_)};
        }
        int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
        // A time point counts nanoseconds in 64 bits (years 1677 to 2262); beyond that the
        // count would wrap to some other time, so the text is refused instead.
        static_assert(std::is_same_v<TimePoint::duration, nanoseconds>);
        // Example at the earliest time a TimePoint holds: secs is -9223372037 and nsec 145224192,
        // and secs times one billion already lies below INT64_MIN. Moving one second gives
        // -9223372036 and -854775808, whose sum is exactly INT64_MIN.
        if (secs < 0 && nsec > 0) {  // so the earliest times do not overflow on the way
            secs += 1;
            nsec -= 1'000'000'000;
        }
        int64_t ns = 0;
        // The overflow builtins report wrap-around instead of producing it, so a year such as 9999
        // becomes the "time out of range" error.
        if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
            __builtin_add_overflow(ns, nsec, &ns))
            return rangeError("time");
        return TimePoint(nanoseconds(ns));
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Reads exactly width digits with no sign or spaces. On failure rest_ is left in place, so the
    // error quotes the text from this element on.
    bool number(size_t width, const char* elem, int& out) {
        if (rest_.size() < width) return fail(elem);
        out = 0;
        for (size_t i = 0; i < width; ++i) {
            if (!isDigit(rest_[i])) return fail(elem);
            out = out * 10 + (rest_[i] - '0');
        }
        rest_.remove_prefix(width);
        return true;
    }

    // Takes two spellings of one character, used for T and t; the other separators pass the same
    // character twice.
    bool literal(char upper, char lower, const char* elem) {
        if (rest_.empty() || (rest_[0] != upper && rest_[0] != lower)) return fail(elem);
        rest_.remove_prefix(1);
        return true;
    }

    bool fail(const char* elem) {
        err_ = syntaxError(elem);
        return false;
    }

    // Quotes the whole input, the layout, the unconsumed text and the expected element, reading
    // rest_ as it stood when the element failed.
    Error syntaxError(std::string_view elem) const {
        return Error{"parsing time " + timeQuote(orig_) + " as " + timeQuote(kRFC3339Layout) + ": cannot parse " +
                     timeQuote(rest_) + " as " + timeQuote(elem)};
    }

    Error rangeError(std::string_view what) const {
        return Error{"parsing time " + timeQuote(orig_) + ": " + std::string(what) + " out of range"};
    }

    std::string_view orig_;
    std::string_view rest_;
    std::optional<Error> err_;
};

Error invalidDuration(std::string_view orig) { return Error{"time: invalid duration " + timeQuote(orig)}; }

// 2^63 is one more than the largest int64. Magnitudes up to it are held in uint64 so that the most
// negative duration can be read before the sign is applied.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

}  // namespace

namespace {
// Pads to nine digits and trims trailing zeros: 500,000,000 ns gives ".5" and 1 ns gives
// ".000000001". Zero gives no dot at all.
std::string fraction(int64_t ns) {
    if (ns == 0) return "";
    std::string frac = fmt::format(".{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    return frac;
}

// localtime_r applies the process's time zone. tm_gmtoff is the offset east of UTC in seconds, so
// 19800 gives "+05:30" and -3600 gives "-01:00". Seconds within an offset are lost in the division
// to minutes.
std::string formatLocal(TimePoint t, bool withFraction) {
    auto [secs, ns] = splitTime(t);
    std::tm tm{};
    time_t tt = static_cast<time_t>(secs);
    localtime_r(&tt, &tm);
    std::string out = dateTime(tm);
    if (withFraction) out += fraction(ns);
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        long m = (off < 0 ? -off : off) / 60;
        out += fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
    }
    return out;
}
}  // namespace

std::string formatRFC3339Local(TimePoint t) { return formatLocal(t, false); }
std::string formatRFC3339NanoLocal(TimePoint t) { return formatLocal(t, true); }

// Drops the nanoseconds; because splitTime rounds down, half a second before the epoch prints as
// 1969-12-31T23:59:59Z.
std::string formatRFC3339UTC(TimePoint t) { return dateTime(utcTm(splitTime(t).first)) + "Z"; }

std::string formatRFC3339NanoUTC(TimePoint t) {
    auto [secs, ns] = splitTime(t);
    std::string out = dateTime(utcTm(secs));
    if (ns != 0) {
        std::string frac = fmt::format("{:09d}", ns);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

Result<TimePoint> parseRFC3339(std::string_view s) { return RFC3339Parser(s).parse(); }

// Takes an optional sign, then one or more groups of a number (integer part, fraction or both)
// followed by a unit, with no separators; "1h30m" is two groups. A bare "0", signed or not, is the
// only text accepted without a unit.
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
    const std::string_view orig = s;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return nanoseconds(0);
    if (s.empty()) return invalidDuration(orig);

    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);

        // Integer part.
        uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // The checks before and after each digit keep v * 10 + digit from wrapping. Above 2^63
            // the text is invalid even for a negative duration.
            if (v > kMaxDuration / 10) return invalidDuration(orig);
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kMaxDuration) return invalidDuration(orig);
        }
        bool pre = i > 0;
        s.remove_prefix(i);

        // Fraction: digits beyond what fits are ignored.
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t k = 0;
            bool overflow = false;
            for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
                if (overflow) continue;
                // Once the fraction can take no more digits, the rest are still consumed but no
                // longer change f or scale, so precision is cut instead of the text being refused.
                if (f > (kMaxDuration - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
                if (y > kMaxDuration) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = k > 0;
            s.remove_prefix(k);
        }
        // A group needs digits on at least one side of the dot: ".5s" and "5.s" pass, ".s" does
        // not.
        if (!pre && !post) return invalidDuration(orig);

        // The unit runs up to the next digit or dot, so in "1h30m" the first unit is "h" and "30m"
        // starts the next group.
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        if (u == 0) return Error{"time: missing unit in duration " + timeQuote(orig)};
        std::string_view unitText = s.substr(0, u);
        s.remove_prefix(u);
        uint64_t unit;
        if (unitText == "ns") unit = 1;
        else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") unit = 1'000;
        else if (unitText == "ms") unit = 1'000'000;
        else if (unitText == "s") unit = 1'000'000'000;
        else if (unitText == "m") unit = 60'000'000'000;
        else if (unitText == "h") unit = 3'600'000'000'000;
        else {
            return Error{"time: unknown unit " + timeQuote(unitText) + " in duration " + timeQuote(orig)};
        }

        // Example "1.5h": v = 1 and f = 5 with scale 10. v becomes 3,600,000,000,000 and the
        // fraction adds 5 * 360,000,000,000, giving 5,400,000,000,000 ns.
        if (v > kMaxDuration / unit) return invalidDuration(orig);
        v *= unit;
        if (f > 0) {
            // float64 keeps fractions of an hour exact to the nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kMaxDuration) return invalidDuration(orig);
        }
        total += v;
        if (total > kMaxDuration) return invalidDuration(orig);
    }
    if (neg) return nanoseconds(static_cast<int64_t>(-total));  // wraps to INT64_MIN for 1<<63
    // A positive result must fit in int64, so a total of exactly 2^63 is accepted only with a
    // minus sign.
    if (total > kMaxDuration - 1) return invalidDuration(orig);
    return nanoseconds(static_cast<int64_t>(total));
}

std::string formatGoDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    uint64_t u = static_cast<uint64_t>(n);
    const bool neg = n < 0;
    // Two's-complement negation in unsigned arithmetic, so the magnitude of INT64_MIN, 2^63, is
    // representable.
    if (neg) u = ~u + 1;

    // Built backwards, as the digits come out least significant first.
    std::string rev;
    // Emits the prec lowest digits of v, skipping trailing zeros, adds a dot if any digit was
    // emitted, and returns v without those digits. Example: 1500 with prec 3 emits "5" and the dot
    // and returns 1, so the text reads 1.5 in the microsecond unit.
    auto fmtFrac = [&rev](uint64_t v, int prec) {
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            auto digit = static_cast<char>(v % 10);
            print = print || digit != 0;
            if (print) rev += static_cast<char>('0' + digit);
            v /= 10;
        }
        if (print) rev += '.';
        return v;
    };
    auto fmtInt = [&rev](uint64_t v) {
        if (v == 0) {
            rev += '0';
            return;
        }
        while (v > 0) {
            rev += static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };

    // Below one second, one unit is chosen by size and the value is shown as a decimal of it. From
    // one second up, the text is hours, minutes and seconds, with a fraction only on the seconds.
    if (u < 1'000'000'000) {
        if (u == 0) return "0s";
        int prec;
        rev += 's';
        if (u < 1'000) {
            prec = 0;
            rev += 'n';
        } else if (u < 1'000'000) {
            prec = 3;
            rev += "\xb5\xc2";  // "µ" reversed
        } else {
            prec = 6;
            rev += 'm';
        }
        u = fmtFrac(u, prec);
        fmtInt(u);
    } else {
        rev += 's';
        // Example 90 s: the fraction digits are all zero, 90 % 60 gives 30 s, and 1 remains for
        // "1m", so the reversed text reads "1m30s". Zero fields between larger units still print:
        // 3600 s gives "1h0m0s".
        u = fmtFrac(u, 9);
        fmtInt(u % 60);
        u /= 60;
        if (u > 0) {
            rev += 'm';
            fmtInt(u % 60);
            u /= 60;
            if (u > 0) {
                rev += 'h';
                fmtInt(u);
            }
        }
    }
    if (neg) rev += '-';
    return std::string(rev.rbegin(), rev.rend());
}

}  // namespace vg
