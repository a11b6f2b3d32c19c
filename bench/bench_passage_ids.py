"""Passage ids under collisions: one "ingest" of N one-sentence passages whose
texts all share one passage id (the low 32 bits of fnv1a64), against N
ordinary passages built the same way whose ids do not collide.

The colliding texts come from chained birthday searches: two pieces of text
that leave the 32-bit hash state equal can be followed by anything and still
collide, so 14 such pairs, one after the other, give 2^14 texts of one hash.
The ordinary texts take 14 pairs of random pieces instead.

Each case runs in a fresh subprocess with KELAVANT_TIMING set: the wall time
of the command (the memory write lock is held for all of it) and the engine's
"parse+merge" line (the readers and the settling of passage ids). A second
ingest of the same document then settles every passage against the stored
family. Timings are printed, never checked; the ratio is colliding / ordinary.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import subprocess
import sys
import time

PARSE_LINE = re.compile(r"\[kelavant\] ingest_many parse\+merge ([0-9.]+)(ns|µs|us|ms|s)")
UNIT = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def step(state: int, piece: bytes) -> int:
    """The low 32 bits of the fnv1a64 state after `piece`."""
    for b in piece:
        state = ((state ^ b) * 0x1B3) & 0xFFFFFFFF
    return state


def colliding_pairs(rounds: int, rng: random.Random) -> list:
    """`rounds` pairs of 5-letter pieces (each followed by a space); after
    either piece of a pair, the hash state is the same."""
    state = 0x84222325
    pairs = []
    for _ in range(rounds):
        seen = {}
        while True:
            piece = ("".join(rng.choice(LETTERS) for _ in range(5)) + " ").encode()
            after = step(state, piece)
            other = seen.setdefault(after, piece)
            if other != piece:
                pairs.append((other.decode(), piece.decode()))
                state = after
                break
    return pairs


def random_pairs(rounds: int, rng: random.Random) -> list:
    return [tuple("".join(rng.choice(LETTERS) for _ in range(5)) + " " for _ in range(2))
            for _ in range(rounds)]


def texts_of(pairs: list, n: int) -> list:
    """The first n texts made of one piece of each pair, as one sentence."""
    out = []
    for i in range(n):
        out.append("".join(pair[i >> bit & 1] for bit, pair in enumerate(pairs)) + "end.")
    return out


def child(path: str) -> None:
    from kelavant import Engine

    with open(path, encoding="utf-8") as f:
        arg = f.read()
    Engine('{"auto_density": false}').call_json(
        "ingest", json.dumps({"text": "Warm up.", "format": "text"}))
    engine = Engine('{"auto_density": false}')
    walls = []
    for _ in range(2):  # a fresh store, then the same passages stored already
        t = time.perf_counter()
        reply = json.loads(engine.call_json("ingest", arg))
        walls.append(time.perf_counter() - t)
    print(json.dumps({"walls": walls, "total": reply["ingest"]["atfs_total"]}))


def run(texts: list, tmp: str) -> dict:
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"text": "\n\n".join(texts), "format": "text", "source": "notes"}, f)
    env = dict(os.environ, KELAVANT_TIMING="1")
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", tmp],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["parse"] = [float(v) * UNIT[u] for v, u in PARSE_LINE.findall(proc.stderr)][1:]
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--child")
    ap.add_argument("--sizes", default="4096,16384")
    args = ap.parse_args()
    if args.child:
        child(args.child)
        return
    rng = random.Random(7)
    sizes = [int(s) for s in args.sizes.split(",")]
    rounds = max(sizes).bit_length() - 1
    colliding = texts_of(colliding_pairs(rounds, rng), max(sizes))
    ordinary = texts_of(random_pairs(rounds, rng), max(sizes))
    tmp = f"/tmp/bench_passage_ids_{os.getpid()}.json"
    print(f"{'passages':>9} {'case':>10} {'wall 1st':>10} {'parse 1st':>10} "
          f"{'wall 2nd':>10} {'parse 2nd':>10}   (ms; 2nd: the same document again)")
    try:
        for n in sizes:
            got = {}
            for name, texts in (("ordinary", ordinary[:n]), ("colliding", colliding[:n])):
                r = got[name] = run(texts, tmp)
                assert r["total"] == n, r
                print(f"{n:>9} {name:>10} {r['walls'][0] * 1e3:10.1f} {r['parse'][0] * 1e3:10.1f} "
                      f"{r['walls'][1] * 1e3:10.1f} {r['parse'][1] * 1e3:10.1f}")
            c, o = got["colliding"], got["ordinary"]
            print(f"{n:>9} {'ratio':>10} {c['walls'][0] / o['walls'][0]:10.2f} "
                  f"{c['parse'][0] / o['parse'][0]:10.2f} {c['walls'][1] / o['walls'][1]:10.2f} "
                  f"{c['parse'][1] / o['parse'][1]:10.2f}")
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


if __name__ == "__main__":
    main()
