"""The decision model against the real ONNX Runtime: loading a model directory,
running rows, and plain prediction.

The ONNX Runtime outcome is kept once per process, so every scenario runs the
`ruvo` test tool (tests/tools/ruvo_main.cc) in a fresh process. The engine
commands "load_ruvo" and "predict" are checked end to end at the bottom, when
the build has them.
"""

from __future__ import annotations

import json
import math
import subprocess

import pytest

import ort_models as om
import ruvo_models as rm

LIB = om.real_library()

needs_lib = pytest.mark.skipif(LIB is None, reason="the onnxruntime package is not installed")
pytestmark = [needs_lib]

DEFAULT_SPECIALS = {"cls": 2, "sep": 3, "mask": 4, "pad": 0, "mask_token": "[MASK]"}


def run(steps: list, env: dict | None = None, timeout: float = 600) -> list:
    if om.tool("ruvo") is None:
        pytest.skip("the ruvo tool is not built (set KELAVANT_TOOLS_DIR)")
    proc = subprocess.run([om.tool("ruvo")], input=json.dumps(steps), capture_output=True,
                          text=True, env=env if env is not None else om.clean_env(),
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    replies = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(replies) == len(steps), (proc.stdout, proc.stderr)
    return replies


def load(directory, options: dict | None = None, slot: str = "default", lib=True) -> dict:
    opts = dict(options or {})
    if lib:
        opts.setdefault("ort_dylib", LIB)
    return {"op": "load", "dir": str(directory), "options": opts, "slot": slot}


def load_one(directory, options: dict | None = None) -> dict:
    return run([load(directory, options)])[0]


def assert_close(got, want, tol=1e-6):
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), (got, want)
        for k in want:
            assert_close(got[k], want[k], tol)
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), (got, want)
        for g, w in zip(got, want):
            assert_close(g, w, tol)
    elif isinstance(want, float):
        assert isinstance(got, (int, float)) and math.isclose(got, want, abs_tol=tol), (got, want)
    else:
        assert got == want


# ---- loading -----------------------------------------------------------------------------


def test_load_reads_the_configuration_and_clamps_temperatures(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={
        "encoder": "ModernBERT-base", "max_len": 64, "head_max_len": 40,
        "temperature": [0.1, 9, 2.5, 7],
        "temperature_by_options": {"choice:2": 0.2, "noul:2": 1.7}})
    got = load_one(d, {"max_rows_per_pass": 0})
    assert got == {"ok": True, "dir": str(d), "encoder": "ModernBERT-base", "english_only": True,
                   "max_len": 64, "head_max_len": 40, "max_rows_per_pass": 1,
                   "head_temperature": [0.5, 5.0, 2.5],
                   "temperature_by_options": {"choice:2": 0.5, "noul:2": 1.7},
                   "special": DEFAULT_SPECIALS}


@pytest.mark.parametrize("cfg, want", [
    ({}, {"encoder": "", "english_only": False, "max_len": 512, "head_max_len": 192,
          "head_temperature": [1.0, 1.0, 1.0]}),
    ([], {"encoder": "", "max_len": 512}),
    (["bert-base", 128], {"encoder": "bert-base", "english_only": False, "max_len": 128,
                          "head_max_len": 192}),
    ({"temperature": [1.2]}, {"head_temperature": [1.2, 1.0, 1.0]}),
])
def test_load_defaults_and_array_form(tmp_path, cfg, want):
    got = load_one(rm.make_ruvo_dir(tmp_path / "m", cfg=cfg))
    assert got.get("ok"), got
    for k, v in want.items():
        assert got[k] == v, k


@pytest.mark.parametrize("config, want", [
    (None, DEFAULT_SPECIALS),
    ("{not json", DEFAULT_SPECIALS),
    ({"mask_token": {"content": "<s>", "lstrip": True}}, DEFAULT_SPECIALS),
    ({"cls_token": "<s>", "pad_token": "<pad>", "mask_token": "[MASK]"},
     {"cls": 6, "sep": 3, "mask": 4, "pad": 5, "mask_token": "[MASK]"}),
])
def test_special_tokens(tmp_path, config, want):
    got = load_one(rm.make_ruvo_dir(tmp_path / "m", cfg={}, tokenizer_config=config))
    assert got.get("special") == want, got


