// The extension module kelavant._kelavant: one heap type, Engine, over the
// engine, on CPython's stable ABI.
//
// The layer is thin: it checks the arguments, releases the interpreter lock
// for all of the engine's work, and turns the outcome into a str or an
// exception once the lock is held again. Besides the type object and the
// fault exception type, its state is what a host's whole life asks of it:
// whether the interpreter is exiting, whether a garbage collection is
// running, and how much engine work is under way with the lock let go, kept
// by the atexit, gc.callbacks and fork handlers it registers at import (see
// run_engine). How it takes the interpreter lock back is interpreter_lock.cc's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/engine.h"
#include "core/error.h"
#include "python/interpreter_lock.h"

namespace {

using kelavant::Result;
using kelavant::Vant;

struct EngineObject {
  PyObject_HEAD Vant* vant;
};

// What an engine entry point ends with, decided without the interpreter
// lock: a reply text, an engine error text (ValueError), an allocation
// failure (MemoryError), or a fault.
struct Outcome {
  enum class Kind { kOk, kValueError, kNoMemory, kFault } kind = Kind::kOk;
  std::string text;
};

PyObject* g_engine_type = nullptr;  // created once per process
PyObject* g_fault_type = nullptr;

PyObject* fault_type() {
  if (g_fault_type == nullptr) {
    // Derived from BaseException so that `except Exception` in the host does
    // not swallow a broken invariant.
    g_fault_type =
        PyErr_NewException("kelavant._kelavant.InternalFault", PyExc_BaseException, nullptr);
  }
  return g_fault_type;
}

// A fault outcome. Copying the message may itself run out of memory: the
// fault is then raised without it rather than escaping into CPython.
Outcome fault(const char* what) noexcept {
  Outcome out{Outcome::Kind::kFault, {}};
  try {
    out.text = what;
  } catch (const std::bad_alloc&) {
  }
  return out;
}

// Runs `body` and turns a C++ exception into an outcome. Running out of
// memory is not a broken invariant: the engine's writers are all or nothing,
// so the memory is as it was and the call ends with MemoryError (also when a
// pool worker ran out and the pool rethrew it here). Any other exception is a
// fault, whose message is also written to standard error (no interpreter lock
// needed).
template <class F>
Outcome guarded(F&& body) {
  // A host thread's first call allocates the C++ runtime's per-thread state
  // (the exception globals) here, before the engine allocates anything:
  // glibc ends the process when it cannot, as it might once a command has
  // used up the memory and throws. The pool's threads did so at start.
  volatile int touched = std::uncaught_exceptions();
  (void)touched;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return {Outcome::Kind::kNoMemory, {}};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelavant: %s\n", e.what());
    return fault(e.what());
  } catch (...) {
    std::fprintf(stderr, "kelavant: unknown internal fault\n");
    return fault("unknown internal fault");
  }
}

// The engine's work runs with the interpreter lock let go, except in two
// places where it keeps it:
// - once the interpreter has begun to exit. Daemon threads may still be
//   inside calls with the lock let go, and C's exit() then runs the static
//   destructors of this library and of the libraries it uses (oneTBB, ICU,
//   ONNX Runtime) while they work. This library's own statics are never
//   destroyed; for the others the exit waits: at_exit (an atexit callback)
//   sets `g_exiting` and waits until `g_under_way`, the engine work under
//   way with the lock let go (calls, constructions and frees), is done. From
//   then on work keeps the lock, on whatever thread asks for it (later
//   atexit callbacks, finalizers, daemon threads until the interpreter stops
//   them), so that none runs while the exit goes on.
// - inside a garbage-collection pass: the collector stays marked busy while
//   its thread lets the lock go, and a fork or the interpreter's exit in that
//   time would leave it so for good (a child that never collects, or
//   finalizers skipped at exit).
// `g_collecting` is set by a gc.callbacks entry (on_gc_phase). All three are
// read and changed with the interpreter lock held, so work either sees the
// exit's flag or is counted before the exit reads the count. No other lock:
// a forked child must not find one held by a thread it does not have.
std::atomic<bool> g_exiting{false};
std::atomic<bool> g_collecting{false};
std::atomic<int> g_under_way{0};

// Runs `body` (see guarded) without the interpreter lock, or with it once
// the interpreter exits and inside a collection.
template <class F>
Outcome run_engine(F&& body) {
  if (g_exiting.load() || g_collecting.load()) return guarded(std::forward<F>(body));
  g_under_way.fetch_add(1);
  PyThreadState* state = kelavant::binding::release_lock();
  Outcome outcome = guarded(std::forward<F>(body));
  kelavant::binding::take_lock_back(state);
  g_under_way.fetch_sub(1);
  return outcome;
}

// Raises the outcome's exception. The message is built with its length: an
// error text may quote input holding NUL characters, which a C-string
// conversion would cut off.
PyObject* raise(const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::kNoMemory) return PyErr_NoMemory();
  PyObject* type = PyExc_ValueError;
  if (outcome.kind == Outcome::Kind::kFault) {
    type = fault_type();
    if (type == nullptr) return nullptr;
    if (outcome.text.empty()) {
      PyErr_SetString(type, "internal fault");
      return nullptr;
    }
  }
  PyObject* message = PyUnicode_DecodeUTF8(outcome.text.data(),
                                           static_cast<Py_ssize_t>(outcome.text.size()), "replace");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

