"""The Python surface of kelavant._kelavant: module, Engine, call_json, configuration."""

import ast
import gc
import inspect
import json
import pathlib
import subprocess
import sys
import threading
import time
import tomllib

import pytest

import kelavant
from engine_commands import check_names, command_names
from kelavant import _kelavant
from kelavant._kelavant import Engine

DEFAULTS = (
    '{"permute":false,"permute_below_confidence":0.0,"permute_groups":false,'
    '"permute_shortlisted_final":true,"experience_k":8,"experience_weight":2.0,'
    '"experience_temperature":0.2,"experience_candidates":3,"experience_auto_trust":false,'
    '"experience_below_margin":0.5,"experience_override_agree":6,'
    '"experience_override_min_trust":0.6,"experience_memory_first_margin":0.2,'
    '"embed_shortlist":0,"embed_shortlist_union":false,"max_options_per_pass":16,'
    '"finalists_per_group":3,"min_confidence":0.0,"oos_min_similarity":null,'
    '"oos_below_probability":null,"script_gate":true,"cache":true,"round_probabilities":true}'
)


TOP = pathlib.Path(__file__).resolve().parents[1]
# The one place the version is written.
PYPROJECT = TOP / "pyproject.toml"

STATS_EMPTY = '{"atfs":0,"nodes":0,"edges":0,"blocks":0,"vocabulary":0,"ruvo_loaded":false}'


def error_of(engine, method, args="{}"):
    with pytest.raises(ValueError) as info:
        engine.call_json(method, args)
    return str(info.value)


# ---- module and type -------------------------------------------------------


def test_module_surface():
    assert _kelavant.__all__ == ["Engine", "__version__"]
    version = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]["version"]
    assert _kelavant.__version__ == version
    assert kelavant.__version__ == version
    assert kelavant.Engine is Engine
    assert Engine.__module__ == "builtins"
    assert Engine.__qualname__ == "Engine"
    assert Engine.__text_signature__ == '(config_json="")'
    assert not Engine.__doc__
    assert str(inspect.signature(Engine.call_json)) == "(self, /, method, args_json)"
    assert Engine.call_json.__doc__ == (
        "Call a Vant method with JSON args; returns JSON text. Raises ValueError on failure."
    )


def test_the_stub_offers_exactly_the_engine_commands():
    commands = command_names()
    stub = ast.parse((TOP / "python/kelavant/_kelavant.pyi").read_text())
    call_json = next(node for node in ast.walk(stub)
                     if isinstance(node, ast.FunctionDef) and node.name == "call_json")
    method = next(a for a in call_json.args.args if a.arg == "method").annotation
    assert isinstance(method, ast.Subscript) and ast.unparse(method.value) == "Literal"
    offered = [ast.literal_eval(e) for e in method.slice.elts]
    check_names("python/kelavant/_kelavant.pyi's Literal of call_json's method", offered)
    assert sorted(offered) == sorted(commands)


def test_engine_is_final_and_immutable():
    with pytest.raises(TypeError):

        class Sub(Engine):  # noqa: F841
            pass

    e = Engine()
    with pytest.raises(AttributeError):
        e.anything = 1
    assert not hasattr(e, "__dict__")


# ---- construction ----------------------------------------------------------


@pytest.mark.parametrize(
    "config",
    ["", "   \t\r\n ", "\u00a0\u00a0", "\u3000", "{}", "[]", " {} \n", '{"ruvo_dir": null, "ruvo": null}',
     '[{}, "lumen_weave"]', '{"zzz": [{"a": [1, {"b": null}]}], "auto_density": false}',
     '{"dense_min_similarity": 1}', '{"density": [3, 1, 0.5]}', '{"cluster_engine": {"lumen_weave": null}}',
     '{"ruvo": {"model_file": "m.onnx", "intra_threads": 2}}'],
)
def test_configurations_that_build(config):
    e = Engine(config)
    assert e.call_json("decide_defaults", "") == DEFAULTS


def test_constructor_forms():
    Engine()
    Engine(config_json="{}")
    with pytest.raises(TypeError, match="config_json"):
        Engine(5)
    with pytest.raises(TypeError):
        Engine("{}", "{}")
    with pytest.raises(TypeError):
        Engine(config="{}")
    with pytest.raises(UnicodeEncodeError):
        Engine("\ud800")


