/*
 * Writes and parses an SEI payload that carries a list of rectangles, a run-length coded block
 * mask, or both, behind a four-byte tag. The writer works in two passes: Size fixes the derived
 * fields, the run codes and the exact bit count, and the write methods then emit just what was
 * counted. The parser walks the blocks with a bit budget taken from the payload size and marks
 * what arrived complete. The EndFrame methods then publish or withdraw those results for the
 * frame. Both sides share the code order function, so a change to it changes the stream format for
 * both.
 */
#include "codec/avc/krv_pic_roi_sei.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/avc/krv_sei.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr uint32_t kMalformed = 128;
// The sum is 8 + 4 * 16 + 2 * 16 + 1 + 3 + 8 = 116. Further size bytes are added in Size.
constexpr int kMaskHeaderBits = 116;  // type, values 1-4, 6, 7, section flag, 3-bit value, one size byte
constexpr int kTagMask = 246;         // allocation tag, for a debugger

int ceil_log2(int n) {
    // The bit length of n - 1 is the rounded-up logarithm: 8 gives 3 and 9 gives 4. Values up to 1
    // are caught first, because n - 1 would wrap for 0.
    return n <= 1 ? 0 : 32 - std::countl_zero(static_cast<uint32_t>(n - 1));
}

}  // namespace

int krv_roi_code_order(int dim2, int four_level_value) {
    const int k = ceil_log2(dim2);
    // For a second dimension of 40, k is 6: value 1 gets order 0, value 2 gets order 4, and other
    // values, including the -1 that the parser passes for two-level masks, get order 5.
    const int order = four_level_value == 1 ? 0 : four_level_value == 2 ? k - 2 : k - 1;
    return std::max(order, 0);  // a second dimension of 1 or 2 would give a negative order
}

void krvCPicRoiInfoSEI::SetRegions(const krvRoiRegion* table, int count) {
    const int n = std::clamp(count, 0, kMaxRegions);
    if (table != nullptr) std::copy(table, table + n, regions);
    // A negative count is stored as -1, which makes the writer leave the region block out, while 0
    // still writes a block that says there are no regions. A null table changes the count but
    // leaves the stored regions alone.
    region_count = region_count_copy = count < 0 ? -1 : n;
}

// ---- writer

std::unique_ptr<krvCPicRoiInfoSEIWriter> krvCPicRoiInfoSEIWriter::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCPicRoiInfoSEIWriter>();
}

// Fills codes_ for WriteMask and returns their total length in bits. mask_kind_ has to be set
// before the call, as it selects the two-level or the four-level form.
int krvCPicRoiInfoSEIWriter::RunCodes(const krvRoiMaskInfo& mask) {
    codes_.clear();
    const int64_t n = mask.elements ? int64_t{mask.dim1} * mask.dim2 : 0;
    const bool four = mask_kind_ != 0;
    int bits = 0;
    const auto append = [&](uint32_t v, int order) {
        // The k-th order code of v: z zeros, then the (k + z + 1)-bit value 2^(k + z) + rest.
        uint32_t c = 1u << order;
        // For v = 10 and order 2 the loop takes off 4 once, leaving 6 with one zero counted. The
        // code is then one zero and the four bits 1110 (8 + 6), five bits in all.
        int zeros = 0;
        while (v >= c) {
            v -= c;
            c <<= 1;
            ++zeros;
        }
        codes_.push_back({(1u << (order + zeros)) + v, zeros, order + zeros + 1});
        bits += 2 * zeros + order + 1;
    };
    for (int64_t at = 0; at < n;) {
        const uint8_t value = mask.elements[at];
        int64_t end = at + 1;
        while (end < n && mask.elements[end] == value)
            ++end;
        const auto length = static_cast<uint32_t>(end - at);
        // A four-level run cannot be empty, so its length is sent less one, followed by the
        // two-bit value of the next run unless the mask ends there. Two-level values simply
        // alternate, so the length alone is enough.
        if (four) {
            append(length - 1, krv_roi_code_order(mask.dim2, value));
            if (end < n) {
                codes_.push_back({mask.elements[end] & 3u, 0, 2});
                bits += 2;
            }
        } else {
            append(length, krv_roi_code_order(mask.dim2));
        }
        at = end;
    }
    return bits;
}

