"""Downloading a sample into a new file under /tmp."""
import os
import re
import urllib.error
import uuid

import pytest

from tests.test_utils import downloads_helpers
from tests.test_utils.downloads_helpers import download_temporary_test_file

from loopback_store import LoopbackStore, cut_short

PAYLOAD = bytes(range(256)) * 40
UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


@pytest.fixture
def store():
    with LoopbackStore({"/sample.bin": PAYLOAD, "/short.bin": cut_short(PAYLOAD[:100], len(PAYLOAD))}) as s:
        yield s


@pytest.fixture
def written():
    """Paths the test expects under /tmp; removed afterwards (the helper never removes them)."""
    paths = []
    yield paths
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


@pytest.mark.parametrize("kwargs, name_pattern", [
    ({}, UUID_TEXT),
    ({"temp_file_prefix": "test-"}, "test-" + UUID_TEXT),
])
def test_downloads_into_a_new_file_under_tmp(store, written, kwargs, name_pattern):
    first = download_temporary_test_file(file_url=store.url + "/sample.bin", **kwargs)
    second = download_temporary_test_file(store.url + "/sample.bin", *kwargs.values())
    written.extend([first, second])
    for path in (first, second):
        assert re.fullmatch("/tmp/" + name_pattern, path), path
        with open(path, "rb") as f:
            assert f.read() == PAYLOAD
    assert first != second


def test_a_download_cut_short_raises_and_leaves_the_partial_file(store, written, monkeypatch):
    fixed = uuid.uuid4()  # a name of this test's own: other runs on the machine write under /tmp too
    monkeypatch.setattr(downloads_helpers, "uuid4", lambda: fixed)
    path = "/tmp/short-" + str(fixed)
    written.append(path)
    with pytest.raises(Exception) as caught:
        download_temporary_test_file(store.url + "/short.bin", "short-")
    error = caught.value
    assert type(error) is Exception
    assert str(error).startswith("File download did not finish correctly ")
    assert str(error) == "File download did not finish correctly " + str(error.__context__)
    assert isinstance(error.__context__, urllib.error.ContentTooShortError)
    assert error.__cause__ is None
    with open(path, "rb") as f:
        assert f.read() == PAYLOAD[:100]


def test_other_download_errors_pass_unchanged(store, written, monkeypatch):
    fixed = uuid.uuid4()
    monkeypatch.setattr(downloads_helpers, "uuid4", lambda: fixed)
    written.append("/tmp/" + str(fixed))
    with pytest.raises(urllib.error.HTTPError) as caught:
        download_temporary_test_file(store.url + "/missing.bin")
    assert caught.value.code == 404
