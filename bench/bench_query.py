"""Query-side cost: latency of the memory commands, peers, and thread scaling.

At 1 000, 10 000 and 100 000 standard-library passages (bench/corpus.py,
"text" documents of 100 passages) this prints, in one process:

  - "ingest_batch" with auto_density off and on, "density" alone,
    "snapshot" and "restore" (whole call_json round trips);
  - median and p99 latency of "query" (k 5) for one-word, three-word,
    misspelled and no-match queries, with the stages they ended in, and of
    "context" (three-word queries) and "traverse" (from passage ids, hops 2);
  - bm25s and rank_bm25 retrieving the same queries from the same passages
    (tokenizing the query included, top 5), per query (ours and bm25s timed
    in turn, query by query, for the medians the table compares), and the
    overlap of their top 5 with ours on the three-word queries;
  - the thread patterns on one Engine (the GIL is released inside call_json),
    in fresh processes: query throughput from 1, 2, 4 and 8 Python threads
    calling back to back (the tight loop: each thread count querying for a
    fixed time and reading the clock once per 16 calls; beside it 1 and 8
    threads with the clock read at every call), and the sparse pattern of an
    agent server, 1, 2, 4 and 8 threads each making a query every ~2 ms
    (median latency and CPU time per call). One column for this build, one
    for this build with the binding's interpreter-lock hand-off turned off
    (the KELAVANT_BENCH_NO_HANDOFF knob), and one per --against interpreter
    with the build of the package that it imports;

  - resident memory per passage: in a subprocess of its own, the RSS that
    "ingest_batch" (auto_density off) adds, per passage, beside the bytes of
    the passages' own text;
  - "snapshot" of that memory in MB/s of JSON written (the fastest of three
    calls), beside our JSON reader on the same text (a "restore" argument that
    fails only at its last byte, also the fastest of three),
    and "restore" of it beside "ingest_batch" (auto_density off) of the same
    passages.

It ends with one table per size holding every figure of the issue's table,
ours beside the peer or reference figure with the ratio and the target:
median latency per query kind at most 0.5x bm25s's per-query median; 8
threads at least 5x one; every ~2 ms from 2, 4 and 8 threads, median latency
at most 2x and CPU per call at most 1.75x one thread's at that pace; at most
2.5 KB resident per passage; "snapshot" at least 300 MB/s; "restore" at most
1.0x "ingest_batch".

A few results are also checked for sameness (restored engine, threaded
answers, every column's replies); a mismatch is printed as "MISMATCH". Timings are printed, never
checked. --quick uses 1 000 and 10 000 passages and fewer queries. --threads
runs the thread patterns alone, for telling whether a change to the binding
helps: for instance, against the build before the change,

  python bench/bench_query.py --threads --sizes 2000,10000,100000 --repeat 3 \
      --against /path/to/other/venv/bin/python
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpus  # noqa: E402
from kelavant import Engine  # noqa: E402

KINDS = ("one", "three", "misspelled", "nomatch")


def call(engine, method, args=None):
    return json.loads(engine.call_json(method, "" if args is None else json.dumps(args)))


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def latencies(fn, items):
    out = []
    for x in items:
        t = time.perf_counter()
        fn(x)
        out.append(time.perf_counter() - t)
    return out


def p99(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(0.99 * (len(s) - 1))))]


def us(seconds):
    return f"{seconds * 1e6:9.0f}"


def fmt_ms(seconds):
    return f"{seconds * 1e3:9.1f}"


def stages_of(results):
    counts = {}
    for r in results:
        counts[r["stage"]] = counts.get(r["stage"], 0) + 1
    return " ".join(f"{k}:{v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))


class Bm25sPeer:
    """bm25s as its documentation advises for speed: English stop words, a
    PyStemmer stemmer, and the numba backend (scoring and top-k selection
    compiled) whenever numba is installed; `backend` says which one ran."""

    def __init__(self, texts):
        import bm25s
        import Stemmer

        try:
            import numba  # noqa: F401

            self.backend = "numba"
        except ImportError:
            self.backend = "numpy"
        self.bm25s = bm25s
        self.stemmer = Stemmer.Stemmer("english")
        tokens = bm25s.tokenize(texts, stopwords="en", stemmer=self.stemmer, show_progress=False)
        self.retriever = bm25s.BM25(backend=self.backend)
        self.retriever.index(tokens, show_progress=False)

    def top(self, q, k=5):
        tokens = self.bm25s.tokenize([q], stopwords="en", stemmer=self.stemmer, show_progress=False)
        if not tokens.vocab:
            return []
        docs, _ = self.retriever.retrieve(tokens, k=k, show_progress=False, n_threads=1)
        return list(docs[0])

    def batch(self, qs, k=5):
        """All queries in one tokenize and one retrieve call, the library's intended use."""
        tokens = self.bm25s.tokenize(qs, stopwords="en", stemmer=self.stemmer, show_progress=False)
        if not tokens.vocab:
            return None
        return self.retriever.retrieve(tokens, k=k, show_progress=False, n_threads=1)


