import io
import os
import stat
import tarfile
import tempfile
import uuid
import zipfile

import pytest
from cryptography.fernet import Fernet

from tarvex.common.data_interface import files_data_interface as fdi
from tarvex.common.exceptions import CorruptedSavedModelZipError, TarvexError

FDI = fdi.FilesDataInterface

# Written with the library's checkpoint key; such parts must keep loading.
STORED_PART = (b"gAAAAABrI0aNg9pYSfGOR8FIjSe_H5wHLHiIm54xQR_K6T2AWuXNK5MxmKu0Vw8-kcM2jMF38NvZ0S4w8WDyHDYjAoVI-"
               b"BPjNw==")


# ---- bytes on disk -------------------------------------------------------------------------------

@pytest.mark.parametrize("file_name", [None, ""])
def test_save_bytes_default_name(file_name):
    path = FDI.save_bytes_to_file(b"\x00\x01\x02", file_name)
    try:
        folder, sep, name = path.rpartition(os.sep)
        assert folder == tempfile.gettempdir() and sep == os.sep
        assert str(uuid.UUID(name, version=4)) == name
        with open(path, "rb") as f:
            assert f.read() == b"\x00\x01\x02"
    finally:
        os.remove(path)


def test_save_bytes_given_name_and_mode(tmp_path):
    path = str(tmp_path / "part.xml")
    assert FDI.save_bytes_to_file(file_bytes=b"<a/>", file_name=path) == path
    assert FDI.save_bytes_to_file(b"<b/>", path, "ab") == path
    assert (tmp_path / "part.xml").read_bytes() == b"<a/><b/>"
    with pytest.raises(FileNotFoundError):
        FDI.save_bytes_to_file(b"x", str(tmp_path / "no" / "such" / "folder"))


# ---- encryption ----------------------------------------------------------------------------------

def test_key_setting():
    key = fdi.CHECKPOINTS_ENCRYPTION_KEY
    assert isinstance(key, bytes) and len(key) == 44
    assert FDI.decrypt_file(STORED_PART) == b"checkpoint part"


def test_round_trip_is_a_plain_fernet_token():
    clear = b"<net>" + bytes(range(256)) * 40 + b"</net>"
    first, second = FDI.encrypt_file(clear), FDI.encrypt_file(file=clear)
    assert first != second
    assert FDI.decrypt_file(first) == FDI.decrypt_file(file=second, key=fdi.CHECKPOINTS_ENCRYPTION_KEY) == clear
    assert Fernet(fdi.CHECKPOINTS_ENCRYPTION_KEY).decrypt(first) == clear


def test_key_setting_is_read_at_call_time(monkeypatch):
    other = Fernet.generate_key()
    monkeypatch.setattr(fdi, "CHECKPOINTS_ENCRYPTION_KEY", other)
    token = FDI.encrypt_file(b"abc")
    assert Fernet(other).decrypt(token) == FDI.decrypt_file(token) == b"abc"
    with pytest.raises(fdi.FileIsNotEncryptedError):
        FDI.decrypt_file(STORED_PART)


@pytest.mark.parametrize("data", [b'<?xml version="1.0"?><net name="m"/>', b"", "not a token", 12,
                                  Fernet(Fernet.generate_key()).encrypt(b"abc")],
                         ids=["xml", "empty", "text", "number", "token-of-another-key"])  # ids the same in every worker
def test_not_encrypted(data):
    with pytest.raises(fdi.FileIsNotEncryptedError) as err:
        FDI.decrypt_file(data)
    assert str(err.value) == "Failed to decrypt file %s, probably it not encrypted. " % (data,)
    assert err.value.__cause__ is None and err.value.__context__ is not None
    assert not isinstance(err.value, TarvexError)


def test_unusable_key_and_data():
    token = FDI.encrypt_file(b"abc")
    with pytest.raises(Exception) as err:
        FDI.decrypt_file(token, key=b"too short")
    assert type(err.value) is Exception and isinstance(err.value.__cause__, ValueError)
    assert str(err.value) == "Failed to decrypt file %s, err: %s" % (token, err.value.__cause__)
    with pytest.raises(Exception) as err:
        FDI.encrypt_file("text, not bytes")
    assert type(err.value) is Exception and isinstance(err.value.__cause__, TypeError)
    assert str(err.value) == "Failed to encrypt file text, not bytes, err: %s" % err.value.__cause__


