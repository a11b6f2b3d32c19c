"""The dispatch test of core/engine_test.cc sends every command of the engine's table:
its table of rows names each of them, and any other name only to see the
unknown-method error."""

import re

from engine_commands import TOP, check_names

ENGINE_TEST = TOP / "core" / "engine_test.cc"
DISPATCH_TEST = "TEST(Dispatch, TextIsTheReplyAndChecksKeepTheirOrder) {"


def dispatch_rows() -> list[tuple[str, str]]:
    """(method, the row's text) of each row of the dispatch test's table."""
    text = ENGINE_TEST.read_text(encoding="utf-8")
    assert DISPATCH_TEST in text, f"{ENGINE_TEST} has no {DISPATCH_TEST}"
    table = re.search(r"\} rows\[\] = \{\n(.*?)\n  \};", text.split(DISPATCH_TEST, 1)[1], re.S)
    assert table, f"the dispatch test of {ENGINE_TEST} has no table of rows"
    starts = list(re.finditer(r'^\s*\{"([^"]*)",', table.group(1), re.M))
    ends = [m.start() for m in starts[1:]] + [len(table.group(1))]
    return [(m.group(1), table.group(1)[m.start():end]) for m, end in zip(starts, ends)]


def test_the_dispatch_test_sends_every_command_of_the_engine():
    rows = dispatch_rows()
    unknown = {method for method, row in rows if f"unknown method '{method}'" in row}
    assert unknown, "the dispatch test sends no unknown method"
    sent = dict.fromkeys(method for method, _ in rows if method not in unknown)
    check_names("core/engine_test.cc's dispatch test "
                "(Dispatch.TextIsTheReplyAndChecksKeepTheirOrder)", list(sent))
