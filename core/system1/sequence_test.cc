/*
 * Tests the sequence helpers through their public results: question definitions parsed from JSON
 * into Question values, with the exact error texts for bad ones; the option texts rendered for
 * each question kind; the id rows that build_sequence lays out from a question and a state; and
 * the Python-layout and plain-text renderings of JSON. WordEncoder gives each word its own id and
 * reads ids back with show(), so expected rows are written as readable text. The setup helpers
 * abort through KV_CHECK on bad input, so a broken case stops the test instead of passing. Most
 * tests run a table of cases, each under SCOPED_TRACE so a failure names its case.
 */
#include "core/system1/sequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace kelavant {
namespace {

// Parses a test literal and aborts if the text is malformed, so a typo in a case fails at once
// instead of yielding an error value.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  KV_CHECK(v.ok());
  return *v;
}

// A word-level tokenizer: every blank-separated word is one id, the mask
// token text is the mask id, and ids read back as words.
class WordEncoder : public Encoder {
 public:
  // Fixed ids for the special tokens. Words get ids from 100 upward in id(), so they never collide
  // with these four.
  static constexpr std::uint32_t kCls = 1, kSep = 2, kMask = 3, kPad = 0;

  // Splits on the space character only: runs of spaces are skipped, and tabs or newlines stay
  // inside a word. For example, "  a  b " gives two ids. Encoding assigns ids to new words as a
  // side effect, which is why the maps are mutable.
  std::vector<std::uint32_t> encode(std::string_view text) const override {
    std::vector<std::uint32_t> ids;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ') ++j;
      // An empty span, such as the end after trailing spaces, adds nothing.
      if (j > i) ids.push_back(id(std::string(text.substr(i, j - i))));
      i = j;
    }
    return ids;
  }
  std::uint32_t cls() const override { return kCls; }
  std::uint32_t sep() const override { return kSep; }
  std::uint32_t mask() const override { return kMask; }
  std::uint32_t pad() const override { return kPad; }
  // The same text that id() maps to kMask, so any "[MASK]" word in encoded text becomes the mask
  // id.
  std::string_view mask_token() const override { return "[MASK]"; }

  // Joins words with single spaces. [CLS] and [SEP] are spelled out, and every other id is looked
  // up in words_. kPad, or any id that id() never produced, makes at() throw, which fails the
  // test.
  std::string show(const std::vector<std::uint32_t>& ids) const {
    std::string out;
    for (std::uint32_t i : ids) {
      if (!out.empty()) out.push_back(' ');
      out += i == kCls ? "[CLS]" : i == kSep ? "[SEP]" : words_.at(i);
    }
    return out;
  }

 private:
  // Returns the stored id of a word, or gives it the next free one. The first new word gets 100,
  // the second 101, and so on, because ids_ grows by exactly one per new word.
  std::uint32_t id(const std::string& word) const {
    if (word == "[MASK]") return kMask;
    auto it = ids_.find(word);
    if (it != ids_.end()) return it->second;
    const std::uint32_t next = 100 + static_cast<std::uint32_t>(ids_.size());
    ids_.emplace(word, next);
    words_.emplace(next, word);
    return next;
  }

  mutable std::map<std::string, std::uint32_t> ids_;
  // Seeded with the mask, so show() can print mask ids even though id() never stores "[MASK]" in
  // ids_.
  mutable std::map<std::uint32_t, std::string> words_{{kMask, "[MASK]"}};
};

// Parses one definition under the id "q", and aborts if parsing or validation fails.
Question question(std::string_view definition) {
  Result<Question> q = sequence::parse_question("q", parse(definition));
  KV_CHECK(q.ok());
  return *q;
}

// "w0 w1 ... w{n-1}" with a prefix so different options stay distinct.
std::string words(std::string_view prefix, int n) {
  // For example, words("w", 3) gives "w0 w1 w2", and n of 0 gives an empty string.
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += std::string(prefix) + std::to_string(i);
  }
  return out;
}

