"""The bundle reader (the OpenVINO bundle reader's plain-value reader) against the interpreter's
pickle.loads, on streams of real bundles and of many small containers, and the reader alone on
hostile bundles (which pickle.loads would take minutes to hours to read).

Each stream is read once in a fresh child process per reader: prints the seconds taken and how far
the resident memory rose, and their ratios (reader over pickle.loads: below 1 means the reader is
faster or smaller).

    PYTHONPATH=build/python .venv/bin/python bench/bundle_reader.py
"""
import os
import pickle
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testing"))
import hostile_bundles  # noqa: E402

def measure(how, path):
    # the child's temporary files land in the folder of the stream, which goes at the end
    env = dict(os.environ, TMPDIR=os.path.dirname(path))
    seconds, peak, outcome = hostile_bundles.measure_in_child(how, path, env=env)
    return seconds, peak / 2 ** 20, outcome


def streams():
    engine = b"\x00\xffengine" * (64 << 17)  # 64 MB
    yield "bundle, 64 MB engine (default protocol)", pickle.dumps(
        {"engine": engine, "compiler": "trt", "precision": "fp16"}), True
    yield "bundle, 64 MB engine (protocol 2)", pickle.dumps({"engine": engine, "compiler": "trt"}, protocol=2), True
    yield "2 million {None: None}", b"\x80\x04(" + b"}NNs" * 2000000 + b"l.", True
    yield "2 million {}", b"\x80\x04(" + b"}" * 2000000 + b"l.", True
    yield "pickler: 2 million {'a': i}", pickle.dumps([{"a": i} for i in range(2000000)]), True
    yield "pickler: 400,000 (i, str(i)) keys", pickle.dumps({(i, str(i)): i for i in range(400000)}), True
    for levels in (22, 30):
        yield "64 MB engine + %d-level shared tuple key" % levels, hostile_bundles.engine_bundle(
            (hostile_bundles.shared_tuple(levels), b"N"), size=64 << 20), False
    for count in (3000, 30000):
        yield "64 MB engine + %d keys of one hash" % count, hostile_bundles.engine_bundle(
            *[(hostile_bundles.one_hash_int(i), b"N") for i in range(1, count + 1)], size=64 << 20), False
    bulk = b"N0" * (16 << 20)  # 32 M opcodes that make nothing
    yield "32 M opcodes + 30000 keys of one hash", b"\x80\x04" + bulk + hostile_bundles.engine_bundle(
        *[(hostile_bundles.one_hash_int(i), b"N") for i in range(1, 30001)])[2:], False


def main():
    folder = tempfile.mkdtemp(prefix="tarvex-bench-")
    path = os.path.join(folder, "net.pkl")
    print("%-44s %9s %9s %6s %10s %10s %6s  %s" % ("stream", "loads s", "reader s", "ratio", "loads MB", "reader MB",
                                                  "ratio", "reader"))
    try:
        for name, data, compare in streams():
            with open(path, "wb") as f:
                f.write(data + pickle.dumps(b"weights"))
            mb = len(data) / 2 ** 20
            seconds, peak, outcome = measure("reader", path)
            if compare:
                base_seconds, base_peak, _ = measure("pickle", path)
                print("%-44s %9.2f %9.2f %6.2f %10.0f %10.0f %6.2f  %s (%.1f MB)" % (
                    name, base_seconds, seconds, seconds / base_seconds, base_peak, peak, peak / max(base_peak, 1),
                    outcome, mb))
            else:
                print("%-44s %9s %9.2f %6s %10s %10.0f %6s  %s (%.1f MB)" % (name, "-", seconds, "", "-", peak, "",
                                                                            outcome, mb))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
