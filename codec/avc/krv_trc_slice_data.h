// The transcoder's output slices. One slice worker of the transcoder owns one
// krvCTrcScSliceData: it writes an output slice's NAL header and slice header into the
// worker's bit writer, feeds every output macroblock of its range to its own
// krvCTrcScMbEncoder (the codec's macroblock encoder with the transcoder's decision and the
// black filler routines), and ends the slice. Black filler is what the output shows outside
// the decoded picture and the caller's regions.
//
// A worker is used by one thread at a time; workers of one picture share its
// reconstruction, its macroblock map and the per-macroblock arrays, each writing only its own
// macroblocks.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_mb_encoder.h"
#include "codec/avc/krv_syntax_writer.h"
#include "codec/avc/krv_trc_mode_decision.h"
#include "codec/avc/krv_trc_reflist.h"

namespace ns_avc {

inline constexpr krv_result kTrcMbEncNoDecision = 0xffa4ffee;
inline constexpr krv_result kTrcSliceInitFailed = 0xff6dffee;
inline constexpr krv_result kTrcSliceNoPicture = 0xff1effbf;
inline constexpr krv_result kTrcSliceNoDecoded = 0xff15ffbf;
inline constexpr krv_result kTrcSliceBadReference = 0xff2affbf;
// A range whose first macroblock is not below its last.
inline constexpr krv_result kTrcSliceBadRange = 0xf823fff5;
inline constexpr krv_result kTrcSliceNoWriter = 0xff0cffbf;
inline constexpr krv_result kTrcSliceNoArrays = 0xfef1ffbf;
inline constexpr krv_result kTrcSliceNoParameterSets = 0xfd35ff7f;
// The slice did not fit its bit writer: the output would be larger than its buffer.
inline constexpr krv_result kTrcSliceOverflow = 0xfbdbff80;
inline constexpr krv_result kTrcSliceNoRegions = 0xfd42ffbf;
// A map word whose layers below name nothing the slice can show, in a kind-1 slice and in a
// kind-2 slice: the layer under the top region, and the layer under a region below.
inline constexpr krv_result kTrcBadLayerDecoded = 0xfdf8ffff;
inline constexpr krv_result kTrcBadLayerRepeat = 0xfc1dffff;
inline constexpr krv_result kTrcBadUnderLayerDecoded = 0xfe1affff;
inline constexpr krv_result kTrcBadUnderLayerRepeat = 0xfc3fffff;

// One region as the core keeps it: a caller's picture shown over the output for one picture.
// Its pixels are read only; where the picture ends inside its last macroblock the output
// shows the layer below (black outside the decoded picture).
struct krvTrcRegion {
    const uint8_t* plane[3];
    const uint8_t* alpha;  // luma stride; null for an opaque region
    int32_t width, height;  // pixels of the region picture
    int32_t luma_stride, chroma_stride;
    int32_t x, y, w, h;  // macroblocks of the output
    int32_t kind;        // kTrcRegion*
};
inline constexpr int kTrcRegionAlpha = 1, kTrcRegionOpaque = 2, kTrcRegionPair = 3;
inline constexpr int kTrcMaxRegions = 10;

// The map word of an output macroblock: what it shows (low four bits), the region on top,
// the layer below it, the region below and that region's layer below.
inline constexpr int kTrcMapOpaque = 2;  // an opaque region over black or the decoded picture
inline constexpr int kTrcMapAlpha = 3;   // an alpha region over the decoded picture
inline constexpr int kTrcMapPair = 4;    // a blended pair over a layer below
constexpr uint32_t krvTrcMapWord(int kind, int top, int below, int below_region = 0, int below_below = 0) {
    return uint32_t(kind) | uint32_t(top) << 4 | uint32_t(below) << 8 | uint32_t(below_region) << 12 |
           uint32_t(below_below) << 16;
}

// One macroblock's planes: luma at plane[0] with stride[0], chroma with stride[1].
struct krvTrcMbPlanes {
    const uint8_t* plane[3];
    int32_t stride[2];
};
// Macroblock (x, y) of a picture.
krvTrcMbPlanes krvTrcPictureMb(const krvCYuvPicture& p, int x, int y);
// A 384-byte macroblock buffer: Y 16x16 (stride 16), then U and V 8x8 (stride 8).
inline constexpr int kTrcMbBytes = 384;
krvTrcMbPlanes krvTrcBufferPlanes(const uint8_t* buffer);

// out (a 384-byte buffer) = (under x (256 − a) + region x a + 128) >> 8, a the alpha byte at
// the luma sample, at (2x, 2y) for chroma sample (x, y). out overlaps neither input.
using krvTrcBlendFn = void (*)(uint8_t* out, const krvTrcMbPlanes& under, const krvTrcMbPlanes& region,
                               const uint8_t* alpha, int32_t alpha_stride);
void krvTrcAlphaBlend_c(uint8_t* out, const krvTrcMbPlanes& under, const krvTrcMbPlanes& region,
                        const uint8_t* alpha, int32_t alpha_stride);
void krvTrcAlphaBlend_sse2(uint8_t* out, const krvTrcMbPlanes& under, const krvTrcMbPlanes& region,
                           const uint8_t* alpha, int32_t alpha_stride);
// The blend for a CPU-flag word.
krvTrcBlendFn krvTrcChooseAlphaBlend(uint32_t cpu_flags);

// The QP of filler macroblocks that are not taken from a black neighbour.
inline constexpr int kTrcFillerQp = 24;

// The macroblock encoder of the transcoder: the codec's encoder deciding with
// krvCTrcScModeDecision at level 1, plus the filler macroblocks of each slice type.
class krvCTrcScMbEncoder final : public krvCMbEncoder {
public:
    using krvCMbEncoder::krvCMbEncoder;