// A choice question whose options are `n` labels of `len` words each.
Question choice_of(int n, int len, std::string_view instructions = "pick") {
  // Labels are "o0_0 o0_1 ...", "o1_0 ...", and so on. The option prefix keeps each word distinct,
  // so under WordEncoder every option encodes to exactly len ids.
  json::Array labels;
  for (int i = 0; i < n; ++i) labels.emplace_back(words("o" + std::to_string(i) + "_", len));
  json::Object def;
  def.push_back("type", "choice");
  def.push_back("instructions", std::string(instructions));
  def.push_back("criteria", json::Value(std::move(labels)));
  // Built as a json::Object rather than parsed from text, so labels and instructions of any length
  // can be generated.
  Result<Question> q = sequence::parse_question("q", json::Value(std::move(def)));
  KV_CHECK(q.ok());
  return *q;
}

// ---- parsing ------------------------------------------------------------------

TEST(ParseQuestionsTest, AcceptsDefinitions) {
  // The cases show the parser's rules. Array labels become their text ("2", "null") with no
  // description. Non-string instructions are written in the Python layout. Unknown keys such as
  // "extra" are ignored. Noul criteria keys are lower-cased, the later duplicate wins, and other
  // keys are dropped. Noul labels are trimmed.
  struct Case {
    std::string name;
    std::string definition;
    std::string instructions;
    QuestionKind kind;
    Criteria criteria;
  } cases[] = {
      {"choice object",
       R"({"type":"choice","instructions":"Route it","criteria":{"x":null,"y":""}})", "Route it",
       QuestionKind::kChoice,
       Criteria{Criteria::Choice{{{"x", json::Value()}, {"y", json::Value("")}}}}},
      {"choice array of mixed labels",
       R"({"type":"choice","instructions":"i","criteria":["a",2,null]})", "i",
       QuestionKind::kChoice,
       Criteria{
           Criteria::Choice{{{"a", std::nullopt}, {"2", std::nullopt}, {"null", std::nullopt}}}}},
      {"null instructions", R"({"type":"choice","instructions":null,"criteria":["a"]})", "null",
       QuestionKind::kChoice, Criteria{Criteria::Choice{{{"a", std::nullopt}}}}},
      {"object instructions",
       R"({"type":"choice","instructions":{"a":[1,2.0]},"criteria":["a"],"extra":1})",
       R"({"a": [1, 2.0]})", QuestionKind::kChoice,
       Criteria{Criteria::Choice{{{"a", std::nullopt}}}}},
      {"score", R"({"type":"score","instructions":"rate","criteria":["bad","",null]})", "rate",
       QuestionKind::kScore, Criteria{Criteria::Score{{"bad", "", json::Value()}}}},
      {"noul bare", R"({"type":"noul","instructions":"holds?"})", "holds?", QuestionKind::kNoul,
       Criteria{Criteria::Noul{}}},
      {"noul null criteria", R"({"type":"noul","instructions":"x","criteria":null})", "x",
       QuestionKind::kNoul, Criteria{Criteria::Noul{}}},
      {"noul keys lower-cased, later wins",
       R"({"type":"noul","instructions":"x","criteria":{"TRUE":"it is so","true":"later","FaLsE":5,"maybe":1}})",
       "x", QuestionKind::kNoul,
       Criteria{Criteria::Noul{"false", "true", json::Value(5), json::Value("later")}}},
      {"noul labels trimmed",
       R"({"type":"noul","instructions":"x","labels":{"false":"  no ","true":"yes"}})", "x",
       QuestionKind::kNoul, Criteria{Criteria::Noul{"no", "yes", std::nullopt, std::nullopt}}},
  };
  // Each case is parsed under "q1" and compared field by field. Criteria compare as one value, so
  // label order and every stored description must match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Question> q = sequence::parse_question("q1", parse(c.definition));
    ASSERT_TRUE(q.ok()) << q.error().text();
    EXPECT_EQ(q->id, "q1");
    EXPECT_EQ(q->instructions, c.instructions);
    EXPECT_EQ(q->kind, c.kind);
    EXPECT_EQ(q->criteria, c.criteria);
  }
}

