// The reader of checkpoint bundles that are pickle streams of plain values: dictionaries, lists,
// tuples, sets, texts, byte strings, numbers, booleans and None, as the interpreter's pickler writes
// them at protocols 0 to 5. It is shared by the TensorRT engine bundle reader and the OpenVINO
// checkpoint bundle reader, and it is bounded where a pickle reader is not:
// - no class or function is looked up by name, save the two calls with which protocols 0 to 2 store
//   a byte string: _codecs.encode called on a text and "latin1", and bytes called with no arguments
//   (the empty one); the bytes that the calls of _codecs.encode make are bounded in total by the size
//   of the file, so that a text stored once cannot be encoded again and again through the memo;
// - no value read nests deeper than kMaxDepth, so that no hash, comparison or repr of what was read
//   recurses far enough to overflow the C stack: the depth is bounded while the stream is read, and
//   the value a record gives is measured again as built (through the memo a list can grow after it
//   went into another one, or come to hold itself, which no bound admits);
// - where the interpreter's C reader and its pure-Python reader disagree on a stream that no pickler
//   writes (the text of a number, frames that nest, cross an argument or run past STOP), or the C
//   reader refuses one, the stream is refused;
// - a length that a stream announces is checked against the file before anything is allocated, and
//   the memo holds what indices a stream puts (a table for the indices a pickler writes, counted from
//   0 up, and a map for the others), so that a few bytes cannot claim gigabytes;
// - the work of hashing the keys of dictionaries and the members of sets and frozensets, and of
//   comparing each with the entries of equal hash already there, is counted as it is done and bounded
//   by what the structure read so far pays for: kWorkPerOpcode steps per opcode, one step per
//   kBytesPerStep bytes (whatever the bytes are: a byte string of a gigabyte buys no more than a few
//   of its copies), and kWorkFloor more. A tuple key is hashed afresh, element by element, each time
//   it is used, so that one shared through the memo at every level costs 2 ** levels steps, and keys
//   of one hash value are compared with each other, so that many of them cost as their number
//   squared. A record that would take more is refused. The reader's own tables mix the numbers a
//   stream chooses (memo indices, hash values) with a seed of the process, so that no choice of them
//   makes a table slow;
// - the reader's own bookkeeping stays small beside the values it builds: 16 bytes for each item of
//   its stack and of its memo, nothing for each dictionary or set (the entries of equal hash are
//   counted by looking the key's hash up in the container itself), and, when the record ends, a
//   table of the containers that the value holds in more than one place.
// Every stream that does not read as such a bundle (an unknown opcode, a malformed argument, a stack
// that runs short, a truncated stream, a refused global) fails with pickle.UnpicklingError; a file
// that ends where a record would begin fails with EOFError, as the interpreter's reader does.
#pragma once
#include "core/fastcall.hpp"
#include "core/pyhelpers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex::frameworks::engines::engine_utils::plain_values {

// Far deeper than any bundle needs (they nest two levels), and about as deep as the interpreter's
// pickler can write at its default recursion limit.
constexpr uint32_t kMaxDepth = 1000;

// The hashing and comparing of keys that a stream may ask for (a step is about one element of a tuple
// hashed, one whole number of 8 bytes hashed, or 64 bytes of a text compared): kWorkFloor steps, and
// kWorkPerOpcode more for each opcode read and one for each kBytesPerStep bytes. A step takes about as
// long as the reader takes for an opcode, so that no stream makes the keys cost much more than reading
// its structure does; the bytes pay for hashing the whole numbers they write, which are hashed afresh
// each time.
constexpr uint64_t kWorkFloor = uint64_t(1) << 20;
constexpr uint64_t kWorkPerOpcode = 2;
constexpr uint64_t kBytesPerStep = 4;
// The steps a comparison of two keys costs beyond the work of the keys themselves.
constexpr uint64_t kCompareSteps = 4;
// Work is counted up to here (far above any allowance), so that no sum or product overflows.
constexpr uint64_t kWorkCap = uint64_t(1) << 62;

inline uint64_t work_sum(uint64_t a, uint64_t b) { return std::min(kWorkCap, std::min(a, kWorkCap) + std::min(b, kWorkCap)); }

inline uint64_t work_product(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kWorkCap / b ? kWorkCap : a * b;
}

// A hash of a number that a stream chooses, for the reader's own tables: mixed with a seed drawn once
// per process, so that a stream cannot pick numbers that crowd into one bucket.
struct Mixed {
    static uint64_t seed() {
        static const uint64_t value = [] {
            uint64_t v = 0;
            try {
                std::random_device device;
                v = (static_cast<uint64_t>(device()) << 32) ^ device();
            } catch (const std::exception &) {
            }
            static int somewhere;
            return v ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&somewhere)) ^
                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }();
        return value;
    }
    static uint64_t mix(uint64_t x) {  // splitmix64's finaliser
        x += 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    size_t operator()(uint64_t x) const { return static_cast<size_t>(mix(x ^ seed())); }
};

// A key that is equal to nothing and has the hash it is given: looked up in a dictionary or a set, it
// is compared with each entry of that hash (whose own comparison gives way to it: no plain value
// compares with an object of another type), and counts those comparisons. So the entries of equal
// hash that a new key will be compared with are counted without a table of them beside each
// container.
struct KeyProbe {
    PyObject_HEAD
    Py_hash_t hash;
    Py_ssize_t compared;
};

