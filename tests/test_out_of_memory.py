"""Running out of memory inside a command: the call raises MemoryError, the
memory stays exactly as it was, and the process lives on.

Each attempt runs in a child process whose address space (RLIMIT_AS) is
limited to its current size plus a fraction of the growth that the same
command needs when nothing limits it. The fractions spread the failure over
the phases of the command (parsing, merging, graph, index, density rounds)
whatever the machine; an attempt that happens to succeed is fine. What must
never happen is a dead child, a fault exception, or a changed memory after
MemoryError.

The small commands are swept allocation by allocation instead: a shim
preloaded into the child makes exactly the n-th allocation of the engine's
work fail, for every n the call makes (or a spread of them for the loads),
and each attempt must either succeed or raise MemoryError with the engine's
state as a fresh engine given the same setup has it.
"""

import json
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import ort_models as om
import ruvo_models as rm
from kelavant import Engine

CHILD = r"""
import json, os, resource, sys
from kelavant import Engine

ATF = "## Load user [ID: load_user]\n- **Action:** Loads a user\n- **Data:** users\n- **Links:** doc1\n"


def docs(n, first=0):
    return [{"format": "text", "text": f"alpha{i} beta{i % 97}", "source": f"doc{i}"}
            for i in range(first, first + n)]


def atfs(n):
    return [{"id": f"r{i}", "action": f"does thing{i}", "input": "", "logic": "",
             "data_connections": [f"table{i % 50}"], "access": "", "events": ""} for i in range(n)]


def vm(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def memory(e):
    # The text itself: a failed change must give back the order of "texts" too.
    return e.call_json("snapshot", "")


case = json.loads(sys.argv[1])
e = Engine(json.dumps(case["config"]))
e.call_json("ingest", json.dumps({"format": "atf", "text": ATF, "source": "atf"}))
e.call_json("ingest_batch", json.dumps({"docs": docs(case["stored"])}))
args = json.dumps(eval(case["args"]))
before = memory(e)
threads = len(os.listdir("/proc/self/task"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
start = vm("VmSize")
if case["fraction"] is not None:
    resource.setrlimit(resource.RLIMIT_AS, (start + int(case["fraction"] * case["growth"]), hard))
try:
    e.call_json(case["method"], args)
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
except BaseException as exc:  # the fault exception derives from BaseException
    outcome = type(exc).__name__
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"outcome": outcome, "unchanged": memory(e) == before,
                  "growth": vm("VmPeak") - start,
                  "new_threads": len(os.listdir("/proc/self/task")) - threads}))
"""

# name: (config, stored documents, method, arguments as a child expression)
CASES = {
    "ingest_batch of 50 000 two-word documents": ({}, 1000, "ingest_batch", '{"docs": docs(50000)}'),
    "ingest_batch of 100 000 documents": ({}, 1000, "ingest_batch", '{"docs": docs(100000)}'),
    "ingest_batch with density rounds": (
        {"density": {"min_links_per_function": 8}},
        1000,
        "ingest_batch",
        '{"docs": docs(30000)}',
    ),
    "ensure_density": (
        {"auto_density": False, "density": {"min_links_per_function": 8}},
        20000,
        "ensure_density",
        "{}",
    ),
    "ingest of one document of 30 000 passages": (
        {},
        1000,
        "ingest",
        '{"format": "text", "text": "\\n\\n".join(d["text"] + "." for d in docs(30000)), "source": "big"}',
    ),
    "restore of 50 000 records": ({}, 1000, "restore", '{"snapshot": {"version": 1, "atfs": atfs(50000)}}'),
}

# Fractions of the unlimited growth; 0 leaves no room for any new mapping.
FRACTIONS = [0.0, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9]


