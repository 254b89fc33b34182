// The reader of checkpoint bundles of plain values (see plain_values.hpp for what it reads and how
// it is bounded).
#include "tarvex/frameworks/engines/engine_utils/plain_values.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex::frameworks::engines::engine_utils::plain_values {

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

// An array of plain values (numbers, addresses) grown with realloc, which moves a large array by
// mapping its pages elsewhere rather than copying them: the old and the new array never both take
// memory, and the pages past what is written take none.
template <typename T>
class Growable {
    static_assert(std::is_trivially_copyable<T>::value, "realloc moves the values as bytes");

public:
    Growable() = default;
    Growable(const Growable &) = delete;
    Growable &operator=(const Growable &) = delete;
    ~Growable() { std::free(data_); }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T *data() { return data_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T &back() { return data_[size_ - 1]; }
    const T &back() const { return data_[size_ - 1]; }
    void push_back(T value) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_[size_++] = value;
    }
    void pop_back() { --size_; }
    void shrink_to(size_t n) { size_ = n; }
    // Room for `n` values; the values past size() are not made.
    void reserve(size_t n) {
        if (n <= capacity_) return;
        const size_t grown = capacity_ + capacity_ / 2 + 16;
        const size_t capacity = std::max(n, grown);
        if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void *data = std::realloc(data_, capacity * sizeof(T));
        if (!data) throw std::bad_alloc();
        data_ = static_cast<T *>(data);
        capacity_ = capacity;
    }
    void grow_to(size_t n) {
        reserve(n);
        size_ = n;
    }
    void swap(Growable &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    // Gives the memory back.
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    T *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

class Reader::Records {
public:
    Records(py::handle file, RefusalText refusal) : file_(py::reinterpret_borrow<py::object>(file)), refusal_(refusal) {
        read_ = file_.attr("read");
        readinto_ = file_.attr("readinto");
        const long long size = tvx::import("os").attr("fstat")(file_.attr("fileno")()).attr("st_size").cast<long long>();
        const long long at = file_.attr("tell")().cast<long long>();
        encode_budget_ = size > 0 ? static_cast<uint64_t>(size) : 0;
        unread_ = size > at ? static_cast<uint64_t>(size - at) : 0;
        probe_ = tvx::checked(PyObject_CallObject(key_probe_type(), nullptr));
    }
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { release_record(); }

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
        } catch (const std::bad_alloc &) {  // the reader's own tables: the interpreter's MemoryError
            release_record();
            PyErr_NoMemory();
            throw py::error_already_set();
        } catch (...) {
            release_record();
            throw;
        }
    }

private:
    // ---- what an entry of the stack or the memo holds ----
    //
    // An entry takes 8 bytes. With bit 0 clear, it is the address of the object it holds a reference
    // to, and bits 1 and 2 hold how deep the object nests (as far as seen here: 0 for a scalar, 1 for
    // a container of scalars, up to kPlainDepth). That is an entry of a scalar, or of a list, a
    // dictionary or a set, or of a small tuple: one whose items, with the items of the tuples among
    // them, and of the tuples among those, to the bottom, are at most kSmallTuple, and none of them
    // a frozenset. The work of hashing and comparing such a value is told by the value itself, in at
    // most kSmallTuple steps. Any other container (one that nests deeper than kPlainDepth, a frozenset,
    // a tuple that is not small: their work must be kept, since it cannot be told without walking
    // the value, and through the memo a walk can take 2 ** levels steps) is described in a table:
    // its entries hold its index there, shifted left by 1, with bit 0 set, and the description
    // holds the reference.
    using Entry = uintptr_t;
    static constexpr Entry kDescribed = 1;
    static constexpr Entry kDepthBits = 6;
    static constexpr uint32_t kPlainDepth = 3;
    static constexpr size_t kSmallTuple = 16;

    // Steps that hashing a value takes (a text, a byte string and a frozenset keep their hash once
    // made: 1), and that comparing it with a value of equal hash takes at most.
    struct Work {
        uint64_t hash = 1, cmp = 1;
    };

    // Work in 16 bits, rounded up: below 2 ** 10 as it is, and above as 10 bits of it and how far
    // they are shifted (within 0.2 % of it).
    static uint16_t coded(uint64_t work) {
        work = std::min(work, kWorkCap);
        if (work < 1024) return static_cast<uint16_t>(work);
        unsigned shift = 0;
        while ((work >> shift) >= 1024) ++shift;
        uint64_t top = (work + (uint64_t(1) << shift) - 1) >> shift;
        if (top == 1024) {
            top = 512;
            ++shift;
        }
        return static_cast<uint16_t>(shift << 10 | top);
    }
    static uint64_t uncoded(uint16_t code) { return std::min(kWorkCap, uint64_t(code & 1023) << (code >> 10)); }

    // A container that no entry can describe, in 16 bytes: the reference, the number of entries that
    // hold its index (up to kMostUses) and how deep it nests, and its work, coded. A free place holds
    // no reference, and the index of the next free place in `uses`.
    struct Description {
        PyObject *obj;
        uint32_t uses;  // bits 0 to 21: the entries; 22 to 31: the depth
        uint16_t hash, cmp;
    };
    static_assert(sizeof(Description) == 16, "a description takes 16 bytes");
    static constexpr uint32_t kMostUses = (uint32_t(1) << 22) - 1;
    static_assert(kMaxDepth < 1024, "the depth of a description takes 10 bits");
    static constexpr uint32_t kNoDescription = UINT32_MAX;

