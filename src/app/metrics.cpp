/*
 * Builds the node's Prometheus exporter. Each subsystem has a MetricsSource that turns its
 * counters into metric families when scraped. SourcesCollectable keeps these sources behind a
 * mutex, so sources added later, such as mesh and exchange, join while the listener runs.
 * NodeMetrics also owns a registry with two histograms, fed by the ban engine's observer callback
 * and the database's flush hook. A scrape serialises the registry's families, then the sources'
 * families, in the text exposition format. startMetrics validates metrics_listen with
 * checkMetricsListen, builds NodeMetrics and serves /metrics, and ends the process on any failure.
 */
#include "app/metrics.hpp"

#include <arpa/inet.h>

#include <prometheus/client_metric.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <mutex>

#include "app/mesh_node.hpp"
#include "console/live_feed.hpp"
#include "core/log.hpp"
#include "detect/ban_engine.hpp"
#include "detect/event_pipeline.hpp"
#include "exchange/exchange_runtime.hpp"
#include "kernel/kernel_filter.hpp"
#include "net/https_server.hpp"
#include "store/database.hpp"
#include "traps/trap_manager.hpp"
#include "util/text.hpp"

namespace vg {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Families = std::vector<MetricFamily>;
using Labels = std::vector<ClientMetric::Label>;

// The returned reference points at out's last element, and the next push_back may invalidate it.
// Callers therefore finish one family's samples before opening the next.
MetricFamily& family(Families& out, std::string name, std::string help, MetricType type) {
    out.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
    return out.back();
}

void sample(MetricFamily& f, double value, Labels labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    // The value goes into the counter or the gauge slot by family type. Any other type falls into
    // the gauge slot, but only counters and gauges are built here.
    if (f.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

// Splits "host:port" / "[v6]:port"; false when the shape is wrong.
bool splitListen(const std::string& s, std::string& host, std::string& port) {
    // Example: "[::1]:9477" gives host "::1" and port "9477". "[::1]" fails, because nothing
    // follows the bracket.
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        return true;
    }
    auto colon = s.rfind(':');
    // Without brackets, exactly one colon is allowed, so "::1:9477" is rejected. ":9477" gives an
    // empty host and port "9477".
    if (colon == std::string::npos || s.find(':') != colon) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    return true;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool isNumericHost(const std::string& host) {
    // The buffer is sized for the larger IPv6 address; the parsed bytes are thrown away.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// --- the built-in sources: one per subsystem ---

class PipelineSource : public MetricsSource {
public:
    explicit PipelineSource(const EventPipeline& p) : p_(p) {}
    void collect(Families& out) const override {
        auto& events = family(out, "vellgrid_events_total", "Events kept by the event pipeline, by type.",
                              MetricType::Counter);
        // Each event type becomes its own sample with a "type" label.
        for (const auto& [type, n] : p_.eventCountsByType()) sample(events, double(n), {{"type", type}});
        auto& dropped = family(out, "vellgrid_events_dropped_total",
                               "Events lost because a queue was full: log (telemetry) or store (database).",
                               MetricType::Counter);
        sample(dropped, double(p_.droppedTelemetryCount()), {{"queue", "log"}});
        sample(dropped, double(p_.droppedDBCount()), {{"queue", "store"}});
        sample(family(out, "vellgrid_ringbuf_records_lost_total",
                      "Kernel ring-buffer records the reader could not decode and skipped.", MetricType::Counter),
               double(p_.ringbufLostCount()));
    }

private:
    const EventPipeline& p_;
};

class BanSource : public MetricsSource {
public:
    explicit BanSource(const BanEngine& b) : b_(b) {}
    void collect(Families& out) const override {
        auto& active = family(out, "vellgrid_bans_active", "Bans in force, local or from remote reports.",
                              MetricType::Gauge);
        sample(active, double(b_.activeBanCount()), {{"source", "local"}});
        sample(active, double(b_.activeRemoteBanCount()), {{"source", "remote"}});
        auto& applied = family(out, "vellgrid_bans_applied_total", "Local bans carried out, by category.",
                               MetricType::Counter);
        for (const auto& [category, n] : b_.bansAppliedByCategory())
            sample(applied, double(n), {{"category", category}});
        sample(family(out, "vellgrid_local_threats_total", "Policy decisions made, in every enforcement mode.",
                      MetricType::Counter),
               double(b_.localThreatCount()));
        auto& refused = family(out, "vellgrid_remote_bans_refused_total",
                               "Remote (mesh and exchange) bans refused, by reason.", MetricType::Counter);
        for (const auto& [reason, n] : b_.remoteBansRefused()) sample(refused, double(n), {{"reason", reason}});
        auto& remoteInMap = family(out, "vellgrid_remote_ban_map_entries",
                                   "Kernel ban-map entries held by remote bans; at most half of each map.",
                                   MetricType::Gauge);
        sample(remoteInMap, double(b_.remoteKernelEntries(false)), {{"family", "ipv4"}});
        sample(remoteInMap, double(b_.remoteKernelEntries(true)), {{"family", "ipv6"}});
        sample(family(out, "vellgrid_kernel_ban_failures_total",
                      "Kernel ban-map writes that failed (map full or write refused).", MetricType::Counter),
               double(b_.kernelBanFailureCount()));
        sample(family(out, "vellgrid_bans_not_in_kernel", "Bans in force whose kernel write failed.",
                      MetricType::Gauge),
               double(b_.bansNotInKernel().size()));
    }

private:
    const BanEngine& b_;
};

class TrapSource : public MetricsSource {
public:
    explicit TrapSource(const TrapManager& t) : t_(t) {}
    void collect(Families& out) const override {
        auto& touches = family(out, "vellgrid_trap_connections_total",
                               "Connections accepted (TCP) or datagrams received (UDP), by trap port.",
                               MetricType::Counter);
        for (const auto& [port, n] : t_.trapTouchCounts()) sample(touches, double(n), {{"port", port}});
        auto& up = family(out, "vellgrid_trap_up", "1 while the trap on this port listens, else 0.", MetricType::Gauge);
        // A trap that is not running reports 0 rather than being left out.
        for (const auto& [port, st] : t_.trapStatusSnapshot()) sample(up, st.Running ? 1 : 0, {{"port", port}});
    }

private:
    const TrapManager& t_;
};

class NodeSource : public MetricsSource {
public:
    NodeSource(const KernelFilter& k, const console::LiveFeed& f) : k_(k), f_(f) {}
    void collect(Families& out) const override {
        sample(family(out, "vellgrid_interfaces_attached", "Interfaces with the packet filter attached.",
                      MetricType::Gauge),
               double(k_.attachedInterfaces().size()));
        sample(family(out, "vellgrid_websocket_clients", "Console WebSocket clients connected.", MetricType::Gauge),
               double(f_.clientCount()));
    }

private:
    const KernelFilter& k_;
    const console::LiveFeed& f_;
};

class MeshSource : public MetricsSource {
public:
    explicit MeshSource(const MeshNode& m) : m_(m) {}
    void collect(Families& out) const override {
        // Each scrape makes one health() call, so all mesh figures come from the same snapshot.
        const MeshHealth h = m_.health();
        sample(family(out, "vellgrid_mesh_peers_online", "Mesh peers heard from in the last 60 s.",
                      MetricType::Gauge),
               double(h.peersOnline));
        sample(family(out, "vellgrid_mesh_peers_known", "Mesh peers this node knows of.", MetricType::Gauge),
               double(h.peerTotal));
        auto& signals = family(out, "vellgrid_mesh_signals_total",
                               "Ban signals: received and accepted, received and rejected, or signed here.",
                               MetricType::Counter);
        sample(signals, double(h.meshIntelReceived), {{"result", "accepted"}});
        sample(signals, double(h.meshIntelRejected), {{"result", "rejected"}});
        sample(signals, double(h.meshIntelContributed), {{"result", "contributed"}});
        auto& reasons = family(out, "vellgrid_mesh_signal_rejections_total",
                               "Refused capabilities and signals, by reason.", MetricType::Counter);
        for (const auto& [reason, n] : h.rejectionReasons) sample(reasons, double(n), {{"reason", reason}});
        sample(family(out, "vellgrid_mesh_remote_ban_reports_total",
                      "Remote ban reports weighed by peer trust since start.", MetricType::Counter),
               double(h.remoteBanReports));
    }

private:
    const MeshNode& m_;
};

class ExchangeSource : public MetricsSource {
public:
    explicit ExchangeSource(const ExchangeRuntime& x) : x_(x) {}
    void collect(Families& out) const override {
        const ExchangeStatus& st = x_.status();
        // A default-constructed TimePoint means the event never happened, and it is reported as 0.
        auto unixSeconds = [](TimePoint t) {
            return t == TimePoint{} ? 0.0 : std::chrono::duration<double>(t.time_since_epoch()).count();
        };
        sample(family(out, "vellgrid_exchange_last_heartbeat_timestamp_seconds",
                      "Unix time of the last successful exchange heartbeat; 0 when none.", MetricType::Gauge),
               unixSeconds(st.lastHeartbeat()));
        sample(family(out, "vellgrid_exchange_last_pull_timestamp_seconds",
                      "Unix time of the last successful exchange feed pull; 0 when none.", MetricType::Gauge),
               unixSeconds(st.lastPull()));
        sample(family(out, "vellgrid_exchange_last_push_timestamp_seconds",
                      "Unix time of the last successful ban publication to the exchange; 0 when none.",
                      MetricType::Gauge),
               unixSeconds(st.lastPush()));
        auto& records = family(out, "vellgrid_exchange_feed_records_total",
                               "Exchange feed records applied as bans, or refused (untrusted cluster, protected or "
                               "local address, missing fields, seen recently).",
                               MetricType::Counter);
        sample(records, double(x_.client().recordsApplied()), {{"outcome", "applied"}});
        sample(records, double(x_.client().recordsRefused()), {{"outcome", "refused"}});
        sample(family(out, "vellgrid_exchange_publications_dropped_total",
                      "Local bans not published to the exchange because the publish queue was full.",
                      MetricType::Counter),
               double(x_.publicationsDropped()));
    }

private:
    const ExchangeRuntime& x_;
};

// The registered sources, read together at scrape time. Subsystems that start after the
// exporter add theirs while it serves.
class SourcesCollectable : public prometheus::Collectable {
public:
    std::vector<MetricFamily> Collect() const override {
        Families out;
        // The lock is held across every collect call, so add cannot change the vector
        // mid-iteration; a slow source delays add until the scrape ends.
        std::lock_guard lk(mu);
        for (const auto& s : sources) s->collect(out);
        return out;
    }
    void add(std::unique_ptr<MetricsSource> s) {
        std::lock_guard lk(mu);
        sources.push_back(std::move(s));
    }
    mutable std::mutex mu;
    std::vector<std::unique_ptr<MetricsSource>> sources;
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Status checkMetricsListen(const Config& c) {
    const std::string& v = c.metrics_listen;
    // An empty value means metrics are off, which is valid.
    if (v.empty()) return {};
    const std::string q = goQuote(v);
    std::string host, port;
    if (!splitListen(v, host, port)) return Error{"metrics_listen " + q + " is not host:port"};
    int num = 0;
    // The whole port must parse. "94a7" fails the end check, and "0" or "70000" fail the range
    // check.
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), num);
    if (port.empty() || perr != std::errc() || end != port.data() + port.size() || num < 1 || num > 65535)
        return Error{"metrics_listen " + q + " has no valid port (1-65535)"};
    // Host names other than localhost are rejected, for example "metrics.local:9477". An empty
    // host passes here and is judged below.
    if (!host.empty() && host != "localhost" && !isNumericHost(host))
        return Error{"metrics_listen " + q + " must name an IP address or localhost"};
    if (c.metrics_allow_remote || isLoopbackHost(host)) return {};
    return Error{"metrics_listen " + q + (host.empty() ? " listens on every address" : " is not a loopback address") +
                 "; name one such as 127.0.0.1:9477, or set metrics_allow_remote to true"};
}

// Impl is itself the ban observer. banLatency is set before setObserver runs, so banApplied never
// sees a null histogram.
struct NodeMetrics::Impl : BanObserver {
    SourcesCollectable sources;
    prometheus::Registry registry;
    prometheus::Histogram* banLatency = nullptr;
    prometheus::Histogram* batchTime = nullptr;
    std::unique_ptr<net::HttpsServer> server;

    void banApplied(const std::string&, std::chrono::nanoseconds toKernel) override {
        banLatency->Observe(seconds(toKernel));
    }
};

NodeMetrics::NodeMetrics(MetricsInputs in) : impl_(std::make_unique<Impl>()) {
    auto& s = impl_->sources.sources;
    s.push_back(std::make_unique<PipelineSource>(in.pipeline));
    s.push_back(std::make_unique<BanSource>(in.bans));
    s.push_back(std::make_unique<TrapSource>(in.traps));
    s.push_back(std::make_unique<NodeSource>(in.kernel, in.feed));

    // The ban-latency buckets run from 10 µs to 100 ms.
    impl_->banLatency = &prometheus::BuildHistogram()
                             .Name("vellgrid_ban_latency_seconds")
                             .Help("Time from a local ban decision to the address being in the kernel ban map.")
                             .Register(impl_->registry)
                             .Add({}, prometheus::Histogram::BucketBoundaries{0.00001, 0.000025, 0.00005, 0.0001,
                                                                              0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                                              0.01, 0.025, 0.1});
    // The batch-write buckets run from 0.5 ms to 5 s.
    impl_->batchTime = &prometheus::BuildHistogram()
                            .Name("vellgrid_db_batch_write_seconds")
                            .Help("Time to write one batch of events to the database, BEGIN to COMMIT.")
                            .Register(impl_->registry)
                            .Add({}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                                             0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
    // From here on, the ban engine and the database hold pointers into impl_: the observer, and
    // the histogram captured by the hook.
    in.bans.setObserver(impl_.get());
    in.db.setFlushTimeHook([h = impl_->batchTime](std::chrono::nanoseconds d) { h->Observe(seconds(d)); });
}

// The listener stops before impl_ and its sources are destroyed.
NodeMetrics::~NodeMetrics() { shutdown(); }

void NodeMetrics::addSource(std::unique_ptr<MetricsSource> source) {
    impl_->sources.add(std::move(source));
}

std::string NodeMetrics::scrape() const {
    // The registry's histograms come first in the output, followed by the source families.
    auto families = impl_->registry.Collect();
    auto more = impl_->sources.Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return prometheus::TextSerializer().Serialize(families);
}

Status NodeMetrics::serve(const std::string& address) {
    net::Router routes;
    routes.handle("/metrics", [this](const net::HttpRequest& req, net::HttpResponse& res) {
        // HEAD is accepted alongside GET. Any other method gets 405 with an Allow header.
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.setHeader("Allow", "GET, HEAD");
            res.setHeader("Content-Type", "text/plain; charset=utf-8");
            res.body = "method not allowed\n";
            return;
        }
        // This is the content type of the text exposition format, version 0.0.4.
        res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        res.body = scrape();
    });
    net::ServerOptions opts;
    opts.ioThreads = 1;  // a scraper or two, a few times a minute
    opts.handlerThreads = 1;
    auto srv = net::HttpsServer::listen(address, nullptr, std::move(routes), opts);
    if (!srv) return srv.error();
    impl_->server = std::move(*srv);
    // Listener errors after start are only logged; the node keeps running without metrics.
    impl_->server->start([](const Error& e) { logf("[METRICS] Listener stopped: {}", e.msg); });
    return {};
}

// The port is 0 while nothing is serving.
uint16_t NodeMetrics::port() const { return impl_->server ? impl_->server->port() : 0; }

void NodeMetrics::shutdown() {
    // After reset, a second call returns at once, so the destructor's call after an explicit
    // shutdown does nothing.
    if (!impl_->server) return;
    (void)impl_->server->shutdown(std::chrono::seconds(1));
    impl_->server.reset();
}

std::unique_ptr<MetricsSource> meshMetricsSource(const MeshNode& mesh) { return std::make_unique<MeshSource>(mesh); }
std::unique_ptr<MetricsSource> exchangeMetricsSource(const ExchangeRuntime& exchange) {
    return std::make_unique<ExchangeSource>(exchange);
}

std::unique_ptr<NodeMetrics> startMetrics(const Config& c, MetricsInputs in) {
    // With metrics_listen empty, no exporter is built, and callers receive a null pointer.
    if (c.metrics_listen.empty()) return nullptr;
    // The address is validated before NodeMetrics exists, so a bad value ends the process before
    // any hook is installed on the ban engine or the database.
    if (Status st = checkMetricsListen(c); !st) fatalf("[METRICS] {}", st.message());
    auto m = std::make_unique<NodeMetrics>(in);
    if (Status st = m->serve(c.metrics_listen); !st) fatalf("[METRICS] Startup failed: {}", st.message());
    logf("[METRICS] Serving Prometheus metrics on http://{}/metrics", c.metrics_listen);
    return m;
}

}  // namespace vg
