"""The package machinery of the two extension modules: import forms, specs, failure clean-up."""
import importlib
import sys

import pytest

import tarvex
import tests


def test_three_import_forms_give_one_module():
    import tarvex.common.exceptions as first
    from tarvex.common import exceptions as second
    third = importlib.import_module("tarvex.common.exceptions")
    assert first is second is third is sys.modules["tarvex.common.exceptions"]
    assert tarvex.common.exceptions is first


@pytest.mark.parametrize("name, package", [
    ("tarvex", "tarvex"),
    ("tarvex.common", "tarvex.common"),
    ("tarvex.common.enums.framework_type", "tarvex.common.enums"),
    ("tests", "tests"),
])
def test_module_attributes(name, package):
    module = importlib.import_module(name)
    assert module.__package__ == package
    assert module.__file__ == sys.modules[name.split(".")[0]].__file__
    assert module.__spec__.name == name
    assert hasattr(module, "__path__") == (name == package)


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tarvex.common.no_such_module")


def test_reload_runs_the_body_again():
    import tarvex.version as version
    version.version = "changed"
    assert importlib.reload(version) is version and version.version == "3.6.0"


def test_failed_submodule_import_leaves_nothing_and_fails_again(python_child):
    python_child("""
import sys
import tarvex
RECORDS = ['tarvex.common.abstractions.schema', 'tarvex.common.data_classes.inferencer_benchmark_result']
sys.modules['pydantic'] = None          # the record base's dependency is missing
for name in RECORDS:
    del sys.modules[name]               # the package's start-up (probe, inferencer base) loaded them already
for attempt in range(2):
    try:
        import tarvex.common.data_classes.inferencer_benchmark_result
    except ImportError as e:
        assert 'pydantic' in str(e), e
    else:
        raise SystemExit('import succeeded without pydantic')
    assert not [name for name in RECORDS if name in sys.modules], [name for name in RECORDS if name in sys.modules]
del sys.modules['pydantic']
from tarvex.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
assert ModelBenchmarks().tarvex_version == '3.6.0'
""")


def test_failed_package_init_leaves_nothing(python_child):
    python_child("""
import sys
sys.modules['GPUtil'] = sys.modules['jtop'] = None     # their imports add finders of their own
finders = list(sys.meta_path)
sys.modules['tarvex.common.enums.framework_type'] = None
try:
    import tarvex
except ImportError:
    pass
else:
    raise SystemExit('import succeeded')
assert not [m for m in sys.modules if m == 'tarvex' or m.startswith('tarvex.') and sys.modules[m] is not None], \
    sorted(m for m in sys.modules if m.startswith('tarvex'))
assert sys.meta_path == finders
del sys.modules['tarvex.common.enums.framework_type']
import tarvex
assert f'{tarvex.FrameworkType.ONNX}' == 'onnx'
""")
