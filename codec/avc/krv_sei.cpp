/*
 * Writes and reads the payloads of the codec's own SEI messages. The writers put payloadType,
 * payloadSize, a tag and the fields into a caller's bitstream; the NAL header before them and the
 * trailing bits after them are the caller's work. Received messages take one of two paths:
 * krvParseCodecSei starts from a reader inside one SEI unit and hands it to a parser chosen by
 * tag, while the bits info is searched for in a frame's raw bytes. The bits-info writer and parser
 * share one layout table.
 */
#include "codec/avc/krv_sei.h"

#include <algorithm>
#include <cstring>

#include "codec/avc/krv_pic_roi_sei.h"

namespace ns_avc {

namespace {

// The characters go out in string order, so "VEXO" is sent as 56 45 58 4F; krvParseCodecSei puts
// the first byte lowest and gets 0x4F584556, which is kTagVexo.
void put_tag(krvCEncBitstream* w, const char* tag) {
    for (int i = 0; i < 4; ++i)
        w->PutBits(8, static_cast<uint8_t>(tag[i]));
}

uint32_t load_be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

// A payloadType or payloadSize: the sum of the bytes while they are 0xFF, plus the last.
// False when the unit ends first.
bool read_sei_number(krvCDecBitstream* reader, uint32_t* value) {
    *value = 0;
    // FF FF 05 gives 255 + 255 + 5 = 515. A 0xFF means that more follows, so running out of bytes
    // after one is a failure, with a partial sum left in *value.
    while (reader->BitsLeft() >= 8) {
        const uint32_t byte = reader->ReadBits(8);
        *value += byte;
        if (byte != 0xFF) return true;
    }
    return false;
}

}  // namespace

void krv_put_sei_size(krvCEncBitstream* writer, uint32_t size) {
    // The test is >= so that the last byte stays below 0xFF, which a reader would take as a sign
    // to go on: 255 becomes FF 00 and 600 becomes FF FF 5A.
    for (; size >= 255; size -= 255)
        writer->PutBits(8, 0xFF);
    writer->PutBits(8, size);
}

// ---- video assist

std::unique_ptr<krvCVideoAssistInfoSEIWriter> krvCVideoAssistInfoSEIWriter::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCVideoAssistInfoSEIWriter>();
}

krv_result krvCVideoAssistInfoSEIWriter::Process(krvCEncBitstream* w) {
    if (w == nullptr) return KRV_ERROR(65);
    w->PutBits(8, static_cast<uint32_t>(payload_type));
    w->PutBits(8, static_cast<uint32_t>(payload_size));
    put_tag(w, "VEXO");
    for (int32_t v : assist_value)
        w->PutBits(16, static_cast<uint16_t>(v));
    for (uint32_t v : assist_word) {
        w->PutBits(16, v >> 16);
        w->PutBits(16, v & 0xFFFF);
    }
    for (int32_t v : assist_extra)
        w->PutBits(16, static_cast<uint16_t>(v));
    return 0;
}

std::unique_ptr<krvCVideoAssistInfoSEIParser> krvCVideoAssistInfoSEIParser::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCVideoAssistInfoSEIParser>();
}

krv_result krvCVideoAssistInfoSEIParser::Process(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(65);
    // What is left in the reader decides, not payload_size: 8 bytes of values and 8 of words need
    // 16, the extras another 8.
    const int64_t bytes = reader->BitsLeft() / 8;
    if (bytes <= 15) return 0;
    for (int32_t& v : assist_value)
        v = static_cast<int32_t>(reader->ReadBits(16));
    for (uint32_t& v : assist_word)
        v = reader->Read32();
    if (bytes > 23) {
        for (int32_t& v : assist_extra)
            v = static_cast<int32_t>(reader->ReadBits(16));
    }
    return 0;
}

// ---- locating a codec message

krv_result krvParseCodecSei(krvCDecBitstream* reader, krvCPicRoiInfoSEIParser* roi,
                            krvCVideoAssistInfoSEIParser* assist) {
    if (reader == nullptr) return KRV_ERROR(65);
    uint32_t type = 0;
    uint32_t size = 0;
    if (!read_sei_number(reader, &type) || type != kSeiPayloadType) return 0;
    if (!read_sei_number(reader, &size)) return 0;
    if (size <= 4 || size > reader->BitsLeft() / 8) return 0;
    uint32_t tag = 0;
    for (int i = 0; i < 4; ++i)
        tag |= reader->ReadBits(8) << (8 * i);
    if (tag == kTagVxpr && roi != nullptr) {
        // The size handed over still includes the four tag bytes already read.
        roi->payload_size = static_cast<int32_t>(size);
        return roi->Process(reader);
    }
    if (tag == kTagVexo && assist != nullptr) {
        assist->payload_size = static_cast<int32_t>(size);
        return assist->Process(reader);
    }
    return 0;
}

// ---- bits info