class RankBm25Peer:
    def __init__(self, texts):
        from rank_bm25 import BM25Okapi

        self.bm25 = BM25Okapi([re.findall(r"\w+", x.lower()) for x in texts])

    def top(self, q, k=5):
        scores = self.bm25.get_scores(re.findall(r"\w+", q.lower()))
        return sorted(range(len(scores)), key=lambda i: -scores[i])[:k]


def current_rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rss_child(n):
    """Run in a subprocess: prints the RSS that ingesting n passages adds."""
    import gc

    items = corpus.passages(n)
    batch = json.dumps({"docs": corpus.documents(items, "text")})
    text_bytes = sum(len(p.text.encode()) for p in items)
    engine = Engine(json.dumps({"auto_density": False}))
    gc.collect()
    before = current_rss_bytes()
    engine.call_json("ingest_batch", batch)
    after = current_rss_bytes()
    print(json.dumps({"added": after - before, "text_bytes": text_bytes}))


def resident_memory(n):
    """(RSS added per passage, text bytes per passage) from a fresh process."""
    import subprocess

    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", str(n)],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    return r["added"] / n, r["text_bytes"] / n, r["added"]


def reader_seconds(engine, snap):
    """Our JSON reader over a "restore" argument holding `snap`: the text is
    broken only at its last byte, so the reader reads it all and the call fails
    before anything is restored. Its first key is not "snapshot", so the
    restore's own record scanner declines it at once and the time is the
    general reader's alone."""
    broken = '{"reader": 0, "snapshot": ' + snap + ",}"
    best = None
    for _ in range(3):
        t = time.perf_counter()
        try:
            engine.call_json("restore", broken)
            raise RuntimeError("restore accepted a broken argument")
        except ValueError:
            pass
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def control_scaling(seconds):
    """8-thread over 1-thread throughput of hashlib.sha256 on 64 KB buffers, a
    C call of about a query's length that releases the GIL: what the machine
    lets 8 Python threads reach at this moment."""
    import hashlib

    buf = os.urandom(1 << 16)

    def rate(threads):
        counts = [0] * threads
        stop = [0.0]
        barrier = threading.Barrier(threads + 1)

        def work(t):
            barrier.wait()
            c = 0
            while time.perf_counter() < stop[0]:
                hashlib.sha256(buf).digest()
                c += 1
            counts[t] = c

        pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for th in pool:
            th.start()
        stop[0] = time.perf_counter() + seconds
        barrier.wait()
        for th in pool:
            th.join()
        return sum(counts) / seconds

    return rate(8) / rate(1)


def _process_worker(batch, args, seconds, barrier, out):
    engine = Engine(json.dumps({"auto_density": True}))
    engine.call_json("ingest_batch", batch)
    barrier.wait()
    t0, c = time.perf_counter(), 0
    while time.perf_counter() - t0 < seconds:
        engine.call_json("query", args[c % len(args)])
        c += 1
    out.put(c / (time.perf_counter() - t0))


def process_scaling(batch, qs, seconds):
    """Queries per second of 8 processes (one Engine each, same memory, same
    queries) over 1 process: how far the engine's own work scales on this
    machine with no interpreter lock shared between the callers. Beside the
    8-thread figure it shows what the interpreter lock's hand-off costs."""
    import multiprocessing as mp

    ctx = mp.get_context("fork")
    args = [json.dumps({"q": q, "k": 5}) for q in qs]

    def rate(procs):
        barrier, out = ctx.Barrier(procs), ctx.Queue()
        pool = [ctx.Process(target=_process_worker, args=(batch, args, seconds, barrier, out))
                for _ in range(procs)]
        for pr in pool:
            pr.start()
        total = sum(out.get() for _ in pool)
        for pr in pool:
            pr.join()
        return total

    return rate(8) / rate(1)


ROUND = 16  # calls between two clock reads in the throughput loop


