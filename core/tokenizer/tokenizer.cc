#include "core/tokenizer/tokenizer.h"

#include "core/tokenizer/pipeline.h"

namespace kelavant::tokenizer {

namespace {
VantError not_built() { return VantError::Model("tokenizer: not built yet"); }
}  // namespace

Tokenizer::Tokenizer(std::shared_ptr<const Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) { return not_built(); }
Result<Tokenizer> Tokenizer::from_json(std::string_view text) { return not_built(); }
Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return not_built();
}
Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                        bool add_special_tokens) const {
  return not_built();
}
Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                      bool add_special_tokens) const {
  return not_built();
}
Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                      bool add_special_tokens) const {
  return not_built();
}
Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(
    std::span<const std::pair<std::string, std::string>> pairs, bool add_special_tokens) const {
  return not_built();
}
Status Tokenizer::set_truncation(const Truncation& truncation) {
  truncation_ = truncation;
  return OkStatus();
}
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return std::nullopt;
}
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const { return std::nullopt; }
std::size_t Tokenizer::vocab_size(bool with_added_tokens) const { return 0; }
std::size_t Tokenizer::num_special_tokens_to_add(bool pair) const { return 0; }

}  // namespace kelavant::tokenizer
