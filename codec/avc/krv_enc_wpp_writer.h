// The bitstream writer of a slice coded in wavefront order. Row workers run their macroblock
// encoders in deferred mode: they decide, code and reconstruct every macroblock and keep
// what its syntax needs (the information arrays and the deferred arrays), writing nothing.
// This writer reads the macroblocks back in raster order and writes the slice through the
// same syntax and residual writers an immediate-mode encoder uses, so its bits are the
// ones that encoder would have written. It decides, transforms and reconstructs nothing.
//
// Per picture: SetRecords, SetRateCtrl, SetPicture (entropy coder), SetSlice,
// AllocFrameBuffers on a size change, StartCabac, StartSlice (the bit writer after the
// slice header); per slice SetRange; then EncodeRange for every run of finished
// macroblocks, and FinishSlice.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_mb_encoder.h"
#include "codec/avc/krv_rate_ctrl.h"

namespace ns_avc {

inline constexpr krv_result kWppNoLine = 0xF712FFEF;
inline constexpr krv_result kWppNoComponent = 0xF735FFEE;
inline constexpr krv_result kWppNoRateCtrl = 0xF70CFFBF;
inline constexpr krv_result kWppNoPicture = 0xF702FFBF;
// EncodeRange or FinishSlice before the records, the slice or the bit writer were given.
inline constexpr krv_result kWppNotReady = 0xF701FFA2;

// What the writer needs of the slice beyond the records: its type (0 P, 2 I), its tag in
// the information arrays, the picture parameter set's choices, the active list-0
// references, and the reconstruction (I_PCM macroblocks are sent as reconstructed).
struct krvWppSliceSetup {
    int slice_type = 2;
    int32_t slice_tag = 1;
    int transform8x8 = 0;
    int chroma_qp_index_offset = 0;
    int ref_count_l0 = 1;
    const krvCYuvPicture* recon = nullptr;
};

class krvCEncWppBsWriter final : public krvCMbEncoder {
public:
    krvCEncWppBsWriter(uintptr_t owner, uint32_t cpu_flags);

    // The syntax and residual writers alone; 0, or the failing code (kWppNoComponent).
    krv_result Init() override;
    // The non-zero-count line of a picture this wide: 0 or kWppNoLine.
    krv_result AllocFrameBuffers(int width, int height) override;
    // The entropy coder of the layer; kWppNoPicture for null.
    krv_result SetPicture(const krvLayerEncodeConfig* params, int slice_qp) override;
    // The picture's records as the row workers left them; null deferred arrays: not ready.
    void SetRecords(krvMbInfoArrays* info, const krvEncMbDeferredInfo* deferred) {
        info_ = info;
        deferred_info_ = deferred;
    }
    // kWppNoRateCtrl for null. The slice index is the one the row workers gave the controller.
    krv_result SetRateCtrl(krvCRateCtrlBase* rate, int slice_index);
    void SetSlice(const krvWppSliceSetup& setup);
    // The slice's bit writer, after its header (CABAC: after cabac_alignment_one_bit and
    // StartCabac).
    krv_result StartSlice(krvCEncBitstream* bits) override;
    // The slice's macroblocks, first to last; the next one to write is `first`.
    void SetRange(int first, int last) {
        first_ = current_ = first;
        last_ = last;
    }
    // Writes macroblocks until the next one to write is `end` (at most last + 1); the last
    // one of the slice writes end_of_slice_flag 1. The first failure stops it;
    // kEncOverflow when the bit writer's window is full (nothing is written outside it).
    krv_result EncodeRange(int end);
    // A pending skip run, the stop bit (CAVLC; CABAC's end_of_slice_flag has already
    // flushed), the last partial byte, and the NAL unit's end mark.
    krv_result FinishSlice();

    int current() const { return current_; }

private:
    void StartMb() override;
    void EndMb() override;
    krv_result EncodeIMb() override;
    krv_result EncodePMb() override;

    krvEncMbContext own_{};
    krvMbInfoArrays* info_ = nullptr;
    krvCRateCtrlBase* rate_ = nullptr;
    int rate_slice_ = 0;
    krvWppSliceSetup slice_{};
    int first_ = 0, current_ = 0, last_ = -1;
    // The CAVLC residual writer's counts: the deferred copy, never the information array
    // that the row workers' loop filter reads.
    uint8_t (*deferred_counts_)[24] = nullptr;
};

// The writer with its writers created (kind is not used: the writer codes plain H.264); null
// with the code in *result.
std::unique_ptr<krvCEncWppBsWriter> krvCreateWppBsWriter(uintptr_t owner, int kind, uint32_t cpu_flags,
                                                         krv_result* result);

}  // namespace ns_avc
