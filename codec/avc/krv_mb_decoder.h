// The macroblock decoder: reads one macroblock of an I or P slice through the current
// entropy syntax and residual parser, fills the macroblock record and the working context,
// and reconstructs the macroblock into the target picture (intra prediction, motion
// compensation with explicit weights, scaling, inverse transforms and residual addition).
//
// Intra 4x4 and 8x8 blocks are rebuilt inside a stride-32 neighbour buffer so that each
// block predicts from its reconstructed neighbours; the finished 16x16 goes into the
// picture once. Inter blocks are predicted straight into the picture. References carry 32
// luma and 16 chroma samples of border; blocks reaching beyond it are interpolated from an
// edge-emulated copy.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_cabac_engine.h"
#include "codec/avc/krv_dec_cabac_syntax.h"
#include "codec/avc/krv_dec_collector.h"
#include "codec/avc/krv_dec_mb_syntax.h"
#include "codec/avc/krv_dec_text.h"
#include "codec/avc/krv_interpolate.h"
#include "codec/avc/krv_intra_pred.h"
#include "codec/avc/krv_mb_access.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_reconstruction.h"
#include "codec/avc/krv_residual_parser.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/avc/krv_weighted_predict.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr uint32_t kMbDecNoBuffers = 0xff54ffef;
inline constexpr uint32_t kMbDecNotCreated = 0xff9dffee;
inline constexpr uint32_t kMbDecInitFailed = 0xfef7ffee;
inline constexpr uint32_t kMbDecNoRowBuffers = 0xfec6ffef;
inline constexpr uint32_t kMbDecDecodedTwice = 0xf773ff68;
inline constexpr uint32_t kMbDecIMbTypeTooLarge = 0xfe9dff3b;
inline constexpr uint32_t kMbDecPMbTypeTooLarge = 0xfe79ff3b;
inline constexpr uint32_t kMbDecIntra4x4ModeNotAllowed = 0xffc7ff39;
inline constexpr uint32_t kMbDecIntra16x16ModeNotAllowed = 0xffd1ff39;
inline constexpr uint32_t kMbDecChromaModeNotAllowed = 0xffbdff39;
inline constexpr uint32_t kMbDecChromaMode4x4TooLarge = 0xfc10ff33;
inline constexpr uint32_t kMbDecChromaMode8x8TooLarge = 0xfbd6ff33;
inline constexpr uint32_t kMbDecChromaMode16x16TooLarge = 0xfc96ff33;
inline constexpr uint32_t kMbDecCbpTooLarge = 0xfb26ff37;
inline constexpr uint32_t kMbDecQpDeltaOutOfRange = 0xfb0dff36;
inline constexpr uint32_t kMbDecSubMbTypeTooLarge = 0xfb6eff3a;
inline constexpr uint32_t kMbDecRefIdxOutOfRange = 0xfbb5ff38;
inline constexpr uint32_t kMbDecSubRefIdxOutOfRange = 0xfb63ff38;
inline constexpr uint32_t kMbDecRefNotUsable = 0xfbb2ff4e;
inline constexpr uint32_t kMbDecSubRefNotUsable = 0xfb60ff4e;
inline constexpr uint32_t kMbDecSingleRefNotUsable = 0xfba9ff4e;
inline constexpr uint32_t kMbDecSubSingleRefNotUsable = 0xfb5aff4e;
inline constexpr uint32_t kMbDecPcmPastData = 0xfef6ff3d;
inline constexpr uint32_t kMbDecDeferredType = 0xfdbcff3b;
inline constexpr uint32_t kDeferredStoreNoMemory = 0xfe0dffef;

// What a deferred parse keeps per macroblock beyond the macroblock record, for another
// thread's decoder to rebuild the macroblock from, and the flags of the pipelined decode.
// Owned by the core; one element per macroblock of the picture.
class krvMbDeferredStore {
public:
    uint32_t Alloc(int mb_count, int rows);
    void ClearFlags();

