/*
 * Serialises an Event field by field through JsonWriter. eventJson wraps writeEventJson with a
 * writer of its own and returns the finished text.
 */
#include "detect/event_json.hpp"

namespace vg {

void writeEventJson(JsonWriter& w, const Event& e, const std::optional<EventLabels>& labels) {
    w.beginObject();
    w.field("timestamp", e.timestamp)
        .field("attacker", e.attacker)
        .field("target_ip", e.target_ip)
        .field("target", e.target)
        .field("service", e.service)
        .field("node", e.node)
        .field("type", e.type)
        .field("payload", e.payload)
        .field("entropy", e.entropy)
        .field("interface", e.interface)
        .field("ja4", e.ja4);
    // Each label key is written only when labels is set, directly after its fingerprint. Output
    // without labels has the same keys except those two.
    if (labels) w.field("ja4_label", labels->ja4_label);
    w.field("ja3", e.ja3);
    if (labels) w.field("ja3_label", labels->ja3_label);
    w.field("tls_fingerprint_family", e.tls_fingerprint_family)
        .field("tls_fingerprint_version", e.tls_fingerprint_version)
        .field("tls_fingerprint_confidence", e.tls_fingerprint_confidence);
    w.endObject();
}

std::string eventJson(const Event& e, const std::optional<EventLabels>& labels) {
    JsonWriter w;
    writeEventJson(w, e, labels);
    return w.take();
}

}  // namespace vg