def thread_throughput(engine, qs, threads, seconds, clock_per_call=False):
    """Queries per second from `threads` threads that each query for `seconds`.

    Each thread keeps the first reply it got for each query and compares every
    later reply to it on the spot, so memory stays flat during the run (keeping
    every reply would make the threads fault in fresh pages while they hold the
    GIL, which measures the allocator, not the engine). Returns the rate, the
    kept (query, reply) pairs and the number of replies that differed.

    Everything the loop does besides call_json runs under the GIL and so
    counts against the threads' scaling: each thread walks a list of its
    queries prepared beforehand and reads the clock once per ROUND calls, as
    timeit does. `clock_per_call` is the plainer loop that reads the clock and
    computes the next query's index at every call, for reference: on a
    machine whose cores are far apart, its own work under the GIL costs about
    as much as a third of the call's."""
    barrier = threading.Barrier(threads + 1)
    kept = [None] * threads
    counts = [0] * threads
    differed = [0] * threads
    deadline = [0.0]

    def work(t):
        args = [json.dumps({"q": q, "k": 5}) for q in qs]
        first = {}
        barrier.wait()
        c, bad, i = 0, 0, t * 7919
        if clock_per_call:
            while time.perf_counter() < deadline[0]:
                q = i % len(qs)
                reply = engine.call_json("query", args[q])
                seen = first.setdefault(q, reply)
                bad += seen is not reply and seen != reply
                c += 1
                i += 1
        else:
            order = [(q, args[q]) for q in ((i + j) % len(qs) for j in range(len(qs)))]
            order += order[:ROUND]  # every round reads ROUND entries from where it starts
            call, clock, stop = engine.call_json, time.perf_counter, deadline[0]
            while clock() < stop:
                start = c % len(qs)
                for q, a in order[start:start + ROUND]:
                    reply = call("query", a)
                    seen = first.setdefault(q, reply)
                    if seen is not reply and seen != reply:
                        bad += 1
                c += ROUND
        kept[t] = [(qs[q], a) for q, a in first.items()]
        counts[t] = c
        differed[t] = bad

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    t0 = time.perf_counter()
    deadline[0] = t0 + seconds
    barrier.wait()
    for th in pool:
        th.join()
    wall = time.perf_counter() - t0
    return sum(counts) / wall, [pair for k in kept for pair in k], sum(differed)


def sparse_pattern(engine, qs, threads, seconds, every=0.002):
    """Each of `threads` threads makes one query about every `every` seconds
    (each pause drawn between half and one and a half times `every`, from a
    phase of its own, so that the threads do not march in step): the pattern of
    an agent server's worker pool, whose callers seldom meet. Returns the median
    call latency, the process's CPU time per call (all threads, the pool's
    workers and the pauses included: what the host pays), and the number of
    replies that differed from the first one its thread got for that query."""
    barrier = threading.Barrier(threads + 1)
    lat = [[] for _ in range(threads)]
    differed = [0] * threads
    deadline = [0.0]

    def work(t):
        args = [json.dumps({"q": q, "k": 5}) for q in qs]
        rng = random.Random(t)
        first, out, bad, i = {}, lat[t], 0, t * 7919
        call, clock, sleep = engine.call_json, time.perf_counter, time.sleep
        barrier.wait()
        sleep(rng.uniform(0, every))
        while True:
            q = i % len(qs)
            start = clock()
            if start >= deadline[0]:
                break
            reply = call("query", args[q])
            out.append(clock() - start)
            seen = first.setdefault(q, reply)
            if seen is not reply and seen != reply:
                bad += 1
            i += 1
            sleep(every * (0.5 + rng.random()))
        differed[t] = bad

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    deadline[0] = time.perf_counter() + seconds
    cpu = time.process_time()
    barrier.wait()
    for th in pool:
        th.join()
    cpu = time.process_time() - cpu
    calls = [x for per in lat for x in per]
    return statistics.median(calls), cpu / len(calls), sum(differed)


THREAD_COUNTS = (1, 2, 4, 8)
# The binding's bench knob: set (to anything but "" or "0") when the module is
# imported, the interpreter lock is taken back with a plain
# PyEval_RestoreThread, without the hand-off between callers.
NO_HANDOFF = "KELAVANT_BENCH_NO_HANDOFF"


