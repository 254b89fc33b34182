"""Small adapters used by the tests of the inferencer base and of the loading front end."""
import numpy as np

from tarvex import FrameworkType
from tarvex.frameworks.base_inferencer import BaseInferencer


class NumpyInferencer(BaseInferencer):
    """A tiny adapter: the checkpoint is a .npy weight matrix, predict is one matrix product."""

    fetched_dims = [(3,)]
    fetched_dtype = None
    fetched_batch = None

    def __init__(self, checkpoint_file, **kwargs):
        self.weights = None
        self.calls = []
        self.disposed = 0
        super().__init__(checkpoint_file, **kwargs)

    def _load_model(self):
        self.weights = np.load(self._checkpoint_file)

    def _assert_loaded_successfully(self):
        self._assert_checkpoint_component(self.weights is not None, "weights missing")

    def _dispose_all_resources(self):
        type(self).disposed_total = getattr(type(self), "disposed_total", 0) + 1
        self._delete_instance_resource("weights")

    def predict(self, x=None, **kwargs):
        self.calls.append(kwargs)
        return [np.asarray(x[0]) @ self.weights]

    def fetch_model_input_dimensions(self):
        return self.fetched_dims

    def fetch_model_input_dtype(self):
        if self.fetched_dtype is NotImplementedError:
            raise NotImplementedError
        return self.fetched_dtype

    def fetch_model_batch_size(self):
        return self.fetched_batch

    @property
    def framework_type(self):
        return FrameworkType.ONNX

    @property
    def framework_version(self):
        return "1.2.3"


class RecordingAdapter(NumpyInferencer):
    """Keeps the keyword arguments it was built with, to show exactly what reaches an adapter."""

    built_with = []

    def __init__(self, checkpoint_file, inference_hardware=None, input_dims=None, static_batch_size=None,
                 logging_verbosity=None, **extra):
        type(self).built_with.append(dict(checkpoint_file=checkpoint_file, inference_hardware=inference_hardware,
                                          input_dims=input_dims, static_batch_size=static_batch_size,
                                          logging_verbosity=logging_verbosity, **extra))
        super().__init__(checkpoint_file, inference_hardware=inference_hardware, input_dims=input_dims,
                         static_batch_size=static_batch_size, logging_verbosity=logging_verbosity)
