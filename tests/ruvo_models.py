"""Tiny decision-model directories for the tests, and a reference of what the
engine must compute with them.

A directory holds "rl_agent_config.json", a word-level "tokenizer.json" built
with the `tokenizers` package, optionally "tokenizer_config.json", and a
deterministic ONNX graph built with onnx.helper whose outputs are simple
per-row functions of its inputs, so that numpy can say what every logit must
be whatever the chunking and padding of a run.

The reference side rebuilds model rows (the header, the option markers under
the head budget, the state content, the cut to max_len) with the `tokenizers`
package as the encoder, and the answer records of plain prediction.
"""

from __future__ import annotations

import json
import math
import pathlib

import numpy as np

RAW_CFG = "rl_agent_config.json"
TOKENIZER = "tokenizer.json"
TOKENIZER_CONFIG = "tokenizer_config.json"
MODEL = "model.onnx"

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "<pad>", "<s>"]
WORDS = (["choice", "score", "noul", "question", ":", "false", "true", "no", "yes", ",",
          "the", "statement", "does", "not", "hold", "holds", "level", "is", "it", "so",
          "pick", "one", "rate", "which", "team", "handles", "this", "refund", "money",
          "back", "billing", "bug", "hi", "hello", "[", "]", "\"", "{", "}", "content",
          "role", "user"]
         + [f"w{i}" for i in range(60)] + [str(i) for i in range(40)])


# ---- tokenizer ----------------------------------------------------------------------


def word_tokenizer(mask: bool = True, truncation: int | None = None):
    """A word-level tokenizer: the special tokens (ids 0..6, [MASK] left out when
    `mask` is false) as added special tokens, then WORDS; unknown words are
    [UNK]. Whitespace pre-tokenizer (words and punctuation runs), a BERT
    post-processor (which encoding without special tokens must leave out)."""
    from tokenizers import Tokenizer, models, pre_tokenizers, processors

    specials = [s for s in SPECIALS if mask or s != "[MASK]"]
    vocab = {s: i for i, s in enumerate(specials)}
    for w in WORDS:
        vocab.setdefault(w, len(vocab))
    tok = Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    tok.post_processor = processors.BertProcessing(("[SEP]", vocab["[SEP]"]),
                                                   ("[CLS]", vocab["[CLS]"]))
    tok.add_special_tokens(specials)
    if truncation is not None:
        tok.enable_truncation(truncation)
    return tok


# ---- the decision graph --------------------------------------------------------------

VARIANTS = ("ok", "no_pooled", "no_logits", "no_act", "no_qtype", "int_logits", "act_rank1",
            "act_empty")