def thread_patterns(n, nq, seconds):
    """Run in a fresh process: the engine of `n` passages (auto_density on, as
    in the rest of this bench) queried with one- and three-word queries from
    1, 2, 4 and 8 threads, back to back (the tight loop, each thread count for
    `seconds`, then 1 and 8 threads with the clock read at every call) and one
    query every ~2 ms per thread (the sparse pattern, as long). Returns the
    figures, a digest of every query's reply from one thread (the same in
    every build and setting, or the build changed a reply) and the count of
    threaded replies that differed from the one-thread ones."""
    import hashlib

    items = corpus.passages(n)
    engine = Engine(json.dumps({"auto_density": True}))
    engine.call_json("ingest_batch", json.dumps({"docs": corpus.documents(items, "text")}))
    mixed = corpus.queries(items, "one", nq, seed=n) + corpus.queries(items, "three", nq, seed=n)
    replies = {q: engine.call_json("query", json.dumps({"q": q, "k": 5})) for q in mixed}
    digest = hashlib.sha256(json.dumps(sorted(replies.items())).encode()).hexdigest()[:16]
    out = {"digest": digest, "tight": {}, "plain": {}, "sparse": {}, "mismatch": 0}
    thread_throughput(engine, mixed, 1, min(0.5, seconds))  # warm-up
    for threads in THREAD_COUNTS:
        qps, answers, bad = thread_throughput(engine, mixed, threads, seconds)
        out["tight"][threads] = qps
        out["mismatch"] += bad + sum(replies[q] != a for q, a in answers)
    for threads in (1, 8):
        qps, _, bad = thread_throughput(engine, mixed, threads, seconds, clock_per_call=True)
        out["plain"][threads] = qps
        out["mismatch"] += bad
    for threads in THREAD_COUNTS:
        median, cpu, bad = sparse_pattern(engine, mixed, threads, seconds)
        out["sparse"][threads] = (median, cpu)
        out["mismatch"] += bad
    return out


def run_thread_child(python, env, n, nq, seconds):
    import subprocess

    out = subprocess.run([python, os.path.abspath(__file__), "--thread-child", str(n),
                          "--queries", str(nq), "--thread-seconds", str(seconds)],
                         check=True, capture_output=True, text=True, env={**os.environ, **env}).stdout
    r = json.loads(out.strip().splitlines()[-1])
    for key in ("tight", "plain", "sparse"):
        r[key] = {int(k): v for k, v in r[key].items()}
    return r


def best_of(runs):
    """Per figure, the best of the runs: the most queries per second, the least
    latency and CPU; other work on the machine only ever makes a figure worse."""
    best = dict(runs[0])
    for key in ("tight", "plain"):
        best[key] = {th: max(r[key][th] for r in runs) for th in runs[0][key]}
    best["sparse"] = {th: (min(r["sparse"][th][0] for r in runs), min(r["sparse"][th][1] for r in runs))
                      for th in runs[0]["sparse"]}
    best["mismatch"] = sum(r["mismatch"] for r in runs)
    return best


def thread_section(n, args, summary):
    """The thread patterns at `n` passages in fresh processes, one column per
    build or setting: this build, this build without the hand-off (the bench
    knob), then every --against interpreter (another build of the package);
    the columns' runs alternate, `--repeat` rounds, best of them per figure."""
    columns = [("this build", sys.executable, {}), ("no hand-off", sys.executable, {NO_HANDOFF: "1"})]
    columns += [(path, path, {}) for path in args.against]
    runs = [[] for _ in columns]
    for _ in range(args.repeat):
        for c, (_, python, env) in enumerate(columns):
            runs[c].append(run_thread_child(python, env, n, args.queries, args.thread_seconds))
    res = [best_of(r) for r in runs]
    print(f"  threads on one Engine, one/three-word queries, {args.thread_seconds:g} s per figure; "
          f"each column a fresh process, best of {args.repeat}")
    width = max(30, *(len(name) + 2 for name, _, _ in columns))
    print(f"    {'':36}" + "".join(f"{name:>{width}}" for name, _, _ in columns))

    def line(label, cells):
        print(f"    {label:36}" + "".join(f"{cell:>{width}}" for cell in cells))

    line("back to back (tight loop), queries/s", [])
    for th in THREAD_COUNTS:
        line(f"  {th} thread(s)", [f"{r['tight'][th]:.0f} x{r['tight'][th] / r['tight'][1]:.2f}" for r in res])
    line("  8 / 1, clock read at every call", [f"x{r['plain'][8] / r['plain'][1]:.2f}" for r in res])
    line("every ~2 ms (sparse), median / CPU", [])
    for th in THREAD_COUNTS:
        cells = []
        for r in res:
            (med, cpu), (med1, cpu1) = r["sparse"][th], r["sparse"][1]
            cells.append(f"{med * 1e6:.0f} µs x{med / med1:.2f} / {cpu * 1e6:.0f} µs x{cpu / cpu1:.2f}"
                         if th > 1 else f"{med * 1e6:.0f} µs / {cpu * 1e6:.0f} µs")
        line(f"  {th} thread(s)", cells)
    for (name, _, _), r in zip(columns, res):
        if r["mismatch"]:
            print(f"    MISMATCH {name}: {r['mismatch']} threaded replies differ from the one-thread ones")
        if r["digest"] != res[0]["digest"]:
            print(f"    MISMATCH {name}: its replies differ from this build's")
    ours = res[0]
    summary.setdefault("threads", []).extend((n, th, ours["tight"][th]) for th in THREAD_COUNTS)
    summary.setdefault("plain_loop", {})[n] = ours["plain"][8] / ours["plain"][1]
    summary.setdefault("sparse", {})[n] = ours["sparse"]


