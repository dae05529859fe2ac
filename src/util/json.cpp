/*
 * Produces JSON text byte for byte as Go's encoding/json would, and reads JSON strictly through
 * nlohmann::json. On the write side, appendJsonString and formatJsonNumber make the escaped
 * strings and number text that JsonWriter's value methods append. JsonWriter tracks depth, comma
 * and key state, so calls made in document order (beginObject, key, value, ..., endObject) give
 * compact or indented output; raw() re-lays an already-encoded value through appendRaw. On the
 * read side, parseJson first rewrites invalid UTF-8 and lone surrogate escapes inside strings to
 * U+FFFD, then parses, turning library exceptions into short line-and-column messages. The get*
 * helpers check one key's type and word mismatches as Go's decoder does.
 */
#include "util/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace vg {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Starts a new line indented by indent blanks per depth level, e.g. indent 2 at depth 3 gives six
// blanks. Every caller checks indent first, so compact output never gets a newline.
void appendIndent(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Copies an already-encoded value the way Go re-emits a RawMessage: insignificant white space
// dropped, '<' '>' '&' and U+2028/U+2029 inside strings escaped, and, when indenting, laid out
// like the rest of the document. The text is trusted to be valid JSON.
void appendRaw(std::string& out, std::string_view json, int indent, int depth) {
    // White space is dropped and layout applied only while outside a string literal.
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            // A backslash and the byte after it are copied as one pair, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < json.size()) {
                out += c;
                out += json[++i];
            } else if (c == '"') {
                out += c;
                inString = false;
            } else if (c == '<' || c == '>' || c == '&') {
                out += "\\u00";
                out += kHex[static_cast<unsigned char>(c) >> 4];
                out += kHex[c & 0xF];
            } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                       (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
                // U+2028 and U+2029 are the UTF-8 sequences E2 80 A8 and E2 80 A9; the escape
                // replaces all three bytes and i skips the two trailing ones.
                out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                out += c;
            }
            continue;
        }
        switch (c) {
            case ' ': case '\t': case '\n': case '\r':
                break;
            case '"':
                out += c;
                inString = true;
                break;
            case '{': case '[': {
                out += c;
                // Looks past white space for the matching close, so "[ ]" comes out as "[]" even
                // when indenting and depth is left unchanged.
                size_t j = json.find_first_not_of(" \t\n\r", i + 1);
                char close = c == '{' ? '}' : ']';
                if (j != std::string_view::npos && json[j] == close) {
                    out += close;  // empty containers stay tight
                    i = j;
                } else {
                    ++depth;
                    if (indent) appendIndent(out, indent, depth);
                }
                break;
            }
            case '}': case ']':
                // Depth drops before the newline so the closing bracket lines up with the line
                // that opened its container.
                --depth;
                if (indent) appendIndent(out, indent, depth);
                out += c;
                break;
            case ',':
                out += c;
                if (indent) appendIndent(out, indent, depth);
                break;
            case ':':
                out += c;
                if (indent) out += ' ';
                break;
            default:
                out += c;
        }
    }
}

// Joins record name and key as Go prints a field path, e.g. "Config" and "web_port" give
// "Config.web_port".
std::string field(std::string_view where, std::string_view key) {
    std::string f(where);
    f += '.';
    f += key;
    return f;
}

Error unmarshalError(std::string_view found, std::string_view where, std::string_view key,
                     std::string_view goType) {
    std::string m = "json: cannot unmarshal ";
    m += found;
    m += " into Go struct field ";
    m += field(where, key);
    m += " of type ";
    m += goType;
    return Error{std::move(m)};
}


// Renders the offending number for an unmarshal message. Integers go through their own type so
// every digit is kept, e.g. 18446744073709551615. A non-finite double, which formatJsonNumber
// would print as null, becomes "1e+309", "-1e+309" or "NaN" instead.
std::string numberText(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    double d = v.get<double>();
    if (!std::isfinite(d)) return d > 0 ? "1e+309" : d < 0 ? "-1e+309" : "NaN";
    return formatJsonNumber(d);
}

