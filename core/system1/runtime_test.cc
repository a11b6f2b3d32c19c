/*
 * Tests the runtime layer's pure helpers and discovery steps without going through ensure_ort, so
 * the process-wide ONNX Runtime state is never set. They cover JSON reading of LoadOptions and
 * RawCfg in object and array forms, reading the decision model's configuration file, temperature
 * clamping, and the encoder, library-name, version and logging-level tests. They also cover the
 * directory search, interpreter discovery through fake shell scripts, and opening a library.
 * TempDir gives each case a throwaway directory, and ScopedEnv sets and restores ORT_DYLIB_PATH,
 * VANT_PYTHON and PATH around the cases that read them. Cases that need the real onnxruntime
 * package skip when python3 cannot locate it.
 */
#include "core/system1/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/record.h"

namespace kelavant::runtime {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with the
// object.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place inside the buffer, so the pattern must be a
  // writable string, and the created directory's name is read back from that same string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kv-runtime-XXXXXX").string();
    KV_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  // The error_code overload keeps a removal failure from throwing out of a destructor. remove_all
  // also takes subdirectories and symlinks that a test left behind.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Creates or truncates the file. The ofstream is a temporary, so it is flushed and closed at the
  // end of the statement, before chmod runs. The 0755 mode lets the discovery tests run the file
  // as a shebang script.
  fs::path write(const std::string& name, const std::string& content, bool executable = false) {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  fs::path path_;
};

// Sets an environment variable (or unsets it, for nullopt) for the scope.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv, because a pointer returned by getenv may stop
  // being valid once the variable changes. Only the name pointer is kept, so it must outlive the
  // object; every caller here passes a string literal.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the value seen at construction, or unsets a variable that was unset then. Several
  // ScopedEnv in one scope undo in reverse order of construction.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives "OK" on success, else the error's full text with its kind prefix, such as "model error:
// ..." or "io error: ...", which the EXPECT_EQ checks compare against.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r.ok() ? "OK" : r.error().text();
}

// ---- LoadOptions and RawCfg --------------------------------------------------

TEST(LoadOptionsRead, ObjectAndArrayForms) {
  // Each expected value differs from the defaults only in the fields named. Comparison uses the
  // defaulted operator==.
  LoadOptions with_file;
  with_file.model_file = "m.onnx";
  with_file.intra_threads = 2;
  LoadOptions zero_rows;
  zero_rows.max_rows_per_pass = 0;
  LoadOptions empty_dylib;
  empty_dylib.ort_dylib = "";
  LoadOptions all;
  all.model_file = "a";
  all.intra_threads = 3;
  all.ort_dylib = "/x.so";
  all.max_rows_per_pass = 9;
  struct Row {
    const char* json;
    LoadOptions want;
  } rows[] = {
      {"{}", LoadOptions{}},
      {"[]", LoadOptions{}},
      {"[\"m.onnx\", 2]", with_file},
      {"{\"max_rows_per_pass\": 0}", zero_rows},
      {"{\"ort_dylib\": \"\"}", empty_dylib},
      {"{\"ort_dylib\": null, \"unknown\": [{\"a\": 1}]}", LoadOptions{}},
      {"[\"a\", 3, \"/x.so\", 9]", all},
      {"{\"max_rows_per_pass\": 9, \"ort_dylib\": \"/x.so\", \"intra_threads\": 3, "
       "\"model_file\": \"a\"}",
       all},
  };
  // The array form fills fields in declaration order, so ["m.onnx", 2] sets model_file and
  // intra_threads and leaves the rest at their defaults. Unknown keys are ignored. A null
  // ort_dylib means absent, while an empty string is a present value.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Result<LoadOptions> got = json::read_text<LoadOptions>(r.json);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
  }
}