@pytest.mark.parametrize("case, make, prefix", [
    ("no configuration", dict(cfg=None), "io error: "),
    ("configuration not JSON", dict(cfg="{"), "json error: "),
    ("text after the value", dict(cfg="{} x"), "json error: "),
    ("repeated key", dict(cfg='{"max_len": 512, "max_len": 256}'), "json error: "),
    ("wrong field type", dict(cfg={"max_len": "long"}), "json error: "),
    ("whole record of another type", dict(cfg="3"), "json error: "),
    ("negative max_len", dict(cfg={"max_len": -1}), "json error: "),
    ("array too long", dict(cfg='["", 1, 2, [], {}, 6]'), "json error: "),
    ("no tokenizer", dict(cfg={}, tokenizer=None), "model error: tokenizer: "),
    ("broken tokenizer", dict(cfg={}, tokenizer="broken"), "model error: tokenizer: "),
    ("tokenizer without [MASK]", dict(cfg={}, tokenizer="no_mask"),
     "model error: tokenizer has no [MASK]"),
    ("unknown special token", dict(cfg={}, tokenizer_config={"sep_token": "</s>"}),
     "model error: tokenizer has no </s>"),
    ("no model file", dict(cfg={}, variant=None), "model error: "),
    ("model without logits", dict(cfg={}, variant="no_logits"),
     'model error: the model has no output "logits"'),
    ("model without act_logits", dict(cfg={}, variant="no_act"),
     'model error: the model has no output "act_logits"'),
])
def test_load_failures(tmp_path, case, make, prefix):
    got = load_one(rm.make_ruvo_dir(tmp_path / "m", **make))
    assert "error" in got, (case, got)
    assert got["error"].startswith(prefix), (case, got)


