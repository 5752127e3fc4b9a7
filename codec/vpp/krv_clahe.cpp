/*
 * Stretches the luma contrast of a picture region with one clip-limited histogram equalisation for
 * the whole region, and carries the chroma across unchanged. Process checks the regions, then
 * Equalise runs the bands twice: the first pass counts levels, the second writes the output
 * through a lookup table. Between the passes Mapping turns the summed counts into a new table,
 * which is blended into applied_. That table outlives the call, so each picture's result depends
 * on those processed before it and the order of calls matters.
 */
#include "codec/vpp/krv_clahe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 9;
constexpr int32_t kLow = 16, kHigh = 235, kBins = kHigh - kLow + 1;  // the video range
constexpr float kClip = 0.4f;
constexpr int32_t kBudget = 25;  // slope adjustments per direction
constexpr int32_t kMaxJobs = 2;

// The sums are taken in 64 bits so that a large offset plus a large size cannot wrap round and
// pass the test.
bool Inside(const krvPicture& p) {
    return p.region_x >= 0 && p.region_y >= 0 && p.region_width >= 0 && p.region_height >= 0 &&
           int64_t(p.region_x) + p.region_width <= p.width && int64_t(p.region_y) + p.region_height <= p.height;
}

}  // namespace

krvCCLAHE* krvCCLAHE::Create(uint32_t cpu_flags) {
    // Gives null when memory runs out instead of throwing, so the caller has to test the result.
    return new (std::nothrow) krvCCLAHE(cpu_flags);  // the caller owns it
}

krvCCLAHE::krvCCLAHE(uint32_t) : krvCVppBandedAlgo(kMethodId) {}

krv_result krvCCLAHE::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::clahe_null_value;
    if (TakeThreadMgr(id, value)) return 0;
    return rc::clahe_unknown_param;
}

krv_result krvCCLAHE::GetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::clahe_get_null_value;
    if (id != krv_vpp_param::luma_only) return rc::clahe_get_unknown_param;
    *static_cast<int32_t*>(value) = 1;
    return 0;
}

krv_result krvCCLAHE::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    if (w != out->region_width || h != out->region_height || !Inside(*in) || !Inside(*out))
        return rc::clahe_sizes_differ;
    // An empty region has no histogram to divide by.
    if (w % 4 != 0 || w == 0 || h == 0) return rc::clahe_bad_width;
    const int32_t ss = in->stride[0], ds = out->stride[0];
    const krv_result r = Equalise(in->plane[0] + int64_t(in->region_y) * ss + in->region_x, ss,
                                  out->plane[0] + int64_t(out->region_y) * ds + out->region_x, ds, w, h);
    // Only the low 16 bits mark a failure here; a result with other bits set still gets its chroma
    // copied and is returned at the end.
    if ((r & 0xffff) != 0) return r;

    // Chroma passes through, from the input region to the output region.
    const auto copy = [&](int p, int32_t rows, int32_t bytes, int32_t x_in, int32_t y_in, int32_t x_out, int32_t y_out) {
        const uint8_t* s = in->plane[p] + int64_t(y_in) * in->stride[p] + x_in;
        uint8_t* d = out->plane[p] + int64_t(y_out) * out->stride[p] + x_out;
        for (int32_t y = 0; y < rows; ++y)
            std::memmove(d + int64_t(y) * out->stride[p], s + int64_t(y) * in->stride[p], size_t(bytes));
    };
    const bool planar = in->format == ns_util::VIDEOFMT_I420 || in->format == ns_util::VIDEOFMT_I444;
    // Where input and output share a chroma plane, nothing is copied.
    if (planar && in->plane[1] != out->plane[1] && in->plane[2] != out->plane[2]) {
        const int32_t e = out->format == ns_util::VIDEOFMT_I444 ? 1 : 2;
        for (int p = 1; p < 3; ++p)
            copy(p, h / e, w / e, in->region_x / e, in->region_y / e, out->region_x / e, out->region_y / e);
    } else if (in->format == ns_util::VIDEOFMT_NV12 && in->plane[1] != out->plane[1]) {
        // Interleaved chroma holds two bytes per pair, so w bytes cover w / 2 pairs, and the x
        // offset is rounded down to a pair's first byte: 5 becomes 4.
        copy(1, h / 2, w, in->region_x & ~1, in->region_y / 2, out->region_x & ~1, out->region_y / 2);
    }
    return r;
}

