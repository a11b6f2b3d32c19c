/*
 * Loads ONNX Runtime at run time and wraps the calls the engine makes through its function table.
 * ensure_ort runs init_ort once per process: library_path chooses the library, and open_library
 * opens it, checks its version and publishes the table that api() reads without a lock. env()
 * creates the shared environment on first use. Session, OwnedValue, tensor_over and
 * read_float_tensor build on it; they turn each failing status into a Model error through check
 * and release their handles when destroyed. The file also reads the model's raw configuration and
 * clamps its temperatures.
 */
#include "core/system1/runtime.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/file.h"
#include "core/unicode.h"

// Declared so that posix_spawnp can pass the process environment to the interpreter it starts.
extern char** environ;

namespace kelavant::json {

Result<RawCfg> Reader<RawCfg>::read(const Value& v, const ReadContext& ctx) {
  // Built on the first call and kept for the life of the process. temperature_by_options needs a
  // custom reader because its value is a map from option keys to numbers.
  static const auto* const kReader = new StructReader<RawCfg>(
      std::move(StructReader<RawCfg>("struct RawCfg")
                    .field("encoder", &RawCfg::encoder)
                    .field("max_len", &RawCfg::max_len)
                    .field("head_max_len", &RawCfg::head_max_len)
                    .field("temperature", &RawCfg::temperature)
                    .custom("temperature_by_options", false,
                            [](const Value& map, const ReadContext& c, RawCfg& out) -> Status {
                              // A value that is not an object is rejected. Otherwise every value
                              // must read as a double, and the first that fails ends the read with
                              // its error.
                              if (!map.is_object()) return invalid_type(c, map, "a map");
                              std::unordered_map<std::string, double> by_options;
                              for (const auto& [key, value] : map.as_object()) {
                                ASSIGN_OR_RETURN(double t, json::read<double>(value, c));
                                by_options[key] = t;
                              }
                              out.temperature_by_options = std::move(by_options);
                              return OkStatus();
                            })));
  return kReader->read(v, ctx);
}

}  // namespace kelavant::json

namespace kelavant::runtime {
namespace {

// The program the interpreter runs to print the library directory.
constexpr const char* kDiscoveryProgram =
    "import onnxruntime,os;print(os.path.join(os.path.dirname(onnxruntime.__file__),'capi'))";
constexpr const char* kDefaultInterpreter = "python3";
constexpr const char* kEnvironmentName = "default";

using file::errno_text;

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but not valid UTF-8 is treated as unset, so callers fall back as if it
  // were absent.
  if (v == nullptr || !unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The directory of the running executable, or empty when unknown.
std::filesystem::path executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the empty path makes open_library skip the lookup beside the
  // executable.
  if (ec) return {};
  return exe.parent_path();
}

// The process-wide state of the loaded library. `api` is published with
// release order once the library is open, so that api() needs no lock.
struct OrtState {
  std::once_flag once;
  // Written inside call_once, so every later ensure_ort returns this same outcome, a failure
  // included, whatever path it is given.
  InitOutcome outcome;
  // Stays null until a library has opened, and api() refuses to run while it is null.
  std::atomic<const ort::Api*> api{nullptr};
  // The registered environment settings: the first registration wins.
  std::once_flag settings_once;
  std::string env_name;
  bool telemetry = false;
};

OrtState& state() {
  static auto* const s = new OrtState();  // never destroyed: used until exit
  return *s;
}

void register_environment_settings() {
  OrtState& s = state();
  // The first registration wins, so a repeated call leaves the settings as they are. env() reads
  // them when it creates the environment.
  std::call_once(s.settings_once, [&s] {
    s.env_name = kEnvironmentName;
    s.telemetry = true;
  });
}

// The process-wide environment and the lock that guards its creation.
struct EnvCell {
  std::mutex mu;
  ort::OrtEnv* env = nullptr;  // guarded by mu; set once
};

EnvCell& env_cell() {
  static auto* const c = new EnvCell();
  return *c;
}

// Registered by env() after it creates the environment. It takes the same lock as env(), and it
// resets the pointer so a second call finds nothing to release.
void release_env_at_exit() {
  EnvCell& c = env_cell();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.env != nullptr) {
    api().release_env(c.env);
    c.env = nullptr;
  }
}

// A CPU memory description for tensors over host buffers, created once per
// process and kept to its end.
Result<const ort::OrtMemoryInfo*> cpu_memory_info() {
  static std::mutex mu;
  static ort::OrtMemoryInfo* info = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (info == nullptr) {
    ort::OrtMemoryInfo* created = nullptr;
    // If creation fails, info stays null, so the next call tries again rather than caching the
    // failure.
    RETURN_IF_ERROR(
        check(api().create_cpu_memory_info(ort::kAllocatorArena, ort::kMemTypeDefault, &created)));
    info = created;
  }
  return static_cast<const ort::OrtMemoryInfo*>(info);
}

// Releases a handle with the given table function when it goes out of scope.
template <class T>
class Releaser {
 public:
  // Stores a pointer to a table member, so the release function is looked up in api() only at
  // destruction. A null handle is never released.
  Releaser(T* p, void (*ort::Api::*release)(T*)) : p_(p), release_(release) {}
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() {
    if (p_ != nullptr) (api().*release_)(p_);
  }

