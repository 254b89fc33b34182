"""The plain-value reader of the bundle readers against the interpreter's own readers: whatever the
interpreter's picklers write of plain values, at every protocol, reads as the C unpickler (_pickle)
reads it; a stream that the C unpickler refuses, or that it and the pure-Python unpickler read
differently, is refused.

The reader is driven through the OpenVINO bundle reader, whose first record goes to the module's
FilesDataInterface as it was read."""
import _pickle
import io
import os
import pickle
import shutil
import struct
import subprocess
import sys

import pytest

import tarvex.frameworks.engines.engine_utils.openvino_checkpoint as checkpoint
from hostile_bundles import grown_chain, nested, measure_in_child, one_hash_int, shared_tuple

MAX_DEPTH = 1000


@pytest.fixture
def seen(monkeypatch):
    """The records that the OpenVINO bundle reader hands over to be saved, in turn (the description
    as it was read: "decrypting" passes it on)."""
    seen = []

    class Files:
        @staticmethod
        def decrypt_file(record):
            return record

        @staticmethod
        def save_bytes_to_file(record, path):
            seen.append(record)

    monkeypatch.setattr(checkpoint, "FilesDataInterface", Files)
    return seen


@pytest.fixture
def read(temp_root, tmp_path, seen):
    """read(data) -> what the reader made of the record `data`; raises the reader's own error."""

    def read(data):
        del seen[:]
        path = tmp_path / "net.pkl"
        path.write_bytes(data + pickle.dumps(b"weights"))
        try:
            description = checkpoint.unpickle_openvino_checkpoint_files(str(path))
        except Exception as e:
            assert str(e).startswith("failed to unpickle file ")
            raise e.__cause__
        shutil.rmtree(os.path.dirname(description))
        assert seen[1] == b"weights"
        return seen[0]

    return read


def shape(value):
    """The value as a flat list of tokens: types, exact scalars (floats by their bits, so -0.0 and NaN
    compare) and which containers are one object (a second visit names the first). Walked without
    recursion: some values here nest a thousand levels."""
    out, seen, pending = [], {}, [value]
    while pending:
        v = pending.pop()
        kind = type(v)
        if kind in (list, tuple, dict, set, frozenset):
            if id(v) in seen:
                out.append(("same as", seen[id(v)]))
                continue
            seen[id(v)] = len(seen)
            out.append((kind.__name__, len(v)))
            if kind is dict:
                items = [x for pair in v.items() for x in pair]
            elif kind in (set, frozenset):
                items = sorted(v, key=repr)
            else:
                items = list(v)
            pending.extend(reversed(items))
        else:
            out.append((kind.__name__, v.hex() if kind is float else v))
    return out


def loads_all(load, data):
    """The records of `data` one after another as `load` reads them from a file, up to its end or the
    first error (given by its type)."""
    out, f = [], io.BytesIO(data)
    while f.tell() < len(data):
        try:
            out.append(shape(load(f)))
        except Exception as e:
            return out + [type(e)]
    return out


SHARED = [1, "two"]
VALUES = [
    None, True, False, 0, 1, -1, 255, 256, 65535, 65536, 2 ** 31 - 1, -2 ** 31, 2 ** 31, -2 ** 31 - 1, 2 ** 64,
    -2 ** 70, 7 ** 300, 0.0, -0.0, 1.5, -2.25, 1e300, 1e-300, 5e-324, float("inf"), float("-inf"), float("nan"),
    "", "text", "t\u20ac\U0001f600\x00\n\\'\"", "\ud800 surrogate", "\\u20ac as text",
    b"", b"\x00\xff\n\\'\"" * 20, bytes(range(256)), b"large" * 20000,
    [], (), {}, [[]], ((),), [1, [2, [3, ()]]], (1, (2, (3,))), [b"", b"", "", ""], (b"",), {b"": b""},
    {"a": {"b": [1, (2, 3)]}, 4: 5.5, (1, "t"): None, 1.5: b"x", None: [], True: 0, b"k": ()},
    (SHARED, SHARED), [SHARED, {"k": SHARED}, (SHARED,)], list(range(2500)), {i: str(i) for i in range(1200)},
    nested(200), "large text" * 8000, [str(i) for i in range(30000)],  # the last two span frames
    # keys of equal hash: -1 and -2, 0 and 2 ** 61 - 1, and 1.0 and True, which are also equal
    {-1: "a", -2: "b", 0: 0, 2 ** 61 - 1: 1, 2 ** 62: 2, 1.0: 3, True: 4, (-1,): 5, (-2,): 6},
]
LATER_PROTOCOL_VALUES = {2: [-7 ** 1000, 2 ** 600000 + 1],  # written as bytes from protocol 2 on, the
                         # second one longer than what the reader reads ahead
                         4: [{1, "a", (2, 3)}, set(), frozenset([(1, 2), "b"]), frozenset(),
                             {-1, -2, 0, 2 ** 61 - 1, 1.0, True}, frozenset([-1, -2, (0,), (2 ** 61 - 1,)])],
                         5: [bytearray(b"ba"), bytearray()]}  # earlier protocols name the classes


