// Shared pieces of the tokenizer's components: the text a normalizer works
// on, the splits that pre-tokenizers produce, the tokens that models emit,
// and the reading of a component's JSON fields.
#ifndef KELAVANT_CORE_TOKENIZER_COMPONENT_H_
#define KELAVANT_CORE_TOKENIZER_COMPONENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace kelavant::tokenizer {

// Text under normalization. `origin` is the length of the prefix of `text`
// that lines up with the very start of the caller's input (0 when this text
// begins later in the input, for example after an added token). Only the
// Metaspace pre-tokenizer with its "first" prepend scheme looks at it.
struct NormStr {
  std::string text;
  std::size_t origin = 0;
};

// One split of a pre-tokenized sequence: either text still to be split and
// tokenized, or an added token found in the input (added >= 0, its id).
struct Split {
  std::string text;
  std::size_t origin = 0;
  std::int64_t added = -1;

  bool is_added() const { return added >= 0; }
};

// Hash maps keyed by text that can be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Token {
  std::uint32_t id = 0;
  std::string value;
};

// Reads the fields of one component's JSON object; every error is
// VantError::Model naming the component ("normalizer Strip: ...").
class Fields {
 public:
  Fields(const json::Value& v, std::string what) : v_(v), what_(std::move(what)) {}

  const json::Value& value() const { return v_; }
  // The member, or null when absent or when the value is not an object.
  const json::Value* get(std::string_view key) const { return v_.find(key); }

  Result<bool> boolean(std::string_view key, bool def) const;
  Result<std::string> string(std::string_view key, std::string_view def) const;
  // Absent or null gives none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key, std::uint64_t def) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<std::optional<double>> optional_f64(std::string_view key) const;
  // A required member of any type.
  Result<const json::Value*> required(std::string_view key) const;

  VantError error(std::string_view message) const;
  // "`key` must be {requirement}", about the member `key`.
  VantError field_error(std::string_view key, std::string_view requirement) const;
  // "`key` must be {expected}, not {describe_value(got)}".
  VantError type_error(std::string_view key, std::string_view expected,
                       const json::Value& got) const;

 private:
  const json::Value& v_;
  std::string what_;
};

// "\"abc\"", "a number", ... for messages about unexpected values.
std::string describe_value(const json::Value& v);

}  // namespace kelavant::tokenizer

#endif  // KELAVANT_CORE_TOKENIZER_COMPONENT_H_
