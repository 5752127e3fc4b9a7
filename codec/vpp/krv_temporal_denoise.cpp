/*
 * Reduces picture noise by averaging each picture with up to four earlier ones where they look
 * alike. Analysis copies the picture into a five-slot history, measures block differences against
 * the picture before, and derives a noise level that switches the filter on or off. Filtering then
 * smooths the newest history slot, turns the noise maps into thresholds and blends. Analysis has
 * to come before filtering of the same picture; Process runs it itself unless the caller already
 * does. Both phases are split into bands of block rows, and shared counters move only in the first
 * band or after the bands are done.
 */
#include "codec/vpp/krv_temporal_denoise.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 20;
constexpr int32_t kMinSize = 64;
constexpr int32_t kWindow = 33;  // block-history ring: 32 values in the window and the one leaving
// Pictures in a row that must be noisy, or quiet, before UpdateNoiseLevel switches the filter on,
// or off.
constexpr int32_t kSwitchRun = 150;
// Measured pictures after switching on before the decision turns to denoise.
constexpr int32_t kWarmUp = 27;
// Blend threshold of a smoothed noise value 0..12.
constexpr uint8_t kThresholdOf[13] = {3, 4, 4, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};

bool HasPlanes(const krvPicture& p) {
    return p.plane[0] != nullptr && p.plane[1] != nullptr && p.plane[2] != nullptr;
}

// The sums are taken in 64 bits, so a huge offset plus size cannot wrap round and pass the test.
bool RegionInside(const krvPicture& p) {
    return p.region_x >= 0 && p.region_y >= 0 && p.region_width >= 0 && p.region_height >= 0 &&
           int64_t(p.region_x) + p.region_width <= p.width && int64_t(p.region_y) + p.region_height <= p.height;
}

// The region's first sample of plane `plane` (1 and 2 at half the offsets).
const uint8_t* RegionStart(const krvPicture& p, int plane) {
    // Odd offsets round down for chroma: region_x 5 starts at chroma column 2.
    const int s = plane == 0 ? 0 : 1;
    return p.plane[plane] + int64_t(p.region_y >> s) * p.stride[plane] + (p.region_x >> s);
}

// Copies n samples into a history row and pads it: the last sample up to `padded` and two
// more columns, the first to the two columns before it.
void PadRow(uint8_t* d, const uint8_t* s, int32_t n, int32_t padded) {
    std::memcpy(d, s, size_t(n));
    // The box filter reads two columns past the padded width. With n = 100 and padded = 112 this
    // fills columns 100..113; with n = padded it still fills two.
    std::memset(d + n, s[n - 1], size_t(padded - n + 2));
    d[-1] = d[-2] = s[0];
}

}  // namespace

// Returns null when the object cannot be allocated. The picture buffers come later, in SetUp, once
// the first size is known.
krvCTemporalDenoise* krvCTemporalDenoise::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCTemporalDenoise(cpu_flags);  // the caller owns it
}

krvCTemporalDenoise::krvCTemporalDenoise(uint32_t cpu_flags)
    : krvCVppBandedAlgo(kMethodId), kernels_(krv_tdn_select_kernels(cpu_flags)) {
    CpuTest();
}

krvCTemporalDenoise::~krvCTemporalDenoise() { FreeBuffers(); }

// ---- the CPU test

