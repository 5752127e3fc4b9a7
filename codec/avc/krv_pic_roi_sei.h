// The picture region-of-interest info ("VXPR"): a rectangle in normalised coordinates and
// optionally a per-cell mask of the picture, two-level or four-level, run-length coded with
// Exp-Golomb codes. The encoder writes it; the decode core parses it from received SEI units
// and publishes the last rectangle and the mask of the current frame.
//
// Payload after the tag: blocks packed bit after bit, each opening with an 8-bit type:
//   1  regions: count (8), precision p − 1 (4, when count > 0), four coordinates of 2^p bits
//      per region, each c / 2^(2^p);
//   2  two-level mask, 3 four-level mask: opaque values, then a section of S bytes with the
//      dimensions, the cell values and the run codes, closed by 32 one bits and fill ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_nal_header.h"

namespace ns_avc {

struct krvRoiRegion {
    float left;
    float top;
    float right;
    float bottom;
    int32_t extra;  // carried, never coded
};

// A mask and its opaque values, as the encoder gives it and the parser publishes it.
struct krvRoiMaskInfo {
    int32_t value[4];       // values 1-4, 16 bits each
    int32_t dim1;           // first mask dimension, at most 1023
    int32_t dim2;           // second mask dimension, at most 1023
    int32_t cell[2];        // 6 bits each; −1, −1 means "clear"; both above 0: mask data follows
    uint8_t* elements;      // dim1 × dim2 cells in scan order: 0/1, or 0..3 for four levels
    int32_t value3;         // a 3-bit value
    int32_t value5;         // values 5-7, 16 bits each
    int32_t value6;
    int32_t value7;
    int32_t byte_value[3];  // four-level masks only
    int32_t kind;           // 0 two-level; the writer takes any other value as four-level
};

class krvCPicRoiInfoSEI : public krvCNalUnitHeader {
public:
    static constexpr int kMaxRegions = 50;

    krvCPicRoiInfoSEI() { Set(0, 6); }
    // Copies up to 50 regions and sets both counts.
    void SetRegions(const krvRoiRegion* regions, int count);

    int32_t payload_type = 5;
    int32_t payload_size = 4;  // bytes after payloadSize, the tag included
    int32_t region_count = -1;  // −1: no region information
    int32_t precision = 3;      // p: coordinates of 2^p bits
    krvRoiRegion regions[kMaxRegions] = {};
    int32_t region_count_copy = -1;
    int32_t mask_section_flag = 0;
    krvRoiMaskInfo* mask_info = nullptr;  // to write, or the mask received this frame
};

class krvCPicRoiInfoSEIWriter : public krvCPicRoiInfoSEI {
public:
    krvCPicRoiInfoSEIWriter() { codes_.reserve(200); }
    static std::unique_ptr<krvCPicRoiInfoSEIWriter> Create(krv_result* code);

    using krvCNalUnitHeader::Process;
    // Sizes the payload, then writes payloadType, payloadSize, tag, blocks (at most one
    // region) and the alignment bits that fill the last counted byte. 65 no writer; 128 a precision above 4 (coordinates over 16 bits). Nothing is
    // written on failure.
    krv_result Process(krvCEncBitstream* writer) override;
    // The sizing alone: payload_size as Process would write it.
    krv_result Size();

    int32_t written_count = -1;

private:
    struct code {
        uint32_t value;
        int zeros;
        int bits;  // after the zeros
    };

    int RunCodes(const krvRoiMaskInfo& mask);  // fills codes_, returns their bits
    void WriteRegions(krvCEncBitstream* w) const;
    void WriteMask(krvCEncBitstream* w) const;

    int64_t payload_bits_ = 0;
    int32_t section_bytes_ = 0;
    int32_t fill_bits_ = 0;
    int32_t mask_data_ = 0;
    int32_t clear_flag_ = 0;
    int32_t mask_kind_ = 0;
    int32_t write_precision_ = 3;
    std::vector<code> codes_;
};

class krvCPicRoiInfoSEIParser : public krvCPicRoiInfoSEI {
public:
    using allocator_fn = std::function<void*(size_t)>;

    krvCPicRoiInfoSEIParser();
    ~krvCPicRoiInfoSEIParser() override;
    krvCPicRoiInfoSEIParser(const krvCPicRoiInfoSEIParser&) = delete;
    krvCPicRoiInfoSEIParser& operator=(const krvCPicRoiInfoSEIParser&) = delete;
    static std::unique_ptr<krvCPicRoiInfoSEIParser> Create(krv_result* code);

    using krvCNalUnitHeader::Process;
    // From just after the tag, within payload_size (set by the caller): 0; 65 no reader;
    // 128 a malformed block (among them a code that does not fit the payload); 1 an unknown
    // block type; 16 no memory for the mask. Blocks parsed before a failure keep their results.
    krv_result Process(krvCDecBitstream* reader) override;
    void EndFrame();  // once per decoded frame
    void EndFrameRegions();
    void EndFrameMask();

    const krvRoiMaskInfo& Mask() const { return mask_; }
    // Test hook: where the element buffer comes from (an aligned block by default).
    void SetAllocatorForTest(allocator_fn allocator) { allocate_ = std::move(allocator); }

    int32_t roi_received = 0;
    int32_t mask_received = 0;

private:
    krv_result ParseRegions(krvCDecBitstream* reader, int64_t* budget);
    krv_result ParseMask(krvCDecBitstream* reader, int64_t* budget, int block);
    krv_result ParseMaskData(krvCDecBitstream* reader, int64_t* budget, int block, int64_t* used);

    krvRoiMaskInfo mask_ = {};
    int64_t sized_for_ = 0;  // elements the buffer holds
    allocator_fn allocate_;
};

// The order of the run codes for a mask whose second dimension is dim2: ceil(log2(dim2)) − 1
// (less one more for value-2 runs of four-level masks), never below 0.
int krv_roi_code_order(int dim2, int four_level_value = -1);

}  // namespace ns_avc