def run_child(case):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True, timeout=600
    )
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", CASES)
def test_running_out_of_memory_raises_memory_error_and_changes_nothing(name):
    config, stored, method, args = CASES[name]
    case = {"config": config, "stored": stored, "method": method, "args": args}
    unlimited = run_child(dict(case, fraction=None, growth=0))
    assert unlimited["outcome"] == "ok" and not unlimited["unchanged"]
    cases = [dict(case, fraction=f, growth=unlimited["growth"]) for f in FRACTIONS]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run_child, cases))
    for f, r in zip(FRACTIONS, results):
        assert r["outcome"] in ("ok", "MemoryError"), (f, r)
        assert r["outcome"] == "ok" or r["unchanged"], (f, r)
    assert "MemoryError" in [r["outcome"] for r in results]


ORDER_CHILD = r"""
import json, resource, sys
from kelavant import Engine


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


stored, added = int(sys.argv[1]), int(sys.argv[2])
e = Engine(json.dumps({"auto_density": False}))
for i in range(stored):
    e.call_json("ingest", json.dumps({"format": "text", "text": f"Passage number {i} here.",
                                      "source": "notes"}))
text = "\n\n".join(f"Passage number {i} here." for i in range(stored, stored + added))
args = json.dumps({"format": "text", "text": text, "source": "more"})
before = e.call_json("snapshot", "")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
margin, failed, changed = 0, 0, []
while True:
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + margin, hard))
    try:
        e.call_json("ingest", args)
        ok = True
    except MemoryError:
        ok = False
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if ok:
        break
    failed += 1
    if e.call_json("snapshot", "") != before:
        changed.append(margin)
    margin += 4096
print(json.dumps({"failed": failed, "changed": changed}))
"""


def test_a_failed_ingest_gives_back_the_order_of_the_texts():
    # An ingest of new passages tried under an address-space limit that rises
    # by a page per try until it succeeds: after every failed try the
    # snapshot is the same text as before, keys of "texts" in their order,
    # also where the new texts would have made the texts map grow.
    def child(case):
        proc = subprocess.run([sys.executable, "-c", ORDER_CHILD, *map(str, case)],
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-3000:]}"
        return json.loads(proc.stdout.strip().splitlines()[-1])

    cases = [(stored, added) for stored in (2, 13, 100, 1000) for added in (1, 3, 20)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(child, cases))
    for case, result in zip(cases, results):
        assert result["changed"] == [], (case, result)
    assert sum(r["failed"] for r in results) > 0


FIRST_ENGINE = r"""
import json, os, resource, sys
from kelavant import Engine

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(sys.argv[1]) * 2**20, hard))
try:
    e = Engine()
    outcome = "built"
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# The threads that start from here, by id: a thread joined just before (the
# pool's start probes threads) can still be listed for a moment.
threads = set(os.listdir("/proc/self/task"))
if outcome == "built":
    docs = [{"format": "text", "text": f"alpha{i} beta{i % 97}", "source": f"doc{i}"} for i in range(5000)]
    atfs = json.loads(e.call_json("ingest_batch", json.dumps({"docs": docs})))["ingest"]["atfs_total"]
    assert atfs == 5000, atfs
print(outcome, len(set(os.listdir("/proc/self/task")) - threads))
"""


@pytest.mark.parametrize("megabytes", [0, 1, 5, 10, 20, 25, 30, 35, 40, 60])
def test_first_engine_under_an_address_space_limit(megabytes):
    # The first engine starts the pool's threads; when they cannot all start,
    # the engine works on the calling thread alone, and no command starts one.
    proc = subprocess.run(
        [sys.executable, "-c", FIRST_ENGINE, str(megabytes)], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-3000:]}"
    assert proc.stdout.split() in (["built", "0"], ["MemoryError", "0"])


def test_commands_start_no_thread():
    # The pool's threads all start with the first engine.
    def threads():
        return len(os.listdir("/proc/self/task"))

    e = Engine()
    count = threads()
    docs = [{"format": "text", "text": f"alpha{i} beta{i % 97}", "source": f"doc{i}"} for i in range(20000)]
    e.call_json("ingest_batch", json.dumps({"docs": docs}))
    e.call_json("ensure_density", "")
    e.call_json("query", json.dumps({"q": "alpha17"}))
    e.call_json("lumenweave_search", json.dumps({"q": "alpha17"}))
    e.call_json("restore", json.dumps({"snapshot": json.loads(e.call_json("snapshot", ""))}))
    assert threads() == count


