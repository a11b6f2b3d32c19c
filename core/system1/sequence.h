// Questions and model input sequences: parsing a questions object into
// Question records, the option texts of a question, the row of token ids the
// decision model reads for one (state, question) pair, and the two text
// renderings of JSON values the decision subsystem shares (the Python-layout
// writer, which lives with the other JSON writers, and the plain text of a
// state).
//
// Everything here is a pure function of its inputs (an Encoder is only read):
// no state, no locks, any number of threads may call at once.
#ifndef KELAVANT_CORE_SYSTEM1_SEQUENCE_H_
#define KELAVANT_CORE_SYSTEM1_SEQUENCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/json/py_layout.h"

namespace kelavant {

// The question type. The numeric value is the model input "qtype" and the
// index of the per-head temperature (external format).
enum class QuestionKind : std::uint8_t { kChoice = 0, kScore = 1, kNoul = 2 };

// "choice", "score", "noul" (the "type" texts of a definition).
std::string_view kind_name(QuestionKind kind);

// The options of a question; the variant always matches Question::kind.
struct Criteria {
  struct Option {
    std::string label;
    // Any JSON value as given; none for options given as a list of labels.
    std::optional<json::Value> description;

    bool operator==(const Option&) const = default;
  };
  // Labelled options in order; never empty.
  struct Choice {
    std::vector<Option> options;
    bool operator==(const Choice&) const = default;
  };
  // Level descriptions, level 0 first; never empty.
  struct Score {
    std::vector<json::Value> levels;
    bool operator==(const Score&) const = default;
  };
  // Class 0 is the false side and class 1 the true side everywhere. The labels
  // are non-empty and differ.
  struct Noul {
    std::string false_label = "false";
    std::string true_label = "true";
    std::optional<json::Value> false_description;
    std::optional<json::Value> true_description;
    bool operator==(const Noul&) const = default;
  };

  std::variant<Choice, Score, Noul> value;

  bool operator==(const Criteria&) const = default;
};

// A checked question definition. A plain value.
struct Question {
  std::string id;
  std::string instructions;
  Criteria criteria;
  QuestionKind kind = QuestionKind::kChoice;

  // Choice labels in option order; empty for score and noul questions.
  std::vector<std::string> choice_labels() const;
  // Number of classes: choice options, score levels, 2 for noul.
  std::size_t option_count() const;
  // A copy whose choice options are those at `indices`, in that order (an
  // index may repeat). Score and noul questions come back unchanged.
  // REQUIRES: every index < the number of choice options (Fault otherwise).
  Question with_choice_subset(std::span<const std::size_t> indices) const;

  bool operator==(const Question&) const = default;
};

// The model's tokenizer as the row builder sees it. Implementations must be
// safe to call from many threads at once.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Token ids of `text` without special tokens; empty when tokenizing fails.
  virtual std::vector<std::uint32_t> encode(std::string_view text) const = 0;
  virtual std::uint32_t cls() const = 0;
  virtual std::uint32_t sep() const = 0;
  virtual std::uint32_t mask() const = 0;
  virtual std::uint32_t pad() const = 0;
  virtual std::string_view mask_token() const = 0;
};

// One model input row.
struct Encoded {
  // At most max_len ids.
  std::vector<std::uint32_t> ids;
  // Index in `ids` of the mask id of each marker that lies inside the row, in
  // marker order; shorter than `order` when markers fall beyond max_len.
  std::vector<std::size_t> positions;
  // Option index of each marker written: marker j belongs to option order[j].
  std::vector<std::size_t> order;
  QuestionKind kind = QuestionKind::kChoice;

  bool operator==(const Encoded&) const = default;
};

namespace sequence {

// The questions object (id -> definition) as questions in key order. The
// first bad entry fails the whole call with VantError::InvalidInput.
Result<std::vector<Question>> parse_questions(const json::Value& questions);

// One definition; failures are VantError::InvalidInput "question {id}: {why}"
// with the id in debug quoting.
Result<Question> parse_question(std::string_view id, const json::Value& definition);

// The option texts, one per class in class order ("refund: money back",
// "level 0: bad", "false: no, the statement does not hold").
std::vector<std::string> render_options(const Question& question);

// The model row for `state` and `question`: [cls] header [sep] markers [sep]
// content [sep], cut to max_len. `order` (option indices, defaulting to
// 0..n-1) gives the marker order. `keep_tail` keeps the end of the content
// instead of its beginning (callers pass it for array states). Never fails.
Encoded build_sequence(const Encoder& encoder, const json::Value& state, const Question& question,
                       std::uint64_t max_len, std::uint64_t head_max_len,
                       std::optional<std::span<const std::size_t>> order, bool keep_tail);

// The Python-layout writer (core/json/py_layout.h) under the names the
// decision subsystem uses.
using json::py_float;
using json::write_py;

// A state as readable lines: a string as it is, one line per array element
// (a message object's "content" string, or the element's own plain text),
// one line per object value; scalars in the Python layout.
std::string plain_text(const json::Value& state);

}  // namespace sequence
}  // namespace kelavant

#endif  // KELAVANT_CORE_SYSTEM1_SEQUENCE_H_