// Unsigned fields take only integer literals: 2.0 and 1e2 are "invalid type", while -1 is "invalid
// value". The array form holds at most four elements, so five gives "invalid length 5". A key
// repeated in the text gives "duplicate field".
TEST(LoadOptionsRead, RejectsWrongTypes) {
  struct Row {
    const char* json;
    const char* needle;  // part of the message
  } rows[] = {
      {"{\"intra_threads\": -1}", "invalid value"},
      {"{\"intra_threads\": 1.5}", "invalid type"},
      {"{\"intra_threads\": 2.0}", "invalid type"},
      {"{\"intra_threads\": 1e2}", "invalid type"},
      {"{\"intra_threads\": \"2\"}", "invalid type"},
      {"{\"intra_threads\": null}", "invalid type"},
      {"{\"max_rows_per_pass\": -3}", "invalid value"},
      {"{\"model_file\": null}", "invalid type"},
      {"{\"model_file\": 1}", "invalid type"},
      {"{\"ort_dylib\": 5}", "invalid type"},
      {"[\"a\", 1, null, 8, 0]", "invalid length 5"},
      {"{\"intra_threads\": 1, \"intra_threads\": 1}", "duplicate field `intra_threads`"},
      {"\"model.onnx\"", "expected struct LoadOptions"},
      {"7", "expected struct LoadOptions"},
      {"null", "expected struct LoadOptions"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Result<LoadOptions> got = json::read_text<LoadOptions>(r.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), VantError::Kind::kJson);
    EXPECT_NE(got.error().message().find(r.needle), std::string::npos) << got.error().message();
  }
}

// json::read works on a Value that was already parsed, unlike read_text. The repeated key has
// therefore collapsed to its last value, 4, and is not reported as a duplicate.
TEST(LoadOptionsRead, CommandArgumentsAcceptOnlyObjectsAndArrays) {
  // A command argument was parsed already: repeated keys have collapsed, and
  // only an object or an array is a LoadOptions.
  Result<json::Value> args = json::parse("{\"intra_threads\": 1, \"intra_threads\": 4}");
  ASSERT_TRUE(args.ok());
  Result<LoadOptions> got = json::read<LoadOptions>(*args);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->intra_threads, 4u);
  // Null, a bool, a number and a string each fail with the struct-type message.
  for (const json::Value& v :
       {json::Value(), json::Value(true), json::Value(3), json::Value("x")}) {
    SCOPED_TRACE(json::write(v));
    Result<LoadOptions> bad = json::read<LoadOptions>(v);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("expected struct LoadOptions"), std::string::npos);
  }
}

// The array order is encoder, max_len, head_max_len, temperature, temperature_by_options. The
// integer 1 inside temperature reads as the double 1.0.
TEST(RawCfgRead, ObjectAndArrayForms) {
  RawCfg full;
  full.encoder = "ModernBERT-base";
  full.max_len = 256;
  full.head_max_len = 64;
  full.temperature = {1.0, 2.5};
  full.temperature_by_options = {{"choice:2", 0.2}, {"noul:2", 1.7}};
  RawCfg repeated_bin;
  repeated_bin.temperature_by_options = {{"choice:2", 3.0}};
  struct Row {
    const char* json;
    RawCfg want;
  } rows[] = {
      {"{}", RawCfg{}},
      {"[]", RawCfg{}},
      {"{\"encoder\": \"ModernBERT-base\", \"max_len\": 256, \"head_max_len\": 64, "
       "\"temperature\": [1, 2.5], \"temperature_by_options\": {\"choice:2\": 0.2, "
       "\"noul:2\": 1.7}, \"other\": null}",
       full},
      {"[\"ModernBERT-base\", 256, 64, [1, 2.5], {\"choice:2\": 0.2, \"noul:2\": 1.7}]", full},
      // Inside the map a repeated key keeps its last value.
      {"{\"temperature_by_options\": {\"choice:2\": 1, \"choice:2\": 3}}", repeated_bin},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Result<RawCfg> got = json::read_text<RawCfg>(r.json);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
  }
}

// The last row has text after the value. Its empty needle matches any message, so only the kJson
// kind is checked for it.
TEST(RawCfgRead, RejectsWrongTypesAndRepeatedFields) {
  struct Row {
    const char* json;
    const char* needle;
  } rows[] = {
      {"{\"max_len\": 512, \"max_len\": 256}", "duplicate field `max_len`"},
      {"{\"encoder\": null}", "invalid type"},
      {"{\"max_len\": -1}", "invalid value"},
      {"{\"head_max_len\": 1.0}", "invalid type"},
      {"{\"temperature\": [1, null]}", "invalid type"},
      {"{\"temperature\": 1.0}", "invalid type"},
      {"{\"temperature_by_options\": {\"choice:2\": \"1\"}}", "invalid type"},
      {"{\"temperature_by_options\": [1]}", "invalid type"},
      {"[\"\", 1, 2, [], {}, 6]", "invalid length 6"},
      {"\"bert\"", "expected struct RawCfg"},
      {"{} x", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    Result<RawCfg> got = json::read_text<RawCfg>(r.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), VantError::Kind::kJson);
    EXPECT_NE(got.error().message().find(r.needle), std::string::npos) << got.error().message();
  }
}

