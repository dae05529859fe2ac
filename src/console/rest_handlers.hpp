// The REST handlers for events, bans, mode, health, traps, interfaces, peers, trust, mesh
// membership and security settings. Every POST handler
// checks token (401), method (405), origin (403), then its body (400), in that order.
#pragma once

#include "console/rest_backend.hpp"
#include "net/http_types.hpp"

namespace vg::console {

// Token-checked; up to 500 events as JSON views.
void apiEvents(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Token-checked CSV download with query limit (default 5000), since and until; 400 on a bad value.
void apiEventsCSV(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Active bans, leaving out addresses with an allow override, as the ban-list JSON.
void apiBans(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Expiry, fingerprints with labels, reason, category and kernel state for each ban that is neither
// expired nor overridden.
void apiBansMeta(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Body ip and reason; bans one address for the current mode's default duration.
void apiBan(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Body ip, ttl_seconds and permanent; replies with the expiry the node kept.
void apiBanExtend(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Releases any non-empty key, not only single addresses.
void apiBanRelease(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
// Body ip, reason and ttl_seconds, decoded strictly; logs each rejection with the quoted body.
void apiAllow(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiMode(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiHealth(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiTraps(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiTrapToggle(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiIfaces(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiIfaceToggle(const net::HttpRequest&, net::HttpResponse&, const RestContext&);

// Peers, trust, mesh membership and security settings.
void apiPeers(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiTrust(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiTrustPenalize(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiTrustSet(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiTrusted(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiMeshJoin(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiMeshInvite(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiMeshRevoke(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiMeshUnrevoke(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
void apiSecurity(const net::HttpRequest&, net::HttpResponse&, const RestContext&);

}  // namespace vg::console