@pytest.mark.parametrize(
    "config, fragment",
    [
        ("{", None),
        ("[null]", "expected struct DensityPolicy"),
        ('{"auto_density": true, "auto_density": true}', "duplicate field `auto_density`"),
        ('{"density": {"probe_k": 1, "probe_k": 2}}', "duplicate field `probe_k`"),
        ("5", "struct VantConfig"),
        ('"text"', "struct VantConfig"),
        ("null", "struct VantConfig"),
        ("{} x", None),
        ("{}}", None),
        ('{"dense_min_similarity": null}', "invalid type: null"),
        ('{"auto_density": "yes"}', 'invalid type: string "yes", expected a boolean'),
        ('{"cluster_engine": "louvain"}', "unknown variant `louvain`, expected `deterministic` or `lumen_weave`"),
        ("[{}, \"deterministic\", true, null, null, 0.35, false, null, 1]", "invalid length 9"),
        ('{"ruvo": {"intra_threads": -1}}', "invalid value: integer `-1`"),
        ('{"ruvo": {"intra_threads": 1.5}}', "invalid type: floating point `1.5`"),
        ('{"density": {"max_rounds": 1e2}}', "invalid type: floating point `100.0`"),
        ("\ufeff{}", None),
        ("[" * 128 + "]" * 128, "recursion limit"),
    ],
)
def test_configurations_that_fail(config, fragment):
    with pytest.raises(ValueError) as info:
        Engine(config)
    text = str(info.value)
    assert text.startswith("json error: ")
    if fragment:
        assert fragment in text


def test_error_messages_carry_line_and_column():
    with pytest.raises(ValueError, match=r"line 2 column \d+"):
        Engine('{\n"auto_density": 1}')


@pytest.mark.parametrize("key, prefix", [("ruvo_dir", "io error: "), ("embedder_dir", "io error: ")])
def test_configured_model_directory_fails_construction(key, prefix, tmp_path):
    # The directory holds no configuration file.
    with pytest.raises(ValueError) as info:
        Engine(json.dumps({key: str(tmp_path)}))
    assert str(info.value).startswith(prefix)


# ---- call_json -------------------------------------------------------------


def test_call_json_argument_checks():
    e = Engine()
    with pytest.raises(TypeError, match="method"):
        e.call_json(1, "{}")
    with pytest.raises(TypeError, match="args_json"):
        e.call_json("stats", None)
    with pytest.raises(TypeError, match="method"):
        e.call_json(None, None)
    with pytest.raises(TypeError):
        e.call_json("stats")
    with pytest.raises(UnicodeEncodeError):
        e.call_json("decide_defaults", '"\ud800"')
    assert e.call_json(method="decide_defaults", args_json="") == DEFAULTS
    assert e.call_json("decide_defaults", args_json="  ") == DEFAULTS


def test_unknown_methods_and_unparsable_arguments():
    e = Engine()
    assert error_of(e, "nope") == "invalid input: unknown method 'nope'"
    assert error_of(e, "Stats") == "invalid input: unknown method 'Stats'"
    assert error_of(e, " stats") == "invalid input: unknown method ' stats'"
    message = error_of(e, "nope", "{")
    assert not message.startswith("json error") and not message.startswith("invalid input")
    assert "line 1" in message
    for bad in ["{} x", "[1,]", "\ufeff{}", "[" * 200 + "]" * 200, "NaN", "{'a': 1}"]:
        assert not error_of(e, "decide_defaults", bad).startswith(("json error", "invalid input"))


def test_error_texts_are_passed_whole():
    # An error text may hold any character of the input that it names,
    # NUL included; the exception carries all of it.
    e = Engine()
    assert error_of(e, "a\x00b") == "invalid input: unknown method 'a\x00b'"
    message = error_of(e, "ingest", '{"format": "a\\u0000b", "text": "x"}')
    assert message.startswith("json error: unknown variant `a\x00b`"), repr(message)
    with pytest.raises(ValueError) as info:
        Engine('{"cluster_engine": "x\\u0000y"}')
    assert "`x\x00y`" in str(info.value)


@pytest.mark.parametrize("args", ["", "   ", "[]", "null", '"x"', "5", '{"a": [1, 2]}', "[" * 127 + "]" * 127])
def test_decide_defaults_ignores_arguments(args):
    assert Engine().call_json("decide_defaults", args) == DEFAULTS


