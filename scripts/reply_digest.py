"""Digests of the engine's replies, to show that a change keeps every reply byte for byte.

    PYTHON scripts/reply_digest.py [--dump FILE]
    PYTHON scripts/reply_digest.py --compare BASE.jsonl OTHER.jsonl

The first form builds engines over fixed fixtures with the `kelavant` that PYTHON
imports, sends every command of the engine's table of commands (core/engine.cc, read by
tests/engine_commands.py) through `Engine.call_json` many times and prints one sha256
per command (over its arguments and replies, in call order), the number of calls
behind each, and a total over all calls; it refuses to run when the table has a command
that no fixture calls. Two builds that print the same lines gave the same bytes for
every call. `--dump FILE` also writes every call
as one JSON line, {"i", "fixture", "command", "args", "reply"}, or "error": [exception
type, message] in place of "reply" when the call raised; "args" and "reply" are the
texts sent and received, normalised as said below. The second form reads two such
dumps and reports the first call whose outcome differs, and how many differ per command.

Fixtures:
- memory engines over bench/corpus.py's passages (300 and 3000) in each format
  ("auto" mixes the three renderings within documents), with both cluster engines and
  "auto_density" on and off: ingest, ingest_batch, a re-ingest, hundreds of queries
  (single and three-word, substrings, stems, misspellings, ids, nonsense, odd text)
  at k 1, 5 and 60, contexts at several max_chars, traversals from several starts at
  several depths and limits, lumenweave searches, density, a snapshot restored into a
  fresh engine, ensure_density, clear;
- argument checks on a small hand-written memory: missing keys, wrong types, the
  optional-integer rules, whole arguments values that are not objects, unparsable
  argument text, unknown methods, the binding's TypeErrors, construction errors;
- model commands (when the onnxruntime package is installed) with the tests'
  builders, tests/ruvo_models.py and tests/ort_models.py: decisions over many
  states, questions and options, batches, predictions, pooled vectors, learning and
  calibration, forgetting, model replacement, dense retrieval with tiny sentence
  encoders, grounding styles of decide_with_memory, and, when its packages are
  installed, the real sentence encoder that tests/test_embedder.py assembles.
The arguments of every call depend on the fixtures alone, never on an earlier reply,
so two dumps line up call for call. The one exception is restoring a snapshot reply,
whose "args" in the dump read {"snapshot":@N}, N being the "i" of that snapshot call.
The "inputs" line is a digest of the arguments alone: it differs only when the
fixtures do (another version of this script, of bench/corpus.py or of the standard
library the corpus is drawn from).

Normalisation, of what was seen to differ between runs of one build and nothing else
(the dump holds the normalised texts):
- Paths: the temporary directory of the model fixtures (in "dir" of "stats", in load
  arguments and error texts) is written $TMP, the onnxruntime package's library $ORT_LIB.
- "lumenweave_search": the view it searches comes from a clusterer whose hash maps are
  seeded from the system's random source, so the grouping of nodes into blocks, the
  block order and the numbers in block names change from call to call. Its reply is
  digested as the sorted distinct node objects that match the query themselves, and the
  sorted distinct block frames (a block with "name" and "nodes" as "#").
- Memories built with "cluster_engine" "lumen_weave" take their blocks from that
  clusterer. In their replies the block-derived parts read "#": a hit's "block", a
  query's "blocks" list, "blocks" counts (stats, ingest and density reports) and
  "singleton_block_ratio"; the block lines of a context ("[C - ...] related: ...") are
  dropped. Everything else, hits, scores and stages included, is compared as it is.
There are no clock readings in replies (the engine's timings go to standard error, and
only under KELAVANT_TIMING). The key order of a snapshot's "texts" and of the "stored"
and "trust" objects of "learn" may vary by contract, but was the same in every run of
this build, so it is compared as it is; should a change make it vary, the digest says so.

Model replies depend on the ONNX Runtime build as well as on kelavant: compare builds
with the same onnxruntime (the first line names it). The real sentence encoder runs
with one intra-op thread, so its vectors do not depend on the machine's core count.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import random
import re
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "bench"), str(REPO / "tests")]

import corpus  # noqa: E402
import kelavant  # noqa: E402
from engine_commands import command_names  # noqa: E402
from kelavant import Engine  # noqa: E402

# In name order, so that the digest's lines do not follow the order of the table.
COMMANDS = tuple(sorted(command_names()))
# Calls that are not one of the commands: call_json with a name that is none of them,
# call_json with arguments the binding refuses (TypeError, encoding errors), Engine
# construction, and the module's attributes (and the model parts that had to be left out).
OTHER_KINDS = ("(unknown method)", "(binding)", "(Engine)", "(module)")
SIZES = (300, 3000)
FORMATS = ("auto", "atf", "entity_tags", "text")
CLUSTERS = ("deterministic", "lumen_weave")


class Raw(str):
    """Argument text sent as it is, not JSON-encoded."""


# ---- what varies from run to run ---------------------------------------------------------

# Block-derived parts of replies: the hits' block names, the touched blocks, block
# counts and ratios, and the block lines of a context ("[name] related: labels" up to
# the escaped line end, read pairwise so that an escaped backslash is no line end).
BLOCK_NAME = re.compile(r'"block":"(?:[^"\\]|\\.)*"')
BLOCK_COUNT = re.compile(r'"(blocks|singleton_block_ratio)":(-?[0-9][0-9.eE+-]*|null)')
BLOCK_LINE = re.compile(r'\[C - [^\]]*\] related: (?:[^\\"]|\\[^n])*\\n')
BLOCK_LIST = '"blocks":['


def mask_blocks(reply: str) -> str:
    """The reply of a memory whose blocks come from the randomly seeded clusterer, with
    every block-derived part written as "#"; the other bytes stay as they are."""
    out, pos = [], 0
    while (start := reply.find(BLOCK_LIST, pos)) >= 0:
        value_start = start + len(BLOCK_LIST) - 1
        _, end = json.JSONDecoder().raw_decode(reply, value_start)
        out += [reply[pos:value_start], '"#"']
        pos = end
    reply = "".join(out) + reply[pos:]
    reply = BLOCK_NAME.sub('"block":"#"', reply)
    reply = BLOCK_COUNT.sub(lambda m: f'"{m.group(1)}":"#"', reply)
    return BLOCK_LINE.sub("", reply)


def canonical_lumenweave(reply: str, q: str) -> str:
    """A lumenweave search reply as what stays put: the distinct node objects that match
    the query themselves, and the distinct block frames (blocks without nodes, names
    masked), each sorted. The grouping of nodes into blocks, the block order and the
    numbers in block names follow randomly seeded hash maps."""
    blocks = json.loads(reply)
    if not isinstance(blocks, list):
        return reply
    needle = q.lower()
    nodes, frames = set(), set()
    for block in blocks:
        if not isinstance(block, dict):
            frames.add(json.dumps(block, ensure_ascii=False))
            continue
        for node in block.get("nodes", []):
            if not isinstance(node, dict):
                continue
            fields = [node.get(k) for k in ("name", "action", "id")]
            if any(isinstance(f, str) and needle in f.lower() for f in fields):
                nodes.add(json.dumps(node, ensure_ascii=False, separators=(",", ":")))
        frame = {k: ("#" if k in ("name", "nodes") else v) for k, v in block.items()}
        frames.add(json.dumps(frame, ensure_ascii=False, separators=(",", ":")))
    return json.dumps({"matching_nodes": sorted(nodes), "frames": sorted(frames)},
                      ensure_ascii=False, separators=(",", ":"))


class Recorder:
    """Sends calls, hashes what went in and came out, and writes the dump."""

    def __init__(self, dump):
        self.dump = dump
        self.kinds = {k: hashlib.sha256() for k in COMMANDS + OTHER_KINDS}
        self.counts = dict.fromkeys(self.kinds, 0)
        self.total = hashlib.sha256()
        self.inputs = hashlib.sha256()
        self.replacements: list[tuple[str, str]] = []
        self.fixture = ""
        self.random_blocks = False  # the current memory clusters with "lumen_weave"
        self.n = 0
        self.last = -1  # the "i" of the latest call

    def normalise(self, text: str) -> str:
        for old, new in self.replacements:
            text = text.replace(old, new)
        return text

    def record(self, kind: str, label: str, args: str, reply: str | None,
               error: tuple[str, str] | None) -> int:
        if reply is not None:
            reply = self.normalise(reply)
            if label == "lumenweave_search":
                sent = json.loads(args)
                q = sent.get("q") if isinstance(sent, dict) else None
                reply = canonical_lumenweave(reply, q if isinstance(q, str) else "")
            elif self.random_blocks:
                reply = mask_blocks(reply)
            outcome = "R" + reply
        else:
            error = (error[0], self.normalise(error[1]))
            outcome = f"E{error[0]}\x1f{error[1]}"
        args = self.normalise(args)
        head = f"{self.fixture}\x1f{label}\x1f{args}"
        line = (f"{head}\x1f{outcome}\x1e").encode("utf-8", "surrogatepass")
        self.kinds[kind].update(line)
        self.total.update(line)
        self.inputs.update((head + "\x1e").encode("utf-8", "surrogatepass"))
        self.counts[kind] += 1
        i = self.n
        self.n += 1
        if self.dump is not None:
            entry = {"i": i, "fixture": self.fixture, "command": label, "args": args}
            if reply is not None:
                entry["reply"] = reply
            else:
                entry["error"] = list(error)
            self.dump.write(json.dumps(entry, ensure_ascii=False) + "\n")
        return i

    def call(self, engine, method: str, args=None, *, shown: str | None = None):
        """One call_json; returns the parsed reply, or None when it raised."""
        if args is None:
            text = "{}"
        elif isinstance(args, Raw):
            text = str(args)
        else:
            text = json.dumps(args, ensure_ascii=False)
        kind = method if method in COMMANDS else "(unknown method)"
        try:
            reply = engine.call_json(method, text)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: BLE001 - the engine's fault type is not an Exception
            self.last = self.record(kind, method, shown or text, None, (type(e).__name__, str(e)))
            return None
        self.last = self.record(kind, method, shown or text, reply, None)
        return json.loads(reply)

    def invoke(self, kind: str, label: str, fn):
        """A call that is not one call_json with str arguments; returns its result or None."""
        try:
            result = fn()
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: BLE001
            self.record(kind, label, "", None, (type(e).__name__, str(e)))
            return None
        self.record(kind, label, "", result if isinstance(result, str) else repr(result), None)
        return result

    def engine(self, config=None):
        """An Engine built from config (a dict, or a Raw text); None when that fails."""
        text = "" if config is None else config if isinstance(config, Raw) else json.dumps(config)
        try:
            engine = Engine(text)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: BLE001
            self.record("(Engine)", "Engine", text, None, (type(e).__name__, str(e)))
            return None
        self.record("(Engine)", "Engine", text, "ok", None)
        return engine


# ---- the memory fixtures -------------------------------------------------------------


def auto_documents(items, per_doc: int = 100) -> list:
    """Documents in "auto" format: every other one mixes prose, tagged paragraphs and
    ATF sections (prose first, so that some stands before any heading), the others
    hold tagged paragraphs and prose only."""
    items = sorted(items, key=lambda p: p.module)
    docs = []
    for start in range(0, len(items), per_doc):
        group = items[start:start + per_doc]
        kinds = 3 if start // per_doc % 2 == 0 else 2
        parts = []
        for j, p in enumerate(group):
            if j % kinds == 0:
                parts.append(p.text)
            elif j % kinds == 1:
                parts.append(corpus.tagged_paragraph(p, p.module))
            else:
                parts.append(corpus.atf_section(p))
        docs.append({"format": "auto", "text": "\n\n".join(parts),
                     "source": f"{group[0].module} {start // per_doc}"})
    return docs


def derived_queries(items, seed: int) -> dict:
    """Queries for the stages that corpus.queries does not aim at."""
    rng = random.Random(f"digest-{seed}")
    words = sorted({w.lower() for p in items for w in corpus.WORD.findall(p.text)})
    long_words = [w for w in words if len(w) >= 8]
    substrings, stems = [], []
    for _ in range(30):
        w = rng.choice(long_words)
        i = rng.randrange(1, 3)
        substrings.append(w[i:i + rng.randrange(4, len(w) - i)])
        w = rng.choice(long_words)
        stems.append(rng.choice([w + "s", w + "ing", w + "ed", w + "ness", w[:-1], w[:-2],
                                 w.rstrip("s") + "es"]))
    sample = [items[rng.randrange(len(items))] for _ in range(12)]
    ids = ([p.id for p in sample[:4]] + ["F_" + p.id for p in sample[4:7]]
           + [p.id.upper() for p in sample[7:9]] + [p.module for p in sample[9:11]]
           + [p.owner or p.module for p in sample[11:]])
    mixed = [f"{a} {b}" for a, b in zip(corpus.queries(items, "one", 10, seed + 1),
                                        corpus.queries(items, "nomatch", 10, seed + 1))]
    mixed += [f"{a} {b}" for a, b in zip(corpus.queries(items, "misspelled", 10, seed + 1),
                                         corpus.queries(items, "three", 10, seed + 1))]
    odd = ["", " ", "the", "The THE the", "?!.,;", "naïve café résumé", "Привет мир",
           "日本語のテキスト", "x" * 300, " ".join(words[:: max(1, len(words) // 200)][:200]),
           "a_b_c", "\t\n", "default\u0000value", "emoji 🎉 test", "C++ / C# & SQL",
           "ﬁle ﬂag", "STRASSE straße", "İstanbul"]
    return {"substring": substrings, "stem": stems, "ids": ids, "mixed": mixed, "odd": odd}


def query_set(items, seed: int = 0) -> list:
    qs = []
    for kind, count in (("one", 40), ("three", 40), ("misspelled", 40), ("nomatch", 20)):
        qs += corpus.queries(items, kind, count, seed)
    for group in derived_queries(items, seed).values():
        qs += group
    return qs


def traverse_starts(items) -> list:
    rng = random.Random("digest-starts")
    sample = [items[rng.randrange(len(items))] for _ in range(4)]
    return ([sample[0].id, "F_" + sample[1].id, "F_" + sample[2].id.upper(),
             "D_" + sample[3].module.split(".")[0], "K_yield", "D_Return"]
            + corpus.queries(items, "three", 2, 7) + corpus.queries(items, "misspelled", 1, 7)
            + ["zzqxv", "", "F_nonexistent_record"])


def lumenweave_queries(items, small: bool) -> list:
    rng = random.Random("digest-lw")
    qs = corpus.queries(items, "one", 10, 3)
    qs += [items[rng.randrange(len(items))].id[:8] for _ in range(4)]
    qs += [items[rng.randrange(len(items))].module for _ in range(2)]
    qs += ["K_yield", "DEFAULT", "component", "function", "zzqxv"]
    if small:
        qs += ["", "F_"]
    return qs


def run_memory(rec: Recorder, config: dict, docs: list, items, small: bool) -> None:
    e = rec.engine(config)
    # The empty memory first.
    for method, args in (("stats", None), ("query", {"q": "default"}), ("density", None),
                         ("context", {"q": "default"}), ("traverse", {"start": "x"}),
                         ("lumenweave_search", {"q": ""}), ("snapshot", None)):
        rec.call(e, method, args)

    first = dict(docs[0])
    if first["format"] == "atf":
        first["format"] = {"atf": None}
    rec.call(e, "ingest", first)
    rec.call(e, "ingest_batch", {"docs": docs[1:-1]})
    rec.call(e, "ingest", docs[-1])
    rec.call(e, "stats")
    rec.call(e, "density")
    # The same document again: ATF records are replaced, passages keep their ids.
    rec.call(e, "ingest", docs[0])
    rec.call(e, "stats")

    qs = query_set(items)
    for i, q in enumerate(qs):
        rec.call(e, "query", {"q": q, "k": 5})
        if i % 4 == 0:
            rec.call(e, "query", {"q": q, "k": 1})
        if i % 10 == 0:
            rec.call(e, "query", {"q": q, "k": 60})
        if i % 25 == 0:
            rec.call(e, "query", {"q": q})
    for i, q in enumerate(qs[::9]):
        for max_chars in (None, 0, 80, 700, 5000):
            args = {"q": q} if max_chars is None else {"q": q, "max_chars": max_chars}
            rec.call(e, "context", args)
        if i % 3 == 0:
            rec.call(e, "context", {"q": q, "k": 1, "max_chars": 2000})
            rec.call(e, "context", {"q": q, "k": 20, "max_chars": 2000})
    for start in traverse_starts(items):
        for hops in (0, 1, 2, 3):
            rec.call(e, "traverse", {"start": start, "hops": hops})
        rec.call(e, "traverse", {"start": start})
        rec.call(e, "traverse", {"start": start, "hops": 2, "limit": 5})
        rec.call(e, "traverse", {"start": start, "hops": 4, "limit": 300 if small else 120})
    for q in lumenweave_queries(items, small):
        rec.call(e, "lumenweave_search", {"q": q})

    snapshot = rec.call(e, "snapshot")
    restored = rec.engine(config)
    rec.call(restored, "restore", Raw(json.dumps({"snapshot": snapshot})),
             shown=f'{{"snapshot":@{rec.last}}}')
    rec.call(restored, "stats")
    for q in qs[::15]:
        rec.call(restored, "query", {"q": q, "k": 5})
    rec.call(restored, "traverse", {"start": traverse_starts(items)[0]})
    rec.call(restored, "density")

    rec.call(e, "ensure_density")
    rec.call(e, "density")
    rec.call(e, "stats")
    rec.call(e, "clear")
    rec.call(e, "stats")
    rec.call(e, "query", {"q": qs[0]})
    rec.call(e, "snapshot")
    rec.call(e, "ingest", docs[0])
    rec.call(e, "query", {"q": qs[0]})


def memory_fixtures(rec: Recorder) -> None:
    for n in SIZES:
        items = corpus.passages(n)
        for fmt in FORMATS:
            docs = auto_documents(items) if fmt == "auto" else corpus.documents(items, fmt)
            for cluster in CLUSTERS:
                for auto_density in (True, False):
                    rec.fixture = f"memory n={n} {fmt} {cluster} auto_density={auto_density}"
                    rec.random_blocks = cluster == "lumen_weave"
                    config = {"cluster_engine": cluster, "auto_density": auto_density}
                    run_memory(rec, config, docs, items, n <= 300)
    rec.random_blocks = False
    # Density policies that make the density pass work harder or give up sooner.
    items = corpus.passages(300)
    for fmt in ("atf", "text"):
        docs = corpus.documents(items, fmt)
        for policy in ({"min_links_per_function": 4, "max_rounds": 5},
                       {"max_probes": 20, "probe_k": 1, "min_probe_recall": 1.0},
                       {"max_concept_df_ratio": 0.05, "max_isolated_functions": 3},
                       {"max_rounds": 0}):
            rec.fixture = f"density n=300 {fmt} {json.dumps(policy)}"
            e = rec.engine({"density": policy})
            rec.call(e, "ingest_batch", {"docs": docs})
            rec.call(e, "density")
            rec.call(e, "ensure_density")
            rec.call(e, "stats")
            rec.call(e, "query", {"q": "default value", "k": 5})


# ---- argument checks -------------------------------------------------------------------

ATF_DOC = """# Billing [ID: refund_order]
**Action:** Refund an order and return the money to the customer
**Input:** order_id, amount
**Logic:** check the payment, then reverse it
**Data:** orders; payments
**Access:** billing_api
**Events:** RefundIssued
**Links:** notify_customer
The refund is final once the payment provider confirms it.

