/*
 * Checks class bits, one-character lower-casing and regex-class lookup on chosen code points,
 * including characters whose class depends on the reference's older or newer Unicode data.
 */
#include "core/tokenizer/chars.h"

#include <gtest/gtest.h>

#include <string>

namespace kelavant::tokenizer::chars {
namespace {

TEST(TokenizerCharsTest, ClassesFollowTheReference) {
  // Each case lists bits that must all be set and bits that must all be clear; a 0 on either side
  // asserts nothing for that side.
  struct Case {
    char32_t c;
    std::uint16_t set;
    std::uint16_t unset;
  } cases[] = {
      {U' ', kWhiteSpace, kWordChar | kBertPunct | kCleanRemoved},
      {U'\u0085', kWhiteSpace | kCleanRemoved, kCleanSpace},  // NEL: a control first
      {U'\u00A0', kWhiteSpace | kCleanSpace, kWordChar},
      {U'a', kWordChar | kLetter, kWhiteSpace | kBertPunct},
      {U'_', kWordChar | kBertPunct, kLetter},
      {U'$', kBertPunct, kWordChar},  // ASCII symbols count as punctuation
      {U'\u2E42', kBertPunct, 0},     // old punctuation tables: still punctuation
      {U'\u2E44', 0, kBertPunct},     // added later: not
      {U'\u200B', kCleanRemoved, kWhiteSpace},
      {U'\u4E2D', kChinese | kLetter | kWordChar, 0},
      {U'\u00B2', kNumeric | kNumber, kWordChar},
      {U'\u0301', kStripAccentsMark | kBertMark | kWordChar, kLetter},
      {U'\u0488', kStripAccentsMark, kBertMark},  // the two accent classes differ
      {U'\U00010D50', kLetter | kHasLower, 0},    // Unicode 16 capital
  };
  for (const Case& c : cases) {
    // The failing code point is printed as an unsigned number, since a char32_t on its own does
    // not print readably.
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(classes(c.c) & c.set, c.set);
    EXPECT_EQ(classes(c.c) & c.unset, 0);
  }
}

// Expected values are UTF-8 byte strings, so a multi-code-point mapping such as the one for U+0130
// is compared as its full byte sequence.
TEST(TokenizerCharsTest, LowerCaseOneCharacterAtATime) {
  struct Case {
    char32_t c;
    const char* lower;
  } cases[] = {
      {U'A', "a"},
      {U'\u03A3', "\xCF\x83"},   // Σ -> σ, never the final form
      {U'\u0130', "i\xCC\x87"},  // İ -> i + combining dot
      {U'\U00010D50', "\xF0\x90\xB5\xB0"},
      {U'\u00DF', "\xC3\x9F"},
      {U'1', "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    std::string out;
    append_lower(out, c.c);
    EXPECT_EQ(out, c.lower);
  }
}

// A name that is neither a general category nor a shorthand escape, such as a script name, yields
// an empty span rather than an error.
TEST(TokenizerCharsTest, RegexClassesByName) {
  EXPECT_FALSE(regex_class("L").empty());
  EXPECT_FALSE(regex_class("Nd").empty());
  EXPECT_FALSE(regex_class("s").empty());
  EXPECT_TRUE(regex_class("Latin").empty());
}

}  // namespace
}  // namespace kelavant::tokenizer::chars
