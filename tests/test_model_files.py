"""What loading a model directory may open, and what embedding may start.

Files of a model directory are read only when they are regular files (after
following links) within a size cap, so a named pipe or a device fails the
load at once and the earlier model stays in use; a path holding a NUL fails
before anything is opened; and embedding tokenises on the calling thread.

Loads that would hang without these checks run in a fresh process of the
`embed` or `ruvo` test tool, with a timeout as a guard against the hang.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import ort_models as om
import ruvo_models as rm

LIB = om.real_library()

pytestmark = pytest.mark.skipif(LIB is None, reason="the onnxruntime package is not installed")

HANG_GUARD = 120  # seconds; a load that blocks on a pipe never ends


def lib_options(**extra) -> dict:
    return {"ort_dylib": LIB, **extra}


def make_special(path: pathlib.Path, kind: str) -> None:
    path.unlink(missing_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to(kind)


def engine_or_skip():
    return pytest.importorskip("kelavant")


def call(engine, method: str, args: dict):
    return json.loads(engine.call_json(method, json.dumps(args)))


# ---- special files in an embedder directory -------------------------------------------

SPECIAL_EMBEDDER_FILES = [
    (om.EMBEDDER_CONFIG, "fifo", "io error: "),
    (om.EMBEDDER_CONFIG, "/dev/zero", "io error: "),
    (om.TOKENIZER, "fifo", "model error: tokenizer: "),
    (om.TOKENIZER, "/dev/urandom", "model error: tokenizer: "),
    (om.MODEL, "fifo", "io error: "),
    (om.MODEL, "/dev/zero", "io error: "),
]


@pytest.mark.parametrize("name, kind, prefix", SPECIAL_EMBEDDER_FILES)
def test_special_files_fail_the_embedder_load_and_keep_the_earlier_one(tmp_path, name, kind,
                                                                     prefix):
    if om.tool("embed") is None:
        pytest.skip("the embed tool is not built (set KELAVANT_TOOLS_DIR)")
    good = om.make_embedder_dir(tmp_path / "good")
    bad = om.make_embedder_dir(tmp_path / "bad", seed=11)
    make_special(pathlib.Path(bad["dir"]) / name, kind)
    steps = [{"op": "load", "dir": good["dir"], "options": lib_options(), "slot": "default"},
             {"op": "embed", "texts": ["w1 w2"], "slot": "default"},
             {"op": "load", "dir": bad["dir"], "options": lib_options(), "slot": "default"},
             {"op": "embed", "texts": ["w1 w2"], "slot": "default"}]
    (ok, before, failed, after), _ = om.run_embed_tool(steps, timeout=HANG_GUARD)
    assert ok["ok"]
    assert failed["error"].startswith(prefix), failed
    assert f"{name}: not a regular file" in failed["error"], failed
    assert after == before


def test_a_large_regular_file_is_still_read(tmp_path):
    # The cap is generous: a configuration padded to a few megabytes loads.
    if om.tool("embed") is None:
        pytest.skip("the embed tool is not built (set KELAVANT_TOOLS_DIR)")
    d = om.make_embedder_dir(tmp_path / "m")
    padded = '{"max_seq_length": 16, "pad": "' + "x" * (4 << 20) + '"}'
    (pathlib.Path(d["dir"]) / om.EMBEDDER_CONFIG).write_text(padded)
    (loaded,), _ = om.run_embed_tool(
        [{"op": "load", "dir": d["dir"], "options": lib_options(), "slot": "default"}])
    assert loaded == {"ok": True, "max_seq_length": 16}


# ---- special files in a decision model directory --------------------------------------


def run_ruvo(steps: list) -> list:
    exe = om.tool("ruvo")
    if exe is None:
        pytest.skip("the ruvo tool is not built (set KELAVANT_TOOLS_DIR)")
    proc = subprocess.run([exe], input=json.dumps(steps), capture_output=True, text=True,
                          env=om.clean_env(), timeout=HANG_GUARD)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.mark.parametrize("name, kind, prefix", [
    (rm.RAW_CFG, "fifo", "io error: "),
    (rm.RAW_CFG, "/dev/zero", "io error: "),
    (rm.TOKENIZER, "fifo", "model error: tokenizer: "),
    (rm.MODEL, "fifo", "io error: "),
    (rm.MODEL, "/dev/urandom", "io error: "),
])
def test_special_files_fail_the_decision_model_load(tmp_path, name, kind, prefix):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    make_special(d / name, kind)
    (got,) = run_ruvo([{"op": "load", "dir": str(d), "options": lib_options(),
                        "slot": "default"}])
    assert got["error"].startswith(prefix), got
    assert f"{name}: not a regular file" in got["error"], got


def test_a_special_token_configuration_that_is_a_pipe_counts_as_absent(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    make_special(d / rm.TOKENIZER_CONFIG, "fifo")
    (got,) = run_ruvo([{"op": "load", "dir": str(d), "options": lib_options(),
                        "slot": "default"}])
    assert got["ok"], got


# ---- paths holding a NUL ------------------------------------------------------------------


def test_a_nul_in_a_load_path_fails_before_anything_is_opened(tmp_path):
    kelavant = engine_or_skip()
    good = om.make_embedder_dir(tmp_path / "good")
    ruvo = rm.make_ruvo_dir(tmp_path / "ruvo", cfg={})
    engine = kelavant.Engine()
    # Every one of these would open the good directory or file if the text
    # were cut at the NUL.
    cases = [
        ("load_embedder", {"dir": good["dir"] + "\0junk", "options": lib_options()},
         "model directory"),
        ("load_ruvo", {"dir": str(ruvo) + "\0junk", "options": lib_options()},
         "model directory"),
        ("load_ruvo", {"dir": str(ruvo), "options": lib_options(model_file="model.onnx\0x")},
         "model_file"),
        ("load_embedder", {"dir": good["dir"], "options": {"ort_dylib": LIB + "\0x"}},
         "ort_dylib"),
        ("load_ruvo", {"dir": str(ruvo), "options": {"ort_dylib": LIB + "\0x"}}, "ort_dylib"),
    ]
    for method, args, what in cases:
        with pytest.raises(ValueError) as e:
            engine.call_json(method, json.dumps(args))
        assert str(e.value).startswith(f"invalid input: {what} holds a NUL character: "), \
            (method, args, str(e.value))
        assert "\\0" in str(e.value)
    with pytest.raises(ValueError, match="^model not loaded"):
        engine.call_json("decide", json.dumps({"state": "x", "questions": {}}))
    with pytest.raises(ValueError, match="^model error: no embedder loaded"):
        engine.call_json("embed_text", json.dumps({"texts": ["w1"]}))


@pytest.mark.parametrize("key", ["ruvo_dir", "embedder_dir"])
def test_a_nul_in_a_configured_directory_fails_the_construction(tmp_path, key):
    kelavant = engine_or_skip()
    directory = (om.make_embedder_dir(tmp_path / "e")["dir"] if key == "embedder_dir"
                 else str(rm.make_ruvo_dir(tmp_path / "r", cfg={})))
    config = {key: directory + "\0junk", "ruvo": lib_options()}
    with pytest.raises(ValueError, match="^invalid input: model directory holds a NUL"):
        kelavant.Engine(json.dumps(config))


# ---- threads --------------------------------------------------------------------------------

THREADS_PROGRAM = textwrap.dedent("""
    import json, os, sys
    import kelavant

    def threads():
        return len(os.listdir("/proc/self/task"))

    engine = kelavant.Engine()
    engine.call_json("load_embedder", json.dumps(
        {"dir": sys.argv[1], "options": {"ort_dylib": sys.argv[2], "intra_threads": 1}}))
    before = threads()
    texts = [" ".join(f"w{(i * 7 + j) % 40}" for j in range(i % 13)) for i in range(500)]
    engine.call_json("embed_text", json.dumps({"texts": texts}))
    print(json.dumps({"before": before, "after": threads()}))
""")


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").is_dir(), reason="needs /proc")
def test_embedding_starts_no_thread(tmp_path):
    engine_or_skip()
    d = om.make_embedder_dir(tmp_path / "m")
    proc = subprocess.run([sys.executable, "-c", THREADS_PROGRAM, d["dir"], LIB],
                          capture_output=True, text=True, env=om.clean_env(), timeout=300)
    assert proc.returncode == 0, proc.stderr
    counts = json.loads(proc.stdout.splitlines()[-1])
    assert counts["after"] == counts["before"], counts