// The missing-file error comes first, from the empty directory. A byte that is not UTF-8 is an Io
// error even though the file is JSON. The duplicate key is a Json error. The directory case uses a
// separate TempDir in which the configuration name is itself a directory.
TEST(RawCfgFile, ReadErrorsAreIoAndContentErrorsAreJson) {
  TempDir dir;
  EXPECT_EQ(ErrorOf(read_raw_cfg(dir.path())), "io error: No such file or directory");
  dir.write(kRawCfgFile, "{\"encoder\": \"\xff\"}");
  EXPECT_EQ(ErrorOf(read_raw_cfg(dir.path())), "io error: stream did not contain valid UTF-8");
  dir.write(kRawCfgFile, "{\"max_len\": 512, \"max_len\": 256}");
  Result<RawCfg> dup = read_raw_cfg(dir.path());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), VantError::Kind::kJson);
  dir.write(kRawCfgFile, "{\"max_len\": 100}");
  Result<RawCfg> ok = read_raw_cfg(dir.path());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->max_len, 100u);
  // A directory in place of the file cannot be read either.
  const TempDir as_dir;
  fs::create_directory(as_dir.path() / kRawCfgFile);
  EXPECT_EQ(ErrorOf(read_raw_cfg(as_dir.path())), "io error: Is a directory");
}

