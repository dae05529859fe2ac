/*
 * Selects events from a history by time window and count, then writes them as a CSV file of
 * formula-neutralised, Go-quoted cells. exportCSV runs selectCsvEvents first, so a bad bound is
 * returned before the file is created or truncated. Records are then built by quotedCsvRecord and
 * flushed through writeAll in chunks of about 64 KiB.
 */
#include "tui/csv_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "console/events_csv.hpp"
#include "core/sys_error.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg::tui {

Result<std::vector<Event>> selectCsvEvents(std::vector<Event> history, long limit, std::string_view since,
                                           std::string_view until) {
    // Both bounds are parsed before any event is looked at, so a malformed until fails even when
    // since alone would select nothing.
    std::optional<TimePoint> from, to;
    if (!since.empty()) {
        auto t = parseRFC3339(since);
        if (!t) return t.error();
        from = *t;
    }
    if (!until.empty()) {
        auto t = parseRFC3339(until);
        if (!t) return t.error();
        to = *t;
    }
    std::vector<Event> kept;
    if (from || to) {
        for (auto& e : history) {
            auto t = parseRFC3339(e.timestamp);
            // An event is skipped only when it is strictly earlier than from or strictly later
            // than to, which makes both ends inclusive. A timestamp that does not parse is skipped
            // whenever any bound is set.
            if (!t || (from && *t < *from) || (to && *t > *to)) continue;
            kept.push_back(std::move(e));
        }
    } else {
        kept = std::move(history);
    }
    // Erasing from the front keeps the newest: ten kept events with limit 3 leave the last three.
    // A limit of zero or less keeps every event.
    if (limit > 0 && static_cast<size_t>(limit) < kept.size())
        kept.erase(kept.begin(), kept.end() - limit);
    return kept;
}

std::string quotedCsvRecord(const Event& e, const console::FingerprintLabels& labels,
                            const std::function<std::string(std::string_view)>& banSourceForIP) {
    auto [date, time] = console::csvDateTime(e.timestamp);
    // A label function that is not set yields an empty cell instead of calling an empty
    // std::function.
    const std::string ja4Label = labels.ja4 ? labels.ja4(e.ja4) : "";
    const std::string ja3Label = labels.ja3 ? labels.ja3(e.ja3) : "";
    // When csvDetails reports the payload as moved into DETAILS, the PAYLOAD cell stays empty, so
    // the payload is not written twice.
    auto [details, moved] = console::csvDetails(e, ja4Label, ja3Label);
    const std::string cells[] = {date,        time,        e.type,    e.attacker,
                                 e.target_ip, e.target,    e.service, e.node,
                                 e.interface, e.ja4,       e.ja3,     banSourceForIP ? banSourceForIP(e.attacker) : "",
                                 details,     moved ? "" : e.payload};
    std::string out;
    for (const auto& c : cells) {
        if (!out.empty()) out += ',';
        // Neutralisation sees the raw cell text, and quoting is applied to its result.
        out += goQuote(console::csvSafeCell(c));
    }
    out += '\n';
    return out;
}

namespace {

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // EINTR retries the same write. A partial write drops the bytes already written and loops
        // for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write failures are not reported
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

Status exportCSV(const CsvSources& src, const std::string& path, long limit, std::string_view since,
                 std::string_view until) {
    // Selection (and with it the check of both bounds) comes before the file exists.
    auto events = selectCsvEvents(src.history ? src.history() : std::vector<Event>{}, limit, since, until);
    if (!events) return events.error();

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error{pathError("open", path, errno)};
    std::string buf = kCsvHeader;
    for (const auto& e : *events) {
        buf += quotedCsvRecord(e, src.labels, src.banSourceForIP);
        // The buffer is flushed once it reaches 65536 bytes, so it never grows more than one
        // record past that size.
        if (buf.size() >= 1 << 16) {
            writeAll(fd, buf);
            buf.clear();
        }
    }
    writeAll(fd, buf);
    ::close(fd);
    return {};
}

}  // namespace vg::tui