def bench_size(n, args, summary):
    nq = args.queries
    items = corpus.passages(n)
    texts = [p.text for p in items]
    docs = corpus.documents(items, "text")
    batch = json.dumps({"docs": docs})
    mb = corpus.corpus_bytes(docs) / 1e6
    print(f"\n=== {n} passages ({len(docs)} documents, {mb:.1f} MB of text) ===")

    off = Engine(json.dumps({"auto_density": False}))
    t_off, r_off = timed(lambda: json.loads(off.call_json("ingest_batch", batch)))
    # The snapshot of the auto_density-off memory, and its restore beside the
    # ingest of the same passages.
    # The fastest of three, like the reader's figure: one call of a tenth of a
    # second is at the mercy of the machine's other load.
    t_snap_off, snap_off = min((timed(lambda: off.call_json("snapshot", "")) for _ in range(3)),
                               key=lambda r: r[0])
    del off
    fresh_off = Engine(json.dumps({"auto_density": False}))
    t_read = reader_seconds(fresh_off, snap_off)
    t_restore_off, _ = timed(lambda: fresh_off.call_json("restore", '{"snapshot": ' + snap_off + "}"))
    snap_mb = len(snap_off.encode()) / 1e6
    del fresh_off, snap_off
    print(f"  snapshot, auto_density off     {fmt_ms(t_snap_off)} ms  ({snap_mb:.1f} MB, "
          f"{snap_mb / t_snap_off:.0f} MB/s; our reader on it {snap_mb / t_read:.0f} MB/s)")
    print(f"  restore of it (fresh engine)   {fmt_ms(t_restore_off)} ms  "
          f"(restore / ingest_batch off {t_restore_off / t_off:.2f})")
    per_passage, text_per_passage, added = resident_memory(n)
    print(f"  resident memory                {per_passage / 1e3:9.2f} KB per passage "
          f"(+{added / 1e6:.0f} MB; the passages' text {text_per_passage:.0f} B each)")
    summary.setdefault("table", {})[n] = {
        "snapshot": (t_snap_off, snap_mb, t_read), "restore": (t_restore_off, t_off),
        "rss": (per_passage, text_per_passage, added)}
    engine = Engine(json.dumps({"auto_density": True}))
    t_on, r_on = timed(lambda: json.loads(engine.call_json("ingest_batch", batch)))
    t_density, report = timed(lambda: call(engine, "density"))
    t_snap, snap = timed(lambda: engine.call_json("snapshot", ""))
    fresh = Engine()
    t_restore, restored = timed(lambda: json.loads(fresh.call_json("restore", '{"snapshot": ' + snap + "}")))
    ing = r_on["ingest"]
    dens = r_on["density"]
    print(f"  ingest_batch, auto_density off {fmt_ms(t_off)} ms  ({r_off['ingest']['atfs_total']} atfs, "
          f"{r_off['ingest']['nodes']} nodes, {r_off['ingest']['edges']} edges)")
    print(f"  ingest_batch, auto_density on  {fmt_ms(t_on)} ms  (density: passes {dens['passes']}, "
          f"rounds {dens['rounds']}, concepts added {dens['concepts_added']}; on/off {t_on / t_off:.2f})")
    print(f"  density alone                  {fmt_ms(t_density)} ms  ({report['probes']} probes, "
          f"recall {report['probe_recall']:.3f})")
    print(f"  snapshot                       {fmt_ms(t_snap)} ms  ({len(snap) / 1e6:.1f} MB)")
    print(f"  restore (fresh engine)         {fmt_ms(t_restore)} ms  ({restored})")
    if call(engine, "stats") != call(fresh, "stats"):
        print(f"  MISMATCH restored stats {call(fresh, 'stats')} vs {call(engine, 'stats')}")
    summary.setdefault("ingest", []).append((n, t_off, t_on, t_density, t_snap, t_restore))

    queries = {k: corpus.queries(items, k, nq, seed=n) for k in KINDS}
    check = queries["three"][:20]
    mismatched = [q for q in check if call(fresh, "query", {"q": q}) != call(engine, "query", {"q": q})]
    if mismatched:
        print(f"  MISMATCH restored engine answers differently for {len(mismatched)}/20 queries, "
              f"e.g. {mismatched[0]!r}")
    del fresh, snap

    print(f"  latency in µs over {nq} queries each (k 5):   median       p99   stages")
    results = {}
    for kind in KINDS:
        out = []
        lat = latencies(lambda q: out.append(call(engine, "query", {"q": q, "k": 5})), queries[kind])
        results[kind] = out
        summary.setdefault(kind, []).append((n, statistics.median(lat), p99(lat)))
        print(f"    query {kind:11}                      {us(statistics.median(lat))} {us(p99(lat))}   "
              f"{stages_of(out)}")
    lat = latencies(lambda q: call(engine, "context", {"q": q, "k": 5, "max_chars": 2000}),
                    queries["three"])
    summary.setdefault("context", []).append((n, statistics.median(lat), p99(lat)))
    print(f"    context (three-word, 2000 chars)         {us(statistics.median(lat))} {us(p99(lat))}")
    rng = random.Random(n)
    ids = [h["id"] for r in results["one"] for h in r["hits"]]
    starts = [rng.choice(ids) for _ in range(nq)] if ids else []
    sizes = []
    lat = latencies(lambda s: sizes.append(len(call(engine, "traverse",
                                                    {"start": s, "hops": 2, "limit": 50})["nodes"])),
                    starts)
    if lat:
        summary.setdefault("traverse", []).append((n, statistics.median(lat), p99(lat)))
        print(f"    traverse (hops 2, limit 50)              {us(statistics.median(lat))} "
              f"{us(p99(lat))}   mean {statistics.mean(sizes):.1f} nodes")

    # Peers on the same passages and queries.
    t_build, s_peer = timed(lambda: Bm25sPeer(texts))
    t_rbuild, r_peer = timed(lambda: RankBm25Peer(texts))
    r_count = min(nq, max(10, int(2_000_000 / n)))  # rank_bm25 scores every passage in Python
    s_peer.top(texts[0])  # compiles the numba backend's kernels before any timing
    print(f"  peers: bm25s {s_peer.backend} backend (index {t_build * 1e3:.0f} ms), rank_bm25 (index {t_rbuild * 1e3:.0f} ms, "
          f"first {r_count} queries of each kind); per-query µs, ratio = ours / theirs;")
    print("  'ours med' and 'bm25s med' are timed query by query in turn")
    print("  'bm25s batch' is one tokenize + retrieve call for all queries of the kind, per query")
    print(f"    {'kind':11} {'ours med':>9} {'bm25s med':>10} {'bm25s p99':>10} {'bm25s batch':>12} "
          f"{'rank med':>10} {'ours/bm25s':>11} {'ours/batch':>11} {'ours/rank':>10}")
    for kind in KINDS:
        # Ours and bm25s query by query in turn, so that load on the machine
        # weighs on both medians alike.
        o_lat, s_lat = [], []
        for q in queries[kind]:
            o_lat.append(latencies(lambda x: call(engine, "query", {"q": x, "k": 5}), [q])[0])
            s_lat.append(latencies(lambda x: s_peer.top(x), [q])[0])
        summary.setdefault("paired_" + kind, []).append(
            (n, statistics.median(o_lat), statistics.median(s_lat)))
        t_batch, _ = timed(lambda: s_peer.batch(queries[kind]))
        per_batch = t_batch / len(queries[kind])
        r_lat = latencies(lambda q: r_peer.top(q), queries[kind][:r_count])
        ours = statistics.median(o_lat)
        print(f"    {kind:11} {us(ours)} {us(statistics.median(s_lat)):>10} {us(p99(s_lat)):>10} "
              f"{us(per_batch):>12} {us(statistics.median(r_lat)):>10} "
              f"{ours / statistics.median(s_lat):11.2f} {ours / per_batch:11.2f} "
              f"{ours / statistics.median(r_lat):10.2f}")
        summary.setdefault("peer_" + kind, []).append((n, statistics.median(s_lat),
                                                       statistics.median(r_lat)))
    index_of = {t: i for i, t in enumerate(texts)}
    overlap_s, overlap_r = [], []
    for q, r in list(zip(queries["three"], results["three"]))[:r_count]:
        ours = {index_of.get(h.get("text")) for h in r["hits"]} - {None}
        if not ours:
            continue
        overlap_s.append(len(ours & set(s_peer.top(q))) / len(ours))
        overlap_r.append(len(ours & set(r_peer.top(q))) / len(ours))
    if overlap_s:
        print(f"    top-5 overlap with ours on three-word queries: bm25s {statistics.mean(overlap_s):.2f}, "
              f"rank_bm25 {statistics.mean(overlap_r):.2f}")
    del s_peer, r_peer

    # Threads on one engine.
    mixed = queries["one"] + queries["three"]
    del engine
    thread_section(n, args, summary)
    procs = process_scaling(batch, mixed, min(2.0, args.thread_seconds))
    summary.setdefault("processes", {})[n] = procs
    print(f"    control: 8 processes with an Engine each x{procs:.2f} of 1 process "
          "(the engine's own scaling, no shared interpreter lock)")
    machine_control(args, n, summary)


