// The macroblock encoder: per macroblock it runs the mode decision, transform and
// quantisation and reconstruction in the order the chosen type needs, keeps what neighbours
// and later stages read of the macroblock, and writes the macroblock layer through the
// CAVLC or CABAC syntax and residual writers. One object serves one slice worker; the
// slice-data loop drives it (krv_enc_slice_data.h). Per-slice state (skip run, QP
// predictor, non-zero rows) lives in the worker's macroblock record, not here.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_enc_mb_syntax.h"
#include "codec/avc/krv_enc_residual_writer.h"
#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_mode_decision.h"
#include "codec/avc/krv_reconstruction.h"

namespace ns_avc {

inline constexpr krv_result kMbEncNoWorkBuffer = 0xFF6BFFEF;
inline constexpr krv_result kMbEncNoLine = 0xFE9EFFEF;
inline constexpr krv_result kMbEncNoPicture = 0xFA7DFFBF;
inline constexpr krv_result kMbEncNoMatrixTables = 0xFD70FFA2;
inline constexpr krv_result kMbEncNoComponent = 0xFEC3FFEE;
inline constexpr krv_result kMbEncNoObject = 0xFFCDFFEE;
// A slice type this encoder does not code (B).
inline constexpr krv_result kMbEncBadSliceType = 0xFE4DFFA2;
// The slice did not fit its output buffer (error number 128); nothing was written outside it.
inline constexpr krv_result kEncOverflow = 0xff7fff80;
// The most a macroblock layer may take (H.264 A.3.1 for 4:2:0 at 8 bits: 128 + RawMbBits);
// a macroblock that needs more is coded as I_PCM, which always fits.
inline constexpr uint32_t kMaxMbLayerBits = 3200;

class krvCMbEncoder {
public:
    // Stores its arguments and allocates nothing that can fail; Init creates the components.
    krvCMbEncoder(uintptr_t owner, int kind, uint32_t cpu_flags, krvEncMbContext* context);
    virtual ~krvCMbEncoder();
    krvCMbEncoder(const krvCMbEncoder&) = delete;
    krvCMbEncoder& operator=(const krvCMbEncoder&) = delete;

    // The non-zero-count line: one word per macroblock column of the picture.
    virtual krv_result AllocFrameBuffers(int width, int height);
    virtual void FreeFrameBuffers();
    // Per H.264 slice, after its header: the layer's coding choices and the slice QP; picks
    // the entropy coder from the layer (cavlc) and the decision's level from md.
    virtual krv_result SetPicture(const krvLayerEncodeConfig* params, int slice_qp);
    // With matrices (on): the encoder's weighted quantiser tables and the reconstruction that
    // scales by the six 4x4 lists (intra Y, Cb, Cr, inter Y, Cb, Cr) and the two 8x8 lists
    // (intra, inter), raster order, which the picture parameter set must carry; else the
    // flat tables. The reconstruction's result.
    krv_result SetQuantMatrixMode(int on, const uint8_t* const* lists4x4, const uint8_t* const* lists8x8);
    // CABAC: the contexts for cabac_init_idc (3: I slice) at the slice QP.
    virtual void StartCabac(int init_idc, int qp);
    // At the first macroblock of a slice: the bit writer every macroblock goes to.
    virtual krv_result StartSlice(krvCEncBitstream* bits);
    virtual krv_result Init();
    virtual void StartMb();
    virtual void EndMb();
    // slice_type 0 P, 1 B, 2 I. A macroblock written over kMaxMbLayerBits is taken back
    // and written again as I_PCM.
    virtual krv_result EncodeMb(int slice_type);
    // CABAC writes end_of_slice_flag; CAVLC has nothing to write.
    virtual void EndOfSlice(int last);
    virtual void SaveState();
    virtual void RestoreState();
    // mb_skip_run of the record's pending P_Skip run; the run becomes 0.
    virtual void WritePendingSkipRun();

