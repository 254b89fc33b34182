"""Stand-in for Core ML tools where Core ML cannot predict (it runs models on macOS only).

Test infrastructure: it offers only what the Core ML adapter uses. A model file is a JSON document
of the stand-in's own making (see `models.MLModel`), and prediction computes real numbers with NumPy.
"""
from . import models

__version__ = "0.0+standin"
