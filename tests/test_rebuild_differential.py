"""Whatever the memory keeps from one change to the next, its answers are those of a rebuild.

Random sequences of the commands that change the memory ("ingest", "ingest_batch",
"ensure_density", "restore", "clear"), one sequence per seed, run over small memories:
ATF records with links, entity-tagged functions, plain passages and "auto" documents
that mix them, ids defined again with new content or new prose, both cluster engines,
"auto_density" on and off, and in a third of the runs a tiny sentence encoder, so that
queries have dense vectors and the embedding cache is kept across steps. Two checks after
every step:

- the step itself: the engine that went through the whole sequence and a fresh engine
  restored from the snapshot taken just before the step give the same reply to the step
  and the same snapshot after it (so the records, pairs and texts are right);
- the derived parts: every reading command (stats, snapshot, query, context, traverse,
  density, lumenweave_search) answers the same on the engine as on a fresh engine
  restored from the step's snapshot, which builds everything from nothing.

Replies of memories clustered by "lumen_weave", and every "lumenweave_search" reply,
are compared under the rules of scripts/reply_digest.py, which set aside what follows
that clusterer's randomly seeded hash maps; a snapshot's "texts" is compared as a map.
A mismatch fails with the seed, the step, the command whose replies differ, where they
part, and the steps so far.

Every command of the engine's table is a step, a reading call, or one of NOT_SENT, with
the reason; a command added to the table fails here until it is one of them.
"""

from __future__ import annotations

import importlib.util
import json
import pathlib
import random
import re

import ort_models as om
import pytest

from engine_commands import check_names
from kelavant import Engine

_spec = importlib.util.spec_from_file_location(
    "reply_digest", pathlib.Path(__file__).resolve().parent.parent / "scripts" / "reply_digest.py")
reply_digest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reply_digest)

SEEDS = range(64)
STEPS = 12
ORT_LIB = om.real_library()

IDS = ["load_user", "save_user", "send_invoice", "refund_order", "ship_parcel", "audit_log",
       "parse_config", "render_page"]
WORDS = ("invoice customer payment refund ledger parcel courier address config parser "
         "renderer template session password account billing shipping warehouse "
         "inventory monthly nightly report archive request response timeout retry "
         "schedule encrypt decrypt").split() + om.WORDS[:12]
DATA = ["users", "orders", "payments", "ledger", "invoices", "parcels", "config", "pages"]
ACCESS = ["api", "admin", "billing", "smtp", "disk"]
EVENTS = ["user_loaded", "RefundIssued", "ParcelShipped", "ConfigError", "Timeout"]
COMPONENTS = ["billing", "shipping", "frontend"]
POLICIES = [None, {"min_links_per_function": 4, "max_rounds": 3},
            {"max_probes": 6, "probe_k": 1, "min_probe_recall": 1.0, "max_concept_df_ratio": 0.3}]


# ---- random documents ------------------------------------------------------------------


class Writer:
    """Draws a document's structure (format, ids, fields, tags) from one generator, the
    words of its record fields from a second and its prose from a third, so that a
    document can be written again with the same records and new content, or with the
    same records and only new prose."""

    def __init__(self, shape: random.Random, words: random.Random, prose: random.Random):
        self.rng, self.words, self.prose = shape, words, prose

    def sentence(self, words: random.Random | None = None) -> str:
        n = self.rng.randint(3, 7)
        words = words or self.prose
        return " ".join(words.sample(WORDS, n)).capitalize() + self.rng.choice(".!?.")

    def atf_section(self, rid: str) -> str:
        rng = self.rng
        lines = [f"## {rid.replace('_', ' ').title()} [ID: {rid}]",
                 f"- **Action:** {self.sentence(self.words)}"]
        if rng.random() < 0.6:
            lines.append(f"- **Input:** {', '.join(self.words.sample(WORDS, rng.randint(1, 2)))}")
        if rng.random() < 0.8:
            lines.append(f"- **Data:** {'; '.join(rng.sample(DATA, rng.randint(1, 3)))}")
        if rng.random() < 0.4:
            lines.append(f"- **Access:** {', '.join(rng.sample(ACCESS, rng.randint(1, 2)))}")
        if rng.random() < 0.4:
            lines.append(f"- **Events:** {rng.choice(EVENTS)}")
        if rng.random() < 0.6:
            # Links to ids that may be defined later, or never, or to the record itself.
            lines.append(f"- **Links:** {', '.join(rng.sample(IDS, rng.randint(1, 3)))}")
        if rng.random() < 0.7:
            lines.append(self.sentence())
        return "\n".join(lines)

    def tagged_paragraph(self, rid: str | None) -> str:
        rng = self.rng
        parts = []
        if rng.random() < 0.3:
            parts.append(f"(Component {rng.choice(COMPONENTS)})")
        if rid is not None:
            parts.append(f"(Function {rid})")
        parts.append(self.sentence())
        parts.append(f"(Data {rng.choice(DATA)})")
        if rng.random() < 0.4:
            parts.append(f"(Access {rng.choice(ACCESS)})")
        if rng.random() < 0.4:
            parts.append(f"(Event {rng.choice(EVENTS)})")
        return " ".join(parts)

    def passages(self) -> str:
        return "\n\n".join(" ".join(self.sentence() for _ in range(self.rng.randint(1, 5)))
                            for _ in range(self.rng.randint(1, 3)))

    def document(self) -> dict:
        rng = self.rng
        fmt = rng.choice(["atf", "atf", "entity_tags", "text", "auto"])
        ids = rng.sample(IDS, rng.randint(1, 3))
        if fmt == "atf":
            text = "\n\n".join(self.atf_section(rid) for rid in ids)
        elif fmt == "entity_tags":
            text = "\n\n".join(self.tagged_paragraph(rid if rng.random() < 0.85 else None)
                                for rid in ids)
        elif fmt == "text":
            text = self.passages()
        else:
            text = "\n\n".join([self.passages(), self.tagged_paragraph(ids[0])]
                                + [self.atf_section(rid) for rid in ids[1:]])
        return {"format": fmt, "text": text, "source": rng.choice(["notes", "ops log", "", "wiki"])}