# (method, args, expected error text)
DISPATCH_ERRORS = [
    ("query", "[]", "invalid input: missing argument 'q'"),
    ("query", '"q"', "invalid input: missing argument 'q'"),
    ("query", "null", "invalid input: missing argument 'q'"),
    ("query", '{"q": null}', "invalid input: argument 'q' must be a string"),
    ("query", '{"q": 5}', "invalid input: argument 'q' must be a string"),
    ("context", "{}", "invalid input: missing argument 'q'"),
    ("traverse", '{"q": "x"}', "invalid input: missing argument 'start'"),
    ("lumenweave_search", '{"q": ["x"]}', "invalid input: argument 'q' must be a string"),
    ("ingest", '{"format": null, "text": "x"}', None),  # json error
    ("ingest", '{"format": "Text", "text": "x"}', None),
    ("ingest", '{"format": "text"}', "invalid input: missing argument 'text'"),
    ("ingest_batch", "{}", "invalid input: missing argument 'docs'"),
    ("ingest_batch", '{"docs": {}}', "invalid input: 'docs' must be an array"),
    ("ingest_batch", '{"docs": [{"text": "a"}, {"source": "b"}]}', "invalid input: missing argument 'text'"),
    ("ingest_batch", '{"docs": [{"text": "a"}, 5]}', "invalid input: missing argument 'text'"),
    ("restore", "{}", "invalid input: missing argument 'snapshot'"),
    ("decide", "{}", "invalid input: missing argument 'state'"),
    ("decide", '{"state": 1}', "invalid input: missing argument 'questions'"),
    ("decide", '{"state": 1, "questions": {}, "options": 5}', None),
    ("decide", '{"state": 1, "questions": {}}', "model not loaded: call load_ruvo first"),
    ("decide", '{"state": 1, "questions": {}, "options": null}', "model not loaded: call load_ruvo first"),
    ("decide_batch", '{"states": {}}', "invalid input: 'states' must be an array"),
    ("decide_batch", '{"states": []}', "model not loaded: call load_ruvo first"),
    ("decide_with_memory", '{"state": 1, "questions": {}, "style": "Passages"}',
     'invalid input: unknown grounding style "Passages" (passages | labelled | object)'),
    ("decide_with_memory", '{"state": 1, "questions": {}, "style": "a\\"b\\tc"}',
     'invalid input: unknown grounding style "a\\"b\\tc" (passages | labelled | object)'),
    ("decide_with_memory", '{"state": 1, "questions": {}, "style": 5}', "struct GroundStyle"),
    ("decide_with_memory", '{"state": 1, "questions": {}, "style": [true, 1, "k", true, 1]}',
     "fewer elements in array"),
    ("decide_with_memory", '{"state": 1, "questions": {}, "options": [1]}', None),
    ("decide_with_memory", '{"state": 1, "questions": {}, "style": {"key": "input"}}',
     'invalid input: grounding key "input" cannot be used for a state that is not an object '
     'or an array: the state itself goes under it'),
    ("learn", '{"states": []}', "invalid input: missing argument 'labels'"),
    ("learn", '{"states": [], "labels": 1}', "invalid input: 'labels' must be an array"),
    ("learn", '{"states": [], "labels": []}', "model not loaded: call load_ruvo first"),
    ("embed", '{"states": 1}', "invalid input: 'states' must be an array"),
    ("embed", '{"states": []}', "model not loaded: call load_ruvo first"),
    ("predict", "{}", "model not loaded: call load_ruvo first"),
    ("forget", "[]", "model not loaded: call load_ruvo first"),
    ("embed_text", "{}", "invalid input: missing argument 'texts'"),
    ("embed_text", '{"texts": [1]}', None),
    ("embed_text", '{"texts": "a"}', None),
    ("embed_text", '{"texts": ["a"]}', "model error: no embedder loaded: call load_embedder"),
    ("load_ruvo", '{"options": null, "dir": "x"}', None),
    ("load_ruvo", '{"dir": 5}', "invalid input: argument 'dir' must be a string"),
    ("load_ruvo", "{}", "invalid input: missing argument 'dir'"),
    ("load_embedder", '{"options": {"model_file": 1}, "dir": "x"}', None),
]


@pytest.mark.parametrize("method, args, expected", DISPATCH_ERRORS)
def test_dispatch_errors(method, args, expected):
    message = error_of(Engine(), method, args)
    if expected is None:
        assert message.startswith("json error: "), message
    elif expected.startswith(("invalid input", "model")):
        assert message == expected
    else:
        assert expected in message


def test_decide_with_memory_retrieves_before_the_model_check():
    e = Engine()
    message = error_of(e, "decide_with_memory", '{"state": 1, "questions": {}, "style": {}}')
    assert message == "model not loaded: call load_ruvo first"


