/*
 * Checks Regex against fixed cases: leftmost-first matching without overlap, the two empty-match
 * rules, the compile options, bad patterns reported as errors, the JIT stack limit, groups,
 * replace_all, subjects that are not valid UTF-8, and one Regex shared by several threads. Most
 * tests compare lists of (begin, end) spans. spans() collects them through for_each_match, which
 * uses Perl's rule. scanned() collects them through scan with a chosen rule and also expects the
 * scan to succeed.
 */
#include "core/regex.h"

// pcre2.h requires the code unit width to be defined before it is included; the test calls
// pcre2_config directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelavant {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans spans(const Regex& re, std::string_view subject) {
  Spans out;
  re.for_each_match(subject, [&](const Regex::Match& m) { out.emplace_back(m.begin(), m.end()); });
  return out;
}

Spans scanned(const Regex& re, std::string_view subject, Regex::EmptyMatches rule) {
  Spans out;
  const Status st =
      re.scan(subject, rule, [&](const Regex::Match& m) { out.emplace_back(m.begin(), m.end()); });
  // A failed scan is reported here, but the spans collected before the failure are still returned,
  // so a test shows both.
  EXPECT_TRUE(st.ok()) << st.error().text();
  return out;
}

TEST(Regex, MatchesLeftmostFirstWithoutOverlap) {
  const struct {
    std::string pattern;
    std::string subject;
    Spans want;
  } cases[] = {
      {"ab|abc", "abcabc", {{0, 2}, {3, 5}}},
      {"aa", "aaaaa", {{0, 2}, {2, 4}}},
      // After an empty match the search moves on, and an empty match right
      // after a non-empty one still counts (Perl's rule).
      {"a*", "baac", {{0, 0}, {1, 3}, {3, 3}, {4, 4}}},
      // Moving on after an empty match steps over a whole character.
      {"x*", "é", {{0, 0}, {2, 2}}},
      {"z", "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.subject);
    EXPECT_EQ(spans(Regex(c.pattern), c.subject), c.want);
  }
}

TEST(Regex, EmptyMatchRules) {
  const struct {
    std::string pattern;
    std::string subject;
    Spans perl;
    Spans not_at_previous_end;
  } cases[] = {
      {"a*",
       "baacab",
       {{0, 0}, {1, 3}, {3, 3}, {4, 5}, {5, 5}, {6, 6}},
       {{0, 0}, {1, 3}, {4, 5}, {6, 6}}},
      // Perl's rule tries a non-empty match where an empty one was; the other
      // moves on a character first.
      {"x*|a", "a", {{0, 0}, {0, 1}, {1, 1}}, {{0, 0}, {1, 1}}},
      {"", "\xc3\xa9", {{0, 0}, {2, 2}}, {{0, 0}, {2, 2}}},
      {"b", "abab", {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
  };
  // Each case runs on one compiled Regex, so the kPerl scan and for_each_match must agree, because
  // for_each_match always uses kPerl.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.subject);
    const Regex re(c.pattern);
    EXPECT_EQ(scanned(re, c.subject, Regex::EmptyMatches::kPerl), c.perl);
    EXPECT_EQ(spans(re, c.subject), c.perl);
    // Trace for "a*" on "baacab": after {1,3}, the empty match at 3 equals the previous end, so it
    // is skipped and the search resumes at 4. That gives {4,5}; the empty match at 5 is skipped in
    // the same way, and {6,6} is kept.
    EXPECT_EQ(scanned(re, c.subject, Regex::EmptyMatches::kNotAtPreviousEnd),
              c.not_at_previous_end);
  }
}

TEST(Regex, OptionsChangeWhatMatches) {
  Regex::Options unicode;
  unicode.unicode_classes = true;
  Regex::Options multiline;
  multiline.multiline = true;
  Regex::Options valid;
  valid.valid_utf8_subjects = true;
  const struct {
    const char* name;
    Regex::Options options;
    std::string pattern;
    std::string subject;
    Spans want;
  } cases[] = {
      {"ASCII classes", {}, "\\w+", "\xc3\xa9z", {{2, 3}}},
      {"Unicode classes", unicode, "\\w+", "\xc3\xa9z", {{0, 3}}},
      {"one line", {}, "^b", "a\nb", {}},
      {"many lines", multiline, "^b", "a\nb", {{2, 3}}},
      {"valid UTF-8", valid, "\xc3\xa9", "a\xc3\xa9\xc3\xa9", {{1, 3}, {3, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no options, \w is ASCII only, so "é" (2 bytes) is not matched and only "z" at 2..3 is
    // found.
    Result<Regex> re = Regex::compile(c.pattern, c.options);
    ASSERT_TRUE(re.ok()) << re.error().text();
    EXPECT_EQ(spans(*re, c.subject), c.want);
  }
}

TEST(Regex, ABadPatternFromDataIsAnError) {
  Result<Regex> re = Regex::compile("(a", Regex::Options());
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().kind(), VantError::Kind::kInvalidInput);
  EXPECT_NE(re.error().message().find("parenthesis"), std::string::npos) << re.error().message();
}

// Each repetition of a group with alternatives takes JIT stack, so a long
// subject needs more than PCRE2's default.
TEST(Regex, AJitStackLimitLetsALongBacktrackingMatchThrough) {
  std::uint32_t jit = 0;
  pcre2_config(PCRE2_CONFIG_JIT, &jit);
  // Without JIT, matching uses the interpreter and the JIT stack limit has no effect, so the test
  // would not apply.
  if (jit == 0) GTEST_SKIP() << "no JIT on this platform";
  const std::string subject(10000, 'a');
  // After the full match ends at 10000, the Perl rule still finds an empty match at the end, where
  // "$" holds.
  const Spans want = {{0, subject.size()}, {subject.size(), subject.size()}};

  // With no jit_stack_limit there is no match context, so PCRE2's default JIT stack is used. The
  // very first match exhausts it, so fn is never called.
  const Regex small("(a|b)*$");
  std::size_t seen = 0;
  const Status failed =
      small.scan(subject, Regex::EmptyMatches::kPerl, [&](const Regex::Match&) { ++seen; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), VantError::Kind::kInvalidInput);
  EXPECT_NE(failed.error().message().find("JIT stack"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(spans(small, subject), Spans{});  // for_each_match ends quietly

  Regex::Options deep;
  deep.jit_stack_limit = 16 * 1024 * 1024;
  Result<Regex> large = Regex::compile("(a|b)*$", deep);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(scanned(*large, subject, Regex::EmptyMatches::kPerl), want);
}

TEST(Regex, GroupsAndUnsetGroups) {
  // On "ab", the first match leaves group 2 unset and the second leaves group 1 unset. Group 7 is
  // beyond the pattern's groups, so group() returns the empty view.
  const Regex re("(a)|(b)");
  std::vector<std::pair<std::string, std::string>> got;
  re.for_each_match("ab", [&](const Regex::Match& m) {
    got.emplace_back(std::string(m.group(1)), std::string(m.group(2)));
    EXPECT_EQ(m.group(7), "");
  });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"", "b"}}));
}

TEST(Regex, ReplaceAllWithGroupReference) {
  const Regex re("<(\\w+)>");
  EXPECT_EQ(re.replace_all("x <a> y <bc>", "[$1]"), "x [a] y [bc]");
  EXPECT_EQ(re.replace_all("none here", "$1"), "none here");
  EXPECT_EQ(re.replace_all("", "$1"), "");
  // Output longer than the first buffer guess.
  std::string many;
  // Trace: the subject is 3000 bytes and the replacement 16, so the first buffer holds 3080 bytes.
  // The output is 1000 × 8 = 8000 bytes, so the first call overflows and the second call uses the
  // size PCRE2 reported.
  for (int i = 0; i < 1000; ++i) many += "<a>";
  EXPECT_EQ(re.replace_all(many, "$1$1$1$1$1$1$1$1").size(), 8000u);
}

TEST(Regex, InvalidUtf8SubjectIsStillSearched) {
  const Regex re("\\(([a-z]+)\\)");
  const std::string subject = "\xff(ab)\xc3(cd)\xe2\x82";
  EXPECT_TRUE(re.search(subject));
  // Bytes: \xff at 0, "(ab)" at 1..5, \xc3 at 5, "(cd)" at 6..10. The invalid bytes are never
  // matched.
  EXPECT_EQ(spans(re, subject), (Spans{{1, 5}, {6, 10}}));
  // The literal is split because a C++ hex escape goes on consuming hex digits, so "\xffab" would
  // be read as one escape.
  EXPECT_EQ(re.replace_all(subject, "$1"),
            "\xff"
            "ab\xc3"
            "cd\xe2\x82");
}

TEST(Regex, SharedAcrossThreads) {
  const Regex re("([0-9]+)");
  std::string subject;
  for (int i = 0; i < 500; ++i) subject += std::to_string(i) + ",";
  const std::string want = re.replace_all(subject, "<$1>");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Eight threads each make 200 calls on the same const Regex; every call takes its own match
  // state from the Regex's pool. The count is atomic because the threads increment it
  // concurrently.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (re.replace_all(subject, "<$1>") != want) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kelavant
