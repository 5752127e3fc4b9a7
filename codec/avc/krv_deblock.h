// The in-loop deblocking filter for 4:2:0 frame pictures with single-list prediction:
// per-macroblock boundary strengths derived while a macroblock is coded, then filtering of
// the whole picture afterwards (mode 1), row by row while decoding goes on (mode 2), or as
// row jobs on a worker pool that follow each other at a lag (Run).
//
// Strengths: 32 bytes per macroblock, vertical edges 0..3 then horizontal edges 0..3, four
// one-byte segment strengths per edge (segment s covers luma lines 4s..4s + 3). Edge 0 is
// the macroblock edge; its strength is 0 where the neighbour does not count.
//
// References are compared by picture, not by list index: the strength operations read the
// record's picture identities (`ref_pic`), which every filler of the reference indices
// keeps beside them.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/avc/krv_mb_info.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

// Strength kernels. Pointers are at the current macroblock's elements; the neighbour of
// BsLeft/BsTop lies `distance` macroblocks earlier.
using krv_bs_inner16_fn = void (*)(const uint8_t* total_coeff, uint8_t* vertical, uint8_t* horizontal);
using krv_bs_inner_fn = void (*)(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs,
                                 uint8_t* vertical, uint8_t* horizontal);
using krv_bs_edge_fn = uint32_t (*)(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs,
                                    int distance);
// Edge kernels: q0 is the first sample on the current macroblock's side; 16 luma lines or
// 8 lines of each chroma plane. A segment whose tC0 is −1 stays unchanged.
using krv_luma_bs4_fn = void (*)(uint8_t* q0, int32_t stride, int alpha, int beta);
using krv_luma_bs_fn = void (*)(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0);
using krv_chroma_bs4_fn = void (*)(uint8_t* cb, uint8_t* cr, int32_t stride, int alpha, int beta);
using krv_chroma_bs_fn = void (*)(uint8_t* cb, uint8_t* cr, int32_t stride, int alpha, int beta,
                                  const int8_t* tc0);

inline constexpr uint32_t kDeblockNoMemory = 0xff17ffef;
inline constexpr uint32_t kDeblockBadRun = 0xfeadfff2;
inline constexpr uint32_t kDeblockNullJob = 0xfe38ffbf;
inline constexpr uint32_t kDeblockStopped = 0xfe17fefe;

// One row for Run: pointers at the row's first samples and first macroblock.
struct krvDeblockJob {
    int row;
    uint8_t* luma;
    uint8_t* cb;
    uint8_t* cr;
    const uint8_t* qp;
    const uint8_t* chroma_qp;
    const uint8_t* types;
};

class krvCDeblock : public ns_util::krvIThreadRoutine {
public:
    static krvCDeblock* Create(uintptr_t owner, uint32_t flags, ns_util::krvCThreadMgrWrapper* thread_mgr);
    krvCDeblock(uintptr_t owner, ns_util::krvCThreadMgrWrapper* thread_mgr, uint32_t flags);
    ~krvCDeblock() override;
    krvCDeblock(const krvCDeblock&) = delete;
    krvCDeblock& operator=(const krvCDeblock&) = delete;

    // One row job (param: krvDeblockJob*): 0, kDeblockNullJob, or kDeblockStopped when Stop
    // was seen while waiting for the row above.
    uint32_t Run(void* param) override;

    uint32_t Alloc(int mb_count);  // 0 or kDeblockNoMemory (nothing stays allocated)
    uint32_t Free();
    // Per picture: the strides and width; every row's progress starts again at 0.
    void SetGeometry(int luma_stride, int chroma_stride, int width_mbs);
    void SetMode(int enable);  // 0 off; else 1 with Deferred, 2 without
    // Whether the picture is filtered after all its slices (1) or row by row as they finish
    // (0): what the next SetMode turns into mode 1 or 2.
    void SetModeSelect(int deferred) { Deferred = deferred; }
    int GetMode() const { return Mode; }
    // Per slice: disable_deblocking_filter_idc and the two offsets + 12 for its macroblocks.
    void FillMbFlags(int idc, int alpha_adj, int beta_adj, int first, int count);