def test_corrupt_onnx_file_is_a_model_error(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    (d / rm.MODEL).write_bytes(b"\x08\x07garbage that is not a protobuf model" * 10)
    got = load_one(d)
    assert got["error"].startswith("model error: "), got
    (d / rm.MODEL).write_bytes(b"")
    assert load_one(d)["error"].startswith("model error: ")


def test_model_file_option_relative_and_absolute(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={}, model_name="other.onnx")
    assert load_one(d)["error"].startswith("model error: ")
    assert load_one(d, {"model_file": "other.onnx"})["ok"]
    elsewhere = tmp_path / "elsewhere.onnx"
    rm.decision_graph(elsewhere)
    assert load_one(d, {"model_file": str(elsewhere)})["ok"]


def test_onnx_runtime_is_loaded_before_the_directory_is_read(tmp_path):
    # A failed initialisation is kept: a later load with a good library and a
    # good directory fails with the same text.
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    bad = str(tmp_path / "missing-libonnxruntime.so")
    got = run([load(tmp_path / "does-not-exist", {"ort_dylib": bad}), load(d)])
    assert got[0]["error"].startswith(f"model error: loading {bad}: "), got
    assert got[1] == got[0]


# ---- runs ----------------------------------------------------------------------------------


def row(length: int, tag: int, positions: list[int], kind: int = 0) -> dict:
    return {"ids": [tag] * length, "positions": positions, "kind": kind}


def test_rows_run_in_chunks_and_come_back_in_input_order(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    rows = [row(30, 40, [0, 3, 29], 0), row(10, 41, [], 1), row(20, 42, [5, 1, 2, 3, 19], 2),
            {"ids": [2, 7, 8, 9, 3], "positions": [1, 2], "kind": 2}]
    for per_pass in (1, 2, 8):
        got = run([load(d, {"max_rows_per_pass": per_pass}), {"op": "run", "rows": rows}])[1]
        want = [rm.graph_outputs(r["ids"], r["positions"], r["kind"]) for r in rows]
        assert_close(got["rows"], want, 1e-5)


def test_rows_without_pooled_output_and_failing_runs(tmp_path):
    rows = [row(3, 40, [1]), row(5, 41, [0, 2])]
    nopool = rm.make_ruvo_dir(tmp_path / "nopool", cfg={}, variant="no_pooled")
    got = run([load(nopool), {"op": "run", "rows": rows}])[1]
    assert [r["pooled"] for r in got["rows"]] == [None, None]
    for variant in ("no_qtype", "int_logits", "act_rank1", "act_empty"):
        d = rm.make_ruvo_dir(tmp_path / variant, cfg={}, variant=variant)
        loaded, ran, empty = run([load(d), {"op": "run", "rows": rows}, {"op": "run", "rows": []}])
        assert loaded.get("ok"), (variant, loaded)
        assert ran["error"].startswith("model error: "), (variant, ran)
        assert empty == {"rows": []}, variant  # nothing runs, nothing fails


def test_padding_uses_the_pad_id(tmp_path):
    # The graph sums the real ids only, so a nonzero pad id must not change
    # any output; a pad id in the row itself is just an id.
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={}, tokenizer_config={"pad_token": "<pad>"})
    rows = [row(2, 40, [0]), row(9, 41, [8])]
    loaded, got = run([load(d, {"max_rows_per_pass": 2}), {"op": "run", "rows": rows}])
    assert loaded["special"]["pad"] == 5
    want = [rm.graph_outputs(r["ids"], r["positions"], r["kind"]) for r in rows]
    assert_close(got["rows"], want, 1e-5)


def test_encode_matches_the_reference_tokenizer(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    tok = rm.word_tokenizer()
    texts = ["choice question: which team", "hello [MASK] w3, w4!", "", "   ", "unknown zzz"]
    got = run([load(d)] + [{"op": "encode", "text": t} for t in texts])[1:]
    assert [g["ids"] for g in got] == [tok.encode(t, add_special_tokens=False).ids
                                       for t in texts]


# ---- plain prediction -------------------------------------------------------------------------

QUESTIONS = {
    "route": {"type": "choice", "instructions": "which team handles this",
              "criteria": {"billing": "money back", "bug": None, "refund": ""}},
    "rate": {"type": "score", "instructions": "rate it", "criteria": ["low", "mid", "high"]},
    "holds": {"type": "noul", "instructions": "is it so"},
    "picked": {"type": "choice", "instructions": "pick one", "criteria": ["w1", "w2", "w3", "w4"]},
}


@pytest.mark.parametrize("state", [
    "hello, this is w1 w2 w3",
    [{"role": "user", "content": "hi"}, {"role": "user", "content": "w5 w6"}],
    {"a": 1, "b": [1, 2.5, None], "c": "é\n"},
    3.0,
    None,
])
def test_predict_matches_the_reference(tmp_path, state):
    cfg = {"max_len": 64, "head_max_len": 48, "temperature": [1.3, 0.7, 2.0],
           "temperature_by_options": {"choice:3-5": 2.5, "noul:2": 0.6}}
    d = rm.make_ruvo_dir(tmp_path / "m", cfg=cfg)
    got = run([load(d, {"max_rows_per_pass": 3}),
               {"op": "predict", "state": state, "questions": QUESTIONS}])[1]
    want = rm.predict_reference(d, cfg, state, QUESTIONS, DEFAULT_SPECIALS)
    assert_close(got, want, 1.5e-4)


def test_predict_keeps_the_end_of_a_chat_and_the_start_of_a_text(tmp_path):
    cfg = {"max_len": 40}
    d = rm.make_ruvo_dir(tmp_path / "m", cfg=cfg)
    words = [f"w{i}" for i in range(60)]
    q = {"q": QUESTIONS["holds"]}
    for state in (" ".join(words), words):
        got = run([load(d), {"op": "predict", "state": state, "questions": q}])[1]
        assert_close(got, rm.predict_reference(d, cfg, state, q, DEFAULT_SPECIALS), 1.5e-4)
        assert got["usage"]["input_tokens"] == 40


def test_predict_without_questions_runs_nothing(tmp_path):
    # A graph that cannot run still answers an empty questions object.
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={}, variant="int_logits")
    got = run([load(d), {"op": "predict", "state": "x", "questions": {}}])[1]
    assert got == {"mode": "vant-ruvo-onnx", "answers": {},
                   "usage": {"input_tokens": 0, "output_tokens": 0}}


@pytest.mark.parametrize("cfg, questions, want", [
    ({}, [], "invalid input: questions must be an object of id -> definition"),
    ({}, {"q": {"type": "Choice", "instructions": "x"}},
     'invalid input: question "q": unknown type Some("Choice"); use one of [choice, noul, score]'),
    ({"max_len": 12, "head_max_len": 192},
     {"q\t1": {"type": "choice", "instructions": "pick one", "criteria": ["a", "b", "c", "d"]}},
     'invalid input: question "q\\t1": only 3 of 4 option markers fit in max_len=12 '
     '(head_max_len=192)'),
    # Rows of max_len 0 hold no ids at all, so no marker fits.
    ({"max_len": 0}, {"q": {"type": "noul", "instructions": "x"}},
     'invalid input: question "q": only 0 of 2 option markers fit in max_len=0 '
     '(head_max_len=192)'),
])
def test_predict_errors(tmp_path, cfg, questions, want):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg=cfg)
    got = run([load(d), {"op": "predict", "state": "w1", "questions": questions}])[1]
    assert got == {"error": want}


