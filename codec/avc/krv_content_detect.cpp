/*
 * Rates 16x16 macroblocks by how steep their gradients are and how few distinct values they hold,
 * and keeps the verdicts in maps that outlive the frame. Process pads the picture, sizes the maps,
 * builds the region list, cuts it into jobs and runs the selected walk, on its own thread or on
 * the pool. Mode 1 judges a macroblock alone; mode 2 adds the score of its 32x32 area and lets
 * chroma settle doubtful cases. Jobs share the maps but write separate macroblocks, and each
 * returns its change of the content count for the running total.
 */
#include "codec/avc/krv_content_detect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_picture_helpers.h"

namespace ns_avc {

using ns_util::krvPicture;

// ---- scoring tables

namespace {

// By luma (0) or chroma (1), the strength class t of the smaller maximum and the density w.
constexpr uint8_t kLimit[2][4][4] = {
    {{20, 22, 23, 35}, {20, 24, 29, 39}, {24, 32, 42, 56}, {32, 44, 56, 72}},
    {{20, 22, 23, 33}, {20, 24, 26, 35}, {24, 32, 38, 51}, {32, 44, 49, 64}},
};
constexpr uint8_t kMult[4][4] = {{9, 10, 11, 11}, {9, 10, 11, 11}, {8, 9, 10, 11}, {6, 8, 10, 11}};
// By the near-flat flag, w and whether the block is the whole area.
constexpr uint8_t kSumWeight[2][4][2] = {
    {{15, 17}, {13, 15}, {11, 13}, {9, 11}},
    {{19, 25}, {18, 24}, {17, 23}, {16, 22}},
};

// Slot of the whole 32x32 area in the five-entry arrays, after quadrants 0 to 3.
constexpr int kWholeArea = 4;
constexpr uint8_t kNeverClassified = 255;
constexpr int kMapTag = 0x434e5444;

// The histogram stays filled for the caller: ClassifyMb searches it for the two most frequent luma
// values.
int distinct_values(const uint8_t* b, int32_t stride, int n, int histogram[256]) {
    std::fill_n(histogram, 256, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) ++histogram[b[ptrdiff_t(y) * stride + x]];
    int o = 0;
    for (int v = 0; v < 256; ++v) o += histogram[v] != 0;
    return o;
}

// A macroblock still at 255 has never been counted, so its first classification must not subtract
// anything from the content count.
bool counts_as_content(uint8_t c) {
    return c != 0 && c != kNeverClassified;
}

bool aligned16(const uint8_t* p, int32_t stride) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0 && (stride & 15) == 0;
}

}  // namespace

// Working record of one 32x32 area in mode 2. Quadrants are in raster order, q & 1 being the
// column and q >> 1 the row; the first index of h, v and distinct is the plane. A zeroed record
// means score 0, so a quadrant that no step scores ends as class 0.
struct krvCContentDetect::area {
    struct stat {
        int sum, count, max;
    };
    // A kernel packs sum, count and maximum in 16, 8 and 8 bits, lowest first: 0x2a051234 gives
    // sum 4660, count 5, maximum 42.
    static stat unpack(uint32_t record) { return {int(record & 0xffff), int(record >> 16 & 0xff), int(record >> 24)}; }
    bool present[4];
    int score[4], gradient[4], cls[4];
    bool near_flat[5];  // [4]: every present quadrant
    stat h[3][5], v[3][5];
    int distinct[3][5];
};

// ---- life

krvCContentDetect::krvCContentDetect(uint32_t cpu_flags, krv_result* result)
    : k_(krvChooseContentKernels(cpu_flags)), portable_(krvChooseContentKernels(0)) {
    // The index is mode + 3 * no_reference_, so 1 and 2 are with a reference, 4 and 5 without.
    // Slots 0 and 3 stay null and are not reached, because SetParam accepts modes 1 and 2 alone.
    routines_[1] = &krvCContentDetect::WalkMode1;
    routines_[2] = &krvCContentDetect::WalkMode2;
    routines_[4] = &krvCContentDetect::WalkMode1;
    routines_[5] = &krvCContentDetect::WalkMode2;
    selected_ = routines_[5];
    same_ = ns_util::krvCDistortion::Create(cpu_flags);
    if (result) *result = same_ == nullptr ? kContentNoKernels : 0;
}

krvCContentDetect::~krvCContentDetect() {
    delete same_;
    FreeMaps();
}

// ---- parameters

krv_result krvCContentDetect::SetParam(uint32_t id, void* value) {
    if (value == nullptr) return kContentSetParamNull;
    switch (id) {
        case kRegions:
            // The record is copied but not the rectangles it points to: they are read in the next
            // Process and must live until then.
            given_ = *static_cast<const krvContentRegions*>(value);
            return 0;
        case kMode: {
            const int32_t mode = *static_cast<const int32_t*>(value);
            if (mode != 1 && mode != 2) return kContentBadMode;
            mode_ = mode;
            // The reference is judged here and not when it is set. If it is set after the mode,
            // no_reference_ keeps its old value, and Process goes by that value.
            no_reference_ = reference_ == nullptr || reference_->plane[0] == nullptr;
            selected_ = routines_[mode + 3 * no_reference_];
            return 0;
        }
        case kReference:
            // The picture is borrowed; it is read during Process and never freed here.
            reference_ = static_cast<const krvPicture*>(value);
            return 0;
        case kThreadPool:
            return threads_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(value));
        default:
            return kContentSetParamBadId;
    }
}