    // `mb` is positioned at the macroblock; left/top: non-zero when the neighbour exists in
    // the picture (the column and the row).
    void ComputeMbStrength(const krvMbInfoCursor& mb, int mb_addr, int transform8x8, int left, int top);
    // Edges into earlier slices of the run first .. first + count − 1, after all slices
    // are decoded: 0 or kDeblockBadRun.
    uint32_t ComputeBoundaryStrength(const krvMbInfoArrays& mbs, int first, int count);

    uint32_t FilterMbRows(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qp,
                          const uint8_t* chroma_qp, const uint8_t* types, int rows);
    uint32_t FilterRow(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qp, const uint8_t* chroma_qp,
                       const uint8_t* types, int row_start);

    krv_bs_inner16_fn BsInner16x16;
    krv_bs_inner_fn BsInner;
    krv_luma_bs4_fn LumaVBs4;
    krv_luma_bs4_fn LumaHBs4;
    krv_luma_bs_fn LumaV;
    krv_luma_bs_fn LumaH;
    krv_chroma_bs4_fn ChromaVBs4;
    krv_chroma_bs4_fn ChromaHBs4;
    krv_chroma_bs_fn ChromaV;
    krv_chroma_bs_fn ChromaH;
    krv_bs_edge_fn BsLeft;
    krv_bs_edge_fn BsTop;

    uintptr_t Owner;
    ns_util::krvCThreadMgrWrapper* ThreadMgr;
    std::atomic<int> Stop{0};
    int Allocated = 0;
    int Deferred = 0;
    int Mode = 0;
    int LumaStride = 0;
    int ChromaStride = 0;
    uint8_t* Strength = nullptr;
    uint8_t* FilterIdc = nullptr;
    uint8_t* AlphaAdj = nullptr;
    uint8_t* BetaAdj = nullptr;
    int32_t* RowProgress = nullptr;  // read and written through atomic_ref
    int WidthMbs = 0;
    int MbCount = 0;

private:
    void FilterMb(int addr, uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qp,
                  const uint8_t* chroma_qp, const uint8_t* types);
};

// The SSE2 kernels, one per slot in slot order; the constructor installs all twelve when the
// flag word has bit 0. Each gives its portable slot kernel's results; the edge kernels load
// whole rows unaligned, so no kernel needs an alignment.
void krv_deblock_bs_inner_sse2(const uint8_t* total_coeff, uint8_t* vertical, uint8_t* horizontal);
void krv_deblock_bs_inner_mv_sse2(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs,
                                  uint8_t* vertical, uint8_t* horizontal);
void krv_deblock_luma_vedge_strong_sse2(uint8_t* q0, int32_t stride, int alpha, int beta);
void krv_deblock_luma_hedge_strong_sse2(uint8_t* q0, int32_t stride, int alpha, int beta);
void krv_deblock_luma_vedge_sse2(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0);
void krv_deblock_luma_hedge_sse2(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0);
void krv_deblock_chroma_vedge_strong_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta);
void krv_deblock_chroma_hedge_strong_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta);
void krv_deblock_chroma_vedge_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta, const int8_t* tc0);
void krv_deblock_chroma_hedge_sse2(uint8_t* u, uint8_t* v, int32_t stride, int alpha, int beta, const int8_t* tc0);
uint32_t krv_deblock_bs_left_sse2(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs, int unused);
uint32_t krv_deblock_bs_top_sse2(const uint8_t* total_coeff, const uint32_t* mv, const int8_t* refs, int width_mbs);

// The threshold tables: index by qPav + offset + 12 (76 entries), alpha' and beta' by
// index, tC0 rows of (−1, strength 1, 2, 3).
extern const uint8_t kDeblockIndexTable[76];
extern const uint8_t kDeblockAlpha[52];
extern const uint8_t kDeblockBeta[52];
extern const int8_t kDeblockTc0[52][4];

}  // namespace ns_avc
