/*
 * Checks the ATF record's JSON form, the entity-tag pattern and the markdown parser against fixed
 * expectations. Records are written as objects with seven keys in field order, and can be read
 * back from either that object or a seven-element positional array. The reader's error messages
 * are matched word for word, for both the object and the array form. parse_markdown cuts text into
 * blocks at each double line feed, finds tags with the shared pattern and carries the last
 * component or block name across blocks.
 */
#include "core/lumenweave/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/lumenweave/parser_testing.h"
#include "core/unicode.h"

namespace kelavant {
namespace {

using Strings = std::vector<std::string>;

// ---- JSON form ----------------------------------------------------------------

TEST(AtfJson, WritesTheSevenKeysInFieldOrder) {
  // The action holds quotes, so the written text must escape them; the data list keeps its given
  // order, b before a.
  Atf a = MakeAtf("f", "Loads \"x\"", {"b", "a"}, "api", "e1,e2");
  a.input = "in";
  // The expected text keeps é as is but escapes the line feed as a backslash-n pair.
  a.logic = "é\n";
  const std::string want =
      R"({"id":"f","action":"Loads \"x\"","input":"in","logic":"é\n","data_connections":["b","a"],)"
      R"("access":"api","events":"e1,e2"})";
  EXPECT_EQ(json::write(to_json(a)), want);
  std::string out = "[";
  // append_json adds to what the buffer already holds, so the leading "[" survives ahead of the
  // record.
  append_json(out, a);
  EXPECT_EQ(out, "[" + want);
  // A default record still writes all seven keys, with empty strings and an empty list, so no key
  // is ever omitted.
  EXPECT_EQ(json::write(to_json(Atf{})),
            R"({"id":"","action":"","input":"","logic":"","data_connections":[],)"
            R"("access":"","events":""})");
}

TEST(AtfJson, ReadsWhatItWrites) {
  Atf a = MakeAtf("id", "act", {"x", "y"}, "a,b", "");
  a.logic = "l";
  const Result<Atf> back = json::read_text<Atf>(json::write(to_json(a)));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, a);
}

// The record body without braces, so cases can wrap it or splice it. substr(8) drops "id":"f" and
// substr(9) also drops the comma after it.
constexpr char kFull[] =
    R"("id":"f","action":"a","input":"i","logic":"l","data_connections":["d"],"access":"x",)"
    R"("events":"e")";

TEST(AtfJson, ReaderTable) {
  const struct {
    std::string name;
    std::string json;
    std::optional<std::string> error;  // none: reads as the record of kFull
  } cases[] = {
      {"object", std::string("{") + kFull + "}", std::nullopt},
      {"unknown keys skipped whatever their value",
       std::string(R"({"note":{"deep":[1,null,{"x":[]}]},)") + kFull + R"(,"ID":5})", std::nullopt},
      {"positional array", R"(["f","a","i","l",["d"],"x","e"])", std::nullopt},
      {"missing events",
       R"({"id":"f","action":"a","input":"i","logic":"l","data_connections":[],"access":"x"})",
       "missing field `events`"},
      {"first missing field in field order",
       R"({"action":"a","input":"i","logic":"l","data_connections":[],"access":"x"})",
       "missing field `id`"},
      {"keys are case-sensitive", std::string(R"({"Id":"f")") + std::string(kFull).substr(8) + "}",
       "missing field `id`"},
      {"six elements", R"(["f","a","i","l",["d"],"x"])",
       "invalid length 6, expected struct Atf with 7 elements"},
      {"eight elements", R"(["f","a","i","l",["d"],"x","e","z"])",
       "invalid length 8, expected fewer elements in array"},
      {"empty array", "[]", "invalid length 0, expected struct Atf with 7 elements"},
      {"null id", std::string(R"({"id":null,)") + std::string(kFull).substr(9) + "}",
       "invalid type: null, expected a string"},
      {"data connections not a list", R"(["f","a","i","l","d","x","e"])",
       "invalid type: string \"d\", expected a sequence"},
      {"data connection not a string", R"(["f","a","i","l",["d",1],"x","e"])",
       "invalid type: integer `1`, expected a string"},
      {"float action", R"(["f",1.5,"i","l",[],"x","e"])",
       "invalid type: floating point `1.5`, expected a string"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Atf"},
      {"integer", "5", "invalid type: integer `5`, expected struct Atf"},
      {"string", R"("f")", "invalid type: string \"f\", expected struct Atf"},
      {"null", "null", "invalid type: null, expected struct Atf"},
  };
  // Every case with no error must read back as this one record.
  const Atf want = [] {
    Atf a = MakeAtf("f", "a", {"d"}, "x", "e");
    a.input = "i";
    a.logic = "l";
    return a;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is valid JSON, so any failure comes from the record reader alone.
    const Result<json::Value> v = json::parse(c.json);
    ASSERT_TRUE(v.ok()) << v.error().text();
    const Result<Atf> got = json::read<Atf>(*v);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, want);
      // Whatever form was read, positional array or object with unknown keys, writing it again
      // gives the object form in field order.
      EXPECT_EQ(json::write(to_json(*got)), std::string("{") + kFull + "}");
    } else {
      ASSERT_FALSE(got.ok());
      // Reader failures carry the JSON error kind as well as the exact message.
      EXPECT_EQ(got.error().kind(), VantError::Kind::kJson);
      EXPECT_EQ(got.error().message(), *c.error);
    }
  }
}

