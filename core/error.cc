/*
 * Turns an error into its display text by putting its kind's label before the stored message, and
 * builds a Fault's what() text from the file, line and failed condition.
 */
#include "core/error.h"

namespace kelavant {

std::string VantError::text() const {
  switch (kind_) {
    case Kind::kInvalidInput:
      return "invalid input: " + message_;
    case Kind::kModelNotLoaded:
      // The payload is not used here; ModelNotLoaded builds the error with an empty message.
      return "model not loaded: call load_ruvo first";
    case Kind::kModel:
      return "model error: " + message_;
    case Kind::kIo:
      return "io error: " + message_;
    case Kind::kJson:
      return "json error: " + message_;
  }
  // Reached only for a Kind value outside the five cases, such as one cast from a raw integer.
  return message_;
}

namespace {
std::string FaultMessage(const char* file, int line, std::string_view condition) {
  std::string m = "internal fault at ";
  m += file;
  m += ':';
  m += std::to_string(line);
  m += ": ";
  m += condition;
  return m;
}
}  // namespace

Fault::Fault(const char* file, int line, std::string_view condition)
    : std::logic_error(FaultMessage(file, line, condition)) {}

}  // namespace kelavant
