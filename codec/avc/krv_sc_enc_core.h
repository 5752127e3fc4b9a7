// The encoder core of screen content (encode modes 4 and 5). It is the plain core with the
// screen-content source and reference lists: before a P picture is coded its source is
// compared with the references (which may turn it into an intra picture), references are
// kept per temporal layer, and the slices receive per-macroblock match maps. Intra
// pictures get block matching inside the picture (text and icons repeat). The parameter
// sets come in ten variants, some with the default quantisation matrices. The first IDR
// picture of the core's life may be coded up to three times: when the rate controller wants
// a smaller picture, a later pass at a coarser QP is kept only while it stays close enough
// to the first one (its evaluation score), else the last kept pass is put back.
//
// Threads: as the plain core. The passes run one after another; each waits for its slice
// jobs before it is judged, and saving and restoring happen on the calling thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_core.h"
#include "codec/avc/krv_enc_evaluation.h"
#include "codec/avc/krv_enc_sc_reflist.h"
#include "codec/avc/krv_sc_block_match.h"
#include "codec/avc/krv_sc_scene_analysis.h"

namespace ns_avc {

inline constexpr krv_result kScCoreInitFailed = 0xf459ffee;
inline constexpr krv_result kScCoreOpenNoMemory = 0xf41cffef;
inline constexpr krv_result kScCoreOpenFailed = 0xf2edffee;
inline constexpr krv_result kScCoreMapsNoMemory = 0xf2beffef;
inline constexpr krv_result kScCoreThreadsNoPool = 0xf89effbf;
inline constexpr krv_result kScCoreReconNull = 0xf315fff5;
inline constexpr krv_result kScCoreCtrlFrameInfoNull = 0xf27fffc0;
inline constexpr krv_result kScCorePpsSetBadProfile = 0xf13effaf;
inline constexpr krv_result kScCorePpsBadProfile = 0xf112ffaf;
inline constexpr krv_result kScCoreSlicesNoPool = 0xf247ffbf;
inline constexpr krv_result kScCoreNoPassBuffer = 0xfef9ffef;
inline constexpr krv_result kScCoreNoNalEntries = 0xfe6bffbf;
inline constexpr krv_result kScCoreNoBufferCallback = 0xfee6ffbf;

// The three per-macroblock screen maps a capture may supply with a frame, and where the
// slices find them. The first field is the changed-macroblock map the block matching reads.
struct krvScScreenMaps {
    uint8_t* maps[3] = {};
    int32_t external_stride = 0;
    int32_t width_mbs = 0, height_mbs = 0;
    int32_t valid = 0;
};

class krvCScEncoderCore : public krvCEncoderCore {
public:
    static constexpr int kMaxPasses = 3;
    static constexpr int kSaveBytesPerMb = 512;
    static constexpr int kPpsVariants = 10;
    // What the loop filter reads of a macroblock after its slice ran, saved with a pass:
    // QP, chroma QP, type and the 32 edge strengths.
    static constexpr int kFilterBytesPerMb = 3 + 32;

    krvCScEncoderCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags);
    ~krvCScEncoderCore() override;

    krv_result Init() override;
    krv_result Uninit() override;
    krv_result Open(krvLayerEncodeConfig* layer) override;
    krv_result Close() override;
    krv_result Control(uint32_t id, void* in, void* out) override;

    krv_result SetupThreads() override;
    krv_result AllocMbBuffers(int mb_count) override;
    void FreeMbBuffers() override;
    // The save area and the loop-filter map of Open, as one operation.
    krv_result AllocScBuffers(int mb_count);
    void FreeScBuffers();

    krv_result WritePpsSet(krvCEncBitstream* bits, krvCNalHdrWriter* header) override;
    krv_result WritePps(krvCEncBitstream* bits, krvCNalHdrWriter* header, int index, int variant) override;
    int SelectPpsId() const override;
    krv_result EncodeSlices(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out) override;

    krv_result PrepareFrame(krvCYuvPicture* frame) override;
    krv_result SetupReferences(krvCYuvPicture* frame) override;
    krv_result AcquireReconPicture() override;
    int ChooseNalRefIdc(int temporal_layers, int temporal_id) const override;

    // ---- what tests read
    const krvCEncEvaluation* evaluation() const { return evaluation_.get(); }
    const krvCScreenMeAnalyze* screen_me() const { return screen_me_.get(); }
    const krvScScreenMaps& screen_maps() const { return maps_; }
    int multi_pass_allowed() const { return multi_pass_allowed_; }
    // Passes the last IDR picture took, and how many of them were judged against the first.
    int passes_run() const { return passes_run_; }
    int evaluations_run() const { return evaluations_run_; }
    int save_capacity() const { return save_capacity_; }

protected:
    krv_result PrepareIntraRefs(krvCYuvPicture* frame) override;
    krv_result PrepareInterRefs(krvCYuvPicture* frame) override;
    krv_result AnalyseIntraFrame(krvCYuvPicture* frame) override;
    krv_result AnalyseInterFrame(krvCYuvPicture* frame) override;
    void AttachAnalysisMaps(int slice) override;
    krv_result AttachMbInfo(krvCEncSlice* slice) override;

    krvCScEncSrclist* sc_srclist() const { return static_cast<krvCScEncSrclist*>(srclist_.get()); }
    krvCScEncReflist* sc_reflist() const { return static_cast<krvCScEncReflist*>(reflist_.get()); }

    std::unique_ptr<krvCEncEvaluation> evaluation_;
    std::unique_ptr<krvCScreenMeAnalyze> screen_me_;

private:
    // One slice writer's position before the passes and what a saved pass wrote after it.
    struct pass_writer {
        uint32_t start_bit = 0;
        int32_t start_nals = 0;
        int32_t saved_bytes = 0;
        int32_t save_offset = 0;
        int32_t saved_nal_count = 0;
        std::unique_ptr<uint32_t[]> saved_nal_ends;  // relative to start_bit
        int32_t saved_nal_room = 0;
    };
    // The frame's results as a pass left them.
    struct pass_result {
        krvEncFrameOutput out{};
        int32_t collector[3] = {};
    };

    krv_result RunPasses(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out, int passes,
                         ns_util::krvPicture* buffers);
    krv_result SavePass(const krvEncFrameOutput& out, const ns_util::krvPicture& buffer);
    krv_result RestorePass(krvEncFrameOutput* out, const ns_util::krvPicture& buffer);
    void RewindWriters();
    void ClearScreenMaps();
    int MbCount() const { return PicturesWide() * PicturesHigh(); }

    krvScScreenMaps maps_;
    int maps_capacity_ = 0;
    uint8_t* save_area_ = nullptr;
    int save_capacity_ = 0;
    uint8_t* filter_map_ = nullptr;
    int filter_capacity_ = 0;
    int multi_pass_allowed_ = 1;
    pass_writer pass_writers_[kMaxSlices];
    pass_result saved_result_;
    int passes_run_ = 0;
    int evaluations_run_ = 0;
    // Scene analysis needs a move list; a frame without one has none.
    krvScreenMoveList no_moves_ = {nullptr, 0};
};

}  // namespace ns_avc
