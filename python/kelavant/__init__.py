"""kelavant: a memory and decision engine for software agents."""

from kelavant._kelavant import Engine, __version__

__all__ = ["Engine", "__version__"]