# ---- one failing allocation at a time ------------------------------------------

# Makes the n-th allocation (malloc, calloc, realloc and the aligned ones)
# after fail_nth(n) fail, once; fail_nth(0) only counts, and counted() stops
# counting and gives the count. Only the engine's own allocations count: those
# made without the interpreter lock (on the calling thread and the pool's),
# and not from inside ONNX Runtime, which does not survive a failed
# allocation of its own (it aborts, crashes or waits for ever). The binding's
# (reading the arguments, making the reply's str) are left alone too.
SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
int PyGILState_Check(void) __attribute__((weak));

static atomic_int armed;
static atomic_long seen;
static atomic_long countdown;
static uintptr_t ort_begin, ort_end;

static int in_ort(void) {
  if (ort_end == 0) return 0;
  void* frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    uintptr_t a = (uintptr_t)frames[i];
    if (a >= ort_begin && a < ort_end) return 1;
  }
  return 0;
}

static int fails(void) {
  if (!atomic_load(&armed) || PyGILState_Check == NULL || PyGILState_Check() || in_ort()) {
    return 0;
  }
  atomic_fetch_add(&seen, 1);
  return atomic_fetch_sub(&countdown, 1) == 1;
}

void* malloc(size_t n) {
  if (fails()) { errno = ENOMEM; return NULL; }
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  if (fails()) { errno = ENOMEM; return NULL; }
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  if (fails()) { errno = ENOMEM; return NULL; }
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  if (fails()) { errno = ENOMEM; return NULL; }
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  if (fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

static int find_ort(struct dl_phdr_info* info, size_t size, void* data) {
  if (strstr(info->dlpi_name, "libonnxruntime") == NULL) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    uintptr_t begin = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    uintptr_t end = begin + info->dlpi_phdr[i].p_memsz;
    if (ort_begin == 0 || begin < ort_begin) ort_begin = begin;
    if (end > ort_end) ort_end = end;
  }
  return 0;
}

void fail_nth(long n) {
  void* frames[4];
  backtrace(frames, 4);  /* loads the unwinder now, not inside malloc */
  ort_begin = ort_end = 0;
  dl_iterate_phdr(find_ort, NULL);
  atomic_store(&seen, 0);
  atomic_store(&countdown, n);
  atomic_store(&armed, 1);
}
long counted(void) {
  atomic_store(&armed, 0);
  return atomic_load(&seen);
}
"""

SWEEP_CHILD = r"""
import ctypes, json, sys
from kelavant import Engine

shim = ctypes.CDLL(None)
shim.fail_nth.argtypes = [ctypes.c_long]
shim.counted.restype = ctypes.c_long
case = json.loads(sys.argv[1])


def call(e, method, args):
    try:
        return json.loads(e.call_json(method, json.dumps(args)))
    except ValueError as exc:
        return str(exc)


def engine(setup):
    e = Engine(json.dumps(case["config"]))
    for method, args in setup:
        reply = call(e, method, args)
        assert not isinstance(reply, str), reply
    return e


def state(e):
    snap = call(e, "snapshot", {})
    # In the order the snapshot lists them: a failed change gives that back too.
    snap["texts"] = list(snap["texts"].items())
    # The probes after the stats: "decide" counts in them.
    return [snap, call(e, "stats", {})] + [call(e, method, args) for method, args in case["probes"]]


# What a failed call may leave: the setup's state, or one of the partial
# states the case names (each a setup that ends at that point). A model
# whose run an allocation failure broke refuses every later run, by design;
# the rest of the state must still be as it was.
allowed = [state(engine(setup)) for setup in [case["setup"]] + case["partial"]]


def judge(got):
    for want in allowed:
        if got == want:
            return "unchanged"
        if got[:2] == want[:2] and all(g == w or "lock poisoned" in str(g)
                                       for g, w in zip(got[2:], want[2:])):
            return "model refused"
    return "changed"


def attempt(n):
    e = engine(case["setup"])
    args = json.dumps(case["args"])
    shim.fail_nth(n)
    try:
        e.call_json(case["method"], args)
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    except ValueError as exc:
        outcome = f"ValueError: {exc}"
    except BaseException as exc:  # the fault exception derives from BaseException
        outcome = f"{type(exc).__name__}: {exc}"
    return outcome, shim.counted(), e


if case["ns"] is None:
    # Counting only: the call's allocations, and that it changes something.
    outcome, total, e = attempt(0)
    assert outcome == "ok", outcome
    assert judge(state(e)) == "changed"
    print(json.dumps(total))
    sys.exit(0)
tally = {}
bad = []
for n in case["ns"]:
    outcome, count, e = attempt(n)
    if outcome == "ok":
        verdict = "ok"
    elif outcome == "MemoryError" or outcome.startswith("ValueError: model error"):
        # A failed allocation of the engine's inside a model call comes back
        # from ONNX Runtime as a model error.
        verdict = judge(state(e))
    else:
        verdict = outcome
    tally[verdict] = tally.get(verdict, 0) + 1
    if verdict not in ("ok", "unchanged", "model refused"):
        bad.append((n, outcome, verdict))
    if len(bad) >= 20:
        break
print(json.dumps({"tally": tally, "bad": bad}))
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which(os.environ.get("CC", "cc"))
    if cc is None:
        pytest.skip("no C compiler for the allocation-failure shim")
    d = tmp_path_factory.mktemp("shim")
    (d / "fail_nth.c").write_text(SHIM)
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(d / "fail_nth.so"),
                    str(d / "fail_nth.c")], check=True)
    return str(d / "fail_nth.so")


