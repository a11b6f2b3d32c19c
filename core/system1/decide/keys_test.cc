/*
 * Checks the key builders. State text unquotes a string and writes other values in Python layout.
 * The experience mode is "text@" plus the embedder identity, or "pooled" with none. The options
 * fingerprint gains "|exp=" and the case count, and the cache key joins its three parts with
 * '\x01'.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "core/system1/decide.h"
#include "core/system1/decide_testing.h"

namespace kelavant {
namespace {

using decide_testing::J;
using decide_testing::kDefaultsText;

TEST(CacheKeyTest, JoinsStateDefinitionAndFingerprint) {
  EXPECT_EQ(decide::state_text(J(R"("5")")), "5");
  EXPECT_EQ(decide::state_text(J("5")), "5");
  EXPECT_EQ(decide::state_text(J(R"({"a":[1,2.0]})")), R"({"a": [1, 2.0]})");
  // A stub embedder whose only role is its identity string.
  struct Named final : TextEmbedder {
    Result<std::vector<std::vector<float>>> embed_texts(std::span<const std::string>) override {
      return std::vector<std::vector<float>>{};
    }
    std::string identity() const override { return "files 12ab"; }
  } named;
  EXPECT_EQ(decide::experience_key(decide::experience_mode(&named), "{}"), "text@files 12ab|{}");
  EXPECT_EQ(decide::experience_key(decide::experience_mode(nullptr), "{}"), "pooled|{}");
  EXPECT_EQ(decide::options_fingerprint(DecideOptions{}, 12),
            std::string(kDefaultsText) + "|exp=12");
  // The literal is split after each "\x01" because 'd' and 'f' are hex digits and would otherwise
  // be read as part of the escape.
  EXPECT_EQ(decide::cache_key("s", "d", "f"), std::string("s\x01"
                                                          "d\x01"
                                                          "f"));
}

}  // namespace
}  // namespace kelavant
