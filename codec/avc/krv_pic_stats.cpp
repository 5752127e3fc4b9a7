/*
 * Measures a layer's luma macroblock by macroblock into up to seven arrays that the worker threads
 * share. Request bits are masked by the layer configuration and mapped to array bits; Compute
 * takes one such set for the arrays that must exist and another for what is measured now. It hands
 * out bands of macroblock rows, and each band runs one kernel on its own slice of the arrays, so
 * the workers need no lock. Alloc comes first, because it sets the dimensions used by every later
 * step, and PrepareThreads must precede a Compute that has something to measure.
 */
#include "codec/avc/krv_pic_stats.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr uint32_t kArraySad = 0x01, kArraySsd = 0x02, kArraySum = 0x04, kArraySumSq = 0x08, kArrayDiff = 0x10,
                   kArrayMax = 0x20, kArrayOver = 0x40;

// Tag of the arrays in the allocator's block header.
constexpr int kArrayTag = 240;

// The kinds a pass computes, by the arrays they fill.
constexpr uint32_t kKindSad = kArraySad;
constexpr uint32_t kKindSums = kArraySum | kArraySumSq;
constexpr uint32_t kKindSadSums = kArraySad | kArraySsd | kArraySum | kArraySumSq;
constexpr uint32_t kKindBg = kArraySad | kArrayDiff | kArrayMax | kArrayOver;
constexpr uint32_t kKindBgSums = kKindBg | kArraySum | kArraySumSq;
constexpr uint32_t kKindAll = 0x7f;

// Calls f(array, bit, entries per macroblock) for each of the record's seven arrays.
template <class F>
void for_each_array(krvPicStatsRecord& r, F&& f) {
    // Four entries per macroblock means one per 8x8 block. Allocating, clearing and freeing all
    // walk this list, so an array added to the record must be added here too.
    f(r.block_sad, kArraySad, 4);
    f(r.mb_ssd, kArraySsd, 1);
    f(r.mb_sum, kArraySum, 1);
    f(r.mb_sum_sq, kArraySumSq, 1);
    f(r.block_diff_sum, kArrayDiff, 4);
    f(r.block_max_diff, kArrayMax, 4);
    f(r.mb_over_count, kArrayOver, 1);
}

}  // namespace

uint16_t krvPictureNoiseLevel(const krvCYuvPicture& picture) {
    const auto* info = static_cast<const krvEncPicInfo*>(picture.info);
    return info ? info->noise_level : 0;
}

// A level of 1000 gives 3000 >> 7 = 23; levels up to 298 stay at the floor of 6. The ceiling
// matters because the portable kernels keep only the low byte of the threshold: a level of 11000
// would give 257 and be read as 1.
uint32_t krvChangeThreshold(uint32_t noise_level) {
    return std::clamp<uint32_t>((3 * noise_level) >> 7, 6, 255);
}

uint32_t krvGetPicStatsFlags(const krvLayerEncodeConfig& layer) {
    uint32_t bits = 0;
    if (layer.rc_mode != 0)
        bits = 0x03;
    else if (layer.md == 2 || layer.md == 3)
        bits = 0x02;
    if (layer.aq != 0) bits |= 0x0C;
    if (layer.bgd != 0) bits |= 0x10;
    return bits;
}

// Needs of several consumers are merged, so a shared array is measured once: 0x0C gives 0x0C |
// 0x03 = 0x0F, which is kKindSadSums, and adding 0x10 gives 0x7F, kKindAll.
uint32_t krvMapPicStatsFlags(uint32_t requested) {
    static constexpr uint32_t kArrays[5] = {kKindSums, kArraySad, kKindSums, kArraySad | kArraySsd, kKindBg};
    uint32_t bits = 0;
    for (int i = 0; i < 5; ++i)
        if (requested & (1u << i)) bits |= kArrays[i];
    return bits;
}