def decision_graph(path: pathlib.Path, variant: str = "ok") -> None:
    """Writes the decision graph. Per row b and marker m (float32 throughout):

        logits[b, m] = pos * 0.25 + qtype * 0.5 + ids[pos] * 0.01 + idsum * 0.001
                       + (mask - 1) * 1000
        act_logits[b] = [len * 0.1, 1.0]
        pooled[b] = [len, idsum, qtype]

    with pos = marker_pos[b, m], mask = marker_mask[b, m], len the number of
    real ids (attention mask 1) and idsum their sum. Nothing depends on the
    padding, so every row's outputs are known from the row alone.

    variant: "ok"; "no_pooled"; "no_logits" / "no_act" (the head is called
    something else); "no_qtype" (the graph has no qtype input); "int_logits"
    (logits as 64-bit integers); "act_rank1" (act_logits of shape [B]);
    "act_empty" (act_logits of shape [B, 0]).
    """
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    assert variant in VARIANTS, variant
    f32 = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.float32), name)  # noqa
    i64 = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)  # noqa
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["B", "L"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["B", "L"]),
        helper.make_tensor_value_info("marker_pos", TensorProto.INT64, ["B", "M"]),
        helper.make_tensor_value_info("marker_mask", TensorProto.BOOL, ["B", "M"]),
    ]
    if variant != "no_qtype":
        inputs.append(helper.make_tensor_value_info("qtype", TensorProto.INT64, ["B"]))
    inits = [f32("c025", 0.25), f32("c05", 0.5), f32("c001", 0.01), f32("c0001", 0.001),
             f32("c1000", 1000.0), f32("c01", 0.1), f32("c0", 0.0), f32("c1", 1.0),
             i64("ax1", [1]), i64("s0", [0])]
    n = helper.make_node
    nodes = [
        n("Cast", ["marker_pos"], ["posf"], to=TensorProto.FLOAT),
        n("Mul", ["posf", "c025"], ["t1"]),
        n("GatherElements", ["input_ids", "marker_pos"], ["g"], axis=1),
        n("Cast", ["g"], ["gf"], to=TensorProto.FLOAT),
        n("Mul", ["gf", "c001"], ["t3"]),
        n("Mul", ["input_ids", "attention_mask"], ["real_ids"]),
        n("ReduceSum", ["real_ids", "ax1"], ["rs"], keepdims=1),
        n("Cast", ["rs"], ["rsf"], to=TensorProto.FLOAT),
        n("Mul", ["rsf", "c0001"], ["t4"]),
        n("Cast", ["marker_mask"], ["mm"], to=TensorProto.FLOAT),
        n("Sub", ["mm", "c1"], ["pen"]),
        n("Mul", ["pen", "c1000"], ["t5"]),
        n("ReduceSum", ["attention_mask", "ax1"], ["att"], keepdims=1),
        n("Cast", ["att"], ["attf"], to=TensorProto.FLOAT),
        n("Mul", ["attf", "c01"], ["a0"]),
        n("Mul", ["attf", "c0"], ["zero"]),
        n("Add", ["zero", "c1"], ["a1"]),
    ]
    if variant == "no_qtype":
        nodes += [n("Mul", ["attf", "c0"], ["q2"])]
    else:
        nodes += [n("Cast", ["qtype"], ["qf"], to=TensorProto.FLOAT),
                  n("Unsqueeze", ["qf", "ax1"], ["q2"])]
    nodes += [
        n("Mul", ["q2", "c05"], ["t2"]),
        n("Add", ["t1", "t2"], ["s12"]),
        n("Add", ["s12", "t3"], ["s123"]),
        n("Add", ["s123", "t4"], ["s1234"]),
        n("Add", ["s1234", "t5"], ["logits_f"]),
        n("Concat", ["a0", "a1"], ["act_f"], axis=1),
        n("Concat", ["attf", "rsf", "q2"], ["pooled_f"], axis=1),
    ]
    logits_name = "scores" if variant == "no_logits" else "logits"
    act_name = "act_scores" if variant == "no_act" else "act_logits"
    if variant == "int_logits":
        nodes.append(n("Cast", ["logits_f"], [logits_name], to=TensorProto.INT64))
        logits_out = helper.make_tensor_value_info(logits_name, TensorProto.INT64, ["B", "M"])
    else:
        nodes.append(n("Identity", ["logits_f"], [logits_name]))
        logits_out = helper.make_tensor_value_info(logits_name, TensorProto.FLOAT, ["B", "M"])
    if variant == "act_rank1":
        nodes.append(n("ReduceSum", ["act_f", "ax1"], [act_name], keepdims=0))
        act_out = helper.make_tensor_value_info(act_name, TensorProto.FLOAT, ["B"])
    elif variant == "act_empty":
        nodes.append(n("Slice", ["act_f", "s0", "s0", "ax1"], [act_name]))
        act_out = helper.make_tensor_value_info(act_name, TensorProto.FLOAT, ["B", 0])
    else:
        nodes.append(n("Identity", ["act_f"], [act_name]))
        act_out = helper.make_tensor_value_info(act_name, TensorProto.FLOAT, ["B", 2])
    outputs = [logits_out, act_out]
    if variant != "no_pooled":
        nodes.append(n("Identity", ["pooled_f"], ["pooled"]))
        outputs.append(helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["B", 3]))
    graph = helper.make_graph(nodes, "tiny_decision_model", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def graph_outputs(ids: list[int], positions: list[int], kind: int) -> dict:
    """What decision_graph gives one row ("ok" variant): its logits at its own
    positions, its act probability and its pooled vector."""
    f = np.float32
    idsum = f(sum(ids))
    length = f(len(ids))
    logits = []
    for p in positions:
        t1 = f(p) * f(0.25)
        t2 = f(kind) * f(0.5)
        t3 = f(ids[p]) * f(0.01)
        t4 = idsum * f(0.001)
        t5 = (f(1.0) - f(1.0)) * f(1000.0)
        logits.append(float((((t1 + t2) + t3) + t4) + t5))
    a0 = float(length * f(0.1))
    act = softmax([a0, 1.0], 1.0)[0]
    return {"logits": logits, "pooled": [float(length), float(idsum), float(kind)],
            "act_probability": act}


# ---- directories -----------------------------------------------------------------------


def make_ruvo_dir(directory: pathlib.Path, *, cfg: dict | str | None = None,
                  variant: str = "ok", tokenizer: str | None = "ok",
                  tokenizer_config: dict | str | None = None, model_name: str = MODEL,
                  truncation: int | None = None) -> pathlib.Path:
    """A model directory. cfg: the configuration as a dict (written as JSON) or
    as raw text; None leaves the file out. tokenizer: "ok", "no_mask", "broken"
    (not JSON) or None (left out). tokenizer_config likewise (dict or text)."""
    directory.mkdir(parents=True, exist_ok=True)
    if cfg is not None:
        (directory / RAW_CFG).write_text(cfg if isinstance(cfg, str) else json.dumps(cfg),
                                         encoding="utf-8")
    if tokenizer == "ok":
        word_tokenizer(truncation=truncation).save(str(directory / TOKENIZER))
    elif tokenizer == "no_mask":
        word_tokenizer(mask=False).save(str(directory / TOKENIZER))
    elif tokenizer == "broken":
        (directory / TOKENIZER).write_text('{"model": ', encoding="utf-8")
    if tokenizer_config is not None:
        text = (tokenizer_config if isinstance(tokenizer_config, str)
                else json.dumps(tokenizer_config))
        (directory / TOKENIZER_CONFIG).write_text(text, encoding="utf-8")
    if variant is not None:
        decision_graph(directory / model_name, variant)
    return directory


# ---- the reference: rows and answers -------------------------------------------------


def write_py(value) -> str:
    return json.dumps(value, ensure_ascii=False)


def text_of(value) -> str:
    return value if isinstance(value, str) else write_py(value)


def option_texts(q: dict) -> list[str]:
    kind = q["type"]
    crit = q.get("criteria")
    if kind == "choice":
        if isinstance(crit, list):
            return [text_of(c) for c in crit]
        out = []
        for label, d in crit.items():
            out.append(label if d is None or d == "" else f"{label}: {text_of(d)}")
        return out
    if kind == "score":
        return [f"level {i}: {text_of(d)}" for i, d in enumerate(crit)]
    labels = q.get("labels") or {"false": "false", "true": "true"}
    descs = {k.lower(): v for k, v in (crit or {}).items()}
    f = descs.get("false")
    t = descs.get("true")
    f = "no, the statement does not hold" if f is None or f == "" else text_of(f)
    t = "yes, the statement holds" if t is None or t == "" else text_of(t)
    return [f"{labels['false'].strip()}: {f}", f"{labels['true'].strip()}: {t}"]


KIND = {"choice": 0, "score": 1, "noul": 2}


def build_row(tok, state, q: dict, max_len: int, head_max_len: int, specials: dict) -> dict:
    """The model row of (state, question), built with the reference tokenizer."""
    mask_text = specials["mask_token"]

    def enc(text: str) -> list[int]:
        return tok.encode(text, add_special_tokens=False).ids

    def unmask(text: str) -> str:
        return text.replace(mask_text, " ") if mask_text else text

    instructions = text_of(q["instructions"])
    header = enc(f"{q['type']} question: {unmask(instructions)}")
    markers = [[specials["mask"]] + enc(" " + unmask(o))[:48] for o in option_texts(q)]
    rem = head_max_len - sum(len(m) for m in markers)
    if rem <= 15:
        cap = max((head_max_len - 16) // max(len(markers), 1), 4)
        markers = [m[:cap] for m in markers]
        rem = head_max_len - sum(len(m) for m in markers)
    header = header[:min(len(header), max(8, rem))]
    row = [specials["cls"]] + header + [specials["sep"]]
    positions = []
    for m in markers:
        positions.append(len(row))
        row += m
    row.append(specials["sep"])
    content = enc(unmask(text_of(state)))
    room = max(max_len - len(row) - 1, 0)
    take = min(room, len(content))
    if take:
        row += content[-take:] if isinstance(state, list) else content[:take]
    row.append(specials["sep"])
    row = row[:max_len]
    return {"ids": row, "positions": [p for p in positions if p < max_len],
            "kind": KIND[q["type"]], "options": len(markers)}


def softmax(logits: list[float], t: float) -> list[float]:
    z = [x / t for x in logits]
    m = max(z) if z else 0.0
    e = [math.exp(x - m) for x in z]
    s = sum(e)
    return [x / s for x in e]


def confidence(p: list[float]) -> float:
    if len(p) < 2:
        return 1.0
    s = sum(x * math.log(min(max(x, 1e-12), 1.0)) for x in p)
    return min(max(1 + s / math.log(len(p)), 0.0), 1.0)


def r4(x: float) -> float:
    y = x * 10000
    return math.copysign(math.floor(abs(y) + 0.5), y) / 10000


def temperature(cfg: dict, kind: str, n: int) -> float:
    def clamp(t):
        return min(max(t, 0.5), 5.0) if math.isfinite(t) else 1.0
    bin_ = "2" if n <= 2 else "3-5" if n <= 5 else "6-10" if n <= 10 else "11+"
    by = cfg.get("temperature_by_options", {})
    key = f"{kind}:{bin_}"
    if key in by:
        return clamp(by[key])
    heads = cfg.get("temperature", [])
    i = KIND[kind]
    return clamp(heads[i]) if i < len(heads) else 1.0


def answer(q: dict, p: list[float], act: float) -> dict:
    c = r4(confidence(p))
    action = {"act_probability": r4(act)}
    if q["type"] == "choice":
        crit = q["criteria"]
        labels = [text_of(c) for c in crit] if isinstance(crit, list) else list(crit)
        best = 0
        for i in range(1, len(p)):
            if p[i] >= p[best]:
                best = i
        probs = {}
        for i in range(min(len(p), len(labels))):
            probs[labels[i]] = r4(p[i])
        return {"type": "choice", "choice": labels[best], "probabilities": probs,
                "confidence": c, "action": action}
    if q["type"] == "score":
        return {"type": "score", "score": r4(sum(i * x for i, x in enumerate(p))),
                "legend": {str(i): d for i, d in enumerate(q["criteria"])},
                "probabilities": {str(i): r4(x) for i, x in enumerate(p)},
                "confidence": c, "action": action}
    qv = p[1] if len(p) >= 2 else 0.5
    return {"type": "noul", "noul": r4(qv), "confidence": r4(max(qv, 1 - qv)), "action": action}


def predict_reference(directory: pathlib.Path, cfg: dict, state, questions: dict,
                      specials: dict) -> dict:
    """The "predict" reply the engine must give with decision_graph ("ok")."""
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(str(directory / TOKENIZER))
    max_len = cfg.get("max_len", 512)
    head_max_len = cfg.get("head_max_len", 192)
    answers = {}
    tokens = 0
    for qid, q in questions.items():
        row = build_row(tok, state, q, max_len, head_max_len, specials)
        tokens += len(row["ids"])
        out = graph_outputs(row["ids"], row["positions"], row["kind"])
        t = temperature(cfg, q["type"], len(out["logits"]))
        answers[qid] = answer(q, softmax(out["logits"], t), out["act_probability"])
    return {"mode": "vant-ruvo-onnx", "answers": answers,
            "usage": {"input_tokens": tokens, "output_tokens": 0}}
