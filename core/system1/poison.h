// The broken-session flag of a model that runs under a mutex: an exception
// thrown while the model runs (a Fault, std::bad_alloc) may leave its session
// half-way, so every later run refuses with a model error rather than trust
// it. The decision model (ruvo.h) and the embedder (embedder.h) keep one each.
#ifndef KELAVANT_CORE_SYSTEM1_POISON_H_
#define KELAVANT_CORE_SYSTEM1_POISON_H_

#include <exception>

namespace kelavant {

// Sets `poisoned` when the scope it guards is left by an exception. Declare
// it after the lock that guards the flag, so that the mutex is still held
// when the flag is set.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }

 private:
  bool& poisoned_;
  int exceptions_;
};

}  // namespace kelavant

#endif  // KELAVANT_CORE_SYSTEM1_POISON_H_
