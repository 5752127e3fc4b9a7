// Block matching inside one screen picture. Text, icons and window edges repeat: for every
// changed macroblock this finds an earlier position of the same picture (at least 16 samples
// to the left, or at least 16 rows above) whose 16x16 luma block is identical, so that the
// macroblock can be coded as a copy of it. Every 16x16 block at every sample position of the
// changed macroblocks is hashed (CRC-32C) into a 32,768-bucket table; a macroblock looks up
// its own block's hash, and a candidate is taken only after a full hash match and a zero SAD.
//
// The picture is cut into bands of macroblock rows, one krvCScreenAnalyzeCore each, run on
// the worker pool. Single-pass: each band hashes and searches its own rows. Two-pass: all
// bands hash first; after the wait each band searches its own table and then those of the
// bands above it, so that a repeat across a band edge is found too.
//
// Result per macroblock, a krvScRegionRecord: the displacement to the identical block
// (0, 0 when none) and, in the first field, the hit count: how many macroblocks copy from a
// block that overlaps this one (the mode decision lowers their QP).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_distortion.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/util/krv_yuv_pic.h"

namespace ns_avc {

inline constexpr krv_result kScreenCoreNoObject = 0xfad1ffee;
inline constexpr krv_result kScreenCoreNoKernels = 0xfa76ffee;
inline constexpr krv_result kScreenCoreNoTables = 0xfaa8ffef;
inline constexpr krv_result kScreenMeNoMemory = 0xf8b4ffef;
inline constexpr krv_result kScreenMeNoPool = 0xf89effbf;

// One band of macroblock rows: its hash table and its search. The hash records (one per
// sample position of the picture, row stride = picture width), the vector records and the
// bucket storage are the owner's; the core keeps only its bucket tables. A band writes the
// hash records and vectors of its own macroblocks only, and the hit counts of any macroblock
// by atomic increments, so bands may run at once.
class krvCScreenAnalyzeCore : public ns_util::krv_aligned_object {
public:
    // Farthest displacement searched, in samples, left, right and up.
    static constexpr int kMaxDisplacement = 1024;
    // Bands thinner than this many macroblock rows are not analysed.
    static constexpr int kMinBandRows = 10;

    // Null with kScreenCoreNoObject, kScreenCoreNoTables or kScreenCoreNoKernels.
    // `changed_map_holder` points to the owner's pointer to the changed-macroblock map (one
    // byte per macroblock, non-zero = changed; a null map counts every macroblock changed).
    static std::unique_ptr<krvCScreenAnalyzeCore> Create(krv_result* code, uintptr_t owner, uint32_t cpu_flags,
                                                         uint8_t* const* changed_map_holder,
                                                         krvHashRecord* hash_records, krvScRegionRecord* vectors);
    // The bucket tables (kScreenCoreNoTables into *code when they cannot be had), the CRC
    // table and the hashing kernels (SSE4.2 with bit 0x10). Enabled until SetRange says not.
    krvCScreenAnalyzeCore(uintptr_t owner, krv_result* code, uint32_t cpu_flags, uint8_t* const* changed_map_holder,
                          krvHashRecord* hash_records, krvScRegionRecord* vectors);
    virtual ~krvCScreenAnalyzeCore();
    krvCScreenAnalyzeCore(const krvCScreenAnalyzeCore&) = delete;
    krvCScreenAnalyzeCore& operator=(const krvCScreenAnalyzeCore&) = delete;

    // The 16x16 SAD that confirms a match: 0 or kScreenCoreNoKernels.
    krv_result CreateKernels(uint32_t cpu_flags);
    void DeleteKernels();
    // The portable CRC-32C table (reflected 0x82F63B78).
    static void BuildCrcTable(uint32_t table[256]) { krvBuildCrc32cTable(table); }

    // The band: macroblocks first..last (whole rows) of a width x height picture, and its
    // share of the bucket storage (256 entries per macroblock from `first` on). The band is
    // analysed only when it holds at least an eighth of the picture's macroblocks and at
    // least kMinBandRows rows. `whole_height`: candidates may lie in any row above, not
    // only in this band's.
    void SetRange(int whole_height, int width, int height, int first, int last, krvHashEntry* storage);
    // Hashes the changed macroblocks of the band into its table (a macroblock in the band's
    // last row or the picture's last column only at its top-left position: the others would
    // reach past the band).
    void BuildHashTable(const uint8_t* luma, int32_t stride);
    // For every changed macroblock in [first, last] without a vector yet, looks for an
    // identical earlier block among the entries of `table`'s hash table (this core's own,
    // or an earlier band's once built). Reads the luma of this core's BuildHashTable.
    void Search(int first, int last, const krvCScreenAnalyzeCore& table);
    void Search(int first, int last) { Search(first, last, *this); }

    bool enabled() const { return enabled_ != 0; }
    int first() const { return first_mb_; }
    int last() const { return last_mb_; }
    int whole_height() const { return whole_height_; }
    const int32_t* bucket_counts() const { return counts_; }

private:
    // A candidate displacement for the macroblock at (x, y) relative to `predictor`.
    struct displacement {
        int dx = 0, dy = 0;
        bool found = false;
    };

