/*
 * Parses question definitions from JSON into Question values, renders a question's options as
 * texts, and builds the model input row for one state and question. parse_questions walks the
 * object in key order and calls parse_question for each entry. parse_question picks the kind from
 * "type" and hands "criteria" to the parser for that kind; the first error ends the walk.
 * build_sequence renders and encodes a header, one marker per option and the state's content. It
 * then shrinks markers and header to fit head_max_len and fills what is left of max_len with
 * content. without_mask runs on every text, so the mask id appears only at the start of each
 * marker.
 */
#include "core/system1/sequence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json/py_layout.h"
#include "core/unicode.h"

namespace kelavant {

namespace {

// Definition keys and "type" texts (external format).
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kInstructionsKey = "instructions";
constexpr std::string_view kCriteriaKey = "criteria";
constexpr std::string_view kLabelsKey = "labels";
constexpr std::string_view kFalseKey = "false";
constexpr std::string_view kTrueKey = "true";

// Descriptions that labelled puts after the noul labels when the given description is absent, null
// or an empty string.
constexpr std::string_view kNoulFalseDefault = "no, the statement does not hold";
constexpr std::string_view kNoulTrueDefault = "yes, the statement holds";

// Option texts are cut to this many ids before the mask id is put in front.
constexpr std::size_t kMaxOptionIds = 48;
// The header keeps at least this many ids (when it has them).
constexpr std::int64_t kMinHeaderIds = 8;
// Marker budget below which markers are capped, and the floor of the cap.
constexpr std::int64_t kHeadSlack = 15;
// Taken off head_max_len before it is divided among the markers when they are capped.
constexpr std::int64_t kHeadReserve = 16;
// Lowest cap, so a capped marker still keeps its mask id and up to three option ids, even when
// head_max_len is tiny or negative after the reserve.
constexpr std::int64_t kMinMarkerIds = 4;

// Every parse error goes through here, so its text reads question "id": message, with the id in
// debug quoting.
VantError question_error(std::string_view id, std::string_view message) {
  return VantError::InvalidInput("question " + unicode::debug_quote(id) + ": " +
                                 std::string(message));
}

// Every occurrence of the mask token text replaced by one blank, so that the
// mask id appears only where the markers put it.
std::string without_mask(std::string_view text, std::string_view mask) {
  std::string out;
  // An empty mask would match at the same offset forever and the loop below would never advance,
  // so the text comes back unchanged.
  if (mask.empty()) return std::string(text);
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(mask, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.push_back(' ');
    // Matches do not overlap and each becomes one blank: mask "[M]" in "a[M][M]b" gives "a  b".
    from = at + mask.size();
  }
  out.append(text.substr(from));
  return out;
}

// Rounds towards minus infinity; REQUIRES: d > 0.
std::int64_t floor_div(std::int64_t n, std::int64_t d) {
  std::int64_t q = n / d;
  // C++ division truncates toward zero, so a negative n with a remainder needs one more step down:
  // -7 / 2 gives -3, corrected here to -4.
  if ((n % d != 0) && (n < 0)) --q;
  return q;
}

// Saturates at the int64 maximum, so a very large head_max_len stays a large positive budget
// instead of turning negative.
std::int64_t to_signed(std::uint64_t u) {
  return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(u);
}

// An object gives labels with their descriptions, in the object's iteration order. An array gives
// labels only, each rendered by text_or_py. Anything else, an absent key included, fails.
Result<Criteria::Choice> parse_choice(std::string_view id, const json::Value* criteria) {
  constexpr std::string_view kShape =
      "a choice question takes 'criteria' as a dict of label -> description, or a list of labels";
  Criteria::Choice choice;
  if (criteria != nullptr && criteria->is_object()) {
    for (const auto& [label, description] : criteria->as_object()) {
      choice.options.push_back({label, description});
    }
  } else if (criteria != nullptr && criteria->is_array()) {
    for (const json::Value& label : criteria->as_array()) {
      choice.options.push_back({json::text_or_py(label), std::nullopt});
    }
  } else {
    return question_error(id, kShape);
  }
  // An empty object or array is refused here, which keeps Choice::options non-empty.
  if (choice.options.empty()) {
    return question_error(id, "a choice question needs at least one criterion");
  }
  return choice;
}

Result<Criteria::Score> parse_score(std::string_view id, const json::Value* criteria) {
  if (criteria == nullptr || !criteria->is_array()) {
    return question_error(
        id, "a score question takes 'criteria' as a list of level descriptions, index 0 first");
  }
  if (criteria->as_array().empty()) {
    return question_error(id, "a score question needs at least one level");
  }
  // Levels are kept as raw JSON values; render_options turns them into text.
  return Criteria::Score{criteria->as_array()};
}

Result<Criteria::Noul> parse_noul(std::string_view id, const json::Value* criteria,
                                  const json::Value* labels) {
  Criteria::Noul noul;
  // Criteria may be absent or null. Keys are matched to "true"/"false" after lowering, and other
  // keys are ignored. When two keys lower to the same name, the later one in iteration order wins.
  if (criteria != nullptr && !criteria->is_null()) {
    if (!criteria->is_object()) {
      return question_error(id,
                            "a noul question takes 'criteria' as a dict with optional "
                            "'true'/'false' descriptions, or omits it");
    }
    for (const auto& [key, description] : criteria->as_object()) {
      const std::string lower = unicode::to_lower(key);
      if (lower == kTrueKey) {
        noul.true_description = description;
      } else if (lower == kFalseKey) {
        noul.false_description = description;
      }
    }
  }
  if (labels != nullptr) {
    const VantError bad = question_error(
        id, "noul labels must map exactly 'false' and 'true' to distinct non-empty strings");
    // Size 2 with both keys found means no third key is present. Values must be strings, and after
    // trimming they must be non-empty and differ. Otherwise the defaults "false" and "true" are
    // never replaced.
    if (!labels->is_object() || labels->as_object().size() != 2) return bad;
    const json::Value* f = labels->find(kFalseKey);
    const json::Value* t = labels->find(kTrueKey);
    if (f == nullptr || t == nullptr || !f->is_string() || !t->is_string()) return bad;
    const std::string_view false_label = unicode::trim_white_space(f->as_string());
    const std::string_view true_label = unicode::trim_white_space(t->as_string());
    if (false_label.empty() || true_label.empty() || false_label == true_label) return bad;
    // The trimmed texts are stored, so " yes " becomes "yes".
    noul.false_label = std::string(false_label);
    noul.true_label = std::string(true_label);
  }
  return noul;
}

// "{label}: {description}" with a fallback for an absent, null or empty
// description.
std::string labelled(std::string_view label, const std::optional<json::Value>& description,
                     std::string_view fallback) {
  std::string out(label);
  const bool blank = !description || description->is_null() ||
                     (description->is_string() && description->as_string().empty());
  // Only choice options pass an empty fallback, so a label from a list of labels stands alone.
  // Every other case is "label: text", with non-string descriptions rendered by text_or_py.
  if (blank && fallback.empty()) return out;
  out += ": ";
  if (blank) {
    out += fallback;
  } else {
    out += json::text_or_py(*description);
  }
  return out;
}

}  // namespace

std::string_view kind_name(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::kChoice:
      return "choice";
    case QuestionKind::kScore:
      return "score";
    case QuestionKind::kNoul:
      return "noul";
  }
  // Reached only for a value outside the three enumerators.
  KV_CHECK(false);
  return {};
}