    uint8_t* avail(int m) { return avail_.get() + m; }
    uint8_t* avail8x8(int m) { return avail8x8_.get() + 4 * m; }
    uint8_t* avail4x4(int m) { return avail4x4_.get() + 16 * m; }
    uint8_t* sub_mb_type(int m) { return sub_mb_type_.get() + 4 * m; }
    int16_t* luma(int m) { return luma_.get() + 272 * static_cast<size_t>(m); }     // 544 bytes
    int16_t* chroma(int m) { return chroma_.get() + 144 * static_cast<size_t>(m); }  // 288 bytes
    uint8_t* luma_bytes(int m) { return luma_bytes_.get() + 51 * m; }                 // 3 per block
    uint8_t* chroma_bytes(int m) { return chroma_bytes_.get() + 30 * m; }

    // Written once from 0 to 1 by one thread, polled by others (release / acquire).
    uint8_t* parsed = nullptr;
    uint8_t* reconstructed = nullptr;
    uint8_t* row_finished = nullptr;

private:
    struct free_aligned {
        void operator()(void* p) const;
    };
    template <typename T>
    using block = std::unique_ptr<T[], free_aligned>;
    block<uint8_t> avail_, avail8x8_, avail4x4_, sub_mb_type_, luma_bytes_, chroma_bytes_, flags_;
    block<int16_t> luma_, chroma_;
    int mb_count_ = 0, rows_ = 0;
};

// The chroma QP of a luma QP plus chroma_qp_index_offset, clipped to 0..51 first.
int krvChromaQp(int qp_plus_offset);

class krvCMbDecoder : public ns_util::krv_aligned_object {
public:
    krvCMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context, uint32_t* result);
    virtual ~krvCMbDecoder();
    krvCMbDecoder(const krvCMbDecoder&) = delete;
    krvCMbDecoder& operator=(const krvCMbDecoder&) = delete;

    virtual uint32_t AllocRowBuffers(int width);
    virtual uint32_t InitCabac(int model, int qp);
    virtual void SelectEntropy(int cabac, int sc_level);
    virtual uint32_t Init();
    virtual void SetLumaCoeffBase(int16_t* address);
    virtual void SetChromaCoeffBase(int16_t* address);
    virtual uint32_t StartMb();
    virtual uint32_t FinishMb();
    virtual void ResetMbInfo();
    virtual uint32_t DecodeIMb();
    virtual uint32_t DecodePMb();
    virtual uint32_t DecodeIntraMb(uint32_t mb_type);
    virtual uint32_t DecodeInterMb(uint32_t mb_type);
    virtual uint32_t DecodeI4x4();
    virtual uint32_t DecodeI8x8();
    virtual uint32_t DecodeI16x16(uint32_t mb_type);
    virtual uint32_t DecodePcm();
    virtual uint32_t DecodePSkip();
    virtual uint32_t ParseInterPartitions(int type);
    virtual uint32_t ParseSubMbPartitions(int type);
    virtual void ReconstructInter();
    // Motion compensation and weights of every partition, without the residual.
    void PredictInter();
    // The residual of an inter macroblock after its coded_block_pattern.
    virtual uint32_t ParseInterResidual(bool may_choose_8x8);
    // The macroblock's statistics record (everything but the prediction areas and the bit count).
    virtual void CollectMbInfo();

    // A macroblock that a deferred parse left in the store, at the context's position.
    uint32_t ReconstructDeferred(krvMbDeferredStore* store);
    krvMbDeferredStore* store = nullptr;  // where a deferred parse puts its macroblocks

    // One macroblock of a slice of type `slice_type` (mod 5).
    uint32_t DecodeMb(int slice_type);
    // Points the cursor at macroblock `mb` of `arrays`; nothing without arrays.
    void SetMbInfoCursor(const krvMbInfoArrays* arrays, int mb, int width_mbs);
    void SyncMbInfoCursor();
    void AdvanceMbInfoCursor();
    // The plain or the scaling-matrix reconstruction: 0 or the matrix object's result.
    uint32_t SelectReconstruction(int with_matrices, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8);
    void FreeRowBuffers();
    // The slice's bit reader for both entropy syntaxes (CABAC starts from it in InitCabac).
    void SetBitReader(krvCDecBitstream* reader);

    int32_t slice_type = 2;
    int32_t i_slice = 1;
    int32_t cabac = 0;
    int32_t deferred = 0;
    // The core's statistics and its enabled flag (not owned); records are filled while set.
    krvDecStats* core_stats = nullptr;
    const int32_t* core_enabled = nullptr;
    // The transcoder's records (not owned): one 92-byte record per finished macroblock.
    krvTrcDecoderSide* trc = nullptr;

    krvMbInfoCursor* cursor() { return cursor_; }
    krvIDecMBSyntax* syntax() { return syntax_; }
    krvCABACDecMBSyntax* cabac_syntax() { return cabac_syntax_.get(); }
    uint8_t mb_type() const { return *cursor_->mb_type; }

