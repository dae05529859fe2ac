/*
 * Checks the JSON helpers against the output and error texts of Go's encoding/json. jsonString and
 * formatJsonNumber must reproduce Go's escaping and float text. JsonWriter builds compact or
 * indented documents through chained calls. parseJson returns a result that either holds an
 * nlohmann::json value or a message with line and column. The StrictRead fixture parses one
 * document per test and feeds it to the get* readers; each copies a matching value into the
 * caller's variable, leaves that variable alone when the key is absent or null, and otherwise
 * returns a Go-style unmarshal error. Writer output is also read back through parseJson, so the
 * writer's replacement of invalid UTF-8 and the parser's reading of it are tested together.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vg {
namespace {

using namespace std::string_literals;

TEST(JsonString, GoEscaping) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x00\x01\x1f"s, R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
        {"\xff", R"("\ufffd")"},
        {"x\xc3", R"("x\ufffd")"},                          // truncated at the end
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate: each byte replaced
        {"\xc0\x80", R"("\ufffd\ufffd")"},                  // overlong NUL
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a genuine U+FFFD passes through
    };
    // The expected text doubles as the failure message, since the loop carries no case index.
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.want;
}

// The expected strings follow Go's float formatting. Numbers print in plain decimal while the
// exponent lies between -7 and 21 exclusive, and in exponent form with an explicit + or - sign
// otherwise. The digits are always the shortest that read back to the same double. For example,
// 1.2345678901234568e20 keeps its 17 significant digits and is padded with zeros to
// 123456789012345680000.
TEST(JsonNumber, GoFloatFormatting) {
    struct Case {
        double in;
        const char* want;
    };
    const Case cases[] = {
        {1, "1"},
        {0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123456789, "123456789"},
        {1.0 / 3, "0.3333333333333333"},
        {1e20, "100000000000000000000"},
        {1.2345678901234568e20, "123456789012345680000"},
        {1e21, "1e+21"},
        {-1.5e21, "-1.5e+21"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {99.5, "99.5"},
        {123.456, "123.456"},
        {0.00123, "0.00123"},
        {1e15 + 0.5, "1000000000000000.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatJsonNumber(c.in), c.want) << c.want;
    // NaN and negative infinity have no JSON form, so both come out as the literal null.
    EXPECT_EQ(formatJsonNumber(std::nan("")), "null");
    EXPECT_EQ(formatJsonNumber(-std::numeric_limits<double>::infinity()), "null");
}

// Every call returns the writer, so one chain builds the whole document. key() names the next
// value and field() supplies key and value together. The writer inserts the commas between
// siblings itself.
TEST(JsonWriter, CompactDocument) {
    JsonWriter w;
    w.beginObject()
        .field("s", "a<b")
        .field("n", int64_t{-42})
        .field("u", uint64_t{18446744073709551615u})
        .field("w", 7u)
        .field("f", 0.5)
        .field("t", true)
        .key("nil").null()
        .key("list").stringArray({"x", "y"})
        .key("empty").stringArray({})
        .key("obj").beginObject().endObject()
        .key("arr").beginArray().beginObject().field("k", 1).endObject().value(2).endArray()
        .endObject();
    // The uint64 maximum is printed exactly in decimal, and field values still get the HTML-safe
    // escaping.
    EXPECT_EQ(w.str(),
              R"({"s":"a\u003cb","n":-42,"u":18446744073709551615,"w":7,"f":0.5,"t":true,"nil":null,)"
              R"("list":["x","y"],"empty":[],"obj":{},"arr":[{"k":1},2]})");
}

// A writer built with 2 indents two spaces per level and puts one space after each colon. Empty
// arrays and objects stay on one line as [] and {}.
TEST(JsonWriter, IndentMatchesMarshalIndent) {
    JsonWriter w(2);
    w.beginObject()
        .field("version", "v2")
        .key("list").stringArray({"a", "b"})
        .key("empty").stringArray({})
        .key("obj").beginObject().endObject()
        .key("nested").beginObject().field("n", 1).field("ok", false).endObject()
        .key("rows").beginArray().beginObject().field("a", 1).endObject().beginObject().endObject().endArray()
        .endObject();
    EXPECT_EQ(w.str(), R"({
  "version": "v2",
  "list": [
    "a",
    "b"
  ],
  "empty": [],
  "obj": {},
  "nested": {
    "n": 1,
    "ok": false
  },
  "rows": [
    {
      "a": 1
    },
    {}
  ]
})");
    // An empty array at the top level also collapses to [] with no newlines.
    JsonWriter top(2);
    top.beginArray().endArray();
    EXPECT_EQ(top.str(), "[]");
}

TEST(JsonWriter, RawIsCompactedEscapedAndIndented) {
    // The string value holds escaped quotes and a comma with spaces around it, so compacting that
    // ignored string boundaries would change it.
    const char* raw = " { \"a\" : [ 1 , 2 ] , \"b\" : \"<x> \\\"q\\\" , \" , \"c\": {}, \"d\": [ ] } ";
    JsonWriter c;
    c.beginObject().key("r").raw(raw).field("z", 1).endObject();
    EXPECT_EQ(c.str(), R"({"r":{"a":[1,2],"b":"\u003cx\u003e \"q\" , ","c":{},"d":[]},"z":1})");

    JsonWriter i(2);
    i.beginObject().key("r").raw(raw).endObject();
    EXPECT_EQ(i.str(), R"({
  "r": {
    "a": [
      1,
      2
    ],
    "b": "\u003cx\u003e \"q\" , ",
    "c": {},
    "d": []
  }
})");
}

// The \xff byte written into the value must read back as the UTF-8 bytes of U+FFFD. The newline in
// the key and the separator character must survive the round trip, and 1e-7, written in exponent
// form, must parse to the same double.
TEST(JsonWriter, OutputParsesBack) {
    JsonWriter w;
    w.beginObject().field("k\n", "\xff<\xe2\x80\xa8").field("d", 1e-7).endObject();
    auto j = parseJson(w.str());
    ASSERT_TRUE(j.isOk()) << j.message();
    EXPECT_EQ((*j)["k\n"], "\xef\xbf\xbd<\xe2\x80\xa8");
    EXPECT_DOUBLE_EQ((*j)["d"].get<double>(), 1e-7);
}

TEST(ParseJson, SyntaxErrorsArePlainSentencesWithLineAndColumn) {
    EXPECT_TRUE(parseJson(R"({"a":1})").isOk());
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid JSON at line 1, column 1: unexpected end of input; expected '[', '{', or a literal"},
        {"{\n  \"a\": }", "invalid JSON at line 2, column 8: unexpected '}'; expected '[', '{', or a literal"},
        {"{} 1", "invalid JSON at line 1, column 4: unexpected number literal; expected end of input"},
        {"{'a':1}", "invalid JSON at line 1, column 2: invalid literal; expected string literal"},
    };
    for (const auto& c : cases) {
        auto r = parseJson(c.text);
        ASSERT_FALSE(r.isOk()) << c.text;
        EXPECT_EQ(r.message(), c.message) << c.text;
    }
}

// Invalid UTF-8 and unpaired surrogates inside strings read as U+FFFD, as the writer emits them;
// valid pairs, other escapes and everything outside strings are left to the parser.
TEST(ParseJson, InvalidTextInStringsReadsAsReplacementCharacter) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string json;
        std::string want;
    } cases[] = {
        {"\"a\xff" "b\"", "a" + fffd + "b"},
        {"\"\xe2\x82\"", fffd + fffd},                   // truncated sequence: one per byte
        {"\"\xed\xa0\x80\"", fffd + fffd + fffd},         // an encoded surrogate
        {"\"x\\ud800y\"", "x" + fffd + "y"},               // lone high surrogate
        {"\"\\udc00\"", fffd},                             // lone low surrogate
        {"\"\\ud800\\u0041\"", fffd + "A"},              // high surrogate before a non-surrogate
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},  // a valid pair
        {"\"\\\\ud800\"", "\\ud800"},                  // an escaped backslash, not an escape
        {"\"caf\xc3\xa9 \xef\xbf\xbd\"", "caf\xc3\xa9 " + fffd},  // valid text untouched
    };
    for (const auto& c : cases) {
        auto r = parseJson(c.json);
        ASSERT_TRUE(r.isOk()) << c.json << ": " << r.message();
        EXPECT_EQ(r->get<std::string>(), c.want) << c.json;
    }
    EXPECT_EQ((*parseJson("{\"k\xff\":1}")).begin().key(), "k" + fffd);
    EXPECT_FALSE(parseJson("{\"a\":1}\xff").isOk()) << "outside strings a stray byte stays a syntax error";
    EXPECT_FALSE(parseJson("\"\\ud80\"").isOk()) << "a short escape stays a syntax error";
}

// Each test gets a fresh parse of this document. Beside one value of each type, it holds
// deliberate mismatches: a number stored as a string (numstr), a list with a non-string element
// and a map with a bool value.
class StrictRead : public ::testing::Test {
protected:
    nlohmann::json j = *parseJson(R"({
        "name": "node-a", "port": 8443, "big": 18446744073709551615, "neg": -7,
        "frac": 1.5, "whole_float": 2.0, "flag": true, "ratio": 0.25, "nothing": null,
        "list": ["a", null, "c"], "bad_list": ["a", 2], "labels": {"x": "1", "y": null},
        "bad_labels": {"x": true}, "obj": {}, "arr": [], "numstr": "8443"
    })");
};

TEST_F(StrictRead, AcceptsMatchingTypes) {
    std::string s = "keep";
    ASSERT_TRUE(getString(j, "Config", "name", s).isOk());
    EXPECT_EQ(s, "node-a");
    int64_t n = 0;
    ASSERT_TRUE(getInt(j, "Config", "port", n).isOk());
    EXPECT_EQ(n, 8443);
    ASSERT_TRUE(getInt(j, "Config", "neg", n).isOk());
    EXPECT_EQ(n, -7);
    bool b = false;
    ASSERT_TRUE(getBool(j, "Config", "flag", b).isOk());
    EXPECT_TRUE(b);
    double d = 0;
    ASSERT_TRUE(getDouble(j, "Config", "ratio", d).isOk());
    EXPECT_EQ(d, 0.25);
    ASSERT_TRUE(getDouble(j, "Config", "port", d).isOk());  // integers are valid float64s
    EXPECT_EQ(d, 8443);

    // A list read replaces the whole vector, so "old" is gone, and null elements become empty
    // strings.
    std::vector<std::string> list{"old"};
    ASSERT_TRUE(getStringList(j, "Config", "list", list).isOk());
    EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
    ASSERT_TRUE(getStringList(j, "Config", "arr", list).isOk());
    EXPECT_TRUE(list.empty());

    // A map read merges into the existing entries: keep survives, x is overwritten and the null
    // under y becomes an empty string.
    std::map<std::string, std::string> m{{"keep", "k"}, {"x", "old"}};
    ASSERT_TRUE(getStringMap(j, "Config", "labels", m).isOk());
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"keep", "k"}, {"x", "1"}, {"y", ""}}));
}

// A missing key and a key holding null are treated alike by all six readers: success, with the
// target left unchanged.
TEST_F(StrictRead, AbsentAndNullLeaveValues) {
    std::string s = "default";
    int64_t n = 5;
    bool b = true;
    double d = 1.5;
    std::vector<std::string> l{"x"};
    std::map<std::string, std::string> m{{"a", "b"}};
    for (const char* key : {"missing", "nothing"}) {
        EXPECT_TRUE(getString(j, "Config", key, s).isOk());
        EXPECT_TRUE(getInt(j, "Config", key, n).isOk());
        EXPECT_TRUE(getBool(j, "Config", key, b).isOk());
        EXPECT_TRUE(getDouble(j, "Config", key, d).isOk());
        EXPECT_TRUE(getStringList(j, "Config", key, l).isOk());
        EXPECT_TRUE(getStringMap(j, "Config", key, m).isOk());
    }
    EXPECT_EQ(s, "default");
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(b);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(l, std::vector<std::string>{"x"});
    EXPECT_EQ(m.size(), 1u);
}

// The second argument is the dotted struct path placed before the key in the message. Integer
// reads refuse fractional numbers, whole floats such as 2.0 (shown as 2) and values beyond int64
// range, and quote the number. Other mismatches name only the JSON kind. An element error inside a
// list or map names the element's kind and the element type string, not the container type.
TEST_F(StrictRead, WrongTypesGiveGoMessages) {
    std::string s;
    int64_t n = 0;
    bool b = false;
    double d = 0;
    std::vector<std::string> l;
    std::map<std::string, std::string> m;
    struct Case {
        Status st;
        const char* want;
    };
    const std::string p = "json: cannot unmarshal ";
    const Case cases[] = {
        {getString(j, "Config", "port", s), "number into Go struct field Config.port of type string"},
        {getString(j, "Config.security", "list", s),
         "array into Go struct field Config.security.list of type string"},
        {getInt(j, "Config", "numstr", n), "string into Go struct field Config.numstr of type int64"},
        {getInt(j, "Config", "frac", n), "number 1.5 into Go struct field Config.frac of type int64"},
        {getInt(j, "Config", "whole_float", n), "number 2 into Go struct field Config.whole_float of type int64"},
        {getInt(j, "Config", "big", n),
         "number 18446744073709551615 into Go struct field Config.big of type int64"},
        {getInt(j, "Config", "flag", n), "bool into Go struct field Config.flag of type int64"},
        {getBool(j, "Config", "name", b), "string into Go struct field Config.name of type bool"},
        {getBool(j, "Config", "obj", b), "object into Go struct field Config.obj of type bool"},
        {getDouble(j, "Config", "numstr", d), "string into Go struct field Config.numstr of type float64"},
        {getStringList(j, "Config", "name", l), "string into Go struct field Config.name of type []string"},
        {getStringList(j, "Config", "bad_list", l), "number into Go struct field Config.bad_list of type string"},
        {getStringMap(j, "Config", "list", m), "array into Go struct field Config.list of type map[string]string"},
        {getStringMap(j, "Config", "bad_labels", m), "bool into Go struct field Config.bad_labels of type string"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.st.isOk()) << c.want;
        EXPECT_EQ(c.st.message(), p + c.want);
    }
    EXPECT_EQ(n, 0);  // failed reads leave the target alone
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace vg
