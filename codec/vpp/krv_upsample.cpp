/*
 * Resamples a picture region in two separable steps: weighted sums along the rows go to a 16-bit
 * intermediate, and weighted sums down its columns give the output bytes. Process grows the
 * intermediate, lets PrepareTables rebuild the weights if the sizes or the strength changed, then
 * runs HorizontalPass and VerticalPass for one plane after another. All planes reuse the same
 * intermediate, weight tables and coefficient line, so the two passes of a plane must stay
 * together and calls on one instance must not overlap.
 */
#include "codec/vpp/krv_upsample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 5;
constexpr int32_t kOne = 16384;  // 1.0 in the weights' 14-bit fixed point

// Allocation tags, for a debugger to tell the blocks apart.
constexpr int kTagHorizontalWeights = 170;
constexpr int kTagVerticalWeights = 171;
constexpr int kTagHorizontalSpans = 172;
constexpr int kTagVerticalSpans = 173;
constexpr int kTagLine = 176;
constexpr int kTagIntermediate = 195;
constexpr int kTagAxisScratch = 446;
constexpr int kTagSharedScratch = 516;
constexpr int kTagRowPlan = 517;

// The bytes one horizontal chunk may touch: a source row and an intermediate row per row.
constexpr int64_t kChunkBytes = 131072;

// `bpp` is the step in bytes from one pixel to the next within a plane; `chroma_shift` halves the
// sizes and origins of planes 1 and 2 in both directions when it is 1.
struct format_info {
    int32_t planes;
    int32_t bpp;
    int chroma_shift;
};
// Writes `out` only for a format it knows; each of those returns assigns first and then yields
// true through the comma operator.
bool FormatInfo(int32_t f, format_info* out) {
    using namespace ns_util;
    switch (f) {
        case VIDEOFMT_BGR888:
        case VIDEOFMT_RGB888:
            return *out = {1, 3, 0}, true;
        case VIDEOFMT_BGRA:
        case VIDEOFMT_ARGB:
        case VIDEOFMT_RGBA:
        case VIDEOFMT_ABGR:
            return *out = {1, 4, 0}, true;
        case VIDEOFMT_RGB_PLANAR:
        case VIDEOFMT_I444:
            return *out = {3, 1, 0}, true;
        case VIDEOFMT_I420:
            return *out = {3, 1, 1}, true;
        case 3328:  // a single 8-bit plane
            return *out = {1, 1, 0}, true;
        default:
            return false;
    }
}

// Reducing 1920 to 640 at full strength gives stretch 3, half-width 6 and 12 taps; any enlargement
// gives stretch 1, half-width 2 and 4 taps. The floor of 0.5 on the half-width guarantees at least
// one tap at low strengths. The table sizes depend on `taps`, so this must run before they are
// allocated.
void SetTaps(krvCUpsample::filter* f, int32_t source, int32_t output) {
    f->stretch = std::max(1.0, double(source) / double(output)) * f->strength;
    f->half_width = std::max(0.5, f->radius * f->stretch);
    f->taps = int32_t(std::ceil(2 * f->half_width));
}

}  // namespace

krvCUpsample* krvCUpsample::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCUpsample(cpu_flags);  // the caller owns it
}

krvCUpsample::krvCUpsample(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId), kernels_(krv_upsample_kernels_for(cpu_flags)) {}

krvCUpsample::~krvCUpsample() {
    FreeTables();
    ns_util::krv_aligned_free(intermediate_);
}

// `value` is read according to `id`: as a pointer to an int32_t for the strength, as the thread
// manager wrapper itself for the pool.
krv_result krvCUpsample::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::cubic_null_value;
    if (id == 0) {
        const int32_t p = *static_cast<const int32_t*>(value);
        horizontal_.strength = vertical_.strength = p / 100.0;
        // Compared before the new value is stored. A real change marks the tables stale and the
        // next Process rebuilds them; setting the same strength again costs nothing.
        if (p != strength_percent_) tables_current_ = false;
        strength_percent_ = p;
        return 0;
    }
    if (id == krv_vpp_param::thread_mgr) {
        thread_mgr_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(value));
        return 0;
    }
    return rc::cubic_unknown_param;
}

