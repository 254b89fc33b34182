"""Files that do not read as a bundle of plain values, for the tests of both bundle readers (TensorRT
engine bundles and OpenVINO checkpoint bundles): the TensorRT reader takes each of them for a raw
engine, the OpenVINO reader refuses each with its load error."""
import pickle
import struct

# What follows the first bytes of a raw engine in the cases below: no pickle argument it could be.
ENGINE_TAIL = b"\x00\x00\x00\x01\xfe\xedengine data\n\x00\x07"


def _encode_calls(text, encoding="latin1", times=1, extra_args=()):
    """A protocol 2 stream of a list holding `times` calls of _codecs.encode(text, encoding, *extra_args),
    the global, the text and the encoding each stored once and fetched through the memo."""
    out = b"\x80\x02c_codecs\nencode\nq\x00"
    for index, value in enumerate((text, encoding) + tuple(extra_args), start=1):
        data = value.encode("utf-8")
        out += b"X" + struct.pack("<I", len(data)) + data + b"q" + bytes([index])
    arity = 2 + len(extra_args)
    args = b"".join(b"h" + bytes([i]) for i in range(1, arity + 1))
    call = b"h\x00(" + args + b"tR"
    return out + b"(" + call * times + b"l."


def codecs_bomb(text_size, times):
    """One text stored once and encoded `times` times: text_size * times bytes from a file of about text_size."""
    return _encode_calls("x" * text_size, times=times)


def deep_tuple_key(depth):
    """A dictionary whose key is a tuple nested `depth` levels deep (TUPLE1 applied `depth` times)."""
    return b"\x80\x04}N" + b"\x85" * depth + b"Ns."


def grown_chain(depth):
    """A list nested `depth` levels deep, grown one level at a time after it went into the list above it:
    each step fetches the bottom list from the memo and appends a new empty list to it, the new bottom."""
    return b"\x80\x02]q\x00q\x010" + b"h\x01]q\x01a0" * (depth - 1) + b"h\x00."


def shared_tuple(levels):
    """Opcodes that leave one tuple on the stack: T_0 = () and T_k = (T_k-1, T_k-1), through the memo, so
    that a few bytes a level make a tuple of 2 ** levels paths (only `levels` deep)."""
    out = b")q\x00"
    for k in range(1, levels + 1):
        out += b"0h" + bytes([k - 1]) + b"h" + bytes([k - 1]) + b"\x86q" + bytes([k])
    return out


def engine_bundle(*pairs, size=300):
    """A protocol 4 bundle {"engine": `size` bytes, ...} with further (key opcodes, value opcodes) pairs."""
    return b"\x80\x04}(\x8c\x06engineB" + struct.pack("<I", size) + b"E" * size + b"".join(
        key + value for key, value in pairs) + b"u."


def text(value):
    data = value.encode()
    return b"\x8c" + bytes([len(data)]) + data


def one_hash_int(i):
    """The opcodes of the `i`th whole number of one hash value (a multiple of 2 ** 61 - 1, which the
    interpreter hashes to 0)."""
    return b"\x8a\x0a" + (i * (2 ** 61 - 1)).to_bytes(10, "little", signed=True)


def colliding_int_keys(size):
    """A bundle of about `size` bytes whose keys are whole numbers of one hash value."""
    pairs, total, i = [], 0, 1
    while total < size:
        key = one_hash_int(i)
        pairs.append((key, b"N"))
        total += len(key) + 1
        i += 1
    return engine_bundle(*pairs)


def crowded_memo(count, step=172933):
    """A bundle that first puts None at `count` memo indices, the multiples of `step`: all in one bucket
    of a hash table of indices that holds 85230 to 172933 entries in as many buckets."""
    puts = b"".join(b"p%d\n" % (j * step) for j in range(1, count + 1))
    return b"\x80\x04N" + puts + b"0" + engine_bundle()[2:]


