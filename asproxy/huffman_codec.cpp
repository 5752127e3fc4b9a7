/*
 * Turns bytes into a self-describing Huffman stream and back. The encoder counts the byte values,
 * lets HuffBuildCodes merge them into a tree and read each code off it, then writes the header,
 * the table and the packed bits. The decoder rebuilds a tree from the table, entry by entry, and
 * walks it from the root for each output byte, so it does not need to know how the encoder broke
 * ties. The file forms load the whole input, then run the same paths.
 */
#include "asproxy/huffman_codec.h"

#include <algorithm>
#include <bit>

#include "common/platform/util/byte_order.h"

namespace Corvane {

static_assert(std::endian::native == std::endian::little, "ByteStream reverses to big-endian");

namespace {

// Index 0 is a real node, the root of a DecodeTree, so absence needs a negative value.
constexpr int32_t kNone = -1;

// Links are indexes because a growing vector moves its nodes. count and parent serve the encoder
// alone; 64 bits hold the sum of 256 32-bit counts.
struct Node {
    uint64_t count = 0;
    int32_t child[2] = {kNone, kNone};
    int32_t parent = kNone;
    bool leaf = false;
    uint8_t symbol = 0;
};

// Appends bits least significant first.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>* out) : m_out(out) {}
    void Put(bool bit) {
        // A byte is added when its first bit comes, so no bits means no bytes and unused high bits
        // stay 0. The bits 1, 0, 1 give 0x05. Nothing else may append to the vector until the last
        // bit is in.
        if (m_used == 0) m_out->push_back(0);
        if (bit) m_out->back() = static_cast<uint8_t>(m_out->back() | (1u << m_used));
        m_used = (m_used + 1) % 8;
    }

private:
    std::vector<uint8_t>* m_out;
    unsigned m_used = 0;
};

// A code tree read from a table: internal nodes made on the way, leaves at a code's end.
class DecodeTree {
public:
    DecodeTree() { m_nodes.emplace_back(); }
    // False for a code that runs through a leaf.
    bool Add(uint8_t symbol, const uint8_t* code, uint32_t bits) {
        int32_t at = 0;
        for (uint32_t i = 0; i < bits; ++i) {
            // Tested before each step, so a code may not continue past a shorter one: after 0, the
            // code 01 is refused. A code ending on a node that exists already is accepted and adds
            // nothing.
            if (m_nodes[static_cast<size_t>(at)].leaf) return false;
            const int bit = HuffGetBit(code, i) ? 1 : 0;
            int32_t next = m_nodes[static_cast<size_t>(at)].child[bit];
            if (next == kNone) {
                next = static_cast<int32_t>(m_nodes.size());
                m_nodes.emplace_back();
                m_nodes[static_cast<size_t>(at)].child[bit] = next;
                if (i + 1 == bits) {
                    m_nodes.back().leaf = true;
                    m_nodes.back().symbol = symbol;
                }
            }
            at = next;
        }
        // A 0-bit code: the tree is that one leaf, unless it has branches already.
        if (bits == 0 && !m_nodes[0].leaf && m_nodes[0].child[0] == kNone && m_nodes[0].child[1] == kNone) {
            m_nodes[0].leaf = true;
            m_nodes[0].symbol = symbol;
        }
        return true;
    }
    // Emits up to `symbols` bytes from the bits; false on a missing branch.
    bool Decode(const uint8_t* data, uint64_t bytes, uint32_t symbols, std::vector<uint8_t>* out) const {
        const uint64_t bits = bytes * 8;
        uint64_t k = 0;
        size_t at = 0;
        while (out->size() < symbols) {
            // The leaf test comes before the end-of-data test: it emits the symbol that the last
            // bit completed, and a lone root leaf emits all symbols without reading a bit.
            // Stopping at the symbol count ignores the padding bits.
            if (m_nodes[at].leaf) {
                out->push_back(m_nodes[at].symbol);
                at = 0;
                continue;
            }
            if (k == bits) break;
            const int bit = ((data[k / 8] >> (k % 8)) & 1) != 0 ? 1 : 0;
            ++k;
            const int32_t next = m_nodes[at].child[bit];
            if (next == kNone) return false;
            at = static_cast<size_t>(next);
        }
        return true;
    }

private:
    std::vector<Node> m_nodes;
};

// Header, table and data of a stream. `strict`: the header and table must end before the
// last byte, as the buffer form asks.
int Decode(const uint8_t* input, uint64_t length, bool strict, std::vector<uint8_t>* out) {
    out->clear();
    uint64_t at = 0;
    // With strict, at least one byte must follow each read: an 8-byte input fails at the header,
    // while the file form can take it as an empty stream.
    const auto readable = [&](uint64_t n) { return strict ? at + n < length : at + n <= length; };
    if (input == nullptr || !readable(8)) return 1;
    const uint32_t entries = tvn::load_be32(input);
    const uint32_t symbols = tvn::load_be32(input + 4);
    at = 8;
    // Checked before anything is built, so the header cannot ask for more than 256 entries or 1
    // MiB of output.
    if (entries > 256 || symbols > kHuffMaxDecodedBytes) return 1;
    DecodeTree tree;
    for (uint32_t i = 0; i < entries; ++i) {
        if (!readable(2)) return 1;
        const uint8_t symbol = input[at];
        const uint8_t bits = input[at + 1];
        at += 2;
        const uint32_t codeBytes = HuffBytesForBits(bits);
        if (codeBytes > 0 && !readable(codeBytes)) return 1;
        if (!tree.Add(symbol, input + at, bits)) return 1;
        at += codeBytes;
    }
    if (!tree.Decode(input + at, length - at, symbols, out)) {
        out->clear();
        return 1;
    }
    return 0;
}

bool ReadWholeFile(std::FILE* input, std::vector<uint8_t>* out) {
    if (input == nullptr) return false;
    uint8_t chunk[1 << 14];
    size_t n;
    // fread gives 0 at the end as well as on an error; ferror below tells them apart.
    while ((n = std::fread(chunk, 1, sizeof chunk, input)) > 0)
        out->insert(out->end(), chunk, chunk + n);
    return std::ferror(input) == 0;
}

// The flush brings out a write error that buffering would hide until the file is closed.
bool WriteWhole(std::FILE* output, const std::vector<uint8_t>& bytes) {
    return output != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size() &&
           std::fflush(output) == 0;
}

}  // namespace