// Has to run before WriteRegions and WriteMask, which read the fields it derives. An error leaves
// Process before a single bit is written.
krv_result krvCPicRoiInfoSEIWriter::Size() {
    int64_t block_bits = 0;
    write_precision_ = std::max(precision, 1);
    if (region_count >= 0) {
        // At most one region is written, whatever the count, to match WriteRegions, which codes
        // only regions[0].
        written_count = std::min(region_count, kMaxRegions) != 0 ? 1 : 0;
        if (written_count != 0 && write_precision_ > 4) return KRV_ERROR(kMalformed);
        // An empty block is its type and count bytes. Otherwise four bits of precision and four
        // coordinates follow: precision 3 means 8-bit coordinates and 20 + 32 = 52 bits.
        block_bits += written_count == 0 ? 16 : 20 + 4 * (1 << write_precision_);
    }
    if (mask_info != nullptr) {
        const krvRoiMaskInfo& m = *mask_info;
        mask_kind_ = m.kind == 0 ? 0 : 1;
        mask_data_ = m.cell[0] > 0 && m.cell[1] > 0;
        clear_flag_ = m.cell[0] == -1 && m.cell[1] == -1;
        // Counts value 5, the data flag and the closing 32 one bits. Without mask data one more
        // bit makes 50, so the section takes 7 bytes with 6 bits of fill.
        int64_t e = 16 + 1 + 32;
        if (mask_data_) {
            e += 32 + (mask_kind_ ? 2 + 24 : 1) + RunCodes(m);
        } else {
            e += 1;
        }
        section_bytes_ = static_cast<int32_t>((e + 7) / 8);
        fill_bits_ = static_cast<int32_t>(8 * section_bytes_ - e);
        // The header constant holds one size byte, and each full 255 adds another: 300 is sent as
        // 255 and 45. A size of exactly 255 also needs two, as a byte of 255 means that more
        // follow.
        block_bits += kMaskHeaderBits + 8 * (section_bytes_ / 255) + 8 * int64_t{section_bytes_};
    }
    payload_bits_ = block_bits;
    payload_size = static_cast<int32_t>(4 + (block_bits + 7) / 8);
    return 0;
}

krv_result krvCPicRoiInfoSEIWriter::Process(krvCEncBitstream* w) {
    if (w == nullptr) return KRV_ERROR(65);
    if (const krv_result rc = Size(); rc != 0) return rc;
    w->PutBits(8, static_cast<uint32_t>(payload_type));
    krv_put_sei_size(w, static_cast<uint32_t>(payload_size));
    for (char c : {'V', 'X', 'P', 'R'})
        w->PutBits(8, static_cast<uint8_t>(c));
    if (region_count >= 0) WriteRegions(w);
    if (mask_info != nullptr) {
        mask_section_flag = 1;
        WriteMask(w);
    }
    // payloadSize counts whole bytes: a payload ending mid-byte is closed with a one bit and
    // zeros, so that a reader finds the declared bytes before the unit's stop bit.
    if (const int pad = static_cast<int>(-payload_bits_ & 7); pad != 0) w->PutBits(pad, 1u << (pad - 1));
    return 0;
}

void krvCPicRoiInfoSEIWriter::WriteRegions(krvCEncBitstream* w) const {
    w->PutBits(8, 1);
    w->PutBits(8, static_cast<uint32_t>(written_count));
    if (written_count == 0) return;
    w->PutBits(4, static_cast<uint32_t>(write_precision_ - 1));
    const int bits = 1 << write_precision_;
    const double scale = static_cast<double>(uint64_t{1} << bits);
    const krvRoiRegion& r = regions[0];
    for (float x : {r.left, r.top, r.right, r.bottom}) {
        const double clamped = x >= 1e-6 ? std::min<double>(x, 1.0) : 1e-6;  // NaN too
        // With 8 bits, 0.5 becomes 128. 1.0 would become 256, which does not fit, so it is lowered
        // to 255 and reads back as 255/256.
        auto c = static_cast<uint64_t>(clamped * scale + 0.5);
        if (c >= (uint64_t{1} << bits)) c = (uint64_t{1} << bits) - 1;
        w->PutBits(bits, static_cast<uint32_t>(c));
    }
}

