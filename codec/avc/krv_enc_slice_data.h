// The encoder's slice-data loop: one slice, or one macroblock row of a slice encoded by
// several row threads in wavefront order. Per macroblock it places the plane pointers,
// waits for the row above, fixes the QP through the rate controller and the clamp rule,
// drives the macroblock encoder, reports the macroblock back, computes its filter
// strengths, filters finished rows, tells the row below and counts statistics.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_rate_ctrl.h"
#include "codec/avc/krv_mb_encoder.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/util/krv_thread.h"

namespace ns_avc {

inline constexpr krv_result kEncSliceNoObject = 0xffd3ffee;
inline constexpr krv_result kEncSliceNoMbEncoder = 0xffcdffee;
inline constexpr krv_result kEncSliceMbEncoderFailed = 0xff80ffee;
inline constexpr krv_result kEncSliceNoScPointers = 0xf9e8ffef;
inline constexpr krv_result kEncSliceNoParams = 0xff51ffbf;
inline constexpr krv_result kEncSliceBadRef0 = 0xfd34ffbf;
inline constexpr krv_result kEncSliceBadRef1 = 0xfd21ffbf;
inline constexpr krv_result kEncSliceNoWeightedRef = 0xfd12ffbf;
inline constexpr krv_result kEncSliceBadMode = 0xfef7ffa1;
inline constexpr krv_result kEncSliceOverflow = kEncOverflow;
// Consequences of another row's failure: their low half is 0xfefe.
inline constexpr krv_result kEncRowAboveAbortedFiltering = 0xfec2fefe;
inline constexpr krv_result kEncRowAboveAborted = 0xfeb6fefe;
inline constexpr krv_result kEncRowAboveAbortedAtEnd = 0xfe8dfefe;
inline constexpr bool krvIsRowAbort(krv_result rc) { return (rc & 0xFFFF) == 0xFEFE; }

// Makes the macroblock encoder of a kind (1: screen content) on a slice's macroblock
// context; null with the error in *result.
using krv_mb_encoder_factory = std::unique_ptr<krvCMbEncoder> (*)(uintptr_t context, int kind, uint32_t option,
                                                                  krvEncMbContext* mb, krv_result* result);
// The factory the slice data uses; none until one is set (CreateMbEncoder then fails).
void krvSetMbEncoderFactory(krv_mb_encoder_factory factory);

inline constexpr int kEncStatsWords = 38;

// What the mode decision keeps of each macroblock of the picture being coded (one entry per
// macroblock, raster order): its vector, read as the candidate of later macroblocks and
// pictures, and its analysis type; optionally the source's quadrant statistics and a
// distortion word. Without a store the slice data keeps vectors and types of its own.
struct krvEncDecisionStore {
    uint32_t* motion_field = nullptr;
    uint8_t* analysis_type = nullptr;
    const uint16_t (*quadrant_stats)[4] = nullptr;
    uint32_t* distortion = nullptr;
};

class krvCEncSliceData {
public:
    krvCEncSliceData(uintptr_t context, int kind, uint32_t option, krvCDeblock* filter,
                     ns_util::krvCThreadCvWrapper* counters);
    virtual ~krvCEncSliceData();
    krvCEncSliceData(const krvCEncSliceData&) = delete;
    krvCEncSliceData& operator=(const krvCEncSliceData&) = delete;

    krv_result CreateMbEncoder();
    krv_result SetFrameSize(int width, int height);
    krv_result SetPictureParams(const krvLayerEncodeConfig* params);

