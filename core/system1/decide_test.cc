#include "core/system1/decide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/system1/decide_testing.h"
#include "core/system1/ruvo.h"
#include "core/system1/ruvo_testing.h"
#include "core/system1/sequence.h"
#include "core/system1/system1.h"

namespace kelavant {
namespace {

using decide_testing::choice_def;
using decide_testing::FakeEmbedder;
using decide_testing::FakeSpec;
using decide_testing::J;
using decide_testing::labels_of;
using decide_testing::question;
using decide_testing::questions_of;
using decide_testing::score_by_word;
using decide_testing::System1Test;
using decide_testing::WordEncoder;

TEST_F(System1Test, DirectChoiceAnswer) {
  Build();
  const std::string def = choice_def(3);
  const json::Array results = Decide(R"(["hello world"])", questions_of({{"q", def}}));
  ASSERT_EQ(results.size(), 1u);
  const json::Value& result = results[0];
  EXPECT_EQ(*result.find("mode"), json::Value("vant"));
  const json::Value& a = *result.find("answers")->find("q");
  EXPECT_EQ(json::write(a),
            R"({"type":"choice","choice":"w2","probabilities":{"w0":0.09,"w1":0.2447,"w2":0.6652},)"
            R"("confidence":0.2423,"action":{"act_probability":0.7311},)"
            R"("vant":{"strategy":"direct","permuted":false,"rounds":1,"handoff":false,)"
            R"("out_of_distribution":false,"cached":false}})");
  EXPECT_EQ(json::write(*result.find("usage")),
            R"({"input_tokens":)" + std::to_string(RowLength(R"("hello world")", def)) +
                R"(,"output_tokens":0})");
  EXPECT_EQ(system1_->counters(), (Stats{1, 0, 1, 1, 0}));
}

TEST_F(System1Test, EmptyStatesAndEmptyQuestions) {
  Build();
  EXPECT_TRUE(Decide("[]", questions_of({{"q", choice_def(2)}})).empty());
  DecideOptions oos;
  oos.oos_min_similarity = 0.3;
  Result<json::Value> failed = TryDecide("[]", questions_of({{"q", choice_def(2)}}), oos);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "invalid input: oos_min_similarity requires load_embedder");

  const json::Array results = Decide(R"(["a", {"b": 1}])", "{}");
  ASSERT_EQ(results.size(), 2u);
  for (const json::Value& r : results) {
    EXPECT_EQ(json::write(r),
              R"({"mode":"vant","answers":{},"usage":{"input_tokens":0,"output_tokens":0}})");
  }
  EXPECT_EQ(fake_.log->calls(), 0u);
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, BadQuestionsFailUnchanged) {
  Build();
  Result<json::Value> got = TryDecide(R"(["a"])", "[]");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid input: questions must be an object of id -> definition");
}

TEST_F(System1Test, RepeatedCallComesFromTheCache) {
  Build();
  const std::string qs =
      questions_of({{"a", choice_def(3)}, {"b", R"({"type":"noul","instructions":"ok?"})"}});
  const json::Array first = Decide(R"(["one", ["two", "three"]])", qs);
  const Stats after_first = system1_->counters();
  EXPECT_EQ(after_first, (Stats{4, 0, 4, 1, 0}));
  const json::Array second = Decide(R"(["one", ["two", "three"]])", qs);
  EXPECT_EQ(fake_.log->calls(), 1u);
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(json::write(*second[s].find("usage")), R"({"input_tokens":0,"output_tokens":0})");
    for (const char* id : {"a", "b"}) {
      json::Value got = *second[s].find("answers")->find(id);
      EXPECT_EQ(*got.find("vant")->find("cached"), json::Value(true));
      got.as_object().find("vant")->as_object().set("cached", false);
      EXPECT_EQ(got, *first[s].find("answers")->find(id)) << id;
    }
  }
  EXPECT_EQ(system1_->counters(), (Stats{8, 4, 4, 1, 0}));
}

