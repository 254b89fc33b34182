"""Every native function and method of both packages looks and binds like a Python function.

Each callable gets a Python twin with the same signature, qualified name and name; both are called with
the same wrong arguments and must raise the same TypeError text (the native one before its body runs)."""
import importlib
import inspect
import pydoc

import pytest

import tarvex  # noqa: F401  (the package is set up before its submodules are read)
import tests  # noqa: F401

from python_twins import assert_refused_as_the_twin_is

MODULE_TABLES = {"tarvex": "src/tarvex/module.cpp", "tests": "src/tests/module.cpp"}


def module_names():
    import os
    import re
    from conftest import ROOT
    for top, table in MODULE_TABLES.items():
        with open(os.path.join(ROOT, table)) as f:
            for ns in re.findall(r"X\(([\w:]+)\)", f.read()):
                yield ns.replace("::", ".")


def native_callables():
    seen = set()
    for name in module_names():
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for attr, value in sorted(vars(module).items()):
            if attr.startswith("__") or getattr(value, "__module__", None) != name:
                continue
            members = [(attr, value)]
            if inspect.isclass(value):
                members = []
                for member, raw in sorted(vars(value).items()):
                    fn = raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw
                    if isinstance(raw, property):
                        fn = raw.fget
                    if callable(fn) and type(fn).__name__ == "native_function":
                        members.append(("%s.%s" % (attr, member), fn))
            for label, fn in members:
                if type(fn).__name__ == "native_function" and id(fn) not in seen:
                    seen.add(id(fn))
                    yield pytest.param(fn, id="%s.%s" % (name, label))


CALLABLES = list(native_callables())


def test_every_module_function_is_native():
    """Functions of our modules are all of the native function type (none made by the binding layer)."""
    offenders = []
    for name in module_names():
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for attr, value in vars(module).items():
            if type(value).__name__ in ("builtin_function_or_method", "PyCapsule") and "PyCapsule" in getattr(
                    value, "__qualname__", "PyCapsule"):
                offenders.append("%s.%s" % (name, attr))
            if inspect.isclass(value) and value.__module__ == name:
                for member, raw in vars(value).items():
                    fn = getattr(raw, "__func__", raw)
                    if isinstance(raw, property):
                        fn = raw.fget
                    made_by_binding_layer = type(fn).__name__ == "instancemethod" or (
                        type(fn).__name__ == "builtin_function_or_method" and "PyCapsule" in fn.__qualname__)
                    if made_by_binding_layer:
                        offenders.append("%s.%s.%s" % (name, attr, member))
    assert offenders == []


@pytest.mark.parametrize("fn", CALLABLES)
def test_looks_like_a_python_function(fn):
    inspect.signature(fn)
    assert "PyCapsule" not in fn.__qualname__
    assert fn.__qualname__.endswith(fn.__name__)
    doc = fn.__doc__ or ""
    assert not doc.startswith(fn.__name__ + "("), doc
    assert fn.__module__ in set(module_names())
    pydoc.render_doc(fn)


@pytest.mark.parametrize("fn", CALLABLES)
def test_wrong_calls_raise_the_interpreters_errors(fn):
    assert_refused_as_the_twin_is(fn)


def test_init_is_named_init():
    from tarvex.frameworks.base_inferencer import BaseInferencer
    assert BaseInferencer.__init__.__name__ == "__init__"
    assert BaseInferencer.__init__.__qualname__ == "BaseInferencer.__init__"