void krvCPicRoiInfoSEIWriter::WriteMask(krvCEncBitstream* w) const {
    const krvRoiMaskInfo& m = *mask_info;
    const auto put16 = [w](int32_t v) { w->PutBits(16, static_cast<uint16_t>(v)); };
    w->PutBits(8, mask_kind_ ? 3 : 2);
    for (int32_t v : m.value)
        put16(v);
    put16(m.value6);
    put16(m.value7);
    w->PutBits(1, 1);
    w->PutBits(3, m.value3 <= 0 ? 1 : static_cast<uint32_t>(m.value3) & 7);
    krv_put_sei_size(w, static_cast<uint32_t>(section_bytes_));
    put16(m.value5);
    w->PutBits(1, static_cast<uint32_t>(mask_data_));
    if (mask_data_) {
        if (mask_kind_)
            for (int32_t v : m.byte_value)
                w->PutBits(8, static_cast<uint8_t>(v));
        w->PutBits(10, static_cast<uint32_t>(m.dim1) & 0x3FF);
        w->PutBits(10, static_cast<uint32_t>(m.dim2) & 0x3FF);
        w->PutBits(6, static_cast<uint32_t>(m.cell[0]) & 0x3F);
        w->PutBits(6, static_cast<uint32_t>(m.cell[1]) & 0x3F);
        // The first run's value goes ahead of the codes, which carry only lengths and later
        // values. A mask without elements sends 0 here.
        const uint32_t first = m.elements && m.dim1 > 0 && m.dim2 > 0 ? m.elements[0] : 0;
        w->PutBits(mask_kind_ ? 2 : 1, first & (mask_kind_ ? 3u : 1u));
        for (const code& c : codes_) {
            // The two-bit run values share this list with the length codes and have no zero
            // prefix, as do lengths below 2 to the order.
            if (c.zeros) w->PutBits(c.zeros, 0);
            w->PutBits(c.bits, c.value);
        }
    } else {
        w->PutBits(1, static_cast<uint32_t>(clear_flag_));
    }
    w->PutBits(32, 0xFFFFFFFFu);
    if (fill_bits_) w->PutBits(fill_bits_, (1u << fill_bits_) - 1);
}

// ---- parser

krvCPicRoiInfoSEIParser::krvCPicRoiInfoSEIParser()
    : allocate_([](size_t bytes) { return ns_util::krv_aligned_malloc(bytes, 0, kTagMask); }) {
    // The cell pair doubles as a state: both -1 means cleared, both 0 means neither data nor
    // cleared, and positive sizes come with mask data.
    mask_.cell[0] = mask_.cell[1] = -1;
}

krvCPicRoiInfoSEIParser::~krvCPicRoiInfoSEIParser() {
    ns_util::krv_aligned_free(mask_.elements);
}

std::unique_ptr<krvCPicRoiInfoSEIParser> krvCPicRoiInfoSEIParser::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCPicRoiInfoSEIParser>();
}

