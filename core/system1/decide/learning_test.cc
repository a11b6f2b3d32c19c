/*
 * Tests for System1's experience memory. learn stores labelled states in a list per question
 * definition. A decision then mixes the neighbours' vote into the model, or lets the vote override
 * it, and a calibrated memory can decide first. embed returns the raw pooled vectors. A further
 * test runs decide and learn from several threads at once. Each test calls Build() before using
 * system1_, usually stores cases with Learn, then inspects the "vant" → "experience" fields that
 * DecideOne returns. A list is found by experience_key of a mode and the written question
 * definition, so the tests rebuild that key to read trust, accuracy and selections directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/decide_testing.h"
#include "core/system1/ruvo.h"
#include "core/system1/sequence.h"

namespace kelavant {
namespace {

using decide_testing::animal_vector;
using decide_testing::choice_def;
using decide_testing::FakeEmbedder;
using decide_testing::FakeSpec;
using decide_testing::J;
using decide_testing::labels_of;
using decide_testing::questions_of;
using decide_testing::states_of;
using decide_testing::System1Test;

// ---- experience ------------------------------------------------------------------

constexpr std::string_view kCats = R"(["cat one", "cat two", "cat three", "cat four",)"
                                   R"( "cat five", "cat six", "cat seven", "cat eight"])";

// Builds a JSON array of n objects, each mapping `id` to `label`. The label is pasted in raw, so
// callers pass it already quoted: same_labels(2, "q", "\"w0\"") gives [{"q":"w0"},{"q":"w0"}], and
// n = 0 gives "[]".
std::string same_labels(std::size_t n, std::string_view id, std::string_view label) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // The comma is prepended only from the second element on, so the array never has a leading or
    // trailing comma.
    out += (i ? ",{\"" : "{\"") + std::string(id) + "\":" + std::string(label) + "}";
  }
  return out + "]";
}

// Eight cats labelled w0, then eight dogs labelled w1: the vote of a case's
// neighbours names its own animal's label, far better than always answering
// one label (half the cases).
constexpr std::string_view kCatsAndDogs =
    R"(["cat one", "cat two", "cat three", "cat four", "cat five", "cat six", "cat seven",)"
    R"( "cat eight", "dog one", "dog two", "dog three", "dog four", "dog five", "dog six",)"
    R"( "dog seven", "dog eight"])";

// The labels of question "q" for runs of states: `count` states labelled
// `label`, run after run.
std::string runs_of_labels(std::vector<std::pair<std::string_view, std::size_t>> runs) {
  // Unlike same_labels, the label here is quoted by the function, so callers pass bare names:
  // {{"w0", 2}, {"w1", 1}} gives [{"q":"w0"},{"q":"w0"},{"q":"w1"}]. A run whose count is 0 adds
  // nothing.
  std::string out = "[";
  for (const auto& [label, count] : runs) {
    for (std::size_t i = 0; i < count; ++i) {
      // A size above 1 means something already follows the opening bracket, so a comma is needed,
      // even across runs.
      out += (out.size() > 1 ? "," : "") + std::string(R"({"q":")") + std::string(label) + "\"}";
    }
  }
  return out + "]";
}

// Before learning, the model alone answers w1. The call with experience_k 0 caches that answer,
// which the "ignored" check near the end hits again.
TEST_F(System1Test, LearnedVotesOverrideTheModel) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  const json::Value before = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*before.find("choice"), json::Value("w1"));
  DecideOptions off;
  off.experience_k = 0;
  DecideOne(R"("cat nine")", qs, "q", off);

  // Sixteen cases whose neighbours always name their own animal's label give a held-out accuracy
  // and a trust of 1.0 each.
  EXPECT_EQ(json::write(Learn(kCatsAndDogs, qs, runs_of_labels({{"w0", 8}, {"w1", 8}}))),
            R"({"stored":{"q":16},"trust":{"q":1.0}})");
  EXPECT_EQ(system1_->experience_size(), 16u);
  // The key is built from the mode and the written definition, not from the id "q".
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  EXPECT_EQ(system1_->loo_accuracy_of(key), 1.0);
  EXPECT_EQ(system1_->trust_of(key), 1.0);

  const json::Value after = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*after.find("choice"), json::Value("w0"));
  EXPECT_EQ(json::write(*after.find("probabilities")), R"({"w0":1.0,"w1":0.0})");
  EXPECT_EQ(json::write(*after.find("vant")->find("experience")),
            R"({"neighbors":8,"memory_top":0,"memory_top_p":1.0,"effective_weight":2.0,)"
            R"("override":true,"memory_first":false})");
  // The case count changed the key: no cache hit.
  EXPECT_EQ(system1_->counters().cache_hits, 0u);

  DecideOptions mix_only;
  mix_only.experience_override_agree = 0;
  const json::Value mixed = DecideOne(R"("cat nine")", qs, "q", mix_only);
  EXPECT_EQ(*mixed.find("choice"), json::Value("w0"));
  EXPECT_EQ(*mixed.find("vant")->find("experience")->find("override"), json::Value(false));

  // Raising the threshold to 0.1 stops the mix for this state, so the model's w1 returns. The
  // experience block is still reported.
  DecideOptions wide_margin = mix_only;
  wide_margin.experience_below_margin = 0.1;
  const json::Value unmixed = DecideOne(R"("cat nine")", qs, "q", wide_margin);
  EXPECT_EQ(*unmixed.find("choice"), json::Value("w1"));
  EXPECT_NE(unmixed.find("vant")->find("experience"), nullptr);

  const json::Value ignored = DecideOne(R"("cat nine")", qs, "q", off);
  EXPECT_EQ(*ignored.find("choice"), json::Value("w1"));
  EXPECT_EQ(ignored.find("vant")->find("experience"), nullptr);
  // experience_k 0 counts no cases: the answer from before learning is hit.
  EXPECT_EQ(*ignored.find("vant")->find("cached"), json::Value(true));

  // With trust 1.0, auto trust leaves the effective weight at 2.0, the same as without it.
  DecideOptions auto_trust = mix_only;
  auto_trust.experience_auto_trust = true;
  const json::Value trusted = DecideOne(R"("cat nine")", qs, "q", auto_trust);
  EXPECT_EQ(*trusted.find("vant")->find("experience")->find("effective_weight"), json::Value(2.0));
}

// A memory whose vote does no better than always answering its most frequent
// label tells the states nothing: it never overrides the model, however many
// neighbours agree; it is still mixed in below the margin.
TEST_F(System1Test, AVoteNoBetterThanTheBaseRateLeavesTheModel) {
  // 2000 cats, then a dog: the vote is measured on the first 2000 cases held
  // out, all cats labelled w0, and so is the share it must beat.
  std::string many = "[";
  // Each cat is written with a trailing comma, and the single dog closes the array without one.
  for (int i = 0; i < 2000; ++i) many += "\"cat " + std::to_string(i) + "\",";
  many += "\"dog one\"]";
  struct Case {
    std::string name;
    std::string states;
    std::string labels;
    double loo;
    // Trust weighs the held-out vote against the share of all the cases.
    double trust;
  } cases[] = {
      {"one label", std::string(kCats), runs_of_labels({{"w0", 8}}), 1.0, 0.0},
      {"seven of one label, one of another", std::string(kCats),
       runs_of_labels({{"w0", 7}, {"w1", 1}}), 0.875, 0.0},
      {"one of another label past the held-out cases", many,
       runs_of_labels({{"w0", 2000}, {"w1", 1}}), 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    const std::string qs = questions_of({{"q", choice_def(2)}});
    Learn(c.states, qs, c.labels);
    const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
    EXPECT_EQ(system1_->loo_accuracy_of(key), c.loo);
    EXPECT_EQ(system1_->trust_of(key), c.trust);

    // With a zero threshold the model's answer stands unmixed, and a memory that does not beat its
    // base rate must not override it.
    DecideOptions no_mixing;
    no_mixing.experience_below_margin = 0.0;
    const json::Value a = DecideOne(R"("cat nine")", qs, "q", no_mixing);
    EXPECT_EQ(*a.find("choice"), json::Value("w1"));
    EXPECT_EQ(*a.find("vant")->find("experience")->find("override"), json::Value(false));

    // Mixing is not gated by the base rate; under experience_auto_trust the
    // trust of such a memory, 0, gives it no weight.
    const json::Value mixed = DecideOne(R"("cat nine")", qs, "q");
    EXPECT_EQ(*mixed.find("choice"), json::Value("w0"));
    EXPECT_EQ(*mixed.find("vant")->find("experience")->find("override"), json::Value(false));
    // Only the memories with zero trust are checked under auto trust; their weight of 0.0 leaves
    // the model's w1.
    if (c.trust == 0.0) {
      DecideOptions auto_trust;
      auto_trust.experience_auto_trust = true;
      const json::Value untrusted = DecideOne(R"("cat nine")", qs, "q", auto_trust);
      EXPECT_EQ(*untrusted.find("vant")->find("experience")->find("effective_weight"),
                json::Value(0.0));
      EXPECT_EQ(*untrusted.find("choice"), json::Value("w1"));
    }
  }
}

// With 40 options the decision runs as a tournament rather than one call over every option.
TEST_F(System1Test, TournamentWithExperience) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(40)}});
  Learn(kCatsAndDogs, qs, runs_of_labels({{"w0", 8}, {"w1", 8}}));
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  // After learning's one call: round 1, the query row and three groups; the
  // experience's best class joins the nine finalists; the vote decides.
  EXPECT_EQ(RowsPerCall(), (std::vector<std::size_t>{16, 4, 2}));
  EXPECT_EQ(json::write(*a.find("vant")->find("shortlist")),
            labels_of({0, 11, 12, 13, 25, 26, 27, 37, 38, 39}));
  EXPECT_EQ(*a.find("choice"), json::Value("w0"));
  EXPECT_EQ(*a.find("vant")->find("experience")->find("override"), json::Value(true));
}

// The first decision is cached before any case is stored. Once forget empties the list, the same
// key is built again and that earlier answer is served.
TEST_F(System1Test, ForgetKeepsCacheAndCounters) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  DecideOne(R"("cat nine")", qs, "q");
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  DecideOne(R"("cat nine")", qs, "q");
  const Stats before = system1_->counters();
  system1_->forget();
  EXPECT_EQ(system1_->experience_size(), 0u);
  EXPECT_EQ(system1_->counters(), before);
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*a.find("vant")->find("cached"), json::Value(true));
  EXPECT_EQ(*a.find("choice"), json::Value("w1"));
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  // forget drops the trust and held-out accuracy along with the cases, so both lookups give
  // nullopt.
  EXPECT_EQ(system1_->trust_of(key), std::nullopt);
  EXPECT_EQ(system1_->loo_accuracy_of(key), std::nullopt);
}

// The answer as computed afresh: the same call with the cache off.
json::Value Uncached(json::Value answer) {
  // Sets vant.cached to false, so an answer served from the cache can be compared text for text
  // with one computed with the cache off. KV_CHECK requires the answer to carry a "vant" object.
  json::Value* vant = answer.as_object().find("vant");
  KV_CHECK(vant != nullptr);
  vant->as_object().set("cached", false);
  return answer;
}

// Each case changes something a cached answer read, without changing the case count. The same
// decision must then be recomputed rather than served stale.
TEST_F(System1Test, CachedAnswersFollowEveryChangeOfWhatTheyRead) {
  const std::string qs = questions_of({{"q", choice_def(2)}});
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  DecideOptions fresh;
  fresh.cache = false;
  // With both the override and the mix off, only a calibrated memory that decides first can move
  // the choice away from the model.
  DecideOptions model_only;  // no vote override, no mixing
  model_only.experience_override_agree = 0;
  model_only.experience_below_margin = 0.0;
  DecideOptions model_only_fresh = model_only;
  model_only_fresh.cache = false;
  const Selection memory_wins{0.0, 5, 1.0, 1, 0.02};
  struct Case {
    std::string name;
    std::function<void()> before;  // then a decision is cached
    std::function<void()> change;  // then the same decision must be recomputed
    DecideOptions options;
    DecideOptions uncached;
  } cases[] = {
      {"other cases of the same count", [&] { Learn(kCats, qs, same_labels(8, "q", "\"w0\"")); },
       [&] {
         system1_->forget();
         Learn(kCats, qs, same_labels(8, "q", "\"w1\""));
       },
       DecideOptions(), fresh},
      {"a calibration cleared by forget",
       [&] {
         Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
         system1_->set_selection(key, memory_wins);
       },
       [&] {
         system1_->forget();
         Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
       },
       model_only, model_only_fresh},
      {"a calibration of the same cases", [&] { Learn(kCats, qs, same_labels(8, "q", "\"w0\"")); },
       [&] { system1_->set_selection(key, memory_wins); }, model_only, model_only_fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    c.before();
    const json::Value first = DecideOne(R"("cat nine")", qs, "q", c.options);
    c.change();
    const json::Value again = DecideOne(R"("cat nine")", qs, "q", c.options);
    const json::Value want = DecideOne(R"("cat nine")", qs, "q", c.uncached);
    // Guards that each change really alters the answer, so the equality on the next line cannot
    // pass by accident.
    EXPECT_NE(json::write(*first.find("choice")), json::write(*want.find("choice")));
    EXPECT_EQ(json::write(Uncached(again)), json::write(want));
    // And the recomputed answer is served from the cache from now on.
    const json::Value third = DecideOne(R"("cat nine")", qs, "q", c.options);
    EXPECT_EQ(*third.find("vant")->find("cached"), json::Value(true));
    EXPECT_EQ(json::write(Uncached(third)), json::write(want));
  }
}

// Vectors and cases stored under one embedder must not be used under another, and attaching the
// first embedder again brings its own back.
TEST_F(System1Test, VectorsOfAnotherEmbedderAreNeverCompared) {
  const std::string qs = questions_of({{"q", choice_def(2)}});
  // A reads "cat" along its first axis and labels along the same axes as
  // the states; B puts the labels on an axis of their own.
  const FakeEmbedder::Fn a = animal_vector;
  // B differs from A only on the two label texts, which it places on an axis no state uses.
  const FakeEmbedder::Fn b = [](const std::string& text) {
    if (text == "w0" || text == "w1") return std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f};
    return animal_vector(text);
  };
  DecideOptions oos;
  oos.oos_min_similarity = 0.5;
  oos.cache = false;
  const auto decide_with = [&](const std::string& state, const DecideOptions& o) {
    return json::write(DecideOne(state, qs, "q", o));
  };

  // What a decision model that only ever saw B answers.
  Build();
  AttachEmbedder(b, "B");
  const std::string oos_b = decide_with(R"("cat nine")", oos);
  const std::string plain_b = decide_with(R"("cat nine")", DecideOptions());

  Build();
  AttachEmbedder(a, "A");
  // Label vectors and text experience of A.
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  // With the out-of-set threshold, deciding the state "w0" compares it against A's label vectors.
  const std::string oos_a = decide_with(R"("w0")", oos);
  const std::string learned_a = decide_with(R"("cat nine")", DecideOptions());
  EXPECT_NE(learned_a.find(R"("experience")"), std::string::npos);

  AttachEmbedder(b, "B");
  // Under B, A's stored vectors and cases change nothing: both answers match the fresh B build.
  EXPECT_EQ(decide_with(R"("cat nine")", oos), oos_b);
  EXPECT_EQ(decide_with(R"("cat nine")", DecideOptions()), plain_b);
  // Learning under B starts B's own list.
  EXPECT_EQ(json::write(Learn(R"(["cat one"])", qs, same_labels(1, "q", "\"w1\""))),
            R"({"stored":{"q":1},"trust":{"q":0.0}})");

  // The same model files again: A's vectors and cases are back.
  AttachEmbedder(a, "A");
  EXPECT_EQ(decide_with(R"("w0")", oos), oos_a);
  EXPECT_EQ(json::write(Uncached(DecideOne(R"("cat nine")", qs, "q"))), learned_a);
  // Eight cases learned under A plus the one learned under B. experience_size counts every list.
  EXPECT_EQ(system1_->experience_size(), 9u);
}

TEST_F(System1Test, PooledModeWithoutPooledOutputUsesNoExperience) {
  FakeSpec spec;
  Build(spec);
  const std::string qs = questions_of({{"q", choice_def(2)}});
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  // The pooled output is switched off after learning. The stored pooled cases are then not used,
  // and the model's w1 stands.
  spec.pooled_on->store(false);
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(a.find("vant")->find("experience"), nullptr);
  EXPECT_EQ(*a.find("choice"), json::Value("w1"));
}

TEST_F(System1Test, ExperienceFollowsTheMode) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  Learn(kCats, qs, same_labels(8, "q", "\"w0\""));
  // Attaching an embedder switches decisions to text-mode keys.
  auto embedder = AttachEmbedder();
  // The pooled cases are not found under the text key.
  const json::Value a = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(a.find("vant")->find("experience"), nullptr);
  // With no text-mode cases stored, the embedder is never called.
  EXPECT_TRUE(embedder->calls().empty());

  EXPECT_EQ(json::write(Learn(R"(["cat a", "cat b"])", qs, same_labels(2, "q", "\"w0\""))),
            R"({"stored":{"q":2},"trust":{"q":0.0}})");
  // The eight pooled cases plus the two text-mode ones.
  EXPECT_EQ(system1_->experience_size(), 10u);
  const json::Value b = DecideOne(R"("cat nine")", qs, "q");
  EXPECT_EQ(*b.find("vant")->find("experience")->find("neighbors"), json::Value(2));
  // Text-mode experience embeds the state once.
  EXPECT_EQ(embedder->calls().back(), (std::vector<std::string>{"cat nine"}));

  // Without an embedder, decisions return to the pooled list and its eight cases.
  system1_->set_embedder(nullptr);
  const json::Value c = DecideOne(R"("cat ten")", qs, "q");
  EXPECT_EQ(*c.find("vant")->find("experience")->find("neighbors"), json::Value(8));
}

// Trust is recomputed over the whole list after each learn. Three w0 cats cannot beat their base
// rate (0.0). Adding a cat and two dogs lets the vote separate them (1.0). Learning the same three
// again appends duplicates rather than replacing them.
TEST_F(System1Test, LearningAccumulatesAndRecomputesTrust) {
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  EXPECT_EQ(json::write(Learn(R"(["cat a", "cat b", "cat c"])", qs, same_labels(3, "q", "\"w0\""))),
            R"({"stored":{"q":3},"trust":{"q":0.0}})");
  EXPECT_EQ(json::write(Learn(R"(["cat d", "dog a", "dog b"])", qs,
                              R"([{"q":"w0"},{"q":"w1"},{"q":"w1"}])")),
            R"({"stored":{"q":6},"trust":{"q":1.0}})");
  EXPECT_EQ(json::write(Learn(R"(["cat d", "dog a", "dog b"])", qs,
                              R"([{"q":"w0"},{"q":"w1"},{"q":"w1"}])")),
            R"({"stored":{"q":9},"trust":{"q":1.0}})");
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  const auto list = system1_->experience_of(key);
  ASSERT_NE(list, nullptr);
  for (const ExperienceCase& c : *list) {
    // Sums the squares, so a value near 1 means every stored embedding has unit length.
    float norm = 0.0f;
    for (float x : c.embedding) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
  }
}

TEST_F(System1Test, LabelsThatContributeNothingAndBadLabels) {
  Build();
  const std::string qs =
      questions_of({{"c", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  // A null entry, a bare string and an object naming no asked question store nothing. Only the "n"
  // label is stored, and questions without stored cases are left out of the reply.
  EXPECT_EQ(json::write(Learn(R"(["a", "b", "c", "d"])", qs,
                              R"([null, "w0", {"other": 1}, {"n": "TRUE"}])")),
            R"({"stored":{"n":1},"trust":{"n":0.0}})");
  EXPECT_EQ(json::write(Learn("[]", qs, "[]")), R"({"stored":{},"trust":{}})");

  struct Case {
    std::string states, labels, error;
  } cases[] = {
      {R"(["a"])", "[]", "invalid input: states and labels differ in length"},
      {R"(["a"])", R"([{"n": null}])", "invalid input: question \"n\": bad label null"},
      {R"(["a", "b"])", R"([{"c": "w1"}, {"c": "w7"}])",
       "invalid input: question \"c\": bad label \"w7\""},
  };
  // None of these inputs stores anything, including the one whose first label is valid. The list
  // keeps the single earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    Result<json::Value> got = system1_->learn(states_of(c.states), J(qs), states_of(c.labels));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(system1_->experience_size(), 1u);
}

// Without a pooled output or an embedder, learning fails and stores nothing. A learn whose only
// label contributes nothing still succeeds, as the last line asserts.
TEST_F(System1Test, LearningWithoutPooledOutputFails) {
  FakeSpec spec;
  spec.pooled = nullptr;
  Build(spec);
  const std::string qs = questions_of({{"q", choice_def(2)}});
  Result<json::Value> got =
      system1_->learn(states_of(R"(["cat"])"), J(qs), states_of(R"([{"q": "w0"}])"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "model error: this model export has no `pooled` output; add a `pooled` output "
            "(float32, [rows, size]) to the ONNX graph, as the README's decision-model table "
            "describes, or load an embedder");
  EXPECT_EQ(system1_->experience_size(), 0u);
  EXPECT_TRUE(system1_->learn(states_of(R"(["cat"])"), J(qs), states_of("[{}]")).ok());
}

TEST_F(System1Test, IdsWithOneDefinitionShareTheirCases) {
  Build();
  const std::string def = choice_def(2);
  const json::Value reply = Learn(R"(["cat", "dog"])", questions_of({{"a", def}, {"b", def}}),
                                  R"([{"a": "w0"}, {"b": "w1", "a": "w0"}])");
  // The "dog" state stores a case for both ids, so the shared list holds three cases in all.
  const std::uint64_t a = reply.find("stored")->find("a")->as_u64();
  const std::uint64_t b = reply.find("stored")->find("b")->as_u64();
  // Each entry counts the shared list as it stood after its own cases were
  // appended; which id goes first is not fixed.
  EXPECT_TRUE((a == 2 && b == 3) || (a == 3 && b == 1)) << a << " " << b;
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(def)));
  EXPECT_EQ(system1_->experience_of(key)->size(), 3u);
}

// ---- calibration --------------------------------------------------------------------

constexpr std::string_view kTenCats =
    R"(["cat 0", "cat 1", "cat 2", "cat 3", "cat 4", "cat 5", "cat 6", "cat 7", "cat 8",)"
    R"( "cat 9"])";

// Ten cats, all labelled w0, are learned and then calibrated on three picks. Only "q" gets a
// result, since no "n" label is given.
TEST_F(System1Test, CalibrationLetsABetterMemoryDecideFirst) {
  Build();
  const std::string qs =
      questions_of({{"q", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  const std::string labels = same_labels(10, "q", "\"w0\"");
  Learn(kTenCats, qs, labels);
  Result<json::Value> got = system1_->calibrate(states_of(kTenCats), J(qs), states_of(labels), 3);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(json::write(*got),
            R"({"q":{"ruvo_accuracy":0.0,"ruvo_cases":3,"memory_loo_accuracy":1.0,)"
            R"("memory_k":1,"memory_temperature":0.02}})");
  EXPECT_EQ(RowsPerCall().back(), 6u);  // three picks, two questions

  DecideOptions no_override;
  no_override.experience_override_agree = 0;
  no_override.experience_below_margin = 0.0;
  const json::Value a = DecideOne(R"("cat x")", qs, "q", no_override);
  EXPECT_EQ(*a.find("choice"), json::Value("w0"));
  EXPECT_EQ(*a.find("vant")->find("experience")->find("memory_first"), json::Value(true));

  // A margin of -1.0 never lets the memory decide first, so the model's w1 returns.
  DecideOptions never = no_override;
  never.experience_memory_first_margin = -1.0;
  const json::Value b = DecideOne(R"("cat x")", qs, "q", never);
  EXPECT_EQ(*b.find("choice"), json::Value("w1"));
  EXPECT_EQ(*b.find("vant")->find("experience")->find("memory_first"), json::Value(false));
}

TEST_F(System1Test, CalibrationSkipsQuestionsWithoutData) {
  Build();
  const std::string qs =
      questions_of({{"q", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  Learn(R"(["cat"])", questions_of({{"n", R"({"type":"noul","instructions":"is it so"})"}}),
        R"([{"n": true}])");
  // "q" has no experience; "n" has experience but no label among the picks.
  Result<json::Value> got = system1_->calibrate(states_of(R"(["cat", "dog"])"), J(qs),
                                                states_of(R"([{"q":"w0"}, {"q":"w1"}])"), 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::write(*got), "{}");
}

// The selection for "q", from its single labelled state, stays stored even though the label of "n"
// then fails the call.
TEST_F(System1Test, CalibrationLabelErrorKeepsEarlierSelections) {
  Build();
  const std::string qs =
      questions_of({{"q", choice_def(2)}, {"n", R"({"type":"noul","instructions":"is it so"})"}});
  Learn(R"(["cat", "dog"])", qs, R"([{"q":"w0","n":true}, {"q":"w1","n":false}])");
  Result<json::Value> got = system1_->calibrate(states_of(R"(["cat", "dog"])"), J(qs),
                                                states_of(R"([{"q":"w0","n":"maybe"}])"), 5);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid input: question \"n\": bad label \"maybe\"");
  const std::string key = decide::experience_key("pooled", sequence::write_py(J(choice_def(2))));
  ASSERT_TRUE(system1_->selection_of(key).has_value());
  EXPECT_EQ(system1_->selection_of(key)->ruvo_cases, 1u);
}

// ---- pooled vectors -------------------------------------------------------------------

TEST_F(System1Test, EmbedReturnsRawPooledVectors) {
  // The result is indexed by state, then by question. An empty state list gives [], and an empty
  // question set gives one empty array per state. Embedding leaves the decision counters
  // untouched.
  Build();
  const std::string qs =
      questions_of({{"a", choice_def(2)}, {"b", R"({"type":"noul","instructions":"a cat"})"}});
  Result<json::Value> got = system1_->embed(states_of(R"(["cat", "dog dog"])"), J(qs));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::write(*got),
            "[[[1.0,0.0,0.009999999776482582],[2.0,0.0,0.009999999776482582]],"
            "[[0.0,2.0,0.009999999776482582],[1.0,2.0,0.009999999776482582]]]");
  EXPECT_EQ(json::write(*system1_->embed({}, J(qs))), "[]");
  EXPECT_EQ(json::write(*system1_->embed(states_of(R"(["a", "b"])"), J("{}"))), "[[],[]]");
  EXPECT_EQ(system1_->counters(), Stats{});
}

// This error text, unlike learn's, offers no embedder, and an empty state list succeeds without
// the output.
TEST_F(System1Test, EmbedNeedsAPooledOutput) {
  FakeSpec spec;
  spec.pooled = nullptr;
  Build(spec);
  const std::string qs = questions_of({{"a", choice_def(2)}});
  Result<json::Value> got = system1_->embed(states_of(R"(["cat"])"), J(qs));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "model error: this model export has no `pooled` output; add a `pooled` output "
            "(float32, [rows, size]) to the ONNX graph, as the README's decision-model table "
            "describes");
  EXPECT_TRUE(system1_->embed({}, J(qs)).ok());
}

// ---- concurrency ------------------------------------------------------------------------

TEST_F(System1Test, ConcurrentDecisionsAndLearning) {
  // The reference answers are taken with the cache off and experience_k 0. This way the learning
  // threads' new cases cannot change them, and each even thread must reproduce them exactly.
  Build();
  const std::string qs = questions_of({{"q", choice_def(2)}});
  DecideOptions no_cache;
  no_cache.cache = false;
  no_cache.experience_k = 0;
  const json::Array serial = Decide(kCats, qs, no_cache);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0) {
          Result<json::Value> got = system1_->decide_batch(states_of(kCats), J(qs), no_cache);
          if (!got.ok() || got->as_array() != serial) ++mismatches;
        } else {
          Result<json::Value> got = system1_->learn(states_of(R"(["cat", "dog"])"), J(qs),
                                                    states_of(R"([{"q":"w0"},{"q":"w1"}])"));
          if (!got.ok()) ++mismatches;
          // Reads the maps while other threads store into them.
          if (!system1_->decide_batch(states_of(kCats), J(qs), DecideOptions()).ok()) {
            ++mismatches;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Four learning threads, five rounds each, two cases per round.
  EXPECT_EQ(system1_->experience_size(), 4u * 5u * 2u);
}

}  // namespace
}  // namespace kelavant
