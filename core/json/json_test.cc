/*
 * Unit tests for the JSON reader, writer, object index and typed records. Table-driven tests pin
 * exact compact output and exact error messages, with line and column. Randomized tests use a
 * small shift-and-xor generator to check parse() in three ways: against an independent UTF-8
 * checker, against a generator that spells random values in varied JSON forms, and against a
 * byte-by-byte escape spelling. A thread test races the first lookups on fresh copies of one large
 * object. The last section reads a struct, an enum variant and floats through record.h's readers,
 * both from a parsed Value and straight from text.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json/py_layout.h"
#include "core/json/record.h"

namespace kelavant::json {
namespace {

// Parses with the default key rule and returns the compact text, or "ERROR " plus the message, so
// each row can compare success and failure as one string.
std::string RoundTrip(std::string_view text) {
  Result<Value> v = parse(text);
  if (!v.ok()) return "ERROR " + v.error().message();
  return write(*v);
}

// Each row is input text and the exact compact text written back. The rows pin which number kind
// is chosen (2^64−1 stays an integer, one more becomes a double), the shortest double spelling,
// escape decoding, and the duplicate-key rule that keeps the first position and the last value.
TEST(JsonParse, CompactRoundTrips) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\n[1, -2, 3.5]\n", "[1,-2,3.5]"},
      {"{\"b\": 1, \"a\": [ {} , [] ]}", "{\"b\":1,\"a\":[{},[]]}"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e2", "100.0"},
      {"5.0", "5.0"},
      {"-0", "-0.0"},
      {"\"a\\u00e9\\n\\\"\\\\\\u0001\"", "\"a\xc3\xa9\\n\\\"\\\\\\u0001\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      // A repeated key keeps its first position and its last value.
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"{\"a\":1,\"\\u0061\":2}", "{\"a\":2}"},
      {" [ 1 , { \"a\" : null } , [ ] ] ", "[1,{\"a\":null},[]]"},
      {"[[[\"\"]]]", "[[[\"\"]]]"},
      // Integers at the limits of u64 and i64, and just past them.
      {"0", "0"},
      {"-1", "-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"-123456789012345678901234567890", "-1.2345678901234568e+29"},
      // Fractions and exponents are doubles, correctly rounded.
      {"-0.0", "-0.0"},
      {"-0e5", "-0.0"},
      {"0e0", "0.0"},
      {"1E2", "100.0"},
      {"1e+2", "100.0"},
      {"1e-2", "0.01"},
      {"-1.25E-3", "-0.00125"},
      {"0.1", "0.1"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9e-324", "5e-324"},
      {"10000000000000000000000e-22", "1.0"},
      // Too small for a double: a signed zero, as every reader does.
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"-0.001e-321", "-0.0"},
      {"0.000000000000000000000000000000001e-999999999999999999999", "0.0"},
      // Escapes.
      {"\"\\/\\b\\f\\r\\t\"", "\"/\\b\\f\\r\\t\""},
      {"\"\\u0000\\u001F\\u0020\"", "\"\\u0000\\u001f \""},
      {"\"\\uD834\\uDD1E\\u00E9\\u20ac\\uFFFF\"",
       "\"\xf0\x9d\x84\x9e\xc3\xa9\xe2\x82\xac\xef\xbf\xbf\""},
      {"\"\\udbff\\udfff\"", "\"\xf4\x8f\xbf\xbf\""},
      {"\"a\\nb\\\\c\"", "\"a\\nb\\\\c\""},
      // Raw UTF-8 at the edges of each sequence length, and DEL.
      {"\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"",
       "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\""},
      {"\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\x7f\"", "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\x7f\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(RoundTrip(r.in), r.out);
  }
}

// Each row is malformed text and the exact message parse() gives. Columns count characters, not
// bytes, and point at the first offending character; for EOF errors they point one past the end,
// e.g. "{" fails at column 2.
TEST(JsonParse, RejectsMalformedText) {
  struct Row {
    std::string_view in;
    const char* message;
  } rows[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"[", "EOF while parsing a value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trux", "expected value at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"truex", "trailing characters at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      // Only space, tab, line feed and carriage return are white space.
      {"\v1", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"[1\xc2\xa0]", "expected `,` or `]` at line 1 column 3"},
      {"\xc3\xa9", "expected value at line 1 column 1"},
      // Numbers.
      {"01", "invalid number (leading zero) at line 1 column 2"},
      {"-01", "invalid number (leading zero) at line 1 column 3"},
      {"00", "invalid number (leading zero) at line 1 column 2"},
      {"1.", "EOF while parsing a number at line 1 column 3"},
      {"[1.]", "invalid number (expected a digit after `.`) at line 1 column 4"},
      {"1.e5", "invalid number (expected a digit after `.`) at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"- 1", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a number at line 1 column 3"},
      {"1e+", "EOF while parsing a number at line 1 column 4"},
      {"1ex", "invalid number (expected a digit in the exponent) at line 1 column 3"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1.5e99999999999999999999]", "number out of range at line 1 column 2"},
      {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000",
       "number out of range at line 1 column 1"},
      {"0.001e312", "number out of range at line 1 column 1"},
      // Comments and other quotes.
      {"'a'", "expected value at line 1 column 1"},
      {"[1] // c", "trailing characters at line 1 column 5"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      // Escapes.
      {"\"\\ud800\"", "invalid unicode code point (lone surrogate) at line 1 column 2"},
      {"\"\\udc00\"", "invalid unicode code point (lone surrogate) at line 1 column 2"},
      {"\"\\uDBFFx\"", "invalid unicode code point (lone surrogate) at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point (lone surrogate) at line 1 column 2"},
      {"\"\\ud800\\ud800\"", "invalid unicode code point (lone surrogate) at line 1 column 2"},
      {"\"\\ud800\\n\"", "invalid unicode code point (lone surrogate) at line 1 column 2"},
      {"\"\\ud800\\uzzzz\"", "invalid \\u escape at line 1 column 8"},
      {"\"\\u12\"", "invalid \\u escape at line 1 column 2"},
      {"\"\\u12g4\"", "invalid \\u escape at line 1 column 2"},
      {"\"\\u+123\"", "invalid \\u escape at line 1 column 2"},
      {"\"\\x41\"", "invalid escape at line 1 column 3"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 6"},
      // Control characters must be escaped.
      {"\"\x01\"", "control character in string at line 1 column 2"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {"\"\n\"", "control character in string at line 1 column 2"},
      {"\"\x1f\"", "control character in string at line 1 column 2"},
      {std::string_view("\"\0\"", 3), "control character in string at line 1 column 2"},
      // Malformed UTF-8: stray continuation bytes, overlong forms, encoded
      // surrogates, code points above U+10FFFF, cut-short sequences.
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xfe\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"a\xbf\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xc3\xa9\xa9\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc1\xbf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe0\x80\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe0\x9f\xbf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xbf\xbf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf0\x80\x80\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf0\x8f\xbf\xbf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf8\x88\x80\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc3\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf0\x9f\x98\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x28\xa1\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc3", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf0\x9f\x98", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc3\xa9\xc3\"", "invalid UTF-8 in string at line 1 column 3"},
      {"{\"\xff\":1}", "invalid UTF-8 in string at line 1 column 3"},
      // Lines and columns: columns count characters, the first error wins.
      {"{\n  \"a\": tru\n}", "expected value at line 2 column 11"},
      {"[\"\xc3\xa9\" x]", "expected `,` or `]` at line 1 column 6"},
      {"[\r\n1,\r\n\"\\q\"]", "invalid escape at line 3 column 3"},
      {"[1,]\"\xff\"", "trailing comma at line 1 column 4"},
      {"[\"\xff\", 1,]", "invalid UTF-8 in string at line 1 column 3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Result<Value> v = parse(r.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), VantError::Kind::kJson);
    EXPECT_EQ(v.error().message(), r.message);
    // The same error in a text long enough for the vector paths, after a
    // string of mixed ASCII and UTF-8.
    if (r.in.empty() || r.in.front() != '"' || std::string_view(r.message).starts_with("EOF")) {
      continue;
    }
    // Each piece is 11 bytes of ASCII and multibyte text, so 20 pieces put 220 bytes of valid
    // string before the row's text.
    std::string padded = "[\"";
    for (int i = 0; i < 20; ++i) padded += "ab\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80";
    padded += "\",";
    padded += r.in;
    padded += "]";
    Result<Value> w = parse(padded);
    ASSERT_FALSE(w.ok());
    // Only the message before " at line" is compared, because the padding moves the error's column
    // away from the row's.
    const std::string& m = w.error().message();
    EXPECT_EQ(m.substr(0, m.find(" at line")),
              std::string_view(r.message).substr(0, std::string_view(r.message).find(" at line")));
  }
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
  Result<Value> v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v.ok());
  // Only checks that some position is named; the table above pins exact positions.
  EXPECT_NE(v.error().message().find("line "), std::string::npos) << v.error().message();
}

// Integers without a fraction or exponent stay kU64 up to 2^64−1 and become kI64 when negative,
// down to −2^63; anything past those becomes kF64. "-0" is a double, so its sign survives. Any
// '.', 'e' or 'E' forces a double, even for an integral value such as "1e0".
TEST(JsonParse, NumbersKeepTheirKind) {
  struct Row {
    const char* in;
    Type type;
    const char* out;
  } rows[] = {
      {"0", Type::kU64, "0"},
      {"18446744073709551615", Type::kU64, "18446744073709551615"},
      {"18446744073709551616", Type::kF64, "1.8446744073709552e+19"},
      {"99999999999999999999", Type::kF64, "1e+20"},
      {"-1", Type::kI64, "-1"},
      {"-9223372036854775808", Type::kI64, "-9223372036854775808"},
      {"-9223372036854775809", Type::kF64, "-9.223372036854776e+18"},
      {"-18446744073709551615", Type::kF64, "-1.8446744073709552e+19"},
      {"-0", Type::kF64, "-0.0"},
      {"1.0", Type::kF64, "1.0"},
      {"1e0", Type::kF64, "1.0"},
      {"-5E-0", Type::kF64, "-5.0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Result<Value> v = parse(r.in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->type(), r.type);
    EXPECT_EQ(write(*v), r.out);
  }
}

TEST(JsonParse, ValuesRecordTheOffsetJustPastTheirText) {
  const std::string text =
      " {\"a\": [1, -2.5e1 , \"x\\\"y\", true,null, {} ],\n \"b\": false, \"c\": \"\xc3\xa9\"} ";
  // Offset just past the first occurrence of a token. Each token is chosen to occur first where
  // its value ends, e.g. "[1" marks the end of the array's first element.
  auto end_of = [&](std::string_view token) { return text.find(token) + token.size(); };
  Result<Value> v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The root value ends before the single trailing space, so its offset is size − 1 rather than
  // the text's length.
  EXPECT_EQ(v->offset(), text.size() - 1);
  const Value* a = v->find("a");
  ASSERT_NE(a, nullptr);
  // An array's offset is just past its closing bracket, found here as the first "} ]".
  EXPECT_EQ(a->offset(), end_of("} ]"));
  const Array& items = a->as_array();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].offset(), end_of("[1"));
  EXPECT_EQ(items[1].offset(), end_of("-2.5e1"));
  EXPECT_EQ(items[2].offset(), end_of("\"x\\\"y\""));
  EXPECT_EQ(items[3].offset(), end_of("true"));
  EXPECT_EQ(items[4].offset(), end_of("null"));
  EXPECT_EQ(items[5].offset(), end_of("{}"));
  EXPECT_EQ(v->find("b")->offset(), end_of("false"));
  EXPECT_EQ(v->find("c")->offset(), end_of("\"\xc3\xa9\""));
  // A repeated key's value carries the later value's position.
  Result<Value> r = parse("{\"a\":1,\"b\":2,\"a\":33}");
  ASSERT_TRUE(r.ok());
  // The collapsed "a" keeps its first position, but its offset comes from the later value: in this
  // 20-byte text, "33" ends at byte 19, just before the closing brace.
  EXPECT_EQ(r->find("a")->offset(), 19u);
}

TEST(JsonParse, NestingLimitIs127) {
  // depth '[' followed by depth ']', so depth 127 sits exactly at the limit.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Alternates '[' at even levels with {"k": at odd levels around a 0, then closes in reverse
  // order, so both container kinds count toward the same depth.
  auto nested_objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += "0";
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  EXPECT_TRUE(parse(nested(127)).ok());
  EXPECT_TRUE(parse(nested_objects(127)).ok());
  Result<Value> deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  // Every opener is one byte, so the 128th '[' is at column 128, where the depth check fires.
  EXPECT_EQ(deep.error().message(),
            "recursion limit exceeded (more than 127 nested arrays or objects) at line 1 column "
            "128");
  Result<Value> deep_objects = parse(nested_objects(128));
  ASSERT_FALSE(deep_objects.ok());
  // Before the 128th opener (i = 127, an odd level and so a '{') come 64 one-byte '[' and 63
  // five-byte {"k": openers: 64 + 315 = 379 bytes, which puts the '{' at column 380.
  EXPECT_EQ(deep_objects.error().message(),
            "recursion limit exceeded (more than 127 nested arrays or objects) at line 1 column "
            "380");
  // Far deeper texts fail the same way instead of exhausting the stack.
  for (const std::string& text : {nested(100000), nested_objects(100000), std::string(100000, '['),
                                  std::string(1000000, '[') + "1"}) {
    Result<Value> v = parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("recursion limit exceeded"), std::string::npos);
  }
}

// Each piece pairs a JSON spelling with its decoded bytes. The index jumps as i*7+3 (wrapping,
// modulo the 9 pieces), so escapes, raw multibyte text and plain runs follow each other in varied
// orders and land at varied offsets, until the text passes 8 MiB.
TEST(JsonParse, HugeStrings) {
  const char* const pieces[][2] = {
      {"plain words and more plain words ", "plain words and more plain words "},
      {"\\n", "\n"},
      {"caf\xc3\xa9 ", "caf\xc3\xa9 "},
      {"\\u00e9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},
      {"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 ", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 "},
      {"\\\"", "\""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  std::string text = "\"";
  std::string expected;
  for (std::size_t i = 0; text.size() < (8u << 20); i = i * 7 + 3) {
    const auto& piece = pieces[i % std::size(pieces)];
    text += piece[0];
    expected += piece[1];
  }
  text += "\"";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(v->as_string() == expected);
  // The string is the whole text, with no white space after it, so its offset equals the text's
  // length.
  EXPECT_EQ(v->offset(), text.size());

  // 16 MiB of a single plain byte with no escape or quote inside.
  const std::string plain(16u << 20, 'a');
  Result<Value> p = parse("[\"" + plain + "\"]");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->as_array()[0].as_string() == plain);

  // An error at the far end of a long line is placed by characters.
  text.back() = '\xff';
  text += "\"";
  // Counts the characters before the bad byte, counting every byte whose top two bits are not 10.
  // The bad byte sits at index size − 2, so the expected column is that count plus one.
  std::size_t characters = 0;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
  }
  Result<Value> bad = parse(text);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid UTF-8 in string at line 1 column " + std::to_string(characters + 1));
}

// ---- randomized comparisons ------------------------------------------------

// A small deterministic generator for the randomized tests.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // One 64-bit shift-and-xor step. A zero state would stay zero, so every seed used here is
  // non-zero.
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // below(n) is next() modulo n and needs n > 0. chance(p) is true when below(100) falls in
  // 0..p−1, e.g. 0..24 for chance(25).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

// Encodes one code point as UTF-8 without checking it. Every caller here passes only values up to
// U+10FFFF that lie outside the surrogate block.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  // Number of continuation bytes. For example, 0x20AC is below 0x10000, so it takes two: the lead
  // is 0xE0 | (0x20AC >> 12) = 0xE2, followed by 0x80 | 0x02 = 0x82 and 0x80 | 0x2C = 0xAC.
  int continuation = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  const unsigned lead_bits[] = {0, 0xC0, 0xE0, 0xF0};
  // The lead byte is not masked: the range checks above leave the shifted value small enough to
  // fit the lead's free bits.
  out += static_cast<char>(lead_bits[continuation] | (cp >> (6 * continuation)));
  while (continuation-- > 0) out += static_cast<char>(0x80 | ((cp >> (6 * continuation)) & 0x3F));
}

// Index of the first malformed UTF-8 sequence in s, or npos: decodes each
// sequence by its lead byte and checks the code point.
std::size_t FirstBadUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    // An ASCII byte is always a complete sequence.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the string is reported at its lead byte.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms by the smallest code point each length may encode, and also code
    // points above U+10FFFF and encoded surrogates. The returned index is always the lead byte,
    // and the test compares the reader's column against that position.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Random strings, mostly well-formed with occasional raw high bytes, are read as the only element
// of an array after random padding. The reader must accept exactly the strings in which
// FirstBadUtf8 finds nothing malformed, and report every other string at the column of its first
// bad lead byte.
TEST(JsonParse, StringsAcceptExactlyWellFormedUtf8) {
  Rng rng(0x5DEECE66Dull);
  const std::uint32_t edges[] = {0x80,   0x7FF,  0x800,   0xD7FF,   0xE000,
                                 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, 0x1F600};
  int accepted = 0;
  int rejected = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    std::string s;
    // Every fourth iteration allows up to 79 pieces, so some strings are long.
    const std::size_t pieces = rng.below(iter % 4 == 0 ? 80 : 24);
    for (std::size_t k = 0; k < pieces; ++k) {
      switch (rng.below(8)) {
        case 0:
        case 1:
          s += static_cast<char>('a' + rng.below(26));
          break;
        case 2:
          AppendUtf8(s, edges[rng.below(std::size(edges))]);
          break;
        case 3:
          AppendUtf8(s, 0x80 + static_cast<std::uint32_t>(rng.below(0x800 - 0x80)));
          break;
        case 4:
          AppendUtf8(s, 0xE000 + static_cast<std::uint32_t>(rng.below(0x2000)));
          break;
        case 5:
          AppendUtf8(s, 0x10000 + static_cast<std::uint32_t>(rng.below(0x100000)));
          break;
        case 6:
          // Mostly well-formed: one in a few texts gets a raw non-ASCII byte.
          if (rng.chance(15)) s += static_cast<char>(0x80 + rng.below(0x80));
          break;
        default:
          s += "    ";
          break;
      }
    }
    // Up to 39 spaces before the string, so it starts at varied byte offsets in the text.
    const std::size_t pad = rng.below(40);
    const std::string text = "[" + std::string(pad, ' ') + "\"" + s + "\"]";
    SCOPED_TRACE(testing::PrintToString(text));
    Result<Value> v = parse(text);
    const std::size_t bad = FirstBadUtf8(s);
    if (bad == std::string_view::npos) {
      ++accepted;
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_TRUE(v->as_array()[0].as_string() == s);
    } else {
      ++rejected;
      ASSERT_FALSE(v.ok());
      // The first byte of s is at column pad + 3: one column for '[', pad for the spaces, one for
      // the quote, and one more because columns start at 1. Each non-continuation byte before the
      // bad one adds a column.
      std::size_t column = pad + 3;
      for (std::size_t i = 0; i < bad; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++column;
      }
      EXPECT_EQ(v.error().message(),
                "invalid UTF-8 in string at line 1 column " + std::to_string(column));
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
}

// Random JSON texts: each generator call appends the text of a random value,
// spelled in any of the ways JSON allows (white space, escapes, number
// forms), and returns the value it spells.
class TextGenerator {
 public:
  // duplicates_ decides how generated objects store repeated keys, and matches the rule later
  // passed to parse(), so the expected value agrees with what the reader builds.
  TextGenerator(std::uint64_t seed, DuplicateKeys duplicates)
      : rng_(seed), duplicates_(duplicates) {}

  // At depth 5 and below, only cases 0–4 (scalars) are drawn, which bounds nesting. Strings take
  // two of the eight cases.
  Value value(std::string& text, int depth) {
    switch (rng_.below(depth >= 5 ? 5 : 8)) {
      case 0:
        text += "null";
        return Value();
      case 1: {
        const bool b = rng_.chance(50);
        text += b ? "true" : "false";
        return Value(b);
      }
      case 2:
        return number(text);
      case 3:
      case 4:
        return Value(string(text));
      case 5:
        return array(text, depth);
      default:
        return object(text, depth);
    }
  }

  // Appends zero or more JSON white-space bytes. Each further byte has a 25% chance, so 75% of
  // calls add nothing.
  void space(std::string& text) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (rng_.chance(25)) text += kSpace[rng_.below(4)];
  }

 private:
  Value number(std::string& text) {
    switch (rng_.below(6)) {
      case 0: {
        // Shifting by 0–63 bits spreads values over every magnitude, from 0 to the full u64 range.
        const std::uint64_t u = rng_.next() >> rng_.below(64);
        text += std::to_string(u);
        return Value(u);
      }
      case 1: {
        // Shifting by 1–63 leaves at most 63 bits, so the negation cannot overflow. Subtracting
        // one then gives values from −1 down to −2^63.
        const std::int64_t i = -static_cast<std::int64_t>(rng_.next() >> (1 + rng_.below(63))) - 1;
        text += std::to_string(i);
        return Value(i);
      }
      case 2: {
        // Spellings whose kind or value is not obvious from their text. Each pairs the JSON text
        // with a form that sscanf reads as the expected double; for example,
        // "-9223372036854775809" is below the i64 range and must become a double.
        static const char* const kForms[][2] = {{"-0", "-0.0"},
                                                {"-0.0", "-0.0"},
                                                {"0.0", "0.0"},
                                                {"5e0", "5.0"},
                                                {"1E+2", "100.0"},
                                                {"25e-1", "2.5"},
                                                {"0.5E1", "5.0"},
                                                {"-1e-400", "-0.0"},
                                                {"1e-400", "0.0"},
                                                {"-9223372036854775809", "-9223372036854775809.0"},
                                                {"18446744073709551616", "18446744073709551616.0"}};
        const auto& form = kForms[rng_.below(std::size(kForms))];
        text += form[0];
        double d = 0;
        std::sscanf(form[1], "%lf", &d);
        return Value(d);
      }
      default: {
        // Random bit patterns cover every exponent. NaN and infinity, which JSON cannot spell, are
        // replaced by a finite value built from the top 53 bits divided by 1024.
        std::uint64_t bits = rng_.next();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) d = static_cast<double>(bits >> 11) / 1024.0;
        if (rng_.chance(50)) {
          // Half the time this uses the writer's own spelling; otherwise it uses printf with 17
          // significant digits, or exponent form. ".0" is added when %.17g prints a bare integer,
          // so the text still reads as a double and compares equal to the kF64 expected value.
          text += format_double(d);
        } else {
          char buf[40];
          std::snprintf(buf, sizeof buf, rng_.chance(50) ? "%.17g" : "%.16E", d);
          std::string s = buf;
          if (s.find_first_of(".eE") == std::string::npos) s += ".0";
          text += s;
        }
        return Value(d);
      }
    }
  }

  // Weighted toward characters that need care: controls below 0x20, the quote and backslash, the
  // two-, three- and four-byte ranges, and printable ASCII 0x20..0x7E in half the draws.
  std::uint32_t code_point() {
    switch (rng_.below(10)) {
      case 0:
        return static_cast<std::uint32_t>(rng_.below(0x20));
      case 1:
        return rng_.chance(50) ? '"' : '\\';
      case 2:
        return 0x80 + static_cast<std::uint32_t>(rng_.below(0x780));
      case 3: {
        const auto cp = 0x800 + static_cast<std::uint32_t>(rng_.below(0xF800 - 0x800));
        // Skips the surrogate block: the draw covers 0x800..0xF7FF, and values from 0xD800 up move
        // by 0x800, so results land in 0x800..0xD7FF or 0xE000..0xFFFF.
        return cp >= 0xD800 ? cp + 0x800 : cp;
      }
      case 4:
        return 0x10000 + static_cast<std::uint32_t>(rng_.below(0x100000));
      default:
        return 0x20 + static_cast<std::uint32_t>(rng_.below(0x5F));
    }
  }

  // Returns the decoded string while appending one JSON spelling of it to text.
  std::string string(std::string& text) {
    std::string value;
    text += '"';
    // One string in ten is up to 199 characters long; the rest have fewer than 10.
    const std::size_t n = rng_.chance(10) ? rng_.below(200) : rng_.below(10);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t cp = code_point();
      AppendUtf8(value, cp);
      const char* short_escape = nullptr;
      switch (cp) {
        case '"':
          short_escape = "\\\"";
          break;
        case '\\':
          short_escape = "\\\\";
          break;
        case '/':
          short_escape = "\\/";
          break;
        case '\b':
          short_escape = "\\b";
          break;
        case '\f':
          short_escape = "\\f";
          break;
        case '\n':
          short_escape = "\\n";
          break;
        case '\r':
          short_escape = "\\r";
          break;
        case '\t':
          short_escape = "\\t";
          break;
      }
      // Controls, the quote and the backslash are never written raw. Every other character is
      // written raw 80% of the time and escaped otherwise.
      const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
      if (!must_escape && rng_.chance(80)) {
        AppendUtf8(text, cp);
      } else if (short_escape != nullptr && rng_.chance(70)) {
        text += short_escape;
      } else {
        const char* const hex = rng_.chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
        auto escape = [&](std::uint32_t unit) {
          text += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) text += hex[(unit >> shift) & 0xF];
        };
        // Code points above U+FFFF are escaped as a surrogate pair. For 0x1F600: 0x1F600 − 0x10000
        // = 0xF600, the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 =
        // 0xDE00.
        if (cp >= 0x10000) {
          escape(0xD800 + ((cp - 0x10000) >> 10));
          escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          escape(cp);
        }
      }
    }
    text += '"';
    return value;
  }

  // Zero to five elements, each passed depth + 1, with optional white space after '[', after each
  // ',' and after each element.
  Value array(std::string& text, int depth) {
    Array items;
    text += '[';
    space(text);
    const std::size_t n = rng_.below(6);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        text += ',';
        space(text);
      }
      items.push_back(value(text, depth + 1));
      space(text);
    }
    text += ']';
    return Value(std::move(items));
  }

  // Zero to five members, each with optional white space around its ':' and after its value.
  Value object(std::string& text, int depth) {
    Object members;
    text += '{';
    space(text);
    const std::size_t n = rng_.below(6);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        text += ',';
        space(text);
      }
      std::string key;
      if (rng_.chance(40)) {
        // A few keys, spelled plainly or escaped, so that keys repeat.
        static const char* const kKeys[][2] = {
            {"a", "\"a\""}, {"a", "\"\\u0061\""}, {"b", "\"b\""}, {"\xc3\xa9", "\"\\u00e9\""}};
        const auto& k = kKeys[rng_.below(std::size(kKeys))];
        key = k[0];
        text += k[1];
      } else {
        key = string(text);
      }
      space(text);
      text += ':';
      space(text);
      Value v = value(text, depth + 1);
      // Mirrors the reader's two key rules so the expected object has the same members in the same
      // order: push_back keeps a repeated key, while set replaces the earlier member's value in
      // place.
      if (duplicates_ == DuplicateKeys::kKeepAll) {
        members.push_back(std::move(key), std::move(v));
      } else {
        members.set(std::move(key), std::move(v));
      }
      space(text);
    }
    text += '}';
    return Value(std::move(members));
  }

  Rng rng_;
  DuplicateKeys duplicates_;
};

// For both key rules, 3000 random texts are read and checked for the spelled value, its compact
// text, the root's offset, an error placed after it, a stable write-and-read, and the reading of
// damaged copies.
TEST(JsonParse, RandomTextsReadAsTheValuesTheySpell) {
  for (DuplicateKeys duplicates :
       {DuplicateKeys::kLastValueFirstPosition, DuplicateKeys::kKeepAll}) {
    // A different seed for each rule, so the two runs see different texts.
    TextGenerator gen(duplicates == DuplicateKeys::kKeepAll ? 17 : 29, duplicates);
    Rng mutate(99);
    for (int iter = 0; iter < 3000; ++iter) {
      std::string text;
      gen.space(text);
      const Value expected = gen.value(text, 0);
      gen.space(text);
      SCOPED_TRACE(testing::PrintToString(text));
      Result<Value> v = parse(text, duplicates);
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(write(*v), write(expected));
      EXPECT_TRUE(*v == expected);
      // Every value the generator spells ends in a non-white-space byte, so the root's offset is
      // just past the last such byte.
      EXPECT_EQ(v->offset(), text.find_last_not_of(" \t\n\r") + 1);
      // Text with malformed UTF-8 is read with the checks in each string:
      // everything before the bad byte still reads without error.
      Result<Value> tail = parse("[" + text + ",\"\xff\"]", duplicates);
      ASSERT_FALSE(tail.ok());
      EXPECT_TRUE(tail.error().message().starts_with("invalid UTF-8 in string at line "))
          << tail.error().message();
      // The compact text reads back as itself.
      Result<Value> again = parse(write(expected), duplicates);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(write(*again), write(expected));
      // A damaged text either fails with a position or reads as something
      // whose compact text reads back the same.
      for (int m = 0; m < 3 && !text.empty(); ++m) {
        std::string damaged = text;
        const std::size_t at = mutate.below(damaged.size());
        switch (mutate.below(3)) {
          case 0:
            damaged.erase(at, 1);
            break;
          case 1:
            // The 18 choices include the literal's terminating NUL byte at index 17, alongside
            // structural characters, number and escape letters and two high bytes.
            damaged[at] = "\"\\[]{},:0e-.u\x80\xc3 x"[mutate.below(18)];
            break;
          default:
            damaged.resize(at);
            break;
        }
        Result<Value> d = parse(damaged, duplicates);
        if (!d.ok()) {
          EXPECT_NE(d.error().message().find(" at line "), std::string::npos);
          continue;
        }
        Result<Value> back = parse(write(*d), duplicates);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(write(*back), write(*d));
      }
    }
  }
}

// With kKeepAll both members stay, and find returns the first one named "a", so the earlier value
// 1 is seen.
TEST(JsonParse, KeepAllKeepsRepeatedKeys) {
  Result<Value> v = parse("{\"a\":1,\"a\":2}", DuplicateKeys::kKeepAll);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->find("a")->as_u64(), 1u);
}

// 100 000 keys, then a repeat of "k7". Under the default rule the repeat replaces member 7's value
// in place, so the size stays n and o[7] holds −1, stored as i64.
TEST(JsonParse, LargeObjectLooksUpEveryKey) {
  std::string text = "{";
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += ",\"k7\":-1}";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v.ok());
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(o[7].second.as_i64(), -1);
  // Samples every 997th key across the whole object.
  for (int i = 0; i < n; i += 997) {
    const Value* e = o.find("k" + std::to_string(i));
    ASSERT_NE(e, nullptr);
    if (i != 7) {
      EXPECT_EQ(e->as_u64(), static_cast<std::uint64_t>(i));
    }
  }
}

TEST(JsonObject, ManyThreadsFindEveryKeyOfOneLargeObject) {
  // Each round's object is fresh, so its index does not exist yet: the
  // threads start together and race to the first lookups.
  constexpr int kMembers = 3000;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  Object built;
  for (int i = 0; i < kMembers; ++i) built.push_back("key" + std::to_string(i), i);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Declared const, so each thread uses only the const find() that may build and publish the
    // index.
    const Object object = built;
    // The latch releases all eight threads at once, so their first lookups overlap.
    std::latch start(kThreads);
    // One counter per thread, so no two threads write the same element; the counters are read only
    // after join().
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread walks the keys from its own starting point.
        for (int j = 0; j < kMembers; ++j) {
          // Thread t starts at key t × 375, so the threads begin in different parts of the object.
          const int i = (j + t * kMembers / kThreads) % kMembers;
          const Value* v = object.find("key" + std::to_string(i));
          if (v == nullptr || v->as_u64() != static_cast<std::uint64_t>(i)) ++wrong[t];
        }
        // key3000 lies one past the last member, so a lookup of an absent key must return null.
        if (object.find("key" + std::to_string(kMembers)) != nullptr) ++wrong[t];
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  }
}

// Plain notation is used from 1e-5 up to below 1e16, and exponent notation outside that range,
// with '+' on positive exponents and no zero padding. The widened float 0.35 shows every digit of
// the double it becomes.
TEST(JsonWrite, DoublesUseShortestRoundTripLayout) {
  struct Row {
    double d;
    const char* out;
  } rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-7, "1e-7"},
      {9.999e-6, "9.999e-6"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {static_cast<double>(0.35f), "0.3499999940395355"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.out);
    EXPECT_EQ(format_double(r.d), r.out);
  }
}

// Checks 20000 random bit patterns, skipping non-finite ones. Both the compact writer's spelling
// and the Python layout's spelling must parse back to the identical double, and where the
// magnitude lies in [1e-4, 1e16) the two spellings must match byte for byte.
TEST(JsonWrite, EveryFiniteDoubleReadsBack) {
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string s = format_double(d);
    Result<Value> back = parse(s);
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(back->number(), d) << s;
    // The Python layout spells the same digits, the same way where both
    // rules write plain notation.
    const std::string py = py_float(d);
    back = parse(py);
    ASSERT_TRUE(back.ok()) << py;
    EXPECT_EQ(back->number(), d) << py;
    const double magnitude = std::fabs(d);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
      EXPECT_EQ(py, s);
    }
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  // The length 11 is given explicitly, so the string is built from exactly those 11 bytes.
  append_string(out, std::string("a\"b\\c\n\t\x1f\x7f\xc3\xa9", 11));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u001f\x7f\xc3\xa9\"");
}

// The escapes written byte by byte, as the writer spells them.
std::string PlainLiteral(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      out += '\\';
      out += c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(JsonWrite, StringEscapesMatchTheByteByByteSpellingOnRandomTexts) {
  // Bytes around every boundary the block scan tests: the controls, space,
  // '"', '!', '#', '[', '\\', ']', DEL and high bytes, mostly plain text so
  // that long runs and escapes at every offset of a block both occur.
  const std::string specials(
      "\x00\x01\x08\x09\x0a\x0c\x0d\x1f\x20\x21\x22\x23\x5b\x5c\x5d\x7f\x80\xc3\xa9\xff", 20);
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    // Lengths are 0–69. odds (1–40) sets how often a special byte is drawn, from every byte down
    // to about one byte in 40.
    const std::size_t len = rng() % 70;
    const unsigned odds = 1 + rng() % 40;
    std::string s;
    for (std::size_t i = 0; i < len; ++i) {
      s += rng() % odds == 0 ? specials[rng() % specials.size()]
                             : static_cast<char>('a' + rng() % 26);
    }
    // The prefix shows that append_string appends to out and leaves what is already there.
    std::string out = "prefix";
    append_string(out, s);
    ASSERT_EQ(out, "prefix" + PlainLiteral(s)) << testing::PrintToString(s);
  }
}

// ---- typed records ---------------------------------------------------------

struct Rec {
  // Defaults that stay in place when a field is absent, as the rows below show: name "x" is always
  // replaced, because name is required; count stays 3 and flag stays true.
  std::string name = "x";
  std::uint64_t count = 3;
  // An absent path and a null path both leave it empty, printed as "-".
  std::optional<std::string> path;
  bool flag = true;
};

}  // namespace

// The anonymous namespace is closed here because an explicit specialization must be declared in
// the namespace of the Reader template.
template <>
struct Reader<Rec> {
  static Result<Rec> read(const Value& v, const ReadContext& ctx) {
    // Built on the first call and kept for the life of the program. The order of the field calls
    // fixes the array form [name, count, path, flag] that array-shaped records are read in.
    static const auto* const kReader =
        new StructReader<Rec>(std::move(StructReader<Rec>("struct Rec")
                                            .required("name", &Rec::name)
                                            .field("count", &Rec::count)
                                            .field("path", &Rec::path)
                                            .field("flag", &Rec::flag)));
    // Every read for a Rec goes through this one StructReader.
    return kReader->read(v, ctx);
  }
};

namespace {

// Reads either straight from text with read_text, or through parse() and read(). Only the text
// path keeps repeated members, so only it can reject a repeated known key. The result is flattened
// to "name|count|path|flag", or "ERROR " plus the message.
std::string ReadRec(std::string_view text, bool from_text) {
  // The parse path is a lambda so that ASSIGN_OR_RETURN has a Result-returning function to return
  // its error from.
  Result<Rec> r = from_text ? read_text<Rec>(text) : [&]() -> Result<Rec> {
    ASSIGN_OR_RETURN(Value v, parse(text));
    return read<Rec>(v);
  }();
  if (!r.ok()) return "ERROR " + r.error().message();
  return r->name + "|" + std::to_string(r->count) + "|" + r->path.value_or("-") + "|" +
         (r->flag ? "t" : "f");
}

TEST(JsonRecord, ReadingRules) {
  struct Row {
    const char* in;
    bool from_text;
    const char* out;
  } rows[] = {
      {"{\"name\":\"a\"}", false, "a|3|-|t"},
      {"{\"name\":\"a\",\"zzz\":[{\"q\":[1]}],\"count\":7}", false, "a|7|-|t"},
      {"[\"b\", 9, \"p\", false]", false, "b|9|p|f"},
      {"[\"b\"]", false, "b|3|-|t"},
      {"{\"name\":\"a\",\"path\":null}", false, "a|3|-|t"},
      {"[]", false, "ERROR invalid length 0, expected struct Rec with 4 elements"},
      {"[\"b\",1,null,true,5]", false, "ERROR invalid length 5, expected fewer elements in array"},
      {"{}", false, "ERROR missing field `name`"},
      {"5", false, "ERROR invalid type: integer `5`, expected struct Rec"},
      {"\"s\"", false, "ERROR invalid type: string \"s\", expected struct Rec"},
      {"{\"name\":null}", false, "ERROR invalid type: null, expected a string"},
      {"{\"name\":\"a\",\"count\":-1}", false, "ERROR invalid value: integer `-1`, expected u64"},
      {"{\"name\":\"a\",\"count\":2.0}", false,
       "ERROR invalid type: floating point `2.0`, expected u64"},
      {"{\"name\":\"a\",\"flag\":\"yes\"}", false,
       "ERROR invalid type: string \"yes\", expected a boolean"},
      // Repeated keys: collapsed in command arguments, rejected from text.
      {"{\"name\":\"a\",\"count\":1,\"count\":2}", false, "a|2|-|t"},
      {"{\"name\":\"a\",\"count\":1,\"count\":1}", true,
       "ERROR duplicate field `count` at line 1 column 31"},
      {"{\"name\":\"a\",\"other\":1,\"other\":2}", true, "a|3|-|t"},
      {"{\"name\":\"a\"}\n", true, "a|3|-|t"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ReadRec(r.in, r.from_text), r.out);
  }
}

enum class Color { kRed, kGreen, kBlue };
// Name–enumerator pairs in declaration order. A successful read is printed as the enumerator's
// integer, so "green" gives "1".
constexpr Variant<Color> kColors[] = {
    {"red", Color::kRed}, {"green", Color::kGreen}, {"blue", Color::kBlue}};

// A variant is accepted either as a bare name or as a map with exactly one key whose value is
// null. Any other shape fails with the row's message.
TEST(JsonRecord, Variants) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"\"green\"", "1"},
      {"{\"blue\":null}", "2"},
      {"\"Green\"", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {"{\"blue\":1}", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"red\":null,\"blue\":null}", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"red\"]", "invalid type: sequence, expected string or map"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Result<Value> v = parse(r.in);
    ASSERT_TRUE(v.ok());
    // "string or map" is the expected-type text that appears in the messages for null and array
    // inputs.
    Result<Color> c = read_variant(*v, ReadContext(), kColors, "string or map");
    EXPECT_EQ(c.ok() ? std::to_string(static_cast<int>(*c)) : c.error().message(), r.out);
  }
  std::string_view two[] = {"deterministic", "lumen_weave"};
  // Two names are joined by "or", each in backticks.
  EXPECT_EQ(expected_variants(two), "`deterministic` or `lumen_weave`");
}

// Reading a double into a float rounds to the nearest float; values past the largest float become
// infinity with the matching sign instead of failing.
TEST(JsonRecord, FloatsRoundToTheNearestFloatOrInfinity) {
  struct Row {
    const char* in;
    float out;
  } rows[] = {
      {"0.35", 0.35f},
      {"1", 1.0f},
      {"3.4028234663852886e38", std::numeric_limits<float>::max()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      // Exactly half an ulp above the largest float: the tie goes to the even
      // neighbour, the infinity.
      {"3.4028235677973366e38", std::numeric_limits<float>::infinity()},
      {"3.4028236e38", std::numeric_limits<float>::infinity()},
      {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Result<Value> v = parse(r.in);
    ASSERT_TRUE(v.ok());
    // read<float> takes the parsed double, whether its text was integral or fractional, as the "1"
    // row shows.
    Result<float> f = read<float>(*v);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, r.out);
  }
}

}  // namespace
}  // namespace kelavant::json