TEST_F(System1Test, CacheKeys) {
  DecideOptions no_cache;
  no_cache.cache = false;
  DecideOptions handoff;
  handoff.min_confidence = 0.5;
  const std::string def = choice_def(3);
  const std::string other = choice_def(3, "pick another");
  struct Case {
    std::string name;
    std::string states1, questions1;
    DecideOptions options1;
    std::string states2, questions2;
    DecideOptions options2;
    std::uint64_t hits;
  } cases[] = {
      {"same call",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       1},
      {"cache off does not read",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", def}}),
       no_cache,
       0},
      {"cache off does not write",
       R"(["x"])",
       questions_of({{"q", def}}),
       no_cache,
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       0},
      {"another option misses",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", def}}),
       handoff,
       0},
      {"a string and the number it spells",
       R"(["5"])",
       questions_of({{"q", def}}),
       {},
       R"([5])",
       questions_of({{"q", def}}),
       {},
       1},
      {"a JSON text and its value",
       R"(["{\"a\": [1, 2.5]}"])",
       questions_of({{"q", def}}),
       {},
       R"([{"a":[1,2.5]}])",
       questions_of({{"q", def}}),
       {},
       1},
      {"the same definition under another id",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"other id", def}}),
       {},
       1},
      {"a changed definition",
       R"(["x"])",
       questions_of({{"q", def}}),
       {},
       R"(["x"])",
       questions_of({{"q", other}}),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    Decide(c.states1, c.questions1, c.options1);
    const std::uint64_t before = system1_->counters().cache_hits;
    Decide(c.states2, c.questions2, c.options2);
    EXPECT_EQ(system1_->counters().cache_hits - before, c.hits);
  }
}

TEST_F(System1Test, CaseCountCoversEveryQuestionOfTheCall) {
  Build();
  const std::string a = choice_def(2);
  const std::string b = R"({"type":"noul","instructions":"is it a cat"})";
  Learn(R"(["cat"])", questions_of({{"b", b}}), R"([{"b": true}])");
  Decide(R"(["x"])", questions_of({{"a", a}}));
  const std::uint64_t before = system1_->counters().cache_hits;
  // "a" has no cases, but asked together with "b" the key counts b's case.
  const json::Array both = Decide(R"(["x"])", questions_of({{"a", a}, {"b", b}}));
  EXPECT_EQ(system1_->counters().cache_hits, before);
  Decide(R"(["x"])", questions_of({{"a", a}}));
  EXPECT_EQ(system1_->counters().cache_hits, before + 1);
}

TEST_F(System1Test, AnswersKeepTheQuestionOrder) {
  Build();
  const std::string a = choice_def(2);
  const std::string b = R"({"type":"noul","instructions":"ok?"})";
  Decide(R"(["x"])", questions_of({{"b", b}}));
  const json::Array results = Decide(R"(["x"])", questions_of({{"a", a}, {"b", b}}));
  const json::Object& answers = results[0].find("answers")->as_object();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "a");
  EXPECT_EQ(answers[1].first, "b");
  EXPECT_EQ(*answers[0].second.find("vant")->find("cached"), json::Value(false));
  EXPECT_EQ(*answers[1].second.find("vant")->find("cached"), json::Value(true));
}

TEST_F(System1Test, TournamentOfFortyOptions) {
  Build();
  const json::Value a = DecideOne(R"("many options")", questions_of({{"q", choice_def(40)}}), "q");
  EXPECT_EQ(Vant(a), R"({"strategy":"tournament","permuted":true,"rounds":2,"handoff":false,)"
                     R"("out_of_distribution":false,"cached":false,"shortlist":)" +
                         labels_of({11, 12, 13, 25, 26, 27, 37, 38, 39}) + "}");
  EXPECT_EQ(*a.find("choice"), json::Value("w39"));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(MarkersOfCall(0), (std::vector<std::size_t>{12, 14, 14}));
  EXPECT_EQ(MarkersOfCall(1), (std::vector<std::size_t>{9, 9}));
  // The confidence is taken over the nine finalists only.
  const std::vector<float> logits = {11, 12, 13, 25, 26, 27, 37, 38, 39};
  const double want =
      system1::round4(system1::confidence_from_probs(system1::softmax_t(logits, 1.0)));
  EXPECT_EQ(*a.find("confidence"), json::Value(want));
  EXPECT_EQ(system1_->counters(), (Stats{1, 0, 5, 2, 0}));
}