void krvCTemporalDenoise::CpuTest() {
    const krv_vpp_cpu_facts& facts = krv_vpp_current_cpu_facts();
    // Without a brand string the thresholds keep their initial values.
    if (!facts.has_brand) return;
    char brand[48];
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char can hold.
    for (int i = 0; i < 48; ++i) brand[i] = char(std::tolower(static_cast<unsigned char>(facts.brand[i])));
    const auto contains = [&](const char* word) {
        const size_t n = std::strlen(word);
        // The search is bounded by the array size because the 48 bytes need not end in a zero.
        for (size_t i = 0; i + n <= sizeof brand; ++i)
            if (std::memcmp(brand + i, word, n) == 0) return true;
        return false;
    };
    bool fast = false;
    if (contains("intel")) {
        // The model number follows the first '-'; a 'y' among its four characters or five
        // places after the '-' marks a low-power part.
        int32_t model = 0;
        bool low_power = false;
        const char* dash = static_cast<const char*>(std::memchr(brand, '-', sizeof brand));
        if (dash != nullptr) {
            const int at = int(dash - brand);
            for (int i = at + 1; i <= at + 4 && i < 48; ++i) {
                // Characters that are not digits are skipped: "-8550u" gives 8550. Without a dash
                // the model stays 0 and fails both model limits below.
                if (brand[i] >= '0' && brand[i] <= '9') model = model * 10 + (brand[i] - '0');
                if (brand[i] == 'y') low_power = true;
            }
            if (brand[std::min(at + 5, 47)] == 'y') low_power = true;
        }
        const int32_t cores = facts.processors;
        // The class decides only for four or five cores; six or more qualify without it.
        const bool class_ok = contains("xeon") || contains("i9") || (contains("i7") && model >= 4000) ||
                              (contains("i5") && model >= 6000);
        fast = !contains("atom") && !low_power && (cores >= 6 || (cores >= 4 && cores <= 5 && class_ok));
    } else {
        const int32_t n = facts.logical_processors;
        fast = n > 1 && (n >= 8 || (n >= 6 && facts.ghz >= 3.0f));
    }
    // The noise threshold of 3 lasts until a SetParam call with reset set makes it 5; the two
    // levels stay.
    if (fast) noise_threshold_ = 3, high_level_ = 80, low_level_ = 70;
}

// ---- parameters

krv_result krvCTemporalDenoise::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::tdn_null_value;
    if (id == kParamLevel) {
        const auto& p = *static_cast<const krvTdnLevel*>(value);
        if (p.reset != 0) noise_threshold_ = 5;
        // The two limits form a dead band. With 70 and 80, five levels of 85 switch the filter
        // off; a 75 in between neither counts nor clears the run, while a 60 clears it and starts
        // the opposite one.
        if (p.level < low_level_) {
            ++caller_low_run_;
            caller_high_run_ = 0;
        } else if (p.level > high_level_) {
            ++caller_high_run_;
            caller_low_run_ = 0;
        }
        // Each run clears the other, so at most one of the two conditions holds. In the dead band
        // the last state simply stays.
        if (caller_high_run_ >= 5) enabled_ = false;
        else if (caller_low_run_ >= 5) enabled_ = true;
        return 0;
    }
    if (id == krv_vpp_param::thread_mgr) {
        // A share that fails leaves the instance as it was: one band until a pool is lent.
        if (thread_mgr_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(value)) == 0) pool_shared_ = true;
        return 0;
    }
    if (id == krv_vpp_param::shared_value) return 0;
    return rc::tdn_unknown_param;
}

// ---- analysis

krv_result krvCTemporalDenoise::ProcessEx(int32_t type, void* object, void* holder) {
    // The holder is a pointer to the caller's pointer to the decision, so it is dereferenced twice
    // and both levels are tested.
    int32_t** decision = static_cast<int32_t**>(holder);
    // A holder that points nowhere is as good as none: there is no place for the decision.
    if (type != 0 || object == nullptr || decision == nullptr || *decision == nullptr) return rc::tdn_bad_call;
    const krvPicture& in = *static_cast<const krvPicture*>(object);
    if (!HasPlanes(in) || in.format != ns_util::VIDEOFMT_I420 || in.region_width < kMinSize ||
        in.region_height < kMinSize || !RegionInside(in)) {
        **decision = kDecisionPass;
        // A refused picture counts as analysed, so a following Process call does not analyse it
        // again.
        analysis_done_ = true;
        return rc::tdn_bad_picture;
    }
    // Returns before SetUp, so history, ring and counters stand still while the filter is
    // disabled.
    if (!enabled_ || in.region_height > kMaxHeight) {
        **decision = kDecisionPass;
        analysis_done_ = true;
        return 0;
    }
    return Analyse(in, *decision);
}

