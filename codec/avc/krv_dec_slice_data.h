// One slice's macroblocks: the slice-data object keeps the picture-level context (picture
// size, PPS, target picture, list 0) and decodes a slice at a time through its macroblock
// decoder, one macroblock after another, computing each macroblock's loop-filter strengths
// as it goes. A slice ends where the entropy syntax says so, once no skipped macroblocks are
// pending; a slice whose macroblocks read past its data fails.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_dec_collector.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/avc/krv_sps.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr uint32_t kSliceDataNotCreated = 0xffc5ffee;
inline constexpr uint32_t kSliceDataInitFailed = 0xff6dffee;
inline constexpr uint32_t kSliceDataNullPps = 0xfdf9ffbf;
inline constexpr uint32_t kSliceDataNoPps = 0xfdb9ff7f;
inline constexpr uint32_t kSliceDataNullReader = 0xf66fffbf;
inline constexpr uint32_t kSliceDataMbBeyondPicture = 0xfd3dff3c;
inline constexpr uint32_t kSliceDataMbOutsideSlice = 0xfd3aff3c;
inline constexpr uint32_t kSliceDataNullPicture = 0xfc5fffbf;
inline constexpr uint32_t kSliceDataNullReference = 0xfc4dffbf;
inline constexpr uint32_t kSliceDataPastData = 0xfef6ff3d;

class krvCDecSliceData : public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    krvCDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
                     krvCDeblock* deblock);
    ~krvCDecSliceData() override;
    krvCDecSliceData(const krvCDecSliceData&) = delete;
    krvCDecSliceData& operator=(const krvCDecSliceData&) = delete;

    ns_util::krv_result Run(void* param) override;
    virtual uint32_t SetPictureSize(const krvCSpsNal* sps, int worker_records);
    virtual uint32_t SetPps(const krvCPpsNal* pps);
    virtual uint32_t SetTargetPicture(const krvCYuvPicture* picture);
    // List 0 with the buffer slot of each entry (the pictures the loop filter compares).
    virtual uint32_t SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count);
    virtual uint32_t Init(int kind);
    virtual void Uninit();
    virtual uint32_t StartSlice(krvCDecBitstream* reader);
    virtual uint32_t StartMb(krvMbContext* context, krvCMbDecoder* decoder, int index);
    virtual uint32_t FinishMb();

    uint32_t DecodeSlice(krvCDecBitstream* reader);
    void FreeRowBuffers();

    // Per picture and per slice, set by the core.
    int32_t mode = 0;  // 0 serial; other modes return at once
    int32_t slice_index = 0;
    const krvCSliceNalHeader* header = nullptr;
    const krvMbInfoArrays* arrays = nullptr;
    int32_t first_mb = 0;
    int32_t end_mb = 0;
    // The core's statistics and enabled flag, given to the macroblock decoder too.
    void SetCoreStats(krvDecStats* stats, const int32_t* enabled);

    krvMbContext& context() { return context_; }
    krvCMbDecoder* decoder() { return decoder_.get(); }
    // Macroblocks and the sum of their QPs over the last slice.
    const krvDecStats& slice_stats() const { return collector_->stats; }

private:
    uintptr_t alloc_context_;
    // Kept for the row-parallel paths; the serial decoder does not use it yet.
    [[maybe_unused]] ns_util::krvCThreadMgrWrapper* threads_;
    uint32_t cpu_flags_;
    krvCDeblock* deblock_;
    const krvCPpsNal* pps_ = nullptr;
    int32_t width_ = 0, height_ = 0, width_mbs_ = 0, height_mbs_ = 0, mb_count_ = 0;
    krvMbContext context_{};
    std::unique_ptr<krvCMbDecoder> decoder_;
    int32_t current_ = 0;
    uint8_t* target_[3] = {};
    int32_t luma_stride_ = 0;
    uint8_t* ref_[16][3] = {};
    int32_t ref_count_ = 0;
    std::unique_ptr<krvCDecCollector> collector_;
    krvDecStats* core_stats_ = nullptr;
    const int32_t* core_enabled_ = nullptr;
};

// Null with *result on failure.
krvCDecSliceData* krvCreateDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, int kind,
                                        uint32_t cpu_flags, krvCDeblock* deblock, uint32_t* result);

}  // namespace ns_avc