    bool Changed(int mb) const;
    // The neighbours' vector this macroblock tries first; found = false when none.
    displacement Predictor(int mb, int mb_x, int mb_y) const;
    // Whether the block at (x, y) lies in the picture and hashes as `own` does.
    bool SameHash(int x, int y, const krvHashRecord& own) const;
    // The nearest candidate to `predictor` among the bucket's entries of `table`.
    displacement BestCandidate(int x, int y, const krvHashRecord& own, const displacement& predictor,
                               const krvCScreenAnalyzeCore& table) const;
    // Keeps (dx, dy) for macroblock mb when the blocks are identical, and counts the hit on
    // every macroblock the source block overlaps.
    void Confirm(int mb, int x, int y, int dx, int dy);

    krvScreenHashKernels kernels_{};
    krvScRegionRecord* vectors_;
    krvHashRecord* hash_records_;
    krvHashEntry* storage_ = nullptr;
    ns_util::krvCDistortion* equality_ = nullptr;
    int width_ = 0, height_ = 0;
    int32_t stride_ = 0;
    int mb_across_ = 0;
    int band_mbs_ = 0, first_mb_ = 0, last_mb_ = -1;
    uint32_t crc_table_[256];
    int32_t* counts_ = nullptr;
    krvHashEntry** starts_ = nullptr;
    krvHashEntry** ends_ = nullptr;
    int enabled_ = 1;
    uint8_t* const* changed_map_holder_;
    const uint8_t* luma_ = nullptr;
    int whole_height_ = 0;
};

// The bands of one picture on the worker pool, and the per-macroblock results. Runs for I
// and refresh pictures of the screen-content core when the layer's screen MD extra switch
// is 1.
class krvCScreenMeAnalyze final : public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    static constexpr int kMaxBands = 8;
    enum job_type : int32_t { kHashAndSearch = 0, kHashOnly = 1, kSearchAll = 2 };

    // Null with kScreenCoreNoObject when memory is out. The pool is borrowed.
    static std::unique_ptr<krvCScreenMeAnalyze> Create(krv_result* code, uintptr_t owner, uint32_t cpu_flags,
                                                       uint8_t* const* changed_map_holder,
                                                       ns_util::krvCThreadMgrWrapper* pool);
    krvCScreenMeAnalyze(uintptr_t owner, uint32_t cpu_flags, uint8_t* const* changed_map_holder,
                        ns_util::krvCThreadMgrWrapper* pool);
    ~krvCScreenMeAnalyze() override;
    krvCScreenMeAnalyze(const krvCScreenMeAnalyze&) = delete;
    krvCScreenMeAnalyze& operator=(const krvCScreenMeAnalyze&) = delete;

    // Frees, then takes the layer's switch and the size; with the switch on, allocates the
    // records, splits the rows into bands (up to the band count) and makes a core for each
    // band over the new records. 0, kScreenMeNoMemory (everything freed) or a band core's
    // creation code.
    krv_result Alloc(const krvLayerEncodeConfig* layer, int mb_across, int mb_down);
    // count > 1: one pass in `count` bands; else two passes in as many bands as the pool has
    // threads (1..8). Takes effect at the next Alloc. 0 or kScreenMeNoPool.
    krv_result SetThreads(int count);
    // Fills the vector records for the picture (of the allocated size). A change of the
    // layer's switch re-allocates first. 0, or the first failing job's code.
    krv_result Analyse(const ns_util::krvCYuvPicBase* picture, const krvLayerEncodeConfig* layer);
    void Uninit();

    krv_result Run(void* job) override;

    // Per macroblock in raster order; null while the switch is off.
    const krvScRegionRecord* vectors() const { return vectors_; }
    int mode() const { return mode_; }
    int band_count() const { return band_count_; }
    int bands_in_use() const { return bands_in_use_; }
    int two_pass() const { return two_pass_; }
    const krvCScreenAnalyzeCore* core(int band) const { return cores_[band].get(); }
    const ns_util::krvCPairList& bands() const { return bands_; }

private:
    struct job {
        int32_t type;
        int32_t band;
        int32_t stride;
        const uint8_t* luma;
    };

    void FreeArrays();
    krv_result RunJobs(ns_util::krvCThreadMgr* pool, job_type type, const uint8_t* luma, int32_t stride);

    int mode_ = 0;
    int mb_across_ = 0, mb_down_ = 0;
    ns_util::krvCThreadMgrWrapper* pool_;
    uint8_t* const* changed_map_holder_;
    krvHashRecord* hash_records_ = nullptr;
    krvHashEntry* storage_ = nullptr;
    int thread_count_ = 1;
    int band_count_ = 1;
    int two_pass_ = 1;
    ns_util::krvCPairList bands_;
    int bands_in_use_ = 0;
    int ready_ = 0;
    uint32_t cpu_flags_;
    uintptr_t owner_;
    std::unique_ptr<krvCScreenAnalyzeCore> cores_[kMaxBands];
    job jobs_[kMaxBands] = {};
    krvScRegionRecord* vectors_ = nullptr;
};

}  // namespace ns_avc