krv_result krvCTemporalDenoise::Analyse(const krvPicture& in, int32_t* decision) {
    if (const krv_result r = SetUp(in.region_width, in.region_height); r != 0) return r;
    // At least one band, since RunJobs divides by the count. Its pointer array has kMaxBands
    // entries, so the count must not exceed that. The filter pass reuses this count.
    jobs_count_ = pool_shared_ ? std::max(BandCount(w16_, h16_), 1) : 1;
    // The oldest slot takes the new picture; no buffer is copied.
    std::rotate(history_, history_ + 4, history_ + 5);
    // Rotated in step with history_, so that index k names the same picture in both arrays.
    std::rotate(smoothed_, smoothed_ + 4, smoothed_ + 5);
    if (const krv_result r = RunJobs(0, &in, nullptr); r != 0) return r;
    // The ring moves only after the bands are done, because they all write slot ring_ and drop
    // slot next_. After slot 32 is written, prev_ is 32, ring_ 0 and next_ 1, the oldest value
    // still in the window.
    if (ring_pending_) {
        prev_ = ring_;
        ring_ = (ring_ + 1) % kWindow;
        next_ = (ring_ + 1) % kWindow;
        ring_pending_ = false;
    }
    // Reads the noise maps of the whole picture, so it cannot run inside a band. It may change
    // active_, which the decision below uses.
    UpdateNoiseLevel();
    // More than 27 active pictures in a row also means that the five history slots hold
    // consecutive pictures, as each active picture is copied.
    if (active_ && active_pictures_ > kWarmUp) {
        *decision = kDecisionDenoise;
        ++run_denoise_;
    } else {
        *decision = kDecisionPass;
        // The count must restart, because FilterBand fills smoothed_ only for pictures it filters
        // and needs five in a row.
        run_denoise_ = 0;
    }
    // Raised last: the bands and UpdateNoiseLevel must see the same number for one picture.
    ++pictures_;
    analysis_done_ = true;
    return 0;
}

krv_result krvCTemporalDenoise::RunJobs(int32_t type, const krvPicture* in, const krvPicture* out) {
    // The last band takes the remainder: 68 block rows in 3 bands give 0..22, 22..44 and 44..68.
    const int32_t per = bh_ / jobs_count_;
    void* jobs[kMaxBands];
    for (int32_t k = 0; k < jobs_count_; ++k) {
        jobs_[k] = {in, out, k * per, k + 1 == jobs_count_ ? bh_ : (k + 1) * per, type, k};
        jobs[k] = &jobs_[k];
    }
    return RunBands(jobs_count_, jobs);
}

krv_result krvCTemporalDenoise::Run(void* job_record) {
    if (job_record == nullptr) return rc::tdn_null_job;
    const job& j = *static_cast<const job*>(job_record);
    if (j.type == 0) {
        // The copy must come first: an active measurement compares history_[0] with history_[1],
        // and a band measures only the block rows it has just copied.
        CopyHistory(*j.in, j.first, j.end);
        MeasureBlocks(*j.in, j.first, j.end);
        return 0;
    }
    if (j.type == 1) {
        // Smoothing reads two rows beyond the band, which neighbouring bands copy. That is why it
        // runs in a second pass, after the whole picture is in the history.
        FilterBand(j);
        return 0;
    }
    return rc::tdn_unknown_job;
}

// While watching, picture 3 of each five lands in history_[0]; the next rotation makes it
// history_[1], the reference picture 4 is measured against.
void krvCTemporalDenoise::CopyHistory(const krvPicture& in, int32_t first, int32_t end) {
    // While watching, only the picture before a measured one is kept.
    if (!active_ && pictures_ % 5 != 3) return;
    const frame& f = history_[0];
    const int32_t w = width_, h = height_;
    const uint8_t* sy = RegionStart(in, 0);
    for (int32_t y = 16 * first; y < std::min(16 * end, h); ++y)
        PadRow(f.y + int64_t(y) * stride_, sy + int64_t(y) * in.stride[0], w, w16_);
    for (int p = 1; p < 3; ++p) {
        const uint8_t* s = RegionStart(in, p);
        uint8_t* d = p == 1 ? f.u : f.v;
        for (int32_t y = 8 * first; y < std::min(8 * end, h / 2); ++y)
            PadRow(d + int64_t(y) * cstride_, s + int64_t(y) * in.stride[p], w / 2, cw_);
    }
    // Two rows above the picture and every row below it down to two past the padded height
    // repeat its first and last rows, margins included.
    const auto repeat = [](uint8_t* plane, int32_t stride, int32_t margin, int32_t from, int32_t to_first,
                           int32_t to_end) {
        // Copies a full stride from the left margin on, so the corners take the side padding
        // written by PadRow. The source row must therefore be padded already.
        const uint8_t* row = plane + int64_t(from) * stride - margin;
        for (int32_t y = to_first; y < to_end; ++y)
            std::memcpy(plane + int64_t(y) * stride - margin, row, size_t(stride));
    };
    // Only the first band has copied row 0, so only it can repeat that row upwards.
    if (first == 0) {
        repeat(f.y, stride_, 32, 0, -2, 0);
        repeat(f.u, cstride_, 16, 0, -2, 0);
        repeat(f.v, cstride_, 16, 0, -2, 0);
    }
    // The last band owns row h − 1. For a height of 1080 the padded height is 1088, and rows
    // 1080..1089 repeat row 1079.
    if (end == bh_) {
        repeat(f.y, stride_, 32, h - 1, h, h16_ + 2);
        repeat(f.u, cstride_, 16, h / 2 - 1, h / 2, ch_ + 2);
        repeat(f.v, cstride_, 16, h / 2 - 1, h / 2, ch_ + 2);
    }
}