def machine_control(args, n, summary):
    control = control_scaling(min(1.0, args.thread_seconds))
    summary.setdefault("control", {})[n] = control
    print(f"    control: hashlib.sha256 of 64 KB from 8 threads x{control:.2f} of 1 thread "
          "(what the machine allows now)")


def row(name, ours, theirs, ratio, target, ok):
    """One line of the closing tables."""
    print(f"    {name:34} {ours:>22} {theirs:>28} {ratio:>8}   {target} {'ok' if ok else 'MISSED'}")


def thread_rows(n, summary):
    """The table's rows for the threads at `n` passages: the tight loop's
    scaling and its controls, then the sparse pattern against one thread."""
    qps = {th: q for (nn, th, q) in summary["threads"] if nn == n}
    row("throughput from 8 Python threads", f"{qps[8]:.0f} q/s", f"1 thread {qps[1]:.0f} q/s",
        f"x{qps[8] / qps[1]:.1f}", ">= x5.0" + ("" if n >= 10_000 else " (10k+)"),
        qps[8] / qps[1] >= 5 or n < 10_000)
    row("  (clock read at every call)", "", "", f"x{summary['plain_loop'][n]:.1f}", "", True)
    row("  (control: sha256 from 8 threads)", "", "", f"x{summary['control'][n]:.1f}", "", True)
    if n in summary.get("processes", {}):
        row("  (control: 8 processes, same queries)", "", "", f"x{summary['processes'][n]:.1f}", "",
            True)
    sparse = summary["sparse"][n]
    (med1, cpu1) = sparse[1]
    for th in THREAD_COUNTS[1:]:
        med, cpu = sparse[th]
        row(f"every ~2 ms from {th} threads, median", f"{med * 1e6:.0f} µs",
            f"1 thread {med1 * 1e6:.0f} µs", f"x{med / med1:.2f}", "<= x2.00", med / med1 <= 2.0)
        row("  CPU per call", f"{cpu * 1e6:.0f} µs", f"1 thread {cpu1 * 1e6:.0f} µs",
            f"x{cpu / cpu1:.2f}", "<= x1.75", cpu / cpu1 <= 1.75)


