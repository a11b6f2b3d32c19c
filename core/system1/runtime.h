// ONNX Runtime loading, the model-loading options and model configuration,
// and the thin session layer the two models (the sentence embedder and the
// decision model) run through.
//
// ONNX Runtime is never linked. The first model load of the process locates
// the shared library (the `ort_dylib` option, else ORT_DYLIB_PATH, else a
// Python interpreter that knows where the `onnxruntime` package lives), opens
// it, checks its version and keeps its API table for the rest of the process.
// The outcome of that one attempt, success or an error text, is kept forever:
// after a failure every model load of the process fails with the same text.
#ifndef KELAVANT_CORE_SYSTEM1_RUNTIME_H_
#define KELAVANT_CORE_SYSTEM1_RUNTIME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"
#include "core/system1/ort_api.h"

namespace kelavant {

// Options for loading a model directory (configuration key "ruvo", the
// "options" argument of "load_ruvo" and "load_embedder"). JSON keys are the
// field names (external format).
struct LoadOptions {
  std::string model_file = "model.onnx";
  std::uint64_t intra_threads = 0;
  std::optional<std::string> ort_dylib;
  std::uint64_t max_rows_per_pass = 8;

  bool operator==(const LoadOptions&) const = default;
};

// The decision model's own configuration, the content of
// "rl_agent_config.json". Every field is optional in the file. JSON keys are
// the field names (external format); the field order is the order of the
// array form. Values are not range-checked here: temperatures are clamped by
// clamp_temperatures when the model is built.
struct RawCfg {
  std::string encoder;
  std::uint64_t max_len = 512;
  std::uint64_t head_max_len = 192;
  std::vector<double> temperature;
  // Keyed "{head}:{bin}", e.g. "choice:3-5"; a key repeated in the file keeps
  // its last value.
  std::unordered_map<std::string, double> temperature_by_options;

  bool operator==(const RawCfg&) const = default;
};

}  // namespace kelavant

namespace kelavant::json {
template <>
struct Reader<LoadOptions> {
  static Result<LoadOptions> read(const Value& v, const ReadContext& ctx) {
    static const auto* const kReader = new StructReader<LoadOptions>(
        std::move(StructReader<LoadOptions>("struct LoadOptions")
                      .field("model_file", &LoadOptions::model_file)
                      .field("intra_threads", &LoadOptions::intra_threads)
                      .field("ort_dylib", &LoadOptions::ort_dylib)
                      .field("max_rows_per_pass", &LoadOptions::max_rows_per_pass)));
    return kReader->read(v, ctx);
  }
};

// An object or an array of at most five fields; "invalid type: {}, expected
// struct RawCfg" for anything else.
template <>
struct Reader<RawCfg> {
  static Result<RawCfg> read(const Value& v, const ReadContext& ctx);
};
}  // namespace kelavant::json