 private:
  T* p_;
  void (*ort::Api::*release_)(T*);
};

}  // namespace

// ---- model configuration ---------------------------------------------------

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // The size limit is applied while reading; the UTF-8 check follows only once the whole file is
  // in memory.
  ASSIGN_OR_RETURN(std::string text, file::read_regular(path, file::kMaxJsonBytes));
  if (!unicode::is_valid_utf8(text)) return VantError::Io("stream did not contain valid UTF-8");
  return text;
}

// model_file is checked only when the caller uses it, and ort_dylib only when it is set.
Status check_load_paths(const std::filesystem::path& dir, const LoadOptions& options,
                        bool model_file_used) {
  RETURN_IF_ERROR(file::check_no_nul("model directory", dir.native()));
  if (model_file_used) RETURN_IF_ERROR(file::check_no_nul("model_file", options.model_file));
  if (options.ort_dylib) RETURN_IF_ERROR(file::check_no_nul("ort_dylib", *options.ort_dylib));
  return OkStatus();
}

Result<RawCfg> read_raw_cfg(const std::filesystem::path& dir) {
  ASSIGN_OR_RETURN(std::string text, read_text_file(dir / kRawCfgFile));
  return json::read_text<RawCfg>(text);
}

// A non-finite value becomes 1.0 rather than being clamped. For example, NaN or infinity gives
// 1.0, while a finite value is held to [kMinTemperature, kMaxTemperature].
double clamp_temperature(double t) {
  if (!std::isfinite(t)) return 1.0;
  return std::clamp(t, kMinTemperature, kMaxTemperature);
}

// Heads without a configured value get 1.0, and configured values beyond the number of heads are
// ignored. Each per-options temperature is clamped the same way.
Temperatures clamp_temperatures(const RawCfg& cfg) {
  Temperatures out;
  for (std::size_t i = 0; i < out.heads.size(); ++i) {
    out.heads[i] = i < cfg.temperature.size() ? clamp_temperature(cfg.temperature[i]) : 1.0;
  }
  out.by_options.reserve(cfg.temperature_by_options.size());
  for (const auto& [key, t] : cfg.temperature_by_options) {
    out.by_options.emplace(key, clamp_temperature(t));
  }
  return out;
}

bool english_only_encoder(std::string_view encoder) {
  // The match ignores case and may fall anywhere in the name.
  return unicode::to_lower(encoder).find("modernbert") != std::string::npos;
}

// ---- ONNX Runtime loading --------------------------------------------------

