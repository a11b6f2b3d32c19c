// The main loop shared by the script-driven test tools: the script (a JSON
// array of steps) comes as the first argument or on standard input; each
// step's reply is written as one line of compact JSON.
#ifndef KELAVANT_TESTS_TOOLS_SCRIPT_TOOL_H_
#define KELAVANT_TESTS_TOOLS_SCRIPT_TOOL_H_

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/json/json.h"

namespace kelavant::tools {

// Named shared objects of a script, swapped under a lock as the engine's
// model slots are.
template <class T>
class NamedSlots {
 public:
  std::shared_ptr<T> get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(name);
    return it == slots_.end() ? nullptr : it->second;
  }
  void set(const std::string& name, std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[name] = std::move(value);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<T>> slots_;
};

// {"error": "<error text>"}: how the tools answer a step that failed. The
// tokenizer tool answers with the message and the kind apart instead, because
// its tests compare both with the reference library's errors.
inline json::Value error_reply(const VantError& e) {
  json::Object o;
  o.push_back("error", e.text());
  return o;
}

// Runs `run_step(step)` for every step; returns the process exit code.
template <class RunStep>
int run_script(int argc, char** argv, const char* name, RunStep&& run_step) {
  std::string script;
  if (argc > 1) {
    script = argv[1];
  } else {
    script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  Result<json::Value> steps = json::parse(script);
  if (!steps.ok() || !steps->is_array()) {
    std::fprintf(stderr, "%s: the script must be a JSON array of steps\n", name);
    return 2;
  }
  for (const json::Value& step : steps->as_array()) {
    const json::Value reply = run_step(step);
    std::printf("%s\n", json::write(reply).c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace kelavant::tools

#endif  // KELAVANT_TESTS_TOOLS_SCRIPT_TOOL_H_