inline Py_hash_t key_probe_hash(PyObject *self) { return reinterpret_cast<KeyProbe *>(self)->hash; }

inline PyObject *key_probe_compare(PyObject *self, PyObject *, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    ++reinterpret_cast<KeyProbe *>(self)->compared;
    if (op == Py_EQ) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

// The type of the probes, made once and kept for the life of the process.
inline PyObject *key_probe_type() {
    static PyObject *type = nullptr;
    if (!type) {
        static PyType_Slot slots[] = {{Py_tp_hash, reinterpret_cast<void *>(&key_probe_hash)},
                                      {Py_tp_richcompare, reinterpret_cast<void *>(&key_probe_compare)},
                                      {Py_tp_new, reinterpret_cast<void *>(&PyType_GenericNew)},
                                      {0, nullptr}};
        static PyType_Spec spec = {"tarvex.key_probe", static_cast<int>(sizeof(KeyProbe)), 0, Py_TPFLAGS_DEFAULT, slots};
        type = PyType_FromSpec(&spec);
        if (!type) throw py::error_already_set();
    }
    return type;
}

// The text of the error that refuses a global named `module`.`name`.
using RefusalText = std::string (*)(const std::string &module, const std::string &name);

class Reader {
public:
    // `file` is open for reading bytes at the first record. The reader reads ahead: the records of
    // one file are read through one reader, which then owns the file's position.
    Reader(py::handle file, RefusalText refusal) : file_(py::reinterpret_borrow<py::object>(file)), refusal_(refusal) {
        read_ = file_.attr("read");
        readinto_ = file_.attr("readinto");
        const long long size = tvx::import("os").attr("fstat")(file_.attr("fileno")()).attr("st_size").cast<long long>();
        const long long at = file_.attr("tell")().cast<long long>();
        encode_budget_ = size > 0 ? static_cast<uint64_t>(size) : 0;
        unread_ = size > at ? static_cast<uint64_t>(size - at) : 0;
        probe_ = tvx::checked(PyObject_CallObject(key_probe_type(), nullptr));
    }

    // Reads the next record.
    py::object load() {
        release_record();
        proto_ = 0;
        frame_left_ = 0;
        if (!fill(1)) tvx::raise(PyExc_EOFError, "Ran out of input");
        try {
            return run();
        } catch (py::error_already_set &e) {
            release_record();
            // What the interpreter raised while making a value (a malformed number or text, an
            // unhashable key) is a stream that does not read as a bundle; an error of the file itself,
            // an exhausted memory or an interrupt is not.
            if (e.matches(unpickling_error()) || e.matches(PyExc_OSError) || e.matches(PyExc_MemoryError) ||
                !tvx::is_exception(e))
                throw;
            tvx::raise_from(unpickling_error(), text_of(e.value()), e);
        }
    }

private:
    // What an item of the stack or the memo is: a value, or one of the two admitted globals.
    enum class Kind : uint8_t { Value, Encode, Bytes };

    // Steps that hashing a value takes (a text, a byte string and a frozenset keep their hash once
    // made: 1), and that comparing it with a value of equal hash takes at most.
    struct Work {
        uint64_t hash = 1, cmp = 1;
    };

    // An item of the stack or the memo, in 16 bytes: its work is held in place while it is small
    // (the hash's steps in bits 16 to 30, the comparison's in bits 0 to 15), and otherwise in the
    // record's table of large work, at the index in bits 0 to 30 (bit 31 set).
    struct Item {
        py::object obj;
        uint16_t depth = 0;  // 0 for a scalar, 1 + the deepest item for a container (as far as seen here)
        Kind kind = Kind::Value;
        uint32_t work = kSmallWork;
    };
    static constexpr uint32_t kLargeWork = uint32_t(1) << 31;
    static constexpr uint32_t kSmallWork = (uint32_t(1) << 16) | 1;  // hash 1, comparison 1
    static_assert(sizeof(Item) == 16, "an item of the stack and the memo takes 16 bytes");

    static constexpr size_t kChunk = 1 << 16;
    // Memo indices below this, and below twice the number of PUTs read more, are held in the table.
    static constexpr uint64_t kMemoTableFloor = 1024;

    static py::object unpickling_error() { return tvx::import("pickle").attr("UnpicklingError"); }
    [[noreturn]] static void fail(const std::string &msg) { tvx::raise(unpickling_error(), msg); }
    [[noreturn]] static void truncated() { fail("pickle data was truncated"); }

    // str(obj) as UTF-8, whatever code points it holds.
    static std::string text_of(py::handle obj) {
        py::object text = tvx::checked(PyObject_Str(obj.ptr()));
        py::object utf8 = tvx::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
        return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    }
    static std::string text_of(const std::string &raw) {
        py::object text = tvx::checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
        return text_of(text);
    }

    // Drops what the record read (its stack, marks, memo and table of large work) and the memory
    // they took.
    void release_record() {
        std::vector<Item>().swap(stack_);
        std::vector<size_t>().swap(marks_);
        std::vector<Item>().swap(memo_table_);
        std::unordered_map<uint64_t, Item, Mixed>().swap(memo_map_);
        std::vector<Work>().swap(large_work_);
        puts_ = 0;
        memo_size_ = 0;  // each record numbers its memo from 0, as a pickle.load of its own does
    }

    // ---- input ----

    size_t buffered() const { return buf_.size() - pos_; }

    // Bytes the stream can still give: what is buffered and what the file holds beyond it.
    uint64_t available() const { return buffered() + unread_; }

    // Makes `n` bytes available at pos_; false when the file ends first.
    bool fill(size_t n) {
        if (buffered() >= n) return true;
        buf_.erase(0, pos_);
        pos_ = 0;
        while (buf_.size() < n) {
            const size_t want = std::max(n - buf_.size(), kChunk);
            py::object data = read_(want);
            if (!PyBytes_Check(data.ptr())) fail("the file gave no bytes");
            const size_t got = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
            if (got == 0) return false;
            buf_.append(PyBytes_AS_STRING(data.ptr()), got);
            unread_ = unread_ > got ? unread_ - got : 0;
            pulled_ += got;
        }
        return true;
    }

    // Counts `n` bytes read off the current frame: what begins in a frame ends in it.
    void consume(uint64_t n) {
        if (frame_left_ == 0) return;
        if (n > frame_left_) fail("pickle exhausted before end of frame");
        frame_left_ -= n;
    }

    const char *take(size_t n) {
        if (!fill(n)) truncated();
        consume(n);
        const char *at = buf_.data() + pos_;
        pos_ += n;
        return at;
    }

    uint8_t byte() { return static_cast<uint8_t>(*take(1)); }

    uint64_t little(size_t width) {
        const auto *p = reinterpret_cast<const unsigned char *>(take(width));
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        return v;
    }

    // One text line without its "\n"; a stream that ends before the "\n" is truncated.
    std::string line() {
        size_t searched = 0;
        while (true) {
            const char *start = buf_.data() + pos_;
            const void *nl = std::memchr(start + searched, '\n', buffered() - searched);
            if (nl) {
                const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - start);
                consume(len + 1);
                std::string out(start, len);
                pos_ += len + 1;
                return out;
            }
            searched = buffered();
            if (!fill(buffered() + kChunk) && buffered() == searched) truncated();
        }
    }

    // The next `n` bytes of the stream into `dest` (a new object's buffer), the buffered part first
    // and the rest straight from the file.
    void read_into(char *dest, size_t n) {
        consume(n);
        const size_t first = std::min(n, buffered());
        std::memcpy(dest, buf_.data() + pos_, first);
        pos_ += first;
        size_t done = first;
        while (done < n) {
            py::object view = tvx::checked(
                PyMemoryView_FromMemory(dest + done, static_cast<Py_ssize_t>(n - done), PyBUF_WRITE));
            py::object got_obj = readinto_(view);
            const size_t got = got_obj.is_none() ? 0 : got_obj.cast<size_t>();
            view.attr("release")();
            if (got == 0) truncated();
            done += got;
            unread_ = unread_ > got ? unread_ - got : 0;
            pulled_ += got;
        }
    }

    // A length the stream announces, refused when the file cannot hold that much.
    size_t length(uint64_t n) {
        if (n > available() || n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) truncated();
        return static_cast<size_t>(n);
    }

    py::object bytes(size_t n) {
        if (n <= buffered()) {
            const char *at = take(n);
            return tvx::checked(PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(n)));
        }
        py::object out = tvx::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
        read_into(PyBytes_AS_STRING(out.ptr()), n);
        return out;
    }

    py::object bytearray(size_t n) {
        py::object out = tvx::checked(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
        read_into(PyByteArray_AS_STRING(out.ptr()), n);
        return out;
    }

    // The whole number written in the next `n` bytes, little-endian in two's complement.
    py::object little_signed(size_t n) {
#if PY_VERSION_HEX < 0x030D0000
        if (n <= buffered()) {
            const auto *at = reinterpret_cast<const unsigned char *>(take(n));
            return tvx::checked(_PyLong_FromByteArray(at, n, 1, 1));
        }
#endif
        py::object raw = bytes(n);
        return tvx::builtin("int").attr("from_bytes")(raw, "little", py::arg("signed") = true);
    }

    py::object utf8(size_t n) {
        py::object raw = bytes(n);
        return tvx::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), static_cast<Py_ssize_t>(n), "surrogatepass"));
    }

    // ---- the work of keys ----

    // Comparing texts and byte strings of `n` bytes (their hash is kept once made).
    static uint64_t text_work(uint64_t n) { return 1 + n / 64; }
    // Hashing or comparing a whole number of `n` bytes (its hash is made afresh each time).
    static uint64_t number_work(uint64_t n) { return 1 + n / 8; }

    Work work_of(const Item &item) const {
        if (item.work & kLargeWork) return large_work_[item.work & ~kLargeWork];
        return Work{item.work >> 16, item.work & 0xffff};
    }

    void set_work(Item &item, uint64_t hash, uint64_t cmp) {
        if (hash < 0x8000 && cmp < 0x10000) {
            item.work = static_cast<uint32_t>(hash << 16 | cmp);
            return;
        }
        if (large_work_.size() >= kLargeWork) fail("too many values of large work in one record");
        item.work = kLargeWork | static_cast<uint32_t>(large_work_.size());
        large_work_.push_back(Work{hash, cmp});
    }

    // The steps that the stream read so far pays for.
    uint64_t allowance() const {
        const uint64_t read = pulled_ - buffered();
        return work_sum(kWorkFloor, work_sum(work_product(kWorkPerOpcode, opcodes_), read / kBytesPerStep));
    }

    // Counts `steps` of work done on keys, and refuses the record when they pass what the stream read
    // so far pays for.
    void spend(uint64_t steps) {
        spent_ = work_sum(spent_, steps);
        if (spent_ > allowance())
            fail("hashing and comparing the keys would take more than the stream's structure allows (" +
                 std::to_string(kWorkPerOpcode) + " steps per opcode)");
    }

    // The entries of hash `hash` in the dictionary or set `container`: those a new key of that hash is
    // compared with.
    uint64_t equal_hashes(PyObject *container, Py_hash_t hash) {
        auto *probe = reinterpret_cast<KeyProbe *>(probe_.ptr());
        probe->hash = hash;
        probe->compared = 0;
        const int found = PyDict_Check(container) ? PyDict_Contains(container, probe_.ptr())
                                                  : PySet_Contains(container, probe_.ptr());
        if (found < 0) throw py::error_already_set();
        return static_cast<uint64_t>(probe->compared);
    }

    // Puts `key` into the dictionary or set `container` (under `value` for a dictionary), and returns
    // its hash; `grew` tells whether the container grew. The work is counted before it is done:
    // hashing the key (here, and again in a set) and comparing it with each entry of equal hash.
    Py_hash_t insert(PyObject *container, const Item &key, PyObject *value, bool *grew = nullptr) {
        plain(key);
        const Work work = work_of(key);
#if PY_VERSION_HEX < 0x030D0000
        const uint64_t hashings = value ? 1 : 2;  // a dictionary is given the hash made here
#else
        const uint64_t hashings = 2;
#endif
        spend(work_product(hashings, work.hash));
        const Py_hash_t hash = PyObject_Hash(key.obj.ptr());
        if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t before = value ? PyDict_GET_SIZE(container) : PySet_GET_SIZE(container);
        if (before > 0) spend(work_product(equal_hashes(container, hash), work_sum(kCompareSteps, work.cmp)));
#if PY_VERSION_HEX < 0x030D0000
        const int set = value ? _PyDict_SetItem_KnownHash(container, key.obj.ptr(), value, hash)
                              : PySet_Add(container, key.obj.ptr());
#else
        const int set = value ? PyDict_SetItem(container, key.obj.ptr(), value) : PySet_Add(container, key.obj.ptr());
#endif
        if (set < 0) throw py::error_already_set();
        if (grew) *grew = (value ? PyDict_GET_SIZE(container) : PySet_GET_SIZE(container)) > before;
        return hash;
    }

    // ---- the stack, its marks and the memo ----

    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // Refuses the opcode unless `n` items lie above the last mark.
    void need(size_t n) const {
        if (stack_.size() < fence() + n) fail("unpickling stack underflow");
    }

    Item pop() {
        need(1);
        Item item = std::move(stack_.back());
        stack_.pop_back();
        return item;
    }

    Item &top() {
        need(1);
        return stack_.back();
    }

    // Drops the last mark and returns where the items above it begin; they stay on the stack until
    // the opcode that takes them drops them.
    size_t pop_mark() {
        if (marks_.empty()) fail("could not find MARK");
        const size_t mark = marks_.back();
        marks_.pop_back();
        return mark;
    }

    // The item right below the items from `from` on (the container they go into).
    Item &below(size_t from) {
        if (from <= fence()) fail("unpickling stack underflow");
        return stack_[from - 1];
    }

    void drop_from(size_t from) { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end()); }

    void push(py::object obj, uint32_t depth = 0, Kind kind = Kind::Value) {
        Item item;
        item.obj = std::move(obj);
        item.depth = static_cast<uint16_t>(depth);
        item.kind = kind;
        stack_.push_back(std::move(item));
    }

    // A text or a byte string of `n` bytes.
    void push_text(py::object obj, uint64_t n) {
        push(std::move(obj));
        set_work(stack_.back(), 1, text_work(n));
    }

    // A whole number written in `n` bytes (or characters).
    void push_number(py::object obj, uint64_t n) {
        push(std::move(obj));
        set_work(stack_.back(), number_work(n), number_work(n));
    }

    // An item that goes into a value: the admitted global may only be called.
    static const Item &plain(const Item &item) {
        if (item.kind == Kind::Encode) fail("_codecs.encode may only be called, not held as a value");
        if (item.kind == Kind::Bytes) fail("bytes may only be called, not held as a value");
        return item;
    }

    // The depth of a container holding an item of `depth`.
    static uint32_t around(uint32_t current, uint32_t depth) {
        const uint32_t d = std::max(current, depth + 1);
        if (d > kMaxDepth) fail("the values nest deeper than " + std::to_string(kMaxDepth) + " levels");
        return d;
    }

    // The depth of a new container of the items from `from` on.
    uint32_t depth_of(size_t from) const {
        uint32_t d = 1;
        for (size_t i = from; i < stack_.size(); ++i) d = around(d, plain(stack_[i]).depth);
        return d;
    }

    static bool is_container(PyObject *obj) {
        return PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) || PyAnySet_CheckExact(obj);
    }

    // A container being walked: where it is (an index, a dictionary's position with the value of the
    // key just given, or an iterator over a set), and the deepest of its items walked so far.
    struct Walked {
        PyObject *obj;
        Py_ssize_t at = 0;
        PyObject *value = nullptr;
        py::object members;
        uint32_t deepest = 0;
    };

    // The next item of `w` (keys and values of a dictionary in turn), borrowed; null at its end.
    static PyObject *next_item(Walked &w) {
        PyObject *obj = w.obj;
        if (PyList_CheckExact(obj)) return w.at < PyList_GET_SIZE(obj) ? PyList_GET_ITEM(obj, w.at++) : nullptr;
        if (PyTuple_CheckExact(obj)) return w.at < PyTuple_GET_SIZE(obj) ? PyTuple_GET_ITEM(obj, w.at++) : nullptr;
        if (PyDict_CheckExact(obj)) {
            if (w.value) return std::exchange(w.value, nullptr);
            PyObject *key;
            return PyDict_Next(obj, &w.at, &key, &w.value) ? key : nullptr;
        }
        PyObject *member = PyIter_Next(w.members.ptr());
        if (!member) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
        Py_DECREF(member);  // the set holds it
        return member;
    }

    // Refuses `root` when it nests deeper than kMaxDepth as it was built. The depths kept with the
    // items do not tell: a list taken from the memo and grown holds more than the containers it went
    // into before count with, and a value can hold itself. Walked without recursion, once the record's
    // stack and memo are dropped: a container that nothing else holds now (one reference) is met once,
    // and each of the others is walked once however often it is met, its depth kept in a table.
    static void check_built_depth(PyObject *root) {
        if (!is_container(root)) return;
        constexpr uint32_t kOpen = UINT32_MAX;  // on the path being walked
        std::unordered_map<PyObject *, uint32_t> depth;  // of the containers held in several places
        std::vector<Walked> path;
        const std::string too_deep = "the values nest deeper than " + std::to_string(kMaxDepth) + " levels";
        auto enter = [&](PyObject *obj) {
            if (path.size() >= kMaxDepth) fail(too_deep);
            if (Py_REFCNT(obj) > 1) depth[obj] = kOpen;
            Walked w;
            w.obj = obj;
            if (PyAnySet_CheckExact(obj)) w.members = tvx::checked(PyObject_GetIter(obj));
            path.push_back(std::move(w));
        };
        enter(root);
        while (!path.empty()) {
            Walked &w = path.back();
            if (PyObject *item = next_item(w)) {
                if (!is_container(item)) continue;
                if (Py_REFCNT(item) > 1) {
                    auto found = depth.find(item);
                    if (found != depth.end()) {
                        if (found->second == kOpen) fail(too_deep + ": a value holds itself");
                        if (path.size() + found->second > kMaxDepth) fail(too_deep);
                        w.deepest = std::max(w.deepest, found->second);
                        continue;
                    }
                }
                enter(item);
                continue;
            }
            const uint32_t d = w.deepest + 1;
            auto found = depth.find(w.obj);
            if (found != depth.end()) found->second = d;
            path.pop_back();
            if (!path.empty()) path.back().deepest = std::max(path.back().deepest, d);
        }
    }

    // A tuple of the items from `from` on, which replaces them. Its hash is made afresh from its items'
    // each time, and it compares item by item.
    void push_tuple(size_t from) {
        const uint32_t d = depth_of(from);
        uint64_t hash_work = 1, cmp_work = 1;
        for (size_t i = from; i < stack_.size(); ++i) {
            const Work work = work_of(stack_[i]);
            hash_work = work_sum(hash_work, work.hash);
            cmp_work = work_sum(cmp_work, work.cmp);
        }
        py::object t = tvx::checked(PyTuple_New(static_cast<Py_ssize_t>(stack_.size() - from)));
        for (size_t i = from; i < stack_.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i - from), stack_[i].obj.release().ptr());
        drop_from(from);
        push(std::move(t), d);
        set_work(stack_.back(), hash_work, cmp_work);
    }

    // A frozenset of the items from `from` on, which replaces them. It keeps its hash once made;
    // comparing it looks each of its members up in the other.
    void push_frozenset(size_t from) {
        const uint32_t d = depth_of(from);
        py::object set = tvx::checked(PySet_New(nullptr));
        std::unordered_map<uint64_t, uint64_t, Mixed> counts;  // the members of each hash value
        std::vector<uint64_t> hashes;
        hashes.reserve(stack_.size() - from);
        for (size_t i = from; i < stack_.size(); ++i) {
            bool grew = false;
            hashes.push_back(static_cast<uint64_t>(insert(set.ptr(), stack_[i], nullptr, &grew)));
            if (grew) ++counts[hashes.back()];
        }
        uint64_t cmp_work = 1;
        for (size_t i = from; i < stack_.size(); ++i) {
            const uint64_t compared = work_product(counts[hashes[i - from]], work_sum(kCompareSteps, work_of(stack_[i]).cmp));
            cmp_work = work_sum(cmp_work, compared);
        }
        drop_from(from);
        push(tvx::checked(PyFrozenSet_New(set.ptr())), d);
        set_work(stack_.back(), 1, cmp_work);
    }

    // A list of the items from `from` on, which replaces them.
    void push_list(size_t from) {
        const uint32_t d = depth_of(from);
        py::object l = tvx::checked(PyList_New(static_cast<Py_ssize_t>(stack_.size() - from)));
        for (size_t i = from; i < stack_.size(); ++i)
            PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i - from), stack_[i].obj.release().ptr());
        drop_from(from);
        push(std::move(l), d);
    }

    // Sets the pairs of items from `from` on (key, value, key, value, ...) into the dictionary `dict`,
    // and drops them.
    void set_pairs(Item &dict, size_t from) {
        if ((stack_.size() - from) % 2) fail("odd number of items for SETITEMS");
        if (!PyDict_Check(dict.obj.ptr())) fail("SETITEMS needs a dictionary");
        dict.depth = static_cast<uint16_t>(around(dict.depth, depth_of(from) - 1));
        for (size_t i = from; i < stack_.size(); i += 2) insert(dict.obj.ptr(), stack_[i], stack_[i + 1].obj.ptr());
        drop_from(from);
    }

    // Adds the items from `from` on to the set `set`, and drops them.
    void add_items(Item &set, size_t from) {
        if (!PySet_Check(set.obj.ptr()) || PyFrozenSet_Check(set.obj.ptr())) fail("ADDITEMS needs a set");
        set.depth = static_cast<uint16_t>(around(set.depth, depth_of(from) - 1));
        for (size_t i = from; i < stack_.size(); ++i) insert(set.obj.ptr(), stack_[i], nullptr);
        drop_from(from);
    }

    // Appends the items from `from` on to the list `list`, and drops them.
    void append_items(Item &list, size_t from) {
        if (!PyList_Check(list.obj.ptr())) fail("APPENDS needs a list");
        list.depth = static_cast<uint16_t>(around(list.depth, depth_of(from) - 1));
        for (size_t i = from; i < stack_.size(); ++i)
            if (PyList_Append(list.obj.ptr(), stack_[i].obj.ptr()) < 0) throw py::error_already_set();
        drop_from(from);
    }

    // A memo index written as decimal text, as the pickler writes it.
    static size_t index_text(const std::string &text) {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            fail("a memo index must be a decimal number");
        return static_cast<size_t>(std::stoull(text));
    }

    // The pickler numbers what it puts from 0 up: those indices go to the table, which grows to at
    // most twice the PUTs read (and kMemoTableFloor more); any other index goes to the map. An index
    // found in the table is not looked for in the map.
    void put(uint64_t index) {
        const Item &item = top();
        ++puts_;
        if (index < memo_table_.size() || index < 2 * puts_ + kMemoTableFloor) {
            if (index >= memo_table_.size()) memo_table_.resize(static_cast<size_t>(index) + 1);
            Item &slot = memo_table_[static_cast<size_t>(index)];
            const bool held = slot.obj || (!memo_map_.empty() && memo_map_.erase(index) > 0);
            slot = item;
            if (!held) ++memo_size_;
        } else if (memo_map_.insert_or_assign(index, item).second) {
            ++memo_size_;
        }
    }

    void get(uint64_t index) {
        if (index < memo_table_.size() && memo_table_[static_cast<size_t>(index)].obj) {
            stack_.push_back(memo_table_[static_cast<size_t>(index)]);
            return;
        }
        auto found = memo_map_.find(index);
        if (found == memo_map_.end()) fail("Memo value not found at index " + std::to_string(index));
        stack_.push_back(found->second);
    }

    // ---- opcodes ----

    static void no_nul(const std::string &text, const char *what) {
        if (text.find('\0') != std::string::npos) fail(std::string("a NUL byte in the text of ") + what);
    }

    static py::object int_text(const std::string &text, int base) {
        py::object digits = tvx::checked(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        return tvx::builtin("int")(digits, base);
    }

    // The argument of INT, as both of the interpreter's readers read it: the pure-Python one takes
    // "00" and "01" for the booleans and anything else as int(text, 0); the C one reads the text
    // with the C library's strtol (base 0: a leading 0 makes it octal, and a text of two characters
    // that reads as 0 or 1 is a boolean) and, where strtol does not take all of it, as int(text, 0).
    static py::object int_argument(const std::string &text) {
        no_nul(text, "an INT");
        if (text == "01") return py::bool_(true);
        if (text == "00") return py::bool_(false);
        py::object value = int_text(text, 0);
        errno = 0;
        char *end = nullptr;
        const long x = std::strtol(text.c_str(), &end, 0);
        if (errno == 0 && end == text.c_str() + text.size()) {
            if (text.size() == 2 && (x == 0 || x == 1)) fail("INT reads as a boolean to one reader, a number to another");
            if (!value.equal(py::int_(x))) fail("INT reads as two numbers");
        }
        return value;
    }

    // The argument of FLOAT, as the C reader reads it (the interpreter's own conversion of a text to
    // a double, which refuses what overflows), and all of it: no space, underscore or NUL, which the
    // pure-Python reader's float() would pass over.
    static py::object float_argument(const std::string &text) {
        no_nul(text, "a FLOAT");
        char *end = nullptr;
        const double value = PyOS_string_to_double(text.c_str(), &end, PyExc_OverflowError);
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (end != text.c_str() + text.size()) fail("could not convert string to float");
        return py::float_(value);
    }

    // Protocols 0 to 2 store a byte string as _codecs.encode(text, "latin1"), and the empty one as
    // bytes(): the only calls admitted.
    void reduce() {
        Item args = pop();
        Item &callable = top();
        PyObject *a = args.obj.ptr();
        if (callable.kind == Kind::Bytes) {
            if (!PyTuple_CheckExact(a) || PyTuple_GET_SIZE(a) != 0) fail("bytes may only be called with no arguments");
            callable = Item{};
            callable.obj = tvx::checked(PyBytes_FromStringAndSize(nullptr, 0));
            return;
        }
        if (callable.kind != Kind::Encode) fail("only _codecs.encode and bytes may be called by a bundle");
        if (!PyTuple_CheckExact(a) || PyTuple_GET_SIZE(a) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(a, 0)) ||
            !PyUnicode_Check(PyTuple_GET_ITEM(a, 1)) ||
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(a, 1), "latin1") != 0)
            fail("_codecs.encode may only turn a text into bytes with \"latin1\"");
        PyObject *text = PyTuple_GET_ITEM(a, 0);
        const uint64_t n = static_cast<uint64_t>(PyUnicode_GET_LENGTH(text));
        if (n > encode_budget_) fail("_codecs.encode would make more bytes than the file holds");
        encode_budget_ -= n;
        callable = Item{};
        callable.obj = tvx::checked(PyUnicode_AsLatin1String(text));
        set_work(callable, 1, text_work(n));
    }

    [[noreturn]] void refuse(const std::string &module, const std::string &name) {
        fail(refusal_(text_of(module), text_of(name)));
    }

    [[noreturn]] static void unknown(uint8_t op) {
        char text[32];
        if (op >= 0x20 && op < 0x7f)
            std::snprintf(text, sizeof text, "invalid load key, '%c'.", op);
        else
            std::snprintf(text, sizeof text, "invalid load key, '\\x%02x'.", op);
        fail(text);
    }

    py::object run() {
        while (true) {
            const uint8_t op = byte();
            ++opcodes_;
            switch (op) {
            case '(': marks_.push_back(stack_.size()); break;  // MARK
            case '.': {  // STOP
                if (frame_left_) fail("a frame runs on past STOP");
                py::object result = plain(pop()).obj;
                release_record();
                check_built_depth(result.ptr());
                return result;
            }
            case '0':  // POP: an item, or the mark right below the top
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else pop();
                break;
            case '1': drop_from(pop_mark()); break;  // POP_MARK
            case '2': stack_.push_back(top()); break;  // DUP
            case 'N': push(py::none()); break;
            case 0x88: push(py::bool_(true)); break;  // NEWTRUE
            case 0x89: push(py::bool_(false)); break;  // NEWFALSE
            case 'I': {  // INT; protocol 0 writes True and False as 01 and 00
                const std::string text = line();
                push_number(int_argument(text), text.size());
                break;
            }
            case 'L': {  // LONG
                std::string text = line();
                if (!text.empty() && text.back() == 'L') text.pop_back();
                push_number(int_text(text, 0), text.size());
                break;
            }
            case 'J': push(py::int_(static_cast<int32_t>(static_cast<uint32_t>(little(4))))); break;  // BININT
            case 'K': push(py::int_(byte())); break;  // BININT1
            case 'M': push(py::int_(little(2))); break;  // BININT2
            case 0x8a:  // LONG1
            case 0x8b: {  // LONG4
                uint64_t n = op == 0x8a ? byte() : little(4);
                if (op == 0x8b && static_cast<int32_t>(static_cast<uint32_t>(n)) < 0)
                    fail("LONG pickle has negative byte count");
                push_number(little_signed(length(n)), n);
                break;
            }
            case 'F': push(float_argument(line())); break;  // FLOAT
            case 'G': {  // BINFLOAT, big-endian IEEE 754
                const auto *p = reinterpret_cast<const unsigned char *>(take(8));
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
                double value;
                std::memcpy(&value, &bits, sizeof value);
                push(py::float_(value));
                break;
            }
            case 'S': {  // STRING: a quoted, escaped text of protocol 0, decoded as ASCII
                std::string text = line();
                if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"'))
                    fail("the STRING opcode argument must be quoted");
                py::object raw = py::bytes(text.substr(1, text.size() - 2));
                py::object decoded = tvx::import("codecs").attr("escape_decode")(raw)[py::int_(0)];
                push_text(tvx::checked(PyUnicode_FromEncodedObject(decoded.ptr(), "ascii", "strict")), text.size());
                break;
            }
            case 'T':  // BINSTRING
            case 'U': {  // SHORT_BINSTRING
                uint64_t n = op == 'U' ? byte() : little(4);
                if (op == 'T' && static_cast<int32_t>(static_cast<uint32_t>(n)) < 0)
                    fail("BINSTRING pickle has negative byte count");
                py::object raw = bytes(length(n));
                push_text(tvx::checked(PyUnicode_FromEncodedObject(raw.ptr(), "ascii", "strict")), n);
                break;
            }
            case 'V': {  // UNICODE
                const std::string text = line();
                push_text(tvx::checked(PyUnicode_DecodeRawUnicodeEscape(text.data(), static_cast<Py_ssize_t>(text.size()), "strict")),
                          text.size());
                break;
            }
            case 'X': {  // BINUNICODE
                const size_t n = length(little(4));
                push_text(utf8(n), n);
                break;
            }
            case 0x8c: {  // SHORT_BINUNICODE
                const size_t n = length(byte());
                push_text(utf8(n), n);
                break;
            }
            case 0x8d: {  // BINUNICODE8
                const size_t n = length(little(8));
                push_text(utf8(n), n);
                break;
            }
            case 'B': {  // BINBYTES
                const size_t n = length(little(4));
                push_text(bytes(n), n);
                break;
            }
            case 'C': {  // SHORT_BINBYTES
                const size_t n = length(byte());
                push_text(bytes(n), n);
                break;
            }
            case 0x8e: {  // BINBYTES8
                const size_t n = length(little(8));
                push_text(bytes(n), n);
                break;
            }
            case 0x96: push(bytearray(length(little(8)))); break;  // BYTEARRAY8
            case ')': push(tvx::checked(PyTuple_New(0)), 1); break;  // EMPTY_TUPLE
            case 't': push_tuple(pop_mark()); break;  // TUPLE
            case 0x85:  // TUPLE1
            case 0x86:  // TUPLE2
            case 0x87: {  // TUPLE3
                const size_t n = op - 0x84;
                need(n);
                push_tuple(stack_.size() - n);
                break;
            }
            case ']': push(tvx::checked(PyList_New(0)), 1); break;  // EMPTY_LIST
            case 'l': push_list(pop_mark()); break;  // LIST
            case 'a':  // APPEND
                need(2);
                append_items(stack_[stack_.size() - 2], stack_.size() - 1);
                break;
            case 'e': {  // APPENDS
                const size_t from = pop_mark();
                append_items(below(from), from);
                break;
            }
            case '}': push(tvx::checked(PyDict_New()), 1); break;  // EMPTY_DICT
            case 'd': {  // DICT
                const size_t from = pop_mark();
                Item dict;
                dict.obj = tvx::checked(PyDict_New());
                dict.depth = 1;
                set_pairs(dict, from);
                stack_.push_back(std::move(dict));
                break;
            }
            case 's':  // SETITEM
                need(3);
                set_pairs(stack_[stack_.size() - 3], stack_.size() - 2);
                break;
            case 'u': {  // SETITEMS
                const size_t from = pop_mark();
                set_pairs(below(from), from);
                break;
            }
            case 0x8f: push(tvx::checked(PySet_New(nullptr)), 1); break;  // EMPTY_SET
            case 0x90: {  // ADDITEMS
                const size_t from = pop_mark();
                add_items(below(from), from);
                break;
            }
            case 0x91: push_frozenset(pop_mark()); break;  // FROZENSET
            case 'p': put(index_text(line())); break;  // PUT
            case 'q': put(byte()); break;  // BINPUT
            case 'r': put(little(4)); break;  // LONG_BINPUT
            case 0x94: put(memo_size_); break;  // MEMOIZE
            case 'g': get(index_text(line())); break;  // GET
            case 'h': get(byte()); break;  // BINGET
            case 'j': get(little(4)); break;  // LONG_BINGET
            case 0x80: {  // PROTO
                const uint8_t proto = byte();
                if (proto > 5) fail("unsupported pickle protocol: " + std::to_string(proto));
                proto_ = proto;
                break;
            }
            case 0x95: {  // FRAME: the next bytes hold whole opcodes, ending at STOP at the latest
                const uint64_t n = little(8);
                if (frame_left_) fail("beginning of a new frame before end of current frame");
                frame_left_ = length(n);
                break;
            }
            case 'c': {  // GLOBAL
                const std::string module = line();
                const std::string name = line();
                if (module == "_codecs" && name == "encode") push(py::none(), 0, Kind::Encode);
                // The module of bytes under its name of protocols 0 to 2, which the readers map only there.
                else if (name == "bytes" && (module == "builtins" || (module == "__builtin__" && proto_ < 3)))
                    push(py::none(), 0, Kind::Bytes);
                else refuse(module, name);
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                Item name = pop();
                Item module = pop();
                if (!PyUnicode_Check(name.obj.ptr()) || !PyUnicode_Check(module.obj.ptr()))
                    fail("STACK_GLOBAL requires str");
                refuse(text_of(module.obj), text_of(name.obj));
            }
            case 'i': {  // INST: a call of the class it names
                const std::string module = line();
                const std::string name = line();
                refuse(module, name);
            }
            case 'R': reduce(); break;  // REDUCE
            case 0x82: case 0x83: case 0x84:  // EXT1, EXT2, EXT4
                fail("a bundle may not name a global through the extension registry");
            case 'o': case 0x81: case 0x92: case 'b':  // OBJ, NEWOBJ, NEWOBJ_EX, BUILD
                fail("a bundle may hold plain values only, not instances of classes");
            case 'P': case 'Q':  // PERSID, BINPERSID
                fail("A load persistent id instruction was encountered, but no persistent_load function was "
                     "specified.");
            case 0x97:  // NEXT_BUFFER
                fail("pickle stream refers to out-of-band data but no *buffers* argument was given");
            case 0x98:  // READONLY_BUFFER: a byte string already is; anything else would become a memoryview
                if (!PyBytes_Check(top().obj.ptr())) fail("READONLY_BUFFER applies to byte strings only");
                break;
            default: unknown(op);
            }
        }
    }

    py::object file_, read_, readinto_;
    RefusalText refusal_;
    std::string buf_;
    size_t pos_ = 0;
    uint64_t unread_ = 0;         // bytes of the file not read yet
    uint64_t pulled_ = 0;         // bytes read from the file so far
    uint64_t spent_ = 0;          // steps of work done on keys, over all records
    uint64_t opcodes_ = 0;        // opcodes read, over all records
    uint64_t encode_budget_ = 0;  // bytes that _codecs.encode may still make, over all records
    uint64_t frame_left_ = 0;     // bytes of the current frame not read yet; 0 outside of frames
    uint8_t proto_ = 0;           // the protocol the record has declared so far
    py::object probe_;            // a KeyProbe
    std::vector<Item> stack_;
    std::vector<size_t> marks_;
    std::vector<Item> memo_table_;                         // the memo at indices from 0 up
    std::unordered_map<uint64_t, Item, Mixed> memo_map_;  // the memo at any other index
    uint64_t memo_size_ = 0;                               // entries of the record's memo
    uint64_t puts_ = 0;                                    // PUTs of the record read so far
    std::vector<Work> large_work_;                         // the work of the record's items that is large
};

}  // namespace tarvex::frameworks::engines::engine_utils::plain_values