def values_of(protocol):
    return VALUES + [v for since, vs in LATER_PROTOCOL_VALUES.items() if protocol >= since for v in vs]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_values_read_as_the_interpreter_reads_them(read, protocol):
    values = values_of(protocol)
    for dumps in (pickle.dumps, pickle._dumps):  # the C pickler and the pure-Python one
        for value in values + [values]:
            data = dumps(value, protocol=protocol)
            assert shape(read(data)) == shape(_pickle.loads(data)), (value, data[:200])


def memo_puts(index):
    return b"r" + struct.pack("<I", index)


def memo_gets(index):
    return b"j" + struct.pack("<I", index)


def diamond(depth):
    """`depth` levels of lists, each holding the level below twice (a value with 2 ** depth paths)."""
    out = b"\x80\x02]" + memo_puts(0) + b"0"
    for level in range(1, depth):
        out += b"(" + memo_gets(level - 1) * 2 + b"l" + memo_puts(level) + b"0"
    return out + memo_gets(depth - 1) + b"."


def memo_far_then_near():
    """A list [7, 8, 8, 8]: 7 put at index 2000 before any other index, then 1200 indices from 0 up, 9 at
    2001; index 2000 read back, written over with 8 and read again; then 8 put at the next index
    (MEMOIZE: the number of entries) and read back."""
    puts = b"N" + b"".join(memo_puts(i) for i in range(1200)) + b"0"
    return (b"\x80\x04(K\x07" + memo_puts(2000) + b"0" + puts + b"K\x09" + memo_puts(2001) + b"0" + memo_gets(2000)
            + b"K\x08" + memo_puts(2000) + memo_gets(2000) + b"\x94" + memo_gets(1202) + b"l.")


def F(length):
    return b"\x95" + struct.pack("<Q", length)