// Worked example: 0.1 clamps to 0.5, 9 to 5.0, and 2.5 stays. The fourth entry, 7, is dropped
// because there are only three heads. With one entry the two other heads keep 1.0, and -3 clamps
// up to 0.5.
TEST(Temperatures, HeadsAreClampedAndDefaulted) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<double> temperature;
    std::array<double, 3> want;
  } rows[] = {
      {"worked example", {0.1, 9, 2.5, 7}, {0.5, 5.0, 2.5}},
      {"one entry", {1.2}, {1.2, 1.0, 1.0}},
      {"none", {}, {1.0, 1.0, 1.0}},
      {"bounds", {0.5, 5.0, -3}, {0.5, 5.0, 0.5}},
      {"not finite", {inf, -inf, nan}, {1.0, 1.0, 1.0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RawCfg cfg;
    cfg.temperature = r.temperature;
    EXPECT_EQ(clamp_temperatures(cfg).heads, r.want);
  }
}

TEST(Temperatures, OptionBinsKeepTheirKeys) {
  RawCfg cfg;
  cfg.temperature_by_options = {{"choice:2", 0.2},
                                {"noul:2", 1.7},
                                {"score:11+", 80},
                                {"Odd Key", std::numeric_limits<double>::quiet_NaN()}};
  const Temperatures t = clamp_temperatures(cfg);
  const std::unordered_map<std::string, double> want = {
      {"choice:2", 0.5}, {"noul:2", 1.7}, {"score:11+", 5.0}, {"Odd Key", 1.0}};
  EXPECT_EQ(t.by_options, want);
}

// "modern-bert" fails because the test looks for the contiguous text "modernbert" after
// lower-casing. The empty name fails as well.
TEST(EnglishOnlyEncoder, ModernBertInAnyCase) {
  struct Row {
    const char* encoder;
    bool want;
  } rows[] = {{"ModernBERT-base", true}, {"answerdotai/modernbert-large", true},
              {"MODERNBERT", true},      {"bert-base", false},
              {"modern-bert", false},    {"", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.encoder);
    EXPECT_EQ(english_only_encoder(r.encoder), r.want);
  }
}

// ---- discovery ---------------------------------------------------------------

TEST(LibraryName, NameTest) {
  // "libonnxruntime" is long enough but has no suffix. ".dylib.bak" fails because ".dylib" must
  // end the name and there is no ".so". "libonnxruntime.son" passes because ".so" may appear
  // anywhere. The prefix is case-sensitive, and ".dll" passes only as the exact name
  // "onnxruntime.dll".
  struct Row {
    const char* name;
    bool want;
  } rows[] = {
      {"libonnxruntime", false},  // 14 bytes, no suffix
      {"libonnxruntime.so", true},
      {"libonnxruntime.so.1.23.2", true},
      {"libonnxruntime.1.23.2.dylib", true},
      {"libonnxruntime_providers_shared.so", true},
      {"libonnxruntime.dylib.bak", false},
      {"libonnxruntimeXsoY", false},
      {"libonnxruntime-so", false},
      {"libonnxruntime.son", true},  // ".so" anywhere
      {"onnxruntime.dll", true},
      {"ONNXRuntime.dll", false},
      {"onnxruntime.dll.bak", false},
      {"libonnxruntime.dll", false},
      {"LIBONNXRUNTIME.so", false},
      {"xlibonnxruntime.so", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_library_name(r.name), r.want);
  }
}

TEST(LibraryName, VersionTest) {
  // Only the second component is judged, so "0.23" passes and "1.9.0" fails (9 < 23). That
  // component must be all digits: "23rc1", a sign, or an empty part fails. The 23-digit value also
  // fails instead of passing as a large number.
  struct Row {
    const char* version;
    bool want;
  } rows[] = {
      {"1.23.2", true},   {"1.23.0", true},
      {"1.30", true},     {"1.32.0", true},
      {"0.23", true},     {"2.100.1", true},
      {"1.22.1", false},  {"1.9.0", false},
      {"1", false},       {"", false},
      {"1.", false},      {"1.x", false},
      {"1.23rc1", false}, {"1.+23", false},
      {"1.-23", false},   {"1.99999999999999999999999", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    EXPECT_EQ(version_supported(r.version), r.want);
  }
}

TEST(LoggingLevel, ExactCaseSensitiveNames) {
  // Names match exactly and are case-sensitive. "error" and every unknown, empty or non-UTF-8
  // value give 3, the same level as when ORT_LOG is unset.
  struct Row {
    const char* value;
    int want;
  } rows[] = {
      {nullptr, 3},   {"verbose", 0}, {"info", 1}, {"warning", 2}, {"fatal", 4},    {"error", 3},
      {"Warning", 3}, {"INFO", 3},    {"", 3},     {" info", 3},   {"\xff\xfe", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    EXPECT_EQ(logging_level(r.value), r.want);
  }
}

// Each block has its own TempDir. In the first block, "capi.so" fails the prefix test and the
// subdirectory is passed over, so nothing is found.
TEST(FindLibrary, FixtureDirectories) {
  {
    SCOPED_TRACE("only decoys");
    TempDir dir;
    for (const char* name : {"libonnxruntime", "ONNXRuntime.dll", "onnxruntime.py", "capi.so"}) {
      dir.write(name, "");
    }
    fs::create_directory(dir.path() / "subdir");
    EXPECT_EQ(ErrorOf(find_library_in(dir.path().string())),
              "model error: no libonnxruntime in " + dir.path().string());
  }
  {
    SCOPED_TRACE("one passing name among decoys");
    TempDir dir;
    for (const char* name : {"libonnxruntime", "__init__.py", "libonnxruntime.so.1.23.2"}) {
      dir.write(name, "");
    }
    Result<std::string> got = find_library_in(dir.path().string());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, (dir.path() / "libonnxruntime.so.1.23.2").string());
  }
  {
    // The non-UTF-8 name is skipped even though its bytes would otherwise pass the name test. Once
    // onnxruntime.dll is added, that file is returned.
    SCOPED_TRACE("a name that is not UTF-8 is skipped");
    TempDir dir;
    dir.write("libonnxruntime\xff.so", "");
    EXPECT_EQ(ErrorOf(find_library_in(dir.path().string())),
              "model error: no libonnxruntime in " + dir.path().string());
    dir.write("onnxruntime.dll", "");
    Result<std::string> got = find_library_in(dir.path().string());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, (dir.path() / "onnxruntime.dll").string());
  }
  {
    // Listing order is whatever the directory yields, so either passing name is accepted.
    SCOPED_TRACE("two passing names: either, as listed");
    TempDir dir;
    dir.write("libonnxruntime.1.23.2.dylib", "");
    dir.write("libonnxruntime_providers_shared.so", "");
    Result<std::string> got = find_library_in(dir.path().string());
    ASSERT_TRUE(got.ok()) << got.error().text();
    const std::string name = fs::path(*got).filename().string();
    EXPECT_TRUE(name == "libonnxruntime.1.23.2.dylib" ||
                name == "libonnxruntime_providers_shared.so")
        << name;
  }
  {
    // An empty directory string is reported like a missing path, and a regular file gives "Not a
    // directory". Every message carries the "cannot read" prefix.
    SCOPED_TRACE("unlistable");
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    EXPECT_EQ(ErrorOf(find_library_in(missing)),
              "model error: cannot read " + missing + ": No such file or directory");
    EXPECT_EQ(ErrorOf(find_library_in("")), "model error: cannot read : No such file or directory");
    const fs::path file = dir.write("plain", "");
    EXPECT_EQ(ErrorOf(find_library_in(file.string())),
              "model error: cannot read " + file.string() + ": Not a directory");
  }
}

// The space in the script's name shows that no shell splits the command. The script's
// standard-error noise and exit status 3 are ignored. Its output, two leading spaces plus blank
// lines, is trimmed down to "2|-c|<program>|closed", which shows exactly two arguments and a
// closed standard input.
TEST(Discovery, RunsTheInterpreterWithTwoArgumentsAndNoShell) {
  TempDir dir;
  // The fake interpreter reports its arguments and whether standard input is
  // open, writes to standard error, and fails: only its output counts.
  const fs::path interpreter =
      dir.write("fake python",
                "#!/bin/sh\n"
                "echo \"noise\" >&2\n"
                "if [ -e /proc/self/fd/0 ]; then in=open; else in=closed; fi\n"
                "printf '  %s|%s|%s|%s\\n\\n' \"$#\" \"$1\" \"$2\" \"$in\"\n"
                "exit 3\n",
                true);
  Result<std::string> got = discover_library_dir(interpreter.string());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got,
            "2|-c|import onnxruntime,os;print(os.path.join(os.path.dirname(onnxruntime.__file__),"
            "'capi'))|closed");
}