def document(shape: int, words: int, prose: int) -> dict:
    return Writer(random.Random(shape), random.Random(words), random.Random(prose)).document()


class Docs:
    """New documents; now and then one seen before: as it was (the same ids and
    content), with the same records in other words (the same ids, new content), or with
    new prose only (the same records, new texts)."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.seen: list[tuple[int, int, int]] = []

    def next(self) -> dict:
        r = self.rng.random()
        new = self.rng.getrandbits
        if self.seen and r < 0.5:
            shape, words, prose = self.rng.choice(self.seen)
            if r < 0.15:
                return document(shape, words, prose)
            key = (shape, words, new(32)) if r < 0.3 else (shape, new(32), new(32))
        else:
            key = (new(32), new(32), new(32))
        self.seen.append(key)
        return document(*key)


# ---- the reading commands and how their replies are compared ---------------------------


def probes(rng: random.Random, snapshot: dict) -> list:
    """(command, arguments) of the reading calls, drawn from the memory's content."""
    atfs = snapshot["atfs"]
    texts = list(snapshot["texts"].values()) + [a["action"] for a in atfs]
    words = sorted({w.lower() for t in texts for w in re.findall(r"[A-Za-z]+", t)})
    long_words = [w for w in words if len(w) >= 6] or ["warehouse"]
    w = rng.choice(long_words)
    i = rng.randrange(1, len(w) - 2)
    misspelled = rng.choice([w[:i] + w[i + 1] + w[i] + w[i + 2:], w[:i] + w[i + 1:],
                             w[:i] + "x" + w[i + 1:]])
    substring = (w := rng.choice(long_words))[1:len(w) - 1]
    qs = [rng.choice(words or WORDS), " ".join(rng.sample(words, min(3, len(words)))) or "x",
          misspelled, substring, rng.choice(DATA).capitalize(), "zzqxv",
          " ".join(rng.sample(om.WORDS, 2))]
    if atfs:
        qs.append(rng.choice(atfs)["id"])
    calls = [("stats", None), ("snapshot", None), ("density", None)]
    calls += [("query", {"q": q, "k": rng.choice([1, 5, 20])}) for q in qs]
    calls += [("context", {"q": q, "k": 3, "max_chars": rng.choice([200, 2000])}) for q in qs[:3]]
    starts = [rng.choice(IDS), "F_" + rng.choice(IDS), "D_" + rng.choice(DATA), qs[0]]
    calls += [("traverse", {"start": s, "hops": rng.randint(1, 3), "limit": 40}) for s in starts]
    calls += [("lumenweave_search", {"q": q}) for q in ("", qs[0], rng.choice(DATA))]
    return calls


# The commands of the engine's table that the runs send neither as a step nor as a
# reading call, and why.
NOT_SENT = {
    "load_embedder": "sets the embedder, which a run loads, or not, before its first step",
    "decide_with_memory": "needs a decision model; its retrieval is that of \"context\"",
    "decide": "reads the decision model, not the memory",
    "decide_batch": "reads the decision model, not the memory",
    "predict": "reads the decision model, not the memory",
    "embed": "reads the decision model, not the memory",
    "learn": "changes the decision model's experience, not the memory",
    "forget": "changes the decision model's experience, not the memory",
    "load_ruvo": "sets the decision model, not the memory",
    "embed_text": "reads the embedder, not the memory",
    "decide_defaults": "reads neither the memory nor a model",
}


def normalised(command: str, args, reply: str, lumen_weave: bool) -> str:
    """The reply as the comparison sees it."""
    if command == "lumenweave_search":
        return reply_digest.canonical_lumenweave(reply, args["q"])
    if lumen_weave:
        reply = reply_digest.mask_blocks(reply)
    if command == "snapshot":
        snap = json.loads(reply)
        texts = snap.pop("texts", {})
        return json.dumps(snap) + "\ntexts " + json.dumps(sorted(texts.items()))
    return reply