krv_result krvCContentDetect::GetParam(uint32_t id, void* out) {
    if (out == nullptr) return kContentGetParamNull;
    if (id != kContentFlag) return kContentGetParamBadId;
    *static_cast<int32_t*>(out) = content_flag_;
    return 0;
}

krv_result krvCContentDetect::ProcessEx(int kind, const krvPicture*, krvPicture* output) {
    if (kind != kMapRecord) return kContentBadType;
    // The caller gets the address of the live map, not a copy. The next Process writes to it, and
    // its arrays are replaced when a picture needs more macroblocks than they hold.
    if (output != nullptr) *reinterpret_cast<krvContentMap**>(output) = &map_;
    return 0;
}

// ---- one frame

krv_result krvCContentDetect::Process(const krvPicture* picture, krvPicture*) {
    if (picture == nullptr) return kContentSetParamNull;
    const int w = picture->region_width, h = picture->region_height;
    // Rounds up to whole macroblocks: a height of 1080 becomes 1088, which is 68 rows.
    const int w16 = (w + 15) & ~15, h16 = (h + 15) & ~15;
    // The step runs in place: the picture is the pre-processing's own.
    if (const krv_result rc = ns_util::krv_pad_picture(const_cast<krvPicture*>(picture), {w16, h16}); rc != 0)
        return rc;
    if (const krv_result rc = Alloc(w16 >> 4, h16 >> 4, w, h); rc != 0) return rc;
    origin_x_ = picture->region_x;
    origin_y_ = picture->region_y;
    // A reference smaller than the padded picture would be read beyond its planes: it is
    // taken as no reference.
    use_reference_ = no_reference_ == 0 && reference_ != nullptr && reference_->plane[0] != nullptr &&
                     reference_->width >= origin_x_ + w16 && reference_->height >= origin_y_ + h16;
    // Macroblocks outside the regions are not compared, so they start as unchanged; the walks
    // overwrite the entries they visit. This has to follow Alloc, which may replace mask_.
    if (use_reference_) std::memset(mask_, 1, size_t(map_.mb_width) * size_t(map_.mb_height));
    map_.static_mask = use_reference_ ? mask_ : nullptr;

    // The 16-wide members need their blocks on the 16-byte grid.
    const bool on_grid = aligned16(picture->plane[0] + picture->region_x, picture->stride[0]);
    frame_kernels_ = on_grid ? &k_ : &portable_;
    BuildRegions(*picture);
    // Mode 2 groups macroblocks in 32x32 areas from each region's top: jobs cut at 32 rows
    // group them as one walk does.
    SplitJobs(*picture, mode_ == 2 ? 32 : 16);
    krv_result rc = 0;
    // This branch also takes a frame without regions: the loop does not run, the count stays 0 and
    // all classes are kept.
    if (job_count_ < 2) {
        // One walk, region by region; each region's promotions follow its own classes.
        job& j = jobs_[0];
        j = {picture, 0, 0, 0, 0, 0};
        for (int r = 0; r < region_count_; ++r) {
            (this->*selected_)(j, r, 0, regions_[r].height);
            if (mode_ == 2) PromoteNeighbours(r);
        }
        content_mbs_ += j.count;
    } else {
        ns_util::krvCThreadMgr* pool = threads_.GetThreadMgr();
        int started = 0;
        for (; started < job_count_ && rc == 0; ++started) rc = pool->Run(this, &jobs_[started]);
        // Jobs already started still write to the maps and to jobs_, so the wait is needed even
        // when a later Run failed.
        pool->Wait(-1);
        if (rc == 0) rc = pool->GetResult();
        // Promotion reads the classes of the rows above a macroblock, which another job wrote:
        // only once every job has ended, in the order of one walk.
        if (mode_ == 2)
            for (int r = 0; r < region_count_; ++r) PromoteNeighbours(r);
        // A job that was not started adds 0, as SplitJobs cleared its count.
        for (int i = 0; i < job_count_; ++i) content_mbs_ += jobs_[i].count;
    }
    // More than 5 % in whole numbers: with 3600 macroblocks, 180 of them give 18000 < 18000 and no
    // flag, while 181 set it. The 64-bit products cannot overflow.
    content_flag_ = int64_t(map_.mb_width) * map_.mb_height * 5 < int64_t(content_mbs_) * 100;
    // A region list serves one frame. Without a new one, the next Process classifies nothing.
    given_ = {};
    return rc;
}

krv_result krvCContentDetect::Run(void* param) {
    RunJob(*static_cast<job*>(param));
    return 0;
}