// Each script passes its row to the shell's printf, which expands the octal escapes into raw
// bytes. The rows check that Unicode white space at both ends is trimmed, that an invalid byte
// becomes U+FFFD, and that inner spaces are kept.
TEST(Discovery, OutputIsDecodedAndTrimmed) {
  struct Row {
    const char* name;
    const char* printf_arg;  // what the fake interpreter prints
    const char* want;
  } rows[] = {
      {"nothing", "", ""},
      {"white space only", " \\t\\n", ""},
      {"Unicode white space is trimmed", "\\342\\200\\203/opt/ort\\302\\240\\n", "/opt/ort"},
      {"invalid UTF-8 becomes U+FFFD", "/opt/\\377x\\n", "/opt/\xEF\xBF\xBDx"},
      {"inner spaces stay", " /opt/my ort/capi \\n", "/opt/my ort/capi"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const fs::path interpreter =
        dir.write("py", std::string("#!/bin/sh\nprintf '") + r.printf_arg + "'\n", true);
    Result<std::string> got = discover_library_dir(interpreter.string());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
  }
}

// Only start-up failures are errors: a missing file gives "No such file or directory", a file
// without the execute bit gives "Permission denied", and an empty interpreter name is reported as
// missing.
TEST(Discovery, AnInterpreterThatCannotStartIsTheOnlyError) {
  TempDir dir;
  const std::string missing = (dir.path() / "no-python").string();
  EXPECT_EQ(ErrorOf(discover_library_dir(missing)),
            "model error: no ONNX Runtime library given and `" + missing +
                "` failed: No such file or directory");
  const fs::path not_executable = dir.write("not-exec", "#!/bin/sh\necho /x\n");
  EXPECT_EQ(ErrorOf(discover_library_dir(not_executable.string())),
            "model error: no ONNX Runtime library given and `" + not_executable.string() +
                "` failed: Permission denied");
  EXPECT_EQ(ErrorOf(discover_library_dir("")),
            "model error: no ONNX Runtime library given and `` failed: No such file or directory");
}

TEST(LibraryPath, OptionThenVariableThenDiscovery) {
  TempDir dir;
  dir.write("libonnxruntime.so.1.40.0", "");
  const fs::path interpreter =
      dir.write("py", "#!/bin/sh\necho '" + dir.path().string() + "'\n", true);
  const std::string found = (dir.path() / "libonnxruntime.so.1.40.0").string();
  struct Row {
    const char* name;
    std::optional<std::string> ort_dylib;
    std::optional<std::string> ort_dylib_path;
    std::optional<std::string> vant_python;
    std::string want;
  } rows[] = {
      {"option wins", "/given.so", "/env.so", interpreter.string(), "/given.so"},
      {"empty option is used", "", "/env.so", interpreter.string(), ""},
      {"variable next", std::nullopt, "/env.so", interpreter.string(), "/env.so"},
      {"empty variable is used", std::nullopt, "", interpreter.string(), ""},
      {"variable not UTF-8 is absent", std::nullopt, "/\xff.so", interpreter.string(), found},
      {"discovery", std::nullopt, std::nullopt, interpreter.string(), found},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnv e1("ORT_DYLIB_PATH", r.ort_dylib_path);
    ScopedEnv e2("VANT_PYTHON", r.vant_python);
    Result<std::string> got = library_path(r.ort_dylib);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
  }
}

// PATH is pointed at a directory that does not exist, so "python3" cannot start. VANT_PYTHON
// unset, or set to a non-UTF-8 value, both fall back to that name.
TEST(LibraryPath, AnUnusableInterpreterVariableMeansPython3) {
  // With no python3 on the search path the default interpreter fails to
  // start, and the message names it.
  ScopedEnv e1("ORT_DYLIB_PATH", std::nullopt);
  ScopedEnv e3("PATH", std::string("/nonexistent"));
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    ScopedEnv e2("VANT_PYTHON", value);
    EXPECT_EQ(ErrorOf(library_path(std::nullopt)),
              "model error: no ONNX Runtime library given and `python3` failed: No such file or "
              "directory");
  }
}