protected:
    uint32_t ParseIntra4x4Modes();
    uint32_t ParseIntra8x8Modes();
    uint32_t ParseChromaMode(uint32_t too_large);
    uint32_t ParseCbp(int intra_nxn);
    uint32_t ParseQpDelta();
    uint32_t ParseResidualAfterCbp(int transform_8x8, bool may_choose_8x8);
    uint32_t ParseRefIdx(int count, uint8_t* out, uint32_t out_of_range, uint32_t not_usable);
    void SetQp(int qp);
    void ZeroCoefficients();
    void ClearLumaCounts();
    void LoadNeighbourSamples();
    void PredictChroma();
    void ReconstructI4x4();
    void ReconstructI8x8();
    void ReconstructI16x16();
    void ReconstructI16x16WithResidual();
    // A deferred parse keeps the macroblock's rebuild data instead of reconstructing it.
    void StoreDeferred(int avail_array);
    void ReconstructP16x16();
    // Motion compensation of one partition at (x, y) of size w × h with the vector of 4x4
    // block (x/4, y/4), without weights.
    void PredictPartition(int x, int y, int w, int h, int ref);
    void WeightPartition(int x, int y, int w, int h, int ref);
    // The current macroblock's statistics record, or null when statistics are off.
    uint8_t* StatsRecord() const;
    void RecordLumaPrediction();
    void RecordChromaPrediction();
    void RecordForTranscoder();

    uintptr_t alloc_context_;
    krvMbContext* context_;
    // The failures of Init's tools and of the row buffers (the parse-only classes have
    // their own).
    uint32_t init_failed_ = kMbDecInitFailed;
    uint32_t row_buffers_failed_ = kMbDecNoRowBuffers;
    // The largest P-slice mb_type and the failure above it.
    uint32_t p_type_limit_ = 30;
    uint32_t p_type_error_ = kMbDecPMbTypeTooLarge;
    // Parses only: the syntax, its checks and the record, no samples predicted, read or written.
    bool parse_only_ = false;
    // Motion vectors derived from their predictors. Ordinary parsing needs none (they only
    // place prediction); screen-content parsing does, as the static map follows them.
    bool derive_vectors_ = true;
    int kind_;
    uint32_t cpu_flags_;

    krvMbNeighbourCache cache_{};
    krvMbInfoCursor* cursor_ = nullptr;  // 32-byte aligned block
    const krvMbInfoArrays* arrays_ = nullptr;
    int32_t cursor_mb_ = 0;

    std::unique_ptr<krvCIntraPred> intra_;
    std::unique_ptr<krvCInterPolate> interp_;
    std::unique_ptr<krvCMbAccess> access_;
    std::unique_ptr<krvCAVLCDecMBSyntax> cavlc_syntax_;
    std::unique_ptr<krvCABACDecMBSyntax> cabac_syntax_;
    std::unique_ptr<krvCResidualParser> cavlc_residual_;
    std::unique_ptr<krvCResidualParser> cabac_residual_;
    std::unique_ptr<krvCReconstruction> plain_recon_;
    std::unique_ptr<krvCReconstruction> matrix_recon_;
    std::unique_ptr<krvCWeightedPredict> weights_;
    krvIDecMBSyntax* syntax_ = nullptr;
    krvCommonDecMBSyntax* reader_holder_ = nullptr;
    krvCResidualParser* residual_ = nullptr;
    krvCReconstruction* recon_ = nullptr;
    krvCDecBitstream* reader_ = nullptr;

    uint8_t* neighbours_ = nullptr;  // 1216 bytes: luma S at 64, Cb S at 640, Cr S at 960
    uint8_t* pred4x4_ = nullptr;     // 16 bytes
    uint8_t* pred8x8_ = nullptr;     // 64 bytes
    int16_t* luma_coeff_ = nullptr;  // 17 blocks, 32 bytes apart
    int16_t* chroma_coeff_ = nullptr;
    uint32_t* column_buffer_ = nullptr;
    krvCoeffBlock luma_[17] = {};
    krvCoeffBlock chroma_[10] = {};
};