void krvCTemporalDenoise::MeasureBlocks(const krvPicture& in, int32_t first, int32_t end) {
    if (active_) {
        // One band alone touches the shared counters; otherwise one picture would count once per
        // band.
        if (first == 0) ++active_pictures_, ring_pending_ = true;
        for (int32_t i = first * bw_; i < end * bw_; ++i) {
            block_stat& y = stats_[0][i];
            block_stat& u = stats_[1][i];
            block_stat& v = stats_[2][i];
            // The history is padded to whole blocks, so edge blocks need no clamping here. Each
            // band writes only its own blocks' entries and only reads the ring positions.
            Store(y, kernels_.sad16x16(history_[0].y + y.offset, stride_, history_[1].y + y.offset, stride_), noise_[0], i);
            Store(u, kernels_.sad8x8(history_[0].u + u.offset, cstride_, history_[1].u + u.offset, cstride_), noise_[1], i);
            Store(v, kernels_.sad8x8(history_[0].v + v.offset, cstride_, history_[1].v + v.offset, cstride_), noise_[2], i);
        }
        return;
    }
    // Watching clears the count, so each switch-on goes through the full warm-up.
    if (first == 0) active_pictures_ = 0;
    // The other four pictures of each five leave the windows and the ring untouched.
    if (pictures_ % 5 != 4) return;
    if (first == 0) ring_pending_ = true;
    // A sample of the blocks (every fifth block row, every seventh block) against the copy
    // of the picture before, kept inside the picture.
    const int32_t w = width_, h = height_;
    for (int32_t by = first; by < end; ++by) {
        if (by % 5 != 0) continue;
        for (int32_t bx = 0; bx < bw_; ++bx) {
            const int32_t i = by * bw_ + bx;
            // UpdateNoiseLevel walks the same pattern of rows and blocks; change both together, or
            // it averages entries that are not measured here.
            if (i % 7 != 0) continue;
            // The input has no padding to rely on, so edge blocks move inwards: for width 100,
            // block 6 starts at column 83 instead of 96 and covers 83..98.
            const int32_t lx = std::min(16 * bx, w - 17), ly = std::min(16 * by, h - 17);
            const int32_t cx = std::min(8 * bx, (w >> 1) - 9), cy = std::min(8 * by, (h >> 1) - 9);
            const uint8_t* planes[3] = {RegionStart(in, 0), RegionStart(in, 1), RegionStart(in, 2)};
            // Reads the input directly, because a measured picture is not copied while watching.
            Store(stats_[0][i],
                  kernels_.sad16x16(planes[0] + int64_t(ly) * in.stride[0] + lx, in.stride[0],
                                    history_[1].y + int64_t(ly) * stride_ + lx, stride_),
                  noise_[0], i);
            Store(stats_[1][i],
                  kernels_.sad8x8(planes[1] + int64_t(cy) * in.stride[1] + cx, in.stride[1],
                                  history_[1].u + int64_t(cy) * cstride_ + cx, cstride_),
                  noise_[1], i);
            Store(stats_[2][i],
                  kernels_.sad8x8(planes[2] + int64_t(cy) * in.stride[2] + cx, in.stride[2],
                                  history_[1].v + int64_t(cy) * cstride_ + cx, cstride_),
                  noise_[2], i);
        }
    }
}

