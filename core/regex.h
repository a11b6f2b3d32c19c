// A compiled regular expression (PCRE2, 8-bit code units, UTF mode).
//
// Regex owns one compiled pattern. After construction it is immutable, so one
// object may be used from any number of threads at once without locking:
// every matching call allocates its own match data. Patterns are compiled in
// UTF mode with PCRE2_MATCH_INVALID_UTF, so a subject that is not valid UTF-8
// is still searched (an invalid byte never matches anything) and no subject
// can make a call fail. The JIT compiler is used where the platform has it.
//
// Every pattern the engine compiles is a constant of the code; one that does
// not compile is an internal fault (Fault), never a user error.
#ifndef KELAVANT_CORE_REGEX_H_
#define KELAVANT_CORE_REGEX_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelavant {

class Regex {
 public:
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

  // Compiles `pattern`. REQUIRES: it is a valid PCRE2 pattern (Fault otherwise).
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}
  Regex& operator=(Regex&& other) noexcept;

  // Whether the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

  // Calls fn(const Match&) for every match in `subject`, left to right,
  // leftmost first and without overlap. After an empty match the search goes
  // on one character further. The Match is valid during the call only.
  template <class F>
  void for_each_match(std::string_view subject, F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    for_each_match_impl(
        subject, [](void* f, const Match& m) { (*static_cast<Fn*>(f))(m); },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // `subject` with every match replaced by `replacement`, in which "$n" (or
  // "${n}") stands for group n and "$$" for a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  void for_each_match_impl(std::string_view subject, void (*call)(void*, const Match&),
                           void* fn) const;

  void* code_ = nullptr;  // pcre2_code_8*
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_REGEX_H_
