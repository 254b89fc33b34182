"""The framework detector on checkpoints written by the frameworks themselves."""
import onnx
import pytest
import torch
from onnx import TensorProto, helper

from tarvex import FrameworkType
from tarvex.common.framework_detection import FrameworkDetector


class SmallNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)

    def forward(self, x):
        return torch.relu(self.conv(x))


def torchscript_file(path):
    torch.jit.save(torch.jit.script(SmallNet().eval()), path)


def onnx_file(path):
    # An ONNX graph that imports the ONNX-ML operator set, whose domain name carries "onnx.".
    node = helper.make_node("Relu", ["x"], ["y"])
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13),
                                                    helper.make_opsetid("ai.onnx.ml", 3)])
    onnx.checker.check_model(model)
    onnx.save(model, path)


@pytest.mark.parametrize("writer, name, expected", [(torchscript_file, "model.pt", FrameworkType.TORCHSCRIPT),
                                                     (onnx_file, "model.onnx", FrameworkType.ONNX)])
def test_detects_written_checkpoints(tmp_path, capsys, writer, name, expected):
    path = str(tmp_path / name)
    writer(path)
    assert FrameworkDetector.detect_framework(path) is expected
    assert capsys.readouterr().out == "Detected framework for %s: FrameworkType.%s\n" % (path, expected.name)