Status ensure_ort(const std::optional<std::string>& ort_dylib) {
  OrtState& s = state();
  // Only the first call's ort_dylib decides which library loads; the argument of every later call
  // is ignored.
  std::call_once(s.once, [&] { s.outcome = init_ort(ort_dylib); });
  if (s.outcome.ok) return OkStatus();
  return VantError::Model(s.outcome.error);
}

Status ensure_ort(const LoadOptions& options) { return ensure_ort(options.ort_dylib); }

InitOutcome init_ort(const std::optional<std::string>& ort_dylib) {
  Result<std::string> path = library_path(ort_dylib);
  if (!path.ok()) return {false, path.error().message()};
  Result<OpenedLibrary> lib = open_library(*path);
  if (!lib.ok()) return {false, lib.error().message()};
  // The release store pairs with the acquire load in api(), so another thread that sees the
  // pointer also sees a fully filled table.
  state().api.store(lib->api, std::memory_order_release);
  register_environment_settings();
  return {true, {}};
}

// Priority, highest first: the explicit option, then ORT_DYLIB_PATH, then the directory that a
// Python interpreter (VANT_PYTHON, otherwise python3) reports for its onnxruntime package.
Result<std::string> library_path(const std::optional<std::string>& ort_dylib) {
  if (ort_dylib.has_value()) return *ort_dylib;
  if (std::optional<std::string> p = env_text("ORT_DYLIB_PATH")) return *std::move(p);
  const std::string interpreter = env_text("VANT_PYTHON").value_or(kDefaultInterpreter);
  ASSIGN_OR_RETURN(std::string dir, discover_library_dir(interpreter));
  return find_library_in(dir);
}

Result<std::string> discover_library_dir(const std::string& interpreter) {
  auto failed = [&interpreter](int errnum) {
    return VantError::Model("no ONNX Runtime library given and `" + interpreter +
                            "` failed: " + errno_text(errnum));
  };
  int fds[2];
  // Both ends are close-on-exec, so the child gets the pipe only through the dup2 onto its
  // standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(errno);
  // Keep the write end clear of the standard descriptors so that the
  // child's dup2 onto 1 always produces a fresh descriptor.
  if (fds[1] <= 2) {
    // If the write end were already 1, dup2(1, 1) would do nothing and keep the close-on-exec
    // flag, and the child would start with no standard output. The copy made here is the lowest
    // free descriptor at 3 or above.
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fds[1]);
    if (moved < 0) {
      ::close(fds[0]);
      return failed(err);
    }
    fds[1] = moved;
  }

  posix_spawn_file_actions_t actions;
  // The posix_spawn functions return an error number rather than setting errno, so rc is what gets
  // reported.
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failed(rc);
  }
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::string arg0 = interpreter;
  std::string arg1 = "-c";
  std::string arg2 = kDiscoveryProgram;
  // argv takes mutable pointers, so the arguments are copied into strings that live until the
  // spawn.
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for the interpreter when its name has no slash.
  const int spawned = ::posix_spawnp(&pid, interpreter.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return failed(spawned);
  }

  std::string out;
  int read_error = 0;
  char buf[4096];
  // Reads until end of file and retries reads cut short by a signal. Any other error stops the
  // loop and is reported after the child has been reaped.
  for (;;) {
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int wait_status = 0;
  // Waits for the child, retrying on EINTR, so no zombie is left. Its exit status is not used: the
  // directory comes only from what the child printed.
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (read_error != 0) return failed(read_error);
  // Trimming removes the newline that print adds. Invalid UTF-8 is sanitised first, so the result
  // is always valid text.
  return std::string(unicode::trim_white_space(unicode::sanitize_utf8(out)));
}

