"""doc/architecture.md holds for the source tree: every library file and every
test-only header (`*_testing.h`, which counts as its module's) includes only
modules above its own in the include order, the binding only core/engine.h and
core/error.h, and the lock table names every command. Unit tests (`*_test.cc`)
and fuzz harnesses are not held to the order: they build their inputs through
any module."""

import pathlib
import re

from engine_commands import check_names, command_names

TOP = pathlib.Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^#include "((?:core|python)/[^"]+)"', re.MULTILINE)


def layers():
    """Module name -> its line in the include order (0 at the top)."""
    text = (TOP / "doc" / "architecture.md").read_text(encoding="utf-8")
    section = text.split("## Include order", 1)[1].split("\n## ", 1)[0]
    rank = {}
    rows = [line.strip() for line in section.splitlines() if line.startswith("    ") and line.strip()]
    for i, row in enumerate(rows):
        if row.startswith("python/"):
            continue
        for name in row.split(","):
            rank[name.strip()] = i
    return rank


def module_of(path, rank):
    """The module a file belongs to: core/query/x.cc and core/query.h are
    "query"; test-only headers count as their module's."""
    rest = re.sub(r"(_testing)?\.(h|cc|inc)$", "", path.removeprefix("core/"))
    for name in sorted(rank, key=len, reverse=True):
        if rest == name or rest.startswith(name + "/"):
            return name
    return None


def library_files():
    """The library's files and its test-only headers."""
    for path in sorted((TOP / "core").rglob("*")):
        name = path.name
        if path.suffix not in (".h", ".cc") or name.endswith(("_test.cc", "_fuzz.cc")):
            continue
        yield path.relative_to(TOP).as_posix(), path.read_text(encoding="utf-8")


def test_every_library_include_goes_up_the_order():
    rank = layers()
    wrong = []
    for path, text in library_files():
        own = module_of(path, rank)
        assert own is not None, f"{path} belongs to no module of the include order"
        for included in INCLUDE.findall(text):
            other = module_of(included, rank)
            assert other is not None, f"{path} includes {included}, of no module of the order"
            if other != own and rank[other] >= rank[own]:
                wrong.append(f"{path} includes {included}")
    assert wrong == []


def test_the_binding_includes_only_the_engine_and_the_error_type():
    for path in sorted((TOP / "python").glob("*.[ch]*")):
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            assert included in ("core/engine.h", "core/error.h") or included.startswith("python/"), (
                f"{path.name} includes {included}")


def test_the_lock_table_names_every_command_of_the_engine_once():
    text = (TOP / "doc" / "architecture.md").read_text(encoding="utf-8")
    section = text.split("## Locks", 1)[1].split("\n## ", 1)[0]
    names = []
    for line in section.splitlines():
        if line.startswith('| "'):
            names += re.findall(r'"([^"]+)"', line.split("|")[1])
    check_names("doc/architecture.md's lock table", names)
    assert len(set(names)) == len(names), names
    assert sorted(names) == sorted(command_names())