def print_growth(summary):
    print("\n=== growth per 10x passages (median latency ratio) ===")
    for key in KINDS + ("context", "traverse"):
        rows = summary.get(key, [])
        cells = "  ".join(f"{a[0]}->{b[0]}: x{b[1] / a[1]:.1f}" for a, b in zip(rows, rows[1:]))
        print(f"  {key:11} {cells}")
    rows = summary["ingest"]
    for label, col in (("ingest off", 1), ("ingest on", 2), ("density", 3), ("snapshot", 4),
                       ("restore", 5)):
        cells = "  ".join(f"{a[0]}->{b[0]}: x{b[col] / a[col]:.1f}" for a, b in zip(rows, rows[1:]))
        print(f"  {label:11} {cells}")


def print_table(summary):
    """Every figure of the issue's table, per size: ours, peer or reference, ratio, target."""
    print("\n=== table: ours beside the peer / reference (ratio = ours / theirs unless noted) ===")
    for n, t in summary["table"].items():
        print(f"  at {n} passages ('query' on the auto_density-on engine, the rest auto_density off)")
        print(f"    {'measure':34} {'ours':>22} {'peer / reference':>28} {'ratio':>8}   target")
        for kind, label in (("one", "one word"), ("three", "three words"),
                            ("misspelled", "misspelled"), ("nomatch", "no match")):
            ours, peer = [(m, p) for (nn, m, p) in summary["paired_" + kind] if nn == n][0]
            row(f'"query" {label}, median', f"{ours * 1e3:.3f} ms", f"bm25s {peer * 1e3:.3f} ms",
                f"{ours / peer:.2f}", "<= 0.50", ours / peer <= 0.5)
        thread_rows(n, summary)
        per, text, added = t["rss"]
        row("resident memory", f"{per / 1e3:.2f} KB/passage", f"the text {text:.0f} B each",
            f"{per / text:.0f}x", "<= 2.5 KB" + ("" if n >= 100_000 else " (100k)"),
            per <= 2500 or n < 100_000)
        t_snap, mb, t_read = t["snapshot"]
        row(f'"snapshot" ({mb:.1f} MB of JSON)', f"{t_snap:.3f} s, {mb / t_snap:.0f} MB/s",
            f"our reader {mb / t_read:.0f} MB/s", f"{t_read / t_snap:.2f}sp", ">= 300 MB/s",
            mb / t_snap >= 300)
        t_restore, t_ingest = t["restore"]
        row('"restore" of that snapshot', f"{t_restore:.3f} s", f"ingest_batch {t_ingest:.3f} s",
            f"{t_restore / t_ingest:.2f}", "<= 1.00", t_restore / t_ingest <= 1.0)