bool is_library_name(std::string_view name) {
  constexpr std::string_view kPrefix = "libonnxruntime";
  if (name == "onnxruntime.dll") return true;
  // For example, "libonnxruntime.so.1.23.0" passes because ".so" may appear anywhere, as in
  // versioned names. 14 is the length of "libonnxruntime".
  return name.size() >= 14 && name.substr(0, kPrefix.size()) == kPrefix &&
         (ends_with(name, ".dylib") || name.find(".so") != std::string_view::npos);
}

Result<std::string> find_library_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return VantError::Model("cannot read " + dir + ": " + errno_text(errno));
  // The wheel's directory holds more than one name that passes the test (the
  // runtime and its provider bridge); taking the byte-wise smallest makes the
  // choice independent of the order the file system lists entries in, and
  // picks the runtime ("libonnxruntime.so..." sorts before
  // "libonnxruntime_providers_shared.so").
  std::optional<std::string> chosen;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    // Names that are not valid UTF-8 are skipped.
    if (unicode::is_valid_utf8(name) && is_library_name(name) && (!chosen || name < *chosen)) {
      chosen = std::string(name);
    }
  }
  ::closedir(d);
  if (!chosen) return VantError::Model("no libonnxruntime in " + dir);
  return (std::filesystem::path(dir) / *chosen).string();
}

// Only the component after the first dot is compared. For example, "1.23.0" and "1.23" pass, while
// "1.22.1" fails.
bool version_supported(std::string_view version) {
  const std::size_t first = version.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view minor = version.substr(first + 1);
  minor = minor.substr(0, minor.find('.'));
  if (minor.empty()) return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), n);
  // The whole minor component must be digits, so "1.23rc1" is rejected.
  if (ec != std::errc() || end != minor.data() + minor.size()) return false;
  return n >= 23;
}

Result<OpenedLibrary> open_library(const std::string& path) {
  auto failed = [&path](const std::string& description) {
    return VantError::Model("loading " + path + ": " + description);
  };
  // An empty name would make the loader hand back the main program.
  if (path.empty()) return failed("cannot open the library: empty path");
  std::string target = path;
  // A relative path is first tried beside the executable. If no regular file is there, it goes to
  // dlopen as given and follows the loader's own search rules.
  if (std::filesystem::path(path).is_relative()) {
    const std::filesystem::path dir = executable_dir();
    if (!dir.empty()) {
      std::error_code ec;
      const std::filesystem::path beside = dir / path;
      if (std::filesystem::is_regular_file(beside, ec)) target = beside.string();
    }
  }
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  void* handle = ::dlopen(target.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return failed(std::string("cannot open the library: ") + (why ? why : "unknown error"));
  }
  // The handle is never closed: a library that was opened stays loaded.
  void* symbol = ::dlsym(handle, ort::kGetApiBaseSymbol);
  if (symbol == nullptr) return failed("the library does not export OrtGetApiBase");
  const auto get_base = reinterpret_cast<ort::GetApiBaseFn>(symbol);
  const ort::ApiBase* base = get_base();
  if (base == nullptr || base->get_version_string == nullptr || base->get_api == nullptr) {
    return failed("OrtGetApiBase returned no API base");
  }
  const char* version_text = base->get_version_string();
  std::string version = version_text ? version_text : "";
  // The version is checked before get_api is called, so a library that is too old is never asked
  // for the table.
  if (!version_supported(version)) {
    return failed("ONNX Runtime version " + version + " is older than 1.23");
  }
  // Version 23 is requested because the Api struct declares the table layout as of that version.
  const ort::Api* table = base->get_api(ort::kApiVersion);
  if (table == nullptr) {
    return failed("ONNX Runtime version " + version + " does not serve API version 23");
  }
  return OpenedLibrary{handle, table, std::move(version)};
}

int logging_level(const char* ort_log) {
  // Unset or unrecognised values, such as "warn", select the error level.
  if (ort_log == nullptr) return ort::kLoggingError;
  const std::string_view v = ort_log;
  if (v == "verbose") return ort::kLoggingVerbose;
  if (v == "info") return ort::kLoggingInfo;
  if (v == "warning") return ort::kLoggingWarning;
  if (v == "fatal") return ort::kLoggingFatal;
  return ort::kLoggingError;
}