void krvCContentDetect::RunJob(job& j) {
    // A job may start and end inside a region, and the regions between are walked whole. From row
    // 32 of region 0 to row 64 of region 2, it takes region 0 from row 32 down, all of region 1
    // and the first 64 rows of region 2.
    for (int r = j.first_region; r <= j.end_region && r < region_count_; ++r) {
        const int row0 = r == j.first_region ? j.first_row : 0;
        const int row1 = r == j.end_region ? j.end_row : regions_[r].height;
        if (row1 > row0) (this->*selected_)(j, r, row0, row1);
    }
}

krv_result krvCContentDetect::Alloc(int mb_width, int mb_height, int width, int height) {
    // An unchanged size keeps the classes and their count, which lets unchanged macroblocks carry
    // their class from frame to frame. The number of planned jobs is kept too, so the pool's
    // thread count is read again only when the size changes.
    if (mb_width == alloc_mb_width_ && mb_height == alloc_mb_height_ && map_.classes != nullptr) return 0;
    int limit = 1;
    if (ns_util::krvCThreadMgr* pool = threads_.GetThreadMgr()) limit = std::clamp(pool->GetThreadNum(), 1, 8);
    planned_jobs_ = std::max(1, ns_util::krv_calc_thread_num(limit, 640, 360, width, height));
    const int count = mb_width * mb_height;
    // A smaller picture reuses the larger arrays; capacity_ remembers what they hold.
    if (count > capacity_) {
        FreeMaps();
        const auto owner = reinterpret_cast<uintptr_t>(this);
        uint8_t** arrays[] = {&map_.classes, &map_.gradients, &map_.distinct, &mask_, &promote_};
        for (uint8_t** a : arrays) {
            *a = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(count), owner, kMapTag));
            if (*a == nullptr) {
                // Drops the arrays already made and clears the stored size, so the next Process
                // tries again instead of taking the early return.
                FreeMaps();
                return kContentMapsFailed;
            }
        }
        capacity_ = count;
    }
    // The classes and the content count are reset together, because content_mbs_ must equal the
    // number of content classes in the map.
    std::memset(map_.classes, kNeverClassified, size_t(count));
    content_mbs_ = 0;
    alloc_mb_width_ = map_.mb_width = mb_width;
    alloc_mb_height_ = map_.mb_height = mb_height;
    return 0;
}

void krvCContentDetect::FreeMaps() {
    for (uint8_t** a : {&map_.classes, &map_.gradients, &map_.distinct, &mask_, &promote_}) {
        ns_util::krv_aligned_free(*a);
        *a = nullptr;
    }
    // Also clears static_mask, which points to the same memory as mask_ and would otherwise
    // dangle.
    map_ = {};
    capacity_ = 0;
    alloc_mb_width_ = alloc_mb_height_ = 0;
}

// Each rectangle widened to whole macroblocks, moved to the picture's region and kept inside
// the padded picture (the list comes from outside the encoder).
void krvCContentDetect::BuildRegions(const krvPicture& p) {
    const int count = std::max(0, given_.rects != nullptr ? given_.count : 0);
    if (size_t(count) > regions_.size()) regions_.resize(size_t(count));
    const int right = map_.mb_width * 16, bottom = map_.mb_height * 16;
    region_count_ = 0;
    for (int i = 0; i < count; ++i) {
        const int32_t* r = given_.rects + 4 * i;
        // Start down, end up: x 20 with width 30 begins at 16 and ends at (20 + 30 + 15) & ~15 =
        // 64, so it becomes 48 wide. A negative start becomes 0, and the end is summed in 64 bits
        // because start plus width may exceed 32.
        const int x0 = r[0] < 16 ? 0 : r[0] & ~15;
        const int y0 = r[1] < 16 ? 0 : r[1] & ~15;
        const int x1 = std::min<int64_t>(right, (int64_t(r[0]) + r[2] + 15) & ~int64_t(15));
        const int y1 = std::min<int64_t>(bottom, (int64_t(r[1]) + r[3] + 15) & ~int64_t(15));
        if (x1 <= x0 || y1 <= y0) continue;
        regions_[region_count_++] = {p.region_x + x0, p.region_y + y0, x1 - x0, y1 - y0};
    }
    // A single walk can visit a macroblock twice in turn, but two jobs must not write the same
    // one. With several jobs planned, overlapping rectangles are therefore replaced by one region
    // for the whole picture. The test compares the start of one with the end of the other, so it
    // catches every overlap and also some pairs that do not touch.
    if (planned_jobs_ < 2 || region_count_ < 2) return;
    for (int i = 1; i < region_count_; ++i)
        for (int e = 0; e < i; ++e) {
            if (regions_[i].x < regions_[e].x + regions_[e].width && regions_[i].y < regions_[e].y + regions_[e].height) {
                regions_[0] = {p.region_x, p.region_y, right, bottom};
                region_count_ = 1;
                return;
            }
        }
}