// Each bad definition must fail with kInvalidInput and this exact text. A missing or non-string
// type is reported as None and a wrong string as Some("..."), so "Choice" with a capital letter is
// rejected.
TEST(ParseQuestionsTest, RejectsDefinitionsWithTheirMessages) {
  // Shared by every malformed 'labels' case: null, the same text after trimming, an extra key, a
  // non-string value, a wrong-case key and a blank value all give this one message.
  const std::string noul_labels =
      "question \"q1\": noul labels must map exactly 'false' and 'true' to distinct non-empty "
      "strings";
  struct Case {
    std::string definition;
    std::string text;
  } cases[] = {
      {"[]", "invalid input: question \"q1\": definition must be an object"},
      {R"({"instructions":"x"})",
       "invalid input: question \"q1\": unknown type None; use one of [choice, noul, score]"},
      {R"({"type":5,"instructions":"x"})",
       "invalid input: question \"q1\": unknown type None; use one of [choice, noul, score]"},
      {R"({"type":"Choice","instructions":"x"})",
       "invalid input: question \"q1\": unknown type Some(\"Choice\"); use one of [choice, noul, "
       "score]"},
      {R"({"type":"choice","criteria":["a"]})",
       "invalid input: question \"q1\": no 'instructions'; add the text the model should answer"},
      {R"({"type":"score","instructions":"x","labels":null,"criteria":[1]})",
       "invalid input: question \"q1\": 'labels' is only supported for noul questions"},
      {R"({"type":"choice","instructions":"x","labels":{},"criteria":[1]})",
       "invalid input: question \"q1\": 'labels' is only supported for noul questions"},
      {R"({"type":"choice","instructions":"x"})",
       "invalid input: question \"q1\": a choice question takes 'criteria' as a dict of label -> "
       "description, or a list of labels"},
      {R"({"type":"choice","instructions":"x","criteria":"a"})",
       "invalid input: question \"q1\": a choice question takes 'criteria' as a dict of label -> "
       "description, or a list of labels"},
      {R"({"type":"choice","instructions":"x","criteria":{}})",
       "invalid input: question \"q1\": a choice question needs at least one criterion"},
      {R"({"type":"choice","instructions":"x","criteria":[]})",
       "invalid input: question \"q1\": a choice question needs at least one criterion"},
      {R"({"type":"score","instructions":"x","criteria":null})",
       "invalid input: question \"q1\": a score question takes 'criteria' as a list of level "
       "descriptions, index 0 first"},
      {R"({"type":"score","instructions":"x","criteria":{"0":"a"}})",
       "invalid input: question \"q1\": a score question takes 'criteria' as a list of level "
       "descriptions, index 0 first"},
      {R"({"type":"score","instructions":"x","criteria":[]})",
       "invalid input: question \"q1\": a score question needs at least one level"},
      {R"({"type":"noul","instructions":"x","criteria":["yes"]})",
       "invalid input: question \"q1\": a noul question takes 'criteria' as a dict with optional "
       "'true'/'false' descriptions, or omits it"},
      {R"({"type":"noul","instructions":"x","labels":null})", "invalid input: " + noul_labels},
      {R"({"type":"noul","instructions":"x","labels":{"false":"a","true":" a "}})",
       "invalid input: " + noul_labels},
      {R"({"type":"noul","instructions":"x","labels":{"false":"a","true":"b","x":"c"}})",
       "invalid input: " + noul_labels},
      {R"({"type":"noul","instructions":"x","labels":{"false":"a","true":1}})",
       "invalid input: " + noul_labels},
      {R"({"type":"noul","instructions":"x","labels":{"false":"a","True":"b"}})",
       "invalid input: " + noul_labels},
      {R"({"type":"noul","instructions":"x","labels":{"false":"a","true":"  "}})",
       "invalid input: " + noul_labels},
  };
  // A choice question without instructions reports the missing instructions rather than anything
  // about its criteria. The order in which the checks run therefore decides which message a
  // definition with several faults gets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    Result<Question> q = sequence::parse_question("q1", parse(c.definition));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().kind(), VantError::Kind::kInvalidInput);
    EXPECT_EQ(q.error().text(), c.text);
  }
}