std::vector<std::string> Question::choice_labels() const {
  std::vector<std::string> labels;
  if (const auto* choice = std::get_if<Criteria::Choice>(&criteria.value)) {
    labels.reserve(choice->options.size());
    for (const Criteria::Option& o : choice->options) labels.push_back(o.label);
  }
  return labels;
}

std::size_t Question::option_count() const {
  if (const auto* choice = std::get_if<Criteria::Choice>(&criteria.value)) {
    return choice->options.size();
  }
  if (const auto* score = std::get_if<Criteria::Score>(&criteria.value)) {
    return score->levels.size();
  }
  return 2;
}

// The copy keeps id, instructions and kind. A repeated index gives a repeated option.
Question Question::with_choice_subset(std::span<const std::size_t> indices) const {
  const auto* choice = std::get_if<Criteria::Choice>(&criteria.value);
  if (choice == nullptr) return *this;
  Criteria::Choice subset;
  subset.options.reserve(indices.size());
  for (std::size_t i : indices) {
    KV_CHECK(i < choice->options.size());
    subset.options.push_back(choice->options[i]);
  }
  return Question{id, instructions, Criteria{std::move(subset)}, kind};
}

namespace sequence {

// The first failing definition ends the call, and no partial list is returned.
Result<std::vector<Question>> parse_questions(const json::Value& questions) {
  if (!questions.is_object()) {
    return VantError::InvalidInput("questions must be an object of id -> definition");
  }
  std::vector<Question> out;
  out.reserve(questions.as_object().size());
  for (const auto& [id, definition] : questions.as_object()) {
    ASSIGN_OR_RETURN(Question q, parse_question(id, definition));
    out.push_back(std::move(q));
  }
  return out;
}

Result<Question> parse_question(std::string_view id, const json::Value& definition) {
  if (!definition.is_object()) return question_error(id, "definition must be an object");

  const json::Value* type = definition.find(kTypeKey);
  std::optional<QuestionKind> kind;
  if (type != nullptr && type->is_string()) {
    const std::string& t = type->as_string();
    // The type text must equal a kind name exactly; case and blanks are not adjusted.
    for (QuestionKind k : {QuestionKind::kChoice, QuestionKind::kScore, QuestionKind::kNoul}) {
      if (t == kind_name(k)) kind = k;
    }
  }
  if (!kind) {
    // The message shows the given type as Some("...") for a string, or None when it is missing or
    // not a string.
    const std::string shown = (type != nullptr && type->is_string())
                                  ? "Some(" + unicode::debug_quote(type->as_string()) + ")"
                                  : std::string("None");
    return question_error(id, "unknown type " + shown + "; use one of [choice, noul, score]");
  }

  // Any JSON value is accepted here; q.instructions holds its text_or_py rendering.
  const json::Value* instructions = definition.find(kInstructionsKey);
  if (instructions == nullptr) {
    return question_error(id, "no 'instructions'; add the text the model should answer");
  }

  const json::Value* labels = definition.find(kLabelsKey);
  // Checked before criteria is parsed, so this error takes precedence over a bad criteria.
  if (labels != nullptr && *kind != QuestionKind::kNoul) {
    return question_error(id, "'labels' is only supported for noul questions");
  }

  // May be null here; each kind's parser decides what absence means, and only noul accepts it.
  const json::Value* criteria = definition.find(kCriteriaKey);
  Question q;
  q.id = std::string(id);
  q.instructions = json::text_or_py(*instructions);
  q.kind = *kind;
  switch (*kind) {
    case QuestionKind::kChoice: {
      ASSIGN_OR_RETURN(Criteria::Choice c, parse_choice(id, criteria));
      q.criteria.value = std::move(c);
      break;
    }
    case QuestionKind::kScore: {
      ASSIGN_OR_RETURN(Criteria::Score c, parse_score(id, criteria));
      q.criteria.value = std::move(c);
      break;
    }
    case QuestionKind::kNoul: {
      ASSIGN_OR_RETURN(Criteria::Noul c, parse_noul(id, criteria, labels));
      q.criteria.value = std::move(c);
      break;
    }
  }
  return q;
}

// Each text is one class in class order. Score levels ["bad", "good"] give "level 0: bad" and
// "level 1: good". A noul question without descriptions gives "false: no, the statement does not
// hold" first.
std::vector<std::string> render_options(const Question& question) {
  std::vector<std::string> out;
  if (const auto* choice = std::get_if<Criteria::Choice>(&question.criteria.value)) {
    out.reserve(choice->options.size());
    for (const Criteria::Option& o : choice->options) {
      out.push_back(labelled(o.label, o.description, {}));
    }
  } else if (const auto* score = std::get_if<Criteria::Score>(&question.criteria.value)) {
    out.reserve(score->levels.size());
    for (std::size_t i = 0; i < score->levels.size(); ++i) {
      out.push_back("level " + std::to_string(i) + ": " + json::text_or_py(score->levels[i]));
    }
  } else {
    const auto& noul = std::get<Criteria::Noul>(question.criteria.value);
    out.push_back(labelled(noul.false_label, noul.false_description, kNoulFalseDefault));
    out.push_back(labelled(noul.true_label, noul.true_description, kNoulTrueDefault));
  }
  return out;
}

Encoded build_sequence(const Encoder& encoder, const json::Value& state, const Question& question,
                       std::uint64_t max_len, std::uint64_t head_max_len,
                       std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  const std::string_view mask_text = encoder.mask_token();
  const std::vector<std::string> options = render_options(question);

  Encoded row;
  row.kind = question.kind;
  // A given order may leave out or repeat options; each entry must be below the option count,
  // checked below.
  if (order) {
    row.order.assign(order->begin(), order->end());
  } else {
    row.order.resize(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) row.order[i] = i;
  }

  // For example "score question: rate the reply"; the mask text is removed from the instructions
  // first.
  const std::string header = std::string(kind_name(question.kind)) +
                             " question: " + without_mask(question.instructions, mask_text);
  const std::vector<std::uint32_t> header_ids = encoder.encode(header);

  std::vector<std::vector<std::uint32_t>> markers;
  markers.reserve(row.order.size());
  std::int64_t total = 0;
  for (std::size_t option : row.order) {
    KV_CHECK(option < options.size());
    // ' ', not " ": GCC 12 warns falsely (-Wrestrict, its bug 105329) on a
    // one-character literal put before a temporary string.
    std::vector<std::uint32_t> text_ids =
        encoder.encode(' ' + without_mask(options[option], mask_text));
    std::vector<std::uint32_t> marker;
    // Each marker is the mask id followed by at most 48 option ids, so its length is 1 to 49.
    marker.reserve(1 + std::min(text_ids.size(), kMaxOptionIds));
    marker.push_back(encoder.mask());
    marker.insert(
        marker.end(), text_ids.begin(),
        text_ids.begin() + static_cast<std::ptrdiff_t>(std::min(text_ids.size(), kMaxOptionIds)));
    total += static_cast<std::int64_t>(marker.size());
    markers.push_back(std::move(marker));
  }

  // The head (header and markers) must fit head_max_len with some slack for
  // the header; when it does not, every marker is capped alike.
  const std::int64_t head = to_signed(head_max_len);
  std::int64_t rem = head - total;
  // Worked case: head_max_len 64 and three 20-id markers give total 60 and rem 4, at most 15. The
  // cap is max(floor((64 - 16) / 3), 4) = 16, so each marker is cut to 16 ids, total becomes 48
  // and rem 16. Using at least 1 for k avoids dividing by zero when order is empty.
  if (rem <= kHeadSlack) {
    const std::int64_t k = std::max<std::int64_t>(static_cast<std::int64_t>(markers.size()), 1);
    const std::int64_t cap = std::max(floor_div(head - kHeadReserve, k), kMinMarkerIds);
    total = 0;
    for (auto& marker : markers) {
      if (static_cast<std::int64_t>(marker.size()) > cap) {
        marker.resize(static_cast<std::size_t>(cap));
      }
      total += static_cast<std::int64_t>(marker.size());
    }
    rem = head - total;
  }
  // Keeps the smaller of the header's length and max(8, rem). At least 8 ids stay even when rem is
  // small or negative, so header plus markers can exceed head_max_len.
  const std::size_t header_keep = static_cast<std::size_t>(
      std::min(static_cast<std::int64_t>(header_ids.size()), std::max(kMinHeaderIds, rem)));

  const std::string content = without_mask(json::text_or_py(state), mask_text);
  const std::vector<std::uint32_t> content_ids = encoder.encode(content);

  // Four special ids (cls and three seps) plus all parts; the reserve is capped at max_len.
  std::size_t upper = 3 + header_keep + content_ids.size() + 1;
  for (const auto& marker : markers) upper += marker.size();
  row.ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, upper)));

  row.ids.push_back(encoder.cls());
  row.ids.insert(row.ids.end(), header_ids.begin(),
                 header_ids.begin() + static_cast<std::ptrdiff_t>(header_keep));
  row.ids.push_back(encoder.sep());
  row.positions.reserve(markers.size());
  for (const auto& marker : markers) {
    // The recorded position is the marker's first element, its mask id.
    row.positions.push_back(row.ids.size());
    row.ids.insert(row.ids.end(), marker.begin(), marker.end());
  }
  row.ids.push_back(encoder.sep());

  // One place stays free for the final separator.
  const std::uint64_t used = row.ids.size() + 1;
  // For example max_len 128 with 40 ids written gives used 41 and room 87. When the head already
  // fills max_len, room is 0 and no content is taken.
  const std::uint64_t room = max_len > used ? max_len - used : 0;
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(room, content_ids.size()));
  // With keep_tail, the last `take` content ids are kept and the start is dropped.
  if (keep_tail) {
    row.ids.insert(row.ids.end(), content_ids.end() - static_cast<std::ptrdiff_t>(take),
                   content_ids.end());
  } else {
    row.ids.insert(row.ids.end(), content_ids.begin(),
                   content_ids.begin() + static_cast<std::ptrdiff_t>(take));
  }
  row.ids.push_back(encoder.sep());

  // Only a head longer than max_len gets here. The cut can remove the final sep, and markers whose
  // mask id falls at or past max_len are dropped. positions ascend, so popping from the back is
  // enough.
  if (row.ids.size() > max_len) {
    row.ids.resize(static_cast<std::size_t>(max_len));
    while (!row.positions.empty() && row.positions.back() >= max_len) row.positions.pop_back();
  }
  return row;
}

// An empty array or object gives an empty string. Object keys are dropped and only values appear,
// one per line. Array elements recurse unless they are objects with a string "content".
std::string plain_text(const json::Value& state) {
  std::string out;
  if (state.is_array()) {
    bool first = true;
    for (const json::Value& e : state.as_array()) {
      if (!first) out.push_back('\n');
      first = false;
      const json::Value* content = e.is_object() ? e.find("content") : nullptr;
      if (content != nullptr && content->is_string()) {
        out += content->as_string();
      } else {
        out += plain_text(e);
      }
    }
    return out;
  }
  if (state.is_object()) {
    bool first = true;
    for (const auto& [key, member] : state.as_object()) {
      if (!first) out.push_back('\n');
      first = false;
      out += json::text_or_py(member);
    }
    return out;
  }
  return json::text_or_py(state);
}

}  // namespace sequence
}  // namespace kelavant