// ---- opening -------------------------------------------------------------------

// The real library from the onnxruntime package, picked by an exact name
// pattern (not by listing order), or empty when the package is absent.
std::string RealLibrary() {
  // Runs the python3 found on PATH. The rfind with position 0 is a prefix test. The error_code
  // overload makes an unreadable directory end the loop with an empty result instead of throwing.
  Result<std::string> dir = discover_library_dir("python3");
  if (!dir.ok() || dir->empty()) return {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("libonnxruntime.so.1.", 0) == 0) return entry.path().string();
  }
  return {};
}

// The loader's description varies by system, so only the "cannot open the library: " prefix is
// compared for a missing file and for a non-ELF file. The empty path has its own fixed text.
// libm.so.6 is found through the system search path and opens, but has no OrtGetApiBase.
TEST(OpenLibrary, TheDescriptionTellsTheCasesApart) {
  TempDir dir;
  const std::string missing = (dir.path() / "libonnxruntime.so").string();
  Result<OpenedLibrary> r = open_library(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("loading " + missing + ": cannot open the library: ", 0), 0u)
      << r.error().message();
  const fs::path junk = dir.write("libonnxruntime.so.9", "not an ELF file");
  r = open_library(junk.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message().rfind("loading " + junk.string() + ": cannot open the library: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(ErrorOf(open_library("")),
            "model error: loading : cannot open the library: empty path");
  // A shared library without the entry point.
  r = open_library("libm.so.6");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "loading libm.so.6: the library does not export OrtGetApiBase");
}

// When the real library is present, it must open and report a supported version.
TEST(OpenLibrary, TheRealLibraryOpensByPathAndBesideTheExecutable) {
  const std::string real = RealLibrary();
  if (real.empty()) GTEST_SKIP() << "the onnxruntime package is not installed";
  Result<OpenedLibrary> lib = open_library(real);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  EXPECT_TRUE(version_supported(lib->version)) << lib->version;
  EXPECT_NE(lib->api, nullptr);

  // A bare relative name is looked up beside the running executable first.
  std::error_code ec;
  // /proc/self/exe names the running test binary, and the symlink beside it carries the process id
  // so that concurrent runs do not clash.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  ASSERT_FALSE(ec);
  const std::string name = "kv-runtime-test-ort-" + std::to_string(::getpid()) + ".so";
  fs::create_symlink(real, exe_dir / name, ec);
  if (ec) GTEST_SKIP() << "cannot write beside the test executable";
  Result<OpenedLibrary> beside = open_library(name);
  // The link is removed before the assertions, so a failed check does not leave it beside the
  // executable. The matching version shows the bare name reached the same library.
  fs::remove(exe_dir / name, ec);
  ASSERT_TRUE(beside.ok()) << beside.error().text();
  EXPECT_EQ(beside->version, lib->version);
}

}  // namespace
}  // namespace kelavant::runtime