const ort::Api& api() {
  const ort::Api* table = state().api.load(std::memory_order_acquire);
  // Reaching this before a successful ensure_ort fails the check.
  KV_CHECK(table != nullptr);
  return *table;
}

Result<ort::OrtEnv*> env() {
  EnvCell& c = env_cell();
  // The lock is held through creation, so concurrent first callers share one environment.
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.env != nullptr) return c.env;
  const ort::Api& a = api();
  const OrtState& s = state();
  ort::OrtEnv* created = nullptr;
  RETURN_IF_ERROR(
      check(a.create_env(logging_level(std::getenv("ORT_LOG")), s.env_name.c_str(), &created)));
  if (s.telemetry) {
    // If telemetry cannot be enabled, the new environment is released and not cached, so a later
    // call tries again.
    if (Status st = check(a.enable_telemetry_events(created)); !st.ok()) {
      a.release_env(created);
      return std::move(st).error();
    }
  }
  c.env = created;
  // Runs only after a successful creation, and later calls return early above, so the handler is
  // registered once.
  std::atexit(release_env_at_exit);
  return created;
}

// ---- sessions and tensors --------------------------------------------------

Status check(ort::OrtStatus* status) {
  if (status == nullptr) return OkStatus();
  const ort::Api& a = api();
  const char* message = a.get_error_message(status);
  // The message text is copied into the error before the status that owns it is released.
  VantError error = VantError::Model(message ? message : "unknown ONNX Runtime error");
  a.release_status(status);
  return error;
}

OwnedValue& OwnedValue::operator=(OwnedValue&& other) noexcept {
  if (this != &other) {
    // The self-check keeps a value from being released and then kept.
    if (v_ != nullptr) api().release_value(v_);
    v_ = std::exchange(other.v_, nullptr);
  }
  return *this;
}

OwnedValue::~OwnedValue() {
  if (v_ != nullptr) api().release_value(v_);
}

Result<OwnedValue> tensor_over(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                               int element_type) {
  // Every tensor shares the one CPU memory description, which is created on first use.
  ASSIGN_OR_RETURN(const ort::OrtMemoryInfo* info, cpu_memory_info());
  ort::OrtValue* v = nullptr;
  RETURN_IF_ERROR(check(api().create_tensor_with_data_as_ort_value(
      info, data, bytes, shape.data(), shape.size(), element_type, &v)));
  return OwnedValue(v);
}

Result<FloatTensor> read_float_tensor(const OwnedValue& value) {
  const ort::Api& a = api();
  if (value.get() == nullptr) return VantError::Model("the model returned no output value");
  int is_tensor = 0;
  RETURN_IF_ERROR(check(a.is_tensor(value.get(), &is_tensor)));
  if (!is_tensor) return VantError::Model("the model output is not a tensor");
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  RETURN_IF_ERROR(check(a.get_tensor_type_and_shape(value.get(), &info)));
  // From here on, the shape info is released on every return path.
  Releaser<ort::OrtTensorTypeAndShapeInfo> release_info(
      info, &ort::Api::release_tensor_type_and_shape_info);
  int element_type = ort::kElementUndefined;
  RETURN_IF_ERROR(check(a.get_tensor_element_type(info, &element_type)));
  if (element_type != ort::kElementFloat) {
    return VantError::Model("the model output holds element type " + std::to_string(element_type) +
                            ", not 32-bit floats");
  }
  FloatTensor out;
  std::size_t rank = 0;
  RETURN_IF_ERROR(check(a.get_dimensions_count(info, &rank)));
  out.dims.resize(rank);
  RETURN_IF_ERROR(check(a.get_dimensions(info, out.dims.data(), rank)));
  RETURN_IF_ERROR(check(a.get_tensor_shape_element_count(info, &out.element_count)));
  void* data = nullptr;
  // An empty tensor leaves data null.
  if (out.element_count > 0) {
    RETURN_IF_ERROR(check(a.get_tensor_mutable_data(value.get(), &data)));
  }
  out.data = static_cast<const float*>(data);
  return out;
}