def sweep(shim, method, args, setup=(), probes=(), partial=(), config=None, most=5000):
    """Fails each allocation of the call in turn (at most `most` of them, in
    four children at once); returns how the attempts ended ("ok",
    "unchanged", "model refused") and how many."""
    case = {"config": config or {}, "setup": list(setup), "probes": list(probes),
            "partial": [list(p) for p in partial], "method": method, "args": args}

    def child(ns):
        proc = subprocess.run([sys.executable, "-c", SWEEP_CHILD, json.dumps(dict(case, ns=ns))],
                              capture_output=True, text=True, timeout=1200,
                              env=dict(om.clean_env(), LD_PRELOAD=shim))
        assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-3000:]}"
        return json.loads(proc.stdout.strip().splitlines()[-1])

    total = child(None)
    ns = list(range(1, total + 1))
    if total > most:
        # The last allocations, where a reply made after the change would be,
        # and an even spread over the others.
        tail = most // 4
        ns = sorted({1 + i * (total - tail) // (most - tail) for i in range(most - tail)}
                    | set(ns[-tail:]))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(child, [ns[i::4] for i in range(4)]))
    tally = {}
    for result in results:
        assert result["bad"] == [], result
        for verdict, count in result["tally"].items():
            tally[verdict] = tally.get(verdict, 0) + count
    return tally


ATF = "## Load user [ID: load_user]\n- **Action:** Loads a user\n- **Data:** users\n- **Links:** notes\n"
STORED = [("ingest", {"format": "atf", "text": ATF, "source": "atf"}),
          ("ingest", {"format": "text", "text": "Users load fast. Users load again.", "source": "notes"})]
RECORD = {"id": "x", "action": "run job", "input": "", "logic": "", "data_connections": ["users"],
          "access": "", "events": ""}

