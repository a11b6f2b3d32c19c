"""Ingestion cost: parse throughput, scaling of parse/graph/index, and peers.

Corpora come from bench/corpus.py (standard-library passages rendered as
"text", "atf" and "entity_tags" documents of 100 passages each). Every engine
measurement runs in a subprocess of its own, with KELAVANT_TIMING set, and is
read from the engine's timing lines on standard error; peak RSS comes from
resource.getrusage in that subprocess.

  (a) parse throughput (MB/s of document text over the "parse+merge" line) per
      format, with the engine's pool on one core (the child pins itself to one
      CPU, as taskset -c 0 would: oneTBB sizes its arena from the process's CPU
      affinity; it has no thread-count environment variable) and on all cores,
      beside the readers alone on 1 and all threads (textbench ingest), which
      shows what the memory's serial merge adds;
  (b) at 1 000, 10 000 and 100 000 passages: parse, graph, index and total
      time and peak RSS, with growth ratios per 10x (the index is built while
      the graph's community finder runs: the graph figure includes it, the
      index figure is its own time); beside them, on the same
      passages, the index build of bm25s and rank_bm25, and our community
      finder against networkx's Louvain on the engine's own edge list
      (reconstructed from a snapshot: record-data, access, event, link and
      concept edges), with the modularity of both partitions;
  (c) tokenization throughput: text::split_words / text::terms (through the
      tests/tools textbench program) against bm25s.tokenize and
      re.findall(r"\\w+", text.lower()).

  (d) the memory's changes against a full index build of the same passages by
      tantivy (its Python package: an in-memory index, a writer with its
      default threads, every passage added as a document, commit, wait for the
      merging threads) and by SQLite FTS5 (the standard library's sqlite3: an
      in-memory fts5 table filled in one transaction): "ingest_batch" with
      auto_density off, a one-passage "ingest" into that memory, and
      "ingest_batch" with the default configuration (auto_density on), each as
      a ratio to each peer's build, min-max over --repeat runs, at --sizes
      passages (20 000 and 100 000). --ratios-only prints (d) alone.
  --million runs once at 1 000 000 passages (--million-passages overrides the
      size): the build (auto_density off), a one-passage ingest and the peak
      resident memory, beside tantivy's and FTS5's build and their peaks (the
      kernel's high-water mark, VmHWM, started afresh once the inputs are read).

Timings are printed, never checked. Ratios are ours / theirs (below 1.0: we
are faster). --quick uses 1 000 and 10 000 passages for (a) to (c).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import corpus  # noqa: E402

FORMATS = ("text", "atf", "entity_tags")
BUILD_DIR = os.path.join(ROOT, "build-bench")
TEXTBENCH = os.path.join(BUILD_DIR, "textbench")

DURATION = r"([0-9.]+)(ns|µs|us|ms|s)"
UNIT = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}
PARSE_LINE = re.compile(rf"\[kelavant\] ingest_many parse\+merge {DURATION} \((\d+) docs\)")
REBUILD_LINE = re.compile(
    rf"\[kelavant\] rebuild graph {DURATION} index {DURATION} dense {DURATION} \((\d+) atfs\)")
DENSITY_LINE = re.compile(rf"\[kelavant\] ingest_batch density {DURATION}")


def secs(value: str, unit: str) -> float:
    return float(value) * UNIT[unit]


def parse_timing(stderr: str) -> dict:
    """The figures of the last ingest in the child (the first is its warm-up)."""
    out = {}
    if m := PARSE_LINE.findall(stderr):
        out["parse"] = secs(*m[-1][:2])
    if m := REBUILD_LINE.findall(stderr):
        m = m[-1]
        out["graph"] = secs(m[0], m[1])
        out["index"] = secs(m[2], m[3])
        out["dense"] = secs(m[4], m[5])
    if m := DENSITY_LINE.findall(stderr):
        out["density"] = secs(*m[-1][:2])
    return out


def ms(seconds: float | None) -> str:
    return "-" if seconds is None else f"{seconds * 1e3:9.1f}"


def ratio(a, b) -> str:
    return "-" if not a or not b else f"{a / b:6.2f}"


# ---- the child: one ingest_batch in a fresh process -----------------------------


def current_rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def reset_peak_rss() -> None:
    """Starts the kernel's peak resident size (VmHWM) afresh, so that the peak read
    by peak_rss_kb leaves out what came before (reading the inputs)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_rss_kb() -> int:
    with open("/proc/self/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def warm_up() -> None:
    """A tiny ingest, so that the pool, ICU's data and the allocator's arenas are in
    place and neither the RSS growth nor the timing that follow count them."""
    from kelavant import Engine

    docs = [{"text": "Warm up. The pool starts.", "format": "text"}]
    Engine(json.dumps({"auto_density": False})).call_json("ingest_batch", json.dumps({"docs": docs}))


def child(arg_path: str, snapshot_path: str | None, one_core: bool) -> None:
    import threading

    if one_core:
        # What taskset -c does, before the engine's pool exists: oneTBB sizes
        # its arena from the affinity mask it sees when the arena is created.
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from kelavant import Engine

    with open(arg_path, encoding="utf-8") as f:
        arg = f.read()
    warm_up()
    engine = Engine(json.dumps({"auto_density": False}))
    rss_before = current_rss_kb()
    # call_json releases the GIL, so this thread samples the process's CPU time
    # while the call runs; the parent turns the samples into cores used per phase.
    samples, running = [], [True]

    def sample():
        while running[0]:
            t = os.times()
            samples.append((time.perf_counter(), t.user + t.system))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t = time.perf_counter()
    reply = json.loads(engine.call_json("ingest_batch", arg))
    end = time.perf_counter()
    running[0] = False
    sampler.join()
    rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if snapshot_path:
        with open(snapshot_path, "w", encoding="utf-8") as f:
            f.write(engine.call_json("snapshot", ""))
    print(json.dumps({"wall": end - t, "start": t, "end": end, "samples": samples,
                      "ingest": reply["ingest"], "rss_before_kb": rss_before,
                      "rss_peak_kb": rss_after, "cpus": len(os.sched_getaffinity(0))}))


def cores_used(run: dict) -> dict:
    """Mean number of busy cores in each phase, from the child's CPU-time samples.

    The phases follow each other inside the call: reading the JSON text, then
    parse+merge, then the graph, whose timing figure includes the index (built
    while the community finder runs; the reply is small); the first phase's
    length is what the timing lines leave of the call's wall time.
    """
    samples = run["samples"]
    if len(samples) < 2 or "graph" not in run:
        return {}
    end = run["end"]
    bounds = {"graph+index": (end - run["graph"], end)}
    bounds["parse"] = (bounds["graph+index"][0] - run["parse"], bounds["graph+index"][0])
    bounds["read"] = (run["start"], bounds["parse"][0])

    def cpu_at(x):
        for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
            if t0 <= x <= t1:
                return c0 + (c1 - c0) * (x - t0) / (t1 - t0) if t1 > t0 else c0
        return samples[0][1] if x < samples[0][0] else samples[-1][1]

    out = {}
    for phase, (a, b) in bounds.items():
        if b - a >= 0.02:  # shorter phases fall between samples
            out[phase] = (cpu_at(b) - cpu_at(a)) / (b - a)
    return out


def run_self(options: list, env: dict | None = None) -> tuple[dict, str]:
    """This script in a fresh process with `options`: the JSON of its last output
    line, and its standard error."""
    cmd = [sys.executable, os.path.abspath(__file__)] + options
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"child {options} failed ({proc.returncode}): {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def run_child(arg_path: str, one_core: bool = False, snapshot_path: str | None = None) -> dict:
    options = ["--child", arg_path]
    if snapshot_path:
        options += ["--snapshot", snapshot_path]
    if one_core:
        options += ["--one-core"]
    result, stderr = run_self(options, dict(os.environ, KELAVANT_TIMING="1"))
    result.update(parse_timing(stderr))
    return result


# ---- peers -----------------------------------------------------------------------


def bm25s_build(texts):
    import bm25s
    import Stemmer

    stemmer = Stemmer.Stemmer("english")
    t = time.perf_counter()
    tokens = bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False)
    t_tok = time.perf_counter() - t
    t = time.perf_counter()
    retriever = bm25s.BM25()
    retriever.index(tokens, show_progress=False)
    return t_tok, time.perf_counter() - t


