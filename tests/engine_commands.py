"""The names of the engine's commands, read from the one list of them: the table
of commands in core/engine.cc (`kCommands` in `Vant::dispatch`), in its order.

Whatever else must know every command (the README's tables, the lock table of
doc/architecture.md, scripts/reply_digest.py) takes the names from here or is
checked against them, so a command added to the table alone fails the tests
until those know it too.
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
