/*
 * Looks for exact copies of 16x16 macroblocks elsewhere in the same picture and stores the
 * displacement of each one found. The picture is divided into bands, each with a core that hashes
 * block positions into buckets and then searches them; all cores share one array of hash records
 * and one of vectors. SetThreads fixes the number of bands and the mode, Alloc builds arrays and
 * cores from that, and Analyse runs the jobs on the thread pool for each picture. A hash match is
 * only a suggestion: a vector is stored after the pixels have compared equal.
 */
#include "codec/avc/krv_sc_block_match.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kTableTag = 0;
constexpr size_t kRecordBytesPerMb = 256 * sizeof(krvHashRecord);  // 2048

// A vector of (0, 0) stands for "nothing found", since a block is never recorded as a copy of
// itself.
bool nonzero(const krvScRegionRecord& v) {
    return v.dx != 0 || v.dy != 0;
}

}  // namespace

// ---- one band

std::unique_ptr<krvCScreenAnalyzeCore> krvCScreenAnalyzeCore::Create(krv_result* code, uintptr_t owner,
                                                                     uint32_t cpu_flags,
                                                                     uint8_t* const* changed_map_holder,
                                                                     krvHashRecord* hash_records,
                                                                     krvScRegionRecord* vectors) {
    // The constructor reports failure through `made`, which it leaves alone on success, so it has
    // to start at 0. A core that is only partly built is destroyed here and never reaches the
    // caller.
    krv_result made = 0;
    auto core = ns_util::krv_make_unique<krvCScreenAnalyzeCore>(owner, &made, cpu_flags, changed_map_holder,
                                                                hash_records, vectors);
    if (!core) made = kScreenCoreNoObject;
    else if (!ns_util::krv_failed(made)) made = core->CreateKernels(cpu_flags);
    if (ns_util::krv_failed(made)) core.reset();
    if (code) *code = made;
    return core;
}

krvCScreenAnalyzeCore::krvCScreenAnalyzeCore(uintptr_t owner, krv_result* code, uint32_t cpu_flags,
                                             uint8_t* const* changed_map_holder, krvHashRecord* hash_records,
                                             krvScRegionRecord* vectors)
    : vectors_(vectors), hash_records_(hash_records), changed_map_holder_(changed_map_holder) {
    counts_ = static_cast<int32_t*>(ns_util::krv_aligned_calloc(kKrvHashBuckets * sizeof(int32_t), owner, kTableTag));
    starts_ = static_cast<krvHashEntry**>(
        ns_util::krv_aligned_calloc(kKrvHashBuckets * sizeof(krvHashEntry*), owner, kTableTag));
    ends_ = static_cast<krvHashEntry**>(
        ns_util::krv_aligned_calloc(kKrvHashBuckets * sizeof(krvHashEntry*), owner, kTableTag));
    // The three tables exist together or not at all. The pointers are cleared so that the
    // destructor does not free the same memory again.
    if (!counts_ || !starts_ || !ends_) {
        ns_util::krv_aligned_free(counts_);
        ns_util::krv_aligned_free(starts_);
        ns_util::krv_aligned_free(ends_);
        counts_ = nullptr;
        starts_ = ends_ = nullptr;
        *code = kScreenCoreNoTables;
    }
    kernels_ = krvChooseScreenHashKernels(cpu_flags);
    BuildCrcTable(crc_table_);
}

krvCScreenAnalyzeCore::~krvCScreenAnalyzeCore() {
    DeleteKernels();
    ns_util::krv_aligned_free(counts_);
    ns_util::krv_aligned_free(starts_);
    ns_util::krv_aligned_free(ends_);
}

krv_result krvCScreenAnalyzeCore::CreateKernels(uint32_t cpu_flags) {
    DeleteKernels();
    equality_ = ns_util::krvCDistortion::Create(cpu_flags);
    return equality_ ? 0 : kScreenCoreNoKernels;
}

void krvCScreenAnalyzeCore::DeleteKernels() {
    delete equality_;
    equality_ = nullptr;
}

// `last` is inclusive, and `storage` must have room for the entries of this band alone.
void krvCScreenAnalyzeCore::SetRange(int whole_height, int width, int height, int first, int last,
                                     krvHashEntry* storage) {
    whole_height_ = whole_height;
    width_ = width;
    height_ = height;
    mb_across_ = width >> 4;
    first_mb_ = first;
    last_mb_ = last;
    band_mbs_ = last - first + 1;
    storage_ = storage;
    const int picture_mbs = mb_across_ * (height >> 4);
    const int rows = mb_across_ > 0 ? band_mbs_ / mb_across_ : 0;
    // Small bands are left out of hashing and searching. At 1920x1088 there are 120 by 68 = 8160
    // macroblocks, so a band needs at least 1020: eight rows (960) are too few, nine (1080) pass
    // this part of the test.
    enabled_ = band_mbs_ >= picture_mbs / 8 && rows >= kMinBandRows ? 1 : 0;
}

