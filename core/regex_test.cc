#include "core/regex.h"

#include <gtest/gtest.h>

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

TEST(Regex, GroupsAndUnsetGroups) {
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
  for (int i = 0; i < 1000; ++i) many += "<a>";
  EXPECT_EQ(re.replace_all(many, "$1$1$1$1$1$1$1$1").size(), 8000u);
}

TEST(Regex, InvalidUtf8SubjectIsStillSearched) {
  const Regex re("\\(([a-z]+)\\)");
  const std::string subject = "\xff(ab)\xc3(cd)\xe2\x82";
  EXPECT_TRUE(re.search(subject));
  EXPECT_EQ(spans(re, subject), (Spans{{1, 5}, {6, 10}}));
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
