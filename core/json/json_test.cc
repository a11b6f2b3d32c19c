#include "core/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/json/record.h"

namespace kelavant::json {
namespace {

std::string RoundTrip(std::string_view text) {
  Result<Value> v = parse(text);
  if (!v.ok()) return "ERROR " + v.error().message();
  return write(*v);
}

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
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(RoundTrip(r.in), r.out);
  }
}

TEST(JsonParse, RejectsMalformedText) {
  const char* rows[] = {
      "",
      "  ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "tru",
      "{} x",
      "[] []",
      "\xEF\xBB\xBF{}",
      "01",
      "1.",
      "'a'",
      "\"\\ud800\"",
      "NaN",
      "1e400",
      "[1] // c",
      "\"\x01\"",
      "\"\xff\"",
  };
  for (const char* in : rows) {
    SCOPED_TRACE(in);
    Result<Value> v = parse(in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), VantError::Kind::kJson);
    EXPECT_FALSE(v.error().message().empty());
  }
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
  Result<Value> v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("line "), std::string::npos) << v.error().message();
}

TEST(JsonParse, NestingLimitIs127) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  Result<Value> deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("recursion limit"), std::string::npos);
  EXPECT_FALSE(parse(nested(100000)).ok());
}

TEST(JsonParse, KeepAllKeepsRepeatedKeys) {
  Result<Value> v = parse("{\"a\":1,\"a\":2}", DuplicateKeys::kKeepAll);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->find("a")->as_u64(), 1u);
}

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
  for (int i = 0; i < n; i += 997) {
    const Value* e = o.find("k" + std::to_string(i));
    ASSERT_NE(e, nullptr);
    if (i != 7) EXPECT_EQ(e->as_u64(), static_cast<std::uint64_t>(i));
  }
}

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
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  append_string(out, std::string("a\"b\\c\n\t\x1f\x7f\xc3\xa9", 11));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u001f\x7f\xc3\xa9\"");
}

// ---- typed records ---------------------------------------------------------

struct Rec {
  std::string name = "x";
  std::uint64_t count = 3;
  std::optional<std::string> path;
  bool flag = true;
};

}  // namespace

template <>
struct Reader<Rec> {
  static Result<Rec> read(const Value& v, const ReadContext& ctx) {
    static const auto* const kReader =
        new StructReader<Rec>(std::move(StructReader<Rec>("struct Rec")
                                            .required("name", &Rec::name)
                                            .field("count", &Rec::count)
                                            .field("path", &Rec::path)
                                            .field("flag", &Rec::flag)));
    return kReader->read(v, ctx);
  }
};

namespace {

std::string ReadRec(std::string_view text, bool from_text) {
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
       "ERROR duplicate field `count` at line 1 column 32"},
      {"{\"name\":\"a\",\"other\":1,\"other\":2}", true, "a|3|-|t"},
      {"{\"name\":\"a\"}\n", true, "a|3|-|t"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ReadRec(r.in, r.from_text), r.out);
  }
}

enum class Color { kRed, kGreen, kBlue };
constexpr Variant<Color> kColors[] = {
    {"red", Color::kRed}, {"green", Color::kGreen}, {"blue", Color::kBlue}};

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
    Result<Color> c = read_variant(*v, ReadContext(), kColors, "string or map");
    EXPECT_EQ(c.ok() ? std::to_string(static_cast<int>(*c)) : c.error().message(), r.out);
  }
  std::string_view two[] = {"deterministic", "lumen_weave"};
  EXPECT_EQ(expected_variants(two), "`deterministic` or `lumen_weave`");
}

}  // namespace
}  // namespace kelavant::json
