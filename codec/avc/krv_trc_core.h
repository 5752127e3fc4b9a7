// The screen-content transcoder: a screen-content decode core that, each time its owner
// asks, also writes one access unit of a stream of its own (High profile, CABAC) showing the
// decoded picture placed on a canvas of a configured size, up to ten caller pictures
// (regions) over it, and black filler everywhere else. The output numbers its pictures,
// marks its references and writes its parameter sets itself; nothing of the input's
// numbering reaches it.
//
// The decoder wrapper makes this core for mode 3 of the screen-content kinds and forwards
// its options 11 to 14 as the controls below. One thread drives the core; slice jobs it
// starts have all ended before a control returns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/krv_decode_core.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_syntax_writer.h"
#include "codec/avc/krv_trc_reflist.h"
#include "codec/avc/krv_trc_slice_data.h"
#include "codec/util/krv_picture.h"

namespace ns_avc {

namespace krv_trc_error {
inline constexpr krv_result kNoSize = 0xfe61ffbf;
inline constexpr krv_result kSizeNotPositive = 0xfe5bffbd;
inline constexpr krv_result kSizeOdd = 0xfe54ffbd;
inline constexpr krv_result kTooFewMbs = 0xfe4cffb2;
inline constexpr krv_result kTooManyMbs = 0xfe49ffb2;
inline constexpr krv_result kTooWide = 0xfe46ffb2;
inline constexpr krv_result kTooHigh = 0xfe43ffb2;
inline constexpr krv_result kBadBufferCount = 0xfe40ffab;
inline constexpr krv_result kBuffersTooLarge = 0xfe3dffab;
inline constexpr krv_result kBadPlacement = 0xfe0affbd;
inline constexpr krv_result kNoLevel = 0xfa86ffbd;
inline constexpr krv_result kReallocFailed = 0xfe9bffee;
inline constexpr krv_result kArraysNoMemory = 0xfc13ffef;
inline constexpr krv_result kWorkersFailed = 0xfed9ffee;
inline constexpr krv_result kWorkerNotMade = 0xfe6bffee;
inline constexpr krv_result kInitFailed = 0xff43ffee;
inline constexpr krv_result kNoSpsWriter = 0xff8bffbf;
inline constexpr krv_result kNoPpsWriter = 0xff83ffbf;
inline constexpr krv_result kNoSliceWriter = 0xfb2dffef;
inline constexpr krv_result kBlackNoSize = 0xfb5dfff5;
inline constexpr krv_result kBlackBadCount = 0xfb57ffbd;
inline constexpr krv_result kOutputTooLarge = 0xfbdbff80;
inline constexpr krv_result kNoNalBuffer = 0xfe9fffbf;
inline constexpr krv_result kOutputNoMemory = 0xfa6effef;
inline constexpr krv_result kNalBufferNoMemory = 0xf7b2ffef;
inline constexpr krv_result kNoOutputRecord = 0xf815ffbf;
inline constexpr krv_result kNothingToTranscode = 0xf80ffff5;
inline constexpr krv_result kRegionsAlreadySet = 0xf9e0fff5;
inline constexpr krv_result kTooManyOpaque = 0xf9daffba;
inline constexpr krv_result kBadOpaqueRegion = 0xf9c8ffbd;
inline constexpr krv_result kPairNotTwo = 0xf9b9ffba;
inline constexpr krv_result kBadPairRegion = 0xf9abffbd;
inline constexpr krv_result kAlphaNotOne = 0xf99dffba;
inline constexpr krv_result kBadAlphaRegion = 0xf991ffbd;
inline constexpr krv_result kAlphaWithoutPlane = 0xf98bffbf;
inline constexpr krv_result kBadRegionFlags = 0xf980ffba;
// An append that would take the region list beyond its ten records.
inline constexpr krv_result kRegionListFull = 0xf977ffba;
inline constexpr krv_result kBadRegionKind = 0xfa28ffff;
inline constexpr krv_result kNoFreeOutput = 0xfc55fff5;
inline constexpr krv_result kOutputNotDecoding = 0xfc83fff5;
inline constexpr krv_result kNoInputReference = 0xff47fff5;
inline constexpr krv_result kRepeatNoHeader = 0xf972fff5;
inline constexpr krv_result kIdrNoHeader = 0xf786fff5;
inline constexpr krv_result kDecoderListNotReady = 0xfe52fff6;
inline constexpr krv_result kNoDecodedPicture = 0xf95efff5;
inline constexpr krv_result kDecodedWithoutPlanes = 0xf959fff5;
inline constexpr krv_result kBadJobKind = 0xf90effbb;
}  // namespace krv_trc_error

// Control 0x800006.
struct krvTrcGeometry {
    int32_t reserved;
    int32_t width;   // pixels, even
    int32_t height;
    int32_t x;       // of the decoded picture; negative: centred
    int32_t y;
    int32_t right;   // edge of the placement area, 0: the output's
    int32_t bottom;
    uint8_t buffers;  // picture buffers of the output, 3..11
};

// What the black-IDR and transcode controls fill.
struct krvTrcOutput {
    uint8_t* buffer;
    int32_t capacity;
    int32_t bytes;  // 0 when the output is withheld
    uint8_t* info;  // the picture-information record
    int32_t info_size;
};
inline constexpr int kTrcInfoSize = 20;

// Control 0x800007.
struct krvTrcBlackIdrArgs {
    krvTrcOutput* output;
};
// Control 0x800008. Flags: bit 0 opaque regions in place of the list (bit 8: their positions
// relative to the decoded picture), bit 2 append a blended pair, bit 1 append an alpha region.
struct krvTrcRegionArgs {
    const ns_util::krvPicture* records;  // x, y, width and height in the region fields, in macroblocks
    int32_t count;
    uint32_t flags;
};
// Control 0x810008.
struct krvTrcTranscodeArgs {
    krvTrcOutput* output;
    int32_t force_idr;
};

namespace krv_trc_control {
inline constexpr uint32_t kGeometry = 0x800006;
inline constexpr uint32_t kBlackIdr = 0x800007;
inline constexpr uint32_t kRegions = 0x800008;
inline constexpr uint32_t kCopyOut = 0x810001;
inline constexpr uint32_t kTranscode = 0x810008;
}  // namespace krv_trc_control

// One row of the level limits (H.264 Table A-1).
struct krvTrcLevel {
    int32_t level_idc;
    int32_t max_mbps;
    int32_t max_fs;
    int32_t max_dpb_mbs;
    int32_t max_vmv_r;
};
// The first level whose limits a w × h macroblock picture with `buffers` pictures at
// 30 frames per second meets, −1 when none does.
int krvTrcChooseLevel(int width_mbs, int height_mbs, int buffers);
const krvTrcLevel& krvTrcLevelRow(int row);

// Where the decoded picture sits on the output, in macroblocks.
struct krvTrcLayout {
    int width_mbs, height_mbs;      // of the output
    int top, bottom, left, right;   // rows above and below the decoded picture, columns beside it
    int decoded_width_mbs, decoded_height_mbs;
};
// The map word of every output macroblock for these regions (in list order, a later one over
// an earlier one as its kind allows), and the regions as the picture places them: positions
// made relative to the decoded picture where they are, moved to end inside the output, an
// alpha region reaching outside the decoded picture left out. kBadRegionKind for a record of
// no region kind.
krv_result krvTrcBuildMbMap(const krvTrcLayout& layout, const krvTrcRegion* regions, int count, bool relative,
                            uint32_t* map, krvTrcRegion* placed, int* placed_count);

class krvCScTranscodeCore final : public krvCScDecodeCore {
public:
    // kind 0x31. *result receives the failure of the encoder tables; the core is not usable then.
    krvCScTranscodeCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags, krv_result* result);
    // A core for this processor's features, initialised; null when either step fails.
    static std::unique_ptr<krvCScTranscodeCore> Create(int kind, ns_util::krvCThreadMgrWrapper* threads);
    ~krvCScTranscodeCore() override;

