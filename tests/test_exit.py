"""The interpreter exits while daemon threads are inside engine calls.

Each run is a fresh interpreter whose daemon threads loop over one kind of long
call while the main thread ends with sys.exit(3); the process must exit with
that status. Two things make a fault there show at every run rather than now
and then: glibc reuses a freed block at once (no per-thread caches, one
arena), and a preloaded library slows C's exit() after the static destructors
have run (its constructor registers an atexit handler first, so that handler
runs last), so that calls still running meet whatever the exit destroyed.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import ort_models as om
import ruvo_models as rm

SLOW_EXIT = r"""
#include <stdlib.h>
#include <unistd.h>
static void slow_exit(void) { usleep(1000 * 1000); }
__attribute__((constructor)) static void first_handler(void) { atexit(slow_exit); }
"""

PRELUDE = r"""
import json, sys, threading, time
from kelavant import Engine

PLAIN = '{"auto_density": false}'

def text_docs(n):
    return [{"format": "text", "text": f"alpha{i} beta{i % 97} gamma delta.", "source": f"d{i}"}
            for i in range(n)]

def tagged_docs(n):
    return [{"format": "auto", "source": f"t{i}",
             "text": f"(Component Shop{i % 7}) (Function pay_{i}) takes (Data card_{i % 50}) "
                     f"through (Access api_{i % 11}) and sends (Event paid_{i % 13}).\n\n"
                     f"Plain words about order {i} and its refund."}
            for i in range(n)]

def filled(docs):
    e = Engine(PLAIN)
    e.call_json("ingest_batch", json.dumps({"docs": docs}))
    return e

def forever(body, threads):
    started = threading.Barrier(threads + 1)
    def run():
        started.wait()
        while True:
            body()
    for _ in range(threads):
        threading.Thread(target=run, daemon=True).start()
    started.wait()
"""

# What the daemon threads do, one kind of call per run. MODEL_DIR and ORT_LIB
# are filled in for the model rows.
WORKLOADS = {
    "ingest_batch of text": r"""
batch = json.dumps({"docs": text_docs(20000)})
forever(lambda: Engine(PLAIN).call_json("ingest_batch", batch), 3)
""",
    "ingest_batch of tagged documents": r"""
batch = json.dumps({"docs": tagged_docs(4000)})
forever(lambda: Engine(PLAIN).call_json("ingest_batch", batch), 3)
""",
    "restore": r"""
args = '{"snapshot": ' + filled(text_docs(10000)).call_json("snapshot", "{}") + '}'
forever(lambda: Engine(PLAIN).call_json("restore", args), 3)
""",
    "queries": r"""
shared = filled(text_docs(20000) + tagged_docs(2000))
forever(lambda: shared.call_json("query", '{"q": "alpha7 betta3 the refund", "k": 60}'), 3)
forever(lambda: shared.call_json("context", '{"q": "order pay_3 card_4 of the"}'), 1)
forever(lambda: shared.call_json("lumenweave_search", '{"q": "pay_1"}'), 1)
""",
    "decisions": r"""
engine = Engine(json.dumps({"ruvo_dir": MODEL_DIR, "ruvo": {"ort_dylib": ORT_LIB}}))
states = json.dumps({"states": [f"hi w{i} refund money back" for i in range(64)],
                     "questions": {"team": {"type": "choice", "instructions": "which team",
                                            "criteria": ["billing", "bug"]}},
                     "options": {"cache": False}})
forever(lambda: engine.call_json("decide_batch", states), 3)
""",
    "construction": r"""
