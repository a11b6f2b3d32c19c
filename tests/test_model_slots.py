"""The model slots through the engine: loads, replacement, stats, grounding."""

import json
import re

import pytest

import ort_models as om
import ruvo_models as rm
from kelavant import Engine

LIB = om.real_library()
QUESTIONS = {"holds": {"type": "noul", "instructions": "is it so"}}


def call(engine, method, **args):
    return json.loads(engine.call_json(method, json.dumps(args)))


def load_ruvo(engine, directory):
    return call(engine, "load_ruvo", dir=str(directory), options={"ort_dylib": LIB})


@pytest.fixture
def ruvo_dir(tmp_path):
    return rm.make_ruvo_dir(tmp_path / "ruvo", cfg={"max_len": 64, "encoder": "ModernBERT-base"})


def test_stats_with_a_decision_model(ruvo_dir):
    e = Engine()
    assert load_ruvo(e, ruvo_dir) == {"ok": True}
    s = call(e, "stats")
    assert list(s) == ["atfs", "nodes", "edges", "blocks", "vocabulary", "ruvo_loaded", "system1",
                       "experience_cases", "ruvo"]
    assert s["ruvo_loaded"] is True
    assert s["ruvo"] == {"dir": str(ruvo_dir), "encoder": "ModernBERT-base", "english_only": True}
    assert list(s["system1"]) == ["decisions", "cache_hits", "rows_scored", "forward_rounds",
                                  "script_gated"]


def test_a_second_load_starts_fresh_and_a_failed_load_changes_nothing(ruvo_dir, tmp_path):
    e = Engine()
    load_ruvo(e, ruvo_dir)
    states = ["w1 w2", "w3 w4", "w5", "w6 w7"]
    learned = call(e, "learn", states=states, labels=[{"holds": "true"}, {"holds": "false"}] * 2,
                   questions=QUESTIONS)
    assert list(learned)[:2] == ["stored", "trust"]
    call(e, "decide", state="w1", questions=QUESTIONS)
    s = call(e, "stats")
    assert s["experience_cases"] > 0 and s["system1"]["decisions"] > 0

    with pytest.raises(ValueError):
        load_ruvo(e, tmp_path / "missing")
    assert call(e, "stats")["experience_cases"] == s["experience_cases"]

    load_ruvo(e, ruvo_dir)
    s = call(e, "stats")
    assert s["experience_cases"] == 0
    assert set(s["system1"].values()) == {0}
    assert call(e, "forget") == {"ok": True}


def test_learn_with_calibration_adds_its_key_last(ruvo_dir):
    e = Engine()
    load_ruvo(e, ruvo_dir)
    states = ["w1 w2", "w3 w4", "w5", "w6 w7"]
    labels = [{"holds": "true"}, {"holds": "false"}] * 2
    for calibrate in (0, -3, 2.5):
        assert "calibration" not in call(e, "learn", states=states, labels=labels,
                                         questions=QUESTIONS, calibrate=calibrate)
    r = call(e, "learn", states=states, labels=labels, questions=QUESTIONS, calibrate=5)
    assert list(r)[-1] == "calibration"


def test_decide_with_memory_adds_the_memory_object(ruvo_dir):
    e = Engine()
    load_ruvo(e, ruvo_dir)
    call(e, "ingest", format="text", text="w1 w2 are the billing words.\n\nw3 is about travel.")
    r = call(e, "decide_with_memory", state={"question": "w1 w2"}, questions=QUESTIONS)
    assert list(r)[-1] == "memory"
    assert list(r["memory"]) == ["used", "stage", "matched", "handoff", "confidence", "hits"]
    assert r["memory"]["used"] is True and r["memory"]["hits"]
    miss = call(e, "decide_with_memory", state="zzqqx", questions=QUESTIONS, style="passages")
    assert miss["memory"]["used"] is False and miss["memory"]["handoff"] is True
    empty = call(Engine(), "stats")
    assert empty["ruvo_loaded"] is False