    krv_result Control(uint32_t id, void* in, void* out) override;
    krv_result Init() override;
    krv_result Uninit() override;
    krv_result ResetPicture() override;
    krv_result NewPicture() override;
    krv_result BuildRefLists() override;
    krv_result FinishPicture(krvCYuvPicture** out) override;
    krv_result ActivateSequence(bool changed) override;

    // The controls as calls.
    krv_result SetOutputGeometry(const krvTrcGeometry* geometry);
    krv_result SetRegions(const ns_util::krvPicture* records, int count, uint32_t flags);
    krv_result EncodeBlackIdr(krvTrcOutput* output);
    krv_result Transcode(krvTrcOutput* output, bool force_idr);

    // For tests and tools.
    int OutputWidth() const { return out_w_; }
    int OutputHeight() const { return out_h_; }
    int LevelIdc() const { return level_idc_; }
    int AppliedBuffers() const { return applied_buffers_; }
    int RegionCount() const { return region_count_; }
    const krvTrcRegion* Regions() const { return regions_; }
    int Reallocations() const { return reallocations_; }
    // n slices of whole rows (one when n is not within 1 and the row count); the rows each
    // gets at least in *rows_per_slice.
    int SplitRows(int n, int* rows_per_slice) const;
    // Placement in macroblocks: top, bottom, left, right.
    void Placement(int out[4]) const {
        out[0] = top_;
        out[1] = bottom_;
        out[2] = left_;
        out[3] = right_;
    }

private:
    krv_result Reallocate();
    void ReleaseOutputPictures();
    krv_result SetUpWorkers();
    krv_result SetPlacement(const krvTrcGeometry& g);
    krv_result ChooseLevel();
    krv_result AllocOutputArrays(int mbs);
    void FreeOutputArrays();
    krv_result PrepareBitWriter(int i);
    krv_result WriteSps(krvCEncBitstream* bits);
    krv_result WritePps(krvCEncBitstream* bits);
    krv_result AssembleOutput(krvTrcOutput* output);
    // The picture as its slices see it (map and motion field from its block).
    krvTrcOutputPicture OutputView(krvCYuvPicture* p) const;
    void DropOutputPicture();
    krv_result StoreOutputPicture(bool idr);
    // The output picture's map, arrays and loop filter made ready, SPS and PPS first in an
    // IDR picture.
    krv_result PreparePicture();
    // The last decoded picture re-encoded with the input's decisions, as an IDR picture when
    // forced.
    krv_result ReencodeDecoded(krvTrcOutput* output, bool force_idr);
    // A P picture showing the previous output picture again: with its map (copy_map, after
    // a reset of the decoder) or with this picture's regions over it.
    krv_result EncodeRepeat(krvTrcOutput* output, bool copy_map);
    // An IDR picture of the previous output picture, every macroblock intra.
    krv_result EncodeIdrFromDecoded(krvTrcOutput* output);
    // The decoder's first slice header with the output's NAL fields; false when there is none.
    bool FirstSliceHeaderAs(krvCSliceNalHeader* header, int nal_ref_idc, int nal_unit_type, int slice_type) const;
    // The current output picture becomes an IDR picture, numbered from 0, marking nothing.
    void MakeOutputIdr();
    // A free output picture made current for a picture the decoder did not start.
    krv_result NewOutputPicture(uint16_t tag);
    // The previous output picture's map becomes the current one's.
    void CopyPreviousMap();
    // The output slices of a job kind (1 decoded, 2 regions over the previous picture,
    // 3 copy of it, 4 intra copy), each written by its own slice worker on the codec's worker
    // pool; input: the first input slice's header, which kinds 2 to 4 take their slice fields
    // from. The first failing job's result once all have ended.
    krv_result RunSliceJobs(int kind, const krvCSliceNalHeader* input);
    // The threads slices may use: the wrapper's active count, else its default.
    int ActiveThreads() const;
    // The output slice ranges of a job kind into jobs_.
    void SliceRanges(int kind, int active);
    // At least n slice workers, set up for the output when it has a size.
    krv_result PrepareOutputWorkers(int n);
    krv_result SetUpWorker(krvCTrcScSliceData& slice);
    // Filtered, stored as a reference, copied out; the next picture taken.
    krv_result CompleteOutputPicture(bool idr);
    // What each output macroblock shows: the decoded picture, the regions as this picture
    // places them (placed_), black filler.
    krv_result BuildMbMap(uint32_t* map);
    // Every slice worker's slice header for this picture.
    krv_result PrepareSlice(krvCTrcScSliceData& slice, int bits_index, const krvCSliceNalHeader* input);