std::unique_ptr<krvCPicStats> krvCPicStats::Create(uint32_t cpu_flags, ns_util::krvCThreadMgrWrapper* threads,
                                                   krv_result* result) {
    krv_result rc = 0;
    const uint32_t nibble = (cpu_flags >> 24) & 0xf;
    std::unique_ptr<krvCPicStats> stats;
    if ((nibble == 1 || nibble == 2) && (cpu_flags & ns_util::krv_cpu::sse2))
        stats = ns_util::krv_make_unique<krvCPicStatsASM>(threads, cpu_flags, &rc);
    else
        stats = ns_util::krv_make_unique<krvCPicStats>(threads, &rc);
    // When no object was made, no constructor has written rc and it is still 0, so the null
    // pointer has to be turned into an error here.
    if (!stats) rc = kPicStatsNotCreated;
    if (rc != 0) stats.reset();
    *result = rc;
    return stats;
}

krvCPicStats::krvCPicStats(ns_util::krvCThreadMgrWrapper* threads, krv_result* result)
    : kernels_(krvFillPicStatsKernels(0)), threads_(threads) {
    *result = 0;
}

krvCPicStats::~krvCPicStats() {
    Free();
}

krv_result krvCPicStats::Run(void* param) {
    if (param == nullptr) return kPicStatsNoJob;
    return RunJob(*static_cast<job*>(param));
}

krv_result krvCPicStats::Compute(const krvCYuvPicture* current, const krvCYuvPicture* reference,
                                 const krvLayerEncodeConfig& layer, uint32_t requested, uint32_t compute) {
    const uint32_t enabled = krvGetPicStatsFlags(layer);
    const uint32_t need = krvMapPicStatsFlags(requested & enabled);
    // Growing replaces the whole set: Alloc frees the old arrays and keeps just those in `need`.
    // With 0x0C kept and 0x01 needed, the sums are gone afterwards, so `requested` must name each
    // consumer whose arrays should survive.
    if ((need & ~allocated_) != 0 && Alloc(need, mb_width_ * 16, mb_height_ * 16) != 0) {
        Free();
        return kPicStatsReallocFailed;
    }
    const uint32_t kind = krvMapPicStatsFlags(compute & enabled);
    // Reached when the step computes for a consumer that `requested` left out; going on would hand
    // null arrays to a kernel.
    if ((kind & ~allocated_) != 0) return kPicStatsNotAllocated;
    if (kind == 0) {
        Clear(mb_width_ * mb_height_);
        frame_total_ = 0;
        return 0;
    }
    ns_util::krvCThreadMgr* pool = threads_ ? threads_->GetThreadMgr() : nullptr;
    if (pool == nullptr || rows_.count() == 0) return kPicStatsComputeNoPool;
    for (int i = 0; i < rows_.count(); ++i) {
        // The fresh record matters for its total of 0, as the kernels add to it rather than set
        // it.
        job& j = jobs_record_[i] = job();
        j.first_row = rows_.first_row(i);
        j.last_row = rows_.last_row(i);
        j.kind = kind;
        j.current = current;
        j.reference = reference;
    }
    // The totals below are read without a lock, which relies on RunAll returning after the bands
    // are done. On failure frame_total_ keeps the previous frame's value.
    if (const krv_result rc = rows_.RunAll(pool, this, jobs_record_); rc != 0) return rc;
    int32_t total = 0;
    for (int i = 0; i < rows_.count(); ++i) total += jobs_record_[i].total;
    frame_total_ = total;
    return 0;
}

// The dimensions are stored before anything can fail and Free leaves them alone, so a later
// Compute can try again with the same size. The shift drops partial macroblocks: a height of 1080
// gives 67 rows, 1088 gives 68.
krv_result krvCPicStats::Alloc(uint32_t bits, int width, int height) {
    Free();
    mb_width_ = width >> 4;
    mb_height_ = height >> 4;
    // At least one macroblock is allocated, so that an empty layer doesn't ask for zero bytes,
    // where a null answer would be taken for a failure.
    const size_t count = std::max<size_t>(size_t(mb_width_) * size_t(mb_height_), 1);
    bool failed = false;
    for_each_array(record_, [&](auto*& array, uint32_t bit, size_t per_mb) {
        if ((bits & bit) == 0 || failed) return;
        array = static_cast<std::remove_reference_t<decltype(array)>>(ns_util::krv_aligned_calloc(
            count * per_mb * sizeof(*array), reinterpret_cast<uintptr_t>(this), kArrayTag));
        failed = array == nullptr;
    });
    if (failed) {
        Free();
        return kPicStatsAllocFailed;
    }
    allocated_ = bits & kKindAll;
    rows_.Resize(mb_height_);
    return 0;
}

