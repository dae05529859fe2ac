// An Event as JSON, keys in the record's fixed order. The console's event view is the same
// object with a label after "ja4" and after "ja3"; pass labels to get that form.
#pragma once

#include <optional>
#include <string>

#include "core/event.hpp"
#include "util/json.hpp"

namespace vg {

struct EventLabels {
    std::string ja4_label;
    std::string ja3_label;
};

// Writes one JSON object (beginObject … endObject) into w.
void writeEventJson(JsonWriter& w, const Event& e, const std::optional<EventLabels>& labels = std::nullopt);
std::string eventJson(const Event& e, const std::optional<EventLabels>& labels = std::nullopt);

}  // namespace vg
