"""The stand-in's model class."""
from .model import MLModel

__all__ = ["MLModel"]
