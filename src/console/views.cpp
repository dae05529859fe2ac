/*
 * Turns console records into the JSON the page reads; each function fills a JsonWriter and returns
 * its text. Events get fingerprint labels from the FingerprintLabels callbacks. Ban expiries
 * become RFC 3339 strings through formatBanInstant. Maps are written in their own key order, so
 * ban and trap lists come out sorted by key. Empty event and interface lists are written as null,
 * not [].
 */
#include "console/views.hpp"

#include <ctime>

#include "detect/enforcement_mode.hpp"
#include "detect/event_json.hpp"

namespace vg::console {

// The event's own keys with a display label after each fingerprint.
void writeEventView(JsonWriter& w, const Event& e, const FingerprintLabels& labels) {
    writeEventJson(w, e,
                   EventLabels{labels.ja4 ? labels.ja4(e.ja4) : std::string(), labels.ja3 ? labels.ja3(e.ja3) : std::string()});
}

std::string eventViewsJson(const std::vector<Event>& events, const FingerprintLabels& labels) {
    if (events.empty()) return "null";
    JsonWriter w;
    w.beginArray();
    for (const auto& e : events) writeEventView(w, e, labels);
    w.endArray();
    return w.take();
}

std::string formatBanInstant(BanTime t) {
    // The permanent expiry is checked first, since TimePoint::max() would not convert to a
    // meaningful calendar date.
    if (isPermanent(t)) return kPermanentBanText;
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Division truncates toward zero, so an instant before the epoch needs a borrow. ns =
    // -1,500,000,000 gives secs -1 and frac -500,000,000, which become secs -2 and frac
    // 500,000,000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = date;
    if (frac) {
        char f[16];
        std::snprintf(f, sizeof f, ".%09ld", frac);
        std::string fs = f;
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    // tm_gmtoff is the seconds east of UTC filled in by localtime_r. For example, -18,000 gives
    // "-05:00" and 19,800 gives "+05:30".
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    const int absOff = static_cast<int>(std::labs(off) % 86400);
    char z[16];
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', absOff / 3600, (absOff % 3600) / 60);
    return out + z;
}

std::string banListJson(const std::map<std::string, BanTime>& bans) {
    JsonWriter w;
    w.beginObject();
    // Values are the formatted instants, so a permanent ban shows kPermanentBanText.
    for (const auto& [ip, t] : bans) w.field(ip, formatBanInstant(t));
    w.endObject();
    return w.take();
}

std::string modeNameOrUnknown(int mode) {
    switch (mode) {
        case kTestMode: return "TEST";
        case kEnforceMode: return "ENFORCE";
        case kLockdownMode: return "LOCKDOWN";
        default: return "UNKNOWN";
    }
}

std::string modeObjectJson(int mode) {
    JsonWriter w;
    w.beginObject().field("mode", modeNameOrUnknown(mode)).endObject();
    return w.take();
}

std::string trapListJson(const std::map<std::string, TrapView>& traps) {
    JsonWriter w;
    w.beginObject();
    for (const auto& [port, t] : traps) {
        w.key(port).beginObject()
            .field("enabled", t.enabled)
            .field("watchdog", t.watchdog)
            .field("proto", t.proto)
            .field("banner", t.banner)
            .field("running", t.running)
            .field("status", t.status);
        // The error key is written only when there is an error text.
        if (!t.error.empty()) w.field("error", t.error);
        w.endObject();
    }
    w.endObject();
    return w.take();
}

std::string ifaceListJson(const std::optional<std::vector<IfaceInfo>>& ifaces) {
    // An absent list (listing failed) and an empty one both give null.
    if (!ifaces || ifaces->empty()) return "null";
    JsonWriter w;
    w.beginArray();
    for (const auto& i : *ifaces) {
        w.beginObject()
            .field("name", i.name)
            .field("ips", i.ips)
            .field("mode", i.mode)
            .field("is_up", i.is_up)
            .field("is_set", i.is_set)
            .endObject();
    }
    w.endArray();
    return w.take();
}

}  // namespace vg::console