krv_result krvCCLAHE::Equalise(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w, int32_t h) {
    // Process lets through only w of at least 4 and h of at least 1, so n is at least 1 and can be
    // divided by.
    const int32_t n = int32_t(int64_t(w) * h / 4);  // the nominal sample count
    // The clamp also guards the arrays below, which have room for kMaxJobs entries.
    jobs_count_ = std::clamp(thread_mgr_.CalcThreadNum(kMaxJobs, kReferenceWidth, kReferenceHeight, w, h), 1, kMaxJobs);
    void* records[kMaxJobs];

    // Histograms, one pair per job, added up afterwards.
    int32_t luma[kMaxJobs][256] = {}, pairs[kMaxJobs][256] = {};
    // With h = 1080 and two jobs a band is 536 rows and the last job takes the other 544. Under 16
    // rows, two jobs give a band of 0 and the last job does all the work.
    const int32_t band = (h / 8) / jobs_count_ * 8;
    for (int32_t b = 0; b < jobs_count_; ++b) {
        const int32_t first = b * band, end = b + 1 == jobs_count_ ? h : first + band;
        jobs_[b] = {src, ss, w, h, first, end, true, luma[b], pairs[b], nullptr, 0};
        records[b] = &jobs_[b];
    }
    // The counts live on this stack frame and jobs_ is refilled below, so the first pass must have
    // finished when this returns. That also lets source and destination be the same region, as no
    // pixel is written before counting ends.
    if (const krv_result r = RunBands(jobs_count_, records); r != 0) return r;
    for (int32_t b = 1; b < jobs_count_; ++b)
        for (int i = 0; i < 256; ++i) luma[0][i] += luma[b][i], pairs[0][i] += pairs[b][i];

    int32_t map[256];
    Mapping(luma[0], pairs[0], n, map);
    // The applied mapping follows only a mapping that differs enough, and then in part.
    int64_t distance = 0;
    for (int i = kLow; i <= kHigh; ++i) distance += int64_t(applied_[i] - map[i]) * (applied_[i] - map[i]);
    if (distance > 1280) {
        // A squared distance of 3840 gives a = 0.5, so an applied 80 with a new 100 becomes 90;
        // from 7680 up the new mapping replaces the old one outright.
        const double a = std::min(1.0, double(distance) / 7680.0);
        for (int i = 0; i < 256; ++i)
            applied_[i] = std::min(kHigh, int32_t(std::trunc(map[i] * a + applied_[i] * (1.0 - a) + 0.5)) & 255);
    }

    const int32_t rows = h / jobs_count_;
    for (int32_t b = 0; b < jobs_count_; ++b) {
        const int32_t first = b * rows, end = b + 1 == jobs_count_ ? h : first + rows;
        jobs_[b] = {src, ss, w, h, first, end, false, nullptr, nullptr, dst, ds};
        records[b] = &jobs_[b];
    }
    return RunBands(jobs_count_, records);
}

krv_result krvCCLAHE::Run(void* record) {
    const job& j = *static_cast<const job*>(record);
    if (j.histogram) Histogram(j);
    else Apply(j);
    return 0;
}

// Every second sample of every second row for the levels; every eighth row and column for
// the pairs of levels one apart, across (x, x + 8) and down (r − 8, r). A job counts the
// rows it owns, so the bands add up to one pass.
void krvCCLAHE::Histogram(const job& j) {
    const int32_t w = j.width, h = j.height;
    for (int32_t r = j.first; r < j.end; ++r) {
        const uint8_t* row = j.src + int64_t(r) * j.src_stride;
        if (r % 2 == 0 && r < h / 2 * 2)
            for (int32_t x = 0; x <= w - 4; x += 4) ++j.luma[row[x]], ++j.luma[row[x + 2]];
        if (r % 8 != 0) continue;
        // The bound w - 9 keeps x + 8 inside the row. Both levels of a pair are counted, so each
        // pair adds two to the total.
        if (r < h / 8 * 8)
            for (int32_t x = 0; x <= w - 9; x += 8)
                if (std::abs(row[x] - row[x + 8]) == 1) ++j.pairs[row[x]], ++j.pairs[row[x + 8]];
        if (r >= 8) {
            const uint8_t* above = row - int64_t(8) * j.src_stride;
            for (int32_t x = 0; x < w; x += 8)
                if (std::abs(above[x] - row[x]) == 1) ++j.pairs[above[x]], ++j.pairs[row[x]];
        }
    }
}