// Puts a block difference into the block's window and updates its histogram, sum, mean and
// median, then its noise-map entry.
void krvCTemporalDenoise::Store(block_stat& b, int32_t value, uint8_t* noise, int32_t index) const {
    // A zero difference repeats the last value: a picture that did not change says nothing
    // about the noise.
    const int32_t fresh = value == 0 ? b.history[prev_] : std::min(value, 255);
    // Differences are capped at 255 so that they fit a byte and index the 256-entry histogram.
    b.history[ring_] = uint8_t(fresh);
    const int32_t old = b.history[next_];
    // One value leaves and one enters, so the histogram keeps counting 32 values, and the running
    // sum, at most 32 · 255 = 8160, needs no second pass over the window.
    --b.histogram[old];
    ++b.histogram[fresh];
    b.sum += fresh - old;
    b.mean = b.sum >> 5;
    // The median (the 17th smallest of 32) can only move when the leaving and the entering
    // value lie on different sides of it, or on it and beside it.
    const auto side = [&](int32_t v) { return (v > b.median) - (v < b.median); };
    if (side(fresh) != side(old)) {
        int32_t count = 0;
        for (int32_t v = 0; v < 256; ++v) {
            count += b.histogram[v];
            // The first value whose running count reaches 17 is taken. With sixteen 4s and sixteen
            // 9s the count is 16 at 4 and 32 at 9, so the result is 9.
            if (count > 16) {
                b.median = v;
                break;
            }
        }
    }
    b.high = uint8_t(b.high + (fresh >= 240) - (old >= 240));
    // Three or more values of at least 240 in the window rule the block out: 255 and 200 lie more
    // than 5 apart, so the entry below becomes 0.
    if (b.high > 2) b.mean = 255, b.median = 200;
    // Mean and median close together point to steady noise, far apart to passing changes such as
    // motion. Mean 48 with median 46 gives 6; with median 20 it gives 0, which UpdateNoiseLevel
    // leaves out. The largest entry is 255 >> 3 = 31.
    noise[index] = uint8_t(std::abs(b.mean - b.median) <= 5 ? b.mean >> 3 : 0);
}

void krvCTemporalDenoise::UpdateNoiseLevel() {
    int32_t count[3] = {}, sum[3] = {};
    int32_t min_count;
    // After more than 32 active pictures every block's window holds consecutive measurements, so
    // the whole map counts; before that only the sampled blocks do.
    if (active_ && active_pictures_ > 32) {
        min_count = blocks_ >> 3;
        for (int p = 0; p < 3; ++p)
            for (int32_t i = 0; i < blocks_; ++i)
                if (noise_[p][i] != 0) ++count[p], sum[p] += noise_[p][i];
    } else {
        // About one block in 35 is sampled, and more than an eighth of those must show noise. For
        // 8160 blocks the limit is 233 >> 3 = 29, against 1020 for the full map.
        min_count = (blocks_ / 35) >> 3;
        // On the other pictures the counts stay 0 and the averages keep their last values.
        if (pictures_ % 5 == 4)
            for (int32_t by = 0; by < bh_; by += 5)
                for (int32_t i = by * bw_; i < (by + 1) * bw_; ++i)
                    if (i % 7 == 0)
                        for (int p = 0; p < 3; ++p)
                            if (noise_[p][i] != 0) ++count[p], sum[p] += noise_[p][i];
    }
    // The limit is never negative, so a count above it is at least 1 and the division is defined.
    for (int p = 0; p < 3; ++p)
        if (count[p] > min_count) average_[p] = sum[p] / count[p];
    // The noisiest plane decides for all three.
    noise_level_ = std::max({average_[0], average_[1], average_[2]});
    const bool noisy = noise_level_ >= noise_threshold_;
    // Watching from picture 0 measures pictures 4, 9, ..., 159, so the 32-value window is first
    // full at 159. Around that point the level sets the state directly; elsewhere it takes a run
    // of 150.
    if (pictures_ >= 159 && pictures_ <= 163) active_ = noisy;
    if (noisy) {
        ++noisy_run_;
        quiet_run_ = 0;
        if (noisy_run_ >= kSwitchRun) active_ = true;
    } else {
        ++quiet_run_;
        noisy_run_ = 0;
        if (quiet_run_ >= kSwitchRun) active_ = false;
    }
}

// ---- filtering

