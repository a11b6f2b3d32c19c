"""Encode throughput of our tokenizer against the reference `tokenizers`.

Runs both on the same corpus with a WordPiece tokenizer (the real
all-MiniLM-L6-v2 tokenizer.json when its package is installed, else one
trained here) and a byte-level BPE tokenizer trained here, and prints texts
per second, MB per second and the ratio ours / reference for:

  single   encode() one text at a time (the reference through its Python API)
  batch    encode_batch() of the whole corpus, on one thread (ours with a
           one-thread pool, the reference with TOKENIZERS_PARALLELISM=false)
           and on all threads (both pools at their default size)

Ours runs in the `tokenize` tool (tests/tools/tokenize_main.cc), which times
the encoding alone. Usage:

    KELAVANT_TOOLS_DIR=build python3 bench/bench_tokenizer.py [--texts N] [--rounds R]

Build the tool in Release mode for meaningful figures.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import tokenizer_builders as tb  # noqa: E402
from tokenizers import Tokenizer, trainers  # noqa: E402
from tokenizers import pre_tokenizers as pt  # noqa: E402
from tokenizers import models, processors  # noqa: E402


def corpus(n: int, seed: int = 1) -> list[str]:
    """n texts of 5 to 60 words drawn from the builders' corpus."""
    rng = random.Random(seed)
    words = " ".join(tb.CORPUS).split()
    return [" ".join(rng.choice(words) for _ in range(rng.randint(5, 60))) for _ in range(n)]


def byte_level_bpe(texts: list[str]) -> Tokenizer:
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pt.ByteLevel(add_prefix_space=False)
    tok.train_from_iterator(texts, trainers.BpeTrainer(
        vocab_size=8000, special_tokens=["<|endoftext|>"], initial_alphabet=pt.ByteLevel.alphabet(),
        show_progress=False))
    tok.post_processor = processors.ByteLevel(trim_offsets=False)
    return tok


def time_reference(path: pathlib.Path, texts: list[str], rounds: int, batch: bool) -> float:
    tok = Tokenizer.from_file(str(path))
    tok.no_padding()
    tok.no_truncation()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        if batch:
            tok.encode_batch(texts)
        else:
            for t in texts:
                tok.encode(t)
        best = min(best, time.perf_counter() - start)
    return best


def time_reference_serial_batch(path: pathlib.Path, texts_file: pathlib.Path, rounds: int) -> float:
    """encode_batch with the reference's thread pool switched off, in a fresh process
    (the setting is read once per process)."""
    code = (
        "import json, sys, time\n"
        "from tokenizers import Tokenizer\n"
        f"tok = Tokenizer.from_file({str(path)!r}); tok.no_padding(); tok.no_truncation()\n"
        f"texts = json.load(open({str(texts_file)!r}, encoding='utf-8'))\n"
        "best = float('inf')\n"
        f"for _ in range({rounds}):\n"
        "    s = time.perf_counter(); tok.encode_batch(texts); best = min(best, time.perf_counter() - s)\n"
        "print(best)\n")
    env = dict(os.environ, TOKENIZERS_PARALLELISM="false", RAYON_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip())


def time_ours(tool: pathlib.Path, path: pathlib.Path, texts: list[str], rounds: int,
              batch: bool, threads: int | None = None) -> float:
    ours = tb.Ours(tool, path)
    try:
        best = float("inf")
        for _ in range(rounds):
            request = {"bench": texts, "rounds": 1, "batch": batch, "truncation": None,
                       "padding": None}
            if threads is not None:
                request["threads"] = threads
            r = ours.ask(request)
            if "error" in r:
                raise RuntimeError(r["error"])
            best = min(best, r["seconds"])
        return best
    finally:
        ours.close()


def check_same(tool: pathlib.Path, path: pathlib.Path, texts: list[str]) -> None:
    ref = Tokenizer.from_file(str(path))
    ref.no_padding()
    ref.no_truncation()
    ours = tb.Ours(tool, path)
    try:
        for t in texts[:200]:
            got = ours.ask({"text": t, "truncation": None, "padding": None})
            if got.get("ids") != ref.encode(t).ids:
                raise RuntimeError(f"{path.name}: ours and the reference differ on {t!r}")
    finally:
        ours.close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--texts", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    tool = tb.tool_path()
    if tool is None:
        sys.exit("set KELAVANT_TOOLS_DIR to the build directory holding the `tokenize` tool")

    texts = corpus(args.texts)
    mb = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        files = {}
        minilm = tb.minilm_path()
        if minilm is not None:
            files["wordpiece (all-MiniLM-L6-v2)"] = minilm
        else:
            files["wordpiece (trained)"] = d / "wordpiece.json"
            tb.bert().save(str(files["wordpiece (trained)"]))
        files["byte-level BPE (8k, trained)"] = d / "bpe.json"
        byte_level_bpe(texts[:5000]).save(str(files["byte-level BPE (8k, trained)"]))
        texts_file = d / "texts.json"
        texts_file.write_text(json.dumps(texts), encoding="utf-8")

        print(f"corpus: {len(texts)} texts, {mb:.2f} MB; best of {args.rounds} rounds; "
              f"{os.cpu_count()} cores")
        print(f"{'tokenizer':32} {'mode':22} {'ours texts/s':>13} {'ref texts/s':>13} "
              f"{'ours MB/s':>10} {'ref MB/s':>10} {'ours/ref':>9}")
        for name, path in files.items():
            check_same(tool, path, texts)
            rows = [
                ("single", time_ours(tool, path, texts, args.rounds, False),
                 time_reference(path, texts, args.rounds, False)),
                ("batch, 1 thread", time_ours(tool, path, texts, args.rounds, True, threads=1),
                 time_reference_serial_batch(path, texts_file, args.rounds)),
                ("batch, all threads", time_ours(tool, path, texts, args.rounds, True),
                 time_reference(path, texts, args.rounds, True)),
            ]
            for mode, ours_s, ref_s in rows:
                print(f"{name:32} {mode:22} {len(texts) / ours_s:13.0f} {len(texts) / ref_s:13.0f} "
                      f"{mb / ours_s:10.2f} {mb / ref_s:10.2f} {ref_s / ours_s:9.2f}")


if __name__ == "__main__":
    main()