// Without a map everything counts as changed. The holder is read on each call, so the map behind
// it may be replaced between pictures, but not between the passes over one picture.
bool krvCScreenAnalyzeCore::Changed(int mb) const {
    const uint8_t* map = *changed_map_holder_;
    return map == nullptr || map[mb] != 0;
}

// A counting sort in three steps: hash the blocks and count per bucket, turn the counts into start
// pointers, then place the entries. Each bucket ends up as one contiguous range from starts_ to
// ends_.
void krvCScreenAnalyzeCore::BuildHashTable(const uint8_t* luma, int32_t stride) {
    if (!enabled_) return;
    luma_ = luma;
    stride_ = stride;
    std::memset(counts_, 0, kKrvHashBuckets * sizeof(int32_t));

    // A block starting below a macroblock's top row reaches into the next row of
    // macroblocks, which the band's last row does not have; one right of the left column
    // reaches past the last column.
    const int last_row = last_mb_ / mb_across_;
    auto top_left_only = [&](int mb_x, int mb_y) { return mb_y == last_row || mb_x == mb_across_ - 1; };

    for (int mb = first_mb_; mb <= last_mb_; ++mb) {
        if (!Changed(mb)) continue;
        const int mb_x = mb % mb_across_, mb_y = mb / mb_across_;
        const uint8_t* pix = luma + ptrdiff_t(mb_y) * 16 * stride + mb_x * 16;
        // Records are laid out by picture width, one per pixel position, whatever the stride of
        // the luma plane.
        krvHashRecord* records = hash_records_ + ptrdiff_t(mb_y) * 16 * width_ + mb_x * 16;
        if (top_left_only(mb_x, mb_y))
            kernels_.block(pix, stride, records, counts_, crc_table_);
        else
            kernels_.grid(pix, stride, width_, records, counts_, crc_table_);
    }

    krvHashEntry* next = storage_;
    // Counts of 2, 0 and 3 give starts at 0, 2 and 2. ends_ begins equal to starts_ and advances
    // with each entry placed, finishing at 2, 2 and 5.
    for (int b = 0; b < kKrvHashBuckets; ++b) {
        starts_[b] = next;
        next += counts_[b];
    }
    std::memcpy(ends_, starts_, kKrvHashBuckets * sizeof(krvHashEntry*));

    // Must visit the same macroblocks and make the same choice of kernel as the counting pass; an
    // entry that was not counted would spill into the next bucket.
    for (int mb = first_mb_; mb <= last_mb_; ++mb) {
        if (!Changed(mb)) continue;
        const int mb_x = mb % mb_across_, mb_y = mb / mb_across_;
        const int x = mb_x * 16, y = mb_y * 16;
        const krvHashRecord* records = hash_records_ + ptrdiff_t(y) * width_ + x;
        if (top_left_only(mb_x, mb_y))
            *ends_[records->bucket]++ = {uint32_t(records->check), uint16_t(x), uint16_t(y)};
        else
            kernels_.scatter(ends_, records, x, y, width_);
    }
}

// Searches this band's macroblocks in `table`, which may belong to another band and must already
// be complete.
void krvCScreenAnalyzeCore::Search(int first, int last, const krvCScreenAnalyzeCore& table) {
    if (!enabled_ || !table.enabled_) return;
    // Only the band's own table holds the macroblock's own block.
    const int32_t own_entries = &table == this ? 1 : 0;
    for (int mb = std::max(first, first_mb_); mb <= std::min(last, last_mb_); ++mb) {
        // A macroblock that already has a vector is skipped, so when several tables are searched
        // in turn the first confirmed match stays.
        if (!Changed(mb) || nonzero(vectors_[mb])) continue;
        const int mb_x = mb % mb_across_, mb_y = mb / mb_across_;
        const int x = mb_x * 16, y = mb_y * 16;
        const krvHashRecord& own = hash_records_[ptrdiff_t(y) * width_ + x];
        // In its own table a bucket count of 1 is just the macroblock itself, so at least 2 are
        // needed; in another band's table a single entry is worth a look.
        if (table.counts_[own.bucket] <= own_entries) continue;

        const displacement predictor = Predictor(mb, mb_x, mb_y);
        // Moving content tends to share one displacement, so the neighbour's is tried first and a
        // hash match there saves scanning the bucket. Whether a source lies wholly left or above
        // depends on the displacement alone, so what was allowed for the neighbour is allowed
        // here.
        if (predictor.found && SameHash(x + predictor.dx, y + predictor.dy, own)) {
            Confirm(mb, x, y, predictor.dx, predictor.dy);
            continue;
        }
        const displacement best = BestCandidate(x, y, own, predictor, table);
        if (best.found) Confirm(mb, x, y, best.dx, best.dy);
    }
}