void krvCContentDetect::SplitJobs(const krvPicture& p, int cut_rows) {
    int64_t total = 0;
    for (int r = 0; r < region_count_; ++r) total += int64_t(regions_[r].width) * regions_[r].height;
    // The smallest job is 192 picture-wide rows. For 1280x720 and four planned jobs, 921600 pixels
    // give 230400 each, below the minimum of 245760; the division then still wants four jobs, of
    // 192, 192, 192 and 144 rows.
    const int64_t minimum = int64_t(map_.mb_width) * 3072;
    int64_t per_job = (total + planned_jobs_ - 1) / planned_jobs_;
    int wanted = planned_jobs_;
    if (per_job < minimum) {
        per_job = minimum;
        wanted = int((total + minimum - 1) / minimum);
    }
    area_per_job_ = per_job;
    wanted = std::clamp(wanted, 1, kMaxJobs);
    job_count_ = 0;
    if (wanted < 2 || region_count_ == 0) {
        // With one job, its record is left for Process to fill.
        job_count_ = region_count_ == 0 ? 0 : 1;
        return;
    }
    int r = 0, row = 0;
    while (r < region_count_ && job_count_ < kMaxJobs) {
        job& j = jobs_[job_count_++];
        j = {&p, r, row, region_count_, 0, 0};
        // The last job ignores its budget and takes all that remains, so rounding can never leave
        // rows without a job.
        const bool last = job_count_ == wanted || job_count_ == kMaxJobs;
        int64_t budget = per_job;
        while (r < region_count_) {
            const int width = regions_[r].width, left = regions_[r].height - row;
            int take = left;
            if (!last && int64_t(width) * left > budget) {
                // The budget is turned into rows, rounded up, then rounded up again to cut_rows. A
                // positive budget thus always takes at least one row, so the loop advances, and
                // cuts stay on multiples of cut_rows from the region's top.
                const int64_t need = (budget + width - 1) / width;
                take = int(std::min<int64_t>(left, (need + cut_rows - 1) / cut_rows * cut_rows));
            }
            row += take;
            budget -= int64_t(width) * take;
            j.end_region = r;
            j.end_row = row;
            // Unspent budget goes on into the next region, which is how one job comes to cover
            // several small regions.
            if (row >= regions_[r].height) ++r, row = 0;
            if (!last && budget <= 0) break;
        }
    }
}

// ---- mode 1: one macroblock at a time

void krvCContentDetect::WalkMode1(job& j, int region_index, int row0, int row1) {
    const krvPicture& p = *j.picture;
    const region& reg = regions_[region_index];
    for (int y = reg.y + row0; y < reg.y + row1; y += 16)
        for (int x = reg.x; x < reg.x + reg.width; x += 16) {
            const int i = MapIndex(x, y);
            if (use_reference_) {
                mask_[i] = StaticMb(p, x, y);
                // An unchanged macroblock keeps its class, gradient and distinct count, and the
                // content count is not touched.
                if (mask_[i]) continue;
            }
            // Takes the old class out before the new one is added: 2 to 0 gives -1, 255 to 1 gives
            // +1, 1 to 3 gives 0. The sum stays in the job, so threads do not share a counter.
            j.count -= counts_as_content(map_.classes[i]);
            const int c = ClassifyMb(p, x, y, &map_.gradients[i], &map_.distinct[i]);
            map_.classes[i] = uint8_t(c);
            j.count += c != 0;
        }
}

// True when luma and both chroma planes equal the reference at the same coordinates; the
// comparison stops at the first difference.
bool krvCContentDetect::StaticMb(const krvPicture& p, int x, int y) const {
    const krvPicture& r = *reference_;
    const uint8_t* a = p.plane[0] + ptrdiff_t(y) * p.stride[0] + x;
    const uint8_t* b = r.plane[0] + ptrdiff_t(y) * r.stride[0] + x;
    bool same;
    if (aligned16(a, p.stride[0])) {
        same = same_->same_16x16(a, p.stride[0], b, r.stride[0]) != 0;
    } else {
        same = true;
        // Off the 16-byte grid the luma block is compared as four 8x8 blocks instead.
        for (int q = 0; q < 4 && same; ++q) {
            const ptrdiff_t da = (q >> 1) * 8 * ptrdiff_t(p.stride[0]) + (q & 1) * 8;
            const ptrdiff_t db = (q >> 1) * 8 * ptrdiff_t(r.stride[0]) + (q & 1) * 8;
            same = same_->same_8x8(a + da, p.stride[0], b + db, r.stride[0]) != 0;
        }
    }
    for (int c = 1; c < 3 && same; ++c)
        same = same_->same_8x8(p.plane[c] + ptrdiff_t(y / 2) * p.stride[c] + x / 2, p.stride[c],
                               r.plane[c] + ptrdiff_t(y / 2) * r.stride[c] + x / 2, r.stride[c]) != 0;
    return same;
}

