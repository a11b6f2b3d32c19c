"""The memory commands end to end through call_json."""

import json
import threading

import pytest

from kelavant import Engine

ATF_DOC = """\
## Load user [ID: load_user]
- **Action:** Loads a user
- **Input:** user id, locale
- **Data:** users; locales
- **Access:** admin, api
- **Events:** user_loaded
- **Links:** save_user
Reads the cached row first.

## Save user [ID: save_user]
- **Action:** Writes a user record
- **Data:** users
- **Events:** user_saved

## Send invoice [ID: send_invoice]
- **Action:** Emails the monthly invoice
- **Data:** invoices, users
- **Access:** billing
"""

TEXT_DOC = """\
The billing service renders invoices every month and emails them to customers.

Password resets go through the identity provider, which sends a one-time link.

Rate limiting protects the public API from bursts of anonymous traffic.
"""

QUERY_KEYS = ["query", "matched", "handoff", "stage", "confidence", "term_coverage", "hits", "blocks"]
STAGES = {"exact", "substring", "stem", "fuzzy", "dense", "hub", "empty_memory"}
LEVELS = {"function", "data", "access", "event", "concept"}


def call(engine, method, args=None):
    return json.loads(engine.call_json(method, "" if args is None else json.dumps(args)))


def error_of(engine, method, args):
    with pytest.raises(ValueError) as info:
        engine.call_json(method, json.dumps(args))
    return str(info.value)


@pytest.fixture
def engine():
    e = Engine()
    call(e, "ingest", {"format": "atf", "text": ATF_DOC, "source": "atf"})
    call(e, "ingest", {"format": "text", "text": TEXT_DOC, "source": "notes"})
    return e


def check_query_result(r, q):
    keys = list(r)
    assert keys[: len(QUERY_KEYS)] == QUERY_KEYS
    assert set(keys) - set(QUERY_KEYS) <= {"dense_similarity", "corrections"}
    assert r["query"] == q
    assert r["stage"] in STAGES
    assert r["matched"] == (r["stage"] in {"exact", "substring", "stem", "fuzzy", "dense"})
    assert 0.0 <= r["confidence"] <= 1.0
    assert 0.0 <= r["term_coverage"] <= 1.0
    for hit in r["hits"]:
        assert list(hit)[:5] == ["id", "label", "level", "block", "score"]
        assert hit["level"] in LEVELS
        if "text" in hit:
            assert hit["text"]
    for block in r["blocks"]:
        assert list(block) == ["name", "members", "size"]
        assert len(block["members"]) <= 24 <= 24 + block["size"]
    if "corrections" in r:
        assert r["corrections"] and r["stage"] == "fuzzy"


# ---- ingest ----------------------------------------------------------------


def test_ingest_reply_shapes():
    e = Engine()
    r = call(e, "ingest", {"format": "atf", "text": ATF_DOC})
    assert list(r) == ["ingest", "density"]
    assert list(r["ingest"]) == ["atfs_added", "atfs_total", "nodes", "edges", "blocks"]
    assert r["ingest"]["atfs_added"] == 3 and r["ingest"]["atfs_total"] == 3
    assert list(r["density"]) == ["passes", "rounds", "concepts_added", "violations"]
    assert r["density"]["passes"] == (r["density"]["violations"] == [])

    off = Engine('{"auto_density": false}')
    r = call(off, "ingest", {"format": "atf", "text": ATF_DOC})
    assert r["density"] is None


@pytest.mark.parametrize("fmt", ["auto", "atf", "entity_tags", "text", {"text": None}])
@pytest.mark.parametrize(
    "text",
    ["", "   \n\n\t", "a\r\nb\r\n\r\nc", "caf\u00e9 \u6771\u4eac\u90fd \U0001F600 \u0645\u0631\u062d\u0628\u0627",
     "# [ID: x]\n- **Action:** y", "\u00a0\u3000", "x" * 100_000],
)
def test_ingest_never_fails_on_content(fmt, text):
    e = Engine()
    r = call(e, "ingest", {"format": fmt, "text": text, "source": "s"})
    stats = call(e, "stats")
    assert stats["atfs"] == r["ingest"]["atfs_total"]


def test_ingest_batch_is_checked_completely_first():
    e = Engine()
    docs = [{"format": "atf", "text": ATF_DOC}, {"format": "text"}]
    assert error_of(e, "ingest_batch", {"docs": docs}) == "invalid input: missing argument 'text'"
    assert call(e, "stats")["atfs"] == 0
    r = call(e, "ingest_batch", {"docs": []})
    assert r["ingest"]["atfs_added"] == 0
    r = call(e, "ingest_batch", {"docs": [{"format": "atf", "text": ATF_DOC}, {"text": TEXT_DOC, "source": 5}]})
    assert r["ingest"]["atfs_total"] == call(e, "stats")["atfs"] > 3


