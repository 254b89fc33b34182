"""Every module source of the two extension modules is reachable by import.

A source file names its module by the namespace that holds its code (`tarvex::common::utils` is
`tarvex.common.utils`); a file the build compiles but the module table forgets would be unreachable."""
import importlib
import os
import re

import pytest

from conftest import ROOT

NAMESPACE = re.compile(r"^namespace ((?:tarvex|tests)(?:::\w+)*) \{", re.M)


def cpp_sources():
    for top in ("tarvex", "tests"):
        for folder, _, files in os.walk(os.path.join(ROOT, "src", top)):
            for name in sorted(files):
                if name.endswith(".cpp") and name != "module.cpp":
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def is_helper(source):
    """A source beside a header of its own name defines what that header declares for the modules of
    its folder (shared helpers), and is no module itself."""
    return os.path.exists(os.path.join(ROOT, os.path.splitext(source)[0] + ".hpp"))


SOURCES = sorted(s for s in cpp_sources() if not is_helper(s))
HELPERS = sorted(s for s in cpp_sources() if is_helper(s))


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


@pytest.mark.parametrize("source", HELPERS)
def test_helper_sources_fill_no_module_and_serve_their_folder(source):
    with open(os.path.join(ROOT, source)) as f:
        text = f.read()
    assert not re.search(r"^void define\(", text, re.M), "%s fills a module: name it after the module" % source
    header = os.path.relpath(os.path.splitext(source)[0] + ".hpp", "src")
    folder = os.path.dirname(os.path.join(ROOT, source))
    users = [name for name in os.listdir(folder) if name.endswith(".cpp") and name != os.path.basename(source)
             and '#include "%s"' % header in open(os.path.join(folder, name)).read()]
    assert users, "no module of %s includes %s" % (folder, header)