krv_result krvCTemporalDenoise::Process(krvPicture* in, krvPicture* out) {
    // Neither pointer may be null. Both regions must have the same size, since the bands and
    // buffers are laid out for one size only.
    const auto big_enough = [](const krvPicture& p) {
        return HasPlanes(p) && p.format == ns_util::VIDEOFMT_I420 && p.region_width >= kMinSize &&
               p.region_height >= kMinSize && RegionInside(p);
    };
    if (!big_enough(*in) || !big_enough(*out) || out->width < kMinSize || out->height < kMinSize ||
        in->region_width != out->region_width || in->region_height != out->region_height)
        return rc::tdn_bad_pictures;
    if (!analysis_done_) {
        int32_t decision = kDecisionPass;
        int32_t* holder = &decision;
        const krv_result r = ProcessEx(0, in, &holder);
        // Cleared again so that the next Process call analyses its own picture. A caller's own
        // ProcessEx leaves the flag set, so such a caller must analyse each picture and act on the
        // decision itself, which is not kept here.
        analysis_done_ = false;
        // A failed analysis set nothing up to filter with, and decided nothing.
        if (r != 0) return r;
        if (decision == kDecisionPass) {
            // Rounded up to whole block rows; Copy cuts the last one at the region's height.
            Copy(*in, *out, 0, (in->region_height + 15) >> 4);
            return 0;
        }
    } else if (width_ != in->region_width || height_ != in->region_height) {
        // The caller's analysis ran on another size (or was refused): the buffers do not fit
        // this picture, so it passes through.
        Copy(*in, *out, 0, (in->region_height + 15) >> 4);
        return 0;
    }
    return RunJobs(1, in, out);
}

void krvCTemporalDenoise::FilterBand(const job& j) {
    // Comes before the blend, which reads these maps. It also reads noise entries one block row
    // outside the band, complete since the analysis pass has ended.
    if (pictures_ >= 32) Thresholds(j.first, j.end);
    const int32_t rows = 16 * (j.end - j.first);
    // Each band has its own row of column sums, so bands running at once do not overwrite each
    // other's.
    int16_t* scratch = scratch_ + int64_t(j.index) * stride_;
    const int64_t ly = int64_t(16) * j.first * stride_, cy = int64_t(8) * j.first * cstride_;
    kernels_.box5x5(history_[0].y + ly, smoothed_[0].y + ly, scratch, w16_, rows, stride_);
    // The chroma width is a multiple of 8 and is rounded up to 16: 104 becomes 112. The 8 extra
    // columns fall into the 16-column right margin.
    const int32_t cwidth = (cw_ + 15) & ~15;
    kernels_.box5x5(history_[0].u + cy, smoothed_[0].u + cy, scratch, cwidth, rows / 2, cstride_);
    kernels_.box5x5(history_[0].v + cy, smoothed_[0].v + cy, scratch, cwidth, rows / 2, cstride_);
    // The blend compares five smoothed pictures. On the first four of a run some slots are not
    // filled yet, so the band is only smoothed for later use and the input passes through.
    if (run_denoise_ < 5) {
        Copy(*j.in, *j.out, j.first, j.end);
        return;
    }
    const krvPicture& out = *j.out;
    krv_tdn_blend_planes p;
    for (int k = 0; k < 5; ++k) {
        p.cur_y[k] = history_[k].y + ly;
        p.cur_u[k] = history_[k].u + cy;
        p.cur_v[k] = history_[k].v + cy;
        p.smooth_y[k] = smoothed_[k].y + ly;
        p.smooth_u[k] = smoothed_[k].u + cy;
        p.smooth_v[k] = smoothed_[k].v + cy;
    }
    p.luma_stride = stride_;
    p.chroma_stride = cstride_;
    // Bands start on block rows, so the kernel's own row count, which starts at 0, lines up with
    // the map from here.
    const int32_t map = j.first * bw_;
    p.map_y = thresholds_[0] + map;
    p.map_u = thresholds_[1] + map;
    p.map_v = thresholds_[2] + map;
    p.map_stride = bw_;
    p.out_y = const_cast<uint8_t*>(RegionStart(out, 0)) + int64_t(16) * j.first * out.stride[0];
    p.out_u = const_cast<uint8_t*>(RegionStart(out, 1)) + int64_t(8) * j.first * out.stride[1];
    p.out_v = const_cast<uint8_t*>(RegionStart(out, 2)) + int64_t(8) * j.first * out.stride[2];
    p.out_y_stride = out.stride[0];
    p.out_u_stride = out.stride[1];
    p.out_v_stride = out.stride[2];
    // The whole region width is blended, its last columns included.
    const int32_t h = std::min(out.region_height, 16 * j.end) - 16 * j.first;
    kernels_.blend(p, out.region_width & ~1, h & ~1, kKrvTdnReciprocals);
    // An odd last column or row has no 2 × 2 group: it passes through.
    const uint8_t* in_y = RegionStart(*j.in, 0) + int64_t(16) * j.first * j.in->stride[0];
    if (out.region_width & 1)
        for (int32_t y = 0; y < h; ++y)
            p.out_y[int64_t(y) * out.stride[0] + out.region_width - 1] =
                in_y[int64_t(y) * j.in->stride[0] + out.region_width - 1];
    if (h & 1)
        std::memcpy(p.out_y + int64_t(h - 1) * out.stride[0], in_y + int64_t(h - 1) * j.in->stride[0],
                    size_t(out.region_width));
}

