"""Running out of memory inside a command: the call raises MemoryError, the
memory stays exactly as it was, and the process lives on.

Each attempt runs in a child process whose address space (RLIMIT_AS) is
limited to its current size plus a fraction of the growth that the same
command needs when nothing limits it. The fractions spread the failure over
the phases of the command (parsing, merging, graph, index, density rounds)
whatever the machine; an attempt that happens to succeed is fine. What must
never happen is a dead child, a fault exception, or a changed memory after
MemoryError.
"""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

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
    snap = json.loads(e.call_json("snapshot", ""))
    snap["texts"] = dict(snap["texts"])
    return snap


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
threads = len(os.listdir("/proc/self/task"))
if outcome == "built":
    docs = [{"format": "text", "text": f"alpha{i} beta{i % 97}", "source": f"doc{i}"} for i in range(5000)]
    atfs = json.loads(e.call_json("ingest_batch", json.dumps({"docs": docs})))["ingest"]["atfs_total"]
    assert atfs == 5000, atfs
print(outcome, len(os.listdir("/proc/self/task")) - threads)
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