    krvLayerEncodeConfig params_{};

    // Geometry.
    int out_w_ = 0, out_h_ = 0, out_wmb_ = 0, out_hmb_ = 0;
    int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0;
    bool centre_h_ = true, centre_v_ = true;
    int area_wmb_ = 0, area_hmb_ = 0;
    int buffers_ = 11;
    int applied_buffers_ = 0;
    int level_row_ = 255;
    int level_idc_ = 0;
    int reallocations_ = 0;

    // Regions of the next output picture.
    krvTrcRegion regions_[kTrcMaxRegions] = {};
    int region_count_ = 0;
    bool relative_ = false;
    krvTrcRegion placed_[kTrcMaxRegions] = {};
    int placed_count_ = 0;

    // Output state.
    krvMbInfoArrays out_arrays_{};
    uint8_t* out_blocks_[16] = {};
    int out_capacity_ = 0;
    const ns_util::krvPicture* copy_out_ = nullptr;
    int slice_type_ = 2;
    int nal_ref_idc_ = 3;
    int frame_num_ = 0;
    int poc_ = 0;
    uint16_t idr_pic_id_ = 0;
    bool idr_due_ = true;
    bool fresh_ = true;
    bool output_pending_ = false;
    bool withheld_ = false;
    bool idr_written_ = false;
    bool last_idr_ = false;  // the output picture being assembled is an IDR picture
    int decoded_since_output_ = 0;
    krvDecRefPicMarking marking_{};
    krvRefListModification modification_{};
    bool out_idr_ = false;  // the output picture under way is an IDR picture
    // The input picture's slices (first macroblock, count) and its first slice header.
    std::vector<std::pair<int, int>> input_slices_;
    krvCSliceNalHeader input_header_{};
    bool input_was_i_ = false;
    // The last decoded picture: still readable after its output was released as long as it
    // is a reference (a non-reference one loses its planes then).
    const krvCYuvPicture* last_decoded_ = nullptr;
    std::unique_ptr<krvCDeblock> out_deblock_;

