"""scripts/reply_digest.py digests every command of the engine's table and
refuses to run when the table has a command its fixtures do not call."""

import importlib.util

import pytest

from engine_commands import TOP, command_names


def load_digest():
    spec = importlib.util.spec_from_file_location("reply_digest",
                                                  TOP / "scripts" / "reply_digest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_digest_has_fixtures_for_every_command_of_the_engine():
    digest = load_digest()
    # First the script's own refusal, which names the commands it lacks.
    digest.check_fixtures(digest.COMMANDS)
    assert digest.COMMANDS == tuple(sorted(command_names()))
    assert digest.fixture_gaps(digest.COMMANDS) == ([], [])


@pytest.mark.parametrize("commands, named", [
    (command_names() + ["new_command"], "the command(s) new_command"),
    ([c for c in command_names() if c != "forget"], "call forget, which the engine lacks"),
])
def test_the_digest_refuses_commands_it_does_not_know(commands, named):
    with pytest.raises(SystemExit) as done:
        load_digest().check_fixtures(commands)
    message = str(done.value.code)
    assert message.startswith("reply_digest.py: ") and named in message, message
    assert "core/engine.cc" in message