    static constexpr size_t kChunk = 1 << 16;
    // A memo index goes into the table when it is below this, or below kMemoSpread times the number
    // of PUTs read and this: the table takes at most 8 * kMemoSpread bytes for each PUT.
    static constexpr uint64_t kMemoTableFloor = 1024;
    static constexpr uint64_t kMemoSpread = 8;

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

    // The stand-ins on the stack and in the memo for the two globals a record may name: each may
    // only be called. Made once, and never part of a value.
    static PyObject *marker(int which) {
        static PyObject *made[2] = {nullptr, nullptr};
        if (!made[which]) made[which] = tvx::checked(PyObject_CallObject(reinterpret_cast<PyObject *>(&PyBaseObject_Type), nullptr)).release().ptr();
        return made[which];
    }
    static PyObject *encode_marker() { return marker(0); }
    static PyObject *bytes_marker() { return marker(1); }

    PyObject *obj_of(Entry e) const {
        if (e & kDescribed) return described_[e >> 1].obj;
        return reinterpret_cast<PyObject *>(e & ~kDepthBits);
    }

    uint32_t depth_of(Entry e) const {
        if (e & kDescribed) return described_[e >> 1].uses >> 22;
        return static_cast<uint32_t>((e & kDepthBits) >> 1);
    }

    // An entry of `obj`, whose reference it takes.
    Entry plain_entry(PyObject *obj, uint32_t depth = 0) {
        const Entry address = reinterpret_cast<Entry>(obj);
        if ((address & (kDescribed | kDepthBits)) == 0 && depth <= kPlainDepth) return address | (Entry(depth) << 1);
        return describe(obj, depth, Work{});
    }

    // A description of `obj`, whose reference it takes, and its first entry.
    Entry describe(PyObject *obj, uint32_t depth, Work work) {
        size_t index = free_description_;
        if (index != kNoDescription) {
            free_description_ = described_[index].uses;
        } else {
            try {
                if (described_.size() >= kNoDescription) throw std::bad_alloc();
                described_.push_back(Description{});
            } catch (...) {
                Py_DECREF(obj);
                throw;
            }
            index = described_.size() - 1;
        }
        described_[index] = Description{obj, depth << 22 | 1, coded(work.hash), coded(work.cmp)};
        return (Entry(index) << 1) | kDescribed;
    }

    // Another entry of what `e` holds. When its description counts kMostUses entries already, `e`
    // moves to a new description of the same container, which the copy shares: the next kMostUses - 2
    // copies of `e` take no more room.
    Entry copy(Entry &e) {
        if (!(e & kDescribed)) {
            Py_INCREF(reinterpret_cast<PyObject *>(e & ~kDepthBits));
            return e;
        }
        if ((described_[e >> 1].uses & kMostUses) == kMostUses) {
            const Description same = described_[e >> 1];
            Py_INCREF(same.obj);
            const Entry made = describe(same.obj, 0, Work{});  // may move described_
            described_[made >> 1] = Description{same.obj, (same.uses & ~kMostUses) | 2, same.hash, same.cmp};
            --described_[e >> 1].uses;  // still held by the other kMostUses - 1
            e = made;
            return made;
        }
        ++described_[e >> 1].uses;
        return e;
    }

    // Drops the entry `e` (and the reference it holds).
    void drop(Entry e) {
        if (!(e & kDescribed)) {
            Py_DECREF(reinterpret_cast<PyObject *>(e & ~kDepthBits));
            return;
        }
        Description &d = described_[e >> 1];
        if (--d.uses & kMostUses) return;
        PyObject *obj = d.obj;
        d.obj = nullptr;
        d.uses = free_description_;
        free_description_ = static_cast<uint32_t>(e >> 1);
        Py_DECREF(obj);
    }

    // The reference that the entry `e` holds, handed over; the entry is gone.
    PyObject *take_reference(Entry e) {
        if (!(e & kDescribed)) return reinterpret_cast<PyObject *>(e & ~kDepthBits);
        PyObject *obj = described_[e >> 1].obj;
        Py_INCREF(obj);
        drop(e);
        return obj;
    }

    // Sets the depth of the container held by the entry `e` (which goes on holding it).
    void set_depth(Entry &e, uint32_t depth) {
        if (e & kDescribed) {
            uint32_t &uses = described_[e >> 1].uses;
            uses = (uses & kMostUses) | depth << 22;
        } else if (depth <= kPlainDepth) {
            e = (e & ~kDepthBits) | (Entry(depth) << 1);
        } else {
            // The description takes a reference of its own: where it cannot be made, `e` still holds
            // the container, and goes with the stack or memo that holds it.
            PyObject *obj = reinterpret_cast<PyObject *>(e & ~kDepthBits);
            Py_INCREF(obj);
            const Entry made = describe(obj, depth, Work{});
            Py_DECREF(obj);  // the reference `e` held, now the description's
            e = made;
        }
    }