// Smooths the noise maps of the band's blocks into the threshold maps.
void krvCTemporalDenoise::Thresholds(int32_t first, int32_t end) {
    // Zero entries take part in the means and pull the thresholds down around blocks without
    // usable noise.
    for (int p = 0; p < 3; ++p) {
        const uint8_t* m = noise_[p];
        uint8_t* t = thresholds_[p];
        for (int32_t by = first; by < end; ++by)
            for (int32_t bx = 0; bx < bw_; ++bx) {
                const int32_t i = by * bw_ + bx;
                const bool edge_row = by == 0 || by == bh_ - 1, edge_col = bx == 0 || bx == bw_ - 1;
                int32_t v;
                // Means run only over neighbours inside the map: a corner keeps its own value, an
                // edge averages three blocks along itself. Regions of at least 64 samples give
                // four blocks each way, so these neighbours exist.
                if (edge_row && edge_col) v = m[i];
                else if (edge_row) v = ((m[i - 1] + m[i] + m[i + 1]) * 21845) >> 16;
                else if (edge_col) v = ((m[i - bw_] + m[i] + m[i + bw_]) * 21845) >> 16;
                else {
                    int32_t sum = 0;
                    for (int32_t dy = -1; dy <= 1; ++dy)
                        for (int32_t dx = -1; dx <= 1; ++dx) sum += m[i + dy * bw_ + dx];
                    // 7281 / 65536 is just below 1/9, so exact means drop by one: nine entries of
                    // 6 sum to 54 and give 5, hence threshold 8.
                    v = (sum * 7281) >> 16;
                }
                // Entries can reach 31 while the table ends at 12. A mean of 0 still allows a
                // difference of 3.
                t[i] = kThresholdOf[std::min(v, 12)];
            }
    }
}

void krvCTemporalDenoise::Copy(const krvPicture& in, const krvPicture& out, int32_t first, int32_t end) const {
    const int32_t w = out.region_width;
    for (int p = 0; p < 3; ++p) {
        const int s = p == 0 ? 0 : 1;
        const uint8_t* src = RegionStart(in, p);
        uint8_t* dst = const_cast<uint8_t*>(RegionStart(out, p));
        // The last band stops at the region: for height 1080 and end 68, chroma ends at min(544,
        // 540) = 540.
        const int32_t limit = std::min((16 * end) >> s, out.region_height >> s);
        for (int32_t y = (16 * first) >> s; y < limit; ++y)
            std::memcpy(dst + int64_t(y) * out.stride[p], src + int64_t(y) * in.stride[p], size_t(w >> s));
    }
}

// ---- buffers

