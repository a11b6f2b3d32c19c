"""Cost of the JSON boundary: call_json round trips and large argument texts.

Prints each figure beside CPython's json and orjson on the same text, as ratios
(ours / theirs: below 1.0 means we are faster), in one run.
"""

import json
import statistics
import time

import orjson

from kelavant import Engine


def best_of(fn, repeat=7, number=1):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times), statistics.median(times)


def batch_text(docs=10_000, target_bytes=20_000_000):
    words = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu "
             "caf\u00e9 na\u00efve \u6771\u4eac \u0645\u0631\u062d\u0628\u0627 ").split()
    per_doc = target_bytes // docs
    out = []
    for i in range(docs):
        body, n = [], 0
        j = i
        while n < per_doc:
            w = words[j % len(words)]
            body.append(w)
            n += len(w.encode()) + 1
            j = j * 31 + 7
        out.append({"format": "text", "text": " ".join(body) + "\n\n\"quoted\"\ttab",
                    "source": f"doc{i}"})
    # The last element lacks "text": the engine reads the whole text, checks
    # every element and stops before ingesting, so the figure is the reader's.
    out.append({"format": "text"})
    return json.dumps({"docs": out}, ensure_ascii=False)


def main():
    engine = Engine()
    print("call_json round trips (per call)")
    for method in ("decide_defaults", "stats"):
        def call():
            try:
                engine.call_json(method, "")
            except ValueError:
                pass
        ours, _ = best_of(call, number=20000)
        reply = engine.call_json("decide_defaults", "")
        theirs, _ = best_of(lambda: json.dumps(json.loads(reply)), number=20000)
        fast, _ = best_of(lambda: orjson.dumps(orjson.loads(reply)), number=20000)
        print(f"  {method:16} {ours * 1e6:8.2f} us   json {theirs * 1e6:6.2f} us "
              f"(x{ours / theirs:.2f})   orjson {fast * 1e6:6.2f} us (x{ours / fast:.2f})")

    text = batch_text()
    size = len(text.encode())
    print(f"reading a {size / 1e6:.1f} MB ingest_batch argument text (10 000 documents)")

    def ours_read():
        try:
            engine.call_json("ingest_batch", text)
        except ValueError:
            pass

    ours, _ = best_of(ours_read, repeat=5)
    loads, _ = best_of(lambda: json.loads(text), repeat=5)
    oloads, _ = best_of(lambda: orjson.loads(text), repeat=5)
    print(f"  engine read     {ours * 1e3:8.1f} ms ({size / ours / 1e6:6.0f} MB/s)")
    print(f"  json.loads      {loads * 1e3:8.1f} ms (ratio engine/json   {ours / loads:.2f})")
    print(f"  orjson.loads    {oloads * 1e3:8.1f} ms (ratio engine/orjson {ours / oloads:.2f})")
    value = json.loads(text)
    dumps, _ = best_of(lambda: json.dumps(value, ensure_ascii=False), repeat=5)
    odumps, _ = best_of(lambda: orjson.dumps(value), repeat=5)
    print(f"  json.dumps      {dumps * 1e3:8.1f} ms   orjson.dumps {odumps * 1e3:8.1f} ms")
    try:
        docs = json.loads(text)["docs"][:-1]
        engine.call_json("ingest_batch", json.dumps({"docs": docs}))
        snap, _ = best_of(lambda: engine.call_json("snapshot", ""), repeat=5)
        print(f"  engine snapshot {snap * 1e3:8.1f} ms (writing the memory back as JSON)")
    except ValueError as err:
        print(f"  engine snapshot: {err}")


if __name__ == "__main__":
    main()
