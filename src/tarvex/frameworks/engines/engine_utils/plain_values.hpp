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
// - each record of a file is read as a pickle.load of its own reads it: its memo starts empty and
//   MEMOIZE numbers from 0, and it cannot reach what an earlier record put;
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
// - the reader's own bookkeeping stays small beside the values it builds, as the interpreter's own
//   reader keeps it: 8 bytes for each item of its stack and of its memo (the table of the memo
//   holds at most kMemoSpread places for each PUT, and an index far from the others takes up to 64
//   bytes in the map), 16 more for each container on the stack or in the memo whose work or depth
//   the item cannot hold (see Entry), nothing for each dictionary or set (the entries of equal hash
//   are counted by looking the key's hash up in the container itself), and, when the record ends, a
//   table of the containers that the value holds in more than one place. Its arrays grow in place
//   (realloc), so that the largest is not copied while both copies count.
// Every stream that does not read as such a bundle (an unknown opcode, a malformed argument, a stack
// that runs short, a truncated stream, a refused global) fails with pickle.UnpicklingError; a file
// that ends where a record would begin fails with EOFError, as the interpreter's reader does.
#pragma once
#include "core/pyhelpers.hpp"

#include <cstdint>
#include <memory>
#include <string>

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

// The text of the error that refuses a global named `module`.`name`.
using RefusalText = std::string (*)(const std::string &module, const std::string &name);

class Reader {
public:
    // `file` is open for reading bytes at the first record. The reader reads ahead: the records of
    // one file are read through one reader, which then owns the file's position.
    Reader(py::handle file, RefusalText refusal);
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader();

    // Reads the next record.
    py::object load();

private:
    class Records;
    std::unique_ptr<Records> records_;
};

}  // namespace tarvex::frameworks::engines::engine_utils::plain_values
