from typing import Final

__all__: list[str]
__version__: Final[str]

class Engine:
    """An engine built from JSON configuration, driven by JSON commands."""

    def __new__(cls, config_json: str = "") -> Engine: ...
    def call_json(self, method: str, args_json: str) -> str:
        """Call a Vant method with JSON args; returns JSON text. Raises ValueError on failure."""
