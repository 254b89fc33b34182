"""Every module source of the two extension modules is reachable by import.

A source file names its module by the namespace that holds its code (`tarvex::common::utils` is
`tarvex.common.utils`); a file the build compiles but the module table forgets would be unreachable."""
import importlib
import os
import re

import pytest

from conftest import ROOT

NAMESPACE = re.compile(r"^namespace ((?:tarvex|tests)(?:::\w+)*) \{", re.M)


def module_sources():
    for top in ("tarvex", "tests"):
        for folder, _, files in os.walk(os.path.join(ROOT, "src", top)):
            for name in sorted(files):
                if name.endswith(".cpp") and name != "module.cpp":
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


SOURCES = sorted(module_sources())


def test_sources_are_found():
    assert len(SOURCES) > 30


@pytest.mark.parametrize("source", SOURCES)
def test_source_module_imports(source, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # what a module writes on import (a fetched font) stays out of the checkout
    with open(os.path.join(ROOT, source)) as f:
        found = NAMESPACE.search(f.read())
    assert found, "%s declares no module namespace" % source
    dotted = found.group(1).replace("::", ".")
    # The file lies where its dotted name says (parts of one module keep its name as a prefix).
    expected = os.path.join("src", *dotted.split("."))
    stem = os.path.splitext(source)[0]
    assert stem == expected or stem.startswith(expected + "_") or stem == os.path.join(expected, "__init__"), (
        source, dotted)
    try:
        importlib.import_module(dotted)
    except ImportError as error:
        if getattr(error, "name", None) == dotted:
            raise
        pytest.skip("%s needs %s, not installed here" % (dotted, error.name))