namespace {

// Offsets and widths of the fields after the tag, by field number.
struct bits_info_field {
    int number;
    int offset;
    int bytes;
};
// In wire order and without gaps: the writer ignores `offset` and relies on the sequence, the
// parser reads by `offset`, so an entry must start where the one before it ends. The last ends at
// 23, where the four-byte flag word brings the total to kPayloadBytes, 27.
constexpr bits_info_field kBitsInfoLayout[] = {{1, 4, 1},  {2, 5, 2},   {3, 7, 2},   {5, 9, 2},
                                               {13, 11, 1}, {4, 12, 1},  {6, 13, 2},  {14, 15, 2},
                                               {15, 17, 2}, {16, 19, 2}, {17, 21, 2}};
constexpr int kFlagWordOffset = 23;

}  // namespace

std::unique_ptr<krvCBitsInfoSEIWriter> krvCBitsInfoSEIWriter::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCBitsInfoSEIWriter>();
}

krv_result krvCBitsInfoSEIWriter::Process(krvCEncBitstream* w) {
    if (w == nullptr) return KRV_ERROR(65);
    w->PutBits(8, static_cast<uint32_t>(payload_type));
    w->PutBits(8, static_cast<uint32_t>(payload_size));
    put_tag(w, "BSIF");
    for (const auto& f : kBitsInfoLayout)
        w->PutBits(8 * f.bytes, static_cast<uint32_t>(field[f.number - 1]) & (f.bytes == 1 ? 0xFFu : 0xFFFFu));
    // Fields 7 and 9 enter the word unmasked and have to be 0 or 1 to stay out of their
    // neighbours' bits. With field 7 = 1, field 8 = 5, field 10 = 3 and the other flags 0 the word
    // is 1 + 10 + 96 = 107.
    const auto bit = [this](int number) { return static_cast<uint32_t>(field[number - 1]); };
    const uint32_t flags = bit(7) | (bit(8) & 7) << 1 | bit(9) << 4 | (bit(10) & 15) << 5 | (bit(11) & 1) << 9 |
                           (bit(12) & 1) << 10;
    w->PutBits(32, flags);
    return 0;
}

std::unique_ptr<krvCBitsInfoSEIParser> krvCBitsInfoSEIParser::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCBitsInfoSEIParser>();
}

bool krvCopySeiRbsp(const uint8_t* src, uint8_t* dst, int32_t* out_length, int32_t src_length) {
    if (src == nullptr || dst == nullptr || out_length == nullptr || src_length < 1) return false;
    return krvEbspToRbsp(dst, src, out_length, std::min(src_length, krvCBitsInfoSEIParser::kBufferBytes), 0) == 0;
}

int krvCBitsInfoSEIParser::FindInFrame(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 6) return 0;
    int zeros = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        if (!(byte == 1 && zeros >= 2)) {
            zeros = byte == 0 ? zeros + 1 : 0;
            continue;
        }
        zeros = 0;
        // A start code: the unit's header, payloadType and payloadSize must all be there.
        const int32_t header = i + 1;
        if (header >= length) return 0;
        if ((data[header] & 31) != 6) return 0;  // only SEI units before the first other unit
        if (header + 2 >= length) return 0;
        if (data[header + 1] != kSeiPayloadType || data[header + 2] < kPayloadBytes) continue;
        const int32_t tag = header + 3;
        int32_t end = tag;
        // `end` stops at the next start code, or at `length` without one. A 00 00 01 after a zero
        // byte is left to the four-byte test one position earlier.
        while (end < length && !(end + 3 < length && load_be(data + end, 4) == 1) &&
               !(end + 2 < length && end > 0 && data[end - 1] != 0 && load_be(data + end, 3) == 1))
            ++end;
        int32_t produced = 0;
        // Requiring 27 produced bytes keeps the field reads below on bytes of this message, not on
        // what an earlier call left in rbsp_. The record changes only after the tag matches.
        if (end > tag && krvCopySeiRbsp(data + tag, rbsp_, &produced, end - tag) && produced >= kPayloadBytes &&
            std::memcmp(rbsp_, "BSIF", 4) == 0) {
            for (const auto& f : kBitsInfoLayout)
                field[f.number - 1] = static_cast<int32_t>(load_be(rbsp_ + f.offset, f.bytes));
            const uint32_t flags = load_be(rbsp_ + kFlagWordOffset, 4);
            field[6] = static_cast<int32_t>(flags & 1);
            field[7] = static_cast<int32_t>(flags >> 1 & 7);
            field[8] = static_cast<int32_t>(flags >> 4 & 1);
            field[9] = static_cast<int32_t>(flags >> 5 & 15);
            field[10] = static_cast<int32_t>(flags >> 9 & 1);
            field[11] = static_cast<int32_t>(flags >> 10 & 1);
            return 1;
        }
        i = tag - 1;  // go on after the payload's start
    }
    return 0;
}

}  // namespace ns_avc