void krvCCLAHE::Mapping(const int32_t* luma_in, const int32_t* pairs, int32_t n, int32_t* map) const {
    int32_t hist[256];
    std::memcpy(hist, luma_in, sizeof hist);
    // Levels that form smooth gradients.
    int64_t total_pairs = 0;
    for (int i = 0; i < 256; ++i) total_pairs += pairs[i];
    // With a total of 5000 a level needs more than 50 counts. With no pairs at all the limit is 0
    // and the strict comparison flags nothing.
    const int64_t flag_limit = int64_t(std::trunc(double(total_pairs) * 0.01));
    bool flagged[256];
    for (int i = 0; i < 256; ++i) flagged[i] = pairs[i] > flag_limit;
    // The median's level, one up.
    int32_t median = 0;
    if (n / 2 != 0) {
        median = 254;
        int64_t sum = 0;
        for (int i = 0; i < 256; ++i) {
            sum += hist[i];
            if (sum >= n / 2) {
                median = std::min(i + 1, 254);
                break;
            }
        }
    }
    // Tails of 1/1024 each side fold into the range's ends.
    const int32_t tail = n >> 10;
    int32_t first = 0, last = 0;
    int64_t sum = 0;
    for (int i = 0; i < 256; ++i)
        if ((sum += hist[i]) >= tail) {
            first = i;
            break;
        }
    sum = 0;
    for (int i = 255; i >= 0; --i)
        if ((sum += hist[i]) >= tail) {
            last = i;
            break;
        }
    const int32_t lo = std::max(first, kLow), hi = std::min(last, kHigh);
    for (int i = 0; i < lo; ++i) hist[lo] += hist[i], hist[i] = 0;
    for (int i = hi + 1; i < 256; ++i) hist[hi] += hist[i], hist[i] = 0;
    // Clip at the limit and spread the excess evenly, the remainder in steps.
    const int32_t limit = std::max(int32_t(float(n) * kClip / float(kBins)), 1);
    int64_t excess = 0;
    for (int i = kLow; i <= kHigh; ++i)
        if (hist[i] > limit) excess += hist[i] - limit, hist[i] = limit;
    for (int i = kLow; i <= kHigh; ++i) hist[i] += int32_t(excess / kBins);
    int64_t remainder = excess % kBins;
    if (remainder > 0) {
        // A remainder of 50 gives a step of 4, so levels 16, 20 and on to 212 get one each; the
        // steps always fit within the range.
        const int32_t step = std::max(int32_t(kBins / remainder), 1);
        for (int i = kLow; i <= kHigh && remainder > 0; i += step, --remainder) ++hist[i];
    }
    int64_t c = 0;
    for (int i = kLow; i <= kHigh; ++i) {
        c += hist[i];
        // Half of the samples at or below a level maps it to 16 + 109 = 125, as the division
        // truncates.
        map[i] = int32_t(std::min<int64_t>(kLow + 219 * c / n, kHigh));
    }
    for (int i = 0; i < kLow; ++i) map[i] = map[kLow];
    for (int i = kHigh + 1; i < 256; ++i) map[i] = map[kHigh];
    // Away from the median, at most one step per level between flagged levels.
    int32_t orig[256];
    std::memcpy(orig, map, sizeof orig);
    int32_t budget = kBudget;
    // The median's own value stays fixed and both walks move outwards from it. Rises are read from
    // the untouched copy, so a shortened step shifts every level beyond it by the same amount. If
    // the median maps to 120 and the next two levels to 122 and 123, flagging the first step gives
    // 121 and 122. Once the budget is spent, the original rises are kept.
    for (int i = median - 1; i >= 0; --i) {
        const int32_t rise = orig[i + 1] - orig[i];
        if (flagged[i] && flagged[i + 1] && rise > 1 && budget > 0) map[i] = map[i + 1] - 1, --budget;
        else map[i] = map[i + 1] - rise;
    }
    budget = kBudget;
    for (int i = median + 1; i < 256; ++i) {
        const int32_t rise = orig[i] - orig[i - 1];
        if (flagged[i] && flagged[i - 1] && rise > 1 && budget > 0) map[i] = map[i - 1] + 1, --budget;
        else map[i] = map[i - 1] + rise;
    }
    for (int i = 0; i < 256; ++i) map[i] = std::clamp(map[i], kLow, kHigh);
}

// Each pixel depends on its own value alone, so bands may be split at any row; the jobs share
// applied_ and only read it.
void krvCCLAHE::Apply(const job& j) const {
    for (int32_t r = j.first; r < j.end; ++r) {
        const uint8_t* s = j.src + int64_t(r) * j.src_stride;
        uint8_t* d = j.dst + int64_t(r) * j.dst_stride;
        for (int32_t x = 0; x < j.width; ++x) d[x] = uint8_t(applied_[s[x]]);
    }
}

}  // namespace ns_vpp