inline constexpr uint32_t kScMbIMbTypeTooLarge = 0xf5cdff3b;
inline constexpr uint32_t kScMbPMbTypeTooLarge = 0xf59bff3b;
inline constexpr uint32_t kScMbNoTextObjects = 0xf63fffee;
inline constexpr uint32_t kScMbIntraCopyOutside = 0xf5b7ff4e;
// The reference slot the loop filter sees for an intra copy: the picture being decoded.
inline constexpr int8_t kRefPicCurrent = 0x7f;

// Screen-content macroblocks on top of the plain ones: text macroblocks (each plane coded
// in samples by the text objects), intra copies from the decoded part of the same picture
// (I slices, level 2), a transform-free text residual in inter macroblocks (level 2), and
// each macroblock's entry in the picture's static map with its static flag. The screen
// tool level comes from the sequence; 0 and 1 know no intra copy and no text residual.
class krvCScMbDecoder : public krvCMbDecoder {
public:
    krvCScMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context, uint32_t* result);
    ~krvCScMbDecoder() override;

    uint32_t InitCabac(int model, int qp) override;
    void SelectEntropy(int cabac, int sc_level) override;
    uint32_t Init() override;
    uint32_t StartMb() override;
    uint32_t FinishMb() override;
    void ResetMbInfo() override;
    uint32_t DecodeIMb() override;
    uint32_t DecodeIntraMb(uint32_t mb_type) override;
    void ReconstructInter() override;
    void CollectMbInfo() override;
    uint32_t ParseInterResidual(bool may_choose_8x8) override;

    void ReleaseTextObjects();
    uint32_t DecodeIntraCopyMb();
    uint32_t DecodeTextMb();

    // The slice's luma stride, for the text objects.
    void SetTextStride(int stride);
    int sc_level() const { return sc_level_; }
    // 1 when the last macroblock counts as static (see FinishMb).
    int32_t static_flag() const { return static_flag_; }
    krvCDecTextParseRecon* text() { return text_; }

private:
    // The macroblock's static-map entry: text, intra-copy and text-residual macroblocks are
    // screen content; a residual-free inter macroblock is when every macroblock its vector
    // covers in its reference is.
    uint32_t StaticEntry() const;
    // The intra copy's source must be decoded samples of this picture, inside it.
    bool IntraCopySourceDecoded() const;

    krvCDecTextParseRecon* text_ = nullptr;
    std::unique_ptr<krvCDecTextParseReconCavlc> cavlc_text_;
    std::unique_ptr<krvCDecTextParseReconCabac> cabac_text_;
    // The palette states of the CAVLC object, shared by both entropy forms.
    krvTextPaletteState* palette_current_ = nullptr;
    krvTextPaletteState* palette_previous_ = nullptr;
    int32_t static_flag_ = 0;
    uint8_t sc_level_ = 2;
};