# Two passages whose natural ids are the same under the source "notes".
SIGMA = "Sigma kappa omega zeta 54901."
RHO = "Rho rho rho iota 83249."


def passages(engine):
    snap = call(engine, "snapshot")
    return [(a["id"], snap["texts"][a["id"]]) for a in snap["atfs"]]


def test_colliding_passages_keep_their_own_records():
    both = [("notes_bef6fbc9", SIGMA), ("notes_bef6fbc9_2", RHO)]
    e = Engine('{"auto_density": false}')
    call(e, "ingest", {"format": "text", "text": SIGMA, "source": "notes"})
    call(e, "ingest", {"format": "text", "text": RHO, "source": "notes"})
    assert passages(e) == both
    assert call(e, "ingest", {"format": "text", "text": RHO, "source": "notes"})["ingest"]["atfs_total"] == 2
    assert passages(e) == both
    for q, want in [("sigma kappa", "F_notes_bef6fbc9"), ("rho iota", "F_notes_bef6fbc9_2")]:
        assert call(e, "query", {"q": q, "k": 1})["hits"][0]["id"] == want

    batch = Engine('{"auto_density": false}')
    docs = [{"format": fmt, "text": t, "source": "notes"} for fmt, t in [("text", SIGMA), ("auto", RHO)]]
    call(batch, "ingest_batch", {"docs": docs})
    assert passages(batch) == both

    restored = Engine()
    assert call(restored, "restore", {"snapshot": call(e, "snapshot")})["atfs"] == 2
    assert passages(restored) == both
    call(restored, "ingest", {"format": "text", "text": SIGMA + "\n\n" + RHO, "source": "notes"})
    assert passages(restored) == both


def test_line_ends_and_blank_lines_holding_spaces():
    lf = "(Function a) reads (Data x).\n\n(Function b) reads (Data y)."
    snaps = []
    for text in [lf, lf.replace("\n", "\r\n"), lf.replace("\n", "\r"), lf.replace("\n\n", "\n \t\n")]:
        for fmt in ["entity_tags", "auto"]:
            e = Engine('{"auto_density": false}')
            call(e, "ingest", {"format": fmt, "text": text})
            snaps.append(call(e, "snapshot"))
    assert [a["data_connections"] for a in snaps[0]["atfs"]] == [["x"], ["y"]]
    assert all(s == snaps[0] for s in snaps)


def test_ingest_batch_timing_line(capfd):
    import os

    e = Engine()
    os.environ["KELAVANT_TIMING"] = ""
    try:
        call(e, "ingest_batch", {"docs": [{"text": TEXT_DOC}]})
        call(e, "ingest", {"text": TEXT_DOC})
    finally:
        del os.environ["KELAVANT_TIMING"]
    err = capfd.readouterr().err
    assert err.count("[kelavant] ingest_batch density ") == 1
    assert "[kelavant] ingest_many parse+merge " in err
    assert "[kelavant] rebuild graph " in err


# ---- stats, snapshot, restore ----------------------------------------------


def test_stats_and_clear(engine):
    s = call(engine, "stats")
    assert list(s) == ["atfs", "nodes", "edges", "blocks", "vocabulary", "ruvo_loaded"]
    assert s["atfs"] >= 3 and s["nodes"] > s["atfs"] and s["ruvo_loaded"] is False
    assert call(engine, "clear", [1, 2]) == {"ok": True}
    s = call(engine, "stats")
    assert (s["atfs"], s["nodes"], s["edges"], s["blocks"], s["vocabulary"]) == (0, 0, 0, 0, 0)


def test_snapshot_of_empty_memory():
    e = Engine()
    assert e.call_json("snapshot", "") == '{"version":1,"atfs":[],"links":[],"texts":{},"concepts":[]}'
    assert call(e, "restore", {"snapshot": call(e, "snapshot")}) == {"atfs": 0, "nodes": 0}
    assert call(e, "restore", {"snapshot": {}}) == {"atfs": 0, "nodes": 0}


