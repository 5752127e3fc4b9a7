// Binary property lists, version "00": header, objects, offset table, 32-byte trailer.
//
// The writer shares nothing: every key and every value is an object of its own, numbered in
// depth-first order (a container, then its members; a dictionary's keys before its values),
// with references of the fewest bytes that hold the object count.
//
// The reader accepts what other writers produce too, shared objects included, and checks
// every range against the input. Sharing is what makes a hostile list dangerous: a few
// hundred bytes of containers that each refer twice to the next expand into billions of
// values. The reader therefore refuses a container that refers to itself, nesting beyond
// kMaxDepth, and an expansion beyond kExpansion times the input: each value read is charged
// the fewest input bytes it could have taken (its marker, one offset, one reference and its
// payload), so a list without shared objects never spends more than its own size, and one
// that shares them gets at most kExpansion copies' worth.
#include <boost/locale/encoding_utf.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "common/platform/util/wide_mb.h"
#include "server/plist_detail.h"

namespace Plist {

namespace {

constexpr char kHeader[] = "bplist00";
constexpr size_t kTrailerBytes = 32;

// The number of bytes that hold v, at least one.
int bytes_for(uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0)
        ++n;
    return n;
}

bool is_ascii(const std::string& s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

class binary_writer {
public:
    explicit binary_writer(std::vector<char>& out) : out_(out) {}

    void write(const Value& top) {
        const uint64_t objects = count(top, 1);
        ref_bytes_ = objects - 1 <= 0xFF ? 1 : objects - 1 <= 0xFFFF ? 2 : objects - 1 <= 0xFFFFFF ? 3 : 4;
        offsets_.reserve(objects);
        out_.reserve(8 + objects * (ref_bytes_ + 8));  // a reference and a small object each
        out_.assign(kHeader, kHeader + 8);
        put(top);

        const uint64_t table = out_.size();
        const int offset_bytes = bytes_for(std::max<uint64_t>(table - 8, offsets_.back()));
        out_.reserve(out_.size() + offsets_.size() * offset_bytes + kTrailerBytes);
        for (const uint64_t offset : offsets_)
            append_be(offset, offset_bytes);
        out_.insert(out_.end(), 6, '\0');
        out_.push_back(static_cast<char>(offset_bytes));
        out_.push_back(static_cast<char>(ref_bytes_));
        append_be(offsets_.size(), 8);
        append_be(0, 8);  // the top object
        append_be(table, 8);
    }

private:
    // Objects below v, v included; also refuses nesting beyond kMaxDepth before anything is
    // written.
    uint64_t count(const Value& v, int depth) {
        if (depth > kMaxDepth) detail::throw_too_deep();
        if (const auto* a = boost::any_cast<Array>(&v)) {
            uint64_t n = 1;
            for (const auto& e : *a)
                n += count(e, depth + 1);
            return n;
        }
        if (const auto* d = boost::any_cast<Dictionary>(&v)) {
            uint64_t n = 1;
            for (const auto& [key, value] : *d)
                n += 1 + count(value, depth + 1);
            return n;
        }
        return 1;
    }

    void put(const Value& v) {
        offsets_.push_back(out_.size());
        detail::visit_written(v, detail::overloaded{
                                     [&](bool b) { out_.push_back(b ? '\x09' : '\x08'); },
                                     [&](int64_t i) { put_integer(0x10, i); },
                                     [&](double d) { put_real(d); },
                                     [&](const std::string& s) { put_string(s); },
                                     [&](const Data& d) {
                                         put_count(0x40, d.size());
                                         out_.insert(out_.end(), d.begin(), d.end());
                                     },
                                     [&](const Date& d) {
                                         out_.push_back('\x33');
                                         append_be(std::bit_cast<uint64_t>(d.reference_seconds()), 8);
                                     },
                                     [&](const Array& a) { put_array(a); },
                                     [&](const Dictionary& d) { put_dictionary(d); },
                                 });
    }

    void put_integer(int marker_base, int64_t v) {
        const auto u = static_cast<uint64_t>(v);
        const int width = v < 0 || u > 0xFFFFFFFF ? 8 : u > 0xFFFF ? 4 : u > 0xFF ? 2 : 1;
        out_.push_back(static_cast<char>(marker_base | std::countr_zero(unsigned(width))));
        append_be(u, width);
    }

    void put_real(double d) {
        if (d == 0.0 && !std::signbit(d)) {
            out_.insert(out_.end(), {'\x22', 0, 0, 0, 0});
            return;
        }
        out_.push_back('\x23');
        append_be(std::bit_cast<uint64_t>(d), 8);
    }

    // A string is written as exactly its characters: one byte each when all are ASCII, else
    // as its UTF-16 units, with no terminator and no limit on the length.
    void put_string(const std::string& s) {
        if (is_ascii(s)) {
            put_count(0x50, s.size());
            out_.insert(out_.end(), s.begin(), s.end());
            return;
        }
        tvn::utf8_to_utf16(s, units_);
        put_count(0x60, units_.size());
        const size_t at = out_.size();
        out_.resize(at + 2 * units_.size());
        char* p = out_.data() + at;
        for (const char16_t u : units_) {
            *p++ = static_cast<char>(u >> 8);
            *p++ = static_cast<char>(u);
        }
    }

    void put_count(int marker, uint64_t n) {
        if (n < 15) {
            out_.push_back(static_cast<char>(marker | n));
        } else {
            out_.push_back(static_cast<char>(marker | 0x0F));
            put_integer(0x10, static_cast<int64_t>(n));
        }
    }

    // References are filled in as each member is placed, since a member's number is the
    // count of objects placed before it.
    void put_array(const Array& a) {
        put_count(0xA0, a.size());
        size_t slot = reserve_refs(a.size());
        for (const auto& e : a) {
            fill_ref(slot);
            slot += ref_bytes_;
            put(e);
        }
    }

    void put_dictionary(const Dictionary& d) {
        put_count(0xD0, d.size());
        size_t slot = reserve_refs(2 * d.size());
        for (const auto& entry : d) {
            fill_ref(slot);
            slot += ref_bytes_;
            offsets_.push_back(out_.size());
            put_string(entry.first);
        }
        for (const auto& entry : d) {
            fill_ref(slot);
            slot += ref_bytes_;
            put(entry.second);
        }
    }

    size_t reserve_refs(size_t n) {
        const size_t at = out_.size();
        out_.resize(at + n * ref_bytes_);
        return at;
    }

    void fill_ref(size_t slot) {
        uint64_t number = offsets_.size();
        for (int i = ref_bytes_ - 1; i >= 0; --i, number >>= 8)
            out_[slot + i] = static_cast<char>(number);
    }

    void append_be(uint64_t v, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
            out_.push_back(static_cast<char>(v >> shift));
    }

    std::vector<char>& out_;
    std::vector<uint64_t> offsets_;
    std::u16string units_;
    int ref_bytes_ = 1;
};

[[noreturn]] void out_of_bounds() {
    throw Error("Out of bounds getRange");
}

class binary_reader {
public:
    binary_reader(const uint8_t* data, size_t size) : data_(data) {
        if (size < 8 + kTrailerBytes) out_of_bounds();
        const uint8_t* trailer = data + size - kTrailerBytes;
        offset_bytes_ = trailer[6];
        ref_bytes_ = trailer[7];
        table_ = be(trailer + 24, 8);
        const uint64_t table_end = size - kTrailerBytes;
        if (table_ > table_end) out_of_bounds();
        if (offset_bytes_ == 0) throw Error("Plist: offset width is zero");
        entries_ = (table_end - table_) / offset_bytes_;
        value_cost_ = 1 + static_cast<uint64_t>(offset_bytes_) + static_cast<uint64_t>(ref_bytes_);
        budget_ = kExpansion * static_cast<uint64_t>(size);
    }

    Value read_top() { return read(0, 1); }

private:
    static constexpr uint64_t kExpansion = 4;

    Value read(uint64_t number, int depth) {
        if (depth > kMaxDepth) detail::throw_too_deep();
        const uint64_t at = offset_of(number);
        const uint8_t marker = data_[at];
        const int low = marker & 0x0F;
        charge(0);
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x08) return false;
                if (marker == 0x09) return true;
                if (marker == 0x00) throw Error("Plist: null byte encountered, unsure how to parse");
                if (marker == 0x0F) throw Error("Plist: fill byte encountered, unsure how to parse");
                throw Error(std::string("Plist: unknown header ") + static_cast<char>(marker));
            case 0x1:
                return integer_at(at + 1, uint64_t{1} << low);
            case 0x2:
                return real_at(at + 1, uint64_t{1} << low);
            case 0x3: {
                Date date;
                date.set_reference_seconds(std::bit_cast<double>(be(range(at + 1, 8), 8)));
                return date;
            }
            case 0x4: {
                const uint64_t n = count_at(at, low);
                const auto* p = range(payload_, n);
                charge(n);
                return Data(p, p + n);
            }
            case 0x5:
            case 0x6:
                return string_at(at, marker);
            case 0xA:
                return array_at(number, at, low, depth);
            case 0xD:
                return dictionary_at(number, at, low, depth);
            default:
                throw Error("This type is not supported");
        }
    }