    // Set by the slice object once per picture. last_row: the slice's last macroblock row
    // (row threads filter it themselves when the filter runs by rows), -1 when it ends the
    // picture.
    void SetSlice(int index, int first_row, int rc_index, int last_row = -1) {
        slice_index_ = index;
        first_row_ = first_row;
        rc_index_ = rc_index;
        last_row_ = last_row;
    }
    struct mb_arrays {
        const int32_t* aq_flags = nullptr;
        const int8_t* aq_offsets = nullptr;
        const int8_t* qp_offsets = nullptr;
    };
    void SetMbArrays(const mb_arrays& arrays, uint8_t max_qp) {
        arrays_ = arrays;
        max_qp_ = max_qp;
    }
    void SetTranscoderRecords(const uint8_t* records) { trc_records_ = records; }
    // A decoded stream's records for level 1 of the mode decision, one of each per
    // macroblock of the picture (null: none; level 1 then decides at level 2).
    void SetGuidedRecords(const krvTrcMbRecord* records, const krvTrcGuidanceRecord* guidance) {
        guided_records_ = records;
        guidance_records_ = guidance;
    }
    void SetMbInfoArrays(const krvMbInfoArrays* arrays) { mb_info_ = arrays; }
    void SetDecisionStore(const krvEncDecisionStore* store) { store_ = store; }
    void SetRateController(krvCRateCtrlBase* rc) { rate_ = rc; }
    void SetPpsBytes(int constrained_intra, int transform8x8, int chroma_qp_index_offset);
    // The slice's explicit prediction weights (null: none). With luma weights on reference 0
    // the searches run on its weighted copy, and the mode decision makes a fractional
    // vector's prediction again from the unweighted samples, as a decoder weights them.
    void SetWeightTable(const krvPredWeightTable* table);
    krv_result SetRefList0(krvCYuvPicture* const* pictures, int count);
    krv_result SetRefList1(krvCYuvPicture* const* pictures, int count);
    krv_result SetWeightedRef0(krvCYuvPicture* picture, int32_t value);
    void SetStatsRecord(uint32_t* record) { stats_ = record; }
    void EnableStats(int on) { stats_on_ = on; }
    // Deferred mode (one slice coded by row workers in wavefront order): the macroblocks
    // are decided, coded and reconstructed and kept in these arrays and the information
    // arrays for krvCEncWppBsWriter; EncodeSlice writes no bits (its bit writer may be
    // null), and its macroblocks take the rows' QP (SetRowsQp) as the rate controller's
    // choice and are reported to it by the writer, which knows their sizes. Null: immediate
    // mode.
    void SetDeferredInfo(const krvEncMbDeferredInfo* deferred) { mb_encoder_->SetDeferred(deferred); }
    // The QP the rate controller gave for the slice before its rows started, which deferred
    // macroblocks take as the controller's choice (negative: the slice QP).
    void SetRowsQp(int qp) { rows_qp_ = qp; }
    void SetRun(int first, int last) {
        first_mb_ = first;
        last_mb_ = last;
    }

    krv_result EncodeSlice(krvCYuvPicture* source, krvCYuvPicture* recon, int slice_type, int slice_tag,
                           krvCEncBitstream* bits);
    krv_result DeblockMbRow(int row) { return DeblockMbRow(row, *recon_); }
    // A row of `recon`, the picture the rows are coded into: another thread filters rows
    // while this loop codes, and must not read the loop's own picture pointer.
    krv_result DeblockMbRow(int row, const krvCYuvPicture& recon);
    void StartCabacSlice(krvCEncBitstream* bits, int init_idc, int qp);

    int ClampMbQp(int qp) const;
    int ClampMbQpWithOffsets(int qp) const;
    void InheritRowQp(int first_addr);

    int last_mb() const { return last_mb_; }
    int current_mb() const { return current_; }
    krvCMbEncoder* mb_encoder() { return mb_encoder_.get(); }
    // The macroblock encoder's record of the current macroblock, and the neighbour
    // accessor's view of it (reached through the record's `access`).
    krvEncMbContext& mb_context() { return enc_; }
    krvMbContext& access_context() { return mb_; }
    // The plane pointers of the current macroblock: source, reconstruction, list 0.
    const uint8_t* source_y() const { return src_[0]; }
    uint8_t* recon_y() const { return mb_.plane[0]; }
    const uint8_t* ref0_y(int i) const { return mb_.ref_plane[i][0]; }

protected:
    virtual krv_result StartSlice(int slice_type, int slice_tag, krvCEncBitstream* bits);
    virtual krv_result StartMb(krvCEncBitstream* bits);
    krv_result FinishMb(krvCEncBitstream* bits);
    // Rows filtered as the serial loop finishes them (not by the row threads).
    bool RowFilterSerial() const { return filter_ && filter_->Mode == 2 && !wavefront_; }
    virtual void CollectMbStats();

    int8_t WithAdaptiveOffset(int qp) const;
    // The current macroblock's planes into the encoder's record.
    void PublishPlanes();
    krv_result WaitForRowAbove();
    krv_result SignalRowProgress();