// The UTF-8 text of a str argument; TypeError naming the argument otherwise. A
// str that cannot be encoded (a lone surrogate) raises the codec's error as
// is. The text is the str's own UTF-8 form, which lives as long as the str
// and never changes, so it is read without the interpreter lock while the
// caller holds the str.
bool str_arg(PyObject* obj, const char* func, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    PyObject* tname = PyType_GetName(Py_TYPE(obj));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %U", func, name,
                 tname != nullptr ? tname : Py_None);
    Py_XDECREF(tname);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  *out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"config_json", nullptr};
  PyObject* config_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Engine", const_cast<char**>(kKeywords),
                                   &config_obj)) {
    return nullptr;
  }
  std::string_view config;
  if (config_obj != nullptr && !str_arg(config_obj, "Engine", "config_json", &config)) {
    return nullptr;
  }

  std::unique_ptr<Vant> vant;
  const Outcome outcome = run_engine([&]() -> Outcome {
    Result<std::unique_ptr<Vant>> built = Vant::from_json(config);
    if (!built.ok()) return {Outcome::Kind::kValueError, built.error().text()};
    vant = std::move(built).value();
    return {};
  });
  if (outcome.kind != Outcome::Kind::kOk) return raise(outcome);

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // the engine is dropped with `vant`
  reinterpret_cast<EngineObject*>(self)->vant = vant.release();
  return self;
}

// Freeing an engine takes as long as its memory is large (about a second
// at 1 000 000 passages), so it is done without the interpreter lock, as
// calls are, and the host's other threads go on meanwhile; it keeps the lock
// where calls do (run_engine).
void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Vant* vant = reinterpret_cast<EngineObject*>(self)->vant;
  run_engine([vant]() -> Outcome {
    // Destruction frees memory and the engine's references to the models;
    // nothing in it throws.
    delete vant;
    return {};
  });
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Registered with atexit: from here on the engine's work keeps the
// interpreter lock (run_engine), and the work under way ends first. It needs
// the lock back to end, so the wait lets it go between its looks.
PyObject* at_exit(PyObject*, PyObject*) {
  g_exiting.store(true);
  while (g_under_way.load() != 0) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
  }
  Py_RETURN_NONE;
}

// Appended to gc.callbacks: called with ("start" or "stop", info) around
// every collection.
PyObject* on_gc_phase(PyObject*, PyObject* args) {
  PyObject* phase = nullptr;
  PyObject* info = nullptr;
  if (!PyArg_UnpackTuple(args, "on_gc_phase", 2, 2, &phase, &info)) return nullptr;
  const int start = PyUnicode_Check(phase) ? PyUnicode_CompareWithASCIIString(phase, "start") : 1;
  g_collecting.store(start == 0);
  Py_RETURN_NONE;
}

PyMethodDef kAtExit = {"_end_engine_work_before_the_exit", at_exit, METH_NOARGS, nullptr};
PyMethodDef kOnGcPhase = {"_keep_the_lock_in_collections", on_gc_phase, METH_VARARGS, nullptr};

// A forked child has only the thread that forked: work that another thread
// was running is not running there, and the child's exit must not wait for
// it.
void after_fork_in_child() { g_under_way.store(0); }

// Calls `module.attribute.method(function)` for a new C function of `def`;
// 0, or -1 with the exception set.
int hand_over(const char* module, const char* attribute, const char* method, PyMethodDef* def) {
  PyObject* function = PyCFunction_NewEx(def, nullptr, nullptr);
  if (function == nullptr) return -1;
  PyObject* owner = PyImport_ImportModule(module);
  if (owner != nullptr && attribute != nullptr) {
    PyObject* inner = PyObject_GetAttrString(owner, attribute);
    Py_DECREF(owner);
    owner = inner;
  }
  PyObject* done = owner == nullptr ? nullptr : PyObject_CallMethod(owner, method, "O", function);
  Py_XDECREF(owner);
  Py_DECREF(function);
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// Registers at_exit with atexit, on_gc_phase with gc.callbacks and the fork
// handler, once per process.
int register_exit_gc_and_fork_handlers() {
  static bool registered = false;
  if (registered) return 0;
  if (hand_over("atexit", nullptr, "register", &kAtExit) < 0 ||
      hand_over("gc", "callbacks", "append", &kOnGcPhase) < 0) {
    return -1;
  }
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "kelavant: cannot register a fork handler");
    return -1;
  }
  registered = true;
  return 0;
}

