"""Memory footprint, "snapshot" and "restore" at up to 100 000 passages.

For each size (default 1 000, 10 000 and 100 000 standard-library passages as
"text" documents of 100 passages, auto_density off) a fresh child process:
  - warms the engine up with a tiny ingest (pool, ICU data, allocator arenas);
  - runs "ingest_batch" and reads the resident set (RSS) before and after;
  - runs "snapshot" and reports its size and write speed (MB of JSON per
    second, the whole call_json);
  - runs "restore" of that snapshot on a fresh engine and compares its time
    with the "ingest_batch" of the same passages; then once more on the first
    engine, whose memory the restore replaces.
Each timing is the best of two runs (fresh engines), so that a busy moment of
the machine weighs less in the ratio; the RSS is the first engine's. Then it
  checks that the restored engine's snapshot and "stats" equal the first's.
Beside it, when the `footprint` tool is built (build/tests, or the directory in
KELAVANT_TOOLS_DIR), the heap held per part of the memory, per passage.

    python bench/bench_memory.py [--sizes 1000,10000,100000]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def sorted_texts(snapshot: str) -> dict:
    """The snapshot with its "texts" keys sorted (their order follows a hash map)."""
    d = json.loads(snapshot)
    d["texts"] = dict(sorted(d["texts"].items()))
    return d


def child(arg_path: str) -> None:
    from kelavant import Engine

    with open(arg_path, encoding="utf-8") as f:
        arg = f.read()
    config = json.dumps({"auto_density": False})
    Engine(config).call_json(
        "ingest_batch", json.dumps({"docs": [{"text": "Warm up. The pool starts.", "format": "text"}]}))
    gc.collect()
    engine = Engine(config)
    before = rss_kb()
    t = time.perf_counter()
    reply = json.loads(engine.call_json("ingest_batch", arg))
    t_ingest = time.perf_counter() - t
    after = rss_kb()
    t = time.perf_counter()
    Engine(config).call_json("ingest_batch", arg)
    t_ingest = min(t_ingest, time.perf_counter() - t)
    del arg
    gc.collect()

    t = time.perf_counter()
    snap = engine.call_json("snapshot", "")
    t_snapshot = time.perf_counter() - t
    t_snapshot2 = time.perf_counter()
    engine.call_json("snapshot", "")
    t_snapshot2 = time.perf_counter() - t_snapshot2
    stats = engine.call_json("stats", "")

    restore_arg = '{"snapshot": ' + snap + "}"
    t_restore = None
    for _ in range(2):
        other = Engine(config)
        t = time.perf_counter()
        restored = json.loads(other.call_json("restore", restore_arg))
        t_restore = min(t_restore or 1e9, time.perf_counter() - t)
    same = (other.call_json("stats", "") == stats
            and sorted_texts(other.call_json("snapshot", "")) == sorted_texts(snap))
    # Over a memory that holds the same passages: the old memory goes too.
    t = time.perf_counter()
    engine.call_json("restore", restore_arg)
    t_restore_over = time.perf_counter() - t
    print(json.dumps({
        "atfs": reply["ingest"]["atfs_total"], "nodes": reply["ingest"]["nodes"],
        "edges": reply["ingest"]["edges"], "restored": restored,
        "rss_before_kb": before, "rss_after_kb": after,
        "ingest_s": t_ingest, "snapshot_s": min(t_snapshot, t_snapshot2),
        "snapshot_bytes": len(snap.encode()), "restore_s": t_restore, "same": same,
        "restore_over_s": t_restore_over,
    }))


def tools_dir() -> str | None:
    for d in (os.environ.get("KELAVANT_TOOLS_DIR"), os.path.join(HERE, "..", "build", "tests")):
        if d and os.path.exists(os.path.join(d, "footprint")):
            return d
    return None


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    tools = tools_dir()
    with tempfile.TemporaryDirectory() as work:
        for n in [int(s) for s in args.sizes.split(",")]:
            docs = corpus.documents(corpus.passages(n), "text")
            path = os.path.join(work, f"text-{n}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"docs": docs}, f)
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            atfs = r["atfs"]
            grown = (r["rss_after_kb"] - r["rss_before_kb"]) * 1024
            mb = r["snapshot_bytes"] / 1e6
            print(f"\n=== {n} passages: {atfs} atfs, {r['nodes']} nodes, {r['edges']} edges ===")
            print(f"  resident memory  +{grown / 1e6:7.1f} MB  {grown / atfs / 1024:6.2f} KB per passage")
            print(f"  ingest_batch     {r['ingest_s'] * 1e3:9.1f} ms (auto_density off)")
            print(f"  snapshot         {r['snapshot_s'] * 1e3:9.1f} ms  {mb:.1f} MB  "
                  f"{mb / r['snapshot_s']:7.1f} MB/s")
            print(f"  restore          {r['restore_s'] * 1e3:9.1f} ms  "
                  f"{r['restore_s'] / r['ingest_s']:.2f}x ingest_batch  "
                  f"(same snapshot and stats after: {r['same']})")
            print(f"  restore over a full memory {r['restore_over_s'] * 1e3:9.1f} ms  "
                  f"{r['restore_over_s'] / r['ingest_s']:.2f}x ingest_batch")
            if tools:
                fp = json.loads(subprocess.run([os.path.join(tools, "footprint"), path], check=True,
                                               capture_output=True, text=True).stdout)
                per = fp["passages"] or 1
                print(f"  heap held by the memory {fp['heap'] / 1e6:.1f} MB, "
                      f"{fp['heap'] / per:.0f} B per passage:")
                for name, b in sorted(fp["parts"].items(), key=lambda kv: -kv[1]):
                    print(f"    {name:24} {b / per:8.0f} B per passage")


if __name__ == "__main__":
    main()
