#include "core/json/py_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace kelavant::json {
namespace {

Value Parse(std::string_view text) {
  Result<Value> v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

TEST(PyLayout, TextOrPyTakesAStringAsItIs) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("as is")", "as is"}, {R"("")", ""},
      {R"("5")", "5"},         {"5", "5"},
      {R"("a\"b")", "a\"b"},   {"null", "null"},
      {"2.5e-7", "2.5e-07"},   {R"(["a",{"k":null}])", R"(["a", {"k": null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(text_or_py(Parse(c.json)), c.want);
  }
}

// The two writers spell one set of digits by two rules: they differ only
// below 1e-4 (the Python rule goes to exponent notation one power sooner)
// and in the width of the exponent.
TEST(PyLayout, DoublesDifferFromTheCompactWriterOnlyByTheLayoutRule) {
  struct Case {
    double d;
    const char* compact;
    const char* python;
  } cases[] = {
      {1e-4, "0.0001", "0.0001"},
      {-1.5e-4, "-0.00015", "-0.00015"},
      {9.999e-5, "0.00009999", "9.999e-05"},
      {1e-5, "0.00001", "1e-05"},
      {9.999e-6, "9.999e-6", "9.999e-06"},
      {-2.5e-7, "-2.5e-7", "-2.5e-07"},
      {1e-10, "1e-10", "1e-10"},
      {5e-324, "5e-324", "5e-324"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e+16", "1e+16"},
      {1.5e300, "1.5e+300", "1.5e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(format_double(c.d), c.compact);
    EXPECT_EQ(py_float(c.d), c.python);
  }
}

}  // namespace
}  // namespace kelavant::json
