"""Runs an installed kelavant wheel through ingest, query, snapshot and restore,
and checks that the ICU, PCRE2 and oneTBB the process loaded came from the
wheel's own library directory."""

import json
import os
import sys

import kelavant
from kelavant import Engine

libs = os.path.join(os.path.dirname(os.path.dirname(kelavant.__file__)), "kelavant.libs")


def call(engine, method, args=None):
    return json.loads(engine.call_json(method, json.dumps(args or {})))


engine = Engine('{"cluster_engine": "deterministic"}')
doc = (
    "## parse_args [ID: parse_args]\n- **Action:** parse command line arguments\n"
    "- **Input:** argv\n- **Data:** options\n\n"
    "## gzip_compress [ID: gzip_compress]\n- **Action:** compress data with gzip\n"
    "- **Input:** bytes\n- **Data:** archive\n"
)
reply = call(engine, "ingest", {"text": doc, "format": "atf", "source": "smoke"})
assert reply["ingest"]["atfs_total"] == 2, reply
hits = call(engine, "query", {"q": "compress data", "k": 3})["hits"]
assert hits and hits[0]["id"] == "F_gzip_compress", hits
snapshot = call(engine, "snapshot")
fresh = Engine()
restored = call(fresh, "restore", {"snapshot": snapshot})
assert restored["atfs"] == 2, restored
assert call(fresh, "query", {"q": "compress data", "k": 3})["hits"] == hits

with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "/" in line}
for name in ("libicuuc", "libicudata", "libpcre2-8", "libtbb"):
    paths = [p for p in loaded if os.path.basename(p).startswith(name)]
    assert paths, f"{name} is not loaded"
    for p in paths:
        assert os.path.dirname(p) == libs, f"{name} loaded from {p}, not from {libs}"
print(f"wheel smoke passed: kelavant {kelavant.__version__} from {kelavant.__file__}")
