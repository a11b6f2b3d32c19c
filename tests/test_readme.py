"""The README's Python example runs against the installed package, and its
reference tables agree with what the engine answers.

The example's model part reads its directories from KELAVANT_RUVO_DIR and
KELAVANT_EMBEDDER_DIR; here they point at the tiny test models.
"""

from __future__ import annotations

import json
import pathlib
import re
import subprocess
import sys

import pytest

import ort_models as om
import ruvo_models as rm
from kelavant import Engine

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def readme() -> str:
    return README.read_text(encoding="utf-8")


def python_blocks() -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", readme(), re.S | re.M)


def section(title: str) -> str:
    """The README text under a heading, up to the next heading of the same or a
    higher level."""
    text = readme()
    m = re.search(rf"^(#+) {re.escape(title)}\n", text, re.M)
    assert m, f"no section {title!r}"
    level = len(m.group(1))
    end = re.search(rf"^#{{1,{level}}} ", text[m.end():], re.M)
    return text[m.end(): m.end() + end.start()] if end else text[m.end():]


def table_rows(text: str) -> list[list[str]]:
    """The cells of the table rows whose first cell is a double-quoted name."""
    rows = []
    for line in text.splitlines():
        if line.startswith('| "'):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
    return rows


def run_example(code: str, cwd: pathlib.Path, **env: str) -> subprocess.CompletedProcess:
    # A separate interpreter outside the source tree, as a user would run it.
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=om.clean_env(**env),
                          capture_output=True, text=True, timeout=600)


def test_the_readme_has_the_memory_and_the_model_examples():
    blocks = python_blocks()
    assert len(blocks) == 2
    assert "KELAVANT_RUVO_DIR" not in blocks[0]
    assert "KELAVANT_RUVO_DIR" in blocks[1] and "KELAVANT_EMBEDDER_DIR" in blocks[1]


def test_the_memory_example_runs_without_models(tmp_path):
    done = run_example(python_blocks()[0], tmp_path)
    assert done.returncode == 0, done.stderr
    assert '{"atfs":4,"nodes":' in done.stdout


def test_the_whole_example_runs_with_model_directories(tmp_path):
    ruvo = rm.make_ruvo_dir(tmp_path / "ruvo", cfg={})
    embedder = om.make_embedder_dir(tmp_path / "embedder")
    done = run_example("\n".join(python_blocks()), tmp_path, KELAVANT_RUVO_DIR=str(ruvo),
                       KELAVANT_EMBEDDER_DIR=embedder["dir"])
    assert done.returncode == 0, done.stderr
    assert "{'stored': {'team': 2}" in done.stdout


def test_the_command_tables_name_every_command_once():
    rows = table_rows(section("Memory")) + table_rows(section("Models and decisions"))
    names = [row[0].strip('"') for row in rows]
    assert len(names) == 23 and len(set(names)) == 23, names
    engine = Engine()
    for name in names:
        try:
            engine.call_json(name, "[]")
        except ValueError as err:
            assert not str(err).startswith("invalid input: unknown method"), name
    with pytest.raises(ValueError, match="^invalid input: unknown method 'Query'$"):
        engine.call_json("Query", "{}")


def test_the_decide_options_table_is_decide_defaults():
    table = {row[0].strip('"'): json.loads(row[1]) for row in table_rows(section("Decide options"))}
    defaults = json.loads(Engine().call_json("decide_defaults", ""))
    assert list(table) == list(defaults)
    assert table == defaults


def test_the_error_kinds_are_the_engine_texts():
    engine = Engine()
    texts = {
        "unknown method": ("nope", "{}"),
        "missing argument 'q'": ("query", "{}"),
        "argument 'q' must be a string": ("query", '{"q": 1}'),
        "'docs' must be an array": ("ingest_batch", '{"docs": {}}'),
    }
    errors = section("Errors")
    for text, (method, args) in texts.items():
        with pytest.raises(ValueError) as err:
            engine.call_json(method, args)
        assert str(err.value).startswith("invalid input: " + text)
        assert text in errors
    with pytest.raises(ValueError, match="^model not loaded: call load_ruvo first$"):
        engine.call_json("decide", '{"state": 1, "questions": {}}')
    with pytest.raises(ValueError, match="^model error: no embedder loaded: call load_embedder$"):
        engine.call_json("embed_text", '{"texts": []}')
    for text in ("model not loaded: call load_ruvo first", "no embedder loaded: call load_embedder"):
        assert text in errors