def test_predict_run_failure_is_the_model_error(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={}, variant="act_rank1")
    got = run([load(d), {"op": "predict", "state": "w1", "questions": QUESTIONS}])[1]
    assert got["error"].startswith("model error: "), got


def test_thirty_long_options_fit_and_a_small_max_len_does_not(tmp_path):
    crit = [f"option {i} " + " ".join(f"w{k}" for k in range(40)) for i in range(30)]
    q = {"many": {"type": "choice", "instructions": "pick one", "criteria": crit}}
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    got = run([load(d), {"op": "predict", "state": "w1", "questions": q}])[1]
    assert len(got["answers"]["many"]["probabilities"]) == 30
    assert_close(got, rm.predict_reference(d, {}, "w1", q, DEFAULT_SPECIALS), 1.5e-4)

    small = rm.make_ruvo_dir(tmp_path / "small", cfg={"max_len": 100})
    got = run([load(small), {"op": "predict", "state": "w1", "questions": q}])[1]
    row_ = rm.build_row(rm.word_tokenizer(), "w1", q["many"], 100, 192, DEFAULT_SPECIALS)
    assert got == {"error": f'invalid input: question "many": only {len(row_["positions"])} of '
                            f'30 option markers fit in max_len=100 (head_max_len=192)'}


def test_texts_that_tokenise_to_nothing(tmp_path):
    # Blank instructions, options and state: markers are the mask id alone.
    q = {"blank": {"type": "choice", "instructions": "   ", "criteria": [" ", "\t", ""]},
         "masked": {"type": "noul", "instructions": "[MASK]",
                    "criteria": {"true": "[MASK] [MASK]"}}}
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    for state in ("", "   ", "[MASK]", []):
        got = run([load(d), {"op": "predict", "state": state, "questions": q}])[1]
        assert_close(got, rm.predict_reference(d, {}, state, q, DEFAULT_SPECIALS), 1.5e-4)


def test_huge_state_is_cut_to_max_len(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={"max_len": 128})
    state = " ".join(f"w{i % 60}" for i in range(300_000))
    chat = [{"role": "user", "content": f"w{i % 60} w{(i + 1) % 60}"} for i in range(20_000)]
    q = {"a": QUESTIONS["holds"], "b": QUESTIONS["picked"]}
    for s in (state, chat):
        got = run([load(d), {"op": "predict", "state": s, "questions": q}])[1]
        assert got["usage"]["input_tokens"] == 256, got
        assert_close(got, rm.predict_reference(d, {"max_len": 128}, s, q, DEFAULT_SPECIALS),
                     1.5e-4)


def test_concurrent_predictions_agree(tmp_path):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={})
    got = run([load(d, {"max_rows_per_pass": 1}),
               {"op": "stress", "threads": 8, "rounds": 6, "state": "w1 w2 w3",
                "questions": QUESTIONS}])[1]
    assert got == {"calls": 48, "mismatches": 0, "errors": []}


# ---- the engine commands ------------------------------------------------------------------


def test_engine_load_ruvo_and_predict(tmp_path):
    kelavant = pytest.importorskip("kelavant")
    engine = kelavant.Engine()
    d = rm.make_ruvo_dir(tmp_path / "m", cfg={"max_len": 64})
    try:
        engine.call_json("load_ruvo", json.dumps({"dir": str(d), "options": {"ort_dylib": LIB}}))
    except ValueError as e:
        if "is not available in this build" in str(e):
            pytest.skip("the engine has no load_ruvo yet")
        raise
    state = "hello, this is w1 w2 w3"
    got = json.loads(engine.call_json("predict", json.dumps({"state": state,
                                                             "questions": QUESTIONS})))
    assert_close(got, rm.predict_reference(d, {"max_len": 64}, state, QUESTIONS,
                                           DEFAULT_SPECIALS), 1.5e-4)