    Value array_at(uint64_t number, uint64_t at, int low, int depth) {
        const uint64_t n = count_at(at, low);
        if (ref_bytes_ == 0) return Array();
        const uint8_t* refs = range(payload_, n * ref_bytes_);
        enter(number);
        Array a;
        a.reserve(n);
        for (uint64_t i = 0; i < n; ++i)
            a.push_back(read(ref(refs, i), depth + 1));
        leave(number);
        return a;
    }

    Value dictionary_at(uint64_t number, uint64_t at, int low, int depth) {
        const uint64_t n = count_at(at, low);
        if (ref_bytes_ == 0) return Dictionary();
        const uint8_t* refs = range(payload_, 2 * n * ref_bytes_);
        enter(number);
        Dictionary d;
        for (uint64_t j = 0; j < n; ++j) {
            const uint64_t key_at = offset_of(ref(refs, j));
            const uint8_t key_marker = data_[key_at];
            if (key_marker >> 4 != 0x5 && key_marker >> 4 != 0x6)
                throw Error("Error parsing dictionary.  Key can't be parsed as a string");
            charge(0);
            std::string key = string_at(key_at, key_marker);
            d.insert_or_assign(std::move(key), read(ref(refs, n + j), depth + 1));
        }
        leave(number);
        return d;
    }