krv_result krvCUpsample::Process(krvPicture* in, krvPicture* out) {
    if (in->width < 1 || in->height < 1 || out->width < 1 || out->height < 1) return rc::cubic_empty_picture;
    if (in->format != out->format) return rc::cubic_formats_differ;
    format_info f;
    if (!FormatInfo(in->format, &f)) return rc::cubic_unsupported_format;
    // Every output sample needs at least one source sample.
    if (in->region_width < 1 || in->region_height < 1 || out->region_width < 1 || out->region_height < 1)
        return rc::cubic_empty_picture;

    // One intermediate row per source row, each as long as the output stride, because both passes
    // step through the intermediate by the output plane's stride. An output stride of 640 and 1080
    // source rows need 691200 samples.
    const int64_t need = int64_t(out->stride[0]) * in->region_height;
    if (need > intermediate_capacity_) {
        ns_util::krv_aligned_free(intermediate_);
        // Cleared before the allocation, so that after a failure the next call sees no capacity
        // and tries again instead of using a null buffer.
        intermediate_capacity_ = 0;
        intermediate_ = ns_util::krv_aligned_array<int16_t>(need, kTagIntermediate);
        if (intermediate_ == nullptr) return rc::cubic_no_intermediate;
        intermediate_capacity_ = need;
    }
    const krv_result tables =
        PrepareTables(in->region_width, in->region_height, out->region_width, out->region_height);
    if (ns_util::krv_failed(tables)) return tables;

    // The chunk height affects the order of memory access, not the result. For 1920 × 1080 reduced
    // to a width of 640, (1920 + 1280) × 1080 / 131072 gives 26 chunks of 41 rows.
    const int64_t chunks =
        std::max<int64_t>(1, (int64_t(in->width) + 2 * out->width) * in->height / kChunkBytes);
    // At least one row: HorizontalPass advances by this number, and with 0 its loop would not end.
    rows_per_chunk_ = std::max<int32_t>(1, int32_t(in->height / chunks));
    for (int i = 0; i < f.planes; ++i) {
        const int s = i == 0 ? 0 : f.chroma_shift;
        const int k = i == 0 ? 0 : 1;  // the third stride is not used
        // The region origin is folded into the plane pointers here, so the passes count from 0.
        // Chroma sizes round down: a region 5 wide has 2 chroma columns.
        const plane p{
            in->plane[i] + int64_t(in->region_y >> s) * in->stride[k] + int64_t(in->region_x >> s) * f.bpp,
            out->plane[i] + int64_t(out->region_y >> s) * out->stride[k] +
                int64_t(out->region_x >> s) * f.bpp,
            in->stride[k],
            out->stride[k],
            in->region_width >> s,
            in->region_height >> s,
            out->region_width >> s,
            out->region_height >> s,
            f.bpp};
        // A chroma plane of a one-sample-wide region has nothing to sample.
        if (p.src_width < 1 || p.src_height < 1) continue;
        // With a source side of 0, clipping a span would move its start to -1, which is why such
        // planes are skipped above. The horizontal pass has to come first, as the vertical one
        // reads the rows it leaves.
        HorizontalPass(p, line_);
        VerticalPass(p, line_);
    }
    return 0;
}

// ---- tables

double krvCUpsample::Cubic(double x) {
    // The pieces meet at 1 for x = 0 and at 0 for x = ±1 and ±2. Halfway between two samples the
    // four taps weigh -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
    if (x < -2 || x >= 2) return 0;
    if (x < -1) return 0.5 * (((x + 5) * x + 8) * x + 4);
    if (x < 0) return 0.5 * ((-5 - 3 * x) * x * x + 2);
    if (x < 1) return 0.5 * ((3 * x - 5) * x * x + 2);
    return 0.5 * (((5 - x) * x - 8) * x + 4);
}