# Streams no pickler writes, but that both of the interpreter's readers read alike: read alike here.
ACCEPTED = [
    ("text forms of protocol 0 of old picklers",
     b"(dp0\nS'engine'\np1\nS'a\\n\\x00'\np2\nsS'n'\nI01\nsS'f'\nI00\nsS'l'\nL12345678901234567890L\nsS'i'\n"
     b"I-7\nsVt\\u20ac\np3\ng1\nsS\"q\"\nF1.5\nsg3\nL5\ns."),
    ("floats as the C library writes them", b"(Finf\nF-inf\nFnan\nF-0.0\nF1E5\nF.5\nF1.\nF+2\nF1e-999\nl."),
    ("whole numbers in forms both readers take alike",
     b"(I1_0\nI 5\nI5 \nI0x10\nI000\nI99999999999999999999\nI-0x10\nL0x10L\nL 5L\nL1_0\nl."),
    ("whole numbers of 18 to 20 digits",
     b"(I123456789012345678\nI1234567890123456789\nI-9223372036854775808\nI9223372036854775807\n"
     b"I9223372036854775808\nI-9999999999999999999\nI18446744073709551616\nL1234567890123456789L\nl."),
    ("hexadecimal whole numbers", b"(I0x1f\nI0X1F\nI+0x1f\nI-0x1f\nI0x0\nI0x1\nI0x7fffffffffffffff\n"
     b"I0xfffffffffffffff\nI-0xfffffffffffffff\nI0x10000000000000000\nl."),
    ("memo indices with leading zeros", b"(I1\np007\ng7\nl."),
    ("bytes called twice through the memo (two empty byte strings)",
     b"\x80\x02]q\x00(c__builtin__\nbytes\nq\x01)Rq\x02h\x01)Rq\x03e."),
    ("bytes as the pickler writes it without fix_imports", pickle.dumps(b"", protocol=0, fix_imports=False)),
    ("bytes named by its module of protocol 3", b"\x80\x03cbuiltins\nbytes\n)R."),
    ("bytes named by its old module, under a later PROTO of 2", b"\x80\x04\x80\x02c__builtin__\nbytes\n)R."),
    ("an empty frame and frames one after another", b"\x80\x04" + F(0) + F(3) + b"K\x01" + F(2) + b"K\x02" + F(2)
     + b"\x86."),
    ("opcodes outside any frame", b"\x80\x04" + F(2) + b"K\x01" + b"C\x01a" + F(2) + b"\x86."),
    ("a frame that the FRAME opcode of the next ends exactly", b"\x80\x04" + F(9) + F(2) + b"K\x01."),
    ("1000 levels, each holding the level below twice", diamond(MAX_DEPTH)),
    ("1000 levels, grown through the memo", grown_chain(MAX_DEPTH)),
    ("memo indices far apart, then near", memo_far_then_near()),
]


