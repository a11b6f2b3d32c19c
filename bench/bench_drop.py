"""How long the host's other threads stop while an engine is deleted.

For each size (default 100 000 and 1 000 000 bench/corpus.py passages as
"text" documents of 100 passages, auto_density off) a fresh child process
fills an engine with "ingest_batch", starts a thread that wakes every
millisecond and notes the time, deletes the engine on the main thread, and
reports the longest time between two wakes while the deletion ran (the gap)
beside how long the deletion took. A deletion that holds the interpreter
lock stops the ticking thread for all of it; one that lets the lock go
leaves it the usual wake-up jitter. Each size runs --repeat times, each in a
fresh process; the figures are min-max over the runs.

    python bench/bench_drop.py [--sizes 100000,1000000] [--repeat 3]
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
import gc, json, sys, threading, time
sys.path.insert(0, sys.argv[2])
import corpus
from kelavant import Engine

n = int(sys.argv[1])
docs = corpus.documents(corpus.passages(n), "text")
e = Engine(json.dumps({"auto_density": False}))
e.call_json("ingest_batch", json.dumps({"docs": docs}))
del docs
gc.collect()
gc.disable()
ticks = []
stop = threading.Event()


def tick():
    while not stop.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)


t = threading.Thread(target=tick)
t.start()
time.sleep(0.05)
start = time.perf_counter()
del e
end = time.perf_counter()
time.sleep(0.05)
stop.set()
t.join()
during = [x for x in ticks if start <= x <= end]
inside = [x for x in ticks if x < start][-1:] + during + [x for x in ticks if x > end][:1]
gap = max((b - a for a, b in zip(inside, inside[1:])), default=end - start)
print(json.dumps({"delete": end - start, "gap": gap}))
"""


def run(python: str, n: int) -> dict:
    proc = subprocess.run([python, "-c", CHILD, str(n), str(BENCH)], capture_output=True,
                          text=True, timeout=3600)
    if proc.returncode != 0:
        raise SystemExit(f"{python}: child ended with {proc.returncode}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def span(values, scale=1000.0) -> str:
    return f"{min(values) * scale:.1f}-{max(values) * scale:.1f} ms"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--against", action="append", default=[], metavar="PYTHON")
    args = ap.parse_args()
    builds = [("this build", sys.executable)] + [(p, p) for p in args.against]
    print(f"{'passages':>9}  {'build':<40} {'delete':>18} {'longest gap':>18}")
    for n in (int(s) for s in args.sizes.split(",")):
        for name, python in builds:
            runs = [run(python, n) for _ in range(args.repeat)]
            print(f"{n:>9}  {name:<40} {span([r['delete'] for r in runs]):>18} "
                  f"{span([r['gap'] for r in runs]):>18}", flush=True)


if __name__ == "__main__":
    main()