## Notify [ID: notify_customer]
- **Action:** Send the customer an email about the refund
- **Data:** customers
- **Events:** EmailSent

## Ledger [ID: post_ledger]
- **Action:** Post the refund to the ledger
- **Input:** amount
- **Data:** ledger; payments
- **Links:** refund_order
"""

TAG_DOC = """(Component billing) (Function make_invoice) builds the (Data invoices) for each order \
through (Access billing_api) and raises (Event InvoiceFailed) when the total is negative.

(Function send_invoice) mails the (Data invoices) to the customer (Block mailing).

(Component shipping) (Function ship_order) books a courier for the (Data orders) and emits \
(Event Shipped)."""

TEXT_DOC = ("Customers can ask for a refund within thirty days. The money goes back to the card. "
            "Refunds of gift cards are not possible.\n\n"
            "Travel expenses are reimbursed monthly. Receipts must be attached. Hotel costs above "
            "the limit need approval. Taxis are fine at night. Flights are booked centrally.\n\n"
            + " ".join(f"Sentence number {i} talks about the café and naïve résumés."
                       for i in range(12))
            + "\n\nПолитика возврата: деньги возвращаются на карту.")

AUTO_DOC = f"{ATF_DOC}\n\n{TAG_DOC}\n\n{TEXT_DOC}"

ARG_CASES_QUERY = [
    Raw(""), Raw("   "), Raw("\u00a0\u3000\t"), [], "q", None, 5, {}, {"q": None}, {"q": 5},
    {"q": ["refund"]}, {"Q": "refund"}, Raw('{"q":"refund","q":"email"}'),
    {"q": "refund", "k": 3, "extra": 1},
] + [{"q": "refund", "k": k} for k in (0, 1, -1, 2.0, "3", None, 2**64 - 1, 2**64, 1e2, True,
                                      10**30, [], {})] + [
    Raw('{"q":"refund","k":5.0}'), Raw('{"q":"refund","k":1e1}'), Raw('{"q":"refund","k":-0}'),
    Raw('{"q":"refund","k":05}'),
]

ARG_CASES = {
    "context": [{}, {"q": None}, {"q": 3}, {"q": "refund", "k": 0}, {"q": "refund", "k": "2"}]
    + [{"q": "refund", "max_chars": m} for m in (0, 1, -1, 1.5, "10", None, 10**6, 2**64)],
    "traverse": [{}, [], {"start": 5}, {"start": None}, {"start": ""}, {"start": "F_nonexistent"},
                 {"start": "D_orders"}, {"start": "d_orders"}, {"start": "refund_order"},
                 {"start": "K_refund"}, {"start": "money back"}]
    + [{"start": "refund_order", "hops": h} for h in (-1, 2.0, None, 0, 10, "1")]
    + [{"start": "F_refund_order", "limit": n} for n in (0, 1, -1, "5", 2**64 - 1)],
    "lumenweave_search": [{}, {"q": None}, {"q": 1}, {"q": ""}, {"q": "REFUND"}, {"q": "d_orders"},
                          {"q": "component"}, {"q": "function"}, {"q": "EmailSent"},
                          {"q": "post the"}, {"q": "billing_api"}],
    "ingest": [{}, [], Raw('"text"'), {"text": None}, {"text": 5}, {"format": None, "text": "x"},
               {"format": "ATF", "text": "x"}, {"format": 5, "text": "x"},
               {"format": {"atf": 1}, "text": "x"}, {"format": ["atf"], "text": "x"},
               {"format": {"text": None, "atf": None}, "text": "x"}, {"format": "", "text": "x"},
               {"format": "text"}, {"text": "loose words", "source": 5},
               {"text": "more loose words", "source": None}, {"text": "source-less", "source": ""},
               {"text": "", "format": "text"}, {"text": "   \n\n  "},
               {"format": "auto", "text": AUTO_DOC, "source": "mixed doc"},
               {"format": "atf", "text": "Plain prose without any record in it."},
               {"format": "entity_tags", "text": "No tags here, only words."},
               {"format": {"entity_tags": None}, "text": TAG_DOC, "source": "tags again"},
               {"format": "text", "text": TEXT_DOC, "source": "policy"},
               Raw('{"text":"duplicate format","format":"text","format":"atf"}')],
    "ingest_batch": [{}, {"docs": None}, {"docs": {}}, {"docs": "x"}, {"docs": []},
                     {"docs": [{"text": "a"}, {"format": "text"}]}, {"docs": [5]},
                     {"docs": [{"text": "a", "format": None}]},
                     {"docs": [{"text": "a", "format": "nope"}]},
                     {"docs": [{"text": TEXT_DOC, "source": "s1"},
                               {"text": ATF_DOC, "format": "atf"}, {"text": TAG_DOC}]}],
    "restore": [{}, {"snapshot": None}, {"snapshot": {}}, {"snapshot": []}, {"snapshot": "x"},
                {"snapshot": {"version": 7}}, {"snapshot": {"atfs": {}}},
                {"snapshot": {"atfs": None}}, {"snapshot": {"links": [["a", "b", "c"]]}},
                {"snapshot": {"links": [["a", 1]]}}, {"snapshot": {"texts": []}},
                {"snapshot": {"texts": {"a": 1}}}, {"snapshot": {"concepts": None}},
                {"snapshot": {"atfs": [{"id": "x"}]}}],
    "decide": [{}, {"state": "x"}, {"state": "x", "questions": {}},
               {"state": "x", "questions": {}, "options": 5}, {"questions": {}}],
    "decide_batch": [{}, {"states": {}}, {"states": "x"}, {"states": []},
                     {"states": [], "questions": {}}],
    "decide_with_memory": [{}, {"state": "x"}, {"state": "refund", "questions": {}},
                           {"state": "x", "questions": {}, "style": "Passages"},
                           {"state": "x", "questions": {}, "style": "passages "},
                           {"state": "x", "questions": {}, "style": "pa\"ss\\ages\t\u0301\x01"},
                           {"state": "x", "questions": {}, "style": 5},
                           {"state": "x", "questions": {}, "options": []}],
    "predict": [{}, {"state": "x"}, {"state": "x", "questions": {}}],
    "learn": [{}, {"states": {}}, {"states": []}, {"states": [], "labels": {}},
              {"states": [], "labels": []}],
    "embed": [{}, {"states": {}}, {"states": []}],
    "forget": [{}, []],
    "embed_text": [{}, {"texts": [1]}, {"texts": "a"}, {"texts": None}, {"texts": ["a"]},
                   {"texts": []}],
    "load_ruvo": [{}, {"options": None, "dir": "x"}, {"dir": 5}, {"dir": None},
                  {"options": {"intra_threads": "x"}, "dir": "x"}, {"options": 5, "dir": "x"}],
    "load_embedder": [{}, {"options": None, "dir": "x"}, {"dir": 5},
                      {"options": [0, 1], "dir": "x"}],
}

# Commands without arguments ignore whatever arguments value they get.
ARGLESS = ("stats", "density", "snapshot", "decide_defaults", "ensure_density", "clear")
ANY_ARGS = [Raw("[]"), Raw("null"), Raw('"x"'), Raw("5"), {"x": 1}, Raw(""), Raw(" \n ")]

UNPARSABLE = [Raw("{"), Raw("[1,"), Raw('{"a":1,}'), Raw("{} x"), Raw("[" * 128 + "]" * 128),
              Raw("[" * 127 + "]" * 127), Raw("nul"), Raw("'x'"), Raw('{"a": NaN}'),
              Raw('"\\ud800"'), Raw("1e400"), Raw("\ufeff{}"), Raw('{"a":"\x01"}'),
              Raw('{"a":1}\u00a0'), Raw('{"q": "\\u00e9\\ud83c\\udf89"}')]


def fixture_gaps(commands) -> tuple[list[str], list[str]]:
    """The commands among `commands` that no argument fixture calls (each command has
    argument cases here, or takes no arguments), and the names the argument fixtures
    call as commands that are not among `commands`."""
    fixtured = ["query", *ARG_CASES, *ARGLESS]
    return [c for c in commands if c not in fixtured], [f for f in fixtured if f not in commands]


def check_fixtures(commands) -> None:
    """Refuses to run (exits with a message) unless the fixtures know exactly `commands`:
    the replies of a command without fixtures would go undigested."""
    missing, unknown = fixture_gaps(commands)
    problems = []
    if missing:
        problems.append(f"no fixture here calls the command(s) {', '.join(missing)}")
    if unknown:
        problems.append(f"the fixtures call {', '.join(unknown)}, which the engine lacks")
    if problems:
        sys.exit(f"reply_digest.py: {'; '.join(problems)}. The table of commands is in "
                 "core/engine.cc; give each command its argument cases in ARG_CASES (or ARGLESS) "
                 "and calls in the fixtures that fit it.")


def argument_fixtures(rec: Recorder) -> None:
    rec.fixture = "arguments"
    e = rec.engine({"auto_density": False})
    rec.call(e, "ingest", {"format": "atf", "text": ATF_DOC, "source": "billing"})
    rec.call(e, "ingest", {"format": "entity_tags", "text": TAG_DOC, "source": "tags"})
    for args in ARG_CASES_QUERY:
        rec.call(e, "query", args)
    for method, cases in ARG_CASES.items():
        target = e
        if method == "restore":
            target = rec.engine()
        for args in cases:
            rec.call(target, method, args)
            if method in ("ingest", "ingest_batch", "restore"):
                rec.call(target, "stats")
    # A restore of a hand-made snapshot that repeats a record id keeps both records.
    target = rec.engine()
    rec.call(target, "restore", {"snapshot": {
        "atfs": [{"id": "a", "action": "first", "input": [], "logic": "", "data_connections": ["d"],
                  "access": [], "events": []},
                 {"id": "a", "action": "second", "input": ["x"], "logic": "l",
                  "data_connections": [], "access": ["net"], "events": ["E"]}],
        "links": [["a", "b"]], "texts": {"a": "first text", "b": "second"},
        "concepts": [["a", "refund"]]}})
    for method, args in (("stats", None), ("snapshot", None), ("query", {"q": "second"}),
                         ("traverse", {"start": "a"}), ("lumenweave_search", {"q": ""})):
        rec.call(target, method, args)
    for method in ARGLESS:
        for args in ANY_ARGS:
            rec.call(e, method, args)
        rec.call(e, "ingest", {"format": "atf", "text": ATF_DOC})
    for method in ("Stats", " stats", "", "query ", "nope", "décide", "QUERY", "stats\x00"):
        rec.call(e, method, {"q": "refund"})
        rec.call(e, method, Raw("{"))
    for args in UNPARSABLE:
        rec.call(e, "stats", args)
        rec.call(e, "query", args)

    binding = [
        ("call_json(5, '{}')", lambda: e.call_json(5, "{}")),
        ("call_json('stats', 5)", lambda: e.call_json("stats", 5)),
        ("call_json(b'stats', '{}')", lambda: e.call_json(b"stats", "{}")),
        ("call_json('stats')", lambda: e.call_json("stats")),
        ("call_json()", lambda: e.call_json()),
        ("call_json(method='stats', args_json='{}')",
         lambda: e.call_json(method="stats", args_json="{}")),
        ("call_json(args_json='{}', method='stats')",
         lambda: e.call_json(args_json="{}", method="stats")),
        ("call_json('stats', '{}', 'x')", lambda: e.call_json("stats", "{}", "x")),
        ("call_json('stats', args='{}')", lambda: e.call_json("stats", args="{}")),
        ("call_json('stats', lone surrogate)", lambda: e.call_json("stats", '"\ud800"')),
        ("call_json(lone surrogate, '{}')", lambda: e.call_json("\ud800", "{}")),
        ("Engine.call_json(None, 'stats', '{}')", lambda: Engine.call_json(None, "stats", "{}")),
    ]
    for label, fn in binding:
        rec.invoke("(binding)", label, fn)
    constructions = [
        ("Engine()", lambda: Engine() and "ok"),
        ("Engine(config_json='{}')", lambda: Engine(config_json="{}") and "ok"),
        ("Engine(5)", lambda: Engine(5)),
        ("Engine(None)", lambda: Engine(None)),
        ("Engine('{}', 'x')", lambda: Engine("{}", "x")),
        ("Engine(config='{}')", lambda: Engine(config="{}")),
        ("Engine(lone surrogate)", lambda: Engine('{"x": "\ud800"}')),
        ("subclass Engine", lambda: type("Sub", (Engine,), {})),
        ("setattr Engine().x", lambda: setattr(Engine(), "x", 1)),
    ]
    for label, fn in constructions:
        rec.invoke("(Engine)", label, fn)
    for config in ("{", "[]", "null", "5", '"x"', "   ", "{} x",
                   '{"auto_density": true, "auto_density": false}', '{"cluster_engine": "louvain"}',
                   '{"cluster_engine": null}', '{"cluster_engine": "Deterministic"}',
                   '{"density": {"max_rounds": "x"}}', '{"density": null}', '{"density": []}',
                   '{"density": {"min_links_per_function": -1}}', '{"unknown": 1}',
                   '{"dense_min_similarity": "x"}', '{"dense_min_similarity": 2}',
                   '{"fuzzy_requires_dense": 1}', '{"auto_density": "yes"}', '{"ruvo_dir": 5}',
                   '{"ruvo": null}', '{"ruvo": 5}', '{"ruvo": {"intra_threads": -1}}',
                   '{"embedder_dir": []}', '{"density": {"probe_k": 1.5}}'):
        engine = rec.engine(Raw(config))
        if engine is not None:
            rec.call(engine, "stats")
    for label, fn in (("__version__", lambda: kelavant.__version__),
                      ("__all__", lambda: kelavant._kelavant.__all__),
                      ("Engine.__module__", lambda: Engine.__module__),
                      ("Engine.__qualname__", lambda: Engine.__qualname__),
                      ("Engine.__doc__", lambda: Engine.__doc__),
                      ("Engine.__text_signature__", lambda: Engine.__text_signature__),
                      ("call_json.__doc__", lambda: Engine.call_json.__doc__),
                      ("call_json.__text_signature__",
                       lambda: Engine.call_json.__text_signature__)):
        rec.invoke("(module)", label, fn)


# ---- the model fixtures -----------------------------------------------------------------


def choice(labels, instructions: str = "pick one") -> dict:
    return {"type": "choice", "instructions": instructions, "criteria": labels}


QUESTIONS = {
    "team": choice(["w0", "w1", "w2", "w3"], "which team handles this"),
    "rate": {"type": "score", "instructions": "rate it", "criteria": ["no", "yes", "w5"]},
    "holds": {"type": "noul", "instructions": "is it so"},
}
PAIR = {"q": choice(["w0", "w1"])}
BIG = {"q": choice([f"w{i}" for i in range(40)])}
RICH = {
    "desk": {"type": "choice", "instructions": "which team handles this",
             "criteria": {"refund": "money back", "billing": "billing bug", "hello": "",
                          "w7": None}},
    "sure": {"type": "noul", "instructions": "the statement holds",
             "criteria": {"true": "yes it does", "false": ""}, "labels": {"false": "no",
                                                                           "true": "yes"}},
    "level": {"type": "score", "instructions": "rate the money",
              "criteria": ["none", "little", "some", "much", {"w9": "w10"}]},
}
QUESTION_SETS = {"three": QUESTIONS, "pair": PAIR, "big": BIG, "rich": RICH, "none": {}}
BAD_QUESTIONS = [
    [], "x", {"q": 5}, {"q": {"type": "choice"}}, {"q": {"type": "nope", "instructions": "x"}},
    {"q": {"type": "choice", "instructions": "x", "criteria": []}},
    {"q": {"type": "choice", "instructions": "x", "criteria": {}}},
    {"q": {"type": "choice", "instructions": "x"}},
    {"q": {"type": "score", "instructions": "x", "criteria": {"a": "b"}}},
    {"q": {"type": "noul", "instructions": "x", "labels": {"true": "y"}}},
    {"q": {"type": "noul", "instructions": "x", "criteria": {"maybe": "m"}}},
    {"q\t\"id\"": {"type": 5, "instructions": "x"}},
    {"q": {"type": "choice", "instructions": 5, "criteria": ["a", "b"]}},
    {"q": {"type": "choice", "instructions": "x", "criteria": [1, {"a": 2}, None]}},
]
STATES = ["hello w1 w2 w3", "w9 w10", "", "refund money back", ["hi", "hello w4"],
          [{"role": "user", "content": "w7"}, {"role": "assistant", "content": "w8 w9"}],
          {"role": "user", "content": "w7"}, {"ticket": "billing bug w3", "n": 3}, 42, 3.5, True,
          None, "Привет, как у тебя дела?", "日本語のテキスト", "w1 " * 700, [],
          "[MASK] w2 [CLS]"]
OPTIONS = [None, {"cache": False}, {"permute": True}, {"permute": True,
           "permute_below_confidence": 0.9, "permute_groups": True},
           {"permute_shortlisted_final": False}, {"min_confidence": 0.99},
           {"round_probabilities": False, "cache": False},
           {"max_options_per_pass": 4, "finalists_per_group": 2}, {"script_gate": False},
           {"oos_below_probability": 0.6}, {"oos_min_similarity": 0.5}, {"embed_shortlist": 5},
           {"embed_shortlist": 5, "embed_shortlist_union": True}, [False, 0.0], {"cache": None}]
EXPERIENCE_OPTIONS = [None, {"experience_k": 0}, {"experience_auto_trust": True},
                      {"experience_override_agree": 0, "experience_below_margin": 0.0},
                      {"experience_override_agree": 0, "experience_below_margin": 0.0,
                       "experience_memory_first_margin": -1.0},
                      {"experience_weight": 0.5, "experience_temperature": 1.0,
                       "experience_candidates": 1, "experience_k": 2},
                      {"experience_override_min_trust": 0.0, "experience_override_agree": 1}]
CATS = [f"w{i} w{i + 1}" for i in range(8)]
TINY_TEXTS = (["", "   ", "w1", "w1 w2 w3", "unknown words here", "W1 w2", "naïve w3",
               " ".join(f"w{i}" for i in range(40))]
              + [" ".join(f"w{(i * 7 + j) % 40}" for j in range(i % 12)) for i in range(60)])
# Records over half of the tiny encoders' words, so that queries of the other half
# reach the memory only through their vectors.
WORD_DOC = "\n\n".join(
    f"## Topic {i} [ID: topic_{i}]\n- **Action:** w{i} w{(i + 3) % 20} w{(i + 7) % 20}\n"
    f"- **Data:** w{(i + 5) % 20}" for i in range(0, 20, 2))


def decision_session(rec: Recorder, e, states=STATES) -> None:
    """Decisions, batches, predictions, pooled vectors and learning on a loaded model."""
    rec.call(e, "decide_defaults")
    for state in states:
        for questions in QUESTION_SETS.values():
            rec.call(e, "decide", {"state": state, "questions": questions})
    rec.call(e, "stats")
    for state in states[:6]:  # again: from the answer cache
        rec.call(e, "decide", {"state": state, "questions": QUESTIONS})
    for state in ("w3 w4 w5", ["hi", "w4 w5"], {"role": "user", "content": "w1"},
                  "Привет, как дела?"):
        for options in OPTIONS:
            for questions in (QUESTIONS, BIG):
                args = {"state": state, "questions": questions}
                if options is not None:
                    args["options"] = options
                rec.call(e, "decide", args)
    for questions in BAD_QUESTIONS:
        rec.call(e, "decide", {"state": "w1", "questions": questions})
        rec.call(e, "predict", {"state": "w1", "questions": questions})
    for options in ({"permute": "yes"}, {"max_options_per_pass": -1}, {"experience_k": 1.5},
                    {"oos_min_similarity": "x"}, [1, 2, 3], "x"):
        rec.call(e, "decide", {"state": "w1", "questions": PAIR, "options": options})
    rec.call(e, "decide_batch", {"states": states, "questions": QUESTIONS})
    rec.call(e, "decide_batch", {"states": states, "questions": QUESTIONS,
                                 "options": {"cache": False, "permute": True}})
    rec.call(e, "decide_batch", {"states": ["w1", "w2"], "questions": BIG})
    rec.call(e, "decide_batch", {"states": [], "questions": QUESTIONS})
    rec.call(e, "decide_batch", {"states": ["w1"], "questions": BAD_QUESTIONS[3]})
    for state in states:
        rec.call(e, "predict", {"state": state, "questions": QUESTIONS})
        rec.call(e, "predict", {"state": state, "questions": RICH})
    rec.call(e, "predict", {"state": "w1", "questions": BIG})
    rec.call(e, "predict", {"state": "w1", "questions": {}})
    rec.call(e, "predict", {"state": "w1"})
    rec.call(e, "embed", {"states": states, "questions": QUESTIONS})
    rec.call(e, "embed", {"states": [], "questions": QUESTIONS})
    rec.call(e, "embed", {"states": ["w1"], "questions": {}})
    rec.call(e, "embed", {"states": ["w1"]})
    rec.call(e, "stats")

    rec.call(e, "learn", {"states": CATS, "questions": PAIR, "labels": [{"q": "w0"}] * len(CATS)})
    rec.call(e, "stats")
    for options in EXPERIENCE_OPTIONS:
        for state in ("w9 w10", "w1 w2", ["hi", "w3 w4"]):
            args = {"state": state, "questions": PAIR}
            if options is not None:
                args["options"] = options
            rec.call(e, "decide", args)
    labels = [{"team": "w2", "rate": i % 3, "holds": v}
              for i, v in enumerate([True, False, 1, 0, "true", "false", True, 0])]
    rec.call(e, "learn", {"states": CATS, "questions": QUESTIONS, "labels": labels})
    for calibrate in (0, -3, 2.5, "5", 5, 100):
        rec.call(e, "learn", {"states": CATS, "questions": QUESTIONS, "labels": labels,
                              "calibrate": calibrate})
    rec.call(e, "learn", {"states": CATS, "questions": PAIR, "labels": [{"q": "w1"}] * 8,
                          "calibrate": 5})
    for state in ("w9 w10", "w2 w3", {"role": "user", "content": "w5"}):
        for options in EXPERIENCE_OPTIONS:
            args = {"state": state, "questions": QUESTIONS}
            if options is not None:
                args["options"] = options
            rec.call(e, "decide", args)
    for labels in ([{"q": "w0"}], [{"q": "w9"}] * 8, [{"q": 5}] * 8, [{}] * 8, ["w0"] * 8,
                   [{"q": None}] * 8, [{"x": "w0"}] * 8):
        rec.call(e, "learn", {"states": CATS, "questions": PAIR, "labels": labels})
    rec.call(e, "learn", {"states": CATS, "questions": QUESTIONS,
                          "labels": [{"team": "w0", "rate": 7, "holds": "maybe"}] * 8})
    rec.call(e, "learn", {"states": [], "questions": PAIR, "labels": []})
    rec.call(e, "learn", {"states": CATS, "labels": [{"q": "w0"}] * 8})
    rec.call(e, "stats")
    rec.call(e, "forget")
    rec.call(e, "forget", Raw("[]"))
    rec.call(e, "stats")
    rec.call(e, "decide", {"state": "w9 w10", "questions": PAIR})
    rec.call(e, "decide_batch", {"states": CATS, "questions": PAIR})
    rec.call(e, "stats")


def grounding_session(rec: Recorder, e) -> None:
    rec.call(e, "ingest", {"format": "text", "source": "words",
                           "text": "w1 w2 are the billing words.\n\nw3 is about travel w4."})
    rec.call(e, "ingest", {"format": "atf", "text": ATF_DOC, "source": "billing"})
    states = [{"question": "w1 w2"}, "w1 w2 billing", ["hi", "w3 travel"],
              [{"role": "user", "content": "w3 travel"}], 42, [], "zzqxv", {"memory": "old"},
              "refund the order"]
    styles = [None, "labelled", "passages", {"passages_only": True},
              {"top": 1, "key": "ctx", "first": True}, {}, [True, 2, "m", False],
              {"top": 0, "key": "", "first": False, "passages_only": False}, "Passages", 5, True,
              {"top": -1}]
    for state in states:
        for style in styles:
            args = {"state": state, "questions": QUESTIONS}
            if style is not None:
                args["style"] = style
            rec.call(e, "decide_with_memory", args)
    for extra in ({"query": "travel"}, {"query": "refund", "k": 1}, {"query": 5},
                  {"k": 0}, {"max_chars": 0}, {"max_chars": 40, "style": "passages"},
                  {"k": 10, "max_chars": 5000}, {"query": "zzqxv"},
                  {"options": {"cache": False, "permute": True}}, {"query": ""}):
        rec.call(e, "decide_with_memory", {"state": {"question": "w1 w2"},
                                           "questions": QUESTIONS, **extra})
    rec.call(e, "decide_with_memory", {"state": "w1", "questions": BAD_QUESTIONS[4]})
    rec.call(e, "stats")


def dense_session(rec: Recorder, e, queries) -> None:
    rec.call(e, "ingest", {"format": "atf", "text": WORD_DOC, "source": "words"})
    rec.call(e, "stats")
    for q in queries:
        rec.call(e, "query", {"q": q, "k": 3})
        rec.call(e, "context", {"q": q, "k": 3, "max_chars": 300})
    rec.call(e, "density")
    rec.call(e, "ensure_density")
    snapshot = rec.call(e, "snapshot")
    rec.call(e, "restore", Raw(json.dumps({"snapshot": snapshot})),
             shown=f'{{"snapshot":@{rec.last}}}')
    rec.call(e, "query", {"q": queries[0], "k": 3})
    rec.call(e, "clear")
    rec.call(e, "stats")
    rec.call(e, "query", {"q": queries[0], "k": 3})


def model_fixtures(rec: Recorder, tmp: pathlib.Path, lib: str | None) -> None:
    import ort_models as om
    import ruvo_models as rm

    rec.fixture = "models: no model loaded"
    e = rec.engine()
    for method in ("decide", "decide_batch", "decide_with_memory", "predict", "learn", "embed",
                   "forget", "embed_text", "load_ruvo", "load_embedder"):
        for args in ARG_CASES[method]:
            rec.call(e, method, args)
    if lib is None:
        rec.fixture = "models: skipped (the onnxruntime package is not installed)"
        rec.record("(module)", "onnxruntime", "", None, ("ImportError", "not installed"))
        return
    ruvo = rm.make_ruvo_dir(tmp / "ruvo", cfg={})
    ruvo_t = rm.make_ruvo_dir(tmp / "ruvo-t", cfg={"max_len": 64, "temperature": [1.5, 0.8, 2.0],
                                                   "temperature_by_options": {"choice:3-5": 0.7}})
    ruvo_en = rm.make_ruvo_dir(tmp / "ruvo-en", cfg={"max_len": 64, "encoder": "ModernBERT-base"})
    ruvo_np = rm.make_ruvo_dir(tmp / "ruvo-np", cfg={}, variant="no_pooled")
    ruvo_20 = rm.make_ruvo_dir(tmp / "ruvo-20", cfg={"max_len": 20})
    emb_a = om.make_embedder_dir(tmp / "emb-a", seed=7)["dir"]
    emb_b = om.make_embedder_dir(tmp / "emb-b", seed=11)["dir"]
    emb_1 = om.make_embedder_dir(tmp / "emb-1", hidden=1, specials="none", seed=2)["dir"]
    options = {"ort_dylib": lib}

    rec.fixture = "models: decision model"
    e = rec.engine()
    rec.call(e, "load_ruvo", {"dir": str(ruvo), "options": options})  # first load of the process
    rec.call(e, "stats")
    decision_session(rec, e)
    for args in ({"dir": str(tmp / "missing")}, {"dir": str(ruvo), "options": {"model_file":
                 "missing.onnx"}}, {"dir": str(tmp)}, {"dir": str(ruvo), "options": None},
                 {"dir": str(ruvo), "options": {"intra_threads": 2**40}},
                 {"dir": str(ruvo), "options": ["model.onnx", 1, None, 2]}):
        rec.call(e, "load_ruvo", args)
        rec.call(e, "stats")

    rec.fixture = "models: replaced decision models"
    for d, opts in ((ruvo_t, {"max_rows_per_pass": 0}), (ruvo_en, {"max_rows_per_pass": 2}),
                    (ruvo_np, None), (ruvo_20, {"intra_threads": 1})):
        args = {"dir": str(d)} if opts is None else {"dir": str(d), "options": opts}
        rec.call(e, "load_ruvo", args)
        rec.call(e, "stats")
        for state in STATES[::2]:
            rec.call(e, "decide", {"state": state, "questions": QUESTIONS})
            rec.call(e, "decide", {"state": state, "questions": BIG})
        rec.call(e, "decide_batch", {"states": STATES, "questions": RICH})
        rec.call(e, "predict", {"state": "w1 w2", "questions": QUESTIONS})
        rec.call(e, "embed", {"states": ["w1"], "questions": PAIR})
        rec.call(e, "learn", {"states": CATS, "questions": PAIR, "labels": [{"q": "w0"}] * 8,
                              "calibrate": 3})
        rec.call(e, "decide", {"state": "w9 w10", "questions": PAIR})
        rec.call(e, "stats")

    rec.fixture = "models: tiny embedder"
    e = rec.engine()
    rec.call(e, "embed_text", {"texts": ["w1"]})
    rec.call(e, "load_embedder", {"dir": emb_a, "options": options})
    rec.call(e, "stats")
    rec.call(e, "embed_text", {"texts": TINY_TEXTS})
    for args in ARG_CASES["embed_text"]:
        rec.call(e, "embed_text", args)
    rec.call(e, "load_embedder", {"dir": str(tmp / "missing")})
    rec.call(e, "load_embedder", {"dir": str(ruvo)})
    rec.call(e, "embed_text", {"texts": TINY_TEXTS[:8]})
    rec.call(e, "load_embedder", {"dir": emb_a, "options": {"model_file": "missing.onnx",
                                                            "max_rows_per_pass": 0}})
    rec.call(e, "stats")
    queries = ([f"w{i}" for i in range(1, 40, 3)]
               + ["w1 w5", "w21 w33", "w3 w25 w38", "zzqxv", "topic", "w3 w40", "w 2"])
    dense_session(rec, e, queries)
    rec.call(e, "load_ruvo", {"dir": str(ruvo)})  # takes the loaded embedder along
    rec.call(e, "stats")
    rec.call(e, "ingest", {"format": "atf", "text": WORD_DOC, "source": "words"})
    decision_session(rec, e, STATES[:8])
    grounding_session(rec, e)
    rec.call(e, "load_embedder", {"dir": emb_b})  # text experience of emb_a is not compared
    rec.call(e, "stats")
    for options_ in (None, {"oos_min_similarity": 0.5}, {"embed_shortlist": 3}):
        args = {"state": "w3 w4 w5", "questions": BIG}
        if options_ is not None:
            args["options"] = dict(options_, cache=False)
        rec.call(e, "decide", args)
    rec.call(e, "learn", {"states": CATS, "questions": PAIR, "labels": [{"q": "w0"}] * 8})
    rec.call(e, "query", {"q": "w7", "k": 3})

    for config in ({"dense_min_similarity": 0.0, "auto_density": False},
                   {"dense_min_similarity": -1.0, "auto_density": False},
                   {"fuzzy_requires_dense": True}, {"dense_min_similarity": 0.9},
                   {"cluster_engine": "lumen_weave", "dense_min_similarity": 0.2}):
        rec.fixture = f"models: one-dimensional embedder {json.dumps(config)}"
        rec.random_blocks = config.get("cluster_engine") == "lumen_weave"
        e = rec.engine(config)
        rec.call(e, "load_embedder", {"dir": emb_1})
        dense_session(rec, e, queries + ["tpoic", "w"])

    rec.random_blocks = False
    rec.fixture = "models: loaded at construction"
    for config in ({"ruvo_dir": str(ruvo), "embedder_dir": emb_a, "ruvo": {"max_rows_per_pass": 1}},
                   {"ruvo_dir": str(ruvo_en), "embedder_dir": None, "ruvo": None},
                   {"ruvo_dir": str(tmp / "missing")}, {"embedder_dir": str(tmp / "missing")},
                   {"ruvo_dir": str(ruvo), "ruvo": {"model_file": "none.onnx"}}):
        e = rec.engine(config)
        if e is not None:
            rec.call(e, "stats")
            rec.call(e, "decide", {"state": "w1 w2", "questions": QUESTIONS})
            rec.call(e, "embed_text", {"texts": ["w1 w2"]})

    minilm = om.make_minilm_dir(tmp / "minilm")
    if minilm is None:
        rec.fixture = "models: skipped (the real sentence encoder is not installed)"
        rec.record("(module)", "minilm", "", None, ("ImportError", "not installed"))
        return
    rec.fixture = "models: real sentence encoder"
    items = corpus.passages(300)
    docs = corpus.documents(items, "text")
    real = {"intra_threads": 1}
    e = rec.engine({"embedder_dir": str(minilm), "ruvo": real})
    rec.call(e, "stats")
    rec.call(e, "ingest_batch", {"docs": docs})
    texts = (corpus.queries(items, "three", 10, 5) + corpus.queries(items, "misspelled", 10, 5)
             + ["", "a long sentence that goes on " * 80, "Привет мир", "naïve café"])
    rec.call(e, "embed_text", {"texts": texts})
    for kind, count in (("one", 10), ("three", 10), ("misspelled", 25), ("nomatch", 10)):
        for q in corpus.queries(items, kind, count, 5):
            rec.call(e, "query", {"q": q, "k": 5})
    for q in corpus.queries(items, "misspelled", 5, 6):
        rec.call(e, "context", {"q": q, "k": 3, "max_chars": 600})
    rec.call(e, "load_ruvo", {"dir": str(ruvo), "options": real})
    rec.call(e, "learn", {"states": texts[:8], "questions": PAIR,
                          "labels": [{"q": "w0"}, {"q": "w1"}] * 4, "calibrate": 4})
    for q in texts[8:14]:
        for options_ in ({"cache": False}, {"oos_min_similarity": 0.3, "cache": False},
                         {"embed_shortlist": 4, "cache": False}):
            rec.call(e, "decide", {"state": q, "questions": BIG, "options": options_})
        rec.call(e, "decide_with_memory", {"state": {"question": q}, "questions": QUESTIONS,
                                           "style": "passages"})
    rec.fixture = "models: real sentence encoder, fuzzy matches need dense support"
    e = rec.engine({"embedder_dir": str(minilm), "ruvo": real, "fuzzy_requires_dense": True,
                    "auto_density": False})
    rec.call(e, "ingest_batch", {"docs": docs})
    for q in corpus.queries(items, "misspelled", 25, 5):
        rec.call(e, "query", {"q": q, "k": 5})


# ---- comparing two dumps -------------------------------------------------------------------


def compare(base_path: str, other_path: str) -> int:
    per_command: dict[str, int] = {}
    first = None
    inputs_differ = False
    calls = 0
    with open(base_path, encoding="utf-8") as a, open(other_path, encoding="utf-8") as b:
        for line_a, line_b in zip(a, b):
            calls += 1
            if line_a == line_b:
                continue
            x, y = json.loads(line_a), json.loads(line_b)
            if (x["fixture"], x["command"], x["args"]) != (y["fixture"], y["command"], y["args"]):
                inputs_differ = True
                first = first or (x, y)
                break
            per_command[x["command"]] = per_command.get(x["command"], 0) + 1
            first = first or (x, y)
        rest_a, rest_b = a.read(), b.read()
    if first is None and not rest_a and not rest_b:
        print(f"the {calls} calls of the two dumps agree")
        return 0
    if first is None:
        print(f"the dumps agree on {calls} calls, then one of them goes on")
        return 1
    x, y = first
    print(f"first difference: call {x['i']} ({x['fixture']}): {x['command']} {x['args'][:300]}")
    if inputs_differ:
        print("the inputs differ there (another fixture or another version of the script):")
        print(f"  {base_path}: {x['fixture']} {x['command']} {x['args'][:300]}")
        print(f"  {other_path}: {y['fixture']} {y['command']} {y['args'][:300]}")
        return 1
    ta = x.get("reply", json.dumps(x.get("error")))
    tb = y.get("reply", json.dumps(y.get("error")))
    at = next((k for k in range(min(len(ta), len(tb))) if ta[k] != tb[k]), min(len(ta), len(tb)))
    lo = max(0, at - 200)
    for path, entry, text in ((base_path, x, ta), (other_path, y, tb)):
        kind = "reply" if "reply" in entry else "error"
        print(f"  {path} ({kind}, {len(text)} chars), from char {lo}: {text[lo:at + 200]}")
    print("calls whose outcome differs, by command:")
    for command, n in per_command.items():
        print(f"  {command:22} {n}")
    return 1


# ---- main ---------------------------------------------------------------------------------


def versions(lib: str | None) -> str:
    try:
        from importlib import metadata
        ort = metadata.version("onnxruntime") if lib else "not installed"
    except Exception:  # noqa: BLE001
        ort = "unknown"
    return (f"kelavant {kelavant.__version__}, python {sys.version.split()[0]}, "
            f"onnxruntime {ort}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--dump", metavar="FILE", help="write every call as one JSON line")
    parser.add_argument("--compare", nargs=2, metavar=("BASE", "OTHER"),
                        help="report the first call on which two dumps differ")
    args = parser.parse_args()
    if args.compare:
        return compare(*args.compare)
    check_fixtures(COMMANDS)

    import ort_models as om
    lib = om.real_library()
    started = time.perf_counter()
    dump = open(args.dump, "w", encoding="utf-8", errors="surrogatepass") if args.dump else None
    try:
        with tempfile.TemporaryDirectory(prefix="reply-digest-") as tmp:
            rec = Recorder(dump)
            rec.replacements = [(os.path.realpath(tmp), "$TMP"), (tmp, "$TMP")]
            if lib is not None:
                rec.replacements.insert(0, (lib, "$ORT_LIB"))
            memory_fixtures(rec)
            argument_fixtures(rec)
            model_fixtures(rec, pathlib.Path(tmp), lib)
    finally:
        if dump is not None:
            dump.close()
    print(f"# {versions(lib)}")
    print(f"{'inputs':22} {rec.n:7} calls  {rec.inputs.hexdigest()}")
    for kind, h in rec.kinds.items():
        print(f"{kind:22} {rec.counts[kind]:7} calls  {h.hexdigest()}")
    print(f"{'total':22} {rec.n:7} calls  {rec.total.hexdigest()}")
    print(f"{rec.n} calls in {time.perf_counter() - started:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