    std::string string_at(uint64_t at, uint8_t marker) {
        const uint64_t n = count_at(at, marker & 0x0F);
        if (marker >> 4 == 0x5) {
            const auto* p = range(payload_, n);
            charge(n);
            return std::string(reinterpret_cast<const char*>(p), n);
        }
        const auto* p = range(payload_, 2 * n);
        charge(2 * n);
        std::u16string units(n, u'\0');
        for (auto& u : units) {
            u = static_cast<char16_t>(p[0] << 8 | p[1]);
            p += 2;
        }
        return boost::locale::conv::utf_to_utf<char>(units.data(), units.data() + n,
                                                     boost::locale::conv::stop);
    }

    // 1, 2 and 4 bytes are unsigned, 8 signed; a wider integer gives its low 8 bytes.
    int64_t integer_at(uint64_t at, uint64_t width) {
        const uint8_t* p = range(at, width);
        if (width > 8) p += width - 8;
        return static_cast<int64_t>(be(p, std::min<uint64_t>(width, 8)));
    }

    // 4 bytes are a single, 8 a double; other widths are the bits of a double, narrower
    // ones zero-extended, wider ones cut to their low 8 bytes.
    double real_at(uint64_t at, uint64_t width) {
        const uint8_t* p = range(at, width);
        if (width == 4) return std::bit_cast<float>(static_cast<uint32_t>(be(p, 4)));
        if (width > 8) p += width - 8;
        return std::bit_cast<double>(be(p, std::min<uint64_t>(width, 8)));
    }

    // The element count of the object whose marker is at `at`; sets payload_ to the first
    // byte after it.
    uint64_t count_at(uint64_t at, int low) {
        if (low != 0x0F) {
            payload_ = at + 1;
            return static_cast<uint64_t>(low);
        }
        const uint64_t width = uint64_t{1} << (*range(at + 1, 1) & 0x0F);
        const auto n = static_cast<int32_t>(static_cast<uint32_t>(integer_at(at + 2, width)));
        if (n < 0) out_of_bounds();
        payload_ = at + 2 + width;
        return static_cast<uint64_t>(n);
    }

    // The offset of an object's marker, which must lie among the object bytes.
    uint64_t offset_of(uint64_t number) {
        if (number >= entries_) out_of_bounds();
        const uint8_t* entry = data_ + table_ + number * offset_bytes_;
        const int width = std::min(offset_bytes_, 4);
        const uint64_t offset = be(entry + offset_bytes_ - width, width);
        if (offset >= table_) out_of_bounds();
        return offset;
    }

    uint64_t ref(const uint8_t* refs, uint64_t i) const {
        const uint8_t* p = refs + i * ref_bytes_;
        const int width = std::min(ref_bytes_, 4);
        return be(p + ref_bytes_ - width, width);
    }

    // Bytes [at, at + n) of the object bytes.
    const uint8_t* range(uint64_t at, uint64_t n) const {
        if (at > table_ || n > table_ - at) out_of_bounds();
        return data_ + at;
    }

    void enter(uint64_t number) {
        if (on_path_.empty()) on_path_.resize(entries_);
        if (on_path_[number]) throw Error("Plist: object refers to itself");
        on_path_[number] = 1;
    }
    void leave(uint64_t number) { on_path_[number] = 0; }

    void charge(uint64_t payload) {
        const uint64_t cost = value_cost_ + payload;
        if (cost > budget_) throw Error("Plist: shared objects expand beyond the size limit");
        budget_ -= cost;
    }

    static uint64_t be(const uint8_t* p, uint64_t width) {
        uint64_t v = 0;
        for (uint64_t i = 0; i < width; ++i)
            v = v << 8 | p[i];
        return v;
    }

    const uint8_t* data_;
    uint64_t table_ = 0;
    uint64_t entries_ = 0;
    int offset_bytes_ = 0;
    int ref_bytes_ = 0;
    uint64_t payload_ = 0;
    uint64_t value_cost_ = 0;
    uint64_t budget_ = 0;
    std::vector<uint8_t> on_path_;
};

}  // namespace

void write_binary(std::vector<char>& out, const Value& value) {
    std::vector<char> bytes;
    binary_writer(bytes).write(value);
    out.swap(bytes);
}

namespace detail {

void read_binary(const char* bytes, size_t size, Value& out) {
    out = binary_reader(reinterpret_cast<const uint8_t*>(bytes), size).read_top();
}

}  // namespace detail

}  // namespace Plist
