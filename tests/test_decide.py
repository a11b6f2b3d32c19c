"""The decision facade end to end with a real ONNX Runtime and the tiny decision
graph of ruvo_models: decisions (direct, tournament, script gate, answer
cache), learning, calibration, pooled vectors and forgetting.

Every test runs twice: through the `system1` test tool
(tests/tools/system1_main.cc, a fresh process per test, driven one step per
line) and through `Engine.call_json`, each skipped with its reason while it
is not available.
"""

from __future__ import annotations

import json
import pathlib
import subprocess

import pytest

import ort_models as om
import ruvo_models as rm

LIB = om.real_library()

pytestmark = [pytest.mark.skipif(LIB is None, reason="the onnxruntime package is not installed")]

SPECIALS = {"cls": 2, "sep": 3, "mask": 4, "pad": 0, "mask_token": "[MASK]"}

VANT_DIRECT = {"strategy": "direct", "permuted": False, "rounds": 1, "handoff": False,
               "out_of_distribution": False, "cached": False}


class ToolBackend:
    """One `system1` process; each call is one step line and one reply line."""

    def __init__(self, path: str):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=om.clean_env())

    def call(self, op: str, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the system1 tool ended early"
        reply = json.loads(line)
        if isinstance(reply, dict) and set(reply) == {"error"}:
            raise ValueError(reply["error"])
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class EngineBackend:
    """The same calls as engine commands."""

    def __init__(self, kelavant):
        self.engine = kelavant.Engine()

    def call(self, op: str, **args):
        if op == "load":
            return json.loads(self.engine.call_json("load_ruvo", json.dumps(args)))
        if op == "stats":
            stats = json.loads(self.engine.call_json("stats", "{}"))
            return {"system1": stats["system1"], "experience_cases": stats["experience_cases"]}
        return json.loads(self.engine.call_json(op, json.dumps(args)))

    def close(self):
        pass


@pytest.fixture(params=["tool", "engine"])
def backend(request):
    if request.param == "tool":
        path = om.tool("system1")
        if path is None:
            pytest.skip("the system1 tool is not built (set KELAVANT_TOOLS_DIR)")
        b = ToolBackend(path)
    else:
        kelavant = pytest.importorskip("kelavant")
        b = EngineBackend(kelavant)
    yield b
    b.close()


def load(backend, tmp_path, cfg: dict | None = None, variant: str = "ok"):
    d = rm.make_ruvo_dir(tmp_path / "m", cfg=cfg if cfg is not None else {}, variant=variant)
    try:
        backend.call("load", dir=str(d), options={"ort_dylib": LIB})
    except ValueError as e:
        if "is not available in this build" in str(e):
            pytest.skip("the engine has no load_ruvo yet")
        raise
    return d


def assert_close(got, want, tol=1.5e-4, path="$"):
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), (path, got, want)
        for k in want:
            assert_close(got[k], want[k], tol, f"{path}.{k}")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), (path, got, want)
        for i, (g, w) in enumerate(zip(got, want)):
            assert_close(g, w, tol, f"{path}[{i}]")
    elif isinstance(want, float):
        assert isinstance(got, (int, float)) and abs(got - want) <= tol, (path, got, want)
    else:
        assert got == want, (path, got, want)


# ---- the reference ---------------------------------------------------------------------


def tokenizer(directory):
    from tokenizers import Tokenizer
    return Tokenizer.from_file(str(directory / rm.TOKENIZER))


def forward(tok, state, q: dict, cfg: dict):
    """The row of (state, q) and the graph's outputs for it."""
    row = rm.build_row(tok, state, q, cfg.get("max_len", 512), cfg.get("head_max_len", 192),
                       SPECIALS)
    return row, rm.graph_outputs(row["ids"], row["positions"], row["kind"])


def direct_answer(tok, state, q: dict, cfg: dict):
    row, out = forward(tok, state, q, cfg)
    t = rm.temperature(cfg, q["type"], len(out["logits"]))
    record = rm.answer(q, rm.softmax(out["logits"], t), out["act_probability"])
    record["vant"] = dict(VANT_DIRECT)
    return record, len(row["ids"])


def choice(labels: list[str], instructions: str = "pick one") -> dict:
    return {"type": "choice", "instructions": instructions, "criteria": labels}


