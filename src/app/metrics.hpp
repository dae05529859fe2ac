// The node's Prometheus exporter: GET /metrics in the text exposition format, on a plain-HTTP
// listener of its own at metrics_listen (off when that is empty).
//
// Counters and gauges are not kept twice: each MetricsSource reads the figures its subsystem
// already counts, at scrape time. The two histograms (ban latency, database batch time) are
// the only instruments of the exporter's own; they are fed by the ban engine's observer and
// the event writer's flush hook. A subsystem that joins the node later (mesh, exchange)
// adds one MetricsSource with addSource().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "util/error.hpp"

namespace prometheus {
struct MetricFamily;
}

namespace vg {

class BanEngine;
class Database;
class EventPipeline;
class ExchangeRuntime;
class KernelFilter;
class MeshNode;
class TrapManager;
namespace console {
class LiveFeed;
}

// Checks metrics_listen: empty means off; otherwise "host:port" with a numeric host (or
// "localhost") and a port from 1 to 65535, and a loopback host unless metrics_allow_remote.
// The error is the operator's message, without a tag.
Status checkMetricsListen(const Config& c);

// Appends this subsystem's metric families to out. Called on the scrape's thread; may take
// the subsystem's locks briefly, never blocks on I/O.
class MetricsSource {
public:
    virtual ~MetricsSource() = default;
    virtual void collect(std::vector<prometheus::MetricFamily>& out) const = 0;
};

// The subsystems whose figures the exporter reads; all outlive the exporter.
struct MetricsInputs {
    EventPipeline& pipeline;
    BanEngine& bans;
    TrapManager& traps;
    KernelFilter& kernel;
    Database& db;
    console::LiveFeed& feed;
};

class NodeMetrics {
public:
    // Builds the sources for the inputs and hooks the two histograms into the ban engine and
    // the event writer (so it must exist before the first ban and the writer's start).
    explicit NodeMetrics(MetricsInputs in);
    ~NodeMetrics();  // stops serving; unhooks nothing, so it must go after the writer has stopped
    NodeMetrics(const NodeMetrics&) = delete;
    NodeMetrics& operator=(const NodeMetrics&) = delete;

    void addSource(std::unique_ptr<MetricsSource> source);

    // The exposition text of every family, as /metrics serves it.
    std::string scrape() const;

    // Listens on address and serves /metrics. Error: "listen tcp <address>: <cause>".
    Status serve(const std::string& address);
    uint16_t port() const;  // 0 when not serving
    void shutdown();        // idempotent

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Mesh peers, signals accepted, rejected (by reason) and contributed, remote ban reports.
std::unique_ptr<MetricsSource> meshMetricsSource(const MeshNode& mesh);

// The exchange client's figures: times of the last heartbeat, feed pull and publication, and
// feed records applied or refused.
std::unique_ptr<MetricsSource> exchangeMetricsSource(const ExchangeRuntime& exchange);

// Start-up: nothing when metrics_listen is empty; otherwise checks the setting and starts
// serving, ending the process with a "[METRICS] ..." line on failure.
std::unique_ptr<NodeMetrics> startMetrics(const Config& c, MetricsInputs in);

}  // namespace vg
