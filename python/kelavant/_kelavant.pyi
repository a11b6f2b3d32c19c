from typing import Final, Literal, final

__all__ = ["Engine", "__version__"]
__version__: Final[str]

# The type takes no subclass. Being final, it is a disjoint base (PEP 800)
# without the mark, which stubtest refuses beside @final.
@final
class Engine:
    """An engine built from JSON configuration, driven by JSON commands."""

    def __new__(cls, config_json: str = "") -> Engine: ...
    def call_json(
        self,
        method: Literal[
            "query",
            "lumenweave_search",
            "context",
            "traverse",
            "ingest",
            "ingest_batch",
            "clear",
            "stats",
            "snapshot",
            "density",
            "ensure_density",
            "restore",
            "decide",
            "decide_batch",
            "decide_with_memory",
            "decide_defaults",
            "learn",
            "embed",
            "predict",
            "forget",
            "embed_text",
            "load_ruvo",
            "load_embedder",
        ],
        args_json: str,
    ) -> str:
        """Call a Vant method with JSON args; returns JSON text. Raises ValueError on failure."""