def rank_bm25_build(texts):
    from rank_bm25 import BM25Okapi

    t = time.perf_counter()
    tokens = [re.findall(r"\w+", x.lower()) for x in texts]
    t_tok = time.perf_counter() - t
    t = time.perf_counter()
    BM25Okapi(tokens)
    return t_tok, time.perf_counter() - t


def engine_edges(snapshot: dict) -> list:
    """The engine's edge list (graph builder order) from a snapshot's records."""
    ids = {a["id"] for a in snapshot["atfs"]}
    edges = []
    for a in snapshot["atfs"]:
        f = "F_" + a["id"]
        edges += [(f, "D_" + d) for d in a["data_connections"]]
        edges += [(f, "A_" + p.strip()) for p in a["access"].split(",") if p.strip()]
        edges += [(f, "E_" + p.strip()) for p in a["events"].split(",") if p.strip()]
    edges += [("F_" + a, "F_" + b) for a, b in snapshot["links"] if b in ids and a != b]
    edges += [("F_" + a, "K_" + t) for a, t in snapshot["concepts"]]
    return [(u, v) for u, v in edges if u != v and not re.search(r"[\t\n]", u + v)]


def louvain_compare(edges, workdir, nx_max_edges):
    import networkx as nx

    graph = nx.Graph()
    graph.add_edges_from(edges)
    row = {"nodes": graph.number_of_nodes(), "edges": len(edges)}
    if os.path.exists(TEXTBENCH):
        edge_file = os.path.join(workdir, "edges.tsv")
        out_file = os.path.join(workdir, "communities.tsv")
        with open(edge_file, "w", encoding="utf-8") as f:
            f.writelines(f"{u}\t{v}\n" for u, v in edges)
        proc = subprocess.run([TEXTBENCH, "louvain", edge_file, out_file], capture_output=True,
                              text=True, check=True)
        info = json.loads(proc.stdout)
        groups = {}
        with open(out_file, encoding="utf-8") as f:
            for line in f:
                name, cid = line.rstrip("\n").rsplit("\t", 1)
                groups.setdefault(cid, set()).add(name)
        row["ours_s"] = info["seconds"]
        row["ours_n"] = len(groups)
        row["ours_q"] = nx.community.modularity(graph, list(groups.values()))
    if len(edges) <= nx_max_edges:
        t = time.perf_counter()
        found = nx.community.louvain_communities(graph, seed=0)
        row["nx_s"] = time.perf_counter() - t
        row["nx_n"] = len(found)
        row["nx_q"] = nx.community.modularity(graph, found)
    return row