    // The base's components, then the transcoder's decision in place of the base's.
    krv_result Init() override;
    // The base's picture set-up, with the decision at level 1 (the input's guidance).
    krv_result SetPicture(const krvLayerEncodeConfig* params, int slice_qp) override;

    krvCTrcScModeDecision* Decision() const { return static_cast<krvCTrcScModeDecision*>(md_.get()); }
    // A black filler macroblock of a slice of that type (0 P, 2 I); the decision's input
    // must hold the output map.
    krv_result EncodeFiller(int slice_type);

    uint8_t inherit = 1;    // decisions of decoded macroblocks may be kept
    uint8_t ref0_only = 1;  // only those whose first reference index is 0

private:
    // The exact-black intra 16x16 macroblock the decision prepared, written.
    krv_result WriteBlackIntra();
};

// The decoded picture a kind-1 slice re-encodes: its planes and macroblock records.
struct krvTrcDecodedPicture {
    const krvCYuvPicture* picture = nullptr;
    const krvMbInfoArrays* arrays = nullptr;
    int width_mbs = 0;
    int height_mbs = 0;
};

// The output picture as the slices see it: planes, map and per-macroblock arrays.
struct krvTrcOutputPicture {
    krvCYuvPicture* picture = nullptr;
    uint32_t* map = nullptr;             // one word per output macroblock
    const krvMbInfoArrays* arrays = nullptr;
    uint32_t* motion = nullptr;          // one vector per macroblock (the encoder's motion field)
};

class krvCTrcScSliceData {
public:
    krvCTrcScSliceData(uintptr_t owner, uint32_t cpu_flags);
    ~krvCTrcScSliceData();
    krvCTrcScSliceData(const krvCTrcScSliceData&) = delete;
    krvCTrcScSliceData& operator=(const krvCTrcScSliceData&) = delete;

    // The macroblock encoder with its decision: 0 or the failing code (kTrcSliceInitFailed
    // when it carries none).
    krv_result Init();

    // Set-up by the core; each refuses a missing argument with its code.
    // Aligned output size and the encoder parameter record (kept).
    krv_result SetOutputSize(int aligned_width, int aligned_height, const krvLayerEncodeConfig* params);
    krv_result SetOutputPicture(const krvTrcOutputPicture& output);
    krv_result SetBitWriter(krvCEncBitstream* bits);
    krv_result SetParameterSets(const krvCSpsNal* sps, const krvCPpsNal* pps);
    // The encoder's picture start at the QP the header writer's fields give; clears the
    // not-re-encoded flag.
    krv_result StartPicture();

    // The slice header's fields for the output: from the input slice's header where one is
    // given, with the output's numbering; an IDR slice is an I slice with nal_ref_idc 3.
    void FillSliceHeader(const krvCSliceNalHeader* input, bool idr, int nal_ref_idc, int idr_pic_id, int frame_num,
                         int poc_lsb);
    krvCSliceHdrWriter& Header() { return header_; }

    krv_result SetDecoded(const krvTrcDecodedPicture& decoded);
    // List 0 of the output picture (its pictures' blocks give their maps).
    krv_result SetReferences(krvCYuvPicture* const* list, int count);
    // Macroblock rows above and below the decoded picture, columns left and right of it.
    void SetPlacement(int top, int bottom, int left, int right);
    // The output's loop filter, which learns each macroblock's edge strengths (null: none).
    void SetDeblock(krvCDeblock* filter) { deblock_ = filter; }

    // A slice of `count` filler macroblocks from output macroblock `first`.
    krv_result FillerSlice(int first, int count);
    // Input macroblocks first .. first + count − 1 of the decoded picture re-encoded, with
    // the filler around them: the rows above (before input macroblock 0) and below (after
    // the last) as slices of their own, the columns beside each row inside the slice.
    krv_result ReencodeFromDecoded(int first, int count);
    // The output macroblock of an input macroblock: a slice that starts at input column 0
    // starts at output column 0, so that it covers the columns on the left.
    int MapInputMb(int input_mb, bool slice_start) const;
    // The P_Skip of input macroblock n whose vector reaches into filler the output shows
    // beside the decoded picture: its prediction would differ, so it is coded.
    bool SkipReachesFiller(int input_mb, uint32_t mv) const;

