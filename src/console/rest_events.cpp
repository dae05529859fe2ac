// /api/events and /api/events.csv.

#include "console/events_csv.hpp"
#include "console/responses.hpp"
#include "console/rest_common.hpp"
#include "console/rest_handlers.hpp"
#include "net/url.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg::console {

void apiEvents(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    // The JSON view asks the node for 500 events; the CSV export below applies its own limit after
    // filtering.
    auto events = ctx.node->snapshotEvents(500);
    writeJSON(res, eventViewsJson(events, ctx.labels));
}

void apiEventsCSV(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    // Default 5000 rows; an empty limit keeps the default, while 0, negative or non-numeric values
    // answer 400.
    long limit = 5000;
    if (auto v = net::queryValue(req.rawQuery, "limit"); v && !v->empty()) {
        auto n = parseDecimalLong(*v);
        if (!n || *n < 1) return writeError(res, 400, "invalid limit");
        limit = *n;
    }
    std::optional<TimePoint> since, until;
    if (auto v = net::queryValue(req.rawQuery, "since"); v && !v->empty()) {
        auto t = parseRFC3339(*v);
        if (!t) return writeError(res, 400, "invalid since");
        since = *t;
    }
    if (auto v = net::queryValue(req.rawQuery, "until"); v && !v->empty()) {
        auto t = parseRFC3339(*v);
        if (!t) return writeError(res, 400, "invalid until");
        until = *t;
    }
    std::vector<Event> all = ctx.node->snapshotEvents(0);
    std::vector<Event> kept;
    kept.reserve(all.size());
    for (auto& e : all) {
        if (since || until) {
            // With a time filter, an event whose timestamp does not parse is left out. Both bounds
            // are inclusive, so since=10:00 keeps an event stamped exactly 10:00.
            auto t = parseRFC3339(e.timestamp);
            if (!t || (since && *t < *since) || (until && *t > *until)) continue;
        }
        kept.push_back(std::move(e));
    }
    // Drops from the front and keeps the last limit events: with 7000 kept and limit 5000, the
    // first 2000 go.
    if (kept.size() > static_cast<size_t>(limit)) kept.erase(kept.begin(), kept.end() - limit);
    res.status = 200;
    res.setHeader("Content-Type", "text/csv");
    res.setHeader("Content-Disposition", "attachment; filename=\"vellgrid_events.csv\"");
    const OperatorControl* node = ctx.node;
    res.body = eventsCsv(kept, ctx.labels, [node](std::string_view ip) { return node->banSourceForIP(ip); });
}

}  // namespace vg::console