    // Deferred mode (wavefront rows): with arrays, every macroblock is decided, coded and
    // reconstructed and what its syntax needs is kept in them and in the information
    // arrays; nothing is written and the skip run stays as it is (krvCEncWppBsWriter writes
    // the slice later). Null: immediate mode.
    void SetDeferred(const krvEncMbDeferredInfo* deferred) { deferred_info_ = deferred; }
    bool deferred() const { return deferred_info_ != nullptr; }

    // Positions the cursors at macroblock `mb_addr` of the picture's arrays, or moves them on.
    void SetMbInfoPointers(const krvMbInfoArrays& arrays, int32_t mb_addr) {
        cursor.SetPosition(arrays, mb_addr);
        if (deferred_info_) deferred_cursor_.SetPosition(*deferred_info_, mb_addr);
    }
    void AdvanceMbInfoPointers() {
        cursor.Advance();
        if (deferred_info_) deferred_cursor_.Advance();
    }

    int32_t slice_type = 2;
    int32_t i_slice = 1;
    int32_t width_mbs = 0;
    krvMbInfoCursor cursor{};
    uint32_t mb_flags = 0;       // per-macroblock flag word, OR-ed into the statistics
    uint8_t transform8x8 = 0;    // the macroblock's transform_size_8x8_flag

protected:
    virtual krv_result EncodeIMb();
    virtual krv_result EncodePMb();
    virtual krv_result EncodeIntraMb();
    // Inter partitions and P_Skip: residual, the conversion to P_Skip, reconstruction, syntax.
    virtual krv_result EncodeInterMb();
    // The end of a reconstructed inter macroblock: the syntax a decoder infers where there
    // is no residual, then the macroblock written, or kept for the deferred writer.
    krv_result FinishInterMb(krv_result rc);
    // The macroblock layer of a coded inter macroblock as this encoder writes it immediately.
    virtual krv_result WriteCodedInterMb() { return WriteInterMb(); }
    virtual krv_result EncodeIntra16x16();
    virtual krv_result EncodeIntraNxN(bool eight);
    // The source samples as they are: reconstruction, samples and records of an I_PCM
    // macroblock. The caller has written mb_skip_flag or the pending skip run in P slices.
    virtual krv_result EncodeIpcm();
    void Uninit();
    // The CAVLC and CABAC syntax writers and their residual writers; CAVLC is current.
    krv_result CreateWriters();
    // Where the slice stood before the macroblock, to take it back.
    void MarkMbStart();
    void RewindToMbStart();
    // The bits the slice's code has reached (CABAC: including what the engine holds).
    uint64_t CodedBits() const;
    // Both chroma planes' residual against the context's prediction; the pattern's chroma part.
    void TransQuantChroma(int intra);
    void ReconstructChroma(int inter);
    void TransQuantInter();
    // The prediction of each 8x8 luma quadrant, raster order, and its stride.
    void LumaPredictionQuadrants(const uint8_t* pred[4], int32_t stride[4]) const;
    void ReconstructInter();
    void ReconstructPredictionOnly();
    void WriteMotionInfo(uint8_t type);
    void WriteSubMbMotionInfo(uint8_t type);
    // The four luma rows of the non-zero cache: what the next macroblock reads as its left.
    void ClearNonZeroRows();
    // A P macroblock that is not P_Skip: mb_skip_flag 0, or the pending mb_skip_run.
    void WriteNotSkipped();
    void SetQp(int qp);
    void WriteIntraNxNModes(bool eight);
    // The macroblock layer of a coded macroblock, from the context, the cursor and the block
    // tables: what immediate mode writes and the wavefront writer writes again.
    krv_result WriteInterMb();
    // A coded inter macroblock's mb_type, the motion of its partitions and its
    // coded_block_pattern; then transform_size_8x8_flag where its luma carries it, and its
    // residual.
    void WriteCodedInterPrefix(uint8_t type);
    krv_result WriteInterResidual();
    krv_result WriteIntra16x16Mb();
    krv_result WriteIntraNxNMb(bool eight);
    // Samples 16x16 luma and 8x8 of each chroma plane, raster order.
    void WriteIpcmMb(const uint8_t* y, int32_t y_stride, const uint8_t* cb, const uint8_t* cr, int32_t c_stride);
    // Deferred mode: what the writer reads of the macroblock beyond the information arrays.
    void SaveDeferred();
    void SaveDeferredLuma();
    void SaveDeferredChroma();
    // The wavefront writer: the descriptors point at a macroblock's stored lists and counts.
    void LoadDeferredLuma(uint8_t* const* at);
    void LoadDeferredChroma(uint8_t* const* at);
    void WriteCodedBlockPattern(bool intra_nxn);
    // mb_qp_delta and the blocks the pattern marks (luma 4x4 or 8x8, chroma).
    krv_result WritePatternResidual(bool eight);