krvCScreenAnalyzeCore::displacement krvCScreenAnalyzeCore::Predictor(int mb, int mb_x, int mb_y) const {
    // Only this band's own macroblocks: their vectors are this band's to write.
    const krvScRegionRecord* candidate = nullptr;
    // The order is left, above, above right, and the first with a vector wins. The row above is
    // consulted only if it belongs to this band.
    if (mb_x > 0 && nonzero(vectors_[mb - 1])) {
        candidate = &vectors_[mb - 1];
    } else if (mb - mb_across_ >= first_mb_) {
        if (nonzero(vectors_[mb - mb_across_]))
            candidate = &vectors_[mb - mb_across_];
        else if (mb_x < mb_across_ - 1 && nonzero(vectors_[mb - mb_across_ + 1]))
            candidate = &vectors_[mb - mb_across_ + 1];
    }
    if (!candidate) return {};
    return {candidate->dx, candidate->dy, true};
}

bool krvCScreenAnalyzeCore::SameHash(int x, int y, const krvHashRecord& own) const {
    // A neighbour's vector can point past the right edge from here; such a block is not in
    // the picture, and its record index would name another row's position.
    if (x < 0 || y < 0 || x > width_ - 16 || y > height_ - 16) return false;
    // Records are not cleared between pictures, so one at an unchanged macroblock may be old.
    // Confirm's pixel comparison settles such cases.
    const krvHashRecord& other = hash_records_[ptrdiff_t(y) * width_ + x];
    return other.bucket == own.bucket && other.check == own.check;
}

krvCScreenAnalyzeCore::displacement krvCScreenAnalyzeCore::BestCandidate(int x, int y, const krvHashRecord& own,
                                                                          const displacement& predictor,
                                                                          const krvCScreenAnalyzeCore& table) const {
    const int min_dx = std::max(-x, -kMaxDisplacement);
    const int max_dx = std::min(width_ - x, kMaxDisplacement);
    // The upward limit is the top of the picture, or of the band when each band is searched by
    // itself. With 120 macroblocks across and first_mb_ 240 the band starts at y = 32, so a block
    // at y = 80 may reach up 48 rows.
    const int top = whole_height_ ? -y : -(y - (first_mb_ / mb_across_) * 16);
    const int min_dy = std::max(top, -kMaxDisplacement);

    displacement best;
    int best_cost = 0;
    const uint32_t check = uint32_t(own.check);
    for (const krvHashEntry* e = table.starts_[own.bucket]; e != table.ends_[own.bucket]; ++e) {
        if (e->x == x && e->y == y) break;  // the block itself: what follows lies after it
        // Different hashes can share a bucket; the check value separates most of them before the
        // geometry is tested.
        if (e->check != check) continue;
        const int dx = e->x - x, dy = e->y - y;
        // Wholly left of the macroblock in rows already coded, or wholly above it.
        const bool left = dx <= -16 && dx >= min_dx && dy >= min_dy && dy <= 0;
        // A displacement of (-16, 0) passes as left and (8, -16) as above, while (-8, -8) overlaps
        // the block itself and fails both.
        const bool above = dy <= -16 && dy >= min_dy && dx >= min_dx && dx <= max_dx;
        if (!left && !above) continue;
        // The cost is the distance from the predictor. With a predictor of (-32, 0), a candidate
        // at (-48, 0) costs 16 and beats (-16, -16) at 32. On a tie the earlier entry stays.
        const int cost = std::abs(dy - predictor.dy) + std::abs(dx - predictor.dx);
        if (!best.found || cost < best_cost) {
            best = {dx, dy, true};
            best_cost = cost;
        }
    }
    return best;
}

