"""The names of the engine's commands, read from the one list of them: the table
of commands in core/engine.cc (`kCommands` in `Vant::dispatch`), in its order.

Every other place that must know each command takes the names from here or is
checked against them, so a command added to the table alone fails the tests
until each place knows it too:

- core/engine.cc itself: the command's operation in `Operations`, its argument
  reader, its row of the table;
- README.md: a row of the "Memory" or the "Models and decisions" command table
  (tests/test_readme.py);
- README.md, "Threads": among the reading or the changing commands, or one of
  the commands that section leaves out (THREADS_LEFT_OUT of tests/test_readme.py,
  which also holds the two lists to the lock table);
- doc/architecture.md: a row of the lock table, under "Locks"
  (tests/test_architecture.py);
- python/kelavant/_kelavant.pyi: the `Literal` of `call_json`'s "method"
  (tests/test_binding.py);
- scripts/reply_digest.py: its argument cases (ARG_CASES or ARGLESS) and calls
  in the fixtures that fit it (the script refuses to run without them;
  tests/test_reply_digest.py);
- core/engine_test.cc: a row of the dispatch test's table, which sends every
  command by value and by text (tests/test_engine_commands.py);
- tests/test_rebuild_differential.py: a reading call of `probes`, a step of
  `Run.step`, or one of the commands it leaves out (NOT_SENT, with the reason;
  checked there).

One more place nothing checks: a command that changes the memory or a model
has its cases in tests/test_out_of_memory.py (MEMORY_CASES, `model_case`).
"""

from __future__ import annotations

import pathlib
import re

TOP = pathlib.Path(__file__).resolve().parents[1]
ENGINE = TOP / "core" / "engine.cc"
TABLE = re.compile(r"\bkCommands\[\] = \{\n(.*?)\n\s*\};", re.S)
ROW = re.compile(r'^\s*\{"([^"]+)",', re.M)


def command_names() -> list[str]:
    """The command names of the table, in table order."""
    table = TABLE.search(ENGINE.read_text(encoding="utf-8"))
    names = ROW.findall(table.group(1)) if table else []
    if not names:
        raise RuntimeError(f"no table of commands (kCommands) found in {ENGINE}")
    return names


def check_names(place: str, names, left_out=()) -> None:
    """Fails, naming `place`, unless `names` together with `left_out` (the
    commands a place deliberately does without) are exactly the commands of
    the table, each once."""
    table = command_names()
    given = [*names, *left_out]
    problems = []
    if missing := [c for c in table if c not in given]:
        problems.append(f"lacks the command(s) {', '.join(missing)} of core/engine.cc's table")
    if unknown := sorted({n for n in given if n not in table}):
        problems.append(f"names {', '.join(unknown)}, which the table lacks")
    if repeated := sorted({n for n in given if given.count(n) > 1}):
        problems.append(f"names {', '.join(repeated)} more than once")
    if problems:
        raise AssertionError(f"{place} {'; '.join(problems)}")
