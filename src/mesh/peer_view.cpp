/*
 * Builds the console's peer list from copies of the mesh tables. Addresses are brought to one
 * "host:port" form, with 9000 as the default port. Each peer's age since last contact sets its
 * health and state, and live remote bans are counted per source address. peerSnapshot lists
 * contacted peers first, expanded to the IPs they report in heartbeats, then recently known peers
 * not yet shown, and it skips this node's own address. The encoders turn the list into the JSON
 * the console reads.
 */
#include "mesh/peer_view.hpp"

#include "net/url.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {
namespace {

// Ages are in whole seconds: under 60 is online and healthy, 60 to 79 is warning, and 80 or more
// is offline. Known-only peers of 80 s or more are left out of the list.
constexpr int64_t kHealthyBelowS = 60;
constexpr int64_t kOnlineUntilS = 80;

// host + ":" + port, bracketing a bare IPv6 host so the result still splits as host:port.
std::string withPort(const std::string& host, int port) {
    std::string h = host;
    // The brackets are removed first so that joinHostPort brackets the host once; for example
    // "[fe80::1]" with port 9100 gives "[fe80::1]:9100".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return net::joinHostPort(h, std::to_string(port));
}

// The advertised address with the mesh port, unless it already names a port.
std::string ownForm(const std::string& adv, int port) {
    std::string a = trimSpace(adv);
    if (net::splitHostPort(a)) return normalizePeerAddrUI(a);
    return normalizePeerAddrUI(withPort(a, port));
}

int64_t ageSeconds(TimePoint last, TimePoint now) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
    return s < 0 ? 0 : s;  // a contact stamped slightly ahead of us is fresh, not negative
}

const char* stateFor(int64_t age) {
    if (age < kHealthyBelowS) return "online";
    if (age < kOnlineUntilS) return "warning";
    return "offline";
}

int64_t countOf(const std::map<std::string, int64_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string normalizePeerAddrUI(std::string_view addr) {
    std::string s = trimSpace(addr);
    if (s.empty()) return "";
    constexpr std::string_view scheme = "https://";
    if (s.starts_with(scheme)) s.erase(0, scheme.size());
    if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);

    std::string host = s, port = "9000";
    if (auto hp = net::splitHostPort(s)) {
        host = hp->first;
        port = hp->second;
    }
    // Unspecified hosts are not addresses that can be dialled, so they give "" and the callers
    // drop them.
    if (host.empty() || host == "0.0.0.0" || host == "::") return "";
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::map<std::string, int64_t> peerBanCounts(const std::map<std::string, TimePoint>& remoteBans,
                                             const std::map<std::string, std::set<std::string>>& sources,
                                             TimePoint now) {
    std::map<std::string, int64_t> counts;
    for (const auto& [ip, expiry] : remoteBans) {
        // Expired bans (expiry at or before now) and bans with no recorded source add nothing.
        // Each source of a live ban adds one to its console address, so sources that differ only
        // in scheme or path add to the same count.
        if (!(now < expiry)) continue;
        auto src = sources.find(ip);
        if (src == sources.end()) continue;
        for (const auto& peer : src->second) {
            std::string form = normalizePeerAddrUI(peer);
            if (!form.empty()) ++counts[form];
        }
    }
    return counts;
}

std::vector<PeerView> peerSnapshot(const PeerSnapshotInput& in) {
    const std::string own = ownForm(in.advertiseAddr, in.meshPort);
    std::vector<PeerView> out;
    std::set<std::string> shown;
    std::set<std::string> contactedKeys;

    for (const auto& [addr, last] : in.contacted) {
        std::string key = normalizePeerAddrUI(addr);
        // A contacted address that equals this node, or that does not normalise, gets no row.
        if (key.empty() || key == own) continue;
        contactedKeys.insert(key);
        PeerView base;
        base.lastSeen = last;
        base.ageS = ageSeconds(last, in.now);
        base.healthy = base.ageS < kHealthyBelowS;
        base.state = stateFor(base.ageS);

        bool added = false;
        // detailed is looked up by the raw address, not by the normalised key, so the reported IPs
        // apply only when both tables spell the peer the same way.
        if (auto st = in.detailed.find(addr); st != in.detailed.end()) {
            for (const auto& rawIP : st->second.Stats.ips) {
                std::string ip = trimSpace(rawIP);
                if (ip.empty() || ip == "0.0.0.0" || ip == "::") continue;
                std::string form = normalizePeerAddrUI(withPort(ip, in.meshPort));
                if (form.empty() || form == own) continue;
                if (shown.count(form)) {  // another peer reported it: already represented
                    added = true;
                    continue;
                }
                PeerView v = base;
                v.address = form;
                v.bans = countOf(in.banCounts, form);
                out.push_back(std::move(v));
                shown.insert(form);
                added = true;
            }
        }
        // Falls back to the contacted key when the peer reported no usable IP. The insert also
        // stops two contacted addresses with one key from giving two rows.
        if (!added && shown.insert(key).second) {
            PeerView v = base;
            v.address = key;
            v.bans = countOf(in.banCounts, key);
            out.push_back(std::move(v));
        }
    }

    for (const auto& [addr, last] : in.known) {
        std::string key = normalizePeerAddrUI(addr);
        // A contacted peer is already represented, under its own key or the addresses it reports.
        if (key.empty() || key == own || shown.count(key) || contactedKeys.count(key)) continue;
        int64_t age = ageSeconds(last, in.now);
        // Known-only peers are shown only while online or warning, so they never appear as
        // offline.
        if (age >= kOnlineUntilS) continue;
        PeerView v;
        v.address = key;
        v.lastSeen = last;
        v.ageS = age;
        v.healthy = age < kHealthyBelowS;
        v.state = stateFor(age);
        v.bans = countOf(in.banCounts, key);
        out.push_back(std::move(v));
        shown.insert(key);
    }
    return out;
}

void writePeerView(JsonWriter& w, const PeerView& p) {
    w.beginObject();
    w.field("address", p.address);
    w.field("last_seen", formatRFC3339Local(p.lastSeen));
    w.field("age_s", p.ageS);
    w.field("healthy", p.healthy);
    w.field("bans", p.bans);
    w.field("state", p.state);
    w.endObject();
}

// A missing list encodes as null and an empty one as [], so the console can tell a stopped mesh
// from one with no peers.
std::string encodePeerViews(const std::optional<std::vector<PeerView>>& peers) {
    JsonWriter w;
    if (!peers) {
        w.null();
        return w.take();
    }
    w.beginArray();
    for (const auto& p : *peers) writePeerView(w, p);
    w.endArray();
    return w.take();
}

}  // namespace vg