// The two arguments of a call_json that passes keywords or a count other than
// two, checked by the interpreter's own parser (its messages); new references.
bool parse_call_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** method, PyObject** args_json) {
  static const char* kKeywords[] = {"method", "args_json", nullptr};
  PyObject* positional = PyTuple_New(nargs);
  if (positional == nullptr) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SetItem(positional, i, args[i]);  // steals the reference
  }
  PyObject* keywords = nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  bool ok = true;
  if (nkw > 0) {
    keywords = PyDict_New();
    ok = keywords != nullptr;
    for (Py_ssize_t i = 0; ok && i < nkw; ++i) {
      ok = PyDict_SetItem(keywords, PyTuple_GetItem(kwnames, i), args[nargs + i]) == 0;
    }
  }
  ok = ok && PyArg_ParseTupleAndKeywords(positional, keywords, "OO:call_json",
                                         const_cast<char**>(kKeywords), method, args_json);
  if (ok) {
    Py_INCREF(*method);
    Py_INCREF(*args_json);
  }
  Py_XDECREF(keywords);
  Py_DECREF(positional);
  return ok;
}

// The engine's reply to one call, as a str, or the outcome's exception.
PyObject* call_json_with(PyObject* self, PyObject* method_obj, PyObject* args_obj) {
  if (g_engine_type == nullptr || !PyObject_TypeCheck(self, (PyTypeObject*)g_engine_type)) {
    PyErr_SetString(PyExc_TypeError, "call_json() requires an Engine");
    return nullptr;
  }
  std::string_view method;
  std::string_view args_json;
  if (!str_arg(method_obj, "call_json", "method", &method) ||
      !str_arg(args_obj, "call_json", "args_json", &args_json)) {
    return nullptr;
  }

  Vant* vant = reinterpret_cast<EngineObject*>(self)->vant;
  // The call holds a reference of its own, so that the engine outlives it
  // whatever becomes of the caller's (a C caller's may be borrowed).
  Py_INCREF(self);
  const Outcome outcome = run_engine([&]() -> Outcome {
    if (std::optional<std::string> reply = vant->call_from_text(method, args_json)) {
      return {Outcome::Kind::kOk, std::move(*reply)};
    }
    Result<kelavant::json::Value> parsed = kelavant::engine::parse_args(args_json);
    // An unparsable argument text is reported with the reader's message alone.
    if (!parsed.ok()) return {Outcome::Kind::kValueError, parsed.error().message()};
    Result<std::string> reply = vant->call_text(method, *parsed);
    if (!reply.ok()) return {Outcome::Kind::kValueError, reply.error().text()};
    return {Outcome::Kind::kOk, std::move(reply).value()};
  });
  Py_DECREF(self);
  if (outcome.kind != Outcome::Kind::kOk) return raise(outcome);
  return PyUnicode_FromStringAndSize(outcome.text.data(),
                                     static_cast<Py_ssize_t>(outcome.text.size()));
}

// call_json(method, args_json). Two positional arguments, the common form,
// are read from the call's own array; any other form goes through the
// interpreter's parser.
PyObject* engine_call_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* method_obj = nullptr;
  PyObject* args_obj = nullptr;
  const bool parsed_form = nargs != 2 || kwnames != nullptr;
  if (!parsed_form) {
    method_obj = args[0];
    args_obj = args[1];
  } else if (!parse_call_arguments(args, nargs, kwnames, &method_obj, &args_obj)) {
    return nullptr;
  }
  PyObject* reply = call_json_with(self, method_obj, args_obj);
  if (parsed_form) {
    Py_DECREF(method_obj);
    Py_DECREF(args_obj);
  }
  return reply;
}

PyMethodDef kEngineMethods[] = {
    {"call_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_call_json)),
     METH_FASTCALL | METH_KEYWORDS,
     "call_json($self, method, args_json)\n--\n\n"
     "Call a Vant method with JSON args; returns JSON text. Raises ValueError on failure."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kEngineSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, kEngineMethods},
    {Py_tp_doc, const_cast<char*>("Engine(config_json=\"\")\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kEngineSpec = {
    // The module part "builtins" keeps Engine.__module__ working on 3.11.
    "builtins.Engine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT, kEngineSlots,
};

// Adds `value` under `name` and appends the name to __all__ (created by the
// first addition). Steals no reference.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  if (PyModule_AddObjectRef(module, name, value) < 0) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* entry = PyUnicode_FromString(name);
  const int rc = entry == nullptr ? -1 : PyList_Append(all, entry);
  Py_XDECREF(entry);
  Py_DECREF(all);
  return rc;
}

int module_exec(PyObject* module) {
  if (g_engine_type == nullptr) {
    g_engine_type = PyType_FromSpec(&kEngineSpec);
    if (g_engine_type == nullptr) return -1;
  }
  if (fault_type() == nullptr) return -1;
  if (register_exit_gc_and_fork_handlers() < 0) return -1;
  if (add_exported(module, "Engine", g_engine_type) < 0) return -1;
  // pyproject.toml's, passed in by the build.
  PyObject* version = PyUnicode_FromString(KELAVANT_VERSION);
  if (version == nullptr) return -1;
  const int rc = add_exported(module, "__version__", version);
  Py_DECREF(version);
  return rc;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_kelavant", "", 0, nullptr, kModuleSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kelavant(void) { return PyModuleDef_Init(&kModuleDef); }
