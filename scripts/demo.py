"""A tour of kelavant on a corpus every machine has: the Python standard library.

Module docstrings become plain-text documents, and each module's public
functions become ATF records (one section per function, its module as data).
The demo ingests them, shows the ingest and density summaries, runs queries,
a context, a traversal and a lumenweave search, then a snapshot and restore.
"""

import importlib
import inspect
import json
import pkgutil
import sys
import time
import warnings

from kelavant import Engine, __version__


def stdlib_modules(limit=300):
    names = sorted(m.name for m in pkgutil.iter_modules() if not m.name.startswith("_"))
    std = set(getattr(sys, "stdlib_module_names", names))
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            if name not in std or name in {"antigravity", "this", "idlelib", "turtledemo", "tkinter"}:
                continue
            try:
                mod = importlib.import_module(name)
            except Exception:  # noqa: BLE001 - some modules do not import here
                continue
            if inspect.getdoc(mod):
                out.append(mod)
            if len(out) >= limit:
                break
    return out


def atf_document(mod):
    lines = []
    for fname, fn in sorted(vars(mod).items()):
        if fname.startswith("_") or not inspect.isfunction(fn) or fn.__module__ != mod.__name__:
            continue
        doc = (inspect.getdoc(fn) or "").strip().splitlines()
        summary = doc[0] if doc else fname
        try:
            params = ", ".join(inspect.signature(fn).parameters)
        except (TypeError, ValueError):
            params = ""
        lines += [
            f"## {mod.__name__}.{fname} [ID: {mod.__name__}.{fname}]",
            f"- **Action:** {summary}",
            f"- **Input:** {params}",
            f"- **Data:** {mod.__name__}",
            "",
        ]
    return "\n".join(lines)


def call(engine, method, args=None):
    return json.loads(engine.call_json(method, json.dumps(args or {})))


def main():
    t0 = time.perf_counter()
    print(f"kelavant {__version__}")
    mods = stdlib_modules()
    docs = [{"format": "text", "text": inspect.getdoc(m), "source": m.__name__} for m in mods]
    docs += [{"format": "atf", "text": atf_document(m), "source": m.__name__} for m in mods]
    size = sum(len(d["text"].encode()) for d in docs)
    print(f"corpus: {len(mods)} standard-library modules, {len(docs)} documents, {size / 1e6:.1f} MB")

    engine = Engine(json.dumps({"cluster_engine": "deterministic", "auto_density": True}))
    t = time.perf_counter()
    reply = call(engine, "ingest_batch", {"docs": docs})
    print(f"\ningest_batch ({time.perf_counter() - t:.2f} s)")
    print("  ingest: ", json.dumps(reply["ingest"]))
    print("  density:", json.dumps(reply["density"]))
    print("  stats:  ", engine.call_json("stats", ""))

    print("\nqueries")
    for q in ["parse command line arguments", "compress data with gzip", "regular expresion",
              "temporary directory", "zzqx"]:
        r = call(engine, "query", {"q": q, "k": 3})
        hits = ", ".join(f"{h['id']} ({h['score']:.2f})" for h in r["hits"])
        print(f"  {q!r}: stage={r['stage']} confidence={r['confidence']:.3f} "
              f"handoff={r['handoff']} -> {hits}")
        if "corrections" in r:
            print(f"    corrections: {r['corrections']}")

    c = call(engine, "context", {"q": "read a csv file", "k": 3, "max_chars": 400})
    print(f"\ncontext (stage {c['stage']}, confidence {c['confidence']:.3f}):")
    for line in c["context"].splitlines():
        print("  " + line)

    tr = call(engine, "traverse", {"start": "json.dumps", "hops": 1, "limit": 8})
    print(f"\ntraverse from {tr['start']} (resolved by {tr['resolved_by']}):")
    print("  " + ", ".join(f"{n['id']}@{n['depth']}" for n in tr["nodes"]))

    found = call(engine, "lumenweave_search", {"q": "base64"})
    print(f"\nlumenweave_search 'base64': {len(found)} block(s)")
    for block in found[:2]:
        print("  " + json.dumps(block)[:200])

    t = time.perf_counter()
    snap = engine.call_json("snapshot", "")
    fresh = Engine()
    restored = fresh.call_json("restore", '{"snapshot": ' + snap + "}")
    print(f"\nsnapshot {len(snap) / 1e6:.1f} MB -> restore {restored} "
          f"({time.perf_counter() - t:.2f} s)")
    same = call(fresh, "query", {"q": "compress data with gzip"}) == call(
        engine, "query", {"q": "compress data with gzip"})
    print(f"  restored engine answers the same: {same}")

    print("\nerrors are ValueError with the engine's text:")
    for method, args in [("query", "{}"), ("decide", '{"state": 1, "questions": {}}'), ("nope", "{}")]:
        try:
            engine.call_json(method, args)
        except ValueError as err:
            print(f"  {method}: {err}")
    print(f"\ndone in {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
