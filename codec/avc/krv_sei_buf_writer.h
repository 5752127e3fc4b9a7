// Puts the codec's SEI messages and a rewritten SPS into an encoded Annex B frame: one SEI
// unit (video assist, bits info or picture ROI) in front of the frame's bytes, or an SPS
// whose VUI follows the encoder's settings at a given position. Also the NAL-level writers
// of the three messages that the encoder calls for each picture; the bits info is written
// on key frames and otherwise at most once a second.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_pic_roi_sei.h"
#include "codec/avc/krv_sei.h"
#include "codec/avc/krv_syntax_writer.h"

namespace ns_avc {

// The assist values the sender's settings give every frame.
struct krvSeiFrameSource {
    int32_t assistValue[4];
    uint32_t assistWord[2];
};

// What the encoder knows of the frame being finished.
struct krvSeiFrameInfo {
    int32_t assistExtra[4];
    krvRoiRegion regions[krvCPicRoiInfoSEI::kMaxRegions];
    int32_t regionCount;   // at most 50
    krvRoiMaskInfo* mask;  // null: no mask
};

// The encoder settings the SEI writers read.
struct krvSeiEncoderSettings {
    int32_t bitsInfoOn;
    int32_t bitsInfoSource[17];  // as the bits-info fields; 1-4, 6 and 8-10 are sent
    int32_t targetBitrate;       // bit/s
    krvSeiFrameSource frameSource;
    int32_t writeSquarePixels;     // the SPS says aspect_ratio_idc 1
    int32_t writeVideoSignalType;  // the SPS says video_format 5 and the range below
    int32_t fullRange;
};

// The clock of the bits-info message, in milliseconds.
struct krvSeiTiming {
    int64_t now;
    int64_t last;  // of the last message; 0 at first
};

// Encoder frame types that start a picture the receiver can decode on its own.
inline constexpr int kSeiFrameIdr = 2;
inline constexpr int kSeiFrameRefresh = 3;

// One video-assist SEI unit: the template becomes (0, 6) and writes the header byte, the
// values and words come from `source`, the extras from `frame`; then the trailing bits and
// the unit's end. 0 or the first failing code.
krv_result krvWriteVideoAssistInfoSeiNal(krvCNalHdrWriter* header, krvCEncBitstream* writer,
                                         krvCVideoAssistInfoSEIWriter* assist, const krvSeiFrameSource& source,
                                         const krvSeiFrameInfo& frame);
// One picture-ROI SEI unit with the frame's regions (65 more than 50) and mask.
krv_result krvWritePicRoiInfoSeiNal(krvCNalHdrWriter* header, krvCEncBitstream* writer,
                                    krvCPicRoiInfoSEIWriter* roi, const krvSeiFrameInfo& frame);
// One bits-info SEI unit when it is due: the switch is on and the frame is a key frame
// (types 2 and 3) or more than 1,000 ms passed since the last one. *written is 1 when the
// unit was completed, which also moves timing->last to timing->now.
krv_result krvWriteBitsInfoSeiNal(krvCEncBitstream* writer, krvCNalHdrWriter* header,
                                  krvCBitsInfoSEIWriter* bits_info, const krvSeiEncoderSettings& settings,
                                  int frame_type, krvSeiTiming* timing, int* written);

class krvCSEIBufWriter {
public:
    static constexpr int32_t kWorkBytes = 2048;
    static constexpr int32_t kOutputBytes = 2080;

    krvCSEIBufWriter() = default;
    virtual ~krvCSEIBufWriter();
    krvCSEIBufWriter(const krvCSEIBufWriter&) = delete;
    krvCSEIBufWriter& operator=(const krvCSEIBufWriter&) = delete;

    // Null when Init fails.
    static std::unique_ptr<krvCSEIBufWriter> Create();
    // Rebuilds every owned object and buffer: 0, or the failing code (18 without one).
    virtual krv_result Init();
    virtual krv_result Release();

    // Kind 0 video assist, 1 bits info (when due), 2 picture ROI: the unit goes in front of
    // the *length bytes at `buffer`, which must have room for it, and *length grows by its
    // size. Above 2: nothing. On failure the caller's bytes are as they were; a picture-ROI
    // unit larger than the work or output buffer is refused with 67.
    krv_result WriteSei(int kind, uint8_t* buffer, int32_t* length);
    // An SPS unit from `record`, its VUI presence flags first rewritten by the settings,
    // written at destination + *position, which grows by its size.
    krv_result WriteSps(krvCSpsNal* record, uint8_t* destination, int32_t* position);

    // Set by the owner before each call.
    const krvSeiFrameInfo* frameInfo = nullptr;
    const krvSeiEncoderSettings* settings = nullptr;
    int frameType = 0;
    krvSeiTiming timing = {};
    // The encoder's words for bits-info fields 11 to 17.
    uint8_t bitsInfoPayload[krvCBitsInfoSEIWriter::kPayloadWordsBytes] = {};

private:
    krv_result WriteRoi(const krvCNalHdrWriter& header);
    krv_result Pack(int32_t* packed);

    std::unique_ptr<krvCNalHdrWriter> header_;
    std::unique_ptr<krvCBitsInfoSEIWriter> bits_info_;
    std::unique_ptr<krvCPicRoiInfoSEIWriter> roi_;
    std::unique_ptr<krvCVideoAssistInfoSEIWriter> assist_;
    std::unique_ptr<krvCSpsWriter> sps_;
    uint8_t* work_ = nullptr;
    uint8_t* output_ = nullptr;
    std::unique_ptr<krvCEncBitstream> writer_;
};

}  // namespace ns_avc
