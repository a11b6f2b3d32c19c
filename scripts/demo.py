"""A short tour of kelavant: build an engine, send commands, read replies and errors."""

import json

from kelavant import Engine, __version__


def show(engine, method, args=None):
    text = "" if args is None else json.dumps(args)
    try:
        reply = engine.call_json(method, text)
        print(f"{method:>16} -> {reply[:300]}")
    except ValueError as err:
        print(f"{method:>16} !! {err}")


def main():
    print(f"kelavant {__version__}")
    engine = Engine(json.dumps({"cluster_engine": "deterministic", "auto_density": True}))
    show(engine, "decide_defaults")
    show(engine, "query", {"k": 3})
    show(engine, "query", {"q": None})
    show(engine, "decide", {"state": "hello", "questions": {}})
    show(engine, "no_such_command")
    try:
        Engine('{"cluster_engine": "louvain"}')
    except ValueError as err:
        print(f"{'Engine(...)':>16} !! {err}")


if __name__ == "__main__":
    main()