// Leaves either a complete set of tables for these sizes or none. The old set is freed first, so a
// failure leaves `tables_current_` false and the next call starts over. The sizes are those of the
// whole region; chroma planes reuse the tables and are clipped later.
krv_result krvCUpsample::PrepareTables(int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
    if (tables_current_ && cached_[0] == sw && cached_[1] == sh && cached_[2] == dw && cached_[3] == dh)
        return 0;
    FreeTables();
    SetTaps(&horizontal_, sw, dw);
    SetTaps(&vertical_, sh, dh);
    h_weights_ = ns_util::krv_aligned_array<int16_t>(int64_t(horizontal_.taps) * dw, kTagHorizontalWeights);
    v_weights_ = ns_util::krv_aligned_array<int16_t>(int64_t(vertical_.taps) * dh, kTagVerticalWeights);
    h_spans_ =
        static_cast<int16_t(*)[2]>(ns_util::krv_aligned_malloc(size_t(dw) * 4, 0, kTagHorizontalSpans));
    v_spans_ = static_cast<int16_t(*)[2]>(ns_util::krv_aligned_malloc(size_t(dh) * 4, 0, kTagVerticalSpans));
    // Both passes use this line, so it fits the longer filter, rounded up to a multiple of 4
    // because the fixed-tap kernels take 4, 8 or 12 weights. Filters of 4 and 6 taps give a line
    // of 8.
    line_length_ = (std::max(horizontal_.taps, vertical_.taps) + 3) & ~3;
    line_ = ns_util::krv_aligned_array<int16_t>(line_length_, kTagLine);
    if (h_weights_ == nullptr || v_weights_ == nullptr || h_spans_ == nullptr || v_spans_ == nullptr ||
        line_ == nullptr) {
        FreeTables();
        return rc::cubic_no_tables;
    }
    // One scale both ways: both tables from one scratch (they are the tables each direction
    // would get on its own).
    const bool shared = int64_t(sw) * dh == int64_t(sh) * dw;
    const int32_t scratch_taps = std::max(horizontal_.taps, vertical_.taps);
    // The scratch holds one output sample's weights at a time, so the two axes can use it in turn
    // if it fits the longer filter. `shared` affects the allocation tag and the error code; both
    // tables are built either way.
    double* scratch =
        ns_util::krv_aligned_array<double>(scratch_taps, shared ? kTagSharedScratch : kTagAxisScratch);
    if (scratch == nullptr) {
        FreeTables();
        return shared ? rc::cubic_no_shared_scratch : rc::cubic_no_axis_scratch;
    }
    BuildAxis(sw, dw, horizontal_, scratch, h_weights_, h_spans_);
    BuildAxis(sh, dh, vertical_, scratch, v_weights_, v_spans_);
    ns_util::krv_aligned_free(scratch);
    // The row plan is an optional shortcut for the horizontal pass. It needs a rows kernel, at
    // most 12 taps and at least one full group of 8 output columns; columns left over after the
    // last full group go through the column kernels.
    if (kernels_.rows != nullptr && horizontal_.taps <= 12 && dw >= 8) {
        const int32_t groups = dw / 8;
        row_taps_ = (horizontal_.taps + 3) & ~3;
        const int64_t picks = krv_upsample_picks_size(groups, row_taps_);
        row_starts_ = ns_util::krv_aligned_array<int32_t>(dw, kTagRowPlan);
        row_weights_ =
            ns_util::krv_aligned_array<int16_t>(krv_upsample_arranged_size(groups, row_taps_), kTagRowPlan);
        row_picks_ = ns_util::krv_aligned_array<uint8_t>(picks + groups, kTagRowPlan);
        // Without them the column kernels do the whole pass.
        if (row_starts_ != nullptr && row_weights_ != nullptr && row_picks_ != nullptr) {
            // The group flags sit behind the shuffles in one allocation, so this pointer must not
            // be freed on its own.
            row_windowed_ = row_picks_ + picks;
            for (int32_t i = 0; i < dw; ++i)
                row_starts_[i] = h_spans_[i][0];
            krv_upsample_arrange_rows(h_weights_, horizontal_.taps, row_starts_, groups, row_taps_,
                                      row_weights_, row_picks_, row_windowed_);
        } else {
            for (void* block : {static_cast<void*>(row_starts_), static_cast<void*>(row_weights_),
                                static_cast<void*>(row_picks_)})
                ns_util::krv_aligned_free(block);
            // HorizontalPass takes a null `row_weights_` as the sign that there is no plan, so a
            // partial allocation must be dropped whole. This is not an error and the tables still
            // count as complete.
            row_starts_ = nullptr, row_weights_ = nullptr, row_picks_ = nullptr;
        }
    }
    // Recorded last, once everything is built, so that the early return above cannot accept a
    // half-finished set.
    cached_[0] = sw, cached_[1] = sh, cached_[2] = dw, cached_[3] = dh;
    tables_current_ = true;
    return 0;
}