@pytest.mark.parametrize("data", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_streams_both_interpreter_readers_take_alike(read, data):
    expected = loads_all(_pickle.load, data)
    assert expected == loads_all(pickle._load, data) and len(expected) == 1
    assert shape(read(data)) == expected[0]


@pytest.mark.parametrize("protocol", range(3))
def test_empty_byte_string_of_early_protocols(read, protocol):
    """The pickler writes b"" at protocols 0 to 2 as a call of bytes with no arguments."""
    for fix_imports in (True, False):
        data = pickle.dumps(b"", protocol=protocol, fix_imports=fix_imports)
        assert b"bytes" in data
        value = read(data)
        assert value == b"" and type(value) is bytes


@pytest.fixture
def read_bundle(temp_root, tmp_path, seen):
    """read_bundle(data) -> the records that the OpenVINO bundle reader takes from the file `data`
    (description, weights, and the mapping when there is one) as shapes, followed by the error that
    stopped it, if one did."""

    def read_bundle(data):
        del seen[:]
        path = tmp_path / "net.pkl"
        path.write_bytes(data)
        try:
            description = checkpoint.unpickle_openvino_checkpoint_files(str(path))
        except Exception as e:
            assert str(e).startswith("failed to unpickle file %s, err: " % path)
            return [shape(r) for r in seen] + [e.__cause__]
        shutil.rmtree(os.path.dirname(description))
        return [shape(r) for r in seen]

    return read_bundle


def pickle_load_records(data, load=pickle.load, count=3):
    """The first `count` records of `data` as `load` reads them, one call for each record on one open
    file, as shapes, followed by the error that stopped it, if one did."""
    out, f = [], io.BytesIO(data)
    for _ in range(count):
        if f.tell() == len(data):
            break
        try:
            out.append(shape(load(f)))
        except Exception as e:
            return out + [e]
    return out


def refusals_alike(records):
    """The records, with the error that stopped them as "refused": the interpreter's readers raise
    KeyError for a memo index that nothing was put at before Python 3.9, the bundle reader
    UnpicklingError, as it does for any stream that does not read as a bundle."""
    return [(r if isinstance(r, list) else "refused") for r in records]


def assert_read_as_pickle_load_reads(read_bundle, data):
    expected = refusals_alike(pickle_load_records(data))
    assert refusals_alike(pickle_load_records(data, pickle._load)) == expected  # both interpreter readers alike
    assert refusals_alike(read_bundle(data)) == expected, data


TEXT = "a text stored once and referred to again"


def own_references(entries):
    """A value that the pickler writes with `entries` texts put in the memo, and values it refers to
    again through the memo: a text and a list, each used several times."""
    shared = [entries, TEXT]
    return [TEXT, shared, (shared, TEXT), {TEXT: shared, "k": [TEXT]}] + ["t%d" % i for i in range(entries)]


# Three records with memos of different sizes, each record's value referring back to its own memo;
# the largest memo takes the indices past 255 (LONG_BINPUT and LONG_BINGET at protocols 2 and 3).
SIZES = [(300, 0, 4), (0, 4, 300), (4, 300, 0)]


def pickled_records(protocol, records, pickler_class, shared):
    """`records` written one after another into one file by `pickler_class`: one pickler for each
    record, or (`shared`) one pickler for all of them, which keeps its memo from record to record."""
    f = io.BytesIO()
    pickler = pickler_class(f, protocol=protocol)
    for record in records:
        if not shared:
            pickler = pickler_class(f, protocol=protocol)
        pickler.dump(record)
    return f.getvalue()


@pytest.mark.parametrize("shared", [False, True], ids=["a pickler for each record", "one pickler"])
def test_later_records_of_a_bundle_read_their_own_memo_as_pickle_load_reads_it(read_bundle, shared):
    """Each record of a bundle numbers its memo from 0 and is read as a pickle.load of its own reads it.
    A pickler that writes all of the records keeps its memo: what a later record refers to of an
    earlier one is not found (pickle.load refuses it), and at protocols 4 and 5 it numbers on where
    each pickle.load numbers from 0 again."""
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        for pickler_class in (pickle.Pickler, pickle._Pickler):  # the C pickler and the pure-Python one
            for sizes in SIZES:
                for records in ([own_references(n) for n in sizes], [b"<net/>", own_references(sizes[0]), b"map"]):
                    data = pickled_records(protocol, records, pickler_class, shared)
                    assert_read_as_pickle_load_reads(read_bundle, data)


PUTS = {
    "PUT": lambda i: b"p%d\n" % i,
    "BINPUT": lambda i: b"q" + bytes([i]),
    "LONG_BINPUT": lambda i: b"r" + struct.pack("<I", i),
    "MEMOIZE": lambda i: b"\x94",  # at the number of entries
}
GETS = {
    "GET": lambda i: b"g%d\n" % i,
    "BINGET": lambda i: b"h" + bytes([i]),
    "LONG_BINGET": lambda i: b"j" + struct.pack("<I", i),
}


def text_opcodes(value):
    data = value.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def own_memo_record(protocol, put, get, texts):
    """A record that puts its texts in its memo at indices 0, 1, ... and gives the list of them in
    reverse order and then the first again, each through the memo."""
    out = b"\x80" + bytes([protocol]) + b"("
    for i, value in enumerate(texts):
        out += text_opcodes(value) + put(i) + b"0"
    gets = [get(i) for i in reversed(range(len(texts)))]
    return out + b"".join(gets + gets[-1:]) + b"l."


def test_later_records_that_put_and_get_by_hand_read_as_pickle_load_reads_them(read_bundle):
    """Records that put texts in their memo with each opcode that puts, and read them back with each
    opcode that gets, after a record whose memo holds none to many entries; a record that gets an index
    that only an earlier record put is refused as pickle.load refuses it."""
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        for put_name, put in PUTS.items():
            for get_name, get in GETS.items():
                for first in ([], ["one"], ["t%d" % i for i in range(5)]):
                    records = [own_memo_record(protocol, PUTS["BINPUT"], get, first),
                               own_memo_record(protocol, put, get, ["second", "record", "here"]),
                               own_memo_record(protocol, put, get, ["third", "one"])]
                    assert_read_as_pickle_load_reads(read_bundle, b"".join(records))
                    later = b"\x80" + bytes([protocol]) + get(2) + b"."  # the second record's index 2
                    refused = b"".join(records[:2]) + later
                    assert_read_as_pickle_load_reads(read_bundle, refused)
                    error = read_bundle(refused)[-1]
                    assert isinstance(error, pickle.UnpicklingError) and str(error) == "Memo value not found at index 2"


# Streams the C reader refuses, or that it and the pure-Python reader read differently (in the case of
# frames: record by record from one file).
DISAGREED = [
    ("float too large", b"F1e999\n."),
    ("float with an underscore", b"F1_0\n."),
    ("float between spaces", b"F 1.5 \n."),
    ("float followed by a space", b"F1.5 \n."),
    ("float followed by a NUL", b"F1.5\x00x\n."),
    ("empty float", b"F\n."),
    ("hexadecimal float", b"F0x10\n."),
    ("int with a leading zero (octal to the C reader)", b"I010\n."),
    ("int -0 (False to the C reader)", b"I-0\n."),
    ("int +1 (True to the C reader)", b"I+1\n."),
    ("int ' 1' (True to the C reader)", b"I 1\n."),
    ("int followed by a NUL", b"I5\x00x\n."),
    ("long followed by a NUL", b"L5\x00L\n."),
    ("long with a leading zero", b"L010L\n."),
    ("bytes named by its old module at protocol 3", b"\x80\x03c__builtin__\nbytes\n)R."),
    ("frame in a frame", b"\x80\x04" + F(12) + F(3) + b"K\x01."),
    ("frame that ends inside an opcode's argument", b"\x80\x04" + F(2) + b"M\x01\x00."),
    ("frame that ends inside a text argument", b"\x80\x04" + F(3) + b"I12\n."),
    ("frame that ends inside a byte string", b"\x80\x04" + F(4) + b"C\x05abcde."),
    ("frame that runs past STOP into the next record", b"\x80\x04" + F(4) + b"K\x01.K\x02." + b"K\x03."),
    ("frame that runs past STOP and the file", b"\x80\x04" + F(4) + b"K\x01."),
    ("frame longer than the rest of the file", b"\x80\x04" + F(1 << 20) + b"K\x01."),
]


@pytest.mark.parametrize("data", [c[1] for c in DISAGREED], ids=[c[0] for c in DISAGREED])
def test_streams_the_interpreter_refuses_or_reads_two_ways_are_refused(read, data):
    c_reads, python_reads = loads_all(_pickle.load, data), loads_all(pickle._load, data)
    assert not isinstance(c_reads[0], list) or c_reads != python_reads  # the premise of the case
    with pytest.raises(pickle.UnpicklingError):
        read(data)


def one_hash_members(count):
    """`count` whole numbers of one hash value (multiples of 2 ** 61 - 1)."""
    return b"".join(one_hash_int(i) for i in range(1, count + 1))


def one_hash_keys(count):
    """A dictionary of `count` whole numbers of one hash value as keys."""
    return b"\x80\x04}(" + b"".join(one_hash_int(i) + b"N" for i in range(1, count + 1)) + b"u."


# Streams the interpreter reads, refused by design: no call but the two the pickler writes for byte
# strings, no value deeper than MAX_DEPTH levels (one that holds itself is deeper than any), and no
# keys (or set members) that take more work to hash and compare than the stream's opcodes pay for.
NOT_PLAIN = [
    ("bytes called with a size", b"\x80\x02c__builtin__\nbytes\nK\x05\x85R."),
    ("bytes called on a byte string", b"\x80\x03cbuiltins\nbytes\nC\x01a\x85R."),
    ("bytes named on the stack", b"\x80\x04\x8c\x08builtins\x8c\x05bytes\x93)R."),
    ("bytes itself", b"\x80\x02c__builtin__\nbytes\n."),
    ("bytes in a list", b"\x80\x02]c__builtin__\nbytes\na."),
    ("1001 levels, each holding the level below twice", diamond(MAX_DEPTH + 1)),
    ("1001 levels, grown through the memo", grown_chain(MAX_DEPTH + 1)),
    ("59000 levels, grown through the memo", grown_chain(59000)),
    ("a list that holds itself", b"\x80\x02]q\x00h\x00a."),
    ("a dictionary that holds itself in a list", b"\x80\x02}q\x00K\x01]q\x01h\x00as."),
    ("a list that holds itself through the memo, under a tuple", b"\x80\x02]q\x00\x85q\x01h\x00h\x01a0."),
    ("a key of 2 ** 20 paths: a tuple shared at each of 20 levels", b"\x80\x04}" + shared_tuple(20) + b"Ns."),
    ("a frozenset member of 2 ** 20 paths", b"\x80\x04(" + shared_tuple(20) + b"\x91."),
    ("3000 keys of one hash value", one_hash_keys(3000)),
    ("3000 set members of one hash value", b"\x80\x04\x8f(" + one_hash_members(3000) + b"\x90."),
    ("3000 frozenset members of one hash value", b"\x80\x04(" + one_hash_members(3000) + b"\x91."),
]


@pytest.mark.parametrize("data", [c[1] for c in NOT_PLAIN], ids=[c[0] for c in NOT_PLAIN])
def test_values_the_interpreter_reads_but_no_bundle_holds_are_refused(read, data):
    assert isinstance(loads_all(_pickle.load, data)[0], list)
    with pytest.raises(pickle.UnpicklingError):
        read(data)


def peak_in_child(how, path):
    from conftest import BUILD_DIR
    return measure_in_child(how, path, env=dict(os.environ, PYTHONPATH=BUILD_DIR))[1]


# Streams of many items, each made when its test runs.
MANY_CONTAINERS = [
    ("2 million one-entry dictionaries", lambda: b"\x80\x04(" + b"}NNs" * 2000000 + b"l."),
    ("2 million empty dictionaries", lambda: b"\x80\x04(" + b"}" * 2000000 + b"l."),
    ("the pickler's list of a million dictionaries", lambda: pickle.dumps([{"a": i} for i in range(1000000)])),
    ("10 million None on the stack", lambda: b"\x80\x04(" + b"N" * 10000000 + b"l."),
    ("10 million DUPs", lambda: b"\x80\x04(N" + b"2" * 10000000 + b"l."),
    ("5 million None put in the memo", lambda: b"\x80\x04(" + b"N\x94" * 5000000 + b"l."),
    ("a frozenset of 2 million whole numbers",
     lambda: b"\x80\x04(" + b"".join(b"J" + struct.pack("<i", i) for i in range(2000000)) + b"\x91."),
    # one frozenset, whose description counts the entries that hold it, fetched far more often than
    # it counts to
    ("a list of 8 million gets of one frozenset", lambda: b"\x80\x04((K\x01\x91\x94" + b"h\x00" * (8 << 20) + b"l."),
    # containers held in two places, which the check of depth at the end of the record meets twice
    ("2 million 1-tuples in two lists", lambda: b"\x80\x04((" + b"K\x01\x85\x94" * 2000000 + b"l(" + b"".join(
        b"j" + struct.pack("<I", i) for i in range(2000000)) + b"ll."),
]


@pytest.mark.parametrize("make", [c[1] for c in MANY_CONTAINERS], ids=[c[0] for c in MANY_CONTAINERS])
def test_bookkeeping_is_small_beside_the_values(tmp_path, make):
    """The reader's own memory for a stream of many items (its stack, its memo, what it keeps of
    each container) is a small part of what the values take: its peak stays within 1.3 times the
    peak of the interpreter's reader."""
    data = make()
    path = tmp_path / "net.pkl"
    path.write_bytes(data + pickle.dumps(b"weights"))
    interpreter, reader = peak_in_child("pickle", path), peak_in_child("reader", path)
    assert reader <= 1.3 * interpreter, "%.0f MB against %.0f MB" % (reader / 2 ** 20, interpreter / 2 ** 20)


def gets_past_the_count_of_a_description():
    """A list of one frozenset fetched from the memo 2 ** 22 + 3 times (past what one description of it
    counts), put again at index 1 and fetched from there, duplicated and dropped in between."""
    return (b"\x80\x04((K\x01\x91\x94" + b"h\x00" * (2 ** 22 + 3) + b"\x94" + b"2" * 5 + b"0" * 3 + b"h\x01" * 4
            + b"h\x00" * 2 + b"l.")


def test_a_container_fetched_more_often_than_a_description_counts(read):
    data = gets_past_the_count_of_a_description()
    expected, value = pickle.loads(data), read(data)
    assert len(value) == len(expected) and value[0] == expected[0] and type(value[0]) is frozenset
    assert all(item is value[0] for item in value)
    # each item holds it once, and nothing else does
    assert sys.getrefcount(value[0]) - len(value) == sys.getrefcount(expected[0]) - len(expected)


# A child that reads a bundle through a file that, when the reader asks for the bytes from OFFSET on,
# leaves the process SLACK bytes of address space beyond what it maps, so that the next large growth of
# the reader's tables fails; it keeps two references to the list that holds the text "held by the test"
# (found when the second block of bytes is read), and prints the error and that list's reference count.
OUT_OF_MEMORY_CHILD = r"""
import builtins, gc, io, resource, sys, tempfile
path, offset, slack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tempfile.tempdir = sys.argv[4]
import tarvex.frameworks.engines.engine_utils.openvino_checkpoint as checkpoint
held = []


class Watched(io.FileIO):
    def read(self, n=-1):
        at = self.tell()
        data = super().read(n)
        if at == 65536:
            held.extend(o for o in gc.get_objects() for _ in "12"
                        if type(o) is list and len(o) == 1 and type(o[0]) is str and o[0] == "held by the test")
        if at == offset:
            mapped = int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:")][0]) << 10
            resource.setrlimit(resource.RLIMIT_AS, (mapped + slack, resource.RLIM_INFINITY))
        return data


opened = builtins.open
builtins.open = lambda name, mode="r", *a, **k: Watched(name, "rb") if name == path else opened(name, mode, *a, **k)
try:
    checkpoint.unpickle_openvino_checkpoint_files(path)
    print("read")
except Exception as e:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(type(e.__cause__).__name__, str(e))
print(len(held), sys.getrefcount(held[0]) if held else None)
"""


def growth_of_descriptions_on_deepening():
    """(stream, offset): a record whose table of descriptions (16 bytes for each tuple 4 levels deep)
    is full when, from `offset` on, a list held in the memo is fetched and made 4 levels deep, which
    needs one description more."""
    capacity = 0
    while capacity < 800000:  # the capacities the table takes as it grows
        capacity += capacity // 2 + 16
    head = b"\x80\x04]\x94\x8c\x10held by the testa0)\x85\x85\x940"  # the list at 0, (((),),) at 1
    pad = 65536 - len(head)
    head += b"K\x000" * (pad % 2) + b"N0" * ((pad - 3 * (pad % 2)) // 2)
    body = head + b"h\x01\x85\x940" * capacity  # `capacity` tuples (((),),) held by the memo
    pad = -len(body) % 65536
    body += b"K\x000" * (pad % 2) + b"N0" * ((pad - 3 * (pad % 2)) // 2)
    return body + b"h\x00]]]aaa.", len(body)


def test_a_record_that_runs_out_of_memory_releases_what_it_read_once_and_says_so(tmp_path):
    """Memory runs out where the reader makes a container deeper than its entry can tell: the error
    says so, and the container (which the test holds too) is released as often as it was taken."""
    from conftest import BUILD_DIR
    data, offset = growth_of_descriptions_on_deepening()
    path = tmp_path / "net.pkl"
    path.write_bytes(data + pickle.dumps(b"weights"))
    assert len(pickle.loads(data)) == 2  # the interpreter reads it
    work = tmp_path / "work"
    work.mkdir()
    # the reader's large tables in mappings of their own, which grow only where address space is left
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, MALLOC_MMAP_THRESHOLD_="65536")
    proc = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, str(path), str(offset), str(2 << 20),
                           str(work)], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    error, references = proc.stdout.splitlines()[-2:]
    assert error == "MemoryError failed to unpickle file %s, err: memory ran out" % path
    assert references == "2 3"  # the test's two, and the one getrefcount takes