bool HuffBuildCodes(const uint32_t (&counts)[256], HuffCode (&codes)[256], bool (&present)[256]) {
    std::vector<Node> nodes;
    nodes.reserve(511);
    std::vector<int32_t> sorted;  // the occupied slots, by ascending count
    sorted.reserve(256);
    for (int value = 0; value < 256; ++value) {
        codes[value] = {};
        present[value] = counts[value] != 0;
        if (!present[value]) continue;
        Node leaf;
        leaf.count = counts[value];
        leaf.leaf = true;
        leaf.symbol = static_cast<uint8_t>(value);
        sorted.push_back(static_cast<int32_t>(nodes.size()));
        nodes.push_back(leaf);
    }
    if (sorted.empty()) return false;
    const auto by_count = [&nodes](int32_t a, int32_t b) {
        return nodes[static_cast<size_t>(a)].count < nodes[static_cast<size_t>(b)].count;
    };
    // Leaves start in byte order and the sort is stable, so equal counts keep that order and the
    // same input always gives the same stream.
    std::stable_sort(sorted.begin(), sorted.end(), by_count);
    // Counts a 1, b 2, c 3: a and b merge to 3, which goes before c, and the root gets that pair
    // as branch 0. The codes are a 00, b 01, c 1.
    while (sorted.size() > 1) {
        Node inner;
        inner.count = nodes[static_cast<size_t>(sorted[0])].count + nodes[static_cast<size_t>(sorted[1])].count;
        inner.child[0] = sorted[0];
        inner.child[1] = sorted[1];
        const auto index = static_cast<int32_t>(nodes.size());
        nodes[static_cast<size_t>(sorted[0])].parent = index;
        nodes[static_cast<size_t>(sorted[1])].parent = index;
        nodes.push_back(inner);
        // The rest stays sorted: the merged node goes before the first that is not smaller,
        // where a stable sort of it in slot 0 would put it.
        sorted.erase(sorted.begin(), sorted.begin() + 2);
        sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), index, by_count), index);
    }
    // Each leaf's path climbed to the root, then reversed: bit 0 is the root's branch.
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].leaf) continue;
        // 256 leaves nest at most 255 deep, which fits the array and the 8-bit length. A lone leaf
        // has no parent and keeps length 0.
        uint8_t path[256];
        unsigned length = 0;
        for (size_t at = i; nodes[at].parent != kNone; at = static_cast<size_t>(nodes[at].parent))
            path[length++] = nodes[static_cast<size_t>(nodes[at].parent)].child[1] == static_cast<int32_t>(at) ? 1 : 0;
        HuffCode& code = codes[nodes[i].symbol];
        code.length = static_cast<uint8_t>(length);
        for (unsigned b = 0; b < length; ++b)
            if (path[length - 1 - b] != 0) code.bits[b / 8] = static_cast<uint8_t>(code.bits[b / 8] | (1u << (b % 8)));
    }
    return true;
}