// Also resets the cache key and the flag, which forces a rebuild. `row_windowed_` is missing from
// the list because it points into the `row_picks_` block. The nulls keep a later call or the
// destructor from freeing a block twice.
void krvCUpsample::FreeTables() {
    for (void* block :
         {static_cast<void*>(h_weights_), static_cast<void*>(v_weights_), static_cast<void*>(h_spans_),
          static_cast<void*>(v_spans_), static_cast<void*>(line_), static_cast<void*>(row_starts_),
          static_cast<void*>(row_weights_), static_cast<void*>(row_picks_)})
        ns_util::krv_aligned_free(block);
    h_weights_ = v_weights_ = line_ = row_weights_ = nullptr;
    row_starts_ = nullptr;
    row_picks_ = row_windowed_ = nullptr;
    row_taps_ = 0;
    h_spans_ = v_spans_ = nullptr;
    std::fill(std::begin(cached_), std::end(cached_), 0);
    tables_current_ = false;
}

// Doubling 4 samples to 8, output 3 has its centre at 3.5 / 2 = 1.75 and the span 0 to 4. The
// cubic at distances -1.25, -0.25, 0.75 and 1.75 gives the weights -1152, 14208, 3712 and -384,
// which add up to 16384.
void krvCUpsample::BuildAxis(int32_t n, int32_t m, const filter& f, double* w, int16_t* weights,
                             int16_t (*spans)[2]) {
    const double scale = double(m) / double(n);
    for (int32_t i = 0; i < m; ++i) {
        // The centre is in source coordinates, where sample j covers j to j + 1 and has its middle
        // at j + 0.5.
        const double c = (i + f.offset) / scale;
        const int32_t lo = std::max(0, int32_t(c - f.half_width + 0.5));
        int32_t hi = std::min(n, int32_t(c + f.half_width + 0.5));
        // A table row has room for `taps` weights; a longer span would run into the next output
        // sample's row.
        if (hi - lo > f.taps) hi = lo + f.taps;
        spans[i][0] = int16_t(lo);
        spans[i][1] = int16_t(hi);
        double sum = 0;
        for (int32_t j = lo; j < hi; ++j)
            sum += w[j - lo] = Cubic((j + 0.5 - c) / f.stretch);
        // Dividing by the sum makes up for taps cut off at the picture's edge, so borders do not
        // darken. A sum of 0 has nothing to scale and must not be divided by.
        const double norm = sum != 0 ? kOne / sum : kOne;
        int16_t* row = weights + int64_t(i) * f.taps;
        int32_t total = 0;
        for (int32_t j = lo; j < hi; ++j) {
            double v = w[j - lo] * norm + 0.5;
            // The cast cuts towards zero, so negative values need the extra step to round to the
            // nearest: -3.7 becomes -3.2, then -4.2, then -4.
            if (v < 0) v -= 1;
            row[j - lo] = int16_t(int32_t(v));
            total += row[j - lo];
        }
        // Spans cut short at an edge leave unused slots; the passes copy whole rows of `taps`
        // weights, so these must be zero.
        for (int32_t k = hi - lo; k < f.taps; ++k)
            row[k] = 0;
        if (total != kOne) {
            // The rounding remainder goes to the tap nearest the centre.
            int32_t p = std::max(lo, int32_t(c + 0.5));
            // Near the right edge the rounded centre can equal the end of the span: for the last
            // of 8 outputs from 4 samples it is int(3.75 + 0.5) = 4, which is brought back to 3.
            if (p >= hi) p = hi - 1;
            row[p - lo] = int16_t(row[p - lo] + (kOne - total));
        }
    }
}