int krvCContentDetect::ClassifyMb(const krvPicture& p, int x, int y, uint8_t* gradient_out,
                                  uint8_t* distinct_out) const {
    // 255 marks a count not yet taken. The luma entry is always filled before a chroma call reads
    // it.
    int distinct[3] = {255, 255, 255};
    bool flat = false;
    int histogram[256];
    // The block classifier of one plane; the luma call leaves its distinct count and the
    // flat-line state for the chroma calls.
    auto classify = [&](const uint8_t* b, int32_t stride, int n, int plane) {
        uint32_t hs, vs;
        (n == 16 ? frame_kernels_->grad16 : frame_kernels_->grad8)(&hs, &vs, b, stride, n);
        const int gh = int(hs & 0xffff), ch = int(hs >> 16 & 0xff), mh = int(hs >> 24);
        const int gv = int(vs & 0xffff), cv = int(vs >> 16 & 0xff), mv = int(vs >> 24);
        if (plane == 0) *gradient_out = uint8_t(std::min(mh, mv));
        const int e = n == 16 ? 6 : 3;
        bool content = false;
        // Cheap gates before the values are counted: enough gradients in both directions, a luma
        // block not busy all over, and a mean gradient above 4 each way.
        if (ch >= e && cv >= e && !(n == 16 && ch > 200 && cv > 200) && gh > 4 * ch && gv > 4 * cv) {
            const int o = distinct_values(b, stride, n, histogram);
            distinct[plane] = o;
            // Content means large steps between few values. With 10 distinct values the larger
            // maximum must reach 20 and the smaller 12; if the larger is 50, the two sums together
            // must reach 500. Maxima above 100 ask no more than 100 does.
            const int m = std::max(mh, mv), mn = std::min(mh, mv), u = std::min(m, 100);
            if (n == 16) {
                content = m >= 2 * o && mn * 5 >= 6 * o && gh + gv >= o * u;
                // Second chance for luma of moderate contrast. It passes if the two most frequent
                // values lie about m apart, or if a value exactly m from the most frequent one
                // occurs at least 8 times. Peaks at 40 and 60 with m = 20 pass.
                if (!content && m >= 11 && m <= 34 && m >= o) {
                    int p1 = 0, p2 = 0;
                    for (int v = 1; v < 256; ++v) {
                        if (histogram[v] >= histogram[p1]) {
                            p2 = p1;
                            p1 = v;
                        } else if (histogram[v] > histogram[p2]) {
                            p2 = v;
                        }
                    }
                    content = std::abs(std::abs(p1 - p2) - m) <= 1 || (p1 - m >= 0 && histogram[p1 - m] >= 8) ||
                              (p1 + m <= 255 && histogram[p1 + m] >= 8);
                }
            } else if (flat) {
                // Where luma has a flat line, chroma is held against the smaller of both distinct
                // counts. With 6 luma and 5 chroma values, 4 < 5 halves the factor a to 2; at m =
                // 20 the block then needs 20 >= 5 and a gradient sum of 40.
                const int v = distinct[0];
                int a = (2 * v) / 3 < o ? o / 2 : o;
                a = std::min(a, v);
                const int w = std::min(o, v);
                if (m < 11 || m > 34)
                    content = m >= 2 * w && mn * 5 >= 6 * w && gh + gv >= u * a;
                else
                    content = m >= w && gh + gv >= u * a;
            } else {
                content = m >= 2 * o && mn * 5 >= 6 * o && gh + gv >= o * u;
            }
        }
        if (plane == 0) {
            flat = frame_kernels_->flat_line16(b, stride, 16) != 0;
            // The count is stored in the map and used by the chroma calls, so it is taken even
            // when the gates failed.
            if (distinct[0] == 255) distinct[0] = distinct_values(b, stride, 16, histogram);
        }
        return content;
    };
    int cls = 0;
    if (classify(p.plane[0] + ptrdiff_t(y) * p.stride[0] + x, p.stride[0], 16, 0)) {
        cls = 1;
    } else {
        // Chroma is asked only when luma found nothing, and the first plane that answers gives the
        // class.
        for (int c = 1; c < 3 && cls == 0; ++c)
            if (classify(p.plane[c] + ptrdiff_t(y / 2) * p.stride[c] + x / 2, p.stride[c], 8, c)) cls = c + 1;
    }
    *distinct_out = uint8_t(distinct[0]);
    return cls;
}

// ---- mode 2: 32x32 areas of four macroblocks

