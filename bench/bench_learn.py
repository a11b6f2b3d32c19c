"""What "learn" costs on a few thousand cases, most of it the leave-one-out figures.

"learn" stores one case per labelled state and then recomputes, over the whole
list of the question, its trust and its leave-one-out vote accuracy (each about
min(n, 2000) x n similarity evaluations, with the experience write lock held).
This bench learns n cases of one choice question into an empty memory (the
vectors come from a tiny text embedder of 384 dimensions, as wide as
all-MiniLM-L6-v2's), then one case more onto those n: the second figure is
nearly all leave-one-out work. Then "learn" with "calibrate" adds the search
over the k and temperature grid (best_knn_by_loo) to the one-case call.
Each figure is the best wall time of the runs and the best CPU time of all
the process's threads; on a busy machine the CPU time is the steadier one.

Usage: python bench/bench_learn.py [--quick] [--repeat N]
"""

from __future__ import annotations

import json
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import ort_models as om  # noqa: E402
import ruvo_models as rm  # noqa: E402

from kelavant import Engine  # noqa: E402

HIDDEN = 384
LABELS = [f"w{i}" for i in range(8)]
QUESTIONS = {"q": {"type": "choice", "instructions": "pick one", "criteria": LABELS}}


def states_and_labels(n: int, seed: int = 3) -> tuple[list[str], list[dict]]:
    """Texts of 2 to 6 of the embedder's words; the label follows the first
    word, so that neighbours vote for something."""
    rng = np.random.default_rng(seed)
    states, labels = [], []
    for _ in range(n):
        words = rng.integers(0, len(om.WORDS), int(rng.integers(2, 7)))
        states.append(" ".join(om.WORDS[int(w)] for w in words))
        labels.append({"q": LABELS[int(words[0]) % len(LABELS)]})
    return states, labels


def main() -> None:
    quick = "--quick" in sys.argv
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 3
    lib = om.real_library()
    if lib is None:
        sys.exit("needs the onnxruntime package (its shared library)")
    with tempfile.TemporaryDirectory() as tmp:
        ruvo = rm.make_ruvo_dir(pathlib.Path(tmp) / "ruvo", cfg={})
        embedder = om.make_embedder_dir(pathlib.Path(tmp) / "embedder", hidden=HIDDEN,
                                        max_seq_length=16)["dir"]
        options = {"ort_dylib": lib}
        engine = Engine()
        engine.call_json("load_ruvo", json.dumps({"dir": str(ruvo), "options": options}))
        engine.call_json("load_embedder", json.dumps({"dir": embedder, "options": options}))

        print(f'"learn" of one choice question ({len(LABELS)} classes), text vectors of '
              f"{HIDDEN} dimensions; best of {repeat}:")
        for n in ((1_000, 3_000) if quick else (1_000, 3_000, 5_000)):
            states, labels = states_and_labels(n + 1)
            batch = json.dumps({"states": states[:n], "questions": QUESTIONS,
                                "labels": labels[:n]})
            one = json.dumps({"states": states[n:], "questions": QUESTIONS,
                              "labels": labels[n:]})
            one_calibrated = json.dumps({"states": states[n:], "questions": QUESTIONS,
                                         "labels": labels[n:], "calibrate": 1})

            def learned(args: str, onto: str | None = None) -> tuple[float, float]:
                """(wall, CPU) seconds of one "learn" of `args` onto a memory
                that holds only what `onto` learns (nothing when it is None).
                CPU time is that of every thread of the process."""
                engine.call_json("forget", "{}")
                if onto is not None:
                    engine.call_json("learn", onto)
                w0, c0 = time.perf_counter(), time.process_time()
                engine.call_json("learn", args)
                return time.perf_counter() - w0, time.process_time() - c0

            def best(args: str, onto: str | None = None) -> str:
                runs = [learned(args, onto) for _ in range(repeat)]
                wall, cpu = min(r[0] for r in runs), min(r[1] for r in runs)
                return f"{wall * 1e3:7.0f} ms ({cpu * 1e3:7.0f} ms CPU)"

            print(f"  {n:5d} cases: learn all {best(batch)};  one more case {best(one, batch)};"
                  f"  one more with calibrate {best(one_calibrated, batch)}")


if __name__ == "__main__":
    main()