Result<Session> Session::create(const std::filesystem::path& model_path,
                                std::uint64_t intra_threads) {
  ASSIGN_OR_RETURN(ort::OrtEnv * environment, env());
  const ort::Api& a = api();
  ort::OrtSessionOptions* options = nullptr;
  RETURN_IF_ERROR(check(a.create_session_options(&options)));
  Releaser<ort::OrtSessionOptions> release_options(options, &ort::Api::release_session_options);
  // The optimisation level is fixed; the caller cannot change it.
  RETURN_IF_ERROR(check(a.set_session_graph_optimization_level(options, ort::kOptLayout)));
  // A thread count of 0 leaves ONNX Runtime's own default in place.
  if (intra_threads != 0) {
    // ONNX Runtime counts threads in a 32-bit int; a larger count cannot be
    // honoured, and truncating it would pick an arbitrary one.
    if (intra_threads > static_cast<std::uint64_t>(INT_MAX)) {
      return VantError::Model("intra_threads " + std::to_string(intra_threads) +
                              " exceeds the largest thread count ONNX Runtime takes");
    }
    RETURN_IF_ERROR(check(a.set_intra_op_num_threads(options, static_cast<int>(intra_threads))));
  }
  // ONNX Runtime would wait on a named pipe or read a device without end;
  // a path that does not exist is left for it to report.
  RETURN_IF_ERROR(file::check_regular_if_present(model_path, file::kMaxModelBytes));
  ort::OrtSession* session = nullptr;
  RETURN_IF_ERROR(check(a.create_session(environment, model_path.c_str(), options, &session)));
  // The options are released when this returns; the session no longer needs them.
  return Session(session);
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (s_ != nullptr) api().release_session(s_);
    s_ = std::exchange(other.s_, nullptr);
  }
  return *this;
}

Session::~Session() {
  if (s_ != nullptr) api().release_session(s_);
}

Result<std::vector<std::string>> Session::output_names() const {
  KV_CHECK(s_ != nullptr);
  const ort::Api& a = api();
  ort::OrtAllocator* allocator = nullptr;
  // Each name is copied into a std::string and then handed back to the allocator that produced it.
  // A null name is recorded as an empty string.
  RETURN_IF_ERROR(check(a.get_allocator_with_default_options(&allocator)));
  std::size_t count = 0;
  RETURN_IF_ERROR(check(a.session_get_output_count(s_, &count)));
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    RETURN_IF_ERROR(check(a.session_get_output_name(s_, i, allocator, &name)));
    names.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) RETURN_IF_ERROR(check(a.allocator_free(allocator, name)));
  }
  return names;
}

Result<std::vector<OwnedValue>> Session::run(std::span<const char* const> input_names,
                                             std::span<const OwnedValue> inputs,
                                             std::span<const char* const> output_names) {
  KV_CHECK(s_ != nullptr);
  KV_CHECK(input_names.size() == inputs.size());
  std::vector<const ort::OrtValue*> in(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) in[i] = inputs[i].get();
  // Filled with null so that run allocates every output. Entries still null after a failure are
  // wrapped like the rest; OwnedValue skips null.
  std::vector<ort::OrtValue*> out(output_names.size(), nullptr);
  // No run options are passed.
  Status st = check(api().run(s_, nullptr, input_names.data(), in.data(), in.size(),
                              output_names.data(), out.size(), out.data()));
  std::vector<OwnedValue> values;
  values.reserve(out.size());
  for (ort::OrtValue* v : out) values.emplace_back(v);  // owned even on failure
  if (!st.ok()) return std::move(st).error();
  return values;
}

}  // namespace kelavant::runtime
