"""Saved-model folders packed as the archives the library unpacks."""
import os
import tarfile
import zipfile


def pack_folder(folder, path, top):
    """Writes the files below `folder` into the archive `path` (.zip, else .tar.gz), below one top
    folder named `top`; returns `path`."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path, "w") as zf:
            for parent, _, files in os.walk(folder):
                for name in files:
                    full = os.path.join(parent, name)
                    zf.write(full, os.path.join(top, os.path.relpath(full, folder)))
    else:
        with tarfile.open(path, "w:gz") as archive:
            archive.add(folder, arcname=top)
    return path