TEST_F(System1Test, TournamentGroupSizes) {
  Build();
  DecideOne(R"("x")", questions_of({{"q", choice_def(17)}}), "q");
  EXPECT_EQ(MarkersOfCall(0), (std::vector<std::size_t>{8, 9}));

  Build();
  DecideOptions never_split;
  never_split.max_options_per_pass = 0;
  const json::Value a =
      DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", never_split);
  EXPECT_EQ(*a.find("vant")->find("strategy"), json::Value("direct"));
  EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(1));
  EXPECT_EQ(a.find("vant")->find("shortlist"), nullptr);
  EXPECT_EQ(MarkersOfCall(0), (std::vector<std::size_t>{40}));

  Build();
  DecideOptions one_finalist;
  one_finalist.finalists_per_group = 0;
  const json::Value b =
      DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", one_finalist);
  EXPECT_EQ(json::write(*b.find("vant")->find("shortlist")), labels_of({13, 27, 39}));
}

TEST_F(System1Test, TournamentThatCannotShrinkIsAKnockout) {
  Build();
  DecideOptions o;
  o.max_options_per_pass = 2;
  o.finalists_per_group = 5;
  const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(7)}}), "q", o);
  // Groups {0 1} {2 3} {4 5} {6} keep their better option each; then {1 3}
  // {5 6} keep 3 and 6, which make the final group.
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{4, 2, 2}));
  EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(3));
  EXPECT_EQ(json::write(*a.find("vant")->find("shortlist")), labels_of({3, 6}));
  EXPECT_EQ(*a.find("choice"), json::Value("w6"));
}

TEST_F(System1Test, TheBestOptionOfEveryRowWinsTheTournament) {
  // Option i scores (7 i) mod 40, a different value for each: w17 (39) is
  // the best in every row it is in, and the other rows' winners have
  // group probabilities as high as its own or higher.
  constexpr std::size_t kOptions = 40;
  std::vector<std::pair<std::string, double>> scores;
  for (std::size_t i = 0; i < kOptions; ++i) {
    scores.emplace_back("w" + std::to_string(i), static_cast<double>((7 * i) % kOptions));
  }
  FakeSpec spec;
  spec.score = score_by_word(scores);
  for (const std::uint64_t max_options : {2, 3, 4, 5, 16}) {
    for (const std::uint64_t finalists : {0, 1, 2, 3, 5, 40}) {
      SCOPED_TRACE(testing::Message() << "max_options_per_pass " << max_options
                                      << ", finalists_per_group " << finalists);
      Build(spec);
      DecideOptions o;
      o.max_options_per_pass = max_options;
      o.finalists_per_group = finalists;
      const json::Value a =
          DecideOne(R"("x")", questions_of({{"q", choice_def(kOptions)}}), "q", o);
      EXPECT_EQ(*a.find("choice"), json::Value("w17"));
      EXPECT_LE(a.find("vant")->find("shortlist")->as_array().size(), max_options);
    }
  }
}