def test_grounding_under_input_needs_an_object_or_array_state(ruvo_dir):
    e = Engine()
    load_ruvo(e, ruvo_dir)
    call(e, "ingest", format="text", text="w1 w2 are the billing words.")
    before = call(e, "stats")
    refused = ('invalid input: grounding key "input" cannot be used for a state that is not an '
               'object or an array: the state itself goes under it')
    for state in ["w1 w2", 5, True, None]:
        for first in (False, True):
            with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
                call(e, "decide_with_memory", state=state, questions=QUESTIONS,
                     style={"key": "input", "first": first})
    assert call(e, "stats") == before  # nothing was decided
    for state in [{"input": "w1 w2"}, ["w1 w2", "w1"], []]:
        r = call(e, "decide_with_memory", state=state, questions=QUESTIONS,
                 style={"key": "input"})
        assert list(r)[-1] == "memory"


def test_passages_put_a_state_that_is_not_an_object_under_input(ruvo_dir):
    # The answer cache is keyed by the decided state's text, so an answer is
    # served from it exactly when the grounded state is the one decided before.
    e = Engine()
    load_ruvo(e, ruvo_dir)
    call(e, "ingest", format="text", text="w1 w2 are the billing words.")
    [hit] = call(e, "query", q="w1 w2")["hits"]
    # The last row: the first text is taken whole, however short "max_chars".
    for state, max_chars, grounded in [
            ("w1 w2", 1200, {"passage": hit["text"], "input": "w1 w2"}),
            ({"a": "w1 w2", "passage": "x"}, 1200, {"passage": hit["text"], "a": "w1 w2"}),
            ("w2 w1", 5, {"passage": hit["text"], "input": "w2 w1"})]:
        first = call(e, "decide", state=grounded, questions=QUESTIONS)
        assert first["answers"]["holds"]["vant"]["cached"] is False
        r = call(e, "decide_with_memory", state=state, questions=QUESTIONS, style="passages",
                 max_chars=max_chars)
        assert r["memory"]["used"] is True
        assert r["answers"]["holds"]["vant"]["cached"] is True, state


def test_embedder_before_the_decision_model(ruvo_dir, tmp_path):
    d = om.make_embedder_dir(tmp_path / "emb")
    e = Engine()
    assert call(e, "load_embedder", dir=d["dir"], options={"ort_dylib": LIB}) == {"ok": True}
    s = call(e, "stats")
    assert list(s)[-1] == "embedder" and s["embedder"]["dir"] == d["dir"]
    load_ruvo(e, ruvo_dir)
    s = call(e, "stats")
    assert list(s)[-2:] == ["ruvo", "embedder"]
    # A failing load of another embedder leaves the first one in use.
    with pytest.raises(ValueError):
        call(e, "load_embedder", dir=str(tmp_path / "nothing"), options={"ort_dylib": LIB})
    assert len(call(e, "embed_text", texts=["w1", "w2"])) == 2
    assert call(e, "decide", state="w1", questions=QUESTIONS)["mode"] == "vant"


def test_start_up_loads_from_the_configuration(ruvo_dir, tmp_path):
    d = om.make_embedder_dir(tmp_path / "emb")
    e = Engine(json.dumps({"ruvo_dir": str(ruvo_dir), "embedder_dir": d["dir"],
                           "ruvo": {"ort_dylib": LIB}}))
    s = call(e, "stats")
    assert s["ruvo_loaded"] is True and "embedder" in s


def test_restore_and_clear_keep_the_memory_embedder(tmp_path):
    d = om.make_embedder_dir(tmp_path / "emb")
    # Every similarity passes, so a query without a lexical match is dense.
    e = Engine(json.dumps({"dense_min_similarity": -1.0}))
    call(e, "load_embedder", dir=d["dir"], options={"ort_dylib": LIB})
    doc = {"format": "text", "text": "w1 w2 are the billing words.\n\nw3 is about travel."}
    call(e, "ingest", **doc)
    q = {"q": "zzqq w9", "k": 3}
    dense = call(e, "query", **q)
    assert dense["stage"] == "dense" and dense["hits"]

    snap = call(e, "snapshot")
    with pytest.raises(ValueError):
        call(e, "restore", snapshot=dict(snap, links=[["a", "b", "c"]]))
    assert call(e, "query", **q) == dense
    assert call(e, "restore", snapshot=snap) == {"atfs": 2, "nodes": call(e, "stats")["nodes"]}
    assert call(e, "query", **q) == dense

    call(e, "clear")
    assert call(e, "query", **q)["stage"] == "empty_memory"
    call(e, "ingest", **doc)
    assert call(e, "query", **q) == dense