# ---- textbench -------------------------------------------------------------------


def ensure_textbench() -> str | None:
    if os.path.exists(TEXTBENCH):
        return TEXTBENCH
    if not shutil.which("cmake") or not shutil.which("ninja"):
        return None
    print(f"building {TEXTBENCH} ...", flush=True)
    configure = ["cmake", "-S", ROOT, "-B", BUILD_DIR, "-G", "Ninja", "-DKELAVANT_TESTS=ON",
                 "-DCMAKE_BUILD_TYPE=Release"]
    for cmd in (configure, ["ninja", "-C", BUILD_DIR, "-j3", "textbench"]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            print("  build failed; the direct measures are skipped")
            return None
    return TEXTBENCH


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


# ---- (d): the memory's changes beside full index builds ---------------------------


def change_child(arg_path: str, million: bool) -> None:
    """The three timed changes in one fresh process: ingest_batch with auto_density
    off, a one-passage ingest into that memory, then (not with --million)
    ingest_batch into a new engine with the default configuration."""
    from kelavant import Engine

    with open(arg_path, encoding="utf-8") as f:
        args = json.load(f)
    batch, one = args["batch"], args["one"]
    del args
    warm_up()
    reset_peak_rss()
    out = {"rss_before_kb": current_rss_kb()}
    engine = Engine(json.dumps({"auto_density": False}))
    t = time.perf_counter()
    engine.call_json("ingest_batch", batch)
    out["batch"] = time.perf_counter() - t
    t = time.perf_counter()
    reply = json.loads(engine.call_json("ingest", one))
    out["one"] = time.perf_counter() - t
    out["atfs_total"] = reply["ingest"]["atfs_total"]
    out["rss_peak_kb"] = peak_rss_kb()
    if not million:
        del engine
        engine = Engine("")
        t = time.perf_counter()
        reply = json.loads(engine.call_json("ingest_batch", batch))
        out["default"] = time.perf_counter() - t
        out["density"] = reply["density"]
    print(json.dumps(out))


def tantivy_build(texts, ids) -> None:
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("id", stored=True, tokenizer_name="raw")
    builder.add_text_field("text", stored=True)
    index = tantivy.Index(builder.build())
    writer = index.writer()
    for i, x in zip(ids, texts):
        writer.add_document(tantivy.Document(id=i, text=x))
    writer.commit()
    writer.wait_merging_threads()


def fts5_build(texts, ids) -> None:
    import sqlite3

    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE passages USING fts5(id UNINDEXED, text)")
    with db:
        db.executemany("INSERT INTO passages VALUES (?, ?)", zip(ids, texts))
    db.close()


PEERS = {"tantivy": tantivy_build, "fts5": fts5_build}


def peer_child(name: str, path: str) -> None:
    """One peer's build of the passages in path (id, tab, text per line), timed from
    the schema to the committed index, in a fresh process."""
    ids, texts = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            i, x = line.rstrip("\n").split("\t", 1)
            ids.append(i)
            texts.append(x)
    reset_peak_rss()
    rss_before = current_rss_kb()
    t = time.perf_counter()
    PEERS[name](texts, ids)
    build = time.perf_counter() - t
    print(json.dumps({"build": build, "rss_before_kb": rss_before, "rss_peak_kb": peak_rss_kb()}))


def change_inputs(n: int, work: str) -> tuple[str, str]:
    """The files the children read: the engine's arguments (the passages as "text"
    documents, and one more passage as a document of its own) and the peers'
    passages."""
    items = corpus.passages(n + 1)
    extra, items = items[-1], items[:-1]
    arg_path = os.path.join(work, f"changes-{n}.json")
    with open(arg_path, "w", encoding="utf-8") as f:
        batch = {"docs": corpus.documents(items, "text")}
        one = {"text": extra.text, "format": "text", "source": "one more"}
        json.dump({"batch": json.dumps(batch, ensure_ascii=False),
                   "one": json.dumps(one, ensure_ascii=False)}, f, ensure_ascii=False)
    peer_path = os.path.join(work, f"passages-{n}.tsv")
    with open(peer_path, "w", encoding="utf-8") as f:
        f.writelines(f"{p.id}\t{p.text}\n" for p in items)
    return arg_path, peer_path


def versions_of_peers() -> str:
    import sqlite3
    from importlib import metadata

    return f"tantivy {metadata.version('tantivy')}, SQLite {sqlite3.sqlite_version} FTS5"


def span(values, scale=1.0, fmt="{:.2f}") -> str:
    lo, hi = (fmt.format(v * scale) for v in (min(values), max(values)))
    return lo if lo == hi else f"{lo}-{hi}"


def ratio_report(sizes, repeat: int, work: str) -> None:
    print(f"\n(d) the memory's changes against a full index build of the same passages "
          f"({versions_of_peers()}); min-max over {repeat} runs, each in fresh processes")
    print("    ratios are ours / the peer's build in the same run (below 1.0: we are faster)")
    print(f"  {'passages':>9}  {'':40} {'seconds':>15} {'/ tantivy':>13} {'/ FTS5':>13}")
    labels = {"batch": '"ingest_batch", auto_density off',
              "one": 'one-passage "ingest" into that memory',
              "default": '"ingest_batch", default configuration'}
    for n in sizes:
        t = time.perf_counter()
        arg_path, peer_path = change_inputs(n, work)
        prepared = time.perf_counter() - t
        runs = []
        for _ in range(repeat):
            run = {"ours": run_self(["--change-child", arg_path])[0]}
            for name in PEERS:
                run[name] = run_self(["--peer-child", name, peer_path])[0]
            runs.append(run)
        for key, label in labels.items():
            ours = [r["ours"][key] for r in runs]
            cells = [span([r["ours"][key] / r[name]["build"] for r in runs]) for name in PEERS]
            time_cell = span(ours, 1.0, "{:.3f}" if key == "one" else "{:.2f}") + " s"
            print(f"  {n:9}  {label:40} {time_cell:>15} {cells[0]:>13} {cells[1]:>13}")
        print(f"  {'':9}  {'peer builds':40} {'':>15} "
              f"{span([r['tantivy']['build'] for r in runs]) + ' s':>13} "
              f"{span([r['fts5']['build'] for r in runs]) + ' s':>13}")
        density = runs[0]["ours"]["density"]
        print(f"  {'':9}  (the default configuration's density pass: rounds {density['rounds']}, "
              f"concept pairs added {density['concepts_added']}, passes {density['passes']}; "
              f"inputs prepared in {prepared:.1f} s)")
        for path in (arg_path, peer_path):
            os.remove(path)


def million_report(n: int, work: str) -> None:
    print(f"\n--million: one run at {n} passages ({versions_of_peers()}), each in a fresh "
          "process")
    t = time.perf_counter()
    arg_path, peer_path = change_inputs(n, work)
    print(f"  inputs prepared in {time.perf_counter() - t:.1f} s")
    ours = run_self(["--change-child", arg_path, "--million-child"])[0]
    peers = {name: run_self(["--peer-child", name, peer_path])[0] for name in PEERS}

    def rss(r):
        grown = (r["rss_peak_kb"] - r["rss_before_kb"]) / 1024
        return f"peak RSS {r['rss_peak_kb'] / 1024:7.0f} MB (+{grown:.0f} MB)"

    print(f"  {'ingest_batch, auto_density off':40} {ours['batch']:9.2f} s  "
          f"/ tantivy {ours['batch'] / peers['tantivy']['build']:6.2f}  "
          f"/ FTS5 {ours['batch'] / peers['fts5']['build']:6.2f}")
    print(f"  {'one-passage ingest into that memory':40} {ours['one']:9.2f} s  "
          f"/ tantivy {ours['one'] / peers['tantivy']['build']:6.2f}  "
          f"/ FTS5 {ours['one'] / peers['fts5']['build']:6.2f}")
    print(f"  {'ours':40} {ours['atfs_total']} records after both; {rss(ours)}")
    for name, r in peers.items():
        print(f"  {name + ' build':40} {r['build']:9.2f} s  {rss(r)}")
    print("  (peak RSS: the kernel's high-water mark since the inputs were read (VmHWM, reset "
          "through /proc/self/clear_refs); +: that peak minus the resident size then)")
    for path in (arg_path, peer_path):
        os.remove(path)


# ---- the report ------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="1 000 and 10 000 passages only in (a) to (c)")
    ap.add_argument("--nx-max-edges", type=int, default=1_500_000,
                    help="skip networkx Louvain above this many edges (default 1 500 000)")
    ap.add_argument("--sizes", default="20000,100000",
                    help="passage counts of (d), comma-separated (default 20000,100000)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of (d) per size (default 3)")
    ap.add_argument("--ratios-only", action="store_true", help="print (d) alone")
    ap.add_argument("--million", action="store_true",
                    help="one run at 1 000 000 passages: build, one-passage ingest, peak RSS")
    ap.add_argument("--million-passages", type=int, default=1_000_000,
                    help="the size of --million (default 1 000 000)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--snapshot", help=argparse.SUPPRESS)
    ap.add_argument("--one-core", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--change-child", help=argparse.SUPPRESS)
    ap.add_argument("--million-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--peer-child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.snapshot, args.one_core)
        return
    if args.change_child:
        change_child(args.change_child, args.million_child)
        return
    if args.peer_child:
        peer_child(*args.peer_child)
        return

    t_start = time.perf_counter()
    import kelavant

    print(f"kelavant {kelavant.__version__}; {os.cpu_count()} CPUs; Python {sys.version.split()[0]}; "
          f"load average {os.getloadavg()[0]:.1f} at start")
    t = time.perf_counter()
    base = corpus.stdlib_passages()
    print(f"corpus: {len(base)} distinct standard-library passages ({time.perf_counter() - t:.1f} s); "
          "larger sizes repeat them with word variation")
    work = tempfile.mkdtemp(prefix="kelavant-bench-ingest-")
    if args.million:
        million_report(args.million_passages, work)
    else:
        if not args.ratios_only:
            scaling_report(args, work)
        ratio_report([int(x) for x in args.sizes.split(",")], args.repeat, work)
    shutil.rmtree(work, ignore_errors=True)
    print(f"\ndone in {time.perf_counter() - t_start:.0f} s; load average {os.getloadavg()[0]:.1f} "
          "at the end (other work on the machine skews the multi-core figures)")


def scaling_report(args, work: str) -> None:
    """(a) to (c)."""
    sizes = [1_000, 10_000] if args.quick else [1_000, 10_000, 100_000]
    textbench = ensure_textbench()
    items_by_size = {n: corpus.passages(n) for n in sizes}

    # Engine runs: every (format, size) once on all cores, the largest also on one core.
    runs, sizes_mb, snaps = {}, {}, {}
    for n in sizes:
        for fmt in FORMATS:
            docs = corpus.documents(items_by_size[n], fmt)
            sizes_mb[fmt, n] = corpus.corpus_bytes(docs) / 1e6
            path = os.path.join(work, f"{fmt}-{n}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"docs": docs}, f, ensure_ascii=False)
            if n == sizes[-1] and textbench:
                with open(os.path.join(work, f"{fmt}.docs"), "w", encoding="utf-8") as f:
                    f.write("\x1e".join(d["text"] for d in docs))
            snap = os.path.join(work, f"{fmt}-{n}.snapshot.json") if fmt == "text" else None
            runs[fmt, n] = run_child(path, snapshot_path=snap)
            if snap:
                snaps[n] = snap
            if n == sizes[-1]:
                runs[fmt, n, "1core"] = run_child(path, one_core=True)
            os.remove(path)

    n_big = sizes[-1]
    one_cpus = runs[FORMATS[0], n_big, "1core"]["cpus"]
    all_cpus = runs[FORMATS[0], n_big]["cpus"]
    print(f"\n(a) parse throughput at {n_big} passages ({n_big // 100} documents), "
          "MB of document text / 'parse+merge' time")
    print(f"  {'format':12} {'MB':>7} {'1 core ms':>10} {'MB/s':>7} {f'{all_cpus} cores ms':>11} "
          f"{'MB/s':>7} {'speedup':>8}")
    for fmt in FORMATS:
        one, many = runs[fmt, n_big, "1core"], runs[fmt, n_big]
        mb = sizes_mb[fmt, n_big]
        print(f"  {fmt:12} {mb:7.2f} {ms(one['parse']):>10} {mb / one['parse']:7.1f} "
              f"{ms(many['parse']):>11} {mb / many['parse']:7.1f} {one['parse'] / many['parse']:8.2f}")
    print(f"  (one core: the child pinned itself to one CPU before the pool started, as taskset -c "
          f"would, and saw {one_cpus}; all cores: {all_cpus} CPUs)")
    if textbench:
        print(f"  the readers alone (textbench ingest: ingest::ingest per document, no merge), "
              f"best of 3, and what the merge adds:")
        print(f"  {'format':12} {'1 thread ms':>12} {'MB/s':>7} {f'{all_cpus} threads ms':>13} {'MB/s':>7} "
              f"{'speedup':>8} {'parse+merge - readers ms':>25}")
        for fmt in FORMATS:
            path = os.path.join(work, f"{fmt}.docs")
            one, many = (json.loads(subprocess.run([textbench, "ingest", path, fmt, "3", str(t)],
                                                   capture_output=True, text=True, check=True).stdout)
                         for t in (1, all_cpus))
            mb = sizes_mb[fmt, n_big]
            print(f"  {fmt:12} {ms(one['seconds']):>12} {mb / one['seconds']:7.1f} "
                  f"{ms(many['seconds']):>13} {mb / many['seconds']:7.1f} "
                  f"{one['seconds'] / many['seconds']:8.2f} "
                  f"{ms(runs[fmt, n_big]['parse'] - many['seconds']):>25}")
    print("  mean busy cores per phase on all cores (CPU time / wall time, sampled every 2 ms; "
          "phases under 20 ms left out):")
    for fmt in FORMATS:
        for n in sizes:
            busy = cores_used(runs[fmt, n])
            if busy:
                cells = "  ".join(f"{k} {v:4.1f}" for k, v in busy.items())
                print(f"    {fmt:12} {n:>7}  {cells}")

    print("\n(b) ingest_batch (auto_density off) by size, all cores; times in ms")
    print(f"  {'format':12} {'passages':>9} {'MB':>7} {'atfs':>7} {'nodes':>7} {'edges':>8} "
          f"{'parse':>9} {'graph':>9} {'index':>9} {'call':>9} {'RSS MB':>7} {'+RSS MB':>8}")
    for fmt in FORMATS:
        for n in sizes:
            r = runs[fmt, n]
            ing = r["ingest"]
            print(f"  {fmt:12} {n:9} {sizes_mb[fmt, n]:7.2f} {ing['atfs_total']:7} {ing['nodes']:7} "
                  f"{ing['edges']:8} {ms(r.get('parse'))} {ms(r.get('graph'))} {ms(r.get('index'))} "
                  f"{ms(r['wall'])} {r['rss_peak_kb'] / 1024:7.0f} "
                  f"{(r['rss_peak_kb'] - r['rss_before_kb']) / 1024:8.0f}")
    print("  ('call' is the whole call_json, JSON reading and reply included; RSS is the child's "
          "peak, +RSS that peak minus the resident size just before the call)")
    print("  growth per 10x passages (time(10N) / time(N)):")
    for fmt in FORMATS:
        for a, b in zip(sizes, sizes[1:]):
            ra, rb = runs[fmt, a], runs[fmt, b]
            cells = "  ".join(f"{k} {rb[k] / ra[k]:5.1f}" for k in ("parse", "graph", "index", "wall")
                              if ra.get(k) and rb.get(k))
            grow_a = ra["rss_peak_kb"] - ra["rss_before_kb"]
            grow_b = rb["rss_peak_kb"] - rb["rss_before_kb"]
            rss = f"{grow_b / grow_a:5.1f}" if grow_a >= 4096 else "    -"
            print(f"    {fmt:12} {a:>6} -> {b:<6}  {cells}  +RSS {rss}")

    print("\n  index build beside peers, on the 'text' passages (ms); ours: the 'index' line "
          "(every graph node, words + stems + trigrams, tokenizing included)")
    print(f"  {'passages':>9} {'ours':>9} {'bm25s tok':>10} {'bm25s idx':>10} {'bm25s sum':>10} "
          f"{'rank_bm25 tok':>14} {'rank_bm25 init':>15} {'ours/bm25s':>11} {'ours/rank':>10}")
    for n in sizes:
        texts = [p.text for p in items_by_size[n]]
        s_tok, s_idx = bm25s_build(texts)
        r_tok, r_idx = rank_bm25_build(texts)
        ours = runs["text", n]["index"]
        print(f"  {n:9} {ms(ours)} {ms(s_tok):>10} {ms(s_idx):>10} {ms(s_tok + s_idx):>10} "
              f"{ms(r_tok):>14} {ms(r_idx):>15} {ratio(ours, s_tok + s_idx):>11} "
              f"{ratio(ours, r_tok + r_idx):>10}")

    print("\n  communities on the engine's edge list of the 'text' passages (record - data "
          "connection edges, from a snapshot);")
    print("  ours: louvain::communities through textbench (one level of local moving); "
          "networkx: louvain_communities(seed=0); Q by networkx.modularity")
    print(f"  {'passages':>9} {'nodes':>7} {'edges':>8} {'ours ms':>9} {'comms':>6} {'Q':>6} "
          f"{'nx ms':>9} {'comms':>6} {'Q':>6} {'ours/nx':>8}")
    for n in sizes:
        with open(snaps[n], encoding="utf-8") as f:
            edges = engine_edges(json.load(f))
        row = louvain_compare(edges, work, args.nx_max_edges)
        ours = (f"{ms(row['ours_s'])} {row['ours_n']:6} {row['ours_q']:6.3f}" if "ours_s" in row
                else f"{'-':>9} {'-':>6} {'-':>6}")
        nxs = (f"{ms(row['nx_s'])} {row['nx_n']:6} {row['nx_q']:6.3f}" if "nx_s" in row
               else f"{'skipped':>9} {'-':>6} {'-':>6}")
        print(f"  {n:9} {row['nodes']:7} {row['edges']:8} {ours} {nxs} "
              f"{ratio(row.get('ours_s'), row.get('nx_s')):>8}")
    print(f"  (networkx is skipped above {args.nx_max_edges} edges: --nx-max-edges)")

    print(f"\n(c) tokenization throughput on the {n_big} 'text' passages, one call per passage "
          "(best of 3; MB/s of UTF-8 input)")
    texts = [p.text for p in items_by_size[n_big]]
    mb = sum(len(x.encode()) for x in texts) / 1e6
    rows = []
    if textbench:
        path = os.path.join(work, "passages.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(x + "\n" for x in texts)
        out = json.loads(subprocess.run([textbench, "text", path, "3"], capture_output=True,
                                        text=True, check=True).stdout)
        rows.append(("ours text::split_words", out["split_words_s"], out["words"]))
        rows.append(("ours text::terms", out["terms_s"], out["terms"]))
        rows.append(("ours text::sentences", out["sentences_s"], out["sentences"]))
        cores = os.cpu_count() or 1
        par = json.loads(subprocess.run([textbench, "text", path, "3", str(cores)],
                                        capture_output=True, text=True, check=True).stdout)
        rows.append((f"ours split_words, {cores} threads", par["split_words_s"], par["words"]))
        rows.append((f"ours terms, {cores} threads", par["terms_s"], par["terms"]))
    else:
        print("  (textbench is not built: our direct figures are missing)")
    import bm25s
    import Stemmer

    count = sum(len(re.findall(r"\w+", x.lower())) for x in texts)
    rows.append(('re.findall(r"\\w+", lower)', best_of(
        lambda: [re.findall(r"\w+", x.lower()) for x in texts]), count))
    rows.append(("bm25s.tokenize (no stop words)", best_of(
        lambda: bm25s.tokenize(texts, stopwords=None, show_progress=False)), None))
    rows.append(("bm25s.tokenize (stop words en)", best_of(
        lambda: bm25s.tokenize(texts, stopwords="en", show_progress=False)), None))
    stemmer = Stemmer.Stemmer("english")
    rows.append(("bm25s.tokenize (en + stemmer)", best_of(
        lambda: bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False)), None))
    ref = rows[0][1]
    print(f"  {'tokenizer':32} {'ms':>9} {'MB/s':>8} {'tokens':>9} {'ratio to first':>15}")
    for name, s, n_tokens in rows:
        print(f"  {name:32} {ms(s)} {mb / s:8.1f} {n_tokens if n_tokens is not None else '-':>9} "
              f"{s / ref:15.2f}")
    text_parse = runs["text", n_big]
    print(f"  for scale: the whole 'text' reader (sentences, terms, ids, merge) ran at "
          f"{sizes_mb['text', n_big] / text_parse['parse']:.1f} MB/s on {all_cpus} cores and "
          f"{sizes_mb['text', n_big] / runs['text', n_big, '1core']['parse']:.1f} MB/s on one")



if __name__ == "__main__":
    main()