// j[key] when present and not null.
const nlohmann::json* present(const nlohmann::json& j, std::string_view key) {
    // A j that is not an object makes every key read as absent.
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

namespace {
// Bytes that stand for themselves: printable ASCII other than the escaped five.
constexpr std::array<bool, 256> kPlainByte = [] {
    // Built at compile time: 0x20..0x7F are marked plain, then the five escaped characters are
    // cleared. Control bytes and every byte >= 0x80 stay false and stop a run.
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x80; ++b) t[b] = true;
    for (unsigned char b : {'"', '\\', '<', '>', '&'}) t[b] = false;
    return t;
}();
}  // namespace

// Alternates between copying a run of plain bytes in one append and handling the single byte or
// UTF-8 sequence that ended the run.
void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Copy a run of plain bytes at once; only what follows it needs a look.
        size_t end = i;
        while (end < s.size() && kPlainByte[static_cast<unsigned char>(s[end])]) ++end;
        out.append(s.data() + i, end - i);
        i = end;
        if (i == s.size()) break;
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&':
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                    break;
                default:
                    if (b < 0x20) {
                        out += "\\u00";
                        out += kHex[b >> 4];
                        out += kHex[b & 0xF];
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        DecodedRune d = decodeRune(s.substr(i));
        if (d.rune == 0xFFFD && d.size == 1) {
            out += "\\ufffd";
        } else if (d.rune == 0x2028 || d.rune == 0x2029) {
            out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, d.size));
        }
        i += d.size;
    }
    out += '"';
}

std::string jsonString(std::string_view s) {
    std::string out;
    // Two extra bytes for the quotes; escapes can still make the string grow past this.
    out.reserve(s.size() + 2);
    appendJsonString(out, s);
    return out;
}

std::string formatJsonNumber(double d) {
    if (!std::isfinite(d)) return "null";  // JSON has no NaN or infinity; see json.hpp
    char buf[64];
    double a = std::fabs(d);
    // Zero is excluded so 0 and -0 take the fixed path. For example 1e21 and 5e-7 print in
    // exponent form, while 1e20 prints as 100000000000000000000.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // Scientific to_chars without a precision gives the shortest digits that read back as the
        // same double.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        size_t n = static_cast<size_t>(r.ptr - buf);
        // Go trims one leading zero of a negative exponent: e-07 → e-7 (but keeps e+21).
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            buf[n - 2] = buf[n - 1];
            --n;
        }
        return std::string(buf, n);
    }
    // Go's 'f' with the shortest digits: take those digits from the scientific form and place
    // the point ourselves (fixed to_chars would print 1.2345678901234568e20 exactly instead).
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    if (es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    // A negative exponent puts -exp-1 zeros after "0.", e.g. 1.5e-03 gives digits "15" and
    // "0.0015".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
        // The point falls inside the digits, e.g. "12345" with exp 2 gives "123.45".
        out.append(digits, 0, static_cast<size_t>(exp) + 1);
        out += '.';
        out.append(digits, static_cast<size_t>(exp) + 1);
    }
    return out;
}

void JsonWriter::newline() { appendIndent(out_, indent_, depth_); }

// Writes the separator owed before a value and marks the enclosing container non-empty. Right
// after a key nothing is written, because key() already wrote its comma and newline. At depth 0
// nothing is written either, so a top-level value starts the output bare.
void JsonWriter::beforeValue() {
    emptyContainer_ = false;
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ > 0) {
        if (needComma_) out_ += ',';
        if (indent_) newline();
    }
}

// needComma_ is cleared so the first member gets no comma; emptyContainer_ is set so an endObject
// that follows at once writes {} with no newline.
JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    out_ += '{';
    ++depth_;
    needComma_ = false;
    emptyContainer_ = true;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    // Depth drops before the newline so the brace aligns with its opener; needComma_ is set so a
    // following sibling gets a comma.
    --depth_;
    if (indent_ && !emptyContainer_) newline();
    out_ += '}';
    needComma_ = true;
    emptyContainer_ = false;
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_ += '[';
    ++depth_;
    needComma_ = false;
    emptyContainer_ = true;
    return *this;
}

// Mirrors endObject for arrays.
JsonWriter& JsonWriter::endArray() {
    --depth_;
    if (indent_ && !emptyContainer_) newline();
    out_ += ']';
    needComma_ = true;
    emptyContainer_ = false;
    return *this;
}