    // Writers and buffers.
    std::unique_ptr<krvCNalHdrWriter> nal_writer_;
    std::unique_ptr<krvCSpsWriter> sps_writer_;
    std::unique_ptr<krvCPpsWriter> pps_writer_;
    std::unique_ptr<krvCSliceHdrWriter> slice_writer_;
    struct slice_bits {
        std::vector<uint8_t> buffer;
        krvCEncBitstream bits;
    };
    std::vector<std::unique_ptr<slice_bits>> slice_bits_;
    std::vector<uint8_t> output_;
    uint8_t info_[kTrcInfoSize] = {};

    // Output pictures and the slices that write them.
    std::unique_ptr<ns_util::krvCAllocator> out_allocator_;
    std::unique_ptr<krvCDpbMgr> out_dpb_;
    std::unique_ptr<krvCTrcScReflist> out_list_;
    std::vector<std::unique_ptr<krvCTrcScSliceData>> slices_;
    // One output slice's job: its range (input macroblocks for kind 1, else output ones).
    struct slice_job final : ns_util::krvIThreadRoutine {
        slice_job(int f, int c, int input) : first(f), count(c), input_slice(input) {}
        krv_result Run(void* param) override;
        int first, count;
        int input_slice;  // kind 1: the decoder's slice entry whose header the slice takes
        int kind = 0;
        krvCTrcScSliceData* slice = nullptr;
        krv_result result = 0;
    };
    std::vector<slice_job> jobs_;
    krvEncTables tables_{};
    bool tables_made_ = false;
};

// The transcoder core of kind 0x31 as the decoder wrapper makes it (Init not yet run); null
// with the failure in *code.
std::unique_ptr<krvIDecoderCore> krvCreateTranscodeCore(ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
                                                        krv_result* code);

}  // namespace ns_avc
