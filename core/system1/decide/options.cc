/*
 * Reads and writes DecideOptions as JSON through one tuple of key and member-pointer pairs. The
 * reader is assembled once from that tuple, with one custom handler per key, and each handler
 * picks a read_field overload by the member's type. to_json walks the same tuple, so written keys
 * follow the table's order. fingerprint_text writes the record with cache forced on, so two
 * records that differ only in cache give the same text.
 */
#include "core/system1/decide.h"

// The options record: one table of its fields drives reading, writing and
// the fingerprint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json/json.h"
#include "core/json/record.h"

namespace kelavant {
namespace {

// Pairs a JSON key with a pointer to a DecideOptions member of type T; T selects the read_field
// and write_field overloads.
template <class T>
struct Field {
  std::string_view key;
  T DecideOptions::*member;
};

// Keys and their order are the external format of the record: reading,
// writing and the fingerprint all walk this one table.
const auto kFields = std::make_tuple(
    Field<bool>{"permute", &DecideOptions::permute},
    Field<double>{"permute_below_confidence", &DecideOptions::permute_below_confidence},
    Field<bool>{"permute_groups", &DecideOptions::permute_groups},
    Field<bool>{"permute_shortlisted_final", &DecideOptions::permute_shortlisted_final},
    Field<std::uint64_t>{"experience_k", &DecideOptions::experience_k},
    Field<double>{"experience_weight", &DecideOptions::experience_weight},
    Field<double>{"experience_temperature", &DecideOptions::experience_temperature},
    Field<std::uint64_t>{"experience_candidates", &DecideOptions::experience_candidates},
    Field<bool>{"experience_auto_trust", &DecideOptions::experience_auto_trust},
    Field<double>{"experience_below_margin", &DecideOptions::experience_below_margin},
    Field<std::uint64_t>{"experience_override_agree", &DecideOptions::experience_override_agree},
    Field<double>{"experience_override_min_trust", &DecideOptions::experience_override_min_trust},
    Field<double>{"experience_memory_first_margin", &DecideOptions::experience_memory_first_margin},
    Field<std::uint64_t>{"embed_shortlist", &DecideOptions::embed_shortlist},
    Field<bool>{"embed_shortlist_union", &DecideOptions::embed_shortlist_union},
    Field<std::uint64_t>{"max_options_per_pass", &DecideOptions::max_options_per_pass},
    Field<std::uint64_t>{"finalists_per_group", &DecideOptions::finalists_per_group},
    Field<double>{"min_confidence", &DecideOptions::min_confidence},
    Field<std::optional<double>>{"oos_min_similarity", &DecideOptions::oos_min_similarity},
    Field<std::optional<double>>{"oos_below_probability", &DecideOptions::oos_below_probability},
    Field<bool>{"script_gate", &DecideOptions::script_gate},
    Field<bool>{"cache", &DecideOptions::cache},
    Field<bool>{"round_probabilities", &DecideOptions::round_probabilities});

// Guards the field count: adding a table entry without updating this number, or the reverse, stops
// the build, and the options tests treat an array of 24 values as one too many.
static_assert(std::tuple_size_v<decltype(kFields)> == 23);

// The value rules of the options, with the expectation texts of their
// messages ("a boolean", "f64", "usize").
Result<bool> read_field(const json::Value& v, const json::ReadContext& ctx, bool*) {
  // Only a JSON boolean is accepted; a number such as 1 fails with an invalid-type message.
  if (!v.is_bool()) return json::invalid_type(ctx, v, "a boolean");
  return v.as_bool();
}

Result<double> read_field(const json::Value& v, const json::ReadContext& ctx, double*) {
  // Integers count as numbers here, so 3 reads as 3.0.
  if (!v.is_number()) return json::invalid_type(ctx, v, "f64");
  return v.number();
}

Result<std::uint64_t> read_field(const json::Value& v, const json::ReadContext& ctx,
                                 std::uint64_t*) {
  // A negative integer gets an invalid-value message, while floats such as 8.0, strings and other
  // types get an invalid-type one.
  if (v.is_u64()) return v.as_u64();
  if (v.is_i64()) return ctx.error(v, "invalid value: " + json::describe(v) + ", expected usize");
  return json::invalid_type(ctx, v, "usize");
}

Result<std::optional<double>> read_field(const json::Value& v, const json::ReadContext& ctx,
                                         std::optional<double>*) {
  // JSON null clears the value; any other non-number is refused.
  if (v.is_null()) return std::optional<double>();
  if (!v.is_number()) return json::invalid_type(ctx, v, "f64");
  return std::optional<double>(v.number());
}

json::Value write_field(bool b) { return json::Value(b); }
json::Value write_field(double d) { return json::Value(d); }
json::Value write_field(std::uint64_t u) { return json::Value(u); }
json::Value write_field(const std::optional<double>& d) {
  // An empty optional is written as JSON null, which the reader turns back into an empty optional.
  return d ? json::Value(*d) : json::Value();
}

using OptionsReader = json::StructReader<DecideOptions>;

template <class T>
OptionsReader with_field(OptionsReader reader, const Field<T>& field) {
  // The member pointer is copied into the handler, so the handler does not refer to the Field
  // entry; the null T* only selects the overload.
  auto member = field.member;
  return std::move(reader).custom(
      field.key, false,
      [member](const json::Value& v, const json::ReadContext& ctx, DecideOptions& out) -> Status {
        // The first failing value returns its error at once and ends the whole read.
        ASSIGN_OR_RETURN(out.*member, read_field(v, ctx, static_cast<T*>(nullptr)));
        return OkStatus();
      });
}

const OptionsReader& options_reader() {
  // Built on the first call and never deleted, so the returned reference stays valid for the rest
  // of the program.
  static const OptionsReader* const kReader = [] {
    OptionsReader reader("struct DecideOptions");
    // The fold adds one handler per field, in table order, each step moving the reader into the
    // next.
    std::apply(
        [&](const auto&... field) { ((reader = with_field(std::move(reader), field)), ...); },
        kFields);
    return new OptionsReader(std::move(reader));
  }();
  return *kReader;
}

}  // namespace

json::Value to_json(const DecideOptions& options) {
  json::Object out;
  // The object holds exactly one entry per field, so its size is known up front.
  out.reserve(std::tuple_size_v<decltype(kFields)>);
  std::apply(
      [&](const auto&... field) {
        (out.push_back(std::string(field.key), write_field(options.*(field.member))), ...);
      },
      kFields);
  return json::Value(std::move(out));
}

std::string fingerprint_text(const DecideOptions& options) {
  DecideOptions keyed = options;
  // Forcing cache on keeps the fingerprint the same whatever cache is set to; every other field
  // still changes it.
  keyed.cache = true;
  return json::write(to_json(keyed));
}

}  // namespace kelavant

namespace kelavant::json {

// JSON reads of DecideOptions go through the shared reader, so its messages and its handling of
// objects and arrays apply here.
Result<DecideOptions> Reader<DecideOptions>::read(const Value& v, const ReadContext& ctx) {
  return options_reader().read(v, ctx);
}

}  // namespace kelavant::json