    // Drops what the record read (its stack, marks and memo, and the descriptions they held) and the
    // memory they took.
    void release_record() {
        for (size_t i = 0; i < stack_.size(); ++i) drop(stack_[i]);
        stack_.release();
        marks_.release();
        for (size_t i = 0; i < memo_table_.size(); ++i)
            if (memo_table_[i]) drop(memo_table_[i]);
        memo_table_.release();
        memo_map_.clear([this](Entry e) { drop(e); });
        for (size_t i = 0; i < described_.size(); ++i) Py_XDECREF(described_[i].obj);  // none is left
        described_.release();
        free_description_ = kNoDescription;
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
        if (buffered() < n && !fill(n)) truncated();
        consume(n);
        const char *at = buf_.data() + pos_;
        pos_ += n;
        return at;
    }

    uint8_t byte() {
        if (pos_ < buf_.size()) {  // the most common case, at once
            if (frame_left_) --frame_left_;
            return static_cast<uint8_t>(buf_[pos_++]);
        }
        return static_cast<uint8_t>(*take(1));
    }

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
        if (n <= buffered()) {
            const char *at = take(n);
            return tvx::checked(PyUnicode_DecodeUTF8(at, static_cast<Py_ssize_t>(n), "surrogatepass"));
        }
        py::object raw = bytes(n);
        return tvx::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()), static_cast<Py_ssize_t>(n), "surrogatepass"));
    }

    // ---- the work of keys ----

    // Comparing texts and byte strings of `n` bytes (their hash is kept once made).
    static uint64_t text_work(uint64_t n) { return 1 + n / 64; }
    // Hashing or comparing a whole number of `n` bytes (its hash is made afresh each time).
    static uint64_t number_work(uint64_t n) { return 1 + n / 8; }

    // The work of a value that no description holds: told by the value itself.
    static Work scalar_work(PyObject *obj) {
        if (PyUnicode_Check(obj)) {
            const uint64_t n = static_cast<uint64_t>(PyUnicode_GET_LENGTH(obj)) * PyUnicode_KIND(obj);
            return Work{1, text_work(n)};
        }
        if (PyBytes_Check(obj)) return Work{1, text_work(static_cast<uint64_t>(PyBytes_GET_SIZE(obj)))};
        if (PyLong_CheckExact(obj)) {
            const size_t bits = _PyLong_NumBits(obj);
            if (bits == static_cast<size_t>(-1)) PyErr_Clear();  // more bits than a size_t counts
            const uint64_t n = bits == static_cast<size_t>(-1) ? kWorkCap : bits / 8 + 1;
            return Work{number_work(n), number_work(n)};
        }
        return Work{};
    }

    // The work of a small tuple (see Entry): of its items, scalars, lists, dictionaries and sets
    // (whose hashing stops at once), and small tuples (no deeper than kPlainDepth).
    static Work small_tuple_work(PyObject *t) {
        Work work;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
            PyObject *item = PyTuple_GET_ITEM(t, i);
            const Work w = PyTuple_CheckExact(item) ? small_tuple_work(item) : scalar_work(item);
            work.hash = work_sum(work.hash, w.hash);
            work.cmp = work_sum(work.cmp, w.cmp);
        }
        return work;
    }

    Work work_of(Entry e) const {
        if (e & kDescribed) {
            const Description &d = described_[e >> 1];
            return Work{uncoded(d.hash), uncoded(d.cmp)};
        }
        PyObject *obj = reinterpret_cast<PyObject *>(e & ~kDepthBits);
        return PyTuple_CheckExact(obj) ? small_tuple_work(obj) : scalar_work(obj);
    }

    // The items of the small tuple `t`, and of the tuples among them to the bottom, counted until
    // they pass `most`.
    static size_t tuple_items(PyObject *t, size_t most) {
        size_t items = static_cast<size_t>(PyTuple_GET_SIZE(t));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t) && items <= most; ++i) {
            PyObject *item = PyTuple_GET_ITEM(t, i);
            if (PyTuple_CheckExact(item)) items += tuple_items(item, most - items);
        }
        return items;
    }

    // Whether the tuple to be made of the entries from `from` on, nesting `depth` deep, is small
    // (see Entry).
    bool small_tuple(size_t from, uint32_t depth) const {
        size_t items = stack_.size() - from;
        if (items > kSmallTuple || depth > kPlainDepth) return false;
        for (size_t i = from; i < stack_.size(); ++i) {
            const Entry e = stack_[i];
            if (e & kDescribed) return false;
            PyObject *obj = obj_of(e);
            if (PyTuple_CheckExact(obj)) items += tuple_items(obj, kSmallTuple - items);
            if (items > kSmallTuple) return false;
        }
        return true;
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

    // Puts the value of `key` into the dictionary, set or new frozenset `container` (under `value` for
    // a dictionary). The work is counted before it is done: hashing the key (here, and again in a
    // set) and comparing it with each entry of equal hash. Returns whether the container grew; `work`
    // and `compared` tell the key's work and the entries of equal hash it was compared with.
    bool insert(PyObject *container, Entry key, PyObject *value, Work *work = nullptr, uint64_t *compared = nullptr) {
        PyObject *k = plain(key);
        const Work w = work_of(key);
#if PY_VERSION_HEX < 0x030D0000
        const uint64_t hashings = value ? 1 : 2;  // a dictionary is given the hash made here
#else
        const uint64_t hashings = 2;
#endif
        spend(work_product(hashings, w.hash));
        const Py_hash_t hash = PyObject_Hash(k);
        if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t before = value ? PyDict_GET_SIZE(container) : PySet_GET_SIZE(container);
        uint64_t same = 0;
        if (before > 0) {
            same = equal_hashes(container, hash);
            spend(work_product(same, work_sum(kCompareSteps, w.cmp)));
        }
#if PY_VERSION_HEX < 0x030D0000
        const int set = value ? _PyDict_SetItem_KnownHash(container, k, value, hash) : PySet_Add(container, k);
#else
        const int set = value ? PyDict_SetItem(container, k, value) : PySet_Add(container, k);
#endif
        if (set < 0) throw py::error_already_set();
        if (work) *work = w;
        if (compared) *compared = same;
        return (value ? PyDict_GET_SIZE(container) : PySet_GET_SIZE(container)) > before;
    }

    // ---- the stack, its marks and the memo ----

    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // Refuses the opcode unless `n` items lie above the last mark.
    void need(size_t n) const {
        if (stack_.size() < fence() + n) fail("unpickling stack underflow");
    }

    // The top entry, taken off the stack: the caller drops it.
    Entry pop() {
        need(1);
        const Entry e = stack_.back();
        stack_.pop_back();
        return e;
    }

    Entry &top() {
        need(1);
        return stack_.back();
    }

    // An entry taken off the stack, dropped when it goes out of scope.
    struct Held {
        Records &reader;
        Entry entry;  // 0 once handed on
        ~Held() {
            if (entry) reader.drop(entry);
        }
    };

    // Drops the last mark and returns where the items above it begin; they stay on the stack until
    // the opcode that takes them drops them.
    size_t pop_mark() {
        if (marks_.empty()) fail("could not find MARK");
        const size_t mark = marks_.back();
        marks_.pop_back();
        return mark;
    }

    // The item right below the items from `from` on (the container they go into).
    Entry &below(size_t from) {
        if (from <= fence()) fail("unpickling stack underflow");
        return stack_[from - 1];
    }

    void drop_from(size_t from) {
        for (size_t i = from; i < stack_.size(); ++i) drop(stack_[i]);
        stack_.shrink_to(from);
    }

    void push_entry(Entry e) {
        if (stack_.size() < stack_.capacity()) {
            stack_.push_back(e);
            return;
        }
        try {
            stack_.push_back(e);
        } catch (...) {
            drop(e);
            throw;
        }
    }

    // Pushes a new reference.
    void push(PyObject *obj, uint32_t depth = 0) {
        if (!obj) throw py::error_already_set();
        const Entry address = reinterpret_cast<Entry>(obj);
        if ((address & (kDescribed | kDepthBits)) == 0 && depth <= kPlainDepth && stack_.size() < stack_.capacity())
            stack_.push_back(address | (Entry(depth) << 1));
        else
            push_entry(plain_entry(obj, depth));
    }
    void push(py::object obj, uint32_t depth = 0) { push(obj.release().ptr(), depth); }
    void push_borrowed(PyObject *obj) {
        Py_INCREF(obj);
        push(obj);
    }

    // The value of an entry that goes into a value: the admitted globals may only be called.
    PyObject *plain(Entry e) const {
        PyObject *obj = obj_of(e);
        if (obj == encode_marker()) fail("_codecs.encode may only be called, not held as a value");
        if (obj == bytes_marker()) fail("bytes may only be called, not held as a value");
        return obj;
    }

    // The depth of a container holding an item of `depth`.
    static uint32_t around(uint32_t current, uint32_t depth) {
        const uint32_t d = std::max(current, depth + 1);
        if (d > kMaxDepth) fail("the values nest deeper than " + std::to_string(kMaxDepth) + " levels");
        return d;
    }

    // The depth of a new container of the items from `from` on.
    uint32_t depth_from(size_t from) const {
        uint32_t d = 1;
        for (size_t i = from; i < stack_.size(); ++i) {
            plain(stack_[i]);
            d = around(d, depth_of(stack_[i]));
        }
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

    // Whether `obj` is a list, tuple or dictionary of at most kSmallTuple items (keys and values),
    // none of them a container: walked wherever it is met, it costs no more than the entries of the
    // containers that hold it.
    static bool small_leaf(PyObject *obj) {
        if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            const bool list = PyList_CheckExact(obj);
            const Py_ssize_t n = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
            if (n > static_cast<Py_ssize_t>(kSmallTuple)) return false;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (is_container(list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i))) return false;
            return true;
        }
        if (PyDict_CheckExact(obj)) {
            if (PyDict_GET_SIZE(obj) > static_cast<Py_ssize_t>(kSmallTuple / 2)) return false;
            Py_ssize_t at = 0;
            PyObject *key, *value;
            while (PyDict_Next(obj, &at, &key, &value))
                if (is_container(key) || is_container(value)) return false;
            return true;
        }
        return false;
    }

    // Refuses `root` when it nests deeper than kMaxDepth as it was built. The depths kept with the
    // entries do not tell: a list taken from the memo and grown holds more than the containers it went
    // into before count with, and a value can hold itself. Walked without recursion, once the record's
    // stack and memo are dropped: a container that nothing else holds now (one reference) is met once,
    // a small one of scalars (see small_leaf) is looked over wherever it is met, and each of the
    // others is walked once however often it is met, its depth kept in a map (and the last one found
    // there beside it, for a value that holds one container many times).
    static void check_built_depth(PyObject *root) {
        if (!is_container(root)) return;
        constexpr uint32_t kOpen = 0;  // on the path being walked
        IndexMap depth;  // of the containers held in several places, as kept(depth)
        auto kept = [](uint32_t d) -> Entry { return (Entry(d) << 1) | 1; };  // never an empty or gone place
        auto key = [](PyObject *obj) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj)); };
        PyObject *last = nullptr;
        uint32_t last_depth = 0;
        std::vector<Walked> path;
        const std::string too_deep = "the values nest deeper than " + std::to_string(kMaxDepth) + " levels";
        auto enter = [&](PyObject *obj) {
            if (path.size() >= kMaxDepth) fail(too_deep);
            if (Py_REFCNT(obj) > 1) {
                bool added;
                depth.place(key(obj), &added) = kept(kOpen);
            }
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
                if (item == last) {
                    if (path.size() + last_depth > kMaxDepth) fail(too_deep);
                    w.deepest = std::max(w.deepest, last_depth);
                    continue;
                }
                if (Py_REFCNT(item) > 1) {
                    if (small_leaf(item)) {
                        if (path.size() + 1 > kMaxDepth) fail(too_deep);
                        w.deepest = std::max(w.deepest, uint32_t(1));
                        continue;
                    }
                    if (const Entry *found = depth.find(key(item))) {
                        const uint32_t d = static_cast<uint32_t>(*found >> 1);
                        if (d == kOpen) fail(too_deep + ": a value holds itself");
                        if (path.size() + d > kMaxDepth) fail(too_deep);
                        w.deepest = std::max(w.deepest, d);
                        last = item;
                        last_depth = d;
                        continue;
                    }
                }
                enter(item);
                continue;
            }
            const uint32_t d = w.deepest + 1;
            if (Py_REFCNT(w.obj) > 1)
                if (Entry *found = depth.find(key(w.obj))) *found = kept(d);
            path.pop_back();
            if (!path.empty()) path.back().deepest = std::max(path.back().deepest, d);
        }
    }

    // Moves the values of the entries from `from` on into the new list or tuple `seq` (whose items
    // they fill, in order), and drops the entries.
    void move_items(PyObject *seq, size_t from) {
        const bool list = PyList_CheckExact(seq);
        for (size_t i = from; i < stack_.size(); ++i) {
            PyObject *item = take_reference(stack_[i]);
            if (list) PyList_SET_ITEM(seq, static_cast<Py_ssize_t>(i - from), item);
            else PyTuple_SET_ITEM(seq, static_cast<Py_ssize_t>(i - from), item);
        }
        stack_.shrink_to(from);
    }

    // A tuple of the items from `from` on, which replaces them. Its hash is made afresh from its items'
    // each time, and it compares item by item.
    void push_tuple(size_t from) {
        const uint32_t d = depth_from(from);
        const size_t n = stack_.size() - from;
        const bool small = small_tuple(from, d);  // its work told by the tuple itself, later
        Work work;
        if (!small) {
            for (size_t i = from; i < stack_.size(); ++i) {
                const Work item = work_of(stack_[i]);
                work.hash = work_sum(work.hash, item.hash);
                work.cmp = work_sum(work.cmp, item.cmp);
            }
        }
        PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(n));
        if (!t) throw py::error_already_set();
        move_items(t, from);
        if (small) push(t, d);
        else push_entry(describe(t, d, work));
    }

    // A frozenset of the items from `from` on, which replaces them. It keeps its hash once made;
    // comparing it looks each of its members up in the other, where the members of equal hash are
    // compared with it: for g members of one hash, g * g comparisons.
    void push_frozenset(size_t from) {
        const uint32_t d = depth_from(from);
        py::object set = tvx::checked(PyFrozenSet_New(nullptr));  // filled while no one else holds it
        uint64_t cmp = 1;
        for (size_t i = from; i < stack_.size(); ++i) {
            Work work;
            uint64_t compared = 0;
            if (insert(set.ptr(), stack_[i], nullptr, &work, &compared))
                cmp = work_sum(cmp, work_product(work_sum(1, work_product(2, compared)), work_sum(kCompareSteps, work.cmp)));
        }
        drop_from(from);
        push_entry(describe(set.release().ptr(), d, Work{1, cmp}));
    }

    // A list of the items from `from` on, which replaces them.
    void push_list(size_t from) {
        const uint32_t d = depth_from(from);
        PyObject *l = PyList_New(static_cast<Py_ssize_t>(stack_.size() - from));
        if (!l) throw py::error_already_set();
        move_items(l, from);
        push(l, d);
    }

    // Sets the pairs of items from `from` on (key, value, key, value, ...) into the dictionary held
    // by `dict`, and drops them.
    void set_pairs(Entry &dict, size_t from) {
        if ((stack_.size() - from) % 2) fail("odd number of items for SETITEMS");
        PyObject *d = obj_of(dict);
        if (!PyDict_Check(d)) fail("SETITEMS needs a dictionary");
        const uint32_t depth = around(depth_of(dict), depth_from(from) - 1);
        for (size_t i = from; i < stack_.size(); i += 2) insert(d, stack_[i], plain(stack_[i + 1]));
        drop_from(from);
        set_depth(dict, depth);
    }

    // Adds the items from `from` on to the set held by `set`, and drops them.
    void add_items(Entry &set, size_t from) {
        PyObject *s = obj_of(set);
        if (!PySet_Check(s) || PyFrozenSet_Check(s)) fail("ADDITEMS needs a set");
        const uint32_t depth = around(depth_of(set), depth_from(from) - 1);
        for (size_t i = from; i < stack_.size(); ++i) insert(s, stack_[i], nullptr);
        drop_from(from);
        set_depth(set, depth);
    }

    // Appends the items from `from` on to the list held by `list`, and drops them.
    void append_items(Entry &list, size_t from) {
        PyObject *l = obj_of(list);
        if (!PyList_Check(l)) fail("APPENDS needs a list");
        const uint32_t depth = around(depth_of(list), depth_from(from) - 1);
        for (size_t i = from; i < stack_.size(); ++i)
            if (PyList_Append(l, obj_of(stack_[i])) < 0) throw py::error_already_set();
        drop_from(from);
        set_depth(list, depth);
    }

    // A memo index written as decimal text, as the pickler writes it.
    static size_t index_text(const std::string &text) {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            fail("a memo index must be a decimal number");
        return static_cast<size_t>(std::stoull(text));
    }

    // A map of numbers to entries (of the memo at indices that the table does not hold; of the depths
    // of containers when the record ends): open addressing over the numbers mixed with the process's
    // seed, 16 bytes a place, at most half of them taken.
    class IndexMap {
    public:
        IndexMap() = default;
        IndexMap(const IndexMap &) = delete;
        IndexMap &operator=(const IndexMap &) = delete;

        bool empty() const { return used_ == 0; }
        // Whether `index` may be held: no index below the lowest ever placed is.
        bool may_hold(uint64_t index) const { return used_ != 0 && index >= lowest_; }

        Entry *find(uint64_t index) {
            if (used_ == 0) return nullptr;
            for (size_t at = home(index);; at = (at + 1) & mask()) {
                Place &p = places_[at];
                if (p.value == kEmpty) return nullptr;
                if (p.value != kGone && p.index == index) return &p.value;
            }
        }

        // The place of `index`, taken when it was free (`added` tells); its value is the caller's to set.
        Entry &place(uint64_t index, bool *added) {
            if (Entry *found = find(index)) {
                *added = false;
                return *found;
            }
            if (2 * (used_ + gone_ + 1) > places_.size()) rehash(2 * (used_ + 1));
            size_t at = home(index);
            while (places_[at].value != kEmpty && places_[at].value != kGone) at = (at + 1) & mask();
            if (places_[at].value == kGone) --gone_;
            ++used_;
            lowest_ = std::min(lowest_, index);
            *added = true;
            places_[at].index = index;
            return places_[at].value;
        }

        // Takes the entry of `index` out; 0 when there is none.
        Entry remove(uint64_t index) {
            Entry *found = find(index);
            if (!found) return 0;
            const Entry e = *found;
            *found = kGone;
            --used_;
            ++gone_;
            return e;
        }

        template <typename Drop>
        void clear(Drop &&drop) {
            for (size_t i = 0; i < places_.size(); ++i)
                if (places_[i].value != kEmpty && places_[i].value != kGone) drop(places_[i].value);
            places_.release();
            used_ = gone_ = 0;
            lowest_ = UINT64_MAX;
        }

    private:
        struct Place {
            uint64_t index;
            Entry value;
        };
        // Values that no entry takes (an entry is an even address, or odd).
        static constexpr Entry kEmpty = 0, kGone = 2;

        size_t mask() const { return places_.size() - 1; }
        size_t home(uint64_t index) const { return Mixed()(index) & mask(); }

        void rehash(size_t at_least) {
            size_t size = 16;
            while (size < at_least) size *= 2;
            Growable<Place> fresh;
            fresh.grow_to(size);
            std::memset(fresh.data(), 0, size * sizeof(Place));
            fresh.swap(places_);
            gone_ = 0;
            for (size_t i = 0; i < fresh.size(); ++i) {
                if (fresh[i].value == kEmpty || fresh[i].value == kGone) continue;
                size_t at = home(fresh[i].index);
                while (places_[at].value != kEmpty) at = (at + 1) & mask();
                places_[at] = fresh[i];
            }
        }

        Growable<Place> places_;
        size_t used_ = 0, gone_ = 0;
        uint64_t lowest_ = UINT64_MAX;
    };

    // The pickler numbers what it puts from 0 up: those indices go to the table, which holds at most
    // kMemoSpread places for each PUT read (and kMemoTableFloor more); any other index goes to the
    // map. An index found in the table is not looked for in the map.
    void put(uint64_t index) {
        const Entry e = copy(top());
        ++puts_;
        bool held;
        Entry *slot;
        if (index < memo_table_.size() || index < kMemoSpread * puts_ + kMemoTableFloor) {
            if (index >= memo_table_.size()) {
                const size_t was = memo_table_.size();
                try {
                    memo_table_.grow_to(static_cast<size_t>(index) + 1);
                } catch (...) {
                    drop(e);
                    throw;
                }
                std::memset(memo_table_.data() + was, 0, (memo_table_.size() - was) * sizeof(Entry));
            }
            slot = &memo_table_[static_cast<size_t>(index)];
            held = *slot != 0;
            if (!held && memo_map_.may_hold(index)) {
                const Entry before = memo_map_.remove(index);
                if (before) {
                    held = true;
                    drop(before);
                }
            }
        } else {
            bool added = false;
            try {
                slot = &memo_map_.place(index, &added);
            } catch (...) {
                drop(e);
                throw;
            }
            held = !added;
        }
        const Entry before = held ? *slot : 0;
        *slot = e;
        if (before) drop(before);  // a value put at this index before
        if (!held) ++memo_size_;
    }

    void get(uint64_t index) {
        Entry *found = nullptr;
        if (index < memo_table_.size() && memo_table_[static_cast<size_t>(index)])
            found = &memo_table_[static_cast<size_t>(index)];
        if (!found) {
            found = memo_map_.find(index);
            if (!found) fail("Memo value not found at index " + std::to_string(index));
        }
        push_entry(copy(*found));
    }

    // ---- opcodes ----

    static void no_nul(const std::string &text, const char *what) {
        if (text.find('\0') != std::string::npos) fail(std::string("a NUL byte in the text of ") + what);
    }

    // int(text, base), as the interpreter's readers make it.
    static py::object int_text(const std::string &text, int base) {
        py::object digits = tvx::checked(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        return tvx::checked(PyLong_FromUnicodeObject(digits.ptr(), base));
    }

    // The value of a whole number written as the pickler writes it (an optional minus and decimal
    // digits, the first of them no 0 unless it is the only one, and no "-0"), which every reader
    // reads alike; null for any other text. Up to 18 digits in a long long, more by the interpreter.
    static PyObject *plain_decimal(const std::string &text) {
        const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
        const size_t digits = text.size() - first;
        if (digits == 0 || (text[first] == '0' && (digits > 1 || first))) return nullptr;
        long long value = 0;
        for (size_t i = first; i < text.size(); ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') return nullptr;
            if (digits <= 18) value = value * 10 + (c - '0');
        }
        if (digits > 18) {
            PyObject *made = PyLong_FromString(text.c_str(), nullptr, 10);
            if (!made) throw py::error_already_set();  // more digits than the interpreter converts
            return made;
        }
        return PyLong_FromLongLong(first ? -value : value);
    }

    // Whether `text` is a sign, 0x or 0X and up to 15 hexadecimal digits: a number that strtol and
    // int(text, 0) both read whole, to the same value, which a long holds.
    static bool short_hexadecimal(const std::string &text) {
        const size_t first = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        if (text.size() < first + 3 || text.size() > first + 17 || text[first] != '0' ||
            (text[first + 1] != 'x' && text[first + 1] != 'X'))
            return false;
        for (size_t i = first + 2; i < text.size(); ++i)
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
        return sizeof(long) >= 8;
    }

    // The argument of INT, as both of the interpreter's readers read it: the pure-Python one takes
    // "00" and "01" for the booleans and anything else as int(text, 0); the C one reads the text
    // with the C library's strtol (base 0: a leading 0 makes it octal, and a text of two characters
    // that reads as 0 or 1 is a boolean) and, where strtol does not take all of it, as int(text, 0).
    static py::object int_argument(const std::string &text) {
        no_nul(text, "an INT");
        if (text == "01") return py::bool_(true);
        if (text == "00") return py::bool_(false);
        if (PyObject *value = plain_decimal(text)) return py::reinterpret_steal<py::object>(value);
        if (short_hexadecimal(text)) return tvx::checked(PyLong_FromLong(std::strtol(text.c_str(), nullptr, 16)));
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

    // The argument of LONG (without its "L"), as int(text, 0).
    static py::object long_argument(const std::string &text) {
        if (PyObject *value = plain_decimal(text)) return py::reinterpret_steal<py::object>(value);
        return int_text(text, 0);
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
        Held args{*this, pop()};
        Entry &callable = top();
        PyObject *a = obj_of(args.entry);
        PyObject *called = obj_of(callable);
        PyObject *result;
        if (called == bytes_marker()) {
            if (!PyTuple_CheckExact(a) || PyTuple_GET_SIZE(a) != 0) fail("bytes may only be called with no arguments");
            result = PyBytes_FromStringAndSize(nullptr, 0);
        } else {
            if (called != encode_marker()) fail("only _codecs.encode and bytes may be called by a bundle");
            if (!PyTuple_CheckExact(a) || PyTuple_GET_SIZE(a) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(a, 0)) ||
                !PyUnicode_Check(PyTuple_GET_ITEM(a, 1)) ||
                PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(a, 1), "latin1") != 0)
                fail("_codecs.encode may only turn a text into bytes with \"latin1\"");
            PyObject *text = PyTuple_GET_ITEM(a, 0);
            const uint64_t n = static_cast<uint64_t>(PyUnicode_GET_LENGTH(text));
            if (n > encode_budget_) fail("_codecs.encode would make more bytes than the file holds");
            encode_budget_ -= n;
            result = PyUnicode_AsLatin1String(text);
        }
        if (!result) throw py::error_already_set();
        const Entry made = plain_entry(result);
        drop(std::exchange(callable, made));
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
                need(1);
                plain(stack_.back());
                py::object result = py::reinterpret_steal<py::object>(take_reference(stack_.back()));
                stack_.pop_back();
                release_record();
                check_built_depth(result.ptr());
                return result;
            }
            case '0':  // POP: an item, or the mark right below the top
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else drop(pop());
                break;
            case '1': drop_from(pop_mark()); break;  // POP_MARK
            case '2': push_entry(copy(top())); break;  // DUP
            case 'N': push_borrowed(Py_None); break;
            case 0x88: push_borrowed(Py_True); break;  // NEWTRUE
            case 0x89: push_borrowed(Py_False); break;  // NEWFALSE
            case 'I': push(int_argument(line())); break;  // INT; protocol 0 writes True and False as 01 and 00
            case 'L': {  // LONG
                std::string text = line();
                if (!text.empty() && text.back() == 'L') text.pop_back();
                push(long_argument(text));
                break;
            }
            case 'J': push(PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(little(4))))); break;  // BININT
            case 'K': push(PyLong_FromLong(byte())); break;  // BININT1
            case 'M': push(PyLong_FromLong(static_cast<long>(little(2)))); break;  // BININT2
            case 0x8a:  // LONG1
            case 0x8b: {  // LONG4
                uint64_t n = op == 0x8a ? byte() : little(4);
                if (op == 0x8b && static_cast<int32_t>(static_cast<uint32_t>(n)) < 0)
                    fail("LONG pickle has negative byte count");
                push(little_signed(length(n)));
                break;
            }
            case 'F': push(float_argument(line())); break;  // FLOAT
            case 'G': {  // BINFLOAT, big-endian IEEE 754
                const auto *p = reinterpret_cast<const unsigned char *>(take(8));
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
                double value;
                std::memcpy(&value, &bits, sizeof value);
                push(PyFloat_FromDouble(value));
                break;
            }
            case 'S': {  // STRING: a quoted, escaped text of protocol 0, decoded as ASCII
                std::string text = line();
                if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"'))
                    fail("the STRING opcode argument must be quoted");
                // what codecs.escape_decode makes of it, as the readers decode it
                py::object decoded = tvx::checked(
                    PyBytes_DecodeEscape(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2), nullptr, 0, nullptr));
                push(PyUnicode_FromEncodedObject(decoded.ptr(), "ascii", "strict"));
                break;
            }
            case 'T':  // BINSTRING
            case 'U': {  // SHORT_BINSTRING
                uint64_t n = op == 'U' ? byte() : little(4);
                if (op == 'T' && static_cast<int32_t>(static_cast<uint32_t>(n)) < 0)
                    fail("BINSTRING pickle has negative byte count");
                py::object raw = bytes(length(n));
                push(PyUnicode_FromEncodedObject(raw.ptr(), "ascii", "strict"));
                break;
            }
            case 'V': {  // UNICODE
                const std::string text = line();
                push(PyUnicode_DecodeRawUnicodeEscape(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                break;
            }
            case 'X': push(utf8(length(little(4)))); break;  // BINUNICODE
            case 0x8c: push(utf8(length(byte()))); break;  // SHORT_BINUNICODE
            case 0x8d: push(utf8(length(little(8)))); break;  // BINUNICODE8
            case 'B': push(bytes(length(little(4)))); break;  // BINBYTES
            case 'C': push(bytes(length(byte()))); break;  // SHORT_BINBYTES
            case 0x8e: push(bytes(length(little(8)))); break;  // BINBYTES8
            case 0x96: push(bytearray(length(little(8)))); break;  // BYTEARRAY8
            case ')': push(PyTuple_New(0), 1); break;  // EMPTY_TUPLE
            case 't': push_tuple(pop_mark()); break;  // TUPLE
            case 0x85:  // TUPLE1
            case 0x86:  // TUPLE2
            case 0x87: {  // TUPLE3
                const size_t n = op - 0x84;
                need(n);
                push_tuple(stack_.size() - n);
                break;
            }
            case ']': push(PyList_New(0), 1); break;  // EMPTY_LIST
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
            case '}': push(PyDict_New(), 1); break;  // EMPTY_DICT
            case 'd': {  // DICT
                const size_t from = pop_mark();
                PyObject *made = PyDict_New();
                if (!made) throw py::error_already_set();
                Held dict{*this, plain_entry(made, 1)};
                set_pairs(dict.entry, from);
                push_entry(std::exchange(dict.entry, 0));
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
            case 0x8f: push(PySet_New(nullptr), 1); break;  // EMPTY_SET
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
                if (module == "_codecs" && name == "encode") push_borrowed(encode_marker());
                // The module of bytes under its name of protocols 0 to 2, which the readers map only there.
                else if (name == "bytes" && (module == "builtins" || (module == "__builtin__" && proto_ < 3)))
                    push_borrowed(bytes_marker());
                else refuse(module, name);
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                Held name{*this, pop()};
                Held module{*this, pop()};
                if (!PyUnicode_Check(obj_of(name.entry)) || !PyUnicode_Check(obj_of(module.entry)))
                    fail("STACK_GLOBAL requires str");
                refuse(text_of(obj_of(module.entry)), text_of(obj_of(name.entry)));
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
                if (!PyBytes_Check(obj_of(top()))) fail("READONLY_BUFFER applies to byte strings only");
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
    Growable<Entry> stack_;
    Growable<size_t> marks_;
    Growable<Description> described_;        // the containers that entries cannot describe
    uint32_t free_description_ = kNoDescription;  // the first place in described_ that holds nothing
    Growable<Entry> memo_table_;             // the memo at indices from 0 up; 0 where nothing is put
    IndexMap memo_map_;                      // the memo at any other index
    uint64_t memo_size_ = 0;                 // entries of the record's memo
    uint64_t puts_ = 0;                      // PUTs of the record read so far
};

Reader::Reader(py::handle file, RefusalText refusal) : records_(new Records(file, refusal)) {}

Reader::~Reader() = default;

py::object Reader::load() { return records_->load(); }

}  // namespace tarvex::frameworks::engines::engine_utils::plain_values