LEVELS = 60
# Bundles whose keys or set members would take unbounded work to hash or compare, refused: (name,
# file content, processor seconds the reader may take).
UNBOUNDED_KEYS = [
    ("60-level shared tuple as a key", engine_bundle((shared_tuple(LEVELS), b"N")), 3),
    ("60-level shared tuple in a set", engine_bundle((text("members"), b"\x8f(" + shared_tuple(LEVELS) + b"\x90")),
     3),
    ("60-level shared tuple in a frozenset",
     engine_bundle((text("members"), b"(" + shared_tuple(LEVELS) + b"\x91")), 3),
    ("650 KB of keys of one hash value", colliding_int_keys(650000), 5),
]
# Bundles that read at once, as plain values: the same tuple where nothing hashes it (a value of a
# bundle, and a record by itself), and memo indices that a stream chose to crowd a table.
READ_AT_ONCE = [
    ("60-level shared tuple as a value", engine_bundle((text("value"), shared_tuple(LEVELS))), 3),
    ("60-level shared tuple as the record", b"\x80\x04" + shared_tuple(LEVELS) + b".", 3),
    ("memo indices crowding one bucket", crowded_memo(160000), 5),
]


# Engines that are most of their bundle (MB), and keys after them whose hashing and comparing an
# allowance that grows with the bytes read would pay for: the byte string read alone takes a fraction
# of a second, and buys no work of keys. (name, [(key opcodes, value opcodes), ...])
LARGE_ENGINE_MB = [16, 64]
KEYS_AFTER_LARGE_ENGINE = [("%d-level shared tuple key" % levels, [(shared_tuple(levels), b"N")])
                           for levels in (18, 22, 26, 30)] + [
    ("%d keys of one hash value" % count, [(one_hash_int(i), b"N") for i in range(1, count + 1)])
    for count in (3000, 17399, 30000)]


def nested(depth):
    """A byte string under `depth` levels of lists, tuples and dictionaries, in turn: a plain value as deep
    as a bundle may hold."""
    value = b"leaf"
    for level in range(depth):
        value = [value] if level % 3 == 0 else (value,) if level % 3 == 1 else {"k": value}
    return value


# Files that crashed the readers or made them exhaust memory: run in a child process, where a crash
# shows as its exit status. (name, file content)
CRASHING = [
    ("tuple nested a million deep as a key", deep_tuple_key(10 ** 6)),
    ("one MiB text encoded 1500 times", codecs_bomb(1 << 20, 1500)),
]
CRASHING_IDS = ["deep key", "codecs bomb"]


def _bundle(protocol=4):
    return pickle.dumps({"engine": b"E" * 300, "compiler": "trt"}, protocol=protocol)


CASES = [
    # name, file content
] + [("raw engine starting %r" % chr(first), bytes([first]) + ENGINE_TAIL) for first in b"pa0t.2s"] + [
    ("unknown opcode", b"\xff" + ENGINE_TAIL),
    ("truncated inside an argument", _bundle()[:-20]),
    ("truncated between opcodes", _bundle()[:-1]),
    ("length beyond the file", b"\x80\x04\x8e" + struct.pack("<Q", 1 << 62) + b"x."),
    ("global other than the byte-string helper", b"\x80\x02cos\nsystem\nq\x00."),
    ("byte-string helper through the memo again and again", codecs_bomb(4096, 200)),
    ("byte-string helper with utf-32", _encode_calls("abc", encoding="utf-32")),
    ("byte-string helper with unicode_escape", _encode_calls("\\x41" * 8, encoding="unicode_escape")),
    ("byte-string helper with three arguments", _encode_calls("abc", extra_args=("strict",))),
    ("byte-string helper on a text beyond latin1", _encode_calls("\u20ac")),
    ("tuple nested 1001 deep as a key", deep_tuple_key(1001)),
    ("list nested 1001 deep", b"\x80\x04" + b"]" * 1001 + b"a" * 1000 + b"."),
    ("list nested 5000 deep, grown through the memo", grown_chain(5000)),
    ("list that holds itself", b"\x80\x02]q\x00h\x00a."),
]