krv_result krvCPicRoiInfoSEIParser::Process(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(65);
    // The reader has to stand behind the four tag bytes, which the payload size includes; hence
    // the 32 bits taken off.
    int64_t budget = int64_t{payload_size} * 8 - 32;
    // A rest of 8 bits or fewer cannot hold a block and is taken as padding; the writer leaves at
    // most 7 such bits.
    while (budget > 8) {
        const uint32_t block = reader->ReadBits(8);
        budget -= 8;
        krv_result rc;
        if (block == 1) {
            rc = ParseRegions(reader, &budget);
        } else if (block == 2 || block == 3) {
            rc = ParseMask(reader, &budget, static_cast<int>(block));
            // The failed block has written over the mask record: no mask of this frame is
            // published half-decoded.
            if (rc != 0) mask_received = 0;
        } else {
            // An unknown block has no common length field to skip it by, so parsing ends here.
            // Blocks already completed keep their received marks.
            return KRV_ERROR(1);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

krv_result krvCPicRoiInfoSEIParser::ParseRegions(krvCDecBitstream* reader, int64_t* budget) {
    const auto fail = [this] {
        // Regions before the failing one may already be overwritten, so the count is withdrawn and
        // none of them counts as received.
        region_count = region_count_copy = -1;
        roi_received = 0;
        return KRV_ERROR(kMalformed);
    };
    const auto n = static_cast<int32_t>(reader->ReadBits(8));
    *budget -= 8;
    region_count = region_count_copy = n;
    if (n == 0) {
        roi_received = 1;
        return 0;
    }
    if (*budget <= 4 || n > kMaxRegions) return fail();
    const int p = static_cast<int>(reader->ReadBits(4)) + 1;
    *budget -= 4;
    if (p > 4) return fail();  // coordinates over 16 bits: no writer makes them
    const int bits = 1 << p;
    // All coordinates are checked against the budget before the first is read: two regions at 8
    // bits need 2 * 4 * 8 = 64 bits.
    if (*budget < int64_t{n} * 4 * bits) return fail();
    const float scale = static_cast<float>(uint64_t{1} << bits);
    for (int i = 0; i < n; ++i) {
        uint32_t c[4];
        for (uint32_t& v : c)
            v = reader->ReadBits(bits);
        // Left must be below right and top below bottom, so an empty rectangle fails the whole
        // block.
        if (c[0] >= c[2] || c[1] >= c[3]) return fail();
        regions[i] = {c[0] / scale, c[1] / scale, c[2] / scale, c[3] / scale, regions[i].extra};
    }
    roi_received = 1;
    *budget -= int64_t{n} * 4 * bits;
    return 0;
}

krv_result krvCPicRoiInfoSEIParser::ParseMask(krvCDecBitstream* reader, int64_t* budget, int block) {
    // Six 16-bit values and the section flag are about to be read, 97 bits in all.
    if (*budget <= 96) return KRV_ERROR(kMalformed);
    for (int32_t& v : mask_.value)
        v = static_cast<int32_t>(reader->ReadBits(16));
    mask_.value6 = static_cast<int32_t>(reader->ReadBits(16));
    mask_.value7 = static_cast<int32_t>(reader->ReadBits(16));
    mask_section_flag = static_cast<int32_t>(reader->ReadBit());
    *budget -= 97;
    if (*budget <= 10) return KRV_ERROR(kMalformed);
    mask_.value3 = static_cast<int32_t>(reader->ReadBits(3));
    *budget -= 3;
    int64_t section = 0;
    for (uint32_t byte = 0xFF; byte == 0xFF;) {
        if (*budget < 8) return KRV_ERROR(kMalformed);
        byte = reader->ReadBits(8);
        *budget -= 8;
        section += byte;
    }
    mask_.cell[0] = mask_.cell[1] = -1;
    // A block without a section leaves the record cleared and does not itself mark a mask as
    // received.
    if (!mask_section_flag) return 0;

    if (section < 3 || *budget < 8 * section || *budget <= 16) return KRV_ERROR(kMalformed);
    mask_.value5 = static_cast<int32_t>(reader->ReadBits(16));
    *budget -= 16;
    const int64_t before_flag = *budget;
    const uint32_t data = reader->ReadBit();
    *budget -= 1;
    int64_t used = 0;  // bits since value 5
    if (data) {
        if (const krv_result rc = ParseMaskData(reader, budget, block, &used); rc != 0) return rc;
    } else {
        // This form needs the data flag, the clear flag and the 32 closing bits, 34 counted from
        // before the data flag.
        if (before_flag < 34) return KRV_ERROR(kMalformed);
        if (!reader->ReadBit()) mask_.cell[0] = mask_.cell[1] = 0;  // not cleared
        *budget -= 1;
        used = 18;
    }
    // The closing 32 one bits, whatever they hold, then the fill up to the section's end.
    reader->SkipBits(16);
    reader->SkipBits(16);
    *budget -= 32;
    // `used` includes value 5 and the data flag. A 7-byte section without data gives 56 - 18 - 32
    // = 6 bits to skip; a negative result means that the contents ran past the declared section.
    int64_t fill = 8 * section - used - 32;
    if (fill < 0 || fill > *budget) return KRV_ERROR(kMalformed);
    *budget -= fill;
    for (; fill > 0; fill -= 16)
        reader->SkipBits(static_cast<int>(std::min<int64_t>(fill, 16)));
    mask_received = 1;
    mask_.kind = block == 2 ? 0 : 1;
    return 0;
}

krv_result krvCPicRoiInfoSEIParser::ParseMaskData(krvCDecBitstream* reader, int64_t* budget, int block,
                                                   int64_t* used) {
    const bool four = block == 3;
    // The data flag is already off the budget, so it is added back: 1 + 24 + 32 + 2 = 59 bits for
    // four levels, 1 + 32 + 1 = 34 for two.
    if (*budget + 1 < (four ? 59 : 34)) return KRV_ERROR(kMalformed);
    int64_t h = 17;
    if (four) {
        for (int32_t& v : mask_.byte_value)
            v = static_cast<int32_t>(reader->ReadBits(8));
        *budget -= 24;
        h += 24;
    }
    // The record takes the new dimensions only with a buffer that holds them: a mask published
    // from an earlier block stays readable whatever this one does.
    const auto dim1 = static_cast<int32_t>(reader->ReadBits(10));
    const auto dim2 = static_cast<int32_t>(reader->ReadBits(10));
    const auto cell0 = static_cast<int32_t>(reader->ReadBits(6));
    const auto cell1 = static_cast<int32_t>(reader->ReadBits(6));
    *budget -= 32;
    h += 32;
    if (four && (dim1 == 0 || dim2 == 0 || cell0 == 0 || cell1 == 0)) return KRV_ERROR(kMalformed);
    const int64_t elements = int64_t{dim1} * dim2;
    // The buffer only grows. The new one is obtained before the old one is freed, so a failed
    // allocation returns 16 with the earlier mask still in place.
    if (elements > sized_for_) {
        auto* grown = static_cast<uint8_t*>(allocate_(static_cast<size_t>(elements)));
        if (grown == nullptr) return KRV_ERROR(16);
        ns_util::krv_aligned_free(mask_.elements);
        mask_.elements = grown;
        sized_for_ = elements;
    }
    mask_.dim1 = dim1;
    mask_.dim2 = dim2;
    mask_.cell[0] = cell0;
    mask_.cell[1] = cell1;
    const int value_bits = four ? 2 : 1;
    uint32_t value = reader->ReadBits(value_bits);
    *budget -= value_bits;
    h += value_bits;
    int64_t filled = 0;
    while (filled < elements && *budget > 0) {
        int bits = 0;
        // The order depends on the value of the current run, so the value has to be known before
        // its length can be decoded.
        const uint32_t code = reader->ReadExpGolombK(krv_roi_code_order(mask_.dim2, four ? int(value) : -1), &bits);
        // A code is used only once it is known to lie inside the payload.
        if (bits > *budget) return KRV_ERROR(kMalformed);
        *budget -= bits;
        h += bits;
        const int64_t run = four ? int64_t{code} + 1 : code;
        // This bound keeps the memset inside the buffer, which may hold just `elements` bytes.
        if (run > elements - filled) return KRV_ERROR(kMalformed);
        std::memset(mask_.elements + filled, static_cast<int>(value), static_cast<size_t>(run));
        filled += run;
        if (!four) {
            // A two-level run of length 0 fills nothing and only flips the value.
            value ^= 1;
        } else if (filled < elements) {
            // The budget may drop below zero here; the loop then stops and the test after it
            // reports the payload as malformed.
            value = reader->ReadBits(2);
            *budget -= 2;
            h += 2;
        }
    }
    if (*budget < 32 || filled < elements) return KRV_ERROR(kMalformed);
    *used = h;
    return 0;
}

void krvCPicRoiInfoSEIParser::EndFrame() {
    EndFrameRegions();
    EndFrameMask();
}

void krvCPicRoiInfoSEIParser::EndFrameRegions() {
    // Regions last one frame: if no region block completed since the previous call, the count
    // returns to -1.
    if (!roi_received) region_count = region_count_copy = -1;
    roi_received = 0;
}

void krvCPicRoiInfoSEIParser::EndFrameMask() {
    // The published pointer leads into the parser's own record, so the next mask block overwrites
    // what it shows. It becomes null after a frame without a complete mask.
    mask_info = mask_received ? &mask_ : nullptr;
    mask_received = 0;
}

}  // namespace ns_avc
