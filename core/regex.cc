#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "core/scratch_pool.h"
#include "core/unicode.h"

namespace kelavant {

namespace {

PCRE2_SPTR as_sptr(std::string_view s) {
  // PCRE2 10.42 takes no null pattern, even an empty one.
  return reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : "");
}

std::string error_message(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

// A JIT stack starts this small and grows up to the pattern's limit.
constexpr std::size_t kJitStackStart = 32 * 1024;

// One call's match state. The compiled code is shared between threads, the
// match state never is.
struct MatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;  // null: PCRE2's defaults
  pcre2_jit_stack* stack = nullptr;

  MatchState() = default;
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }

  // None when PCRE2 cannot allocate the parts.
  static std::unique_ptr<MatchState> make(const pcre2_code* code, std::size_t jit_stack_limit) {
    auto st = std::make_unique<MatchState>();
    st->data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (st->data == nullptr) return nullptr;
    if (jit_stack_limit > 0) {
      st->context = pcre2_match_context_create(nullptr);
      st->stack = pcre2_jit_stack_create(kJitStackStart, std::max(jit_stack_limit, kJitStackStart),
                                         nullptr);
      if (st->context == nullptr || st->stack == nullptr) return nullptr;
      pcre2_jit_stack_assign(st->context, nullptr, st->stack);
    }
    return st;
  }
};

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  std::uint32_t match_options = 0;  // added to every match call
  std::size_t jit_stack_limit = 0;
  // Match state for the calls on this pattern, which may run concurrently.
  mutable ScratchPool<MatchState> states;

  ~Code() { pcre2_code_free(code); }

  ScratchPool<MatchState>::Handle state() const {
    return states.acquire([this] { return MatchState::make(code, jit_stack_limit); });
  }
};

std::string_view Regex::Match::group(std::size_t i) const {
  if (i >= groups_) return {};
  const std::size_t b = ovector_[2 * i];
  const std::size_t e = ovector_[2 * i + 1];
  if (b == PCRE2_UNSET || e < b) return {};
  return subject_.substr(b, e - b);
}

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}

Regex::Regex(std::string_view pattern) {
  Result<Regex> compiled = compile(pattern, Options());
  KV_CHECK(compiled.ok());
  code_ = std::move(compiled->code_);
}

Result<Regex> Regex::compile(std::string_view pattern, const Options& options) {
  std::uint32_t flags = PCRE2_UTF;
  if (options.unicode_classes) flags |= PCRE2_UCP;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (!options.valid_utf8_subjects) flags |= PCRE2_MATCH_INVALID_UTF;
  auto holder = std::make_unique<Code>();
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  holder->code =
      pcre2_compile(as_sptr(pattern), pattern.size(), flags, &error, &error_offset, nullptr);
  if (holder->code == nullptr) return VantError::InvalidInput(error_message(error));
  // Without JIT support (or when JIT compilation fails) the interpreter runs
  // the same pattern, so a failure here only costs speed.
  (void)pcre2_jit_compile(holder->code, PCRE2_JIT_COMPLETE);
  holder->match_options = options.valid_utf8_subjects ? PCRE2_NO_UTF_CHECK : 0;
  holder->jit_stack_limit = options.jit_stack_limit;
  return Regex(std::move(holder));
}

Regex::~Regex() = default;
Regex::Regex(Regex&& other) noexcept = default;
Regex& Regex::operator=(Regex&& other) noexcept = default;

bool Regex::search(std::string_view subject) const {
  KV_CHECK(code_ != nullptr);
  const Code& c = *code_;
  const ScratchPool<MatchState>::Handle st = c.state();
  return pcre2_match(c.code, as_sptr(subject), subject.size(), 0, c.match_options, st->data,
                     st->context) >= 0;
}

Status Regex::scan_impl(std::string_view subject, EmptyMatches rule,
                        void (*call)(void*, const Match&), void* fn) const {
  KV_CHECK(code_ != nullptr);
  const Code& c = *code_;
  const ScratchPool<MatchState>::Handle st = c.state();
  const std::size_t* ov = pcre2_get_ovector_pointer(st->data);
  const std::size_t groups = pcre2_get_ovector_count(st->data);
  const std::size_t n = subject.size();
  std::size_t offset = 0;
  std::size_t last_end = std::string_view::npos;  // kNotAtPreviousEnd
  std::uint32_t retry = 0;                        // kPerl: set after an empty match
  while (offset <= n) {
    const int rc = pcre2_match(c.code, as_sptr(subject), n, offset, c.match_options | retry,
                               st->data, st->context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (retry == 0 || offset == n) break;
      // No non-empty match where the empty one was: move on by one character
      // and search normally again.
      unicode::decode(subject, offset);
      retry = 0;
      continue;
    }
    if (rc < 0) return VantError::InvalidInput(error_message(rc));
    const std::size_t b = ov[0];
    const std::size_t e = ov[1];
    if (rule == EmptyMatches::kNotAtPreviousEnd && b == e && b == last_end) {
      if (b >= n) break;
      offset = b;
      unicode::decode(subject, offset);
      continue;
    }
    call(fn, Match(subject, ov, groups));
    offset = e;
    if (rule == EmptyMatches::kPerl) {
      retry = b == e ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    } else {
      last_end = e;
      if (b == e) {
        if (e >= n) break;
        unicode::decode(subject, offset);
      }
    }
  }
  return OkStatus();
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  KV_CHECK(code_ != nullptr);
  const Code& c = *code_;
  const ScratchPool<MatchState>::Handle st = c.state();
  // Replacements here never grow the text much; on overflow PCRE2 reports the
  // size it needs and the second call fits.
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(
        c.code, as_sptr(subject), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | c.match_options, st->data,
        st->context, as_sptr(replacement), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    KV_CHECK(rc == PCRE2_ERROR_NOMEMORY);
    out.assign(out_len, '\0');
  }
  KV_CHECK(false && "replacement did not fit after resizing");
  return {};
}

}  // namespace kelavant
