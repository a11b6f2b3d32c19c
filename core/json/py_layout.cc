#include "core/json/py_layout.h"

#include <cmath>
#include <string>

#include "core/json/internal.h"

namespace kelavant::json {

namespace {

void append_py_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    internal::append_shortest(out, d, internal::kPythonLayout);
  }
}

}  // namespace

// A walk of its own beside the compact writer's write_to, on purpose: only
// the separators and the spelling of floats differ, and write_to writes every
// reply, which a layout test at each element would slow down.
void write_py(std::string& out, const Value& value) {
  switch (value.type()) {
    case Type::kNull:
      out += "null";
      return;
    case Type::kBool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Type::kU64:
      out += std::to_string(value.as_u64());
      return;
    case Type::kI64:
      out += std::to_string(value.as_i64());
      return;
    case Type::kF64:
      append_py_float(out, value.as_f64());
      return;
    case Type::kString:
      append_string(out, value.as_string());
      return;
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_py(out, e);
      }
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        write_py(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write_py(const Value& value) {
  std::string out;
  write_py(out, value);
  return out;
}

std::string py_float(double d) {
  std::string out;
  append_py_float(out, d);
  return out;
}

std::string text_or_py(const Value& value) {
  if (value.is_string()) return value.as_string();
  return write_py(value);
}

}  // namespace kelavant::json