TEST_F(System1Test, RowsOfOneOptionCannotCompareOptions) {
  Build();
  DecideOptions o;
  o.max_options_per_pass = 1;
  const std::string noul = R"({"type":"noul","instructions":"ok?"})";
  const std::string score = R"({"type":"score","instructions":"rate","criteria":["a","b","c"]})";
  struct Case {
    std::string questions;
    std::string error;  // empty: decided
  } cases[] = {
      {questions_of({{"q", choice_def(2)}}),
       "invalid input: question \"q\": max_options_per_pass 1 puts one option in each model row, "
       "so no two of its 2 options are ever compared (set max_options_per_pass to 2 or more, or "
       "to 0 for one row of all options)"},
      {questions_of({{"n", noul}, {"s", score}, {"one", choice_def(1)}, {"big", choice_def(40)}}),
       "invalid input: question \"big\": max_options_per_pass 1 puts one option in each model "
       "row, so no two of its 40 options are ever compared (set max_options_per_pass to 2 or "
       "more, or to 0 for one row of all options)"},
      {questions_of({{"n", noul}, {"s", score}, {"one", choice_def(1)}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.questions);
    Build();
    Result<json::Value> got = TryDecide(R"(["x"])", c.questions, o);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(fake_.log->calls(), 0u);
      EXPECT_EQ(system1_->counters(), Stats{});
    }
  }
}

TEST_F(System1Test, DeferredReversedPassForUnsureAnswers) {
  FakeSpec spec;
  spec.score = score_by_word({{"w5", 5.0}, {"false:", std::log(0.3)}, {"true:", std::log(0.7)}});
  Build(spec);
  DecideOptions o;
  o.permute = true;
  o.permute_below_confidence = 0.65;
  const std::string qs = questions_of({{"unsure", R"({"type":"choice","instructions":"i",)"
                                                  R"("criteria":["a","b"]})"},
                                       {"sure", R"({"type":"choice","instructions":"i",)"
                                                R"("criteria":["w0","w5"]})"},
                                       {"noul", R"({"type":"noul","instructions":"i"})"}});
  const json::Array results = Decide(R"(["x"])", qs, o);
  const json::Value& answers = *results[0].find("answers");
  struct Want {
    const char* id;
    int rounds;
    bool permuted;
  } wants[] = {{"unsure", 2, true}, {"sure", 1, false}, {"noul", 1, false}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    const json::Value& vant = *answers.find(w.id)->find("vant");
    EXPECT_EQ(*vant.find("rounds"), json::Value(w.rounds));
    EXPECT_EQ(*vant.find("permuted"), json::Value(w.permuted));
  }
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(json::write(*answers.find("noul")), R"({"type":"noul","noul":0.7,"confidence":0.7,)"
                                                R"("action":{"act_probability":0.7311},)"
                                                R"("vant":{"strategy":"direct","permuted":false,)"
                                                R"("rounds":1,"handoff":false,)"
                                                R"("out_of_distribution":false,"cached":false}})");
}

TEST_F(System1Test, ReversedRowsAverageOutAPositionBias) {
  FakeSpec spec;
  spec.by_position = true;
  struct Case {
    std::string name;
    bool permute;
    std::string probabilities;
    bool permuted;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"forward only", false, R"({"w0":0.2689,"w1":0.7311})", false, {1}},
      {"forward and reversed", true, R"({"w0":0.5,"w1":0.5})", true, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(spec);
    DecideOptions o;
    o.permute = c.permute;
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(2)}}), "q", o);
    EXPECT_EQ(json::write(*a.find("probabilities")), c.probabilities);
    EXPECT_EQ(*a.find("vant")->find("permuted"), json::Value(c.permuted));
    EXPECT_EQ(RowsPerCall(), c.rows);
  }
  // A single option never gets a reversed row.
  Build(spec);
  DecideOptions o;
  o.permute = true;
  const json::Value one = DecideOne(R"("x")", questions_of({{"q", choice_def(1)}}), "q", o);
  EXPECT_EQ(*one.find("confidence"), json::Value(1.0));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{1}));
}

TEST_F(System1Test, PermutedSaysWhetherAReversedRowTookPart) {
  FakeSpec spec;
  spec.by_position = true;
  struct Case {
    std::string name;
    bool permute;
    double below;
    std::size_t options;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"negative threshold reverses in the same round", true, -0.5, 3, {2}},
      {"zero threshold reverses in the same round", true, 0.0, 3, {2}},
      {"one option has nothing to reverse", true, 0.0, 1, {1}},
      {"negative threshold, one option", true, -0.5, 1, {1}},
      {"permute off", false, -0.5, 3, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(spec);
    DecideOptions o;
    o.permute = c.permute;
    o.permute_below_confidence = c.below;
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(c.options)}}), "q", o);
    EXPECT_EQ(RowsPerCall(), c.rows);
    EXPECT_EQ(*a.find("vant")->find("permuted"), json::Value(c.rows[0] == 2));
  }
}

TEST_F(System1Test, PermutedGroupsOfATournament) {
  Build();
  DecideOptions o;
  o.permute = true;
  o.permute_groups = true;
  DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", o);
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{6, 2}));
}

