/*
 * Checks script::profile against a table of texts, each case giving the expected class name,
 * counted characters and rounded non-Latin share. All cases run in one test, each under
 * SCOPED_TRACE so a failure names its case.
 */
#include "core/system1/script.h"

#include <gtest/gtest.h>

#include <string>

namespace kelavant {
namespace {

// The "share just below 0.2" case depends on double arithmetic: 1 - 4/5 is 0.19999999999999996,
// under the 0.2 threshold, so the class stays latin while the share, rounded to 4 decimals, reads
// 0.2.
TEST(ScriptProfileTest, ClassifiesTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view script;
    std::uint64_t chars;
    // Compared with EXPECT_EQ, so it must equal the 4-decimal rounding exactly: 2 Cyrillic letters
    // among 12 counted give 1 - 10/12 = 0.16666..., written 0.1667.
    double non_latin;
  } cases[] = {
      {"empty", "", "latin", 0, 0.0},
      {"digits and punctuation", "12, 34! ... ()", "latin", 0, 0.0},
      {"english", "The cat sat on 3 mats.", "latin", 15, 0.0},
      {"japanese", "日本語ですか", "kana", 6, 1.0},
      {"three han then four kana", "漢字語ひらがな", "kana", 7, 1.0},
      {"tie goes to the later class", "αβ жз", "cyrillic", 4, 1.0},
      {"tie goes to the later class, other way", "жз αβ", "greek", 4, 1.0},
      {"share just below 0.2", "abcdα", "latin", 5, 0.2},
      {"one latin four greek", "aαβγδ", "greek", 5, 0.8},
      {"cherokee is other", "\u13A0\u13A1", "other", 2, 1.0},
      {"emoji not counted", "ok \U0001F600\U0001F600\U0001F600", "latin", 2, 0.0},
      {"accented and fullwidth latin", "Ça déjà ẞ Ａｂ", "latin", 9, 0.0},
      {"multiplication sign is latin", "\u00D7", "latin", 1, 0.0},
      {"below U+00AA only ascii letters", "\u00A9\u00A0\u0085x", "latin", 1, 0.0},
      {"feminine ordinal is other", "\u00AA", "other", 1, 1.0},
      {"greek punctuation in its block", "\u037E", "greek", 1, 1.0},
      {"a sixth non-latin", "abcdefgh ab да", "latin", 12, 0.1667},
      {"a quarter non-latin", "abcdef да", "cyrillic", 8, 0.25},
      {"hangul and arabic", "한국 عربي", "arabic", 6, 1.0},
      {"invalid bytes not counted", "ab\xff\xfe", "latin", 2, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptProfile p = script::profile(c.text);
    EXPECT_EQ(p.script, c.script);
    EXPECT_EQ(p.chars, c.chars);
    EXPECT_EQ(p.non_latin, c.non_latin);
  }
}

}  // namespace
}  // namespace kelavant