void krvCContentDetect::WalkMode2(job& j, int region_index, int row0, int row1) {
    const krvPicture& p = *j.picture;
    const region& reg = regions_[region_index];
    for (int y = reg.y + row0; y < reg.y + row1; y += 32)
        for (int x = reg.x; x < reg.x + reg.width; x += 32) {
            area a{};
            a.present[0] = true;
            // A region with an odd number of macroblock columns or rows leaves areas with missing
            // quadrants, whose pixels and map entries must not be touched.
            a.present[1] = x + 16 < reg.x + reg.width;
            a.present[2] = y + 16 < reg.y + row1;
            a.present[3] = a.present[1] && a.present[2];
            bool all_static = use_reference_;
            if (use_reference_) {
                for (int row = 0; row < 2; ++row) {
                    if (!a.present[2 * row]) continue;
                    const int yy = y + 16 * row;
                    bool left = false, right = false;
                    if (a.present[2 * row + 1]) {
                        StaticPair(p, x, yy, &left, &right);
                        mask_[MapIndex(x + 16, yy)] = right;
                    } else {
                        left = StaticMb(p, x, yy);
                        // A missing neighbour must not stop the area from being taken as
                        // unchanged.
                        right = true;
                    }
                    mask_[MapIndex(x, yy)] = left;
                    all_static = all_static && left && right;
                }
            }
            // One changed macroblock has the whole area classified again, since each score
            // includes the area's. An unchanged area must still clear promote_: PromoteNeighbours
            // reads it across the region and would act on a flag from an earlier frame.
            if (all_static) {
                for (int q = 0; q < 4; ++q)
                    if (a.present[q]) promote_[MapIndex(x + 16 * (q & 1), y + 16 * (q >> 1))] = 0;
                continue;
            }
            ClassifyArea(p, x, y, a);
            for (int q = 0; q < 4; ++q) {
                if (!a.present[q]) continue;
                const int i = MapIndex(x + 16 * (q & 1), y + 16 * (q >> 1));
                // The score is the area's, at most 2, plus the quadrant's, at most 3, so luma
                // alone passes with 1 + 3, 2 + 2 or 2 + 3.
                const int c = a.score[q] > 3 ? a.cls[q] : 0;
                j.count -= counts_as_content(map_.classes[i]);
                map_.classes[i] = uint8_t(c);
                j.count += c != 0;
                map_.gradients[i] = uint8_t(a.gradient[q]);
                map_.distinct[i] = uint8_t(a.distinct[0][q]);
                // The last quadrant is left out, matching the three that PromoteNeighbours visits.
                promote_[i] = c == 1 && q != 3;
            }
        }
}

// A horizontal pair of macroblocks: the luma pair says which halves' chroma still counts.
void krvCContentDetect::StaticPair(const krvPicture& p, int x, int y, bool* left, bool* right) const {
    const krvPicture& r = *reference_;
    const uint8_t* a = p.plane[0] + ptrdiff_t(y) * p.stride[0] + x;
    const uint8_t* b = r.plane[0] + ptrdiff_t(y) * r.stride[0] + x;
    int luma;
    if (aligned16(a, p.stride[0]) && aligned16(b, r.stride[0])) {
        luma = same_->diff_halves_32x16(a, p.stride[0], b, r.stride[0]);
    } else {
        // StaticMb has compared chroma as well, so the result is final here. Bit 0 stands for a
        // difference on the left, bit 1 on the right.
        luma = (StaticMb(p, x, y) ? 0 : 1) | (StaticMb(p, x + 16, y) ? 0 : 2);
        *left = (luma & 1) == 0;
        *right = (luma & 2) == 0;
        return;
    }
    int chroma = 0;
    // When both halves already differ in luma, chroma cannot change the answer.
    if (luma != 3)
        for (int c = 1; c < 3; ++c)
            chroma |= same_->diff_halves_16x8(p.plane[c] + ptrdiff_t(y / 2) * p.stride[c] + x / 2, p.stride[c],
                                              r.plane[c] + ptrdiff_t(y / 2) * r.stride[c] + x / 2, r.stride[c]);
    *left = ((luma | chroma) & 1) == 0;
    *right = ((luma | chroma) & 2) == 0;
}

void krvCContentDetect::ClassifyArea(const krvPicture& p, int x, int y, area& a) const {
    // ScoreBlock reads these flags, so they are set before the first measurement.
    a.near_flat[kWholeArea] = true;
    for (int q = 0; q < 4; ++q) {
        if (!a.present[q]) continue;
        const uint8_t* b = p.plane[0] + ptrdiff_t(y + 16 * (q >> 1)) * p.stride[0] + x + 16 * (q & 1);
        a.near_flat[q] = frame_kernels_->smooth_line16(b, p.stride[0], 16) != 0;
        a.near_flat[kWholeArea] = a.near_flat[kWholeArea] && a.near_flat[q];
    }
    const int f = MeasureArea(p, x, y, 0, 5, a);
    bool need_chroma = false;
    // An area that scores 0 ends the matter: its quadrants keep score 0, whatever they hold.
    if (f != 0) {
        for (int q = 0; q < 4; ++q) {
            if (!a.present[q]) continue;
            const int g = ScoreQuadrant(0, q, 4, a);
            if (g == 0) continue;
            a.cls[q] = 1;
            a.gradient[q] = std::min(a.h[0][q].max, a.v[0][q].max);
            a.score[q] += f + g;
            // A total of 2 or 3 is undecided. The class set here is provisional and takes effect
            // only if chroma lifts the score above 3.
            if (a.score[q] < 4) {
                need_chroma = true;
                if (a.gradient[q] < 105) a.cls[q] = g == 1 ? 2 : 1;
            }
        }
    }
    // The second chroma plane is measured only when the first scored 0 or left a quadrant
    // undecided.
    if (need_chroma && RescoreChroma(p, x, y, 1, a)) RescoreChroma(p, x, y, 2, a);
    for (int q = 0; q < 4; ++q) {
        if (a.present[q] && a.score[q] > 3 && a.gradient[q] <= 20) {
            // One accepted quadrant with a low gradient sets class 2 for the whole area; WalkMode2
            // still writes 0 for quadrants that did not pass.
            std::fill_n(a.cls, 4, 2);
            break;
        }
    }
}

