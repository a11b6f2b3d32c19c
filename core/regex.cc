#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "core/error.h"
#include "core/unicode.h"

namespace kelavant {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

PCRE2_SPTR as_sptr(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Match data for one call: the compiled code is shared between threads, the
// match data never is.
MatchData new_match_data(pcre2_code* code) {
  MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
  KV_CHECK(md != nullptr);
  return md;
}

}  // namespace

std::string_view Regex::Match::group(std::size_t i) const {
  if (i >= groups_) return {};
  const std::size_t b = ovector_[2 * i];
  const std::size_t e = ovector_[2 * i + 1];
  if (b == PCRE2_UNSET || e < b) return {};
  return subject_.substr(b, e - b);
}

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(as_sptr(pattern), pattern.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error,
                    &error_offset, nullptr);
  KV_CHECK(code != nullptr);
  // Without JIT support (or when JIT compilation fails) the interpreter runs
  // the same pattern, so a failure here only costs speed.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() {
  if (code_ != nullptr) pcre2_code_free(as_code(code_));
}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (code_ != nullptr) pcre2_code_free(as_code(code_));
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

bool Regex::search(std::string_view subject) const {
  KV_CHECK(code_ != nullptr);
  MatchData md = new_match_data(as_code(code_));
  return pcre2_match(as_code(code_), as_sptr(subject), subject.size(), 0, 0, md.get(), nullptr) >=
         0;
}

void Regex::for_each_match_impl(std::string_view subject, void (*call)(void*, const Match&),
                                void* fn) const {
  KV_CHECK(code_ != nullptr);
  pcre2_code* code = as_code(code_);
  MatchData md = new_match_data(code);
  const std::size_t* ov = pcre2_get_ovector_pointer(md.get());
  std::size_t offset = 0;
  std::uint32_t options = 0;
  while (offset <= subject.size()) {
    const int rc =
        pcre2_match(code, as_sptr(subject), subject.size(), offset, options, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
      // No non-empty match at the end of an empty one: move on by one
      // character and search normally again.
      if (offset == subject.size()) break;
      unicode::decode(subject, offset);
      options = 0;
      continue;
    }
    // Any other failure (no match, or a resource limit, which these patterns
    // cannot reach) ends the iteration.
    if (rc < 0) break;
    const Match m(subject, ov, pcre2_get_ovector_count(md.get()));
    call(fn, m);
    offset = ov[1];
    options = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  KV_CHECK(code_ != nullptr);
  pcre2_code* code = as_code(code_);
  MatchData md = new_match_data(code);
  // Replacements here never grow the text much; on overflow PCRE2 reports the
  // size it needs and the second call fits.
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(code, as_sptr(subject), subject.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                    md.get(), nullptr, as_sptr(replacement), replacement.size(),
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
