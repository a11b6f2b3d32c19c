// A compiled regular expression (PCRE2, 8-bit code units, UTF mode): the one
// place the engine calls PCRE2.
//
// Regex owns one compiled pattern. After construction it is immutable, so one
// object may be used from any number of threads at once without locking: each
// call takes match state from a pool the Regex owns (see core/scratch_pool.h)
// and gives it back when it ends. By default a pattern is compiled with
// PCRE2_MATCH_INVALID_UTF, so a subject that is not valid UTF-8 is still
// searched (an invalid byte never matches anything). The JIT compiler is used
// where the platform has it. When PCRE2 cannot allocate match state, a call
// throws std::bad_alloc.
//
// The engine's own patterns are constants of the code: the constructor takes
// them, and one that does not compile is an internal fault (Fault). Patterns
// that come from data (a model's files) go through compile(), which reports a
// bad one as an error.
#ifndef KELAVANT_CORE_REGEX_H_
#define KELAVANT_CORE_REGEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace kelavant {

class Regex {
 public:
  // How a pattern is compiled and its subjects are read. The defaults are
  // those of the engine's own patterns.
  struct Options {
    // \d, \s, \w, \b and the POSIX classes by Unicode properties (PCRE2_UCP);
    // otherwise they hold ASCII characters only.
    bool unicode_classes = false;
    // ^ and $ match at line breaks too (PCRE2_MULTILINE).
    bool multiline = false;
    // Every subject is valid UTF-8, so none is checked (PCRE2_NO_UTF_CHECK):
    // a check per call would read the whole subject again at every match of
    // an iteration. REQUIRES, when set: every subject is valid UTF-8.
    bool valid_utf8_subjects = false;
    // The size a match's JIT stack may grow to. 0 keeps PCRE2's default
    // (32 KiB), which a pattern that backtracks over long runs of text can
    // exhaust; the call then fails (see scan()).
    std::size_t jit_stack_limit = 0;
  };

  // One match: the whole match is group 0; an unset group is the empty view.
  class Match {
   public:
    std::string_view group(std::size_t i) const;
    std::size_t begin() const { return ovector_[0]; }
    std::size_t end() const { return ovector_[1]; }

   private:
    friend class Regex;
    Match(std::string_view subject, const std::size_t* ovector, std::size_t groups)
        : subject_(subject), ovector_(ovector), groups_(groups) {}
    std::string_view subject_;
    const std::size_t* ovector_;
    std::size_t groups_;
  };

  // Where an iteration over the matches of a subject may take an empty match.
  enum class EmptyMatches : std::uint8_t {
    // Anywhere, also where the previous match ended; after an empty match a
    // non-empty one at the same place is tried before the search moves on one
    // character (Perl's rule, and pcre2_substitute's).
    kPerl,
    // Not where the previous match ended; after an empty match the search
    // goes on one character further (the rule of Rust's regex iterators).
    kNotAtPreviousEnd,
  };

  // Compiles one of the engine's own patterns. REQUIRES: it is a valid PCRE2
  // pattern (Fault otherwise).
  explicit Regex(std::string_view pattern);
  // Compiles a pattern that comes from data. VantError::InvalidInput with
  // PCRE2's message when it does not compile.
  static Result<Regex> compile(std::string_view pattern, const Options& options);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;

  // Whether the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

  // Calls fn(const Match&) for every match in `subject`, left to right,
  // leftmost first and without overlap, taking empty matches by Perl's rule.
  // The Match is valid during the call only. A failure of PCRE2 (see scan())
  // ends the iteration.
  template <class F>
  void for_each_match(std::string_view subject, F&& fn) const {
    static_cast<void>(scan(subject, EmptyMatches::kPerl, std::forward<F>(fn)));
  }

  // for_each_match with the empty-match rule chosen, and PCRE2 giving up (a
  // backtracking limit, the JIT stack) reported as VantError::InvalidInput
  // with its message rather than ending the iteration quietly. The matches
  // before the failure have been passed to fn.
  template <class F>
  Status scan(std::string_view subject, EmptyMatches rule, F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    return scan_impl(
        subject, rule, [](void* f, const Match& m) { (*static_cast<Fn*>(f))(m); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // `subject` with every match replaced by `replacement`, in which "$n" (or
  // "${n}") stands for group n and "$$" for a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;  // the compiled pattern and its pool of match state

  explicit Regex(std::unique_ptr<Code> code);

  Status scan_impl(std::string_view subject, EmptyMatches rule, void (*call)(void*, const Match&),
                   void* fn) const;

  std::unique_ptr<Code> code_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_REGEX_H_