def tournament_answer(tok, state, labels: list[str], cfg: dict, m: int = 16, f: int = 3):
    """The pipeline's answer with the defaults for a choice question with more
    than m options: groups, finalists (a knockout of at most min(f, size - 1)
    per group when the finalists would not shrink the candidates), then one
    final group with a forward and a reversed row averaged."""
    q = choice(labels)
    n = len(labels)
    candidates = list(range(n))
    rounds = 0
    tokens = 0
    while True:
        rounds += 1
        big = len(candidates) > m
        if big:
            g = -(-len(candidates) // m)
            c = -(-len(candidates) // g)
            groups = [candidates[i:i + c] for i in range(0, len(candidates), c)]
        else:
            groups = [candidates]
        probs = []
        for group in groups:
            sub = choice([labels[i] for i in group])
            row, out = forward(tok, state, sub, cfg)
            tokens += len(row["ids"])
            t = rm.temperature(cfg, "choice", len(group))
            p = rm.softmax(out["logits"], t)
            act = out["act_probability"]
            if not big:
                rev = choice([labels[i] for i in reversed(group)])
                rrow, rout = forward(tok, state, rev, cfg)
                tokens += len(rrow["ids"])
                rp = rm.softmax(rout["logits"], t)
                p = [p[i] / 2 + rp[len(group) - 1 - i] / 2 for i in range(len(group))]
                act = rout["act_probability"]
            probs.append(p)
        if big:
            def finalists(keep):
                nxt = []
                for group, p in zip(groups, probs):
                    order = sorted(range(len(group)), key=lambda i: -p[i])
                    nxt += [group[i] for i in order[:keep(len(group))]]
                return sorted(set(nxt))

            nxt = finalists(lambda size: max(f, 1))
            if len(nxt) >= len(candidates):
                nxt = finalists(lambda size: min(max(f, 1), size - 1) if size >= 2 else size)
            candidates = nxt
            continue
        full = [0.0] * n
        for i, c in enumerate(candidates):
            full[c] = probs[0][i]
        record = rm.answer(q, full, act)
        record["confidence"] = rm.r4(rm.confidence([full[c] for c in candidates]))
        record["vant"] = {"strategy": "tournament", "permuted": True, "rounds": rounds,
                          "handoff": False, "out_of_distribution": False, "cached": False,
                          "shortlist": [labels[c] for c in candidates]}
        return record, tokens


QUESTIONS = {
    "team": choice(["w0", "w1", "w2", "w3"], "which team handles this"),
    "rate": {"type": "score", "instructions": "rate it", "criteria": ["no", "yes", "w5"]},
    "holds": {"type": "noul", "instructions": "is it so"},
}


# ---- decisions ---------------------------------------------------------------------------


def test_direct_decisions_match_the_reference(backend, tmp_path):
    cfg = {"max_len": 64, "temperature": [1.5, 0.8, 2.0]}
    d = load(backend, tmp_path, cfg)
    tok = tokenizer(d)
    for state in ["hello w1 w2 w3", ["hi", "hello w4"], {"role": "user", "content": "w7"}]:
        got = backend.call("decide", state=state, questions=QUESTIONS, options={"cache": False})
        answers, tokens = {}, 0
        for qid, q in QUESTIONS.items():
            answers[qid], n = direct_answer(tok, state, q, cfg)
            tokens += n
        assert_close(got, {"mode": "vant", "answers": answers,
                           "usage": {"input_tokens": tokens, "output_tokens": 0}})
        # Apart from "vant" and "mode", a direct decision is a plain prediction.
        predicted = backend.call("predict", state=state, questions=QUESTIONS)
        for qid in QUESTIONS:
            got["answers"][qid].pop("vant")
        assert got["answers"] == predicted["answers"]


def test_batches_share_rounds_and_repeat_from_the_cache(backend, tmp_path):
    load(backend, tmp_path)
    states = ["w1 w2", "w3", ["hi", "w4 w5"]]
    first = backend.call("decide_batch", states=states, questions=QUESTIONS)
    assert backend.call("stats")["system1"] == {
        "decisions": 9, "cache_hits": 0, "rows_scored": 9, "forward_rounds": 1,
        "script_gated": 0}
    second = backend.call("decide_batch", states=states, questions=QUESTIONS)
    for a, b in zip(first, second):
        assert b["usage"] == {"input_tokens": 0, "output_tokens": 0}
        for qid in QUESTIONS:
            assert b["answers"][qid]["vant"]["cached"] is True
            b["answers"][qid]["vant"]["cached"] = False
            assert b["answers"][qid] == a["answers"][qid]
    assert backend.call("stats")["system1"] == {
        "decisions": 18, "cache_hits": 9, "rows_scored": 9, "forward_rounds": 1,
        "script_gated": 0}


def test_tournament_matches_the_reference(backend, tmp_path):
    d = load(backend, tmp_path)
    labels = [f"w{i}" for i in range(40)]
    state = "pick w5 or w30"
    got = backend.call("decide", state=state, questions={"q": choice(labels)})
    want, tokens = tournament_answer(tokenizer(d), state, labels, {})
    assert_close(got, {"mode": "vant", "answers": {"q": want},
                       "usage": {"input_tokens": tokens, "output_tokens": 0}})
    assert backend.call("stats")["system1"]["forward_rounds"] == 2


@pytest.mark.parametrize("m,f", [(2, 3), (3, 3), (3, 5), (4, 1)])
def test_tournament_of_small_passes_matches_the_reference(backend, tmp_path, m, f):
    d = load(backend, tmp_path)
    labels = [f"w{i}" for i in range(12)]
    state = "pick w5 or w30"
    got = backend.call("decide", state=state, questions={"q": choice(labels)},
                       options={"max_options_per_pass": m, "finalists_per_group": f})
    want, tokens = tournament_answer(tokenizer(d), state, labels, {}, m, f)
    assert_close(got, {"mode": "vant", "answers": {"q": want},
                       "usage": {"input_tokens": tokens, "output_tokens": 0}})


def test_rows_of_one_option_fail(backend, tmp_path):
    load(backend, tmp_path)
    with pytest.raises(ValueError) as e:
        backend.call("decide", state="x", questions={"q": choice(["w0", "w1"])},
                     options={"max_options_per_pass": 1})
    assert str(e.value).startswith('invalid input: question "q": max_options_per_pass 1 ')
    one = backend.call("decide", state="x", questions={"q": choice(["w0"])},
                       options={"max_options_per_pass": 1})
    assert one["answers"]["q"]["choice"] == "w0"


def test_script_gate_of_an_english_only_model(backend, tmp_path):
    load(backend, tmp_path, {"encoder": "ModernBERT-base"})
    got = backend.call("decide", state="Привет, как у тебя дела?", questions=QUESTIONS)
    gate = {"handoff": True, "out_of_distribution": True, "strategy": "script_gate",
            "reason": "cyrillic script: this checkpoint reads English/Latin text only"}
    assert got["answers"]["holds"] == {"type": "noul", "noul": None, "confidence": 0.0,
                                       "action": {"act_probability": 0.0}, "vant": gate}
    assert got["answers"]["team"]["probabilities"] == {"w0": 0.25, "w1": 0.25, "w2": 0.25,
                                                       "w3": 0.25}
    assert got["usage"] == {"input_tokens": 0, "output_tokens": 0}
    assert backend.call("stats")["system1"]["script_gated"] == 3
    direct = backend.call("decide", state="Привет", questions=QUESTIONS,
                          options={"script_gate": False})
    assert direct["answers"]["holds"]["vant"]["strategy"] == "direct"


def test_markers_that_do_not_fit(backend, tmp_path):
    load(backend, tmp_path, {"max_len": 20})
    with pytest.raises(ValueError) as e:
        backend.call("decide", state="x", questions={"q": choice([f"w{i}" for i in range(12)])})
    assert "option markers fit in max_len=20 (set max_options_per_pass to shortlist)" in str(e.value)
    assert str(e.value).startswith('invalid input: question "q": only ')


# ---- experience --------------------------------------------------------------------------

PAIR = {"q": choice(["w0", "w1"])}
CATS = [f"w{i} w{i + 1}" for i in range(8)]


def test_learned_votes_override_the_model(backend, tmp_path):
    load(backend, tmp_path)
    before = backend.call("decide", state="w9 w10", questions=PAIR)
    # The graph favours later markers: the model says w1.
    assert before["answers"]["q"]["choice"] == "w1"
    # Ten cases of the state labelled w0 and ten of another labelled w1: each
    # case's neighbours name its label, where one label alone scores half.
    states = ["w9 w10"] * 10 + ["w2"] * 10
    learned = backend.call("learn", states=states, questions=PAIR,
                           labels=[{"q": "w0"}] * 10 + [{"q": "w1"}] * 10)
    assert learned == {"stored": {"q": 20}, "trust": {"q": 1.0}}
    assert backend.call("stats")["experience_cases"] == 20
    after = backend.call("decide", state="w9 w10", questions=PAIR)["answers"]["q"]
    assert after["choice"] == "w0"
    assert after["vant"]["experience"] == {"neighbors": 8, "memory_top": 0, "memory_top_p": 1.0,
                                           "effective_weight": 2.0, "override": True,
                                           "memory_first": False}
    backend.call("forget")
    assert backend.call("stats")["experience_cases"] == 0
    again = backend.call("decide", state="w9 w10", questions=PAIR)["answers"]["q"]
    assert again["vant"]["cached"] is True and again["choice"] == "w1"


@pytest.mark.parametrize("labels", [["w0"] * 8, ["w0"] * 7 + ["w1"]],
                         ids=["one label", "seven and one"])
def test_a_vote_no_better_than_the_most_frequent_label_never_overrides(backend, tmp_path, labels):
    # The model prefers w1 by far; every stored case of other states agrees
    # on w0, as always answering w0 would: the memory tells the states
    # nothing, and the model's answer stands.
    load(backend, tmp_path)
    options = {"experience_below_margin": 0.0}
    learned = backend.call("learn", states=CATS, questions=PAIR, labels=[{"q": l} for l in labels])
    assert learned["trust"] == {"q": 0.0}
    for state in ("w9 w10", "zzzz qqqq", CATS[0]):
        answer = backend.call("decide", state=state, questions=PAIR, options=options)["answers"]["q"]
        assert answer["choice"] == "w1", state
        assert answer["vant"]["experience"]["override"] is False, state


@pytest.mark.parametrize("options, choice, weight", [({}, "w0", 2.0),
                                                     ({"experience_auto_trust": True}, "w1", 0.0)],
                         ids=["auto trust off", "auto trust on"])
def test_a_memory_of_one_label_takes_over_the_mixed_answers_unless_trust_weighs_it(
        backend, tmp_path, options, choice, weight):
    # The model's margin here is below "experience_below_margin", so its
    # answers are mixed; the vote, all w0, has no similarity floor.
    load(backend, tmp_path)
    learned = backend.call("learn", states=CATS, questions=PAIR, labels=[{"q": "w0"}] * len(CATS))
    assert learned["trust"] == {"q": 0.0}
    for state in ("w9 w10", "zzzz qqqq", CATS[0]):
        model = backend.call("decide", state=state, questions=PAIR,
                             options={"experience_k": 0})["answers"]["q"]
        p = sorted(model["probabilities"].values())
        assert model["choice"] == "w1" and p[-1] - p[-2] < 0.5, state
        answer = backend.call("decide", state=state, questions=PAIR, options=options)["answers"]["q"]
        assert answer["choice"] == choice, state
        experience = answer["vant"]["experience"]
        assert experience["effective_weight"] == weight and experience["override"] is False, state


def test_calibration_lets_the_better_memory_decide_first(backend, tmp_path):
    load(backend, tmp_path)
    reply = backend.call("learn", states=CATS, questions=PAIR,
                         labels=[{"q": "w0"}] * len(CATS), calibrate=5)
    assert reply == {"stored": {"q": 8}, "trust": {"q": 0.0},
                     "calibration": {"q": {"ruvo_accuracy": 0.0, "ruvo_cases": 5,
                                           "memory_loo_accuracy": 1.0, "memory_k": 1,
                                           "memory_temperature": 0.02}}}
    options = {"experience_override_agree": 0, "experience_below_margin": 0.0}
    first = backend.call("decide", state="w9 w10", questions=PAIR, options=options)
    assert first["answers"]["q"]["choice"] == "w0"
    assert first["answers"]["q"]["vant"]["experience"]["memory_first"] is True
    never = dict(options, experience_memory_first_margin=-1.0)
    model = backend.call("decide", state="w9 w10", questions=PAIR, options=never)
    assert model["answers"]["q"]["choice"] == "w1"


def test_embed_returns_the_raw_pooled_vectors(backend, tmp_path):
    d = load(backend, tmp_path)
    tok = tokenizer(d)
    states = ["w1 w2", ["hi", "w3"]]
    got = backend.call("embed", states=states, questions=QUESTIONS)
    want = [[forward(tok, s, q, {})[1]["pooled"] for q in QUESTIONS.values()] for s in states]
    assert_close(got, want, 1e-3)
    assert backend.call("embed", states=[], questions=QUESTIONS) == []


# What a user is told to do, named in the README: the model table's "pooled" row.
NO_POOLED = ("model error: this model export has no `pooled` output; add a `pooled` output "
             "(float32, [rows, size]) to the ONNX graph, as the README's decision-model table "
             "describes")


def test_a_model_without_pooled_output(backend, tmp_path):
    load(backend, tmp_path, variant="no_pooled")
    with pytest.raises(ValueError) as e:
        backend.call("embed", states=["w1"], questions=PAIR)
    assert str(e.value) == NO_POOLED
    with pytest.raises(ValueError) as e:
        backend.call("learn", states=["w1"], questions=PAIR, labels=[{"q": "w0"}])
    assert str(e.value) == NO_POOLED + ", or load an embedder"
    readme = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    assert '| output | "pooled" (optional) | float32 | [rows, size]' in readme
    assert backend.call("stats")["experience_cases"] == 0
    assert backend.call("decide", state="w1", questions=PAIR)["answers"]["q"]["choice"] == "w1"


# ---- what a cached answer depends on ------------------------------------------------------


def test_a_cached_answer_is_what_computing_afresh_gives(backend, tmp_path):
    load(backend, tmp_path)
    state = "w9 w10"
    fresh = {"cache": False}

    def relearned(labels, options, **learn_args):
        # The same number of cases as before, so only their content differs.
        backend.call("forget")
        backend.call("learn", states=CATS, questions=PAIR, labels=[{"q": labels}] * len(CATS),
                     **learn_args)
        got = backend.call("decide", state=state, questions=PAIR, options=options)["answers"]["q"]
        want = backend.call("decide", state=state, questions=PAIR,
                            options=dict(options, **fresh))["answers"]["q"]
        return got, want

    before = backend.call("decide", state=state, questions=PAIR)["answers"]["q"]
    backend.call("learn", states=CATS, questions=PAIR, labels=[{"q": "w0"}] * len(CATS))
    first = backend.call("decide", state=state, questions=PAIR)["answers"]["q"]
    assert first["choice"] == "w0"
    got, want = relearned("w1", {})
    assert want["choice"] == "w1"
    assert got == want

    # A memory-first answer after "forget" cleared the calibration behind it.
    options = {"experience_override_agree": 0, "experience_below_margin": 0.0}
    relearned("w0", options, calibrate=5)
    got, want = relearned("w0", options)
    assert want["vant"]["experience"]["memory_first"] is False
    assert got == want
    # Answers that read no stored experience still come from the cache.
    backend.call("forget")
    plain = backend.call("decide", state=state, questions=PAIR)["answers"]["q"]
    assert plain["vant"]["cached"] is True
    plain["vant"]["cached"] = False
    assert plain == before


def test_vectors_of_a_replaced_embedder_are_never_compared(tmp_path):
    kelavant = pytest.importorskip("kelavant")
    import shutil
    ruvo = rm.make_ruvo_dir(tmp_path / "ruvo", cfg={})
    a = om.make_embedder_dir(tmp_path / "a", seed=7)["dir"]
    b = om.make_embedder_dir(tmp_path / "b", seed=11)["dir"]
    a_again = shutil.copytree(a, tmp_path / "a-copy")
    options = {"ort_dylib": LIB}

    def engine_with(*embedders):
        engine = kelavant.Engine()
        engine.call_json("load_ruvo", json.dumps({"dir": str(ruvo), "options": options}))
        for d in embedders:
            engine.call_json("load_embedder", json.dumps({"dir": str(d), "options": options}))
        return engine

    def decide(engine, state, **opts):
        args = {"state": state, "questions": PAIR, "options": dict(opts, cache=False)}
        return json.loads(engine.call_json("decide", json.dumps(args)))["answers"]["q"]

    def learn(engine):
        args = {"states": CATS, "questions": PAIR, "labels": [{"q": "w0"}] * len(CATS)}
        return json.loads(engine.call_json("learn", json.dumps(args)))

    state = "w3 w4 w5"
    only_b = engine_with(b)
    want_oos, want_plain = decide(only_b, state, oos_min_similarity=0.5), decide(only_b, state)

    engine = engine_with(a)
    decide(engine, state, oos_min_similarity=0.5)  # label vectors of A
    learn(engine)  # text experience of A
    a_oos, a_plain = decide(engine, state, oos_min_similarity=0.5), decide(engine, state)
    assert "experience" in a_plain["vant"]
    assert a_oos["vant"]["max_similarity"] != want_oos["vant"]["max_similarity"]

    engine.call_json("load_embedder", json.dumps({"dir": b, "options": options}))
    assert decide(engine, state, oos_min_similarity=0.5) == want_oos
    assert decide(engine, state) == want_plain
    assert learn(engine)["stored"] == {"q": len(CATS)}

    # The same model files (from another directory) keep what A made.
    engine.call_json("load_embedder", json.dumps({"dir": str(a_again), "options": options}))
    assert decide(engine, state, oos_min_similarity=0.5) == a_oos
    assert decide(engine, state) == a_plain
    assert learn(engine)["stored"] == {"q": 2 * len(CATS)}