def call(engine: Engine, command: str, args) -> str:
    try:
        return engine.call_json(command, "" if args is None else json.dumps(args))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - the engine's fault type is not an Exception
        return f"error: {type(e).__name__}: {e}"


def difference(a: str, b: str) -> str:
    at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    lo = max(0, at - 80)
    return f"kept: ...{a[lo:at + 120]}\n    rebuilt: ...{b[lo:at + 120]}"


class Run:
    def __init__(self, seed: int, embedder: str | None):
        self.seed = seed
        self.rng = random.Random(seed)
        # The dense vectors, and the embedding cache that the memory keeps across
        # changes, in a third of the runs.
        self.embedder = embedder if seed % 3 == 2 else None
        self.config = {"cluster_engine": ("deterministic", "lumen_weave")[seed % 2],
                       "auto_density": seed % 4 < 2}
        policy = POLICIES[seed // 4 % len(POLICIES)]
        if policy is not None:
            self.config["density"] = policy
        self.lumen_weave = self.config["cluster_engine"] == "lumen_weave"
        self.docs = Docs(self.rng)
        self.snapshots: list[str] = ['{"version":1,"atfs":[],"links":[],"texts":{},"concepts":[]}']
        self.history: list[str] = []

    def new_engine(self) -> Engine:
        engine = Engine(json.dumps(self.config))
        if self.embedder is not None:
            engine.call_json("load_embedder", json.dumps(
                {"dir": self.embedder, "options": {"ort_dylib": ORT_LIB, "intra_threads": 1}}))
        return engine

    def fresh(self, snapshot: str) -> Engine:
        engine = self.new_engine()
        engine.call_json("restore", f'{{"snapshot":{snapshot}}}')
        return engine

    def fail(self, what: str, command: str, args, kept: str, rebuilt: str):
        shown = "" if args is None else json.dumps(args)[:200]
        steps = "\n".join(f"  {i}: {h}" for i, h in enumerate(self.history))
        embedder = " with an embedder" if self.embedder else ""
        pytest.fail(f"seed {self.seed} {json.dumps(self.config)}{embedder}, "
                    f"step {len(self.history) - 1}: {what}: {command} {shown}\n"
                    f"    {difference(kept, rebuilt)}\nsteps:\n{steps}", pytrace=False)

    def compare(self, what: str, command: str, args, kept: Engine, rebuilt: Engine):
        a = normalised(command, args, call(kept, command, args), self.lumen_weave)
        b = normalised(command, args, call(rebuilt, command, args), self.lumen_weave)
        if a != b:
            self.fail(what, command, args, a, b)

    def step(self) -> tuple[str, dict | None]:
        """A random changing command and its arguments."""
        r = self.rng.random()
        if r < 0.38:
            return "ingest", self.docs.next()
        if r < 0.68:
            return "ingest_batch", {"docs": [self.docs.next()
                                             for _ in range(self.rng.randint(0, 4))]}
        if r < 0.80:
            return "ensure_density", None
        if r < 0.94:
            if self.rng.random() < 0.5:
                # Another memory's snapshot: a different history of the same ids.
                other = Engine(json.dumps(self.config))
                other.call_json("ingest_batch", json.dumps(
                    {"docs": [self.docs.next() for _ in range(self.rng.randint(1, 3))]}))
                snapshot = other.call_json("snapshot", "")
            else:
                snapshot = self.rng.choice(self.snapshots)
            return "restore", {"snapshot": json.loads(snapshot)}
        return "clear", None

    def run(self):
        engine = self.new_engine()
        before = self.snapshots[0]
        for _ in range(STEPS):
            command, args = self.step()
            self.history.append(f"{command} {json.dumps(args)[:160] if args else ''}")
            shadow = self.fresh(before)
            self.compare("the step's reply", command, args, engine, shadow)
            self.compare("the snapshot after the step", "snapshot", None, engine, shadow)

            before = engine.call_json("snapshot", "")
            self.snapshots.append(before)
            rebuilt = self.fresh(before)
            for command, args in probes(self.rng, json.loads(before)):
                self.compare("a reading command", command, args, engine, rebuilt)


@pytest.fixture(scope="module")
def embedder_dir(tmp_path_factory):
    """A tiny sentence encoder that knows the words w0 to w39 (None without the
    onnxruntime package: those runs go without dense vectors)."""
    if ORT_LIB is None:
        return None
    return om.make_embedder_dir(tmp_path_factory.mktemp("embedder"), max_seq_length=64)["dir"]


def test_every_command_of_the_engine_is_sent_or_left_out():
    run = Run(0, None)
    steps = {run.step()[0] for _ in range(400)}
    reads = {command for command, _ in probes(random.Random(0), json.loads(run.snapshots[0]))}
    assert not steps & reads, steps & reads
    check_names("tests/test_rebuild_differential.py (the commands of Run.step and of probes, "
                "and NOT_SENT)", sorted(steps | reads), NOT_SENT)


@pytest.mark.parametrize("seed", SEEDS)
def test_kept_state_answers_as_a_rebuild(seed, embedder_dir):
    Run(seed, embedder_dir).run()