// `kept` must be at least 1, since the last kept weight is written in any case. Keeping 8192 and
// 4096 while 4096 is dropped adds 2730 and 1365, giving 10922 and 5461; the missing 1 goes to the
// last, which ends at 5462.
void krvCUpsample::Renormalise(int16_t* b, int32_t count, int32_t kept) {
    int32_t kept_sum = 0, dropped = 0;
    for (int32_t j = 0; j < kept; ++j)
        kept_sum += b[j];
    for (int32_t j = kept; j < count; ++j)
        dropped += b[j], b[j] = 0;
    // With kept weights that cancel out there is no proportion to keep: the last kept tap
    // alone takes the rest.
    if (kept_sum != 0)
        for (int32_t j = 0; j < kept; ++j)
            b[j] = int16_t(b[j] + b[j] * dropped / kept_sum);
    int32_t sum = 0;
    for (int32_t j = 0; j < kept; ++j)
        sum += b[j];
    b[kept - 1] = int16_t(b[kept - 1] + (kOne - sum));
}

// ---- passes

namespace {

// I420 chroma planes use the luma tables, whose spans can pass the plane's edge: the weights
// past it go to the kept ones. A span wholly past the edge (possible at strengths below 50 %)
// takes the last sample alone.
void ClipSpan(int16_t* line, int32_t line_length, int32_t* lo, int32_t* hi, int32_t limit) {
    // Full-size planes leave here, as their spans were built for exactly this limit. With an
    // 8-wide region doubled to 16, the last chroma column has the span 2 to 6 on a plane 4 wide,
    // so two weights are kept and two are spread.
    if (*hi <= limit) return;
    if (*lo >= limit) {
        std::fill(line, line + line_length, int16_t(0));
        line[0] = kOne;
        *lo = limit - 1;
    } else {
        krvCUpsample::Renormalise(line, *hi - *lo, limit - *lo);
    }
    *hi = limit;
}

}  // namespace