@pytest.mark.parametrize("method", ["encrypt_file", "decrypt_file"])
def test_interrupt_is_not_wrapped(monkeypatch, method):
    class Interrupting:
        def __init__(self, key):
            pass

        def encrypt(self, data):
            raise KeyboardInterrupt

        decrypt = encrypt

    monkeypatch.setattr(fdi, "Fernet", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        getattr(FDI, method)(b"abc")


# ---- archives ------------------------------------------------------------------------------------

def make_archive(path, members):
    """members: (name, content) pairs; content None makes a folder. Writes a zip or a gzip tar."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path, "w") as archive:
            for name, content in members:
                archive.writestr(name + "/" if content is None else name, b"" if content is None else content)
    else:
        with tarfile.open(path, "w:gz") as archive:
            for name, content in members:
                info = tarfile.TarInfo(name)
                if content is None:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    archive.addfile(info)
                else:
                    info.size = len(content)
                    archive.addfile(info, io.BytesIO(content))
    return path


def tree(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        out += [os.path.normpath(os.path.join(rel, d)) + "/" for d in dirs]
        out += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return sorted(out)


SAVED_MODEL = [("model", None), ("model/saved_model.pb", b"pb"), ("model/variables", None),
               ("model/variables/variables.index", b"ix")]
LAYOUTS = {
    "single top folder is lifted": (SAVED_MODEL, ["saved_model.pb", "variables/", "variables/variables.index"]),
    "top folder holding its own name": ([("model/model/keep.txt", b"k"), ("model/saved_model.pb", b"pb")],
                                        ["model/", "model/keep.txt", "saved_model.pb"]),
    "folder and hidden file stay": (SAVED_MODEL + [(".DS_Store", b"x")],
                                    [".DS_Store", "model/", "model/saved_model.pb", "model/variables/",
                                     "model/variables/variables.index"]),
    "single file stays": ([("saved_model.pb", b"pb")], ["saved_model.pb"]),
    "single empty folder goes": ([("model", None)], []),
}


@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_extract_layouts(tmp_path, temp_root, suffix, layout):
    members, expected = LAYOUTS[layout]
    source = make_archive(str(tmp_path / ("model" + suffix)), members)
    folder = FDI.extract_and_ensure_folder_structure(source_path=source)
    assert isinstance(folder, str) and os.listdir(str(temp_root)) == [os.path.basename(folder)]
    assert os.path.dirname(folder) == str(temp_root)
    assert os.path.basename(folder).startswith("tf2_saved_model_checkpoints_")
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert tree(folder) == expected
    if "saved_model.pb" in expected:
        with open(os.path.join(folder, "saved_model.pb"), "rb") as f:
            assert f.read() == b"pb"


def test_links_inside_are_kept(tmp_path, temp_root):
    source = str(tmp_path / "links.tar.gz")
    with tarfile.open(source, "w:gz") as archive:
        for name, kind, target in [("m", tarfile.DIRTYPE, ""), ("m/v", tarfile.DIRTYPE, ""),
                                   ("m/v/data", tarfile.REGTYPE, ""), ("m/latest", tarfile.SYMTYPE, "v"),
                                   ("m/up", tarfile.SYMTYPE, "v/../v/data"), ("m/copy", tarfile.LNKTYPE, "m/v/data")]:
            info = tarfile.TarInfo(name)
            info.type, info.linkname = kind, target
            archive.addfile(info)
    folder = FDI.extract_and_ensure_folder_structure(source)
    assert os.readlink(os.path.join(folder, "latest")) == "v"
    assert os.path.samefile(os.path.join(folder, "copy"), os.path.join(folder, "v", "data"))
    assert os.path.realpath(os.path.join(folder, "up")) == os.path.realpath(os.path.join(folder, "v", "data"))


@pytest.mark.parametrize("name", ["model.ZIP", "model.tgz", "model.tar", "model.zip.bak", "model"])
def test_unknown_suffix_is_an_error(tmp_path, temp_root, name):
    source = make_archive(str(tmp_path / "real.zip"), SAVED_MODEL)
    os.rename(source, str(tmp_path / name))
    with pytest.raises(CorruptedSavedModelZipError) as err:
        FDI.extract_and_ensure_folder_structure(str(tmp_path / name))
    assert str(err.value) == "Failed to extract file %s, err: unsupported archive suffix, expected one of: .zip, " \
                             ".tar.gz" % (tmp_path / name)
    assert isinstance(err.value.__cause__, ValueError)
    assert os.listdir(str(temp_root)) == []


def corrupt_second_member(path):
    """A zip whose first member is sound and whose second fails its CRC check on extraction."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("model/saved_model.pb", b"pb")
        archive.writestr("model/variables.data", b"A" * 64)
    data = bytearray(open(path, "rb").read())
    at = data.index(b"A" * 64)
    data[at:at + 4] = b"BBBB"
    open(path, "wb").write(bytes(data))


@pytest.mark.parametrize("suffix, kind", [(".zip", "zip"), (".tar.gz", "tar"), (".zip", "zip, second member bad")])
def test_failed_extraction_removes_its_folder(tmp_path, temp_root, suffix, kind):
    source = str(tmp_path / ("broken" + suffix))
    if kind == "zip, second member bad":
        corrupt_second_member(source)
    else:
        with open(source, "wb") as f:
            f.write(b"this is not an archive" * 10)
    with pytest.raises(CorruptedSavedModelZipError) as err:
        FDI.extract_and_ensure_folder_structure(source)
    assert str(err.value) == "Failed to extract file from %s %s, err: %s" % (kind[:3], source, err.value.__cause__)
    assert err.value.__cause__ is not None
    assert os.listdir(str(temp_root)) == []


def test_missing_archive(tmp_path):
    missing = str(tmp_path / "absent.tar.gz")
    with pytest.raises(CorruptedSavedModelZipError) as err:
        FDI._extract_tar_file(source_path=missing, destination_path=str(tmp_path))
    assert isinstance(err.value.__cause__, FileNotFoundError)


def hostile_tar(path, members, outside):
    with tarfile.open(path, "w:gz") as archive:
        good = tarfile.TarInfo("good.txt")
        good.size = 2
        archive.addfile(good, io.BytesIO(b"ok"))
        for name, kind, target in members:
            info = tarfile.TarInfo(name.format(outside=outside))
            info.type, info.linkname = kind, target.format(outside=outside)
            if kind == tarfile.REGTYPE:
                info.size = 4
                archive.addfile(info, io.BytesIO(b"evil"))
            else:
                info.devmajor, info.devminor = 1, 3
                archive.addfile(info)


R, S, H, D = tarfile.REGTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.DIRTYPE
# case: members after a sound first one (name, type, link target), the member that is refused
HOSTILE_TARS = {
    "absolute name": ([("{outside}/evil", R, "")], "{outside}/evil"),
    "parent steps": ([("../outside/evil", R, "")], "../outside/evil"),
    "absolute symlink": ([("link", S, "{outside}"), ("link/evil", R, "")], "link"),
    "relative symlink outside": ([("link", S, "../outside"), ("link/evil", R, "")], "link"),
    "link to its folder, then up": ([("sub", D, ""), ("sub/here", S, "."), ("sub/here/../../outside/evil", R, "")],
                                    "sub/here/../../outside/evil"),
    "link moved outside later": ([("a", S, "b/../outside"), ("b", S, "."), ("a/evil", R, "")], "a/evil"),
    "link left pointing outside": ([("a", S, "b/../outside/secret"), ("b", S, ".")], "a"),
    "hard link outside": ([("hard", H, "../outside/secret")], "hard"),
    "hard link absolute": ([("hard", H, "{outside}/secret")], "hard"),
    "character device": ([("null", tarfile.CHRTYPE, "")], "null"),
    "block device": ([("disk", tarfile.BLKTYPE, "")], "disk"),
    "pipe": ([("fifo", tarfile.FIFOTYPE, "")], "fifo"),
}


@pytest.mark.parametrize("case", list(HOSTILE_TARS))
def test_hostile_tar_writes_nothing(tmp_path, case):
    outside, target = tmp_path / "outside", tmp_path / "target"
    outside.mkdir()
    target.mkdir()
    (outside / "secret").write_bytes(b"secret")
    source = str(tmp_path / "hostile.tar.gz")
    members, refused = HOSTILE_TARS[case]
    hostile_tar(source, members, str(outside))
    with pytest.raises(CorruptedSavedModelZipError) as err:
        FDI._extract_tar_file(source, str(target))
    assert str(err.value).startswith("Failed to extract file from tar %s, err: Refused archive member %r: "
                                     % (source, refused.format(outside=str(outside))))
    assert isinstance(err.value.__cause__, ValueError)
    assert os.listdir(str(target)) == []                   # refused before anything is written
    assert tree(str(outside)) == ["secret"]
    assert (outside / "secret").read_bytes() == b"secret"


@pytest.mark.parametrize("name", ["{outside}/evil", "../outside/evil", "a/../../outside/evil"])
def test_hostile_zip_writes_nothing(tmp_path, temp_root, name):
    outside = tmp_path / "outside"
    outside.mkdir()
    source = str(tmp_path / "hostile.zip")
    with zipfile.ZipFile(source, "w") as archive:
        archive.writestr("good.txt", b"ok")
        archive.writestr(zipfile.ZipInfo(name.format(outside=str(outside))), b"evil")
    with pytest.raises(CorruptedSavedModelZipError) as err:
        FDI.extract_and_ensure_folder_structure(source)
    assert "Refused archive member %r" % name.format(outside=str(outside)) in str(err.value)
    assert os.listdir(str(outside)) == [] and os.listdir(str(temp_root)) == []


def test_hostile_tar_through_the_front_door(tmp_path, temp_root):
    source = str(tmp_path / "hostile.tar.gz")
    hostile_tar(source, HOSTILE_TARS["relative symlink outside"][0], str(tmp_path / "outside"))
    with pytest.raises(CorruptedSavedModelZipError):
        FDI.extract_and_ensure_folder_structure(source_path=source)
    assert tree(str(tmp_path)) == ["hostile.tar.gz", "tmp/"]


def test_module_shape():
    public = [name for name in vars(fdi) if name[0].isupper()]
    assert public[-4:] == ["CHECKPOINTS_ENCRYPTION_KEY", "FileIsNotEncryptedError", "FileCompressionExtension",
                           "FilesDataInterface"]
    assert fdi.FileIsNotEncryptedError.__bases__ == (Exception,)
    assert [(m.name, m.value) for m in fdi.FileCompressionExtension] == [("ZIP", ".zip"), ("TAR", ".tar.gz")]
    assert fdi.FileCompressionExtension.ZIP != ".zip" and not isinstance(fdi.FileCompressionExtension.TAR, str)
    assert [name for name in vars(FDI) if not name.startswith("__")] == [
        "save_bytes_to_file", "encrypt_file", "decrypt_file", "extract_and_ensure_folder_structure",
        "_extract_zip_file", "_extract_tar_file", "move_dir_folder_contents_to_root"]
    assert all(isinstance(vars(FDI)[name], staticmethod) for name in vars(FDI) if not name.startswith("__"))


# ---- archives whose modes shut their owner out ---------------------------------------------------

EXTRACT_AS_A_USER = """
import os, shutil, sys, tempfile
tempfile.tempdir = sys.argv[2]
from tarvex.common.data_interface.files_data_interface import FilesDataInterface
folder = FilesDataInterface.extract_and_ensure_folder_structure(sys.argv[1])
with open(os.path.join(folder, "variables", "variables.index"), "rb") as f:
    print(sorted(os.listdir(folder)), f.read().decode())
shutil.rmtree(folder)  # the caller removes the folder once the model is loaded
print(os.listdir(sys.argv[2]))
"""


@pytest.mark.parametrize("folder_mode, file_mode", [(0o644, 0o644), (0o555, 0o444), (0o000, 0o000)],
                         ids=["bare TarInfo folders", "read-only", "no access"])
def test_a_user_extracts_lifts_and_removes_folders_the_archive_shuts(tmp_path, folder_mode, file_mode):
    """Folder entries written without their owner's rights (as a bare tarfile.TarInfo is) are extracted
    with those modes: a user who is not root could then neither lift the model's folder nor remove it.
    As root, the run is made as another user."""
    import subprocess
    import sys

    from conftest import BUILD_DIR, open_temp_folder, remove_tree

    shared = open_temp_folder("extract-")  # every file here must be reachable by that user
    try:
        source = os.path.join(shared, "model.tar.gz")
        with tarfile.open(source, "w:gz") as archive:
            for name, data in [("m", None), ("m/variables", None), ("m/saved_model.pb", b"pb"),
                               ("m/variables/variables.index", b"ix")]:
                info = tarfile.TarInfo(name)
                if data is None:
                    info.type, info.mode = tarfile.DIRTYPE, folder_mode
                    archive.addfile(info)
                else:
                    info.size, info.mode = len(data), file_mode
                    archive.addfile(info, io.BytesIO(data))
        os.chmod(source, 0o644)
        temp = os.path.join(shared, "tmp")
        os.mkdir(temp)
        os.chmod(temp, 0o777)
        home = os.path.join(shared, "home")  # for the library's log folder
        os.mkdir(home)
        os.chmod(home, 0o777)

        def as_another_user():
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)

        def run(code, *args):
            try:
                return subprocess.run([sys.executable, "-c", code] + list(args), cwd="/",
                                      env=dict(os.environ, PYTHONPATH=BUILD_DIR, HOME=home),
                                      preexec_fn=as_another_user, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True, timeout=300)
            except PermissionError as error:  # the interpreter itself lies out of that user's reach
                return subprocess.CompletedProcess([], 1, "", str(error))

        # a pyenv interpreter under root's own home folder is out of another user's reach
        if run("import tarvex").returncode != 0:
            pytest.skip("another user cannot run %s with the build in %s" % (sys.executable, BUILD_DIR))
        run = run(EXTRACT_AS_A_USER, source, temp)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines()[-2:] == ["['saved_model.pb', 'variables'] ix", "[]"]
    finally:
        remove_tree(shared)