# name: (config, method, arguments)
MEMORY_CASES = {
    "clear": ({}, "clear", {}),
    "ingest": ({}, "ingest", {"format": "text", "text": "Gamma delta. Users again.", "source": "more"}),
    "ingest_batch": ({}, "ingest_batch", {"docs": [{"format": "text", "text": "Gamma users."}]}),
    "ensure_density": ({"auto_density": False, "density": {"min_links_per_function": 3}},
                       "ensure_density", {}),
    "restore read from its text": ({}, "restore", {"snapshot": {"atfs": [RECORD]}}),
    "restore of records as arrays": ({}, "restore", {"snapshot": {"atfs": [list(RECORD.values())]}}),
}


@pytest.mark.parametrize("name", MEMORY_CASES)
def test_a_memory_command_whose_allocation_fails_changes_nothing(shim, name):
    config, method, args = MEMORY_CASES[name]
    tally = sweep(shim, method, args, setup=STORED, config=config)
    assert tally.get("unchanged", 0) > 0, tally


LIB = om.real_library()
# An id whose string literal is longer than the id, in the replies of "learn".
Q = 'q "\x01\u00e9'
PAIR = {Q: {"type": "choice", "instructions": "pick one", "criteria": ["w0", "w1"]}}
STATES = ["w1 w2", "w2 w3", "w3 w4", "w4 w5"]
# Labels the stored cases answer better than the model: after calibration
# the memory decides first ("memory_first" in a decision shows it).
LABELS = [{Q: "w0"}, {Q: "w0"}, {Q: "w1"}, {Q: "w1"}]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    if LIB is None:
        pytest.skip("the onnxruntime package is not installed")
    d = tmp_path_factory.mktemp("models")
    return {"ruvo": str(rm.make_ruvo_dir(d / "ruvo", cfg={})),
            "other_ruvo": str(rm.make_ruvo_dir(d / "other_ruvo", cfg={"max_len": 64})),
            "embedder": om.make_embedder_dir(d / "embedder")["dir"],
            "other_embedder": om.make_embedder_dir(d / "other_embedder", seed=11)["dir"]}


def model_case(models, name):
    options = {"ort_dylib": LIB}
    load = ("load_ruvo", {"dir": models["ruvo"], "options": options})
    learn = ("learn", {"states": STATES[:3], "questions": PAIR, "labels": LABELS[:3]})
    more = {"states": STATES, "questions": PAIR, "labels": LABELS}
    decide = ("decide", {"state": "w2 w5", "questions": PAIR})
    # What calibration with the limit 3 decides: the first three states.
    calibration_decisions = ("decide_batch", {"states": STATES[:3], "questions": PAIR,
                                              "options": {"experience_k": 0, "cache": False}})
    embedder = ("load_embedder", {"dir": models["embedder"], "options": options})
    # name: (method, arguments, setup, probes, partial states, allocations tried)
    cases = {
        "forget": ("forget", {}, [load, learn], [decide], [], 5000),
        "learn": ("learn", more, [load, learn], [decide], [], 5000),
        # Calibration runs after learning has stored, and its failure keeps
        # what learning stored and, once its decisions are made, their
        # counts; its own selections are stored whole or not at all.
        "learn with calibration": ("learn", dict(more, calibrate=3), [load, learn], [decide],
                                   [[load, learn, ("learn", more)],
                                    [load, learn, ("learn", more), calibration_decisions]], 400),
        "load_ruvo": ("load_ruvo", {"dir": models["other_ruvo"], "options": options},
                      [load, learn], [decide], [], 200),
        "load_embedder": ("load_embedder", {"dir": models["other_embedder"], "options": options},
                          [load, embedder, learn] + STORED,
                          [decide, ("embed_text", {"texts": ["w1 w2"]}), ("query", {"q": "users"})],
                          [], 200),
    }
    return cases[name]


@pytest.mark.parametrize("name", ["forget", "learn", "learn with calibration", "load_ruvo",
                                  "load_embedder"])
def test_a_model_command_whose_allocation_fails_changes_nothing(shim, models, name):
    method, args, setup, probes, partial, most = model_case(models, name)
    tally = sweep(shim, method, args, setup=setup, probes=probes, partial=partial, most=most)
    assert tally.get("unchanged", 0) > 0, tally