config = json.dumps({"ruvo_dir": MODEL_DIR, "ruvo": {"ort_dylib": ORT_LIB}})
forever(lambda: Engine(config), 2)
forever(lambda: Engine(PLAIN), 1)
""",
}
MODEL_ROWS = ("decisions", "construction")
RUNS = 2


@pytest.fixture(scope="module")
def slow_exit_library(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the library that slows the exit")
    directory = tmp_path_factory.mktemp("slow_exit")
    source = directory / "slow_exit.c"
    source.write_text(SLOW_EXIT)
    library = directory / "slow_exit.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return rm.make_ruvo_dir(tmp_path_factory.mktemp("exit") / "ruvo",
                            cfg={"max_len": 64, "encoder": "ModernBERT-base"})


def joined(name: str, value: str, separator: str) -> str:
    """The environment variable `name` with `value` added after what it holds."""
    held = os.environ.get(name)
    return f"{held}{separator}{value}" if held else value


def exit_status(script: str, library: pathlib.Path) -> tuple[int, str]:
    env = dict(os.environ,
               GLIBC_TUNABLES=joined("GLIBC_TUNABLES",
                                     "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1", ":"),
               LD_PRELOAD=joined("LD_PRELOAD", str(library), " "))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=120)
    return proc.returncode, proc.stderr


@pytest.mark.parametrize("workload", list(WORKLOADS))
def test_the_interpreter_exits_with_the_hosts_status_while_threads_are_inside_calls(
        workload, slow_exit_library, request):
    body = WORKLOADS[workload]
    if workload in MODEL_ROWS:
        lib = om.real_library()
        if lib is None:
            pytest.skip("the onnxruntime package is not installed")
        model = request.getfixturevalue("model_dir")
        body = body.replace("MODEL_DIR", json.dumps(str(model))).replace("ORT_LIB", json.dumps(lib))
    script = PRELUDE + body + "\ntime.sleep(0.5)\nsys.exit(3)\n"
    with ThreadPoolExecutor(RUNS) as pool:
        outcomes = list(pool.map(lambda _: exit_status(script, slow_exit_library), range(RUNS)))
    for code, err in outcomes:
        assert code == 3, err[-3000:]
        assert "kelavant:" not in err, err[-3000:]


# What a host does once the exit has begun, each with the lines it must print
# and its exit status. Callbacks registered before `kelavant` is imported run
# after the package's own: by then the calls under way have returned, and
# engines still work from any thread, one call at a time.
AFTER_THE_EXIT_BEGAN = {
    "a call under way returns before the exit goes on": (r"""
import atexit, json, sys, threading, time
# The thread that returns from its call keeps the interpreter lock until it
# sleeps, not a switch interval only: it notes the return before the exit
# goes on.
sys.setswitchinterval(10.0)
returned = []
atexit.register(lambda: print("returned" if returned else "cut short", flush=True))
from kelavant import Engine
batch = json.dumps({"docs": [{"format": "text", "text": f"alpha{i} beta{i % 97} gamma.",
                              "source": f"d{i}"} for i in range(60000)]})
def ingest():
    Engine('{"auto_density": false}').call_json("ingest_batch", batch)
    returned.append(True)
    time.sleep(100)
threading.Thread(target=ingest, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
""", ["returned"], 3),
    "an atexit callback waits for a daemon thread's call": (r"""
import atexit, queue, threading, sys
jobs = queue.Queue()
def save():
    done = threading.Event()
    jobs.put(done)
    done.wait()
    print("saved", flush=True)
atexit.register(save)
from kelavant import Engine
engine = Engine('{"auto_density": false}')
engine.call_json("ingest", '{"text": "alpha beta gamma", "format": "text"}')
def worker():
    while True:
        done = jobs.get()
        engine.call_json("snapshot", "{}")
        done.set()
threading.Thread(target=worker, daemon=True).start()
sys.exit(0)
""", ["saved"], 0),
    "daemon threads log through a handler that calls the engine": (r"""
import json, logging, sys, threading, time
from kelavant import Engine
engine = Engine('{"auto_density": false}')
class KeptInMemory(logging.Handler):
    def emit(self, record):  # logging holds the handler's lock around emit
        engine.call_json("ingest", json.dumps({"text": record.getMessage(), "format": "text"}))
log = logging.getLogger("app")
log.addHandler(KeptInMemory())
log.setLevel(logging.INFO)
def worker(i):
    n = 0
    while True:
        n += 1
        log.info("worker %d step %d alpha beta", i, n)
for i in range(2):
    threading.Thread(target=worker, args=(i,), daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
sys.exit(0)
""", ["exiting"], 0),
    "a finalizer calls the engine in a daemon thread's collection": (r"""
import atexit, gc, sys, threading, time
gc.disable()
class Cyclic:
    def __init__(self, name):
        self.me = self
        self.name = name
    def __del__(self):
        print("finalized", self.name, flush=True)
go = threading.Event()
def late():
    go.set()
    time.sleep(0.5)
    Cyclic("by the exit")  # garbage that only the exit's collection frees
atexit.register(late)
from kelavant import Engine
engine = Engine("")
class Calls:
    def __init__(self):
        self.me = self
    def __del__(self):
        engine.call_json("stats", "{}")
def collect():
    go.wait()
    Calls()
    gc.collect()  # the finalizer calls the engine on this thread, inside the pass
    print("collected", flush=True)
threading.Thread(target=collect, daemon=True).start()
sys.exit(0)
""", ["collected", "finalized by the exit"], 0),
}


@pytest.mark.parametrize("case", list(AFTER_THE_EXIT_BEGAN))
def test_what_a_host_does_once_the_exit_has_begun(case):
    script, lines, status = AFTER_THE_EXIT_BEGAN[case]
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stdout.splitlines()) == (status, lines), proc.stderr[-3000:]