// Fills the statistics of one plane and returns the area's score. It must run before ScoreQuadrant
// is called for that plane; after an early return the distinct counts remain unset.
int krvCContentDetect::MeasureArea(const krvPicture& p, int x, int y, int level, int size_log2, area& a) const {
    const int n = level == 0 ? 16 : 8;
    const int32_t stride = p.stride[level];
    const uint8_t* origin = level == 0 ? p.plane[0] + ptrdiff_t(y) * stride + x
                                       : p.plane[level] + ptrdiff_t(y / 2) * stride + x / 2;
    const ns_avc::krv_grad_stats_fn strong = level == 0 ? frame_kernels_->grad16_ge2 : frame_kernels_->grad8_ge2;
    area::stat& ah = a.h[level][kWholeArea];
    area::stat& av = a.v[level][kWholeArea];
    ah = av = {};
    const uint8_t* blocks[4] = {};
    for (int q = 0; q < 4; ++q) {
        if (!a.present[q]) continue;
        blocks[q] = origin + ptrdiff_t(n * (q >> 1)) * stride + n * (q & 1);
        uint32_t hs, vs;
        strong(&hs, &vs, blocks[q], stride, n);
        a.h[level][q] = area::unpack(hs);
        a.v[level][q] = area::unpack(vs);
        ah = {ah.sum + a.h[level][q].sum, ah.count + a.h[level][q].count, std::max(ah.max, a.h[level][q].max)};
        av = {av.sum + a.v[level][q].sum, av.count + a.v[level][q].count, std::max(av.max, a.v[level][q].max)};
    }
    if (level == 0) {
        // The luma totals are quartered here and scaled back in krvContentScoreBlock; the limits
        // below apply to the quartered counts.
        ah.sum >>= 2, ah.count >>= 2;
        av.sum >>= 2, av.count >>= 2;
    }
    if (ah.count >= 231 && av.count > 230) return 0;
    // A plane without gradients gives 1 for luma and for the second chroma plane, so that the
    // special cases in ScoreQuadrant are reached. For the first chroma plane it gives 0, which
    // sends ClassifyArea on to the second.
    if (ah.count == 0) return level != 1 && av.count == 0 ? 1 : 0;
    if (av.count == 0) return 0;

    // One byte per value, 0 or 1, for each quadrant; a missing quadrant stays all zero. The kernel
    // returns four quadrant counts and, fifth, the area's.
    uint8_t presence[4][256] = {};
    const uint8_t* arrays[4];
    for (int q = 0; q < 4; ++q) {
        arrays[q] = presence[q];
        if (blocks[q] == nullptr) continue;
        for (int yy = 0; yy < n; ++yy)
            for (int xx = 0; xx < n; ++xx) presence[q][blocks[q][ptrdiff_t(yy) * stride + xx]] = 1;
    }
    int32_t counters[5] = {};
    frame_kernels_->count_values(counters, arrays[0], arrays[1], arrays[2], arrays[3]);
    std::copy_n(counters, 5, a.distinct[level]);
    return ScoreBlock(level, kWholeArea, size_log2, a);
}

int krvCContentDetect::ScoreQuadrant(int level, int q, int k, area& a) const {
    const int nh = a.h[level][q].count, nv = a.v[level][q].count;
    const int d = k == 3 ? 57 : 230;
    if (nh > d && nv > d) return 0;
    if (level == 0 && nh == 0 && nv == 0) return 1;
    if (nh == 0) {
        // Both chroma planes are without gradients while luma has steps of 51 or more both ways.
        // The 2 returned lifts a luma total of 3 to 2 + 3 - 1 = 4, which passes.
        if (level == 2 && nv == 0 && a.h[1][q].count == 0 && a.v[1][q].count == 0 && a.h[0][q].max >= 51 &&
            a.v[0][q].max >= 51) {
            a.cls[q] = 1;
            return 2;
        }
        return 0;
    }
    if (nv == 0) return 0;
    return ScoreBlock(level, q, k, a);
}

bool krvCContentDetect::RescoreChroma(const krvPicture& p, int x, int y, int level, area& a) const {
    if (MeasureArea(p, x, y, level, 4, a) == 0) return true;
    bool low = false;
    for (int q = 0; q < 4; ++q) {
        if (!a.present[q] || a.score[q] < 1 || a.score[q] > 3) continue;
        // A luma total of 3 needs a chroma score of 2, a total of 2 needs 3. A quadrant that fails
        // keeps its luma total, so the second plane starts from the same value.
        const int b = ScoreQuadrant(level, q, 3, a) + a.score[q] - 1;
        if (b > 3)
            a.score[q] = b;
        else
            low = true;
    }
    return low;
}