// The result keeps the object's key order ("b" before "a"), so questions come out in document
// order, not sorted by id.
TEST(ParseQuestionsTest, ParsesObjectsInKeyOrderAndFailsWhole) {
  Result<std::vector<Question>> empty = sequence::parse_questions(parse("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Result<std::vector<Question>> two = sequence::parse_questions(parse(
      R"({"b":{"type":"noul","instructions":"x"},"a":{"type":"score","instructions":"y","criteria":[0]}})"));
  ASSERT_TRUE(two.ok()) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, "b");
  EXPECT_EQ((*two)[1].id, "a");

  // Any non-object top level gets the same message, scalars and null included.
  for (std::string_view text : {"[]", "\"q\"", "null", "3"}) {
    SCOPED_TRACE(text);
    Result<std::vector<Question>> r = sequence::parse_questions(parse(text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid input: questions must be an object of id -> definition");
  }
  // The first bad entry is reported; later entries are not looked at.
  Result<std::vector<Question>> bad = sequence::parse_questions(
      parse(R"({"ok":{"type":"noul","instructions":"x"},"bad\n":5,"worse":{}})"));
  ASSERT_FALSE(bad.ok());
  // The failing id is escaped in the message: the key containing a newline appears with a
  // backslash and an n.
  EXPECT_EQ(bad.error().text(), "invalid input: question \"bad\\n\": definition must be an object");
}

// with_choice_subset takes options by index in the order given and allows repeats. It throws Fault
// for an index past the end and returns noul and score questions unchanged. option_count is 2 for
// noul and the number of levels for score.
TEST(QuestionTest, ChoiceLabelsAndSubsets) {
  const Question q =
      question(R"({"type":"choice","instructions":"i","criteria":{"a":1,"b":2,"c":3}})");
  EXPECT_EQ(q.choice_labels(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.option_count(), 3u);
  const std::vector<std::size_t> pick = {2, 0};
  const Question sub = q.with_choice_subset(pick);
  EXPECT_EQ(sub.choice_labels(), (std::vector<std::string>{"c", "a"}));
  // Descriptions travel with their labels into the subset.
  EXPECT_EQ(sequence::render_options(sub), (std::vector<std::string>{"c: 3", "a: 1"}));
  EXPECT_EQ(sub.id, q.id);
  EXPECT_EQ(sub.instructions, q.instructions);
  const std::vector<std::size_t> twice = {1, 1};
  EXPECT_EQ(q.with_choice_subset(twice).choice_labels(), (std::vector<std::string>{"b", "b"}));
  const std::vector<std::size_t> out_of_range = {3};
  EXPECT_THROW(q.with_choice_subset(out_of_range), Fault);

  const Question noul = question(R"({"type":"noul","instructions":"i"})");
  EXPECT_TRUE(noul.choice_labels().empty());
  EXPECT_EQ(noul.option_count(), 2u);
  EXPECT_EQ(noul.with_choice_subset(pick), noul);
  const Question score = question(R"({"type":"score","instructions":"i","criteria":[1,2,3,4]})");
  EXPECT_EQ(score.option_count(), 4u);
  EXPECT_EQ(score.with_choice_subset(pick), score);
}

// A choice option is written as "label: description", or as the bare label when the description is
// null or empty. A score option is "level i: " followed by the description in Python layout, even
// when that is empty. Noul always lists false then true, uses the default texts when a description
// is missing or empty, and writes custom labels in place of the words.
TEST(RenderOptionsTest, OptionTextsPerKind) {
  struct Case {
    std::string definition;
    std::vector<std::string> options;
  } cases[] = {
      {R"({"type":"choice","instructions":"i","criteria":{"refund":"money back","x":null,"y":"","z":3,"w":{"k":[true]}}})",
       {"refund: money back", "x", "y", "z: 3", R"(w: {"k": [true]})"}},
      {R"({"type":"choice","instructions":"i","criteria":["a",2.5,null]})", {"a", "2.5", "null"}},
      {R"({"type":"score","instructions":"i","criteria":["bad","",null,1e2]})",
       {"level 0: bad", "level 1: ", "level 2: null", "level 3: 100.0"}},
      {R"({"type":"noul","instructions":"i"})",
       {"false: no, the statement does not hold", "true: yes, the statement holds"}},
      {R"({"type":"noul","instructions":"i","criteria":{"TRUE":"it is so","false":""}})",
       {"false: no, the statement does not hold", "true: it is so"}},
      {R"({"type":"noul","instructions":"i","criteria":{"true":null,"false":[1]},"labels":{"true":"Y","false":"N"}})",
       {"N: [1]", "Y: yes, the statement holds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    EXPECT_EQ(sequence::render_options(question(c.definition)), c.options);
  }
}

// ---- rows -----------------------------------------------------------------------

TEST(BuildSequenceTest, LaysOutHeaderMarkersAndContent) {
  // The row shows the layout: [CLS], the kind and "question:", the instructions, [SEP], then one
  // mask before each option text, [SEP], the state and a final [SEP]. The "[MASK]" text is removed
  // from the instructions and the state, so "hello [MASK]world" reads "hello world".
  WordEncoder enc;
  const Question noul = question(R"({"type":"noul","instructions":"Is it [MASK] ok"})");
  Encoded row = sequence::build_sequence(enc, parse(R"("hello [MASK]world")"), noul, 512, 192,
                                         std::nullopt, false);
  EXPECT_EQ(enc.show(row.ids),
            "[CLS] noul question: Is it ok [SEP] [MASK] false: no, the statement does not hold "
            "[MASK] true: yes, the statement holds [SEP] hello world [SEP]");
  // Counting ids: [CLS] is 0, "noul question: Is it ok" fills 1 to 5 and [SEP] is 6, so the first
  // mask is at 7. The false option's seven words fill 8 to 14, which puts the second mask at 15.
  EXPECT_EQ(row.positions, (std::vector<std::size_t>{7, 15}));
  // Without a given order, marker j holds option j.
  EXPECT_EQ(row.order, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(row.kind, QuestionKind::kNoul);

  // A given order writes the markers in that order; a non-string state is
  // written in the Python layout.
  const Question choice =
      question(R"({"type":"choice","instructions":"Which team","criteria":{"a":"x y","b":null}})");
  const std::vector<std::size_t> reversed = {1, 0};
  // With order {1, 0}, option b's marker comes first. Its null description leaves just the label.
  row =
      sequence::build_sequence(enc, parse(R"({"k": [1, 2.0]})"), choice, 512, 192, reversed, false);
  EXPECT_EQ(
      enc.show(row.ids),
      R"([CLS] choice question: Which team [SEP] [MASK] b [MASK] a: x y [SEP] {"k": [1, 2.0]} [SEP])");
  // [CLS] is 0, "choice question: Which team" fills 1 to 4 and [SEP] is 5. The mask for b is at 6,
  // b is at 7, and the mask for a is at 8.
  EXPECT_EQ(row.positions, (std::vector<std::size_t>{6, 8}));
  EXPECT_EQ(row.order, reversed);
}

// Under WordEncoder each choice_of option is len ids, so a marker is len + 1 ids. Across the
// cases, markers are cut to (head_max_len - 16) / n ids each, but to no fewer than 4. The header,
// made of the kind, "question:" and the instruction words, keeps at most max(8, head_max_len minus
// the marker total) of its ids.
TEST(BuildSequenceTest, CapsMarkersToTheHeadBudget) {
  WordEncoder enc;
  struct Case {
    std::string name;
    Question question;
    std::uint64_t head_max_len;
    std::size_t marker_len;  // every marker, mask included
    // Ids between [CLS] and the first [SEP].
    std::size_t header_len;
  } cases[] = {
      // 4 markers of 45 ids: total 180, rem 12; cap (192-16)/4 = 44, new
      // total 176, header keeps max(8, 16) = 16 of its 21.
      {"rem 12", choice_of(4, 44, words("w", 19)), 192, 44, 16},
      // rem 16: nothing is cut, and the header keeps 16 of its 21.
      {"rem 16", choice_of(4, 43, words("w", 19)), 192, 44, 16},
      {"short header", choice_of(4, 43, "pick"), 192, 44, 3},
      // (20-16)/10 = 0, raised to 4.
      {"ten options", choice_of(10, 10, words("w", 30)), 20, 4, 8},
      // (10-16)/3 rounds down to -2, raised to 4.
      {"tiny head", choice_of(3, 10), 10, 4, 3},
      // A header of 30 ids under a negative rem keeps its first 8.
      {"long header", choice_of(3, 10, words("w", 28)), 10, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // max_len is so large that only head_max_len cuts anything, and the state "s" ends every row
    // as "[SEP] s [SEP]".
    Encoded row = sequence::build_sequence(enc, json::Value("s"), c.question, 100000,
                                           c.head_max_len, std::nullopt, false);
    const std::size_t n = c.question.option_count();
    ASSERT_EQ(row.positions.size(), n);
    // The first mask follows [CLS], the kept header and one [SEP].
    EXPECT_EQ(row.positions[0], 1 + c.header_len + 1);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(row.ids[row.positions[j]], WordEncoder::kMask);
      // A marker runs up to the next mask, and the last marker runs up to the three-id tail. Each
      // span is therefore the whole marker, mask included.
      const std::size_t end = j + 1 < n ? row.positions[j + 1] : row.ids.size() - 3;
      EXPECT_EQ(end - row.positions[j], c.marker_len) << "marker " << j;
    }
    EXPECT_EQ(enc.show({row.ids.end() - 3, row.ids.end()}), "[SEP] s [SEP]");
  }
}

TEST(BuildSequenceTest, OptionTextsKeepTheirFirst48Ids) {
  WordEncoder enc;
  // Both budgets are 100000, so the cut to 48 of the label's 60 ids comes from a per-option limit.
  // The empty state adds no ids, which leaves [SEP] [SEP] at the end.
  Encoded row = sequence::build_sequence(enc, json::Value(""), choice_of(1, 60), 100000, 100000,
                                         std::nullopt, false);
  ASSERT_EQ(row.positions.size(), 1u);
  EXPECT_EQ(row.ids.size() - 2 - row.positions[0], 49u);  // mask and 48 ids, then [SEP] [SEP]
}

// The head is 8 ids and the final [SEP] takes one more, so max_len 11 leaves room for 2 state ids,
// and max_len 9 leaves none.
TEST(BuildSequenceTest, ContentFitsTheRoomLeft) {
  WordEncoder enc;
  const Question q = question(R"({"type":"choice","instructions":"i","criteria":["a"]})");
  // Head: [CLS] choice question: i [SEP] [MASK] a [SEP] = 8 ids.
  struct Case {
    std::string name;
    json::Value state;
    // keep_tail keeps the last ids of the state instead of the first. The chat state is encoded
    // from its Python layout, so quotes and brackets stay attached to the kept words.
    bool keep_tail;
    std::uint64_t max_len;
    std::string want;
    std::vector<std::size_t> positions;
  } cases[] = {
      {"string keeps its start",
       json::Value("c0 c1 c2 c3 c4"),
       false,
       11,
       "[CLS] choice question: i [SEP] [MASK] a [SEP] c0 c1 [SEP]",
       {5}},
      {"chat keeps its end",
       parse(R"(["c0 c1", "c2 c3 c4"])"),
       true,
       11,
       R"([CLS] choice question: i [SEP] [MASK] a [SEP] c3 c4"] [SEP])",
       {5}},
      {"no room",
       json::Value("c0"),
       false,
       9,
       "[CLS] choice question: i [SEP] [MASK] a [SEP] [SEP]",
       {5}},
      {"head too long", json::Value("c0"), false, 6, "[CLS] choice question: i [SEP] [MASK]", {5}},
      {"marker cut off", json::Value("c0"), false, 5, "[CLS] choice question: i [SEP]", {}},
      {"max_len 0", json::Value("c0"), false, 0, "", {}},
  };
  // Once the head alone passes max_len, the row is truncated with no final [SEP]. positions lists
  // only the masks that survive, while order still names every option.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded row =
        sequence::build_sequence(enc, c.state, q, c.max_len, 192, std::nullopt, c.keep_tail);
    EXPECT_EQ(enc.show(row.ids), c.want);
    EXPECT_EQ(row.positions, c.positions);
    EXPECT_EQ(row.order, (std::vector<std::size_t>{0}));
  }
}

// ---- text renderings ------------------------------------------------------------

TEST(WritePyTest, PythonLayout) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"a":[1,2.5,null],"b":"é\n"})", "{\"a\": [1, 2.5, null], \"b\": \"é\\n\"}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([true,false,-3,18446744073709551615,1.0,1e2,-0.0])",
       "[true, false, -3, 18446744073709551615, 1.0, 100.0, -0.0]"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {R"("q\"b\\s\/\b\f\r\t\u0001\u001f\u007f\u2028")",
       "\"q\\\"b\\\\s/\\b\\f\\r\\t\\u0001\\u001f\x7f\u2028\""},
      {R"({"k\"":{"n":[[],{}]}})", R"({"k\"": {"n": [[], {}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(sequence::write_py(parse(c.json)), c.want);
  }
  // The two-argument form appends to an existing string, and NaN is written as NaN.
  std::string out = "x=";
  sequence::write_py(out, json::Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(out, "x=NaN");
}

// Shortest round-trip digits, with plain form from 1e-4 up to below 1e16 and exponent form outside
// that range. The exponent has at least two digits (1e-05, 1e+16), integral values get ".0", and
// non-finite values are spelled Infinity, -Infinity and NaN.
TEST(WritePyTest, PyFloatIsPythonRepr) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {123.0, "123.0"},
      {2.5e-7, "2.5e-07"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {-1.25e-300, "-1.25e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345.6, "123456789012345.6"},
      {9999999999999998.0, "9999999999999998.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-12.5, "-12.5"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sequence::py_float(c.d), c.want);
  }
}

// A top-level list is walked item by item with nested lists flattened. An item holding "content"
// gives only that content, and other object items give their values. A top-level object gives each
// value on its own line, with lists and objects written whole in Python layout. Strings are bare,
// and empty containers give an empty string.
TEST(PlainTextTest, StatesAsLines) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"([{"role":"user","content":"hi"},{"content":"hello","x":1}])", "hi\nhello"},
      {R"({"a":1,"b":"x"})", "1\nx"},
      {"3.0", "3.0"},
      {R"("as is")", "as is"},
      {"null", "null"},
      {"[]", ""},
      {"{}", ""},
      {R"([{"content":5},"s",["a",["b"]],{"k":"v"}])", "5\ns\na\nb\nv"},
      {R"({"a":[1,"x"],"b":{"c":null}})", "[1, \"x\"]\n{\"c\": null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(sequence::plain_text(parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace kelavant
