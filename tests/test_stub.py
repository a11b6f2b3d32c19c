"""The type stub of the installed package, as type checkers read it: stubtest
holds it against the module at run time, and mypy --strict checks small
programs that use it."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import pytest


def mypy(tmp: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    # Outside the source tree, so that the installed package is the one read.
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp, capture_output=True, text=True,
                          timeout=600)


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    done = mypy(tmp_path, "mypy.stubtest", "kelavant")
    assert done.returncode == 0, done.stdout + done.stderr


# (name, program, the start of each error mypy --strict reports, as "line: message")
PROGRAMS = [
    ("use", """\
import kelavant
from kelavant import Engine

engine = Engine('{"auto_density": false}')
reply: str = engine.call_json("query", '{"q": "x"}')
version: str = kelavant.__version__
""", []),
    ("star", """\
from kelavant._kelavant import *

engine: Engine = Engine()
version: str = __version__
""", []),
    ("subclass", """\
from kelavant import Engine


class Mine(Engine):
    pass
""", ['4: Cannot inherit from final class "Engine"  [misc]']),
    ("command", """\
from kelavant import Engine

Engine().call_json("no_such_command", "{}")
""", ['3: Argument 1 to "call_json" of "Engine" has incompatible type '
      '"Literal[\'no_such_command\']"; expected "Literal[' ]),
]


@pytest.fixture(scope="module")
def reported(tmp_path_factory) -> dict[str, list[str]]:
    """The errors of every program, by name, from one run of mypy --strict."""
    tmp = tmp_path_factory.mktemp("typed")
    for name, program, _ in PROGRAMS:
        (tmp / f"{name}.py").write_text(program)
    done = mypy(tmp, "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp / "cache"),
                *(f"{name}.py" for name, _, _ in PROGRAMS))
    assert done.returncode in (0, 1) and not done.stderr, done.stdout + done.stderr
    errors: dict[str, list[str]] = {name: [] for name, _, _ in PROGRAMS}
    for line in done.stdout.splitlines():
        m = re.fullmatch(r"(\w+)\.py:(\d+): error: (.*)", line)
        assert m, done.stdout
        errors[m[1]].append(f"{m[2]}: {m[3]}")
    return errors


@pytest.mark.parametrize("name, program, want", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_mypy_strict_reads_programs_using_the_stub(reported, name, program, want):
    got = reported[name]
    assert len(got) == len(want) and all(g.startswith(w) for g, w in zip(got, want)), (program, got)
