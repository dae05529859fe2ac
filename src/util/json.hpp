// JSON: one exact encoder for every byte the node writes, and strict typed reading.
//
// Writing: JsonWriter produces compact JSON with keys in the order they are written and Go's
// encoding/json escaping: '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd, \" \\ \b \f \n \r \t and other control bytes as \u00XX (Go 1.22+).
// Doubles are printed as Go prints float64 (shortest round-trip; integral values without
// ".0"; exponent form for |x| < 1e-6 or >= 1e21, e.g. 1e+21, 1e-7: Go drops the exponent's
// leading zero). NaN and infinities, which Go refuses to encode, are written as null.
// raw() re-emits its text as Go does a RawMessage: compacted (or indented in indent mode)
// with the same escaping of < > & U+2028 U+2029; the text must be valid JSON.
//
// Reading: nlohmann::json parses; the get* helpers refuse a wrong type or a fraction where an
// integer is wanted, with Go-like messages, e.g.
//   "json: cannot unmarshal string into Go struct field Config.web_port of type int64"
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vg {

class JsonWriter {
public:
    // indent > 0 gives Go's json.MarshalIndent layout with that many blanks per level
    // (newline after '{' '[' and ',', ": " between key and value, empty {} and [] kept tight).
    explicit JsonWriter(int indent = 0) : indent_(indent) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);
    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    JsonWriter& value(int64_t n);
    JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
    JsonWriter& value(uint64_t n);
    JsonWriter& value(unsigned n) { return value(static_cast<uint64_t>(n)); }
    JsonWriter& value(double d);
    JsonWriter& null();
    JsonWriter& raw(std::string_view json);  // an already-encoded value
    // Convenience: key then value.
    template <class V>
    JsonWriter& field(std::string_view k, const V& v) { key(k); return value(v); }
    JsonWriter& stringArray(const std::vector<std::string>& v);  // [] for empty

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void beforeValue();
    void newline();
    std::string out_;
    int indent_;
    int depth_ = 0;
    bool needComma_ = false;
    bool afterKey_ = false;
    bool emptyContainer_ = false;
};

// Appends s as a JSON string literal with the escaping described above.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);
// Go's float64 formatting for JSON.
std::string formatJsonNumber(double d);

// Parses text. Inside strings, invalid UTF-8 and unpaired surrogate escapes read as U+FFFD, as
// the writer emits them; only syntax errors fail, with a message naming line and column:
//   "invalid JSON at line 2, column 9: unexpected '}'; expected string literal"
Result<nlohmann::json> parseJson(std::string_view text);
// The text as parseJson reads it: nullopt when it needs no replacement, else the copy with
// U+FFFD in place of invalid UTF-8 and unpaired surrogate escapes inside strings.
std::optional<std::string> withReplacementCharacters(std::string_view text);
// The JSON kind as Go's decoder names it in messages: "bool", "number", "string", ...
const char* jsonKindName(const nlohmann::json& v);

// Strict typed reads of j[key] for a record named `where` (used in messages). An absent key
// or a null leaves out unchanged and succeeds. A present value of the wrong type fails.
Status getString(const nlohmann::json& j, std::string_view where, std::string_view key, std::string& out);
Status getBool(const nlohmann::json& j, std::string_view where, std::string_view key, bool& out);
Status getInt(const nlohmann::json& j, std::string_view where, std::string_view key, int64_t& out);
Status getDouble(const nlohmann::json& j, std::string_view where, std::string_view key, double& out);
Status getStringList(const nlohmann::json& j, std::string_view where, std::string_view key,
                     std::vector<std::string>& out);
// Pairs are merged into out, as Go decodes into an existing map.
Status getStringMap(const nlohmann::json& j, std::string_view where, std::string_view key,
                    std::map<std::string, std::string>& out);

}  // namespace vg