# Child process running one reader on files one after another (argv: reader, files): prints what
# happened to each file on a line of its own, so that a crash shows as the exit status and an exhausted
# memory as "out of memory", with the seconds the reader took on the line before: processor time, the
# work the reader did, which the time it waited for a processor on a busy machine does not swell.
CHILD = r"""
import os, resource, shutil, sys, tempfile
reader, paths = sys.argv[1], sys.argv[2:]
work = tempfile.mkdtemp(prefix="tarvex-read-")
tempfile.tempdir = work
if reader == "trt":
    import tarvex.frameworks.engines.trt_engine as te
    runner = te.VeskTRTEngineRunner.__new__(te.VeskTRTEngineRunner)
    runner.trt_logger = te.trt.Logger(te.trt.Logger.WARNING)
    runner.log_capturer = te.VeskTRTEngineLogger(runner.trt_logger)
    load = runner.load_engine
else:
    from tarvex.frameworks.engines.engine_utils.openvino_checkpoint import unpickle_openvino_checkpoint_files as load
# what the process maps now, and half a gigabyte more
mapped = int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:")][0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
import time
for path in paths:
    started = time.process_time()
    try:
        outcome = repr(load(path))
    except MemoryError:
        outcome = "out of memory"
    except Exception as e:
        outcome = "%s %s: %s" % (type(e).__name__, type(e.__cause__).__name__, e)  # whole: it names the file
    print("seconds:", time.process_time() - started)
    print(outcome, "left:", os.listdir(work))
    sys.stdout.flush()
    for entry in os.listdir(work):  # a read bundle's folder
        shutil.rmtree(os.path.join(work, entry))
shutil.rmtree(work)
"""


def read_each_in_child(reader, paths, env, limit=120):
    """[(seconds, outcome line)] of the child above running `reader` on each of `paths` in turn; a child
    still reading after `limit` seconds is stopped, and fails the test."""
    import subprocess
    import sys
    import pytest
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, reader] + [str(p) for p in paths], env=env,
                              capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        pytest.fail("the %s reader was still reading %s after %d s" % (reader, paths, limit))
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()[-2 * len(paths):]
    assert len(lines) == 2 * len(paths) and all(line.startswith("seconds: ") for line in lines[::2])
    return [(float(took.split()[1]), outcome) for took, outcome in zip(lines[::2], lines[1::2])]


def read_in_child(reader, path, env, limit=120):
    """(seconds, last line) of the child above running `reader` on `path`."""
    return read_each_in_child(reader, [path], env, limit)[0]


def write_after_large_engine(folder, mb, suffix, tail=b""):
    """Writes the bundle of an engine of `mb` MB alone and one bundle for each case of
    KEYS_AFTER_LARGE_ENGINE, each followed by `tail`: (path alone, [(name, path), ...])."""
    def write(name, pairs):
        path = folder / ("%s%s" % (name.replace(" ", "_"), suffix))
        path.write_bytes(engine_bundle(*pairs, size=mb << 20) + tail)
        return path
    return write("alone", []), [(name, write(name, pairs)) for name, pairs in KEYS_AFTER_LARGE_ENGINE]


# A child process that reads one bundle file (argv: "pickle" or "reader", the file) and prints the
# seconds taken, how far its resident memory rose meanwhile, and whether the reader read or refused it:
# pickle.loads of the file's first record from bytes already in memory, or the OpenVINO bundle reader
# over the whole bundle (the tests' and the benchmark's measure of one against the other).
MEASURE_IN_CHILD = r"""
import gc, pickle, shutil, sys, tempfile, time
how, path = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="tarvex-measure-")  # the reader's folders, which go at the end
tempfile.tempdir = work
import tarvex.frameworks.engines.engine_utils.openvino_checkpoint as checkpoint


class Files:
    @staticmethod
    def decrypt_file(record):
        return record

    @staticmethod
    def save_bytes_to_file(record, path):
        pass


checkpoint.FilesDataInterface = Files


def status(key):
    with open("/proc/self/status") as f:
        return int([line.split()[1] for line in f if line.startswith(key + ":")][0]) << 10


with open(path, "rb") as f:
    data = f.read() if how == "pickle" else None
gc.collect()
try:
    with open("/proc/self/clear_refs", "w") as f:  # the peak starts again from here
        f.write("5")
except OSError:
    pass
before = status("VmRSS")
started = time.perf_counter()
outcome = "read"
if how == "pickle":
    pickle.loads(data)
else:
    try:
        checkpoint.unpickle_openvino_checkpoint_files(path)
    except Exception as e:
        outcome = "refused" if "hashing and comparing" in str(e) else "read"
print(time.perf_counter() - started, status("VmHWM") - before, outcome)
shutil.rmtree(work)
"""


def measure_in_child(how, path, env=None):
    """(seconds, peak memory rise in bytes, "read" or "refused") of MEASURE_IN_CHILD over the file `path`."""
    import subprocess
    import sys
    proc = subprocess.run([sys.executable, "-c", MEASURE_IN_CHILD, how, str(path)], capture_output=True, text=True,
                          env=env, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    seconds, peak, outcome = proc.stdout.split()[-3:]
    return float(seconds), int(peak), outcome
