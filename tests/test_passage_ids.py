"""Passage ids through the memory commands: a passage stays under the id its
text is stored under and never replaces a record that is not the same passage,
however its documents reach the engine."""

import json

import pytest

from kelavant import Engine

# Two passages whose natural ids are the same under the source "notes".
S = "Sigma kappa omega zeta 54901."
R = "Rho rho rho iota 83249."
X = "notes_bef6fbc9"
ATF_X = f"## Mine [ID: {X}]\n- **Action:** Mine"


def call(engine, method, args=None):
    return json.loads(engine.call_json(method, "" if args is None else json.dumps(args)))


def doc(fmt, text):
    return {"format": fmt, "text": text, "source": "notes"}


def records(engine):
    """(id, action, text) of every record, in memory order."""
    snap = call(engine, "snapshot")
    return [(a["id"], a["action"], snap["texts"].get(a["id"])) for a in snap["atfs"]]


def run(steps, engine=None):
    """Runs `steps`: each a list of documents, sent alone through "ingest" or
    together through "ingest_batch"."""
    engine = engine or Engine('{"auto_density": false}')
    for docs in steps:
        if len(docs) == 1:
            call(engine, "ingest", docs[0])
        else:
            call(engine, "ingest_batch", {"docs": docs})
    return engine


MINE_THEN_S = [(X, "Mine", "Mine"), (f"{X}_2", "Passage", S)]


@pytest.mark.parametrize(
    "steps, want",
    [
        # The user's record keeps its id, whatever way the passage arrives.
        pytest.param([[doc("atf", ATF_X)], [doc("text", S)]], MINE_THEN_S, id="atf, text"),
        pytest.param([[doc("atf", ATF_X), doc("text", S)]], MINE_THEN_S, id="batch atf+text"),
        pytest.param([[doc("auto", S + "\n\n" + ATF_X)]], MINE_THEN_S, id="one auto"),
        pytest.param([[doc("auto", ATF_X)], [doc("auto", S)]], MINE_THEN_S, id="auto, auto"),
        pytest.param([[doc("entity_tags", f"(Function {X}) reads (Data y).")], [doc("text", S)]],
                     [(X, "Dynamic Parse", "notes bef6fbc9 reads y."), (f"{X}_2", "Passage", S)],
                     id="entity_tags, text"),
        # ...and the same passage comes back to its numbered id.
        pytest.param([[doc("atf", ATF_X)], [doc("text", S)], [doc("text", S)]], MINE_THEN_S,
                     id="atf, text, text"),
        pytest.param([[doc("atf", ATF_X), doc("text", S), doc("text", S)]], MINE_THEN_S,
                     id="batch atf+text+text"),
        pytest.param([[doc("auto", S + "\n\n" + ATF_X)], [doc("text", S)]], MINE_THEN_S,
                     id="one auto, text"),
        # An ATF record still replaces a passage by its id.
        pytest.param([[doc("text", S)], [doc("atf", ATF_X)]], [(X, "Mine", "Mine")],
                     id="text, atf"),
        pytest.param([[doc("text", S), doc("atf", ATF_X)]], [(X, "Mine", "Mine")],
                     id="batch text+atf"),
        # S, R, then an ATF record in S's place, then R again: R stays where it is.
        pytest.param([[doc("text", S)], [doc("text", R)], [doc("atf", ATF_X)], [doc("text", R)]],
                     [(X, "Mine", "Mine"), (f"{X}_2", "Passage", R)], id="S, R, atf, R"),
        pytest.param([[doc("text", S), doc("text", R), doc("atf", ATF_X), doc("text", R)]],
                     [(X, "Mine", "Mine"), (f"{X}_2", "Passage", R)], id="batch S+R+atf+R"),
        # ...and S takes the next free id.
        pytest.param([[doc("text", S)], [doc("text", R)], [doc("atf", ATF_X)], [doc("text", S)]],
                     [(f"{X}_2", "Passage", R), (X, "Mine", "Mine"), (f"{X}_3", "Passage", S)],
                     id="S, R, atf, S"),
        # Ids that were already sound stay as they were.
        pytest.param([[doc("text", S)], [doc("text", R)], [doc("text", R)]],
                     [(X, "Passage", S), (f"{X}_2", "Passage", R)], id="S, R, R"),
        pytest.param([[doc("text", R), doc("text", S + "\n\n" + R)]],
                     [(f"{X}_2", "Passage", S), (X, "Passage", R)], id="batch R+SR"),
    ],
)
def test_a_passage_replaces_no_record_but_itself(steps, want):
    assert records(run(steps)) == want


# "s_666bdc63" is the natural id of the text "Passage" under the source "s".
P = "s_666bdc63"
FIRST = {"format": "atf", "text": f"## first [ID: {P}]\n**Action:** x", "source": "s"}
SECOND = {"format": "atf", "text": f"## second [ID: {P}]\n**Action:** Passage", "source": "s"}
PASSAGE = {"format": "text", "text": "Passage", "source": "s"}


def full_records(engine):
    """(id, action, data connections, text) of every record, in memory order."""
    snap = call(engine, "snapshot")
    return [(a["id"], a["action"], a["data_connections"], snap["texts"].get(a["id"]))
            for a in snap["atfs"]]


@pytest.mark.parametrize(
    "steps, want",
    [
        # An ATF record that names the action "Passage" is an ATF record: it
        # replaces by the id it is written with...
        pytest.param([[FIRST], [SECOND]], [(P, "Passage", [], "Passage")], id="atf, atf"),
        pytest.param([[FIRST, SECOND]], [(P, "Passage", [], "Passage")], id="batch atf+atf"),
        # ...and a passage of its text does not replace it.
        pytest.param([[SECOND], [PASSAGE]],
                     [(P, "Passage", [], "Passage"), (f"{P}_2", "Passage", ["Passage"], "Passage")],
                     id="atf, text"),
        pytest.param([[SECOND, PASSAGE]],
                     [(P, "Passage", [], "Passage"), (f"{P}_2", "Passage", ["Passage"], "Passage")],
                     id="batch atf+text"),
        pytest.param([[PASSAGE], [SECOND]], [(P, "Passage", [], "Passage")], id="text, atf"),
    ],
)
def test_an_atf_record_is_no_passage_whatever_its_action(steps, want):
    assert full_records(run(steps)) == want
    # The same after a restore of the first steps.
    engine = run(steps[:-1])
    restored = Engine('{"auto_density": false}')
    call(restored, "restore", {"snapshot": call(engine, "snapshot")})
    assert full_records(run(steps[-1:], restored)) == want


def test_a_restored_passage_keeps_its_numbered_id():
    e = run([[doc("text", S)], [doc("text", R)]])
    snap = call(e, "snapshot")
    snap["atfs"] = [a for a in snap["atfs"] if a["id"] == f"{X}_2"]
    snap["texts"] = {f"{X}_2": R}
    for steps, want in [
        ([[doc("text", R)]], [(f"{X}_2", "Passage", R)]),
        ([[doc("text", R), doc("text", R)]], [(f"{X}_2", "Passage", R)]),
        ([[doc("auto", R + "\n\n# Other [ID: other]")]],
         [("other", "other", ""), (f"{X}_2", "Passage", R)]),
        ([[doc("text", S)]], [(f"{X}_2", "Passage", R), (X, "Passage", S)]),
    ]:
        restored = Engine('{"auto_density": false}')
        call(restored, "restore", {"snapshot": snap})
        assert records(run(steps, restored)) == want, steps
        assert sorted(call(restored, "snapshot")["texts"]) == sorted(i for i, _, _ in want)