// Does its own separator work instead of calling beforeValue, then sets afterKey_ so the value
// that follows adds no comma or newline of its own.
JsonWriter& JsonWriter::key(std::string_view k) {
    if (needComma_) out_ += ',';
    if (indent_) newline();
    appendJsonString(out_, k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
    needComma_ = false;
    emptyContainer_ = false;
    return *this;
}

// Every value method follows the same pattern: separator, text, then needComma_ so the next
// sibling or key is preceded by a comma.
JsonWriter& JsonWriter::value(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
    beforeValue();
    out_ += std::to_string(n);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(uint64_t n) {
    beforeValue();
    out_ += std::to_string(n);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(double d) {
    beforeValue();
    out_ += formatJsonNumber(d);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    beforeValue();
    // The current depth is passed by value, so indented raw content continues the writer's layout
    // without changing depth_.
    appendRaw(out_, json, indent_, depth_);
    needComma_ = true;
    return *this;
}

// An empty vector gives [] because endArray still sees emptyContainer_ set.
JsonWriter& JsonWriter::stringArray(const std::vector<std::string>& v) {
    beginArray();
    for (const auto& s : v) value(std::string_view(s));
    return endArray();
}

const char* jsonKindName(const nlohmann::json& v) {
    // Integer, unsigned and floating values all fall to the default and report "number", as does
    // any other type.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "number";
    }
}

namespace {

// Gives -1 for a byte that is not a hex digit in either case.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the \uXXXX escape at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = hexDigit(text[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

bool needsReplacement(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) return true;
        if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
    }
    return false;
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing
// object key - invalid literal; last read: '{''; expected string literal" becomes
// "invalid JSON at line 1, column 2: invalid literal; expected string literal".
std::string syntaxErrorText(const nlohmann::json::exception& e) {
    const std::string what = e.what();
    const size_t at = what.find(" at line ");
    const size_t colon = at == std::string::npos ? std::string::npos : what.find(": ", at);
    // With no " at line " followed by ": ", only the "[json.exception...] " tag is removed from
    // the library text.
    if (colon == std::string::npos) {
        const size_t tag = what.find("] ");
        return "invalid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
    }
    std::string cause = what.substr(colon + 2);
    // Drops the context before " - ", such as "syntax error while parsing object key".
    if (const size_t dash = cause.find(" - "); dash != std::string::npos) cause.erase(0, dash + 3);
    // The raw token the lexer stopped at goes; what was expected stays.
    if (const size_t last = cause.find("; last read: '"); last != std::string::npos) {
        const size_t expected = cause.rfind("'; expected ");
        // Erases from "; last read: '" up to the quote before "; expected", so "; expected ..."
        // remains; with no expected part, the rest of the message goes.
        cause.erase(last, expected != std::string::npos && expected >= last ? expected + 1 - last : std::string::npos);
    }
    return "invalid JSON" + what.substr(at, colon - at) + ": " + cause;
}

}  // namespace

// One pass that tracks whether it is inside a string literal. Outside, bytes are copied unchanged
// and only a quote changes the state. Inside, escapes are taken as whole units so an escaped quote
// never ends the string.
std::optional<std::string> withReplacementCharacters(std::string_view text) {
    if (!needsReplacement(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 16);
    bool inString = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        // True outside strings and at a closing quote; the next assignment switches the state off
        // at a closing quote and on at an opening one.
        if (!inString || c == '"') {
            if (u >= 0x80) {
                // Outside strings a non-ASCII byte is a syntax error: keep it for the parser.
                out += c;
                ++i;
                continue;
            }
            inString = inString ? false : c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '\\') {
            const int unit = escapedUnit(text, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const int low = escapedUnit(text, i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(text.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // A low surrogate with no high surrogate before it.
                out += "\\ufffd";
                i += 6;
            } else if (unit >= 0) {
                out.append(text.substr(i, 6));
                i += 6;
            } else {
                out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));  // the parser judges it
                i += 2;
            }
            continue;
        }
        if (u < 0x80) {
            out += c;
            ++i;
            continue;
        }
        const DecodedRune d = decodeRune(text.substr(i));
        // Each invalid byte becomes the raw three-byte encoding of U+FFFD; the text is raw string
        // content here, so no escape is needed.
        if (d.rune == 0xFFFD && d.size == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(i, d.size));
        i += d.size;
    }
    return out;
}

Result<nlohmann::json> parseJson(std::string_view text) {
    // Parses the rewritten copy when one was made, else the original view; any nlohmann exception
    // becomes an Error worded by syntaxErrorText.
    const auto replaced = withReplacementCharacters(text);
    try {
        return nlohmann::json::parse(replaced ? std::string_view(*replaced) : text);
    } catch (const nlohmann::json::exception& e) {
        return Error{syntaxErrorText(e)};
    }
}

// The pattern shared by the get* helpers: an absent or null key leaves out as it was and succeeds,
// and a wrong kind is named as Go's decoder names what it found.
Status getString(const nlohmann::json& j, std::string_view where, std::string_view key, std::string& out) {
    const auto* v = present(j, key);
    if (!v) return Status::ok();
    if (!v->is_string()) return unmarshalError(jsonKindName(*v), where, key, "string");
    out = v->get<std::string>();
    return Status::ok();
}

Status getBool(const nlohmann::json& j, std::string_view where, std::string_view key, bool& out) {
    const auto* v = present(j, key);
    if (!v) return Status::ok();
    if (!v->is_boolean()) return unmarshalError(jsonKindName(*v), where, key, "bool");
    out = v->get<bool>();
    return Status::ok();
}

Status getInt(const nlohmann::json& j, std::string_view where, std::string_view key, int64_t& out) {
    const auto* v = present(j, key);
    if (!v) return Status::ok();
    if (!v->is_number()) return unmarshalError(jsonKindName(*v), where, key, "int64");
    // A float is refused even when it is whole, e.g. 3.0 gives "json: cannot unmarshal number 3
    // into Go struct field X.k of type int64". So is an unsigned value above INT64_MAX, such as
    // 9223372036854775808, which keeps every digit in the message.
    if (v->is_number_float() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return unmarshalError("number " + numberText(*v), where, key, "int64");
    }
    out = v->get<int64_t>();
    return Status::ok();
}

Status getDouble(const nlohmann::json& j, std::string_view where, std::string_view key, double& out) {
    const auto* v = present(j, key);
    if (!v) return Status::ok();
    if (!v->is_number()) return unmarshalError(jsonKindName(*v), where, key, "float64");
    double d = v->get<double>();
    // A non-finite value is refused, and numberText renders it for the message.
    if (!std::isfinite(d)) return unmarshalError("number " + numberText(*v), where, key, "float64");
    out = d;
    return Status::ok();
}

Status getStringList(const nlohmann::json& j, std::string_view where, std::string_view key,
                     std::vector<std::string>& out) {
    const auto* v = present(j, key);
    if (!v) return Status::ok();
    if (!v->is_array()) return unmarshalError(jsonKindName(*v), where, key, "[]string");
    // Built in a local vector so that a failure part-way leaves out untouched.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
        if (e.is_null()) {
            list.emplace_back();  // null leaves the element at its zero value
        } else if (!e.is_string()) {
            return unmarshalError(jsonKindName(e), where, key, "string");
        } else {
            list.push_back(e.get<std::string>());
        }
    }
    out = std::move(list);
    return Status::ok();
}

Status getStringMap(const nlohmann::json& j, std::string_view where, std::string_view key,
                    std::map<std::string, std::string>& out) {
    const auto* v = present(j, key);
    if (!v) return Status::ok();
    if (!v->is_object()) return unmarshalError(jsonKindName(*v), where, key, "map[string]string");
    // Go merges decoded pairs into an existing map, so entries already there survive; a
    // failure part-way leaves the map unchanged here.
    std::map<std::string, std::string> merged = out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->is_null()) {
            // A null value stores an empty string for its key and overwrites any entry already
            // there.
            merged[it.key()] = "";
        } else if (!it->is_string()) {
            return unmarshalError(jsonKindName(*it), where, key, "string");
        } else {
            merged[it.key()] = it->get<std::string>();
        }
    }
    out = std::move(merged);
    return Status::ok();
}

}  // namespace vg