    uintptr_t context_;
    int kind_;
    uint32_t option_;
    const krvLayerEncodeConfig* params_ = nullptr;
    std::unique_ptr<krvCMbEncoder> mb_encoder_;
    krvCRateCtrlBase* rate_ = nullptr;
    // The loop fills both: the encoder's record, and the decoder-side view its neighbour
    // accessor reads (slice tag, position, planes, references).
    krvEncMbContext enc_{};
    krvMbContext mb_{};
    const krvMbInfoArrays* mb_info_ = nullptr;
    const krvEncDecisionStore* store_ = nullptr;
    std::unique_ptr<uint32_t[]> own_motion_;
    std::unique_ptr<uint8_t[]> own_analysis_;
    krvCDeblock* filter_;
    ns_util::krvCThreadCvWrapper* counters_;
    int slice_type_ = 2;
    int wavefront_ = 0;
    int row_filter_ = 0;
    int current_ = 0;
    int first_mb_ = 0;
    int last_mb_ = 0;
    int first_row_ = 0;
    int last_row_ = -1;
    int width_ = 0, height_ = 0, width_mbs_ = 0, height_mbs_ = 0;
    int max_slice_size_ = 0;
    int slice_mode_ = 0;
    int rows_qp_ = -1;
    krvCYuvPicture* source_ = nullptr;
    krvCYuvPicture* recon_ = nullptr;
    krvCYuvPicture* ref0_[16] = {};
    int ref0_count_ = 0;
    krvCYuvPicture* ref1_[16] = {};
    int ref1_count_ = 0;
    krvCYuvPicture* weighted_ref0_ = nullptr;
    int32_t weighted_value_ = 0;
    int ref0_weighted_ = 0;
    mb_arrays arrays_;
    int slice_index_ = -1;
    int rc_index_ = 0;
    uint8_t max_qp_ = 51;
    int (krvCEncSliceData::*clamp_)(int) const = &krvCEncSliceData::ClampMbQp;
    uint32_t* stats_ = nullptr;
    int stats_on_ = 0;
    const uint8_t* trc_records_ = nullptr;
    const krvTrcMbRecord* guided_records_ = nullptr;
    const krvTrcGuidanceRecord* guidance_records_ = nullptr;

    // The current macroblock's source and list-1 planes (the context holds the
    // reconstruction's and list 0's).
    uint8_t* src_[3] = {};
    const uint8_t* ref1_planes_[16][3] = {};
    const uint8_t* kept_ref0_luma_ = nullptr;
};

// Screen content: the analysis's per-macroblock inputs, more statistics, and in I slices
// with intra copies reference 0 is the picture being made.
class krvCScEncSliceData final : public krvCEncSliceData {
public:
    using krvCEncSliceData::krvCEncSliceData;

    void SetScMotionClasses(const uint8_t* classes) { motion_classes_ = classes; }  // 2: moved by its vector
    void SetScMotionVectors(const uint32_t* vectors) { motion_vectors_ = vectors; }
    void SetScMbBytes(const uint8_t* bytes) { mb_bytes_ = bytes; }
    // The screen analysis' class, value-1 and value-2 arrays (one byte per macroblock each).
    void SetScAnalysis(const uint8_t* const* arrays) {
        for (int i = 0; i < 3; ++i)
            analysis_[i] = arrays ? arrays[i] : nullptr;
    }
    // The analysis' skip map (0 none, 1 static, 2 static with hint), its hint vectors (full
    // samples, x then y) and region records, one per macroblock; null: none.
    void SetScSkipMap(uint8_t* map, int16_t* hints) {
        skip_map_ = map;
        hints_ = hints;
    }
    void SetScRegions(const krvScRegionRecord* regions) { regions_ = regions; }
    // The list-0 references as the source was (its strides), where exact copies are looked
    // for; kEncSliceBadRef0 for one without planes.
    krv_result SetScRefPictures(krvCYuvPicture* const* pictures, int count);
    // The coded words of this picture and of each list-0 reference, one per macroblock.
    void SetScCodedWords(uint32_t* words) { coded_words_ = words; }
    void SetScRefCodedWords(const uint32_t* const* words, int count) {
        ref_coded_count_ = std::min(count, 16);
        for (int i = 0; i < ref_coded_count_; ++i)
            ref_coded_words_[i] = words[i];
    }

    const uint8_t* motion_class() const { return motion_classes_ ? motion_classes_ + current_ : nullptr; }
    const uint32_t* motion_vector() const { return motion_vectors_ ? motion_vectors_ + current_ : nullptr; }

protected:
    krv_result StartMb(krvCEncBitstream* bits) override;
    void CollectMbStats() override;

private:
    const uint8_t* motion_classes_ = nullptr;
    const uint32_t* motion_vectors_ = nullptr;
    const uint8_t* mb_bytes_ = nullptr;
    const uint8_t* analysis_[3] = {};
    uint8_t* skip_map_ = nullptr;
    int16_t* hints_ = nullptr;
    const krvScRegionRecord* regions_ = nullptr;
    krvCYuvPicture* sc_refs_[16] = {};
    int sc_ref_count_ = 0;
    uint32_t* coded_words_ = nullptr;
    const uint32_t* ref_coded_words_[16] = {};
    int ref_coded_count_ = 0;
};

// kind 1 makes the screen-content loop (its macroblock encoder, and in I slices with intra
// copies reference 0 is the picture being made); null with the error in *error.
std::unique_ptr<krvCEncSliceData> krvCreateEncSliceData(uintptr_t context, int kind, uint32_t option,
                                                        krvCDeblock* filter, ns_util::krvCThreadCvWrapper* counters,
                                                        krv_result* error);

}  // namespace ns_avc