TEST_F(System1Test, ScriptGate) {
  FakeSpec english;
  english.cfg.encoder = "ModernBERT-base";
  const std::string qs =
      questions_of({{"c", choice_def(4)}, {"n", R"({"type":"noul","instructions":"ok?"})"}});
  DecideOptions gate_off;
  gate_off.script_gate = false;
  struct Case {
    std::string name;
    FakeSpec spec;
    DecideOptions options;
    bool gated;
  } cases[] = {
      {"english-only model", english, {}, true},
      {"gate off", english, gate_off, false},
      {"a model that reads every script", FakeSpec(), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.spec);
    for (int call = 0; call < 2; ++call) {
      const json::Array results = Decide(R"(["Привет, как у тебя дела сегодня?"])", qs, c.options);
      const json::Value& vant = *results[0].find("answers")->find("n")->find("vant");
      EXPECT_EQ(*vant.find("strategy"), json::Value(c.gated ? "script_gate" : "direct"));
    }
    if (c.gated) {
      EXPECT_EQ(system1_->counters(), (Stats{4, 0, 0, 0, 4}));
      EXPECT_EQ(fake_.log->calls(), 0u);
    } else {
      EXPECT_EQ(system1_->counters().script_gated, 0u);
    }
  }
}

TEST_F(System1Test, MarkersThatDoNotFitFailTheCall) {
  FakeSpec spec;
  spec.cfg.max_len = 12;
  Build(spec);
  const std::string def = choice_def(6);
  const json::Value state = J(R"("x")");
  const Question q = question(def);
  const std::size_t fit =
      sequence::build_sequence(WordEncoder(), state, q, 12, 192, std::nullopt, false)
          .positions.size();
  ASSERT_LT(fit, 6u);
  Result<json::Value> got = TryDecide(R"(["x"])", questions_of({{"q", def}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid input: question \"q\": only " + std::to_string(fit) +
                                    " of 6 option markers fit in max_len=12 (set "
                                    "max_options_per_pass to shortlist)");
  EXPECT_EQ(fake_.log->calls(), 0u);
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, ModelFailureFailsTheCall) {
  FakeSpec spec;
  spec.fail = true;
  Build(spec);
  Result<json::Value> got = TryDecide(R"(["x"])", questions_of({{"q", choice_def(2)}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "model error: session broke");
  EXPECT_EQ(system1_->counters(), Stats{});
}

TEST_F(System1Test, StatesOfABatchShareARound) {
  Build();
  const std::string def = choice_def(2);
  const json::Array results =
      Decide(R"(["short", "a much longer state text"])", questions_of({{"q", def}}));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(*results[0].find("usage")->find("input_tokens"),
            json::Value(RowLength(R"("short")", def)));
  EXPECT_EQ(*results[1].find("usage")->find("input_tokens"),
            json::Value(RowLength(R"("a much longer state text")", def)));
}

TEST_F(System1Test, HandoffAndOutOfScopeByProbability) {
  Build();
  DecideOptions picky;
  picky.min_confidence = 0.9;
  DecideOptions oos;
  oos.oos_below_probability = 0.5;
  const std::string flat = R"({"type":"choice","instructions":"i","criteria":["a","b","c"]})";
  const std::string score = R"({"type":"score","instructions":"i","criteria":["a","b","c"]})";
  struct Case {
    std::string name;
    std::string def;
    DecideOptions options;
    std::string vant_tail;
  } cases[] = {
      {"no handoff by default",
       flat,
       {},
       R"("handoff":false,"out_of_distribution":false,)"
       R"("cached":false})"},
      {"low confidence", flat, picky,
       R"("handoff":true,"out_of_distribution":false,)"
       R"("cached":false})"},
      {"out of scope", flat, oos,
       R"("handoff":true,"out_of_distribution":false,"cached":false,)"
       R"("out_of_scope":true,"max_similarity":null})"},
      {"score questions are never out of scope", score, oos,
       R"("handoff":false,"out_of_distribution":false,"cached":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", c.def}}), "q", c.options);
    EXPECT_EQ(Vant(a), R"({"strategy":"direct","permuted":false,"rounds":1,)" + c.vant_tail);
  }
}

// ---- with a sentence embedder --------------------------------------------------

// Label "w0" along x, "w1" along y; states by the table.
FakeEmbedder::Fn label_space(std::vector<std::pair<std::string, std::vector<float>>> states) {
  return [states](const std::string& text) -> std::vector<float> {
    if (text == "w0") return {1.0f, 0.0f};
    if (text == "w1") return {0.0f, 1.0f};
    for (const auto& [t, v] : states) {
      if (t == text) return v;
    }
    return {0.0f, 0.0f};
  };
}

TEST_F(System1Test, OutOfScopeBySimilarity) {
  const std::string qs = questions_of({{"q", choice_def(2)}});
  struct Case {
    double threshold;
    bool out;
  } cases[] = {{0.3, true}, {0.25, false}, {0.1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    Build();
    AttachEmbedder(label_space({{"far", {0.25f, 0.125f}}}));
    DecideOptions o;
    o.oos_min_similarity = c.threshold;
    const json::Value a = DecideOne(R"("far")", qs, "q", o);
    EXPECT_EQ(*a.find("vant")->find("out_of_scope"), json::Value(c.out));
    EXPECT_EQ(*a.find("vant")->find("max_similarity"), json::Value(0.25));
    EXPECT_EQ(*a.find("vant")->find("handoff"), json::Value(c.out));
  }
}

TEST_F(System1Test, LabelVectorsAreCachedAcrossCalls) {
  Build();
  auto embedder = AttachEmbedder(label_space({}));
  DecideOptions o;
  o.oos_min_similarity = 0.1;
  o.cache = false;
  const std::string qs = questions_of({{"q", choice_def(2)}, {"same", choice_def(2)}});
  Decide(R"(["s1", "s2"])", qs, o);
  Decide(R"(["s1"])", qs, o);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(embedder->calls(),
            (std::vector<Texts>{Texts{"s1", "s2"}, Texts{"w0", "w1"}, Texts{"s1"}}));
}

TEST_F(System1Test, EmbedderFailureFailsTheCall) {
  Build();
  auto embedder = AttachEmbedder(label_space({}));
  embedder->set_fail(true);
  DecideOptions o;
  o.oos_min_similarity = 0.1;
  Result<json::Value> got = TryDecide(R"(["x"])", questions_of({{"q", choice_def(2)}}), o);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "model error: embedder broke");
  EXPECT_EQ(system1_->counters(), Stats{});
  // Without a reason to embed, the embedder is not called.
  EXPECT_TRUE(TryDecide(R"(["x"])", questions_of({{"q", choice_def(2)}})).ok());
  EXPECT_EQ(embedder->calls().size(), 1u);
}

// Option "wN" lies closer to the state the nearer N is to 20.
std::vector<float> near_twenty(const std::string& text) {
  if (text.size() > 1 && text[0] == 'w') {
    const int n = std::stoi(text.substr(1));
    return {1.0f - static_cast<float>(std::abs(n - 20)) / 40.0f};
  }
  return {1.0f};
}

TEST_F(System1Test, EmbeddingShortlist) {
  struct Case {
    std::string name;
    bool union_on;
    std::string shortlist;
    int rounds;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"replaces the candidates", false, labels_of({18, 19, 20, 21, 22}), 1, {2}},
      {"kept apart and merged",
       true,
       labels_of({11, 12, 13, 18, 19, 20, 21, 22, 25, 26, 27, 37, 38, 39}),
       2,
       {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    AttachEmbedder(near_twenty);
    DecideOptions o;
    o.embed_shortlist = 5;
    o.embed_shortlist_union = c.union_on;
    const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", o);
    EXPECT_EQ(*a.find("vant")->find("strategy"), json::Value("tournament"));
    EXPECT_EQ(json::write(*a.find("vant")->find("shortlist")), c.shortlist);
    EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(c.rounds));
    EXPECT_EQ(RowsPerCall(), c.rows);
  }
}

TEST_F(System1Test, ShortlistNeedsAnEmbedder) {
  Build();
  DecideOptions o;
  o.embed_shortlist = 5;
  const json::Value a = DecideOne(R"("x")", questions_of({{"q", choice_def(40)}}), "q", o);
  EXPECT_EQ(*a.find("vant")->find("rounds"), json::Value(2));
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{3, 2}));
}

}  // namespace
}  // namespace kelavant