TEST(AtfJson, RepeatedFieldInTextIsRejected) {
  // The id key appears twice, first as "g" and then as "f" from kFull; only the start of the
  // message is checked, since rfind at position 0 is a prefix test.
  const Result<Atf> got = json::read_text<Atf>(std::string(R"({"id":"g",)") + kFull + "}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("duplicate field `id`", 0), 0u) << got.error().message();
}

// ---- the entity-tag pattern ---------------------------------------------------

TEST(EntityTagPattern, IsThePatternWithTheGivenClass) {
  // The argument is spliced between the kind alternatives and the name class as the white-space
  // class.
  const std::string p = lumenweave::entity_tag_pattern("\\s");
  EXPECT_EQ(p, R"(\((Component|Block|Function|Data|Access|Event)\s+([A-Za-z0-9_]+)\))");
  // The length pins the whole pattern, so a stray character added anywhere fails here too.
  EXPECT_EQ(p.size(), 66u);
}

// Each white-space class matches exactly the characters it promises, checked
// over every scalar value.
TEST(EntityTagPattern, WhiteSpaceClassesAreExact) {
  // Anchored at both ends, each class must match the whole one-character string, not a part of it.
  const Regex ascii("^" + std::string(lumenweave::kAsciiWhiteSpaceClass) + "$");
  const Regex uni("^" + std::string(lumenweave::kUnicodeWhiteSpaceClass) + "$");
  int unicode_count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-8 form, so the loop skips them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    unicode::append_utf8(s, c);
    const bool want_ascii =
        c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r' || c == ' ';
    // On failure the code point is printed in hex, and ASSERT stops at the first mismatch of over
    // a million checks.
    ASSERT_EQ(ascii.search(s), want_ascii) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(uni.search(s), unicode::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    unicode_count += unicode::is_white_space(c);
  }
  EXPECT_EQ(unicode_count, 25);
}

TEST(EntityTagPattern, SharedPatternFindsTags) {
  const Regex& re = lumenweave::entity_tag_re();
  // Both calls return the same object, so the compiled pattern is shared rather than rebuilt.
  EXPECT_EQ(&re, &lumenweave::entity_tag_re());
  const struct {
    std::string text;
    bool tagged;
  } cases[] = {
      {"(Function f)", true},       {"x (Data  \t\n\r\x0B\f d_1) y", true},
      {"(Function\u00A0f)", false}, {"(Function\u3000f)", false},
      {"(function f)", false},      {"(Function f-1)", false},
      {"(Function f )", false},     {"(Function)", false},
      {"(Functionf)", false},       {"((Event e))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(re.search(c.text), c.tagged);
  }
  // Each tag is replaced by its second capture group, the name, so the kind and the parentheses
  // vanish.
  EXPECT_EQ(re.replace_all("a (Function make_it) b (Data x)", "$2"), "a make_it b x");
}

// ---- parse_markdown -------------------------------------------------------------

TEST(ParseMarkdown, ThreeBlockExample) {
  const std::string doc =
      "(Component Billing) sends invoices.\n\n"
      "(Function make_invoice) reads (Data orders) and emits (Event invoice_made).\n\n"
      "(Function send_mail) uses (Access smtp_out).";
  // Traced: block one gives Billing with no data; block two gives make_invoice with its own data
  // orders, then the carried Billing, and event invoice_made; block three gives send_mail with
  // Billing as data and access smtp_out.
  const std::vector<Atf> want = {
      MakeAtf("Billing", "Dynamic Parse", {}),
      MakeAtf("make_invoice", "Dynamic Parse", {"orders", "Billing"}, "", "invoice_made"),
      MakeAtf("send_mail", "Dynamic Parse", {"Billing"}, "smtp_out", ""),
  };
  EXPECT_EQ(lumenweave::parse_markdown(doc), want);
}

TEST(ParseMarkdown, Table) {
  const struct {
    std::string name;
    std::string text;
    std::vector<Atf> want;
  } cases[] = {
      {"same function twice gives two records",
       "(Function f) and (Function f) (Data d)",
       {MakeAtf("f", "Dynamic Parse", {"d"}), MakeAtf("f", "Dynamic Parse", {"d"})}},
      {"data only without a current name yields nothing", "(Data x) (Data y)", {}},
      {"block name carries over and is not its own data",
       "(Block Core) intro\n\n(Data d) later",
       {MakeAtf("Core", "Dynamic Parse", {}), MakeAtf("Core", "Dynamic Parse", {"d"})}},
      {"block beats component as target; both become data of functions",
       "(Component C) (Block B)\n\n(Function f)\n\nplain",
       {MakeAtf("B", "Dynamic Parse", {"C"}), MakeAtf("f", "Dynamic Parse", {"C", "B"}),
        MakeAtf("B", "Dynamic Parse", {"C"})}},
      {"current values are read after the whole block",
       "(Function f) (Component late)",
       {MakeAtf("f", "Dynamic Parse", {"late"})}},
      {"lists keep order and duplicates",
       "(Function f) (Access b) (Access a) (Access b) (Event e2) (Event e1) (Data z) (Data z)",
       {MakeAtf("f", "Dynamic Parse", {"z", "z"}, "b,a,b", "e2,e1")}},
      {"unicode white space between kind and name",
       "(Function\u00A0f1) (Data\u3000d) (Event\u2028e)",
       {MakeAtf("f1", "Dynamic Parse", {"d"}, "", "e")}},
      {"not tags", "(function f) (Function f-1) (Function\u200Bf)", {}},
      {"consecutive separators give empty blocks",
       "(Component C)\n\n\n\n\n\nx",
       {MakeAtf("C", "Dynamic Parse", {}), MakeAtf("C", "Dynamic Parse", {}),
        MakeAtf("C", "Dynamic Parse", {}), MakeAtf("C", "Dynamic Parse", {})}},
      {"a single line feed does not cut",
       "(Function f)\n(Data d)",
       {MakeAtf("f", "Dynamic Parse", {"d"})}},
      {"empty text", "", {}},
  };
  // A case's text is parsed alone, so no carried name leaks from one case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumenweave::parse_markdown(c.text), c.want);
  }
}

TEST(SplitBlocks, CutsAtEveryDoubleLineFeed) {
  using Views = std::vector<std::string_view>;
  // Empty text still yields one empty block.
  EXPECT_EQ(lumenweave::split_blocks(""), (Views{""}));
  EXPECT_EQ(lumenweave::split_blocks("a\n\nb"), (Views{"a", "b"}));
  // Three line feeds cut at the first pair, and the third starts the next block.
  EXPECT_EQ(lumenweave::split_blocks("a\n\n\nb"), (Views{"a", "\nb"}));
  // Four line feeds make two cuts with an empty block between them, and a trailing pair leaves an
  // empty last block.
  EXPECT_EQ(lumenweave::split_blocks("a\n\n\n\nb\n\n"), (Views{"a", "", "b", ""}));
  // Only a bare double line feed cuts, so carriage-return pairs leave the text whole.
  EXPECT_EQ(lumenweave::split_blocks("a\r\n\r\nb"), (Views{"a\r\n\r\nb"}));
}

}  // namespace
}  // namespace kelavant