namespace kelavant::runtime {

// ---- model configuration ---------------------------------------------------

// The name of the decision model's configuration file inside its directory.
inline constexpr const char* kRawCfgFile = "rl_agent_config.json";

// Reads a whole file as UTF-8 text. VantError::Io with the system's text when
// it cannot be read, "{path}: not a regular file" for a named pipe, a device
// or a directory (links are followed), "{path}: larger than {n} bytes" past
// file::kMaxJsonBytes, and "stream did not contain valid UTF-8" when it is
// not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Refuses, before anything is opened, the paths of a model load that hold a
// NUL character (the system would read them cut at the NUL):
// VantError::InvalidInput "{what} holds a NUL character: {path}" for the
// directory, `ort_dylib` and, when `model_file_used`, `model_file`.
Status check_load_paths(const std::filesystem::path& dir, const LoadOptions& options,
                        bool model_file_used);

// Reads "rl_agent_config.json" of `dir`: VantError::Io when the file cannot
// be read, VantError::Json (repeated keys rejected) when it is not a RawCfg.
Result<RawCfg> read_raw_cfg(const std::filesystem::path& dir);

// Every temperature a decision model holds lies in [kMinTemperature,
// kMaxTemperature].
inline constexpr double kMinTemperature = 0.5;
inline constexpr double kMaxTemperature = 5.0;

// A finite value clamped into [0.5, 5.0]; a value that is not finite is 1.0.
double clamp_temperature(double t);

// The temperatures of a loaded decision model: per output head (0 choice,
// 1 score, 2 noul; 1.0 where the file gives none) and per head and
// option-count bin, every value clamped.
struct Temperatures {
  std::array<double, 3> heads = {1.0, 1.0, 1.0};
  std::unordered_map<std::string, double> by_options;
};
Temperatures clamp_temperatures(const RawCfg& cfg);

// Whether a model with this text encoder reads English only (its lower-cased
// name contains "modernbert").
bool english_only_encoder(std::string_view encoder);

// ---- ONNX Runtime loading --------------------------------------------------

// Makes ONNX Runtime usable. The first call of the process runs init_ort with
// its `ort_dylib` and keeps the outcome for good; later callers (whatever
// their `ort_dylib`) get that outcome. Concurrent first callers block until
// the one running init_ort has finished. Returns success, or
// VantError::Model carrying the stored text.
Status ensure_ort(const std::optional<std::string>& ort_dylib);
Status ensure_ort(const LoadOptions& options);

// The outcome of one initialisation attempt.
struct InitOutcome {
  bool ok = false;
  std::string error;  // the stored text when !ok
};

// Locates, opens and checks the library and registers the environment
// settings. Runs at most once per process, only inside ensure_ort. The steps
// are exposed below for tests; they do not touch the process-wide state.
InitOutcome init_ort(const std::optional<std::string>& ort_dylib);

// The path of the library: `ort_dylib` when present, else ORT_DYLIB_PATH
// when set and valid UTF-8, else discovery through VANT_PYTHON (or
// "python3"). Errors are VantError::Model with the stored texts.
Result<std::string> library_path(const std::optional<std::string>& ort_dylib);

// Runs `interpreter` with "-c" and the program that prints the onnxruntime
// package's capi directory (no shell, standard input closed, standard error
// discarded) and returns its standard output, decoded (invalid UTF-8 as
// U+FFFD) and trimmed of Unicode white space. The exit status is not looked
// at. Fails only when the child cannot be started or its output collected:
// "no ONNX Runtime library given and `{interpreter}` failed: {error}".
Result<std::string> discover_library_dir(const std::string& interpreter);

// The name test of discovery: at least 14 bytes, starting with
// "libonnxruntime" and either ending with ".dylib" or containing ".so"; or
// exactly "onnxruntime.dll".
bool is_library_name(std::string_view name);

// The first entry of `dir`, in listing order, whose name is valid UTF-8 and
// passes is_library_name, joined to `dir`. "cannot read {dir}: {error}" when
// the directory cannot be listed, "no libonnxruntime in {dir}" when nothing
// passes.
Result<std::string> find_library_in(const std::string& dir);

// Whether a version string such as "1.23.2" names 1.23 or newer: its second
// "."-separated component is an unsigned decimal integer of at least 23.
bool version_supported(std::string_view version);

// An opened library: the handle is never closed.
struct OpenedLibrary {
  void* handle = nullptr;
  const ort::Api* api = nullptr;
  std::string version;
};

// Opens the library at `path` (a relative path first beside the running
// executable) with lazy binding and local symbols, finds OrtGetApiBase,
// checks the version and asks for the API table at version 23.
// "loading {path}: {description}" on failure.
Result<OpenedLibrary> open_library(const std::string& path);

// The logging level for an ORT_LOG value (null when unset): "verbose" 0,
// "info" 1, "warning" 2, "fatal" 4, anything else (or not valid UTF-8) 3.
int logging_level(const char* ort_log);

// The API table of the loaded library. REQUIRES: ensure_ort succeeded.
const ort::Api& api();

// The process-wide environment, created at the first call (with the level
// of ORT_LOG at that moment, name "default", telemetry events enabled) and
// released at process exit. A failed creation is VantError::Model with ONNX
// Runtime's message and is tried again by the next call. REQUIRES:
// ensure_ort succeeded.
Result<ort::OrtEnv*> env();

// ---- sessions and tensors --------------------------------------------------

// Turns a status returned by ONNX Runtime into Status (VantError::Model with
// its message), releasing it.
Status check(ort::OrtStatus* status);

// An owned OrtValue, released on destruction.
class OwnedValue {
 public:
  OwnedValue() = default;
  explicit OwnedValue(ort::OrtValue* v) : v_(v) {}
  OwnedValue(OwnedValue&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  OwnedValue& operator=(OwnedValue&& other) noexcept;
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue();

  ort::OrtValue* get() const { return v_; }

 private:
  ort::OrtValue* v_ = nullptr;
};

// A tensor of `element_type` over the caller's buffer (borrowed: it must
// outlive the value). `bytes` is the buffer's length in bytes.
Result<OwnedValue> tensor_over(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                               int element_type);

// A 32-bit float tensor output: its dimensions and its data (owned by the
// value it was read from).
struct FloatTensor {
  std::vector<std::int64_t> dims;
  std::size_t element_count = 0;
  const float* data = nullptr;
};
// Reads `value` as a float tensor; VantError::Model when it is not one.
Result<FloatTensor> read_float_tensor(const OwnedValue& value);

// One ONNX Runtime session. Not synchronised: owners serialise run() (the
// models keep it behind their own mutex). Released on destruction.
class Session {
 public:
  // New session options (which creates the process-wide environment on
  // first use), graph optimisation level 3, `intra_threads` intra-op threads
  // when not 0, and the session from `model_path`. VantError::Model with ONNX
  // Runtime's message on failure; VantError::Io when `model_path` exists but
  // is not a regular file of at most file::kMaxModelBytes. REQUIRES:
  // ensure_ort succeeded.
  static Result<Session> create(const std::filesystem::path& model_path,
                                std::uint64_t intra_threads);

  Session(Session&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The names of the graph's outputs, in order.
  Result<std::vector<std::string>> output_names() const;

  // Runs with the named inputs and returns the named outputs in order.
  Result<std::vector<OwnedValue>> run(std::span<const char* const> input_names,
                                      std::span<const OwnedValue> inputs,
                                      std::span<const char* const> output_names);

 private:
  explicit Session(ort::OrtSession* s) : s_(s) {}
  ort::OrtSession* s_ = nullptr;
};

}  // namespace kelavant::runtime

#endif  // KELAVANT_CORE_SYSTEM1_RUNTIME_H_