// Writes the source region's rows to the intermediate from its row 0 on, already at the output
// width. `line` is scratch for one column's weights.
void krvCUpsample::HorizontalPass(const plane& p, int16_t* line) {
    const int32_t taps = horizontal_.taps;
    const int bpp_slot = p.bpp == 1 ? 0 : p.bpp == 3 ? 1 : 2;
    // The leading columns whose taps stay inside the plane's rows go along the rows, 8 at a
    // time; the rest (and every column without a rows kernel) down the columns.
    int32_t along = 0;
    if (row_weights_ != nullptr && p.bpp == 1) {
        while (along < p.dst_width && h_spans_[along][1] <= p.src_width &&
               h_spans_[along][0] + krv_upsample_row_reach(row_taps_) <= p.src_width)
            ++along;
        // The plan counts whole groups of 8: if 21 columns fit, 16 go along the rows and the loop
        // below starts at column 16. The reach test above is there because the rows kernel can
        // read further than the span itself.
        along &= ~7;
    }
    const krv_upsample_row_plan plan{row_starts_,   h_weights_, taps,      row_weights_, row_picks_,
                                     row_windowed_, along / 8,  row_taps_, p.src_width};
    for (int32_t first = 0; first < p.src_height; first += rows_per_chunk_) {
        const int32_t rows = std::min(rows_per_chunk_, p.src_height - first);
        if (along > 0)
            kernels_.rows(p.src + int64_t(first) * p.src_stride, p.src_stride,
                          intermediate_ + int64_t(first) * p.dst_stride, p.dst_stride, rows, plan);
        for (int32_t i = along; i < p.dst_width; ++i) {
            // Clipping edits the weights in place, so it works on a copy; the table must stay
            // intact for the other planes and later calls. The zeros after it let a kernel with a
            // rounded-up tap count add nothing for the extra samples.
            std::memcpy(line, h_weights_ + int64_t(i) * taps, sizeof(int16_t) * taps);
            std::fill(line + taps, line + line_length_, int16_t(0));
            int32_t lo = h_spans_[i][0], hi = h_spans_[i][1];
            ClipSpan(line, line_length_, &lo, &hi, p.src_width);
            const int32_t n = hi - lo;
            const int32_t t = (n + 3) & ~3;
            const uint8_t* src = p.src + int64_t(first) * p.src_stride + int64_t(lo) * p.bpp;
            int16_t* dst = intermediate_ + int64_t(first) * p.dst_stride + int64_t(i) * p.bpp;
            // A kernel with rounded-up taps reads t samples, which must stay inside the row. Six
            // weights give t = 8 and kernel slot 1; near the right edge, or beyond 12 taps, the
            // general routine is given the exact count n.
            if (lo + t < p.src_width && t <= 12)
                kernels_.horizontal[t / 4 - 1][bpp_slot](src, line, dst, rows, p.src_stride, p.dst_stride,
                                                         p.bpp, t);
            else
                krv_upsample_horizontal(src, line, dst, rows, p.src_stride, p.dst_stride, p.bpp, n);
        }
    }
}

// Makes one output row at a time from the intermediate, which holds this plane's source rows. Rows
// count from the region's top, so `lo` indexes it directly.
void krvCUpsample::VerticalPass(const plane& p, int16_t* line) {
    const int32_t taps = vertical_.taps;
    for (int32_t r = 0; r < p.dst_height; ++r) {
        std::memcpy(line, v_weights_ + int64_t(r) * taps, sizeof(int16_t) * taps);
        std::fill(line + taps, line + line_length_, int16_t(0));
        int32_t lo = v_spans_[r][0], hi = v_spans_[r][1];
        ClipSpan(line, line_length_, &lo, &hi, p.src_height);
        const int32_t n = hi - lo;
        const int32_t t = (n + 3) & ~3;
        // With the wide kernels a span at the last rows moves up to end there, its weights
        // after as many zeros: the same sums from the fixed-tap kernel, which reads t rows.
        if (kernels_.rows != nullptr && t <= 12 && t <= p.src_height && lo + t >= p.src_height) {
            // With 10 rows, a span from 7 and 3 weights, t is 4 and the shift 1: the weights move
            // to slots 1 to 3 and rows 6 to 9 are read. The shift is at most t - n, so no weight
            // leaves the t slots, and t ≤ src_height keeps the new start at 0 or above.
            const int32_t shift = lo + t - p.src_height;
            std::memmove(line + shift, line, sizeof(int16_t) * n);
            std::fill(line, line + shift, int16_t(0));
            lo -= shift;
            kernels_.vertical[t / 4 - 1](intermediate_ + int64_t(lo) * p.dst_stride, line,
                                         p.dst + int64_t(r) * p.dst_stride, p.dst_width * p.bpp, p.dst_stride,
                                         t);
            continue;
        }
        const int16_t* src = intermediate_ + int64_t(lo) * p.dst_stride;
        uint8_t* dst = p.dst + int64_t(r) * p.dst_stride;
        // Channels of packed pixels are independent columns here, so the row is treated as width ×
        // bpp single samples.
        const int32_t count = p.dst_width * p.bpp;
        if (lo + t < p.src_height && t <= 12)
            kernels_.vertical[t / 4 - 1](src, line, dst, count, p.dst_stride, t);
        else
            krv_upsample_vertical(src, line, dst, count, p.dst_stride, n);
    }
}

}  // namespace ns_vpp
