// The codec's own SEI messages share one framing: the whole payload of an SEI NAL unit
// (type 6, nal_ref_idc 0) is payloadType 5 (user data unregistered), payloadSize in the
// standard's 0xFF coding, a four-byte tag in place of the 16-byte UUID, then fields most
// significant bit first. This header holds the video-assist info ("VEXO"), the bits info
// ("BSIF") and the step that finds a codec message in a received SEI unit; the picture ROI
// info ("VXPR") is in krv_pic_roi_sei.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_nal_header.h"

namespace ns_avc {

class krvCPicRoiInfoSEIParser;

// Tags as a receiver compares them: the four bytes read as a little-endian integer.
inline constexpr uint32_t kTagVexo = 0x4F584556;  // "VEXO"
inline constexpr uint32_t kTagVxpr = 0x52505856;  // "VXPR"
inline constexpr uint32_t kTagBsif = 0x46495342;  // "BSIF"
inline constexpr int kSeiPayloadType = 5;

// ---- video assist

// Values for the receiver's post-processing: an assist word with 0x200 turns contrast
// enhancement off, one with 0x400 sharpening; the rest passes through opaque.
class krvCVideoAssistInfoSEI : public krvCNalUnitHeader {
public:
    static constexpr uint32_t kNoContrastEnhance = 0x200;
    static constexpr uint32_t kNoSharpen = 0x400;

    krvCVideoAssistInfoSEI() { Set(0, 6); }

    int32_t payload_type = kSeiPayloadType;
    // Counts the tag, the values and the words; the extras follow beyond it.
    int32_t payload_size = 20;
    int32_t assist_value[4] = {};  // 16 bits each on the wire
    uint32_t assist_word[2] = {};
    int32_t assist_extra[4] = {};  // 16 bits each
};

class krvCVideoAssistInfoSEIWriter : public krvCVideoAssistInfoSEI {
public:
    static std::unique_ptr<krvCVideoAssistInfoSEIWriter> Create(krv_result* code);
    using krvCNalUnitHeader::Process;
    // payloadType, payloadSize, tag and the 24 field bytes (no NAL header, no trailing bits).
    krv_result Process(krvCEncBitstream* writer) override;
};

class krvCVideoAssistInfoSEIParser : public krvCVideoAssistInfoSEI {
public:
    static std::unique_ptr<krvCVideoAssistInfoSEIParser> Create(krv_result* code);
    using krvCNalUnitHeader::Process;
    // From just after the tag: values and words when at least 16 bytes remain, the extras
    // too when more than 23 do; fewer than 16 leave the record as it was. 0, or 65.
    krv_result Process(krvCDecBitstream* reader) override;
};

// The step a decoder takes for each SEI unit (the reader just after its header byte): the
// first message, when it is user data with a codec tag and a size that fits the unit, goes
// to its parser (either may be null); anything else is passed over with 0.
krv_result krvParseCodecSei(krvCDecBitstream* reader, krvCPicRoiInfoSEIParser* roi,
                            krvCVideoAssistInfoSEIParser* assist);

// ---- bits info

// Seventeen fields (field[0] is field 1): field 5 the bit rate in kbit/s, field 7 the key
// frame flag; the others pass from the encoder's settings to the decoder.
class krvCBitsInfoSEI : public krvCNalUnitHeader {
public:
    static constexpr int kPayloadBytes = 27;

    krvCBitsInfoSEI() { Set(0, 6); }

    int32_t payload_type = kSeiPayloadType;
    int32_t payload_size = kPayloadBytes;
    int32_t field[17] = {};
};

class krvCBitsInfoSEIWriter : public krvCBitsInfoSEI {
public:
    // The encoder's 28-byte payload: seven 32-bit words for fields 11 to 17, which follow
    // the ten the encoder fills per frame.
    static constexpr int kPayloadWordsBytes = 28;
    void SetPayloadWords(const uint8_t* words) {
        std::memcpy(&field[10], words, kPayloadWordsBytes);
    }

    static std::unique_ptr<krvCBitsInfoSEIWriter> Create(krv_result* code);
    using krvCNalUnitHeader::Process;
    krv_result Process(krvCEncBitstream* writer) override;
};

class krvCBitsInfoSEIParser : public krvCBitsInfoSEI {
public:
    static constexpr int kBufferBytes = 200;

    static std::unique_ptr<krvCBitsInfoSEIParser> Create(krv_result* code);
    using krvCNalUnitHeader::Process;
    krv_result Process(krvCDecBitstream*) override { return 0; }  // parsing goes through FindInFrame
    // 1 when an SEI unit before the frame's first other unit carries a bits info, which
    // then fills the record; else 0. Reads nothing beyond `length`.
    int FindInFrame(const uint8_t* data, int32_t length);

private:
    uint8_t rbsp_[kBufferBytes] = {};
};

// A message's bytes from its tag on, emulation-prevention bytes removed, at most 200 source
// bytes: false for null pointers or a length below 1.
bool krvCopySeiRbsp(const uint8_t* src, uint8_t* dst, int32_t* out_length, int32_t src_length);

// Writes a payloadSize (or type) in the standard's coding: 0xFF per full 255, then the rest.
void krv_put_sei_size(krvCEncBitstream* writer, uint32_t size);
// Its length in bits.
constexpr int krv_sei_size_bits(uint32_t size) {
    return 8 * static_cast<int>(size / 255 + 1);
}

}  // namespace ns_avc
