/*
 * Unit tests of the ingestion readers and the driver. Each reader is checked against tables of
 * documents and the records, link pairs and texts they must give, compared through Parsed so that
 * texts compare and print in key order. Properties that cut across readers follow: every line-end
 * spelling gives the line-feed result, odd and very large inputs give well-formed results in
 * linear time, concurrent calls match sequential ones, and the kept fuzz inputs replay as the
 * harness feeds them. expect_well_formed is the shared check of ids, link sources and trailing
 * passages that most driver tests apply.
 */
#include "core/ingest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/lumenweave/parser_testing.h"
#include "core/passage_ids_testing.h"

namespace kelavant {
namespace {

using Strings = std::vector<std::string>;
using Links = std::vector<std::pair<std::string, std::string>>;
using Texts = std::map<std::string, std::string>;

// The parts of an Ingested that tests compare, with the texts in key order.
struct Parsed {
  std::vector<Atf> atfs;
  Links links;
  Texts texts;
  // Defaulted equality compares the records in order, the link pairs in order and the texts by
  // key, so any change in record or link order fails a test.
  bool operator==(const Parsed&) const = default;
};

// Copies the unordered texts into a std::map so failure output lists them in key order. The
// passages count is left out, so tests that need it check in.passages directly.
Parsed parsed(const Ingested& in) {
  return {in.atfs, in.links, Texts(in.texts.begin(), in.texts.end())};
}

// Printing an Atf as its JSON form gives gtest readable values when an EXPECT_EQ on records or on
// Parsed fails.
std::ostream& operator<<(std::ostream& os, const Atf& a) { return os << json::write(to_json(a)); }

// Puts records, links and texts on separate lines so a failing comparison shows where the results
// differ.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "atfs:";
  for (const Atf& a : p.atfs) os << "\n  " << a;
  os << "\nlinks:";
  for (const auto& [a, b] : p.links) os << " (" << a << ", " << b << ")";
  os << "\ntexts:";
  for (const auto& [id, t] : p.texts) os << "\n  " << id << ": '" << t << "'";
  return os;
}

// A record shaped the way parse_text makes one: action "Passage" and the capitalized words as data
// connections. In ParseText.PassageIds, "Hello world." gives Hello and World.
Atf passage(std::string id, Strings data) {
  return MakeAtf(std::move(id), "Passage", std::move(data));
}

// What every ingest result must satisfy, whatever the input.
void expect_well_formed(const Ingested& in) {
  // One std::set serves both the uniqueness check and the later lookup of link sources, so links
  // are checked only against ids that the records actually hold.
  std::set<std::string> ids;
  for (const Atf& a : in.atfs) {
    EXPECT_FALSE(a.id.empty());
    EXPECT_TRUE(ids.insert(a.id).second) << "repeated id " << a.id;
  }
  for (const auto& [from, to] : in.links) {
    // Only a link's source must be a record of the result; its target may name any id, even one
    // the result lacks, so only its non-emptiness is checked.
    EXPECT_TRUE(ids.count(from)) << "link from unknown record " << from;
    EXPECT_FALSE(to.empty());
  }
  // The passages come last, each with its text.
  ASSERT_LE(in.passages, in.atfs.size());
  // The ASSERT_LE above returns before this subtraction could wrap around the unsigned size. With
  // zero passages the loop starts at size() and checks nothing; with 4 records and 2 passages it
  // checks records 2 and 3.
  for (std::size_t r = in.atfs.size() - in.passages; r < in.atfs.size(); ++r) {
    EXPECT_EQ(in.atfs[r].action, "Passage");
    EXPECT_TRUE(in.texts.contains(in.atfs[r].id)) << in.atfs[r].id;
  }
}

// ---- Ingested::extend and capitalize -------------------------------------------

TEST(Ingested, ExtendAppendsAndReplacesTexts) {
  // Record "x" is on both sides. extend keeps both copies and both ("x", "y") links, while the
  // text of "x" becomes b's, so any merging must come from the driver and not from extend.
  Ingested a;
  a.atfs = {MakeAtf("x", "X"), MakeAtf("y", "Y")};
  a.links = {{"x", "y"}};
  a.texts = {{"x", "old x"}, {"y", "y text"}};
  Ingested b;
  b.atfs = {MakeAtf("x", "X2")};
  b.links = {{"x", "z"}, {"x", "y"}};
  b.texts = {{"x", "new x"}, {"z", "z text"}};
  a.extend(std::move(b));
  const Parsed want = {{MakeAtf("x", "X"), MakeAtf("y", "Y"), MakeAtf("x", "X2")},
                       {{"x", "y"}, {"x", "z"}, {"x", "y"}},
                       {{"x", "new x"}, {"y", "y text"}, {"z", "z text"}}};
  EXPECT_EQ(parsed(a), want);

  // Extending an empty value with an empty one must still equal a default Parsed.
  Ingested empty;
  empty.extend(Ingested{});
  EXPECT_EQ(parsed(empty), Parsed{});
}

TEST(Ingested, ExtendKeepsCountingThePassagesAtTheEnd) {
  // Builds `records` placeholder records r0, r1, ... and claims that the last `passages` of them
  // are passages. The records' actions are never looked at here, only the count arithmetic.
  auto made = [](std::size_t records, std::size_t passages) {
    Ingested in;
    for (std::size_t i = 0; i < records; ++i) in.atfs.push_back(MakeAtf("r" + std::to_string(i)));
    in.passages = passages;
    return in;
  };
  const struct {
    std::size_t records, passages, other_records, other_passages, want;
  } cases[] = {
      {2, 1, 2, 2, 3},  // other is only passages: they follow ours
      {2, 1, 2, 1, 1},  // other's records of other readers come between
      {2, 1, 0, 0, 1},  // an empty other changes nothing
      {2, 0, 3, 3, 3}, {2, 2, 1, 0, 0},
  };
  // For {2, 1, 2, 2} all of other's records are passages, so the count is 1 + 2 = 3. For {2, 2, 1,
  // 0} other's single record is no passage, so the result ends in none and the count is 0. An
  // empty other counts as all passages and adds 0.
  for (const auto& c : cases) {
    Ingested in = made(c.records, c.passages);
    in.extend(made(c.other_records, c.other_passages));
    EXPECT_EQ(in.passages, c.want) << c.records << " " << c.passages << " " << c.other_records;
  }
}

// Only the first character changes, and its full mapping may be several characters: "ß" gives
// "SS", the ligature "ﬁ" gives "FI", and "ŉ" gives two characters. "ǆ" takes its upper-case form,
// not a title-case one. Digits and characters without case stay, and an invalid byte after the
// first character is kept as it is.
TEST(Capitalize, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"hello", "Hello"}, {"Hello", "Hello"}, {"ßtraße", "SStraße"},
      {"éa", "Éa"},   {"ǆa", "Ǆa"},       {"ŉ", "ʼN"},        {"東京", "東京"},
      {"1st", "1st"}, {"ﬁne", "FIne"},    {"a\xff", "A\xff"},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ingest::capitalize(word), want);
  }
}