krv_result krvCTemporalDenoise::SetUp(int32_t w, int32_t h) {
    // An unchanged size keeps buffers, history and counters, which is what carries the filter from
    // picture to picture.
    if (w == width_ && h == height_) return 0;
    const int32_t bw = (w + 15) >> 4, bh = (h + 15) >> 4;
    // 64 extra columns and rows leave a margin of 32 luma samples on each side for padding and
    // filter reads.
    const int32_t S = 16 * bw + 64, R = 16 * bh + 64, N = bw * bh;
    // A frame is a luma plane plus two quarter-size chroma planes, hence 3 / 2. The scratch bytes
    // give eight bands a row of S 16-bit sums.
    const int64_t frame_bytes = int64_t(S) * R * 3 / 2, scratch_bytes = int64_t(16) * S;
    // Large enough buffers are reused, but cleared first, so that they start like freshly zeroed
    // ones and nothing of the old size is measured.
    if (frame_bytes <= frame_capacity_ && scratch_bytes <= scratch_capacity_ && N <= block_capacity_) {
        for (int k = 0; k < 5; ++k) {
            std::memset(history_[k].buffer, 0, size_t(frame_bytes));
            std::memset(smoothed_[k].buffer, 0, size_t(frame_bytes));
        }
        std::memset(scratch_, 0, size_t(scratch_bytes));
        for (int p = 0; p < 3; ++p) {
            std::memset(static_cast<void*>(stats_[p]), 0, sizeof(block_stat) * size_t(N));
            std::memset(noise_[p], 0, size_t(N));
            std::memset(thresholds_[p], 0, size_t(N));
        }
    } else {
        FreeBuffers();
        bool ok = true;
        // Failures are gathered in ok and tested once after the last allocation, where everything
        // obtained is released together.
        const auto take = [&ok](size_t bytes) {
            void* b = ns_util::krv_aligned_calloc(bytes, 0, 0);
            ok = ok && b != nullptr;
            return static_cast<uint8_t*>(b);
        };
        for (int k = 0; k < 5; ++k) {
            history_[k].buffer = take(size_t(frame_bytes));
            smoothed_[k].buffer = take(size_t(frame_bytes));
        }
        scratch_ = reinterpret_cast<int16_t*>(take(size_t(scratch_bytes)));
        for (int p = 0; p < 3; ++p) stats_[p] = reinterpret_cast<block_stat*>(take(sizeof(block_stat) * size_t(N)));
        for (int p = 0; p < 3; ++p) noise_[p] = take(size_t(N)), thresholds_[p] = take(size_t(N));
        if (!ok) {
            FreeBuffers();
            width_ = height_ = 0;  // the next analysis sets up again, whatever its size
            return rc::tdn_no_memory;
        }
        frame_capacity_ = frame_bytes;
        scratch_capacity_ = scratch_bytes;
        block_capacity_ = N;
    }
    width_ = w, height_ = h;
    bw_ = bw, bh_ = bh, blocks_ = N;
    w16_ = 16 * bw, h16_ = 16 * bh, cw_ = w16_ / 2, ch_ = h16_ / 2;
    stride_ = S, rows_ = R, cstride_ = S / 2, crows_ = R / 2;
    // Restarts the watching schedule, and holds back the blend until five pictures of the new size
    // have been smoothed.
    pictures_ = run_denoise_ = quiet_run_ = noisy_run_ = 0;
    // The picture sits 32 luma (16 chroma) rows and columns inside its buffer.
    const auto place = [&](frame& f) {
        f.y = f.buffer + int64_t(32) * S + 32;
        // U follows the luma plane and V follows U, each chroma plane with half the stride, rows
        // and margin.
        uint8_t* u_plane = f.buffer + int64_t(S) * R;
        f.u = u_plane + int64_t(16) * cstride_ + 16;
        f.v = u_plane + int64_t(cstride_) * crows_ + int64_t(16) * cstride_ + 16;
    };
    for (int k = 0; k < 5; ++k) place(history_[k]), place(smoothed_[k]);
    for (int32_t by = 0; by < bh; ++by)
        for (int32_t bx = 0; bx < bw; ++bx) {
            const int32_t i = by * bw + bx;
            // The offset counts from the picture's first sample, not from the buffer, so one value
            // serves every history slot.
            stats_[0][i].x = 16 * bx, stats_[0][i].y = 16 * by, stats_[0][i].offset = 16 * by * S + 16 * bx;
            for (int p = 1; p < 3; ++p)
                stats_[p][i].x = 8 * bx, stats_[p][i].y = 8 * by, stats_[p][i].offset = 8 * by * cstride_ + 8 * bx;
            // The cleared window holds 32 zeros, and the histogram must say so: Store takes each
            // leaving value out of it, and the counts would otherwise go below zero.
            for (int p = 0; p < 3; ++p) stats_[p][i].histogram[0] = 32;
        }
    return 0;
}

void krvCTemporalDenoise::FreeBuffers() {
    for (int k = 0; k < 5; ++k) {
        ns_util::krv_aligned_free(history_[k].buffer);
        ns_util::krv_aligned_free(smoothed_[k].buffer);
        // Clearing the pointers makes a second call harmless, as when the destructor follows a
        // failed SetUp.
        history_[k] = smoothed_[k] = {};
    }
    ns_util::krv_aligned_free(scratch_);
    scratch_ = nullptr;
    for (int p = 0; p < 3; ++p) {
        ns_util::krv_aligned_free(stats_[p]);
        ns_util::krv_aligned_free(noise_[p]);
        ns_util::krv_aligned_free(thresholds_[p]);
        stats_[p] = nullptr, noise_[p] = thresholds_[p] = nullptr;
    }
    // With no capacity left, the next SetUp that gets past its size test allocates instead of
    // clearing buffers that are gone.
    frame_capacity_ = scratch_capacity_ = 0;
    block_capacity_ = 0;
}

}  // namespace ns_vpp
