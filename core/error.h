// The one error type of the engine, its Result<T> carrier and the Fault thrown
// for broken invariants.
//
// Expected failures are values: every fallible function returns Result<T>, and
// callers propagate with RETURN_IF_ERROR / ASSIGN_OR_RETURN. A broken invariant
// throws Fault; nothing in core/ catches it, the Python binding does.
#ifndef KELAVANT_CORE_ERROR_H_
#define KELAVANT_CORE_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelavant {

// VantError: five kinds; the display text (part of the external format) is
// produced by text() alone.
class VantError {
 public:
  enum class Kind : std::uint8_t { kInvalidInput, kModelNotLoaded, kModel, kIo, kJson };

  static VantError InvalidInput(std::string message) {
    return VantError(Kind::kInvalidInput, std::move(message));
  }
  static VantError ModelNotLoaded() { return VantError(Kind::kModelNotLoaded, {}); }
  static VantError Model(std::string message) {
    return VantError(Kind::kModel, std::move(message));
  }
  // `message` is the operating system's text for the error.
  static VantError Io(std::string message) { return VantError(Kind::kIo, std::move(message)); }
  // `message` is the JSON reader's (or writer's) message.
  static VantError Json(std::string message) { return VantError(Kind::kJson, std::move(message)); }

  Kind kind() const { return kind_; }
  // The payload: the message without the kind's prefix.
  const std::string& message() const { return message_; }
  // "invalid input: {}", "model not loaded: call load_ruvo first", ...
  std::string text() const;

  bool operator==(const VantError&) const = default;

 private:
  VantError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// Result<T>: a value or a VantError. Result<void> carries only success or error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  Result(VantError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const VantError& error() const& { return std::get<1>(v_); }
  VantError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, VantError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(VantError error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const VantError& error() const& { return error_; }
  VantError&& error() && { return std::move(error_); }

 private:
  VantError error_ = VantError::InvalidInput({});
  bool ok_ = true;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

// Fault: a broken internal invariant. Its what() is the fault message
// "internal fault at {file}:{line}: {condition}".
class Fault : public std::logic_error {
 public:
  Fault(const char* file, int line, std::string_view condition);
};

}  // namespace kelavant

#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT_(a, b) KV_CONCAT_INNER_(a, b)

// Propagates the error of a Result or Status expression.
#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    auto&& kv_status_ = (expr);                                 \
    if (!kv_status_.ok()) return std::move(kv_status_).error(); \
  } while (false)

// ASSIGN_OR_RETURN(lhs, expr): evaluates expr (a Result<T>); on error returns
// it, else moves the value into lhs (which may be a declaration).
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(KV_CONCAT_(kv_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// KV_CHECK(cond): throws Fault when cond is false.
#define KV_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : throw ::kelavant::Fault(__FILE__, __LINE__, #cond))

#endif  // KELAVANT_CORE_ERROR_H_
