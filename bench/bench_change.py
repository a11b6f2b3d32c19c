"""How long one change to the memory waits beside readers that never stop.

A fresh child process fills two engines with the same content (--passages
bench/corpus.py passages as "text" documents of 100 passages, auto_density
off), starts --readers threads that call one reading command back to back on
the first engine, and then times one "ingest" of a single passage, --repeat
times, into the first engine (the change waits for the memory's lock while
the readers keep it busy) and into the second (the same work, same threads
running, no one else on its lock), alternating the two. The first minus the
second is what the readers cost the change. A change still waiting after
--cap seconds (a lock that lets new readers pass a waiting writer) is let
through by stopping the readers, shown as ">=cap", and ends the runs. It also counts the readers'
calls per second, which a change that waits for the reads under way only
should leave much as they are.

    python bench/bench_change.py [--passages 20000] [--readers 4]
        [--read lumenweave_search|query] [--repeat 5] [--cap 60]
        [--against /path/to/other/venv/bin/python]

With --against, the same runs for another build of the package (the build
before a change, say), in the same run, one process after the other.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import corpus
from kelavant import Engine

n, readers, read, repeat = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
cap = float(sys.argv[6])
items = corpus.passages(n)
batch = json.dumps({"docs": corpus.documents(items, "text")})
busy, quiet = Engine('{"auto_density": false}'), Engine('{"auto_density": false}')
for e in (busy, quiet):
    e.call_json("ingest_batch", batch)
words = corpus.queries(items, "one", 50)
stop = threading.Event()
calls = [0] * readers


def reader(r):
    i = r
    while not stop.is_set():
        busy.call_json(read, json.dumps({"q": words[i % len(words)]}))
        calls[r] += 1
        i += readers


threads = [threading.Thread(target=reader, args=(r,)) for r in range(readers)]
for t in threads:
    t.start()
time.sleep(1.0)
times = {"busy": [], "quiet": []}
start, before = time.perf_counter(), sum(calls)
for i in range(repeat):
    for name, e in (("quiet", quiet), ("busy", busy)):
        args = json.dumps({"format": "text", "text": f"one more note {name} {i}", "source": f"n{i}"})
        t0 = time.perf_counter()
        changer = threading.Thread(target=e.call_json, args=("ingest", args))
        changer.start()
        # A change that the readers hold off is let through after `cap`
        # seconds by stopping them; it then counts as the cap.
        changer.join(cap)
        if changer.is_alive():
            stop.set()
        changer.join()
        times[name].append(min(time.perf_counter() - t0, cap))
        if stop.is_set():
            break
    if stop.is_set():
        break
rate = (sum(calls) - before) / (time.perf_counter() - start)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"busy": times["busy"], "quiet": times["quiet"], "reads_per_s": rate}))
"""


def run(python: str, args) -> dict:
    proc = subprocess.run([python, "-c", CHILD, str(BENCH), str(args.passages), str(args.readers),
                           args.read, str(args.repeat), str(args.cap)],
                          capture_output=True, text=True, timeout=7200)
    if proc.returncode != 0:
        raise SystemExit(f"{python}: child ended with {proc.returncode}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def span(values, cap) -> str:
    if not values:
        return "-"
    values = sorted(values)
    shown = [f">={v:.0f}" if v >= cap else f"{v:.3f}" for v in values]
    return f"{shown[0]} / {shown[len(shown) // 2]} / {shown[-1]} s"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--passages", type=int, default=20000)
    ap.add_argument("--readers", type=int, default=4)
    ap.add_argument("--read", default="lumenweave_search", choices=["lumenweave_search", "query"])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cap", type=float, default=60.0)
    ap.add_argument("--against", action="append", default=[], metavar="PYTHON")
    args = ap.parse_args()
    builds = [("this build", sys.executable)] + [(p, p) for p in args.against]
    print(f"{args.passages} passages, {args.readers} threads calling {args.read!r} back to back "
          f"on the engine of the first column; one 'ingest' (min / median / max of "
          f"{args.repeat}):")
    print(f"{'build':<40} {'same engine':>26} {'another engine':>26} {'reads/s':>9}")
    for name, python in builds:
        r = run(python, args)
        print(f"{name:<40} {span(r['busy'], args.cap):>26} {span(r['quiet'], args.cap):>26} "
              f"{r['reads_per_s']:>9.1f}", flush=True)


if __name__ == "__main__":
    main()