int krvCContentDetect::ScoreBlock(int level, int b, int k, const area& a) const {
    const area::stat& h = a.h[level][b];
    const area::stat& v = a.v[level][b];
    krvContentScoreInput in{};
    in.sum[0] = h.sum, in.count[0] = h.count, in.max[0] = h.max;
    in.sum[1] = v.sum, in.count[1] = v.count, in.max[1] = v.max;
    // Chroma is never credited with more distinct values than luma has in the same block.
    in.distinct = std::min(a.distinct[level][b], a.distinct[0][b]);
    in.near_flat = a.near_flat[b];
    in.chroma = level != 0;
    in.whole = b == kWholeArea;
    in.size_log2 = k;
    return krvContentScoreBlock(in);
}

// Example for a luma quadrant: counts 60, sums 900, maxima 40, 6 distinct values, not near-flat.
// Then sh = sv = 3600, t = 1, w = 1, weighted = 13 * 1800 = 23400, r = 1462, q = 1096 and limit =
// 300. Both votes hold, and 60 * 52 = 3120 < 3600 adds the third point.
int krvContentScoreBlock(const krvContentScoreInput& in) {
    const bool whole = in.whole;
    const int k = in.size_log2;
    int nh = in.count[0], nv = in.count[1];
    int sh = in.sum[0], sv = in.sum[1];
    // The whole luma area's sums and counts were kept at a quarter.
    if (whole && !in.chroma) {
        // Sums become four times their true value on both paths, so a threshold of 20 per gradient
        // stands for a mean of 5.
        nh *= 4, nv *= 4, sh *= 16, sv *= 16;
    } else {
        sh *= 4, sv *= 4;
    }
    const int m = std::min(in.max[0], in.max[1]), big = std::max(in.max[0], in.max[1]);
    const int t = m <= 24 ? 0 : m <= 40 ? 1 : m <= 70 ? 2 : 3;
    // Rounded share of the block that has gradients, in steps of a quarter: for a 16x16 quadrant,
    // 100 gives (100 + 32) >> 6 = 2.
    const int w = std::min(3, (std::max(nv, nh) + (1 << (2 * k - 3))) >> (2 * k - 2));
    const int n = in.distinct;
    const int h = m < 10 && whole ? m + m / 2 : kLimit[in.chroma ? 1 : 0][t][w];
    const int mult = kMult[t][w];
    const int base = t + std::min(m, 10);
    const int strong = (base + 2 * t) * 4;
    if (sh < nh * base || sv < nv * base) return 0;
    const int64_t weighted = int64_t(kSumWeight[in.near_flat ? 1 : 0][w][whole ? 1 : 0]) * ((int64_t(sh + sv) * 4) >> k);
    const int64_t q = (weighted >> 6) + (weighted >> 5);
    const int64_t r = weighted >> 4;
    const int kx = big > 9 ? big * 5 / 4 : 2 * big;
    const int64_t limit = int64_t(std::min(kx, 105)) * n;
    // The floor of 20 keeps low contrast from tightening the limits on distinct values any
    // further.
    const int big20 = std::max(big, 20), m20 = std::max(m, 20);
    const int score = (nh * h < sh && nv * h < sv) +
                      (big20 * mult >= 8 * n && m20 * mult * 5 >= 24 * n && r >= limit);
    // The extra point is for quadrants alone and uses q, about three quarters of r, against the
    // same limit.
    if (nh * strong < sh && nv * strong < sv && !whole && big20 >= 2 * n && 5 * m20 >= 6 * n && q >= limit)
        return score + 1;
    return score;
}

// ---- mode 2: a class-1 macroblock next to strong flat content joins it

void krvCContentDetect::PromoteNeighbours(int region_index) {
    // Classes change in place, so the scan order matters: a macroblock that joins can draw in a
    // later one if its own gradient is at most 20. Going from 1 to 2 leaves the content count
    // right.
    const region& reg = regions_[region_index];
    const int w = map_.mb_width;
    for (int y = reg.y; y < reg.y + reg.height; y += 32)
        for (int x = reg.x; x < reg.x + reg.width; x += 32)
            for (int q = 0; q < 3; ++q) {
                const int mx = x + 16 * (q & 1), my = y + 16 * (q >> 1);
                if (mx >= reg.x + reg.width || my >= reg.y + reg.height) continue;
                const int i = MapIndex(mx, my);
                if (!promote_[i]) continue;
                // Neighbours are taken from the same region only, which also keeps i - 1 and i - w
                // from leaving the map or wrapping to another row.
                const bool has_left = mx - 16 >= reg.x, has_above = my - 16 >= reg.y;
                auto joins = [&](int n) { return map_.classes[n] > 1 && map_.gradients[n] <= 20; };
                if ((has_left && joins(i - 1)) || (has_above && joins(i - w)) ||
                    (has_left && has_above && joins(i - w - 1)))
                    map_.classes[i] = 2;
            }
}

}  // namespace ns_avc