def test_many_threads_share_one_engine():
    e = Engine()
    errors = []

    def work(i):
        try:
            for _ in range(200):
                assert e.call_json("decide_defaults", "") == DEFAULTS
                assert error_of(e, "query", "{}") == "invalid input: missing argument 'q'"
                assert error_of(e, "nope%d" % i) == "invalid input: unknown method 'nope%d'" % i
        except Exception as ex:  # pragma: no cover - reported below
            errors.append(ex)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


def test_callers_that_come_and_go_take_turns_with_the_lock():
    """Threads that make one call and end, threads that keep the interpreter lock
    between calls with Python work, engines built while others call, and a caller
    that is left alone at the end: every reply is the one a single thread gets, and
    every thread ends (a caller that ended or kept the lock never holds up the rest)."""
    e = Engine()
    docs = [{"text": "Alpha %d beta gamma %d.\n\nDelta epsilon %d zeta." % (i, i * 7, i)} for i in range(40)]
    e.call_json("ingest_batch", json.dumps({"docs": docs}))
    queries = [json.dumps({"q": q, "k": 3}) for q in ["alpha", "beta gamma", "epsilon 7", "zeta", "nothing"]]
    expected = [e.call_json("query", q) for q in queries]
    errors = []

    def check(i):
        assert e.call_json("query", queries[i % len(queries)]) == expected[i % len(queries)]

    def steady(t):
        for i in range(300):
            check(t + i)

    def one_call(t):
        check(t)

    def python_between(t):
        for i in range(40):
            check(t + i)
            sum(range(20000))

    def builder(t):
        for _ in range(10):
            assert Engine().call_json("stats", "") == STATS_EMPTY

    def guarded(body, t):
        try:
            body(t)
        except BaseException as ex:  # pragma: no cover - reported below
            errors.append(ex)

    def run(bodies):
        threads = [threading.Thread(target=guarded, args=(b, t), daemon=True) for t, b in enumerate(bodies)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 120
        for t in threads:
            t.join(timeout=max(0.0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in threads)
        assert not errors

    run([steady] * 6 + [one_call] * 12 + [python_between] * 3 + [builder] * 2)
    run([steady])


# ---- freeing an engine ------------------------------------------------------
# An engine is freed without the interpreter lock, like a call, so that the
# host's other threads go on while a large memory is let go (bench/bench_drop.py
# measures the pause). These are the places where a free happens late.

NOTES = """
import json
docs = [{"format": "text", "text": f"alpha{i} beta{i % 97} gamma.", "source": f"d{i}"}
        for i in range(COUNT)]

def filled(n):
    e = Engine('{"auto_density": false}')
    e.call_json("ingest_batch", json.dumps({"docs": docs[:n]}))
    return e
"""

AT_EXIT = """
import threading
from kelavant import Engine
""" + NOTES.replace("COUNT", "20000") + """
shared = filled(5000)
ready = threading.Barrier(5)

def caller():
    ready.wait()
    while True:
        shared.call_json("query", '{"q": "alpha7 beta3"}')

def dropper():
    ready.wait()
    while True:
        e = filled(3000)
        del e

for target in (caller, caller, dropper, dropper):
    threading.Thread(target=target, daemon=True).start()
ready.wait()
kept = filled(20000)  # freed by the interpreter's exit, in the module's globals
print("exiting", flush=True)
"""


# Whether a thread spinning on a counter runs while `body` runs on this
# thread. With a switch interval of a second, the interpreter hands the lock
# to the spinner only when this thread lets it go, not between bytecodes (the
# spinner starts waiting for the lock afresh each time this thread takes it
# back, as when start() returns, and body takes far less than a second).
SPINNER = """
import sys, threading

class Spinner:
    def __init__(self):
        self.count = 0
        self.stop = threading.Event()
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(1.0)
        self.thread = threading.Thread(target=self.spin, daemon=True)
        self.thread.start()

    def spin(self):
        while not self.stop.is_set():
            self.count += 1

    def moves(self, body):
        before = self.count
        body()
        return self.count != before

    def close(self):
        sys.setswitchinterval(self.interval)
        self.stop.set()
        self.thread.join()

def spinner_moves(body):
    spinner = Spinner()
    try:
        return spinner.moves(body)
    finally:
        spinner.close()
"""
exec(SPINNER)


def test_other_threads_run_while_an_engine_is_freed():
    docs = [{"format": "text", "text": f"alpha{i} beta{i % 97} gamma.", "source": f"d{i}"}
            for i in range(100000)]
    e = Engine('{"auto_density": false}')
    e.call_json("ingest_batch", json.dumps({"docs": docs}))
    del docs

    def drop():
        nonlocal e
        del e

    assert spinner_moves(drop)


def run_script(script):
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def test_the_interpreter_exits_while_daemon_threads_call_and_free_engines():
    # Daemon threads still calling one engine and building and freeing others
    # when the interpreter exits, which frees a large engine of its own.
    for _ in range(4):
        code, out, err = run_script(AT_EXIT)
        assert (code, out) == (0, "exiting\n"), err[-3000:]


FORK = """
import os, sys, threading, time
from kelavant import Engine
""" + NOTES.replace("COUNT", "100000") + """
big = filled(100000)
small = filled(100)

def drop():
    global big
    del big

t = threading.Thread(target=drop)
t.start()
time.sleep(0.02)
pid = os.fork()
if pid == 0:
    # The child: the parent's thread that was freeing is not here. Freeing an
    # engine and the interpreter's exit go on without it.
    del small
    sys.exit(7)
t.join()
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_forked_child_frees_engines_and_exits_while_the_parent_was_freeing():
    code, out, err = run_script(FORK)
    assert (code, out) == (0, "7\n"), err[-3000:]


LATE_AT_EXIT = SPINNER + """
import atexit, time

def late():
    # Registered before the package is imported, so it runs after the
    # package's own exit callback: from then on engines keep the lock. The
    # spinner was started before the exit (3.12 starts no thread from here);
    # the sleep first shows that it still runs when the lock is let go, and
    # leaves it waiting afresh for the engine's turn.
    global big
    def drop():
        global big
        del big
    moves = [spinner.moves(lambda: time.sleep(0.01)), spinner.moves(drop)]
    print(*("released" if m else "kept" for m in moves), flush=True)

atexit.register(late)
from kelavant import Engine
""" + NOTES.replace("COUNT", "20000") + """
big = filled(20000)
spinner = Spinner()
"""


def test_an_engine_freed_once_the_interpreter_exits_keeps_the_lock():
    code, out, err = run_script(LATE_AT_EXIT)
    assert (code, out) == (0, "released kept\n"), err[-3000:]


class Holder:
    pass


def test_an_engine_freed_in_a_collection_keeps_the_lock():
    # The collector is marked busy until its pass ends: a pass that let the
    # lock go would leave a fork made meanwhile a child that never collects.
    h = Holder()
    h.me = h
    h.engine = Engine('{"auto_density": false}')
    docs = [{"format": "text", "text": f"alpha{i} beta{i % 97}.", "source": f"d{i}"}
            for i in range(20000)]
    h.engine.call_json("ingest_batch", json.dumps({"docs": docs}))
    del h
    enabled = gc.isenabled()
    gc.disable()
    try:
        assert not spinner_moves(gc.collect)
    finally:
        if enabled:
            gc.enable()
    # The same engine outside a collection lets the lock go.
    e = Engine('{"auto_density": false}')
    e.call_json("ingest_batch", json.dumps({"docs": docs}))

    def drop():
        nonlocal e
        del e

    assert spinner_moves(drop)


FORK_IN_COLLECTION = """
import gc, os, threading, time
from kelavant import Engine
""" + NOTES.replace("COUNT", "100000") + """

class Holder:
    pass

h = Holder()
h.me = h
h.engine = filled(100000)
del h
gc.disable()
collector = threading.Thread(target=gc.collect)
collector.start()
time.sleep(0.02)
pid = os.fork()
if pid == 0:
    # The child collects as ever, whenever the fork came in the parent's pass.
    gc.enable()
    x = Holder()
    x.me = x
    del x
    os._exit(0 if gc.collect() >= 1 else 3)
collector.join()
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_child_forked_while_a_collection_frees_an_engine_collects():
    code, out, err = run_script(FORK_IN_COLLECTION)
    assert (code, out) == (0, "0\n"), err[-3000:]


def test_an_engine_in_a_cycle_is_freed_by_the_garbage_collector_while_others_call():
    shared = Engine()
    shared.call_json("ingest", json.dumps({"format": "text", "text": "Alpha beta. Gamma delta."}))
    expected = shared.call_json("query", '{"q": "gamma"}')
    stop = threading.Event()
    errors = []

    def caller():
        try:
            while not stop.is_set():
                assert shared.call_json("query", '{"q": "gamma"}') == expected
                # Cycles of this thread's own, so that collections start here too.
                h = Holder()
                h.me = h
        except BaseException as ex:  # pragma: no cover - reported below
            errors.append(ex)

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for i in range(30):
            h = Holder()
            h.me = h
            h.engine = Engine()
            h.engine.call_json("ingest", json.dumps({"format": "text", "text": f"Note {i}."}))
            del h
            gc.collect()
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not errors