    // The regions of this picture, placed on the output (the core's list, read only).
    krv_result SetRegions(const krvTrcRegion* regions, int count);
    // The source of output macroblock (x, y), whose map word shows regions, composited from
    // the regions and the layers below into this slice's own buffers: decoded is the decoded
    // picture's macroblock there where the word's layers use it. job_kind (1 or 2) picks the
    // failure codes. The caller's region pictures are only read.
    krv_result ComposeRegions(uint32_t word, int x, int y, const krvTrcMbPlanes& decoded, int job_kind,
                              krvTrcMbPlanes* out);

    // The previous output picture that repeats and IDR pictures built from it show.
    krv_result SetPrevious(const krvCYuvPicture* previous);
    // Output macroblocks first .. first + count − 1 as a P slice of the previous output
    // picture (kind 3), with the regions of this picture composited over it (kind 2).
    krv_result EncodeOverPrevious(int first, int count, bool with_regions);
    // The same range of the previous output picture as an I slice (kind 4).
    krv_result EncodeIntraCopy(int first, int count);

    // Set when a macroblock of this slice could not be re-encoded.
    int not_reencoded = 0;

private:
    void WriteSliceHeader(int first);
    krv_result StartSlice();
    void EndSlice();
    // Every record of the macroblock encoder at output macroblock n.
    void PlaceMb(int n);
    krv_result EncodeFiller(int count, bool end_slice);
    // A filler macroblock of a P slice where reference 0 showed filler too.
    krv_result EncodeSkipFiller(int n);
    // The decoded macroblock at output macroblock out with the input's decisions.
    krv_result EncodeDecodedMb(int input_mb, int out);
    // Output macroblock n of the previous output picture, coded by the slice type's own
    // decision: nothing the input decided applies to it.
    krv_result EncodePreviousMb(int n, bool with_regions);
    // Region r's macroblock at output (x, y) copied into `copy`, filled where its picture has
    // no samples (black outside the decoded picture, else from fill_from) and, when the
    // region has alpha, blended over `over` into `blended`: the planes of the result.
    krvTrcMbPlanes RegionLayer(const krvTrcRegion& r, int x, int y, const krvTrcMbPlanes& fill_from,
                               const krvTrcMbPlanes& over, uint8_t* copy, uint8_t* blended);
    bool InsideDecoded(int x, int y) const;
    // The decoded picture's macroblock under output macroblock (x, y), black outside it.
    krvTrcMbPlanes DecodedLayer(int x, int y) const;
    // The encoder's source for the next macroblock.
    void SetSource(const krvTrcMbPlanes& source);
    // Output macroblock n encoded at qp by the slice type's routine.
    krv_result EncodeMb(int n, int qp);
    // A slice of the previous picture: its header and start, then every macroblock.
    krv_result StartPreviousSlice(int first, int count, int slice_type);
    krv_result EncodePreviousSlice(int first, int count, int slice_type, bool with_regions);
    // The reference planes at output macroblock n.
    void PlaceReferences(int n);
    void FinishMb();

    uintptr_t owner_;
    uint32_t cpu_flags_;
    krvEncMbContext enc_{};
    krvMbContext mb_{};
    krvTrcScMbInput input_{};
    std::unique_ptr<krvCTrcScMbEncoder> encoder_;
    krvCSliceHdrWriter header_;
    krvCNalHdrWriter nal_;
    const krvLayerEncodeConfig* params_ = nullptr;
    const krvCPpsNal* pps_ = nullptr;
    krvCEncBitstream* bits_ = nullptr;
    krvTrcOutputPicture out_{};
    int width_mbs_ = 0;
    int height_mbs_ = 0;
    int slice_type_ = 2;
    int slice_qp_ = 26;
    int current_ = 0;
    int slice_tag_ = 0;
    krvTrcDecodedPicture in_{};
    const krvCYuvPicture* previous_ = nullptr;
    const krvTrcRegion* regions_ = nullptr;
    int region_count_ = 0;
    krvTrcBlendFn blend_ = nullptr;
    // Black, then the buffers compositing writes: a region below (copy, blended), the top
    // region (copy, blended), a pair's second record (copy, blended), and the alpha of the
    // region being blended.
    alignas(16) uint8_t black_[kTrcMbBytes];
    alignas(16) uint8_t layers_[6][kTrcMbBytes];
    alignas(16) uint8_t alpha_[256];
    krvCYuvPicture* refs_[16] = {};
    int ref_count_ = 0;
    int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0;
    krvCDeblock* deblock_ = nullptr;
};

}  // namespace ns_avc