inline constexpr uint32_t kParseMbDecodedTwice = 0xfe3fff68;
inline constexpr uint32_t kParseMbInitFailed = 0xffafffee;
inline constexpr uint32_t kParseMbNoRowBuffers = 0xff9fffef;
inline constexpr uint32_t kParseMbChromaMode16x16TooLarge = 0xfef3ff33;
inline constexpr uint32_t kParseMbRefIdxOutOfRange = 0xfea1ff38;
inline constexpr uint32_t kParseMbRefNotUsable = 0xfe9eff4e;
inline constexpr uint32_t kParseMbSubMbTypeTooLarge = 0xfe71ff3a;
inline constexpr uint32_t kParseMbSubRefIdxOutOfRange = 0xfe66ff38;
inline constexpr uint32_t kParseMbSubRefNotUsable = 0xfe63ff4e;

// Walks the macroblock layer without producing pixels (decoder mode 2): the parsing order,
// the syntax checks and the macroblock record of the full decoder, nothing predicted,
// reconstructed or read into a picture (I_PCM samples are skipped).
class krvCParseMbDecoder final : public krvCMbDecoder {
public:
    krvCParseMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                       uint32_t* result);
    uint32_t StartMb() override;
    uint32_t DecodeI16x16(uint32_t mb_type) override;
    uint32_t ParseInterPartitions(int type) override;
    uint32_t ParseSubMbPartitions(int type) override;
};

inline constexpr uint32_t kParseScMbDecodedTwice = 0xfc26ff68;
inline constexpr uint32_t kParseScMbInitFailed = 0xfde5ffee;
inline constexpr uint32_t kParseScMbNoRowBuffers = 0xfdd5ffef;
inline constexpr uint32_t kParseScMbChromaMode16x16TooLarge = 0xfd1fff33;
inline constexpr uint32_t kParseScMbRefIdxOutOfRange = 0xfc88ff38;
inline constexpr uint32_t kParseScMbRefNotUsable = 0xfc85ff4e;
inline constexpr uint32_t kParseScMbSubMbTypeTooLarge = 0xfc58ff3a;
inline constexpr uint32_t kParseScMbSubRefIdxOutOfRange = 0xfc4dff38;
inline constexpr uint32_t kParseScMbSubRefNotUsable = 0xfc4aff4e;

// The screen-content macroblock layer walked the same way: text macroblocks still decode
// their samples (into the slice data's two rows, for their neighbours), intra copies only
// take their vectors.
class krvCParseScMbDecoder final : public krvCScMbDecoder {
public:
    krvCParseScMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                         uint32_t* result);
    uint32_t Init() override;
    uint32_t StartMb() override;
    uint32_t DecodeI16x16(uint32_t mb_type) override;
    uint32_t ParseInterPartitions(int type) override;
    uint32_t ParseSubMbPartitions(int type) override;
};

// krvCParseScMbDecoder and krvCParseMbDecoder for decoder mode 2 (kinds 32 to 47),
// krvCScMbDecoder for screen content (low nibble 1), krvCMbDecoder otherwise; null with
// *result on failure.
krvCMbDecoder* krvCreateMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                                  uint32_t* result);

// Motion compensation of one partition of the macroblock `c` describes: the block at (x, y)
// of size w × h predicted from reference `ref` with vector `mv` (quarter samples, packed)
// into c.plane, through an edge copy where the filter's reach leaves the reference's margin.
void krvPredictInterPartition(const krvMbContext& c, krvCInterPolate* interp, uint32_t mv, int x, int y, int w,
                              int h, int ref);
// The slice's explicit weights of reference `ref` applied in place to that block.
void krvWeightInterPartition(const krvMbContext& c, const krvCWeightedPredict* weights, int x, int y, int w, int h,
                             int ref);

}  // namespace ns_avc