def test_snapshot_restore_round_trip(engine):
    snap = call(engine, "snapshot")
    assert list(snap) == ["version", "atfs", "links", "texts", "concepts"]
    for atf in snap["atfs"]:
        assert list(atf) == ["id", "action", "input", "logic", "data_connections", "access", "events"]
    before = call(engine, "stats")
    other = Engine()
    assert call(other, "restore", {"snapshot": snap}) == {"atfs": before["atfs"], "nodes": before["nodes"]}
    again = call(other, "snapshot")
    assert again["atfs"] == snap["atfs"]
    assert again["links"] == snap["links"]
    assert again["concepts"] == snap["concepts"]
    assert dict(again["texts"]) == dict(snap["texts"])
    assert call(other, "stats") == before
    q = {"q": "invoice", "k": 3}
    assert call(other, "query", q) == call(engine, "query", q)


@pytest.mark.parametrize(
    "snap",
    [
        {"links": [["a", "b", "c"]]},
        {"links": [["a", 1]]},
        {"texts": []},
        {"texts": {"a": 1}},
        {"atfs": {}},
        {"atfs": [{"id": "x"}]},
        {"atfs": None},
        {"concepts": "x"},
        {"atfs": [["a", "b", "c", "d", [], "e", "f"]], "concepts": [["a"]]},
    ],
)
def test_malformed_restore_changes_nothing(engine, snap):
    before_stats = call(engine, "stats")
    before = engine.call_json("snapshot", "")
    assert error_of(engine, "restore", {"snapshot": snap}).startswith("json error: ")
    assert call(engine, "stats") == before_stats
    assert json.loads(engine.call_json("snapshot", ""))["atfs"] == json.loads(before)["atfs"]


def memory_of(engine):
    """The engine's snapshot with its texts as a dict (their order is unspecified)."""
    snap = call(engine, "snapshot")
    snap["texts"] = dict(snap["texts"])
    return snap


NOT_AN_OBJECT = "invalid input: snapshot must be a JSON object"


@pytest.mark.parametrize(
    "snap, message",
    [
        ("the snapshot reply as text", NOT_AN_OBJECT),
        ([], NOT_AN_OBJECT),
        ([1, 2], NOT_AN_OBJECT),
        (5, NOT_AN_OBJECT),
        (None, NOT_AN_OBJECT),
        ({"version": 2}, "invalid input: unsupported snapshot version 2, expected 1"),
        ({"version": 7, "atfs": []}, "invalid input: unsupported snapshot version 7, expected 1"),
        ({"version": "1"}, 'invalid input: unsupported snapshot version "1", expected 1'),
        ({"version": 1.5}, "invalid input: unsupported snapshot version 1.5, expected 1"),
        ({"version": None}, "invalid input: unsupported snapshot version null, expected 1"),
    ],
)
def test_restore_of_a_non_snapshot_fails_and_changes_nothing(engine, snap, message):
    before = memory_of(engine)
    if snap == "the snapshot reply as text":
        snap = engine.call_json("snapshot", "")
    assert error_of(engine, "restore", {"snapshot": snap}) == message
    assert memory_of(engine) == before


def test_restore_reads_version_1_and_a_missing_version_alike(engine):
    snap = call(engine, "snapshot")
    without = {k: v for k, v in snap.items() if k != "version"}
    counts = call(engine, "restore", {"snapshot": snap})
    assert call(engine, "restore", {"snapshot": without}) == counts
    assert call(engine, "restore", {"snapshot": {"version": 1}}) == {"atfs": 0, "nodes": 0}


def test_restore_keeps_repeated_ids():
    e = Engine()
    atf = {"id": "a", "action": "x", "input": "", "logic": "", "data_connections": [], "access": "", "events": ""}
    assert call(e, "restore", {"snapshot": {"atfs": [atf, atf]}})["atfs"] == 2


# ---- queries ---------------------------------------------------------------


@pytest.mark.parametrize(
    "q",
    ["invoice", "user record", "invoce", "zzzqqq", "", "the and of", "\U0001F600", "\x00\x01\x1f",
     '"unpaired', "x" * 100_000, "Caf\u00c9 \u6771\u4eac", "users; locales"],
)
def test_query_results_are_well_formed(engine, q):
    for k in (None, 0, 1, 5, 2**64 - 1):
        args = {"q": q} if k is None else {"q": q, "k": k}
        r = call(engine, "query", args)
        check_query_result(r, q)
        assert len(r["hits"]) <= max(1, 5 if k is None else k)


def test_query_stages(engine):
    assert call(engine, "query", {"q": "invoice"})["matched"] is True
    assert call(Engine(), "query", {"q": "invoice"})["stage"] == "empty_memory"
    r = call(engine, "query", {"q": "zzzqqq"})
    assert r["stage"] == "hub" and r["handoff"] is True