def print_thread_table(summary):
    print("\n=== table: threads (this build) ===")
    for n in summary["sparse"]:
        print(f"  at {n} passages")
        print(f"    {'measure':34} {'ours':>22} {'reference':>28} {'ratio':>8}   target")
        thread_rows(n, summary)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="1 000 and 10 000 passages, fewer queries")
    ap.add_argument("--queries", type=int, default=None, help="queries per kind (default 200, quick 100)")
    ap.add_argument("--thread-seconds", type=float, default=None,
                    help="seconds per thread count and pattern in the thread tests (default 3, quick 1)")
    ap.add_argument("--threads", action="store_true",
                    help="only the thread patterns (and the sha256 control), at --sizes")
    ap.add_argument("--sizes", default=None,
                    help="comma-separated passage counts (default 1000,10000,100000; quick 1000,10000)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="rounds of the thread patterns, best of them per figure (default 1)")
    ap.add_argument("--against", action="append", default=[], metavar="PYTHON",
                    help="also run the thread patterns with this interpreter's kelavant (another "
                         "build), in a column beside this build's; may be given more than once")
    ap.add_argument("--rss-child", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--thread-child", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rss_child is not None:
        rss_child(args.rss_child)
        return
    args.queries = args.queries or (100 if args.quick else 200)
    args.thread_seconds = args.thread_seconds or (1.0 if args.quick else 3.0)
    if args.thread_child is not None:
        print(json.dumps(thread_patterns(args.thread_child, args.queries, args.thread_seconds)))
        return
    sizes = [1_000, 10_000] if args.quick else [1_000, 10_000, 100_000]
    if args.sizes:
        sizes = [int(x) for x in args.sizes.split(",")]

    import kelavant

    t0 = time.perf_counter()
    print(f"kelavant {kelavant.__version__}; {os.cpu_count()} CPUs; Python {sys.version.split()[0]}; "
          f"load average {os.getloadavg()[0]:.1f} at start")
    summary = {}
    for n in sizes:
        if args.threads:
            print(f"\n=== {n} passages ===")
            thread_section(n, args, summary)
            machine_control(args, n, summary)
        else:
            bench_size(n, args, summary)

    if args.threads:
        print_thread_table(summary)
    else:
        print_growth(summary)
        print_table(summary)
    print(f"\ndone in {time.perf_counter() - t0:.0f} s; load average {os.getloadavg()[0]:.1f} at the end "
          "(other work on the machine skews the thread figures)")


if __name__ == "__main__":
    main()
