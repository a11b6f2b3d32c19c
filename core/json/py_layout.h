// The Python layout of a JSON value: the text Python's json.dumps writes with
// ensure_ascii off, on one line. The decision model reads its input in this
// layout and the decision stores key questions by it, so the text is external
// format. Pure functions: any number of threads may call at once.
#ifndef KELAVANT_CORE_JSON_PY_LAYOUT_H_
#define KELAVANT_CORE_JSON_PY_LAYOUT_H_

#include <string>

#include "core/json/json.h"

namespace kelavant::json {

// Appends `value` in the layout of Python's json.dumps with ensure_ascii off:
// ", " and ": " separators, Python float spelling, non-ASCII as it is, and
// the compact writer's string escapes (which are Python's).
void write_py(std::string& out, const Value& value);
std::string write_py(const Value& value);

// Python's repr of a float: "0.5", "123.0", "1e-05", "1.5e+16", "-0.0",
// "NaN", "Infinity".
std::string py_float(double d);

// A string as it is, any other value in the Python layout: the text of a
// state, and of a label or description given as any JSON value.
std::string text_or_py(const Value& value);

}  // namespace kelavant::json

#endif  // KELAVANT_CORE_JSON_PY_LAYOUT_H_