def test_context_traverse_and_lumenweave(engine):
    c = call(engine, "context", {"q": "invoice", "max_chars": 0})
    assert list(c) == ["context", "matched", "handoff", "stage", "confidence"]
    assert c["context"] == ""
    c = call(engine, "context", {"q": "invoice", "max_chars": 2**64 - 1})
    assert c["context"] and c["stage"] in STAGES
    c = call(engine, "context", {"q": "invoice", "max_chars": 60})
    assert len(c["context"].encode()) <= 60

    t = call(engine, "traverse", {"start": "F_load_user", "hops": 1})
    assert list(t) == ["start", "resolved_by", "nodes", "edges"]
    assert t["start"] == "F_load_user" and t["resolved_by"] == "id"
    ids = [n["id"] for n in t["nodes"]]
    assert ids[0] == "F_load_user" and all(n["depth"] <= 1 for n in t["nodes"])
    for a, b in t["edges"]:
        assert a in ids and b in ids
    assert call(engine, "traverse", {"start": "load_user"})["start"] == "F_load_user"
    assert call(Engine(), "traverse", {"start": "x"}) == {
        "start": None, "resolved_by": "empty_memory", "nodes": [], "edges": []}
    t = call(engine, "traverse", {"start": "F_load_user", "hops": 2**64 - 1, "limit": 0})
    assert len(t["nodes"]) == 1

    found = call(engine, "lumenweave_search", {"q": "invoice"})
    assert isinstance(found, list)
    # "" matches every block: together they hold every record (each has an edge here).
    held = {node["id"] for block in call(engine, "lumenweave_search", {"q": ""})
            for node in block["nodes"]}
    assert {"F_" + atf["id"] for atf in call(engine, "snapshot")["atfs"]} <= held
    assert isinstance(call(Engine(), "lumenweave_search", {"q": "x"}), list)


def test_density_commands(engine):
    d = call(engine, "density")
    assert list(d)[:4] == ["functions", "nodes", "edges", "blocks"]
    assert d["passes"] == (d["violations"] == [])
    o = call(engine, "ensure_density", "nonsense")
    assert list(o) == ["before", "after", "rounds", "concepts_added"]


# ---- concurrency -----------------------------------------------------------


def test_readers_and_writers_interleave(engine):
    snap_small = call(engine, "snapshot")
    e2 = Engine()
    call(e2, "ingest", {"format": "text", "text": TEXT_DOC * 3})
    snap_big = call(e2, "snapshot")
    valid_totals = set()
    errors = []
    stop = threading.Event()

    def reader():
        try:
            while not stop.is_set():
                r = call(engine, "query", {"q": "invoice users", "k": 3})
                check_query_result(r, "invoice users")
                s = call(engine, "stats")
                valid_totals.add(s["atfs"])
        except Exception as ex:  # pragma: no cover
            errors.append(ex)

    def writer(i):
        try:
            for j in range(15):
                if (i + j) % 2:
                    call(engine, "restore", {"snapshot": snap_big if j % 3 else snap_small})
                else:
                    call(engine, "ingest", {"format": "text", "text": f"note {i} {j} about invoices"})
        except Exception as ex:  # pragma: no cover
            errors.append(ex)

    readers = [threading.Thread(target=reader) for _ in range(8)]
    writers = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert not errors
    # A reader sees the memory only between commands: a restored snapshot plus
    # some of the notes ingested after it (each note is one new passage).
    small, big = len(snap_small["atfs"]), len(snap_big["atfs"])
    notes = 15  # ingests over both writers
    final = call(engine, "stats")["atfs"]
    assert valid_totals
    for total in valid_totals | {final}:
        assert 0 <= total - small <= notes or 0 <= total - big <= notes, (total, small, big)


def test_large_restore_and_a_failed_large_restore():
    n = 100_000
    atfs = [[f"r{i}", f"act {i % 97}", "", "", [f"d{i % 1000}"], "", ""] for i in range(n)]
    snap = {"atfs": atfs, "texts": {f"r{i}": f"word{i % 5000} text" for i in range(0, n, 10)}}
    e = Engine('{"auto_density": false}')
    assert call(e, "restore", {"snapshot": snap})["atfs"] == n
    before = call(e, "stats")
    assert before["atfs"] == n and before["nodes"] >= n
    bad = dict(snap, concepts=[["r1", "x"]] * 10 + [["r2"]])
    assert error_of(e, "restore", {"snapshot": bad}).startswith("json error: ")
    assert call(e, "stats") == before
    r = call(e, "query", {"q": "word42", "k": 3})
    assert r["matched"] and len(r["hits"]) == 3