void krvCScreenAnalyzeCore::Confirm(int mb, int x, int y, int dx, int dy) {
    if (dx == 0 && dy == 0) return;
    const uint8_t* cur = luma_ + ptrdiff_t(y) * stride_ + x;
    const uint8_t* src = luma_ + ptrdiff_t(y + dy) * stride_ + x + dx;
    // Equal hashes do not prove equal pixels; only a sum of absolute differences of 0 does.
    if (equality_->sad[6](cur, stride_, src, stride_) != 0) return;
    vectors_[mb].dx = int16_t(dx);
    vectors_[mb].dy = int16_t(dy);
    // The source block may lie in another band's rows, which that band's search may be
    // counting at the same moment: the increments must not be lost.
    const int sx = x + dx, sy = y + dy;
    // Counts one more use for each macroblock the source touches, up to four when it is unaligned.
    // A source at (24, 32) covers columns 1 and 2 of row 2, so two counters go up.
    for (int row = sy >> 4; row <= (sy + 15) >> 4; ++row)
        for (int col = sx >> 4; col <= (sx + 15) >> 4; ++col)
            std::atomic_ref<int16_t>(vectors_[row * mb_across_ + col].qp_offset).fetch_add(1, std::memory_order_relaxed);
}

// ---- the bands of a picture

std::unique_ptr<krvCScreenMeAnalyze> krvCScreenMeAnalyze::Create(krv_result* code, uintptr_t owner,
                                                                 uint32_t cpu_flags,
                                                                 uint8_t* const* changed_map_holder,
                                                                 ns_util::krvCThreadMgrWrapper* pool) {
    auto analysis = ns_util::krv_make_unique<krvCScreenMeAnalyze>(owner, cpu_flags, changed_map_holder, pool);
    if (code) *code = analysis ? 0 : kScreenCoreNoObject;
    return analysis;
}

krvCScreenMeAnalyze::krvCScreenMeAnalyze(uintptr_t owner, uint32_t cpu_flags, uint8_t* const* changed_map_holder,
                                         ns_util::krvCThreadMgrWrapper* pool)
    : pool_(pool), changed_map_holder_(changed_map_holder), cpu_flags_(cpu_flags), owner_(owner) {
    bands_.SetMode(1);  // bands in macroblock indices
}

krvCScreenMeAnalyze::~krvCScreenMeAnalyze() {
    Uninit();
}

// More than one thread means one pass, with each band searching only its own rows. Otherwise the
// pool's threads share two passes and the search may reach the top of the picture. Alloc has to
// follow, since the partition and the cores' upward limit are fixed there.
krv_result krvCScreenMeAnalyze::SetThreads(int count) {
    thread_count_ = count;
    if (count > 1) {
        two_pass_ = 0;
        band_count_ = std::min(count, kMaxBands);
        return 0;
    }
    two_pass_ = 1;
    ns_util::krvCThreadMgr* pool = pool_ ? pool_->GetThreadMgr() : nullptr;
    if (!pool) return kScreenMeNoPool;
    band_count_ = std::clamp(pool->GetThreadNum(), 1, kMaxBands);
    return 0;
}

krv_result krvCScreenMeAnalyze::Alloc(const krvLayerEncodeConfig* layer, int mb_across, int mb_down) {
    FreeArrays();
    // Mode and size are kept even when nothing is allocated, so that Analyse can call Alloc again
    // once the layer's mode changes. A mode other than 1 is success without any arrays.
    mode_ = layer ? layer->screen_md_extra : 0;
    mb_across_ = mb_across;
    mb_down_ = mb_down;
    if (mode_ != 1 || mb_across <= 0 || mb_down <= 0) return 0;

    const size_t mbs = size_t(mb_across) * size_t(mb_down);
    vectors_ = static_cast<krvScRegionRecord*>(
        ns_util::krv_aligned_calloc(mbs * sizeof(krvScRegionRecord), owner_, kTableTag));
    // Zeroed, so that a record no hashing wrote this picture is never read uninitialised.
    hash_records_ =
        static_cast<krvHashRecord*>(ns_util::krv_aligned_calloc(mbs * kRecordBytesPerMb, owner_, kTableTag));
    // Sized with the record size, so krvHashEntry must not grow larger than krvHashRecord. It
    // needs no zeroing, as only the ranges filled by the hashing are read.
    storage_ = static_cast<krvHashEntry*>(ns_util::krv_aligned_malloc(mbs * kRecordBytesPerMb, owner_, kTableTag));
    if (!vectors_ || !hash_records_ || !storage_) {
        FreeArrays();
        return kScreenMeNoMemory;
    }

    int count = band_count_;
    // The count goes in by address, and the value it holds after the call decides how many cores
    // are made.
    bands_.Partition(uint32_t(mb_across), uint32_t(mb_down), &count, 0);
    for (int i = 0; i < count; ++i) {
        krv_result made = 0;
        cores_[i] =
            krvCScreenAnalyzeCore::Create(&made, owner_, cpu_flags_, changed_map_holder_, hash_records_, vectors_);
        if (!cores_[i]) {
            FreeArrays();
            return made;
        }
        // Each band gets its own stretch of 256 entries per macroblock, so threads never write
        // into each other's entries. A band starting at macroblock 240 begins at entry 61440.
        const auto& band = bands_.Pairs()[size_t(i)];
        cores_[i]->SetRange(two_pass_, mb_across * 16, mb_down * 16, int(band.start), int(band.end),
                            storage_ + size_t(band.start) * 256);
    }
    bands_in_use_ = count;
    ready_ = 1;
    return 0;
}