// A format reads from its string spelling or from a map with exactly one key whose value is null.
// Spellings are case-sensitive, so "Text" fails with the list of known spellings. Every failure is
// a kJson error carrying the exact message shown.
TEST(FormatJson, ReaderTable) {
  const struct {
    std::string json;
    std::optional<Format> want;
    std::string error;
  } cases[] = {
      {R"("auto")", Format::Auto, ""},
      {R"("atf")", Format::Atf, ""},
      {R"("entity_tags")", Format::EntityTags, ""},
      {R"("text")", Format::Text, ""},
      {R"({"atf":null})", Format::Atf, ""},
      {R"("Text")", std::nullopt,
       "unknown variant `Text`, expected one of `auto`, `atf`, `entity_tags`, `text`"},
      {R"({"Text":null})", std::nullopt,
       "unknown variant `Text`, expected one of `auto`, `atf`, `entity_tags`, `text`"},
      {R"({"atf":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"atf":null,"text":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {"3", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"(["text"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<json::Value> v = json::parse(c.json);
    ASSERT_TRUE(v.ok());
    const Result<Format> got = json::read<Format>(*v);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), VantError::Kind::kJson);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// ---- ATF markdown ------------------------------------------------------------------

constexpr char kSection[] =
    "## Load user [ID: load_user]\n"
    "- **Action:** Loads a user\n"
    "- **Input:** user id, locale\n"
    "- **Data:** users; locales\n"
    "- **Access:** admin, api\n"
    "- **Events:** user_loaded\n"
    "- **Links:** save_user\n"
    "Reads the cached row first.\n";

// Data connections gather the Data and Input items, each split, with inner spaces turned into
// underscores, then sorted. Access keeps its items joined by "," without spaces, and input keeps
// its raw value. The text joins every field value and free line with single spaces, and the Links
// field gives one pair from this record.
TEST(ParseAtf, SectionExample) {
  const Parsed want = {
      {MakeAtf("load_user", "Loads a user", {"locale", "locales", "user_id", "users"}, "admin,api",
               "user_loaded", "user id, locale", "")},
      {{"load_user", "save_user"}},
      {{"load_user",
        "Loads a user user id, locale users; locales admin, api user_loaded save_user Reads the "
        "cached row first."}}};
  EXPECT_EQ(parsed(ingest::parse_atf(kSection)), want);
}

// The cases pin down several rules. A header with an empty id closes the open record and opens
// none, so its fields are lost. Only the first "[ID:" of a header counts. A repeated id gives two
// records, and the text is the last one's. A repeated Access replaces the earlier one while Data
// accumulates. Keys are normalised for case, spaces and hyphens. A header must start with '#' at
// the line's first character.
TEST(ParseAtf, Table) {
  const struct {
    std::string name;
    std::string text;
    Parsed want;
  } cases[] = {
      {"id between backticks",
       "# F [ID: `load_user`]\n**Action:** a",
       {{MakeAtf("load_user", "a")}, {}, {{"load_user", "a"}}}},
      {"id in brackets",
       "# F [ID: [load_user]\n**Action:** a",
       {{MakeAtf("load_user", "a")}, {}, {{"load_user", "a"}}}},
      {"no action: the id",
       "# [ID: f]\n**Logic:** l",
       {{MakeAtf("f", "f", {}, "", "", "", "l")}, {}, {{"f", "l"}}}},
      {"no fields: text of free lines",
       "# [ID: f]\nfirst\n  second  ",
       {{MakeAtf("f", "f")}, {}, {{"f", "first second"}}}},
      {"no fields, no lines: empty text", "# [ID: f]", {{MakeAtf("f", "f")}, {}, {{"f", ""}}}},
      {"empty id flushes and opens none",
       "# [ID: a]\n**Action:** x\n# Title [ID: ]\n**Action:** lost\n# [ID: b]",
       {{MakeAtf("a", "x"), MakeAtf("b", "b")}, {}, {{"a", "x"}, {"b", ""}}}},
      {"first id of a header", "# [ID: a] [ID: b]", {{MakeAtf("a", "a")}, {}, {{"a", ""}}}},
      {"no closing bracket", "# [ID:abc", {{MakeAtf("abc", "abc")}, {}, {{"abc", ""}}}},
      {"same id twice: two records, both links, second text",
       "# [ID: f]\n**Links:** a\n# [ID: f]\n**Links:** b\nsecond",
       {{MakeAtf("f", "f"), MakeAtf("f", "f")}, {{"f", "a"}, {"f", "b"}}, {{"f", "b second"}}}},
      {"repeated access keeps the last, data accumulates",
       "# [ID: f]\n**Access:** a\n**Access:** b, c\n**Data:** z\n**Data:** y, z",
       {{MakeAtf("f", "f", {"y", "z"}, "b,c")}, {}, {{"f", "a b, c z y, z"}}}},
      {"empty field value adds an empty part",
       "# [ID: f]\n**Action:** a\n**Note:**\nfree",
       {{MakeAtf("f", "a")}, {}, {{"f", "a  free"}}}},
      {"no header: nothing", "**Action:** x\nfree text\n# Notes", {}},
      {"lines before the first header are ignored",
       "intro\n**Data:** d\n# [ID: f]",
       {{MakeAtf("f", "f")}, {}, {{"f", ""}}}},
      {"key normalisation",
       "# [ID: f]\n- **Data Connections:** a, b\n* **Context-Links:** c",
       {{MakeAtf("f", "f", {"a", "b"})}, {{"f", "c"}}, {{"f", "a, b c"}}}},
      {"upper-case keys are lower-cased",
       "# [ID: f]\n**ACTION:** A\n**ÉVÉNEMENT:** e",
       {{MakeAtf("f", "A")}, {}, {{"f", "A e"}}}},
      {"heading and rule inside a section are free lines",
       "# [ID: f]\n# Notes\n---\n- item",
       {{MakeAtf("f", "f")}, {}, {{"f", "# Notes --- - item"}}}},
      {"list items",
       "# [ID: f]\n**Data:** user id, (locale) | - ;[a, b] ;`q`;\"r s\"",
       {{MakeAtf("f", "f", {"a", "b", "locale", "q", "r_s", "user_id"})},
        {},
        {{"f", "user id, (locale) | - ;[a, b] ;`q`;\"r s\""}}}},
      {"input items join the data",
       "# [ID: f]\n**Input:** b, a\n**Data:** a",
       {{MakeAtf("f", "f", {"a", "b"}, "", "", "b, a")}, {}, {{"f", "b, a a"}}}},
      {"event spelling and lists",
       "# [ID: f]\n**Event:** e1; e2 | e1",
       {{MakeAtf("f", "f", {}, "", "e1,e2,e1")}, {}, {{"f", "e1; e2 | e1"}}}},
      {"crlf lines",
       "# [ID: f]\r\n**Action:** a\r\nfree\r\n",
       {{MakeAtf("f", "a")}, {}, {{"f", "a free"}}}},
      {"value after the first marker",
       "# [ID: f]\n**Logic:** a :** b",
       {{MakeAtf("f", "f", {}, "", "", "", "a :** b")}, {}, {{"f", "a :** b"}}}},
      {"header needs a leading #",
       "  ## T [ID: f]\nx  [ID: g]\n**Action:** a",
       {{MakeAtf("f", "a")}, {}, {{"f", "a x  [ID: g]"}}}},
  };
  // SCOPED_TRACE tags each failure with its case name, since all cases of the table share one
  // EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(ingest::parse_atf(c.text)), c.want);
  }
}

// ---- entity tags --------------------------------------------------------------------

constexpr char kTagged[] =
    "(Component Billing) sends invoices.\n\n"
    "(Function make_invoice) reads (Data orders) and emits (Event invoice_made).\n\n"
    "(Function send_mail) uses (Access smtp_out).";

// Records come from the Function, Component or Block tags of each block; Data, Access and Events
// tags fill the fields, and a function inside a component also gets the component's name among its
// data connections. Texts reduce each tag to its name with underscores turned into spaces. Every
// record's action is "Dynamic Parse".
TEST(ParseEntityTags, ThreeBlockExample) {
  const Parsed want = {
      {MakeAtf("Billing", "Dynamic Parse"),
       MakeAtf("make_invoice", "Dynamic Parse", {"orders", "Billing"}, "", "invoice_made"),
       MakeAtf("send_mail", "Dynamic Parse", {"Billing"}, "smtp_out", "")},
      {},
      {{"Billing", "Billing sends invoices."},
       {"make_invoice", "make invoice reads orders and emits invoice made."},
       {"send_mail", "send mail uses smtp out."}}};
  EXPECT_EQ(parsed(ingest::parse_entity_tags(kTagged)), want);
}

// A repeated name yields one record and one appended text per occurrence. A kind followed by a
// no-break space still gives a record, but the text keeps the tag as written. A tag cut by a blank
// line is no tag. parse_entity_tags is called here without unify_lines, so trailing empty and
// white-space blocks still each add a record for the current component.
TEST(ParseEntityTags, Table) {
  const struct {
    std::string name;
    std::string text;
    Parsed want;
  } cases[] = {
      {"same function twice: text appended twice",
       "(Function f) calls (Function f).",
       {{MakeAtf("f", "Dynamic Parse"), MakeAtf("f", "Dynamic Parse")},
        {},
        {{"f", "f calls f. f calls f."}}}},
      {"data only: nothing", "(Data x) alone", {}},
      {"block name carries over",
       "(Block Core) core.\n\nuses (Data d).",
       {{MakeAtf("Core", "Dynamic Parse"), MakeAtf("Core", "Dynamic Parse", {"d"})},
        {},
        {{"Core", "Core core. uses d."}}}},
      {"untagged block goes to the component",
       "(Component App) starts.\n\nplain words here\n\n\n\n  \t ",
       {{MakeAtf("App", "Dynamic Parse"), MakeAtf("App", "Dynamic Parse"),
         MakeAtf("App", "Dynamic Parse"), MakeAtf("App", "Dynamic Parse")},
        {},
        {{"App", "App starts. plain words here  "}}}},
      {"no-break space: record but no text of its own",
       "(Component C) c.\n\n(Function\u00A0f1) runs_fast.",
       {{MakeAtf("C", "Dynamic Parse"), MakeAtf("f1", "Dynamic Parse", {"C"})},
        {},
        {{"C", "C c. (Function\u00A0f1) runs fast."}}}},
      {"no-break space and no current name: record only",
       "(Function\u00A0f1) x",
       {{MakeAtf("f1", "Dynamic Parse")}, {}, {}}},
      {"component set by a block with a function gets text, no record",
       "(Component K) (Function f)\n\nmore",
       {{MakeAtf("f", "Dynamic Parse", {"K"}), MakeAtf("K", "Dynamic Parse")},
        {},
        {{"f", "K f"}, {"K", "more"}}}},
      {"underscores anywhere become spaces",
       "(Function do_it) snake_case_word",
       {{MakeAtf("do_it", "Dynamic Parse")}, {}, {{"do_it", "do it snake case word"}}}},
      {"odd spacing between kind and name",
       "(Function \t  f)(Data\n\nd)",
       {{MakeAtf("f", "Dynamic Parse")}, {}, {{"f", "f(Data"}}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(ingest::parse_entity_tags(c.text)), c.want);
  }
}

// ---- plain text ----------------------------------------------------------------------

TEST(ParseText, PassageIds) {
  // An id is passage_base of the source, "_" and 8 hex digits from the text's hash. "My Notes"
  // gives the base "my_notes", an empty or wordless source gives "doc", and "src/MyFile.py" gives
  // "src_my_file_py". The same text gets the same digits whatever the source.
  EXPECT_EQ(parsed(ingest::parse_text("Hello world.", "My Notes")),
            (Parsed{{passage("my_notes_572077eb", {"Hello", "World"})},
                    {},
                    {{"my_notes_572077eb", "Hello world."}}}));
  EXPECT_EQ(parsed(ingest::parse_text("abc", "")),
            (Parsed{{passage("doc_0541574b", {"Abc"})}, {}, {{"doc_0541574b", "abc"}}}));
  EXPECT_EQ(ingest::parse_text("abc", "--- !!").atfs.at(0).id, "doc_0541574b");
  EXPECT_EQ(ingest::parse_text("abc", "src/MyFile.py").atfs.at(0).id, "src_my_file_py_0541574b");
}

// The chunk texts of parse_text, in record order.
Strings chunks(std::string_view text) {
  // A fixed source keeps ids stable. The texts, not the ids, are returned, in record order, and
  // at() throws if a record lacks its text.
  const Ingested in = ingest::parse_text(text, "s");
  Strings out;
  for (const Atf& a : in.atfs) out.push_back(in.texts.at(a.id));
  return out;
}

// s240 and s241 are sentences of 240 and 241 bytes. Two s240 joined by a space (481 bytes) stay
// one chunk, while s241 then s240 split, so the byte bound falls between those two sums. A single
// sentence longer than the bound is never cut. Text that is only white space or only punctuation
// gives no chunk. parse_text itself splits paragraphs only at "\n\n".
TEST(ParseText, ChunkTable) {
  const std::string s240 = std::string(239, 'a') + ".";
  const std::string s241 = std::string(240, 'b') + ".";
  const struct {
    std::string name;
    std::string text;
    Strings want;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \n\n\t\u3000 ", {}},
      {"no letter or digit", "... !!! ---", {}},
      {"seven short sentences: 3, 3, 1", "A. B. C. D. E. F. G.", {"A. B. C.", "D. E. F.", "G."}},
      {"240 + 240 bytes share a chunk", s240 + " " + s240, {s240 + " " + s240}},
      {"241 + 240 bytes do not", s241 + " " + s240, {s241, s240}},
      {"one long sentence is its own chunk", std::string(600, 'x'), {std::string(600, 'x')}},
      {"chunks never span paragraphs", "One. Two.\n\nThree.", {"One. Two.", "Three."}},
      // The driver unifies line ends before this reader runs (see LineEnds).
      {"to the reader itself crlf paragraphs are one paragraph",
       "One.\r\n\r\nTwo.\r\nthree",
       {"One. Two. three"}},
      {"empty paragraphs yield nothing", "\n\n\n\nOne.\n\n\n\n", {"One."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunks(c.text), c.want);
  }
}

// A sentence whose words give no data connection still makes a record. Words are capitalized,
// "Alpha" and "alpha" collapse into one, the one-letter "x" is left out while the digit "7" stays,
// and the result comes out in byte order, not input order.
TEST(ParseText, DataConnectionsAndRepeats) {
  const Ingested stop = ingest::parse_text("It is what it is.", "");
  ASSERT_EQ(stop.atfs.size(), 1u);
  EXPECT_TRUE(stop.atfs[0].data_connections.empty());

  const Ingested words = ingest::parse_text("zeta Alpha alpha beta 7 x 東京", "");
  ASSERT_EQ(words.atfs.size(), 1u);
  EXPECT_EQ(words.atfs[0].data_connections, (Strings{"7", "Alpha", "Beta", "Zeta", "東京"}));

  // Equal chunks get one id; both records stay until the driver merges them.
  const Ingested twice = ingest::parse_text("Same words.\n\nSame words.", "d");
  // Both paragraphs give equal records under one id. parse_text keeps the duplicate, and
  // merge_repeated_ids in the driver reduces it to one record, as FallbackAndNoFallback shows.
  ASSERT_EQ(twice.atfs.size(), 2u);
  EXPECT_EQ(twice.atfs[0], twice.atfs[1]);
  EXPECT_TRUE(twice.links.empty());
}

// ---- passage ids ----------------------------------------------------------------------

TEST(PassageIds, TheTwoFixtureTextsShareTheirNaturalId) {
  // kSigma and kRho are different texts that share their natural id under the base "notes".
  // Candidates append "_k" from k = 2 on, with no zero padding, so k = 10 gives "_10".
  EXPECT_EQ(ingest::passage_id(ingest::passage_base("notes"), kSigma), kNatural);
  EXPECT_EQ(ingest::passage_id(ingest::passage_base("notes"), kRho), kNatural);
  EXPECT_EQ(ingest::passage_id_candidate(kNatural, 1), kNatural);
  EXPECT_EQ(ingest::passage_id_candidate(kNatural, 2), "notes_bef6fbc9_2");
  EXPECT_EQ(ingest::passage_id_candidate(kNatural, 10), "notes_bef6fbc9_10");
}

TEST(PassageIds, CollidingPassagesOfOneDocumentKeepTheirOwnRecords) {
  // The text is Sigma, Rho, Sigma. The first Sigma keeps the natural id. Rho, a different text on
  // the same id, moves to the second candidate. The repeated Sigma takes the natural id again and
  // is merged into one record. This holds for "text" and "auto" alike.
  const std::string doc = std::string(kSigma) + "\n\n" + kRho + "\n\n" + kSigma;
  for (Format f : {Format::Text, Format::Auto}) {
    SCOPED_TRACE(static_cast<int>(f));
    const Ingested in = ingest::ingest(doc, f, "notes");
    // The repeated Sigma passage is one record again; Rho takes the suffix.
    EXPECT_EQ(parsed(in), (Parsed{{passage(kNatural, {"54901", "Kappa", "Omega", "Sigma", "Zeta"}),
                                   passage("notes_bef6fbc9_2", {"83249", "Iota", "Rho"})},
                                  {},
                                  {{kNatural, kSigma}, {"notes_bef6fbc9_2", kRho}}}));
  }
}

TEST(PassageIds, APassageStaysOffTheIdsOfOtherRecordsOfItsDocument) {
  // An ATF record holds the first suffix, so Rho takes the next one and the
  // record stays as written.
  const std::string doc =
      std::string(kSigma) + "\n\n" + kRho + "\n\n# [ID: notes_bef6fbc9_2]\n**Action:** kept";
  // The ATF record of the same document already holds the "_2" candidate, so Rho skips to "_3".
  // The ATF record keeps its id and comes first, because ATF records precede passages in "auto".
  const Ingested in = ingest::ingest(doc, Format::Auto, "notes");
  EXPECT_EQ(
      parsed(in),
      (Parsed{{MakeAtf("notes_bef6fbc9_2", "kept"),
               passage(kNatural, {"54901", "Kappa", "Omega", "Sigma", "Zeta"}),
               passage("notes_bef6fbc9_3", {"83249", "Iota", "Rho"})},
              {},
              {{"notes_bef6fbc9_2", "kept"}, {kNatural, kSigma}, {"notes_bef6fbc9_3", kRho}}}));
}

// ---- line ends ------------------------------------------------------------------------

// `lf` (line feeds only) written with other line ends and blank lines.
std::vector<std::pair<std::string, std::string>> spellings(const std::string& lf) {
  // Replaces every non-overlapping occurrence of `from`, scanning left to right and resuming after
  // each match, so inserted text is never rescanned.
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t begin = 0;
    for (std::size_t at; (at = s.find(from, begin)) != std::string::npos;
         begin = at + from.size()) {
      out.append(s, begin, at - begin);
      out += to;
    }
    out.append(s, begin);
    return out;
  };
  // Every spelling must unify back to `lf`. Blank lines become lines holding white space with LF,
  // CRLF or CR ends, which unify_lines empties. The last three replace only pairs of line feeds,
  // so single line ends keep their form there.
  return {
      {"crlf", replace_all(lf, "\n", "\r\n")},
      {"cr", replace_all(lf, "\n", "\r")},
      {"blank lines holding spaces and tabs", replace_all(lf, "\n\n", "\n \t \n")},
      {"crlf and white-space lines", replace_all(lf, "\n\n", "\r\n\t\r\n")},
      {"cr and a no-break space", replace_all(lf, "\n\n", "\r\u00A0\r")},
  };
}

// The line-feed form is ingested once and its record count checked, which proves its blank lines
// really split blocks. Then every other spelling must give the same Parsed. The first "auto" case
// mixes a heading piece, an ATF section, a heading and tagged text.
TEST(LineEnds, EveryConventionGivesTheRecordsOfLineFeeds) {
  const struct {
    Format format;
    std::string lf;
    std::size_t records;  // of the line-feed form, to show the blocks part
  } cases[] = {
      {Format::Atf, std::string(kSection) + "\n## Two [ID: two]\n- **Action:** b\nfree\n", 2},
      {Format::EntityTags, kTagged, 3},
      {Format::EntityTags, "(Component App) starts.\n\nplain words\n\n\n\n(Function f) x", 2},
      {Format::Text, "One. Two.\n\nThree.\nfour\n\n\n\nFive.", 3},
      {Format::Auto,
       "# Intro\n\nSome text.\nMore.\n\n## Doc [ID: f1]\n**Action:** x\n\n# Notes\n\n"
       "(Function g) reads (Data d).\n\nclosing prose\n",
       4},
      {Format::Auto, "(Function a) uses (Data x).\n\n(Function b) uses (Data y).", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lf);
    const Parsed want = parsed(ingest::ingest(c.lf, c.format, "src"));
    // Printing `want` on failure shows which records the line-feed form gave.
    EXPECT_EQ(want.atfs.size(), c.records) << want;
    for (const auto& [name, text] : spellings(c.lf)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(parsed(ingest::ingest(text, c.format, "src")), want);
    }
  }
}

// Through the driver, a line of only spaces or tabs counts as a blank line, because unify_lines
// empties it before the readers run. So it splits entity-tag blocks and plain-text paragraphs
// alike.
TEST(LineEnds, AWhiteSpaceLineSeparates) {
  // Entity tags: each function keeps its own data.
  EXPECT_EQ(parsed(ingest::ingest("(Function a) (Data x)\n  \n(Function b) (Data y)",
                                  Format::EntityTags, "")),
            (Parsed{{MakeAtf("a", "Dynamic Parse", {"x"}), MakeAtf("b", "Dynamic Parse", {"y"})},
                    {},
                    {{"a", "a x"}, {"b", "b y"}}}));
  // Plain text: two paragraphs.
  const Ingested text = ingest::ingest("One.\n\t\nTwo.", Format::Text, "");
  ASSERT_EQ(text.atfs.size(), 2u);
  EXPECT_EQ(text.texts.at(text.atfs[0].id), "One.");
  EXPECT_EQ(text.texts.at(text.atfs[1].id), "Two.");
}

// unify_lines returns nullopt when nothing would change, including empty text and spaces beside
// other characters on a line. A lone CR before a CRLF gives two line ends. A line of white space,
// even of U+00A0 or U+3000, becomes empty. Spaces next to a line end on a line that is not blank
// stay.
TEST(LineEnds, Unify) {
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"a\nb\n\nc\n", std::nullopt},
      {" a\n b \n", std::nullopt},
      {"\u3000x\u3000", std::nullopt},
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\n\r\n\rb", "a\n\n\nb"},
      {"a\n \t\nb", "a\n\nb"},
      {"a\n\u00A0\u3000", "a\n"},
      {"  ", ""},
      {"\r", "\n"},
      {"a \r\n b", "a \n b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ingest::unify_lines(c.text), c.want);
  }
}

// ---- the driver ----------------------------------------------------------------------

// The texts of the passages of an ingest, in record order.
Strings passage_texts(const Ingested& in) {
  // Records are picked by their action, in record order, and each passage's text is looked up with
  // at(), which throws if a passage has no text.
  Strings out;
  for (const Atf& a : in.atfs) {
    if (a.action == "Passage") out.push_back(in.texts.at(a.id));
  }
  return out;
}

// In "auto", a heading piece is held and put before the next plain piece as "heading: ". Several
// heading lines are joined with " / ", and only the leading '#' marks are stripped. A later
// heading piece replaces the held one, and one left at the end is dropped. A header whose id is
// empty or only brackets and backticks is a heading, never a record. Headings alone fall back to
// one passage of the whole text.
TEST(Ingest, AutoRouting) {
  const struct {
    std::string name;
    std::string text;
    Strings want_ids;
    Strings want_passages;
  } cases[] = {
      {"heading prefixes the next piece", "# Intro\n\nSome text.", {}, {"Intro: Some text."}},
      {"a later heading piece replaces the pending one", "# A\n\n# B\n\nbody", {}, {"B: body"}},
      {"two heading lines in one piece", "# A\n# B\n\nbody", {}, {"A / B: body"}},
      {"atf section then a heading",
       "## Doc [ID: f1]\n**Action:** x\n\n# Notes\n\nFree text",
       {"f1"},
       {"Notes: Free text"}},
      {"only headings: fallback to plain text of the whole", "# Title", {}, {"# Title"}},
      {"prefixed piece is trimmed", "# H\n\n  body text  ", {}, {"H: body text"}},
      {"heading markers and spaces stripped", "### Deep ##\n\nx y", {}, {"Deep ##: x y"}},
      {"pending heading dropped at the end", "text one\n\n# Tail", {}, {"text one"}},
      {"crlf document", "# Intro\r\n\r\nSome text.\r\nMore.\r\n", {}, {"Intro: Some text. More."}},
      // A header whose id is empty opens no record: it is a heading like any other.
      {"a heading whose id is empty",
       "## A [ID: a]\n**Action:** x\n\n# Template [ID: ]\n\nImportant paragraph one.\n\n"
       "Important paragraph two.",
       {"a"},
       {"Template [ID: ]: Important paragraph one.", "Important paragraph two."}},
      {"a heading whose id is only brackets and backticks",
       "# T [ID: [`` ]]\nbody\n\n# [ID: f]",
       {"f"},
       {"# T [ID: [`` ]]\nbody"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every routed result must be well formed before its non-passage ids and passage texts are
    // compared.
    const Ingested in = ingest::ingest(c.text, Format::Auto, "src");
    expect_well_formed(in);
    Strings non_passages;
    for (const Atf& a : in.atfs) {
      if (a.action != "Passage") non_passages.push_back(a.id);
    }
    EXPECT_EQ(non_passages, c.want_ids);
    EXPECT_EQ(passage_texts(in), c.want_passages);
  }
}

// The ATF record comes first, and the "Notes" heading with its text becomes the single passage.
TEST(Ingest, AutoAtfRecordWithFollowingNotes) {
  const Ingested in =
      ingest::ingest("## Doc [ID: f1]\n**Action:** x\n\n# Notes\n\nFree text", Format::Auto, "src");
  ASSERT_EQ(in.atfs.size(), 2u);
  EXPECT_EQ(in.atfs[0], MakeAtf("f1", "x"));
  EXPECT_EQ(in.atfs[1].action, "Passage");
}

// Once an ATF section is open, later pieces without a '#' line stay on the ATF route as its free
// text, tagged text included. So no passage and no tag record appears.
TEST(Ingest, AutoKeepsParagraphsAfterASectionOnTheAtfRoute) {
  const Ingested in = ingest::ingest(
      "# [ID: f]\n**Action:** a\n\nLater prose.\n\n(Function g) tagged.", Format::Auto, "s");
  EXPECT_EQ(parsed(in),
            (Parsed{{MakeAtf("f", "a")}, {}, {{"f", "a Later prose. (Function g) tagged."}}}));
}

// Records come grouped by reader: ATF first, then entity-tag, then passages, whatever their place
// in the document. The heading after the ATF section prefixes the closing prose, and both plain
// pieces count as passages.
TEST(Ingest, AutoOrdersAtfThenTagsThenPassages) {
  const std::string doc =
      "Plain intro words.\n\n"
      "(Function tagged_fn) uses (Data d).\n\n"
      "# Section [ID: atf_fn]\n"
      "**Action:** act\n"
      "# Next heading\n\n"
      "closing prose";
  const Ingested in = ingest::ingest(doc, Format::Auto, "doc");
  expect_well_formed(in);
  ASSERT_EQ(in.atfs.size(), 4u);
  EXPECT_EQ(in.atfs[0].id, "atf_fn");
  EXPECT_EQ(in.atfs[1], MakeAtf("tagged_fn", "Dynamic Parse", {"d"}));
  EXPECT_EQ(in.texts.at("tagged_fn"), "tagged fn uses d.");
  EXPECT_EQ(passage_texts(in), (Strings{"Plain intro words.", "Next heading: closing prose"}));
  EXPECT_EQ(in.passages, 2u);
}

// There are two sections of id f. The first action and input stay. Data unites both sections' Data
// and Input items, and access unites into "x,y". Logic and events come from the second section,
// since the first has none. The text is the second section's, because the later text replaces the
// earlier one.
TEST(Ingest, MergesRepeatedIds) {
  const std::string doc =
      "# One [ID: f]\n**Action:** first\n**Input:** in1\n**Data:** a, b\n**Access:** x\n\n"
      "# Two [ID: f]\n**Action:** second\n**Input:** in2\n**Data:** b, c\n**Access:** y, x\n"
      "**Logic:** do it\n**Events:** e\n";
  const Ingested in = ingest::ingest(doc, Format::Atf, "");
  ASSERT_EQ(in.atfs.size(), 1u);
  EXPECT_EQ(in.atfs[0],
            MakeAtf("f", "first", {"a", "b", "c", "in1", "in2"}, "x,y", "e", "in1", "do it"));
  EXPECT_EQ(in.texts.at("f"), "second in2 b, c y, x do it e");
}

TEST(Ingest, MergeTable) {
  // A lone record is returned untouched, even with unsorted or repeated items. Once an id repeats,
  // its lists are cut, trimmed, deduplicated and sorted, with empty items dropped, and other ids
  // keep their first-seen place. The input of the first record is kept. The logic comes from the
  // first record that has one.
  const struct {
    std::string name;
    std::vector<Atf> atfs;
    std::vector<Atf> want;
  } cases[] = {
      {"single records are left exactly as read",
       {MakeAtf("a", "A", {"z", "z", "b"}, "q , p", "e2,e1")},
       {MakeAtf("a", "A", {"z", "z", "b"}, "q , p", "e2,e1")}},
      {"lists united, trimmed, sorted, empties dropped",
       {MakeAtf("a", "A", {"z"}, " q, ,p", ""), MakeAtf("b", "B"),
        MakeAtf("a", "A2", {"z", "b"}, "p,r ", ",e"), MakeAtf("a", "A3", {}, "", "e, d")},
       {MakeAtf("a", "A", {"b", "z"}, "p,q,r", "d,e"), MakeAtf("b", "B")}},
      {"first non-empty logic wins",
       {MakeAtf("a", "A", {}, "", "", "i", ""), MakeAtf("a", "A", {}, "", "", "j", ""),
        MakeAtf("a", "A", {}, "", "", "k", "L2"), MakeAtf("a", "A", {}, "", "", "", "L3")},
       {MakeAtf("a", "A", {}, "", "", "i", "L2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingest::merge_repeated_ids(c.atfs), c.want);
  }
}

// Fallback cuts the whole text into passages with its '#' and '**' marks kept as written, and it
// replaces whatever the reader produced.
TEST(Ingest, FallbackAndNoFallback) {
  // "atf" without any header falls back to passages of the whole text.
  const Ingested atf = ingest::ingest("Just prose.\n\n**Action:** x", Format::Atf, "n");
  EXPECT_EQ(passage_texts(atf), (Strings{"Just prose.", "**Action:** x"}));
  // ... and without any letter or digit returns nothing.
  EXPECT_EQ(parsed(ingest::ingest("--- !!! ...", Format::Atf, "n")), Parsed{});
  // Entity tags with no target fall back too, dropping the texts they made.
  const Ingested tags = ingest::ingest("(Data d) only", Format::EntityTags, "n");
  EXPECT_EQ(passage_texts(tags), (Strings{"(Data d) only"}));
  // "text" never falls back.
  EXPECT_EQ(parsed(ingest::ingest("", Format::Text, "n")), Parsed{});
  EXPECT_EQ(parsed(ingest::ingest(". , ;", Format::Text, "n")), Parsed{});
  // Two identical paragraphs give one passage.
  const Ingested same = ingest::ingest("Same thing.\n\nSame thing.", Format::Text, "n");
  ASSERT_EQ(same.atfs.size(), 1u);
  EXPECT_EQ(same.texts.size(), 1u);
  // A header whose id is empty opens no record: in "auto" its lines are plain
  // text, in "atf" they are ignored, and a document of nothing else falls back.
  EXPECT_EQ(passage_texts(ingest::ingest("# T [ID: ]\n**Action:** x", Format::Auto, "n")),
            (Strings{"# T [ID: ]\n**Action:** x"}));
  EXPECT_EQ(passage_texts(ingest::ingest("# T [ID: ]\n**Action:** x", Format::Atf, "n")),
            (Strings{"# T [ID: ]\n**Action:** x"}));
  EXPECT_EQ(parsed(ingest::ingest("## A [ID: a]\n**Action:** x\n\n# T [ID: ]\n\nLost words.",
                                  Format::Atf, "n")),
            (Parsed{{MakeAtf("a", "x")}, {}, {{"a", "x"}}}));
}

// ---- bad input ------------------------------------------------------------------------

constexpr Format kFormats[] = {Format::Auto, Format::Atf, Format::EntityTags, Format::Text};

TEST(IngestBadInput, OddDocumentsGiveWellFormedResults) {
  // sizeof counts the literal's closing NUL, which the string built from it leaves out, while the
  // inner NULs stay part of the document.
  static constexpr char kWithNul[] = "nul\0inside (Function f)\0 # [ID: \0]\0";
  // Each input runs through every format: control and invisible characters, combining marks, emoji
  // sequences, right-to-left text, invalid UTF-8, embedded NULs, malformed tags and headers, and
  // letters with special case mappings. Only well-formedness is required, even with a source that
  // holds an invalid byte.
  const std::string cases[] = {
      "",
      " ",
      "\n\n\n",
      " \t\r\n\u00A0\u3000\u2028\u2029\u0085 ",
      "\r\n\r\n",
      "\r",
      "# [ID: f]\r\n**Action:** a\r\n\r\n(Function g) x\r\n\r\nProse.\r\n",
      "e\u0301\u0302\u0303 \u0301\u0301 cafe\u0301. Z\u0351\u0352\u0353\u0354",
      "\U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1EF\U0001F1F5.",
      "a\u00A0b\u3000c. (Function\u00A0f) (Function\u3000g) (Component\u2003C)",
      "\u05E9\u05DC\u05D5\u05DD \u0639\u0631\u0628\u064A\u0629. \u202Eabc\u202C (Function \u0645)",
      "\xff\xfe\xc3\x28 \xe2\x82 \xf0\x9f\x98 \xed\xa0\x80 (Function f\xff) \xc0\xaf",
      std::string(kWithNul, sizeof kWithNul - 1),
      "(Function f)(Function\tg)(Function \t\n\r\x0B\fh)( Function i)(Function j )",
      "(Function (Function f))((Data d)) (Data) (Function_ f) (Function f\n\n)",
      "# [ID:]\n# [ID: ]\n# [ID: `]\n# [ID: []]\n# [ID: a\n**Action:**\n**:**\n:**",
      "#\n##\n###\n# \n\n#\n\n\n\n# #",
      "- **Links:** , ; | () [] ``\n# [ID: x]\n- **Links:** , ; | () [] ``\n**Links:** y",
      "\u0130STANBUL \u03A3\u0391\u03A3. \uFB01 \u00DF \u0149",
      "1.2.3.4. ... !!! ???\n\u3002\uFF01\uFF1F",
  };
  for (const std::string& text : cases) {
    for (Format f : kFormats) {
      SCOPED_TRACE(testing::Message()
                   << "format " << static_cast<int>(f) << " on '" << text << "'");
      expect_well_formed(ingest::ingest(text, f, "odd source \xff"));
    }
  }
}

// Large inputs: each must come back well formed, in time linear in its size
// (these would take minutes if any step were quadratic).
TEST(IngestBadInput, TwentyMegabyteLine) {
  // One 20 MB line, as a minified or encoded payload gives: long tokens with
  // a few tags, accents and no-break spaces, and no line feed anywhere.
  const std::string unit = "(Data d_1) \u00A0 \u00C9t\u00E9 " + std::string(4000, 'q') + "Z, ";
  // The unit is repeated until the line passes 20 MiB (20 << 20 bytes), with no line feed. No
  // format finds an ATF header or a tag target, and the line has no sentence end, so each format
  // gives a single passage of the whole line.
  std::string line;
  while (line.size() < 20u << 20) line += unit;
  for (Format f : kFormats) {
    SCOPED_TRACE(static_cast<int>(f));
    const Ingested in = ingest::ingest(line, f, "big");
    expect_well_formed(in);
    ASSERT_EQ(in.atfs.size(), 1u);
    EXPECT_EQ(in.texts.at(in.atfs[0].id).size(), line.size() - 1);  // the final space trimmed
  }
}

TEST(IngestBadInput, HundredThousandTinyParagraphs) {
  std::string paragraphs;
  // i % 977 makes 977 distinct paragraphs, each repeated about a hundred times. Equal paragraphs
  // share one id and the driver merges them, so both formats end with 977 records.
  for (int i = 0; i < 100000; ++i) paragraphs += "p" + std::to_string(i % 977) + ".\n\n";
  // "auto" reads them as plain pieces; "entity_tags" finds no target and
  // falls back to passages of the whole text.
  for (Format f : {Format::Auto, Format::EntityTags}) {
    SCOPED_TRACE(static_cast<int>(f));
    const Ingested in = ingest::ingest(paragraphs, f, "many");
    expect_well_formed(in);
    EXPECT_EQ(in.atfs.size(), 977u);
  }
}

TEST(IngestBadInput, HundredThousandTaggedBlocks) {
  std::string tagged;
  for (int i = 0; i < 100000; ++i) tagged += "(Component C) (Data d" + std::to_string(i) + ")\n\n";
  // Every block names the same component, so all records merge into one. Its data connections
  // gather all 100000 distinct names, and its text is the only text.
  const Ingested tags = ingest::ingest(tagged, Format::EntityTags, "");
  ASSERT_EQ(tags.atfs.size(), 1u);
  EXPECT_EQ(tags.atfs[0].data_connections.size(), 100000u);
  EXPECT_EQ(tags.texts.size(), 1u);
}

TEST(IngestBadInput, RepeatedHeaders) {
  // Many sections of one id: the merge must not re-sort the growing lists.
  std::string same_id;
  // 50000 sections of one id, with the access value cycling through seven names, so the merged
  // access is just those seven values, sorted.
  for (int i = 0; i < 50000; ++i) {
    same_id += "# [ID: f]\n**Data:** d" + std::to_string(i) + "\n**Access:** a" +
               std::to_string(i % 7) + "\n";
  }
  const Ingested merged = ingest::ingest(same_id, Format::Atf, "");
  ASSERT_EQ(merged.atfs.size(), 1u);
  EXPECT_EQ(merged.atfs[0].data_connections.size(), 50000u);
  EXPECT_EQ(merged.atfs[0].access, "a0,a1,a2,a3,a4,a5,a6");

  std::string headings;
  for (int i = 0; i < 100000; ++i) headings += "# H\n";
  std::string heading_pieces;
  for (int i = 0; i < 50000; ++i) heading_pieces += "## H" + std::to_string(i) + "\n\n";
  const std::string deep(100000, '#');
  // Edge cases for headers: 100000 heading lines in one piece, a line of 100000 '#' marks, and
  // such a line carrying an id followed by another. Only well-formedness is checked.
  for (const std::string& text :
       {headings + "\nbody", deep, deep + " [ID: x]\n" + deep + "\n\nafter"}) {
    for (Format f : kFormats) expect_well_formed(ingest::ingest(text, f, ""));
  }
  // Each heading piece replaces the pending headings: only the last prefixes.
  const Ingested last = ingest::ingest(heading_pieces + "body", Format::Auto, "");
  expect_well_formed(last);
  EXPECT_EQ(passage_texts(last), (Strings{"H49999: body"}));
}

TEST(IngestBadInput, UnclosedTagsStayLinear) {
  // Long runs that the entity-tag pattern starts on but cannot finish.
  const std::string runs[] = {"(Data " + std::string(1 << 20, 'a'),
                              "(Data" + std::string(1 << 20, ' ') + "x",
                              std::string(1 << 19, '(') + "Function f)"};
  for (const std::string& text : runs) {
    for (Format f : kFormats) expect_well_formed(ingest::ingest(text, f, ""));
  }
}

// ---- concurrency ------------------------------------------------------------------------

TEST(IngestConcurrency, ManyThreadsGiveTheSequentialResults) {
  // 192 documents: for each index, one document of each format, with index-specific content so
  // that their results differ.
  std::vector<std::pair<std::string, Format>> docs;
  for (int i = 0; i < 48; ++i) {
    const std::string n = std::to_string(i);
    docs.emplace_back(std::string(kSection) + "\n# Extra [ID: e" + n + "]\n**Data:** x" + n,
                      Format::Atf);
    docs.emplace_back(std::string(kTagged) + "\n\n(Function f" + n + ") (Data\u00A0d)",
                      Format::EntityTags);
    docs.emplace_back("Doc " + n + ". Some prose here.\n\nMore " + n + " text!", Format::Text);
    docs.emplace_back("# H" + n + "\n\nbody " + n + "\n\n" + kSection + "\n\n" + kTagged,
                      Format::Auto);
  }
  std::vector<Parsed> want;
  // Expected results are computed on this thread before any worker starts, so the workers only
  // read `docs` and `want`.
  for (const auto& [text, f] : docs) want.push_back(parsed(ingest::ingest(text, f, "src")));

  constexpr int kThreads = 8;
  // One counter per thread. Each is written only by its own thread and read after join, so it
  // needs no locking.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (std::size_t k = 0; k < docs.size(); ++k) {
          // Each thread walks the documents from its own starting point.
          const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % docs.size();
          if (parsed(ingest::ingest(docs[i].first, docs[i].second, "src")) != want[i]) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---- fuzz corpus regression --------------------------------------------------------------

std::filesystem::path fuzz_corpus_dir() {
  // KELAVANT_SOURCE_DIR, when set and not empty, locates the corpus. Otherwise the corpus is
  // looked for two directories above this file's compile-time path.
  if (const char* root = std::getenv("KELAVANT_SOURCE_DIR"); root != nullptr && *root != 0) {
    return std::filesystem::path(root) / "tests" / "fuzz" / "ingest";
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fuzz" / "ingest";
}

// Every input the fuzz harness kept goes through the driver as the harness
// feeds it: the first byte picks the format, the rest is the document.
TEST(IngestFuzzCorpus, EveryFileParsesWellFormed) {
  const std::filesystem::path dir = fuzz_corpus_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // An empty file has no format byte, so it is skipped and not counted.
    if (bytes.empty()) continue;
    // The byte is read as unsigned before the modulo, as in LLVMFuzzerTestOneInput, so bytes above
    // 127 pick the same format the harness picked.
    const Format f = kFormats[static_cast<unsigned char>(bytes[0]) % 4];
    const std::string_view text = std::string_view(bytes).substr(1);
    const Ingested got = ingest::ingest(text, f, "fuzz");
    expect_well_formed(got);
    // The same document with any other line ends and blank lines gives the
    // same records and texts.
    std::string lf(text);
    // The line-feed form is unify_lines's result, or the text itself when it is already in that
    // form. The document as read must give the same Parsed as this form.
    if (const std::optional<std::string> unified = ingest::unify_lines(text)) lf = *unified;
    const Parsed want = parsed(ingest::ingest(lf, f, "fuzz"));
    EXPECT_EQ(parsed(got), want);
    for (const auto& [name, other] : spellings(lf)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(parsed(ingest::ingest(other, f, "fuzz")), want);
    }
    ++files;
  }
  // Fails when no file was replayed, so an empty or misplaced corpus cannot pass unnoticed.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace kelavant