// Nulling each pointer makes a second call harmless, which happens when Alloc fails inside Compute
// and both clean up.
void krvCPicStats::Free() {
    for_each_array(record_, [](auto*& array, uint32_t, size_t) {
        ns_util::krv_aligned_free(array);
        array = nullptr;
    });
    allocated_ = 0;
}

krv_result krvCPicStats::PrepareThreads() {
    return rows_.Prepare(threads_) ? 0 : kPicStatsNoPool;
}

void krvCPicStats::Clear(int count) {
    for_each_array(record_, [count](auto* array, uint32_t, size_t per_mb) {
        if (array) std::memset(array, 0, size_t(count) * per_mb * sizeof(*array));
    });
}

// Runs on a worker thread. It writes only the band's slice of the arrays and the job's own total,
// and a band outside the layer is skipped with its total left at 0.
krv_result krvCPicStats::RunJob(job& j) {
    if (mb_height_ == 0 || j.last_row >= uint32_t(mb_height_)) return 0;
    const int rows = int(j.last_row - j.first_row) + 1;
    const int32_t cs = j.current->luma_stride();
    const uint8_t* cur = j.current->y() + ptrdiff_t(j.first_row) * 16 * cs;
    const int32_t rs = j.reference ? j.reference->luma_stride() : 0;
    const uint8_t* ref = j.reference ? j.reference->y() + ptrdiff_t(j.first_row) * 16 * rs : nullptr;
    // Index of the band's first macroblock: with 120 per row and first_row 17 it is 2040, so its
    // block entries start at 8160.
    const size_t mb = size_t(j.first_row) * size_t(mb_width_);
    const krvPicStatsRecord& r = record_;
    // The noise level lives with the reference picture, so kinds with kArrayOver must have one;
    // the reference is dereferenced unchecked.
    const uint32_t t = (j.kind & kArrayOver) ? krvChangeThreshold(krvPictureNoiseLevel(*j.reference)) : 0;
    int32_t* total = &j.total;
    // The cases compare the whole set, not single bits, so a kind has to equal one of the six to
    // be measured.
    switch (j.kind) {
        case kKindSad: kernels_.sad(cur, cs, ref, rs, mb_width_, rows, total, r.block_sad + 4 * mb); break;
        case kKindSums: kernels_.sums(cur, cs, mb_width_, rows, r.mb_sum + mb, r.mb_sum_sq + mb); break;
        case kKindSadSums:
            kernels_.sad_ssd_sums(cur, cs, ref, rs, mb_width_, rows, total, r.block_sad + 4 * mb, r.mb_sum + mb,
                                  r.mb_sum_sq + mb, r.mb_ssd + mb);
            break;
        case kKindBg:
            kernels_.sad_diff(cur, cs, ref, rs, mb_width_, rows, total, r.block_sad + 4 * mb,
                              r.block_diff_sum + 4 * mb, r.block_max_diff + 4 * mb, r.mb_over_count + mb, t);
            break;
        case kKindBgSums:
            kernels_.sad_sums_diff(cur, cs, ref, rs, mb_width_, rows, total, r.block_sad + 4 * mb, r.mb_sum + mb,
                                   r.mb_sum_sq + mb, r.block_diff_sum + 4 * mb, r.block_max_diff + 4 * mb,
                                   r.mb_over_count + mb, t);
            break;
        case kKindAll:
            kernels_.all(cur, cs, ref, rs, mb_width_, rows, total, r.block_sad + 4 * mb, r.mb_sum + mb,
                         r.mb_sum_sq + mb, r.mb_ssd + mb, r.block_diff_sum + 4 * mb, r.block_max_diff + 4 * mb,
                         r.mb_over_count + mb, t);
            break;
        default: break;  // a set no kernel computes in one pass
    }
    return 0;
}

krvCPicStatsASM::krvCPicStatsASM(ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags, krv_result* result)
    : krvCPicStats(threads, result) {
    // The base constructor has filled the slots with the portable forms. Swapping the table is
    // enough, since RunJob reaches the kernels through it alone.
    kernels_ = krvFillPicStatsKernels(cpu_flags);
}

krv_result krvCPicStatsASM::Run(void* param) {
    if (param == nullptr) return kPicStatsAsmNoJob;
    return RunJob(*static_cast<job*>(param));
}

}  // namespace ns_avc