krv_result krvCScreenMeAnalyze::Analyse(const ns_util::krvCYuvPicBase* picture, const krvLayerEncodeConfig* layer) {
    const int layer_mode = layer ? layer->screen_md_extra : 0;
    if (layer_mode != mode_) {
        if (const krv_result rc = Alloc(layer, mb_across_, mb_down_); ns_util::krv_failed(rc)) return rc;
    }
    if (mode_ != 1 || !ready_) return 0;
    if (!picture || !picture->y()) return KRV_ERROR(64);
    // A larger picture is accepted and its excess ignored; a smaller one would have the kernels
    // read outside the planes.
    if (picture->width() < mb_across_ * 16 || picture->height() < mb_down_ * 16) return KRV_ERROR(78);

    // Search skips macroblocks with a vector and Confirm adds to existing counters, so leftovers
    // from the previous picture would spoil both.
    std::memset(vectors_, 0, size_t(mb_across_) * mb_down_ * sizeof(krvScRegionRecord));
    ns_util::krvCThreadMgr* pool = pool_ ? pool_->GetThreadMgr() : nullptr;
    if (!pool) return kScreenMeNoPool;

    const uint8_t* luma = picture->y();
    const int32_t stride = picture->luma_stride();
    // RunJobs waits before it returns, so in the two-pass mode all bands are hashed before any
    // search reads another band's table.
    if (!two_pass_) return RunJobs(pool, kHashAndSearch, luma, stride);
    if (const krv_result rc = RunJobs(pool, kHashOnly, luma, stride); ns_util::krv_failed(rc)) return rc;
    return RunJobs(pool, kSearchAll, luma, stride);
}

krv_result krvCScreenMeAnalyze::RunJobs(ns_util::krvCThreadMgr* pool, job_type type, const uint8_t* luma,
                                        int32_t stride) {
    krv_result rc = 0;
    for (int i = 0; i < bands_in_use_ && !ns_util::krv_failed(rc); ++i) {
        // The pool receives a pointer to the job, which is why it lives in a member and not on the
        // stack.
        jobs_[i] = {type, i, stride, luma};
        rc = pool->Run(this, &jobs_[i]);
    }
    // Waits even if starting a job failed, because those already started still use jobs_ and the
    // cores. The failure to start is reported first, then that of the wait, then the jobs' own
    // result.
    const krv_result waited = pool->Wait(-1);
    const krv_result result = pool->GetResult();
    if (ns_util::krv_failed(rc)) return rc;
    return ns_util::krv_failed(waited) ? waited : result;
}

krv_result krvCScreenMeAnalyze::Run(void* param) {
    const job& j = *static_cast<const job*>(param);
    krvCScreenAnalyzeCore& core = *cores_[j.band];
    switch (j.type) {
    case kHashAndSearch:
        core.BuildHashTable(j.luma, j.stride);
        core.Search(core.first(), core.last());
        break;
    case kHashOnly:
        core.BuildHashTable(j.luma, j.stride);
        break;
    // Band 2 searches tables 2, 1 and 0. Bands below are left out, as their blocks come later than
    // this one and cannot be a source.
    case kSearchAll:
        // Own table first, then the bands above from the nearest up: the nearest copy of a
        // block is the likeliest to stay valid.
        for (int b = j.band; b >= 0; --b) core.Search(core.first(), core.last(), *cores_[b]);
        break;
    default:
        return KRV_ERROR(69);
    }
    return 0;
}

void krvCScreenMeAnalyze::FreeArrays() {
    // Clearing ready_ makes Analyse return without work until an Alloc succeeds again.
    ready_ = 0;
    bands_in_use_ = 0;
    // The cores point into the arrays: they go with them.
    for (auto& core : cores_) core.reset();
    ns_util::krv_aligned_free(vectors_);
    ns_util::krv_aligned_free(hash_records_);
    ns_util::krv_aligned_free(storage_);
    vectors_ = nullptr;
    hash_records_ = nullptr;
    storage_ = nullptr;
}

void krvCScreenMeAnalyze::Uninit() {
    FreeArrays();
}

}  // namespace ns_avc