    uintptr_t owner_;
    int kind_;
    uint32_t cpu_flags_;
    krvEncMbContext* ctx_;
    krvMbInfoCursor* cursor_ptr_ = &cursor;
    krvEncPictureSettings picture_{};
    krvEncTables tables_{};  // built by the first picture that brings no tables of its own
    int cabac_ = 0;
    int qp_ = 0;
    int chroma_qp_ = 0;
    uint8_t chroma_flags_[2] = {};
    int32_t empty_block_flag_ = 0;
    const krvEncMbDeferredInfo* deferred_info_ = nullptr;
    krvEncMbDeferredCursor deferred_cursor_{};
    // The wavefront writer: the row workers stored the records, so the write path only
    // writes bits (and the coded-block flags that only the CABAC writer reads).
    bool records_stored_ = false;
    // The CAVLC residual writer's count entry (the writer gives it the deferred copy).
    uint8_t (**cavlc_counts_)[24] = &cursor.total_coeff;

    std::unique_ptr<krvCEncTransQuant> tq_;
    std::unique_ptr<krvCReconstruction> recon_plain_;
    std::unique_ptr<krvCReconstruction> recon_matrix_;
    krvCReconstruction* recon_ = nullptr;
    std::unique_ptr<krvCAVLCEncMBSyntax> cavlc_;
    std::unique_ptr<krvCABACEncMBSyntax> cabac_syntax_;
    std::unique_ptr<krvCResidualWriter> cavlc_residual_;
    std::unique_ptr<krvCResidualWriter> cabac_residual_;
    std::unique_ptr<krvCModeDecision> md_;
    krvIEncMBSyntax* syntax_ = nullptr;
    krvCommonEncMBSyntax* common_ = nullptr;
    krvCResidualWriter* residual_ = nullptr;
    krvCEncBitstream* bits_ = nullptr;
    std::unique_ptr<uint32_t[]> line_;
    int line_words_ = 0;
    uint8_t* nonzero_map_ = nullptr;
    struct mb_start {
        uint64_t coded_bits;
        uint32_t bit_pos;
        int32_t skip_run;
        uint8_t prev_qp_delta_nonzero;
        krvCABACEncMBSyntax::mb_snapshot cabac;
    } mb_start_{};

    // The block tables the residual coder, the writers and the reconstruction share, and the
    // buffers behind them: coefficients, scanned levels, level lists and run lists.
    krvCoeffBlock luma_[17] = {}, chroma_[10] = {};
    krvEncCodedBlock luma_coded_[17] = {}, chroma_coded_[10] = {};
    alignas(32) int16_t luma_coef_[17 * 16] = {};
    alignas(32) int16_t chroma_coef_[2][5 * 16] = {};
    alignas(32) int16_t scanned_[27][16] = {};
    alignas(32) int16_t levels_[27][16] = {};
    alignas(16) uint8_t runs_[27][16] = {};
    alignas(32) uint8_t scratch_block_[kMdScratchBlockBytes] = {};
    uint8_t* scratch_ = scratch_block_;
};

// The macroblock encoder of `kind` (1: screen content, krvCScMbEncoder; else krvCMbEncoder)
// on the slice worker's record, with its components created; null with the code in *result.
std::unique_ptr<krvCMbEncoder> krvCreateMbEncoder(uintptr_t owner, int kind, uint32_t cpu_flags,
                                                  krvEncMbContext* context, krv_result* result);

}  // namespace ns_avc
