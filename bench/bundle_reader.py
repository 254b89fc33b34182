"""The bundle reader (the OpenVINO bundle reader's plain-value reader) against the interpreter's
pickle.loads, on streams of one kind of opcode over and over (those that cost a reader the most for
their size), of many small items and containers and of real bundles, and the reader alone on
hostile bundles (which pickle.loads would take minutes to hours to read).

Each stream is read once in a fresh child process per reader: prints the seconds taken and how far
the resident memory rose, and their ratios (reader over pickle.loads: below 1 means the reader is
faster or smaller). Given parts of names, measures only the streams whose names hold one of them.

    PYTHONPATH=build/python .venv/bin/python bench/bundle_reader.py ["flat list" ...]
"""
import os
import pickle
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testing"))
import hostile_bundles  # noqa: E402

def measure(how, path):
    # the child's temporary files land in the folder of the stream, which goes at the end
    env = dict(os.environ, TMPDIR=os.path.dirname(path))
    seconds, peak, outcome = hostile_bundles.measure_in_child(how, path, env=env)
    return seconds, peak / 2 ** 20, outcome


MB = 1 << 20


def repeated(opcodes, size=MB, head=b"\x80\x04", tail=b"N."):
    """A record of `opcodes` over and over to about `size` bytes."""
    return head + opcodes * (size // len(opcodes)) + tail


def memo_puts(indices):
    return b"".join(b"r" + struct.pack("<I", i) for i in indices)


def shapes():
    """Streams of one kind of opcode over and over, and of many items."""
    for name, opcodes in [("K", b"K\x050"), ("M", b"M\x05\x010"), ("J", b"J\x05\x01\x00\x800"),
                          ("LONG1", b"\x8a\x08" + struct.pack("<q", -12345678901234) + b"0"),
                          ("INT", b"I123456\n0"), ("LONG", b"L123456L\n0"), ("INT 01", b"I01\n0"),
                          ("INT of 19 digits", b"I1234567890123456789\n0"),
                          ("INT of 22 digits", b"I1234567890123456789012\n0"), ("INT 0x1f", b"I0x1f\n0")]:
        yield "1 MB of ints pushed and popped (%s)" % name, repeated(opcodes), True
    yield "1 MB of texts pushed and popped (STRING)", repeated(b"S'a\\x41c'\n0"), True
    puts = MB // 5
    yield "1 MB of memo puts, every 4th index", b"\x80\x04N" + memo_puts(range(0, 4 * puts, 4)) + b".", True
    yield "1 MB of memo puts, every 64th index", b"\x80\x04N" + memo_puts(range(0, 64 * puts, 64)) + b".", True
    yield "1 MB of memo puts, from the top down", b"\x80\x04N" + memo_puts(range(puts, 0, -1)) + b".", True
    yield "1 MB of memo puts and gets", b"\x80\x04N" + (b"r\x07\x00\x01\x00j\x07\x00\x01\x000") * (MB // 11) + b".", True
    count = 64 * MB // 5
    yield "64 MB frozenset of 13 million ints", (b"\x80\x04(" + b"".join(
        b"J" + struct.pack("<i", i) for i in range(count)) + b"\x91."), True
    yield "64 MB set of 13 million ints", (b"\x80\x04\x8f(" + b"".join(
        b"J" + struct.pack("<i", i) for i in range(count)) + b"\x90."), True
    yield "flat list of 10 million None", b"\x80\x04(" + b"N" * 10000000 + b"l.", True
    yield "flat tuple of 10 million None", b"\x80\x04(" + b"N" * 10000000 + b"t.", True
    yield "list of 10 million DUPs of None", b"\x80\x04(N" + b"2" * 10000000 + b"l.", True
    yield "list of 5 million memoized None", b"\x80\x04(" + b"N\x94" * 5000000 + b"l.", True
    yield "list of 5 million memoized []", b"\x80\x04(" + b"]\x94" * 5000000 + b"l.", True
    yield "list of 2 million memoized ([],)", b"\x80\x04(" + b"]\x85\x94" * 2000000 + b"l.", True
    yield "pickler: 1 million [[i], [i]]", pickle.dumps([[[i], [i]] for i in range(1000000)]), True
    yield "pickler: 1 million (i, (i,))", pickle.dumps([(i, (i,)) for i in range(1000000)]), True
    yield "pickler: 2 million ((i,),)", pickle.dumps([((i,),) for i in range(2000000)]), True
    yield "list of 16 M BINGETs of one frozenset", b"\x80\x04((K\x01\x91\x94" + b"h\x00" * (16 << 20) + b"l.", True
    pairs = [(i,) for i in range(2000000)]
    yield "pickler: 2 million 1-tuples in two lists", pickle.dumps([pairs, list(pairs)]), True
    del pairs
    yield "3 million 1-tuples in two lists (LONG_BINGET)", b"\x80\x04((" + b"".join(
        b"J" + struct.pack("<i", i) + b"\x85\x94" for i in range(3000000)) + b"l(" + b"".join(
        b"j" + struct.pack("<I", i) for i in range(3000000)) + b"ll.", True
    yield "pickler: frozenset of 300,000 16-tuples", pickle.dumps(
        frozenset(tuple([i & 255, i >> 8 & 255, i >> 16 & 255] + [0] * 13) for i in range(300000))), True
    # T of 2 and of 3 levels: the reader keeps the work and depth of a tuple 4 levels deep beside it
    for inner in (b")\x85", b")\x85\x85"):
        yield "5 million (T,) of one T = %r" % (pickle.loads(b"\x80\x04" + inner + b"."),), (
            b"\x80\x04" + inner + b"\x940(" + b"h\x00\x85" * 5000000 + b"l."), True


def streams():
    yield from shapes()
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
    only = sys.argv[1:]  # names of streams to measure (parts of them); all by default
    print("%-44s %9s %9s %6s %10s %10s %6s  %s" % ("stream", "loads s", "reader s", "ratio", "loads MB", "reader MB",
                                                  "ratio", "reader"))
    try:
        for name, data, compare in streams():
            if only and not any(part in name for part in only):
                continue
            with open(path, "wb") as f:
                f.write(data + pickle.dumps(b"weights"))
            mb = len(data) / 2 ** 20
            seconds, peak, outcome = measure("reader", path)
            if compare:
                base_seconds, base_peak, _ = measure("pickle", path)
                print("%-44s %9.3f %9.3f %6.2f %10.1f %10.1f %6.2f  %s (%.1f MB)" % (
                    name, base_seconds, seconds, seconds / base_seconds, base_peak, peak, peak / max(base_peak, 1),
                    outcome, mb))
            else:
                print("%-44s %9s %9.3f %6s %10s %10.1f %6s  %s (%.1f MB)" % (name, "-", seconds, "", "-", peak, "",
                                                                            outcome, mb))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