int HuffEncodeBuffer(const uint8_t* input, uint32_t length, std::vector<uint8_t>* out) {
    if (out == nullptr || (input == nullptr && length != 0)) return 1;
    out->clear();
    uint32_t counts[256] = {};
    for (uint32_t i = 0; i < length; ++i)
        ++counts[input[i]];
    HuffCode codes[256];
    bool present[256];
    // False means empty input; no value is present then and the stream is just the header with two
    // zeros.
    HuffBuildCodes(counts, codes, present);
    uint32_t entries = 0;
    for (const bool p : present)
        entries += p ? 1 : 0;
    // For aab the counts make b 0 and a 1. The stream is 2 and 3 as header, then 61 01 01 and 62
    // 01 00, then the bits 1, 1, 0 as 03: 15 bytes.
    try {
        uint8_t header[8];
        tvn::store_be(header, entries);
        tvn::store_be(header + 4, length);
        out->insert(out->end(), header, header + 8);
        for (int value = 0; value < 256; ++value) {
            if (!present[value]) continue;
            out->push_back(static_cast<uint8_t>(value));
            out->push_back(codes[value].length);
            out->insert(out->end(), codes[value].bits, codes[value].bits + HuffBytesForBits(codes[value].length));
        }
        BitWriter writer(out);
        for (uint32_t i = 0; i < length; ++i) {
            const HuffCode& code = codes[input[i]];
            for (unsigned b = 0; b < code.length; ++b)
                writer.Put(HuffGetBit(code.bits, b));
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return 1;
    }
    return 0;
}

int HuffDecodeBuffer(const uint8_t* input, uint32_t length, std::vector<uint8_t>* out) {
    if (out == nullptr) return 1;
    return Decode(input, length, true, out);
}

int HuffEncodeFile(std::FILE* input, std::FILE* output) {
    std::vector<uint8_t> plain, coded;
    // The header stores the length in 32 bits.
    if (!ReadWholeFile(input, &plain) || plain.size() > UINT32_MAX) return 1;
    if (HuffEncodeBuffer(plain.data(), static_cast<uint32_t>(plain.size()), &coded) != 0) return 1;
    return WriteWhole(output, coded) ? 0 : 1;
}

int HuffDecodeFile(std::FILE* input, std::FILE* output) {
    std::vector<uint8_t> coded, plain;
    if (!ReadWholeFile(input, &coded) || Decode(coded.data(), coded.size(), false, &plain) != 0) return 1;
    return WriteWhole(output, plain) ? 0 : 1;
}

}  // namespace Corvane
