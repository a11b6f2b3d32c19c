"""What a "lumenweave_search" costs, and how much its reply varies.

Each call runs a community pass of its own over the whole memory, seeded
afresh, under the memory's read lock, so its time grows with the memory and
its reply (which blocks match, in which order) changes from call to call with
nothing else changed. For each size (default 2 000 and 20 000 bench/corpus.py
passages as "text" documents of 100 passages, default configuration) this
prints, per query, the median and the range of the time of --calls calls, the
range of the reply's size, and how many distinct replies they gave. The query
"" matches every block: its reply is the whole view.

    python bench/bench_lumenweave.py [--sizes 2000,20000] [--calls 7]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpus  # noqa: E402
from kelavant import Engine  # noqa: E402

QUERIES = ("file", "thread", "return", "")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="2000,20000", help="passages, comma-separated")
    ap.add_argument("--calls", type=int, default=7, help="calls per query")
    args = ap.parse_args()
    print(f"{os.cpu_count()} cores")
    for n in (int(x) for x in args.sizes.split(",")):
        engine = Engine()
        engine.call_json("ingest_batch",
                         json.dumps({"docs": corpus.documents(corpus.passages(n), "text")}))
        blocks = json.loads(engine.call_json("stats", ""))["blocks"]
        print(f"{n} passages ({blocks} blocks in the memory's graph)")
        for q in QUERIES:
            seconds, sizes, replies = [], [], set()
            for _ in range(args.calls):
                t = time.perf_counter()
                reply = engine.call_json("lumenweave_search", json.dumps({"q": q}))
                seconds.append(time.perf_counter() - t)
                sizes.append(len(reply))
                replies.add(reply)
            print(f"  q {q!r:9} {statistics.median(seconds) * 1e3:6.0f} ms median "
                  f"({min(seconds) * 1e3:.0f} to {max(seconds) * 1e3:.0f}), "
                  f"reply {min(sizes):,} to {max(sizes):,} bytes, "
                  f"{len(replies)} distinct of {args.calls}")


if __name__ == "__main__":
    main()
