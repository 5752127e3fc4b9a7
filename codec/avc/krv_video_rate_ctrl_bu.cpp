// The R-lambda model, its re-fit, and the basic-unit level of the bit-rate controller: the
// activity of each unit and the QP of each macroblock within a slice.
#include <algorithm>
#include <cmath>

#include "codec/avc/krv_pic_stats.h"
#include "codec/avc/krv_video_rate_ctrl.h"

namespace ns_avc {

namespace {

constexpr int kTagUnits = 0;
// The model's base of the exponential: the design's rounded e, kept so that the QPs and
// lambdas it gives stay those of the coded streams.
constexpr double kE = 2.7183;
// alpha stays positive and beta negative, so lambda / alpha and 1 / beta in allocate_targets are
// defined, and a larger bit count always gives a smaller lambda.
constexpr double kMinAlpha = 0.05, kMaxAlpha = 500;
constexpr double kMinBeta = -20, kMaxBeta = -0.5;

double clamp_d(double v, double low, double high) {
    return std::min(std::max(v, low), high);
}

// Grows an aligned array to at least `n` entries; the old entries are not kept.
template <class T>
bool grow(T** array, int* capacity, int n, uintptr_t owner) {
    // An array that is already large enough is kept with its old contents, so callers must write
    // the entries they use.
    if (n <= *capacity) return true;
    T* made = static_cast<T*>(ns_util::krv_aligned_calloc(size_t(n) * sizeof(T), owner, kTagUnits));
    // On failure the old array and its capacity stay untouched and still belong to the caller.
    if (!made) return false;
    ns_util::krv_aligned_free(*array);
    *array = made;
    *capacity = n;
    return true;
}

// The variance-based activity of n macroblocks' sample sums and squares.
uint32_t variance_activity(uint64_t s1, uint64_t s2, int64_t n) {
    // n arrives as the sample count of a unit, 256 per macroblock.
    if (n <= 0) return 1;
    const int64_t m = static_cast<int64_t>(s1) / n;
    // The floor of 1 gives a flat unit the smallest result, 512. A unit with mean 100 and mean
    // square 10400 has variance 400 and deviation 20, which gives 690.
    const int64_t v = std::max<int64_t>(static_cast<int64_t>(s2) / n - m * m, 1);
    return static_cast<uint32_t>(krvComplexityFactorD(std::sqrt(static_cast<double>(v))) * 1024);
}

// Each unit's weight is the bits per pixel the model gives at the frame lambda, scaled by
// complexity and size. Weights are limited to a band around their mean, then scaled so that they
// add up to total. With total 1000 and weights 1 and 9, the mean is 5, the band 1.25 to 8.75, and
// the targets 125 and 875; with slices set the band is 2.5 to 7.5 and the targets 250 and 750.
template <class A>
void allocate_targets(int slices, krvBuRecord* records, const A* activities, int count, int64_t total,
                      int activity, double alpha, double beta, double lambda) {
    if (count <= 0) return;
    const int64_t a = std::max(activity, 1);
    // The model lambda = alpha * bpp^beta solved for bpp. A lambda of 0 makes this infinite,
    // because 1 / beta is negative, and the infinity carries through to the finiteness test below.
    const double g = std::pow(lambda / alpha, 1 / beta);
    const double h = krvComplexityFactor(a);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        // The ratio to the average is in 1/1024 steps: a unit of average activity gets factor 1,
        // one twice as active about 1.74.
        const double f8 = krvComplexityFactor8((static_cast<int64_t>(activities[i]) << 10) / a);
        records[i].target = std::max(0.01, h * f8 * g * records[i].mbs);
        sum += records[i].target;
    }
    const double mean = sum / count;
    const double low = mean * (slices ? 0.5 : 0.25), high = mean * (slices ? 1.5 : 1.75);
    double limited = 0;
    for (int i = 0; i < count; ++i) {
        records[i].target = clamp_d(records[i].target, low, high);
        limited += records[i].target;
    }
    // Without a usable lambda the weights are not numbers; the bits are then shared evenly.
    if (std::isfinite(limited) && std::fabs(limited) > 1e-5) {
        for (int i = 0; i < count; ++i)
            records[i].target = static_cast<double>(total) * records[i].target / limited;
    } else {
        // The integer division drops the remainder: 1000 bits over 3 units give 333 each.
        for (int i = 0; i < count; ++i)
            records[i].target = static_cast<double>(total / count);
    }
}

// The lambda limits of a unit: its nearest earlier unit with a lambda, then the frame.
double limit_unit_lambda(double lambda, int unit, const krvBuRecord* records, double frame_lambda) {
    // Units whose lambda is not positive are passed over, and the search stops at the first usable
    // one.
    for (int j = unit - 1; j >= 0; --j) {
        if (records[j].lambda > 0) {
            lambda = clamp_d(lambda, records[j].lambda / 4, records[j].lambda * 4);
            break;
        }
    }
    // The frame's range is applied last and so wins over the neighbour's. With a neighbour at 40
    // and a frame at 1600, a lambda of 500 is first cut to 160, then raised to 200.
    if (frame_lambda > 0) return clamp_d(lambda, frame_lambda / 8, frame_lambda * 8);
    return clamp_d(lambda, 10, 1000);
}

}  // namespace

// ---- model functions

int krvClassifyActivity(int a) {
    // On the scale where 1024 stands for 1.0, the bounds are 0.5, 2.5 and 7.5.
    return a < 512 ? 0 : a < 2560 ? 1 : a < 7680 ? 2 : 3;
}

// The small exponent makes this a gentle correction: activity 1024 gives 1, 2048 about 1.07, and 0
// the lower limit 0.5.
double krvComplexityFactor(int64_t a) {
    return clamp_d(std::pow(static_cast<double>(a) / 1024, 0.1), 0.5, 16);
}

// Much steeper than the 0.1 power: 2048 gives about 1.74, and the upper limit of 16 is reached at
// 32 * 1024.
double krvComplexityFactor8(int64_t a) {
    return clamp_d(std::pow(static_cast<double>(a) / 1024, 0.8), 0.5, 16);
}

// The same curve as krvComplexityFactor, but on a double, so that the fraction of a standard
// deviation is not lost.
double krvComplexityFactorD(double a) {
    return clamp_d(std::pow(a / 1024, 0.1), 0.5, 16);
}

double krvQpRatio(int n) {
    return clamp_d(std::pow(kE, n / 3), 0.2, 5);
}

int krvLambdaToQp(double lambda) {
    // Adding 0.5 before the cast rounds to the nearest QP: lambda 100 gives 33.05 and so QP 33.
    // Doubling lambda adds about 2.9. lambda must be positive; the callers here limit it to at
    // least 0.1.
    return static_cast<int>(4.2 * std::log(lambda) + 13.7122 + 0.5);
}

double krvQpToLambda(int qp) {
    // Inverse of krvLambdaToQp except for its rounding: QP 33 returns about 98.7, not the 100 it
    // may have come from.
    return std::pow(kE, (qp - 13.7122) / 4.2);
}

int krvLayerQp(int tid, int highest_tid, int qp) {
    // The base layer, and a stream with a single temporal layer, keep the QP; layer 1 gets 3 more
    // and layer 2 gets 4 more.
    return tid != 0 && highest_tid != 0 ? qp + tid + 2 : qp;
}

// Picks a QP from picture size and bits per pixel alone, without the model. For 40x30 macroblocks
// at 1000000 bit/s and 30 fps (fps_q10 30720), a frame has 33333 bits over 307200 pixels, or 111
// in 1/1024 bit per pixel. Row 2 has thresholds 50, 90 and 130, so the index stops at 2 and the QP
// is 28.
int krvFixedTableQp(int mb_width, int mb_height, uint32_t bitrate, uint32_t fps_q10) {
    static constexpr int kThresholds[4][3] = {{500, 750, 1000}, {200, 300, 400}, {50, 90, 130}, {30, 60, 100}};
    static constexpr int kQps[4][4] = {{28, 26, 24, 22}, {30, 28, 26, 24}, {32, 30, 28, 26}, {34, 32, 30, 28}};
    // The frame rate is scaled by 1024, so the bit rate is scaled alike; 64 bits are needed for
    // the product.
    const uint64_t frame_bits = (uint64_t{bitrate} * 1024) / std::max<uint32_t>(fps_q10, 1);
    const int64_t pixels = std::max<int64_t>(int64_t{mb_width} * 16 * (int64_t{mb_height} * 16), 1);
    const int64_t bpp1024 = static_cast<int64_t>(frame_bits << 10) / pixels;
    const int row = pixels < 28800 ? 0 : pixels < 115200 ? 1 : pixels < 460800 ? 2 : 3;
    int i = 0;
    // Three thresholds separate four QPs, so the index may end at 3. A value equal to a threshold
    // stays on the side of the higher QP.
    while (i < 3 && bpp1024 > kThresholds[row][i])
        ++i;
    return kQps[row][i];
}

void krvAllocateTargets(int slices, krvBuRecord* records, const uint32_t* activities, int count, int64_t total,
                        int activity, double alpha, double beta, double lambda) {
    allocate_targets(slices, records, activities, count, total, activity, alpha, beta, lambda);
}

void krvAllocateTargets(int slices, krvBuRecord* records, const int32_t* activities, int count, int64_t total,
                        int activity, double alpha, double beta, double lambda) {
    allocate_targets(slices, records, activities, count, total, activity, alpha, beta, lambda);
}

// factor multiplies the bits per pixel here, as in krvCParamEstMethods::Update, whereas
// krvBuModelQp divides by it; the two callers must not pass the same quantity.
int krvModelQp(int64_t bits, int64_t pixels, double* lambda, double alpha, double beta, double factor,
               double previous_lambda) {
    double l = alpha * std::pow(static_cast<double>(bits) / static_cast<double>(pixels) * factor, beta);
    if (previous_lambda > 0) {
        // Limiting the previous lambda first keeps one extreme picture from moving the window too
        // far. A previous lambda of 100 allows 6.25 to 1600, which is roughly 12 QP steps either
        // way.
        const double p = clamp_d(previous_lambda, 0.1, 2000);
        l = clamp_d(l, p / 16, p * 16);
    } else {
        l = clamp_d(l, 0.1, 10000);
    }
    // A lambda that is not a number (no bits, no pixels) is taken as the smallest.
    l = l >= 0.1 ? l : 0.1;
    *lambda = l;
    return krvLambdaToQp(l);
}

// Unlike krvModelQp, the lambda is bounded by the earlier units' records and the frame, and is not
// handed back.
int krvBuModelQp(int unit, int64_t bits, int64_t pixels, const krvBuRecord* records, double alpha, double beta,
                 double factor, double frame_lambda) {
    double l = alpha * std::pow(static_cast<double>(bits) / static_cast<double>(pixels) / factor, beta);
    l = limit_unit_lambda(l, unit, records, frame_lambda);
    return krvLambdaToQp(l >= 0.1 ? l : 0.1);
}

// Moves alpha and beta so that the model's prediction f for the bits really spent approaches c.
// Each pass steps both parameters in proportion to log(c / f), and the loop ends once f is within
// 5% of c or the passes run out. The model is written only at the end, from the local copies.
void krvCParamEstMethods::Update(krvRLambdaModel* model, int64_t bits, int64_t pixels, int, double c,
                                 double factor) const {
    double alpha = model->alpha, beta = model->beta;
    const double bpp = static_cast<double>(bits) / static_cast<double>(pixels);
    const double base = bpp * factor;
    double f = alpha * std::pow(base, beta);
    if (c < 0.01 || f < 0.01 || bpp < 1e-4) {
        // Nothing to fit to: the model only relaxes, both parameters shrinking by half their rates.
        model->alpha = clamp_d((1 - 0.5 * alpha_rate_) * alpha, kMinAlpha, kMaxAlpha);
        model->beta = clamp_d((1 - 0.5 * beta_rate_) * beta, kMinBeta, kMaxBeta);
        return;
    }
    // Kept negative so that a prediction below c pushes beta further down, which raises f for a
    // base below 1. The bound of -5 keeps very small bit counts from causing huge steps in beta.
    const double log_base = clamp_d(std::log(base), -5, -0.1);
    double err0 = std::fabs(f - c);
    int divisor = 1, count = 0;
    bool pinned = false;
    for (;;) {
        // The log ratio gives the direction and size of the step: c at twice f gives 0.69, c at
        // half f gives -0.69.
        const double r = std::log(c) - std::log(f);
        alpha = clamp_d(alpha + (alpha_rate_ / divisor) * r * alpha, kMinAlpha, kMaxAlpha);
        beta = clamp_d(beta + (beta_rate_ / divisor) * r * log_base, kMinBeta, kMaxBeta);
        // After pinning, count restarts at 1, which leaves at most four more passes; without
        // pinning the loop makes at most five updates.
        if (pinned) {
            if (count >= 4) break;
            ++count;
        } else if (std::fabs(beta + 0.5) < 0.01) {
            // beta stuck at its upper end: let alpha carry the change.
            alpha = clamp_d(alpha / 2, kMinAlpha, kMaxAlpha);
            count = 1;
            pinned = true;
        } else if (std::fabs(beta + 20) < 0.01) {
            // The mirrored case: beta reaches -20 when f has to rise, so alpha is doubled rather
            // than halved.
            alpha = clamp_d(alpha * 2, kMinAlpha, kMaxAlpha);
            count = 1;
            pinned = true;
        } else {
            if (count >= 4) break;
            ++count;
        }
        // Holding f within a factor of ten of c bounds the next log ratio to about 2.3 in size.
        f = clamp_d(alpha * std::pow(base, beta), c / 10, c * 10);
        if (f > 0.95 * c && f < 1.05 * c) break;
        // An error larger than the largest noted so far means the steps overshoot, so later passes
        // use a half, then a third, of the rates.
        if (!pinned && std::fabs(f - c) > err0) {
            err0 = std::fabs(f - c);
            ++divisor;
        }
    }
    model->alpha = alpha;
    model->beta = beta;
}

// ---- unit activities

krvCSliceBuInfo::~krvCSliceBuInfo() {
    FreeUnits();
}

// Units are counted from first, with a shorter last one: macroblocks 10 to 20 in units of 4 give
// units of 4, 4 and 3. unit_size_ must be set before the call, and an empty range gives no units.
krv_result krvCSliceBuInfo::SetRange(int first, int last) {
    first_ = first;
    last_ = last;
    mb_count_ = last - first + 1;
    const int count = std::max((last + unit_size_ - first) / unit_size_, 0);
    if (!grow(&activities_, &unit_capacity_, count, owner_)) return kRateCtrlNoActivityMemory;
    unit_count_ = count;
    return 0;
}

krv_result krvCSliceBuInfo::Reset(int first, int last, int unit_size) {
    return intra_ ? IntraActivity(first, last, unit_size) : InterActivity(first, last, unit_size);
}

// Activity is the mean absolute difference per pixel times 1024, from four block sums per
// macroblock: a macroblock with a total of 512 gives 2048. Without analysis data the units get 0,
// while the mean is still held at 1.
krv_result krvCSliceBuInfo::InterActivity(int first, int last, int unit_size) {
    unit_size_ = std::max(unit_size, 1);
    const krv_result rc = SetRange(first, last);
    if (ns_util::krv_failed(rc)) return rc;
    const uint16_t* sad = analysis_ ? analysis_->block_sad : nullptr;
    uint64_t total = 0;
    for (int u = 0; u < unit_count_; ++u) {
        const int begin = first + u * unit_size_, end = std::min(begin + unit_size_, last + 1);
        uint64_t sum = 0;
        for (int mb = begin; sad && mb < end; ++mb)
            sum += uint64_t{sad[4 * mb]} + sad[4 * mb + 1] + sad[4 * mb + 2] + sad[4 * mb + 3];
        activities_[u] = static_cast<uint32_t>((sum << 10) / (uint64_t(end - begin) * 256));
        total += sum;
    }
    // Taken over all macroblocks, so a short last unit counts only by its size.
    mean_activity_ = static_cast<int>(std::max<uint64_t>(1, (total << 10) / (uint64_t(std::max(mb_count_, 1)) * 256)));
    return 0;
}

// Uses the spread of the source samples instead of a prediction error. Without analysis data the
// sums stay 0 and each unit gets the flat value 512.
krv_result krvCSliceBuInfo::IntraActivity(int first, int last, int unit_size) {
    unit_size_ = std::max(unit_size, 1);
    const krv_result rc = SetRange(first, last);
    if (ns_util::krv_failed(rc)) return rc;
    const uint16_t* sums = analysis_ ? analysis_->mb_sum : nullptr;
    const uint32_t* squares = analysis_ ? analysis_->mb_sum_sq : nullptr;
    uint64_t total = 0;
    for (int u = 0; u < unit_count_; ++u) {
        const int begin = first + u * unit_size_, end = std::min(begin + unit_size_, last + 1);
        uint64_t s1 = 0, s2 = 0;
        for (int mb = begin; sums && squares && mb < end; ++mb) {
            s1 += sums[mb];
            s2 += squares[mb];
        }
        activities_[u] = variance_activity(s1, s2, int64_t{end - begin} * 256);
        total += activities_[u];
    }
    // A plain average of the units: unlike in InterActivity, a short last unit weighs as much as a
    // full one.
    mean_activity_ = unit_count_ > 0 ? static_cast<int>(total / uint64_t(unit_count_)) : 1;
    return 0;
}

void krvCSliceBuInfo::FreeUnits() {
    ns_util::krv_aligned_free(activities_);
    activities_ = nullptr;
    // The capacity goes to 0 with the array, so the next SetRange allocates instead of writing
    // through the null pointer.
    unit_count_ = unit_capacity_ = 0;
}

// ---- unit QPs

krvCBuQpCalcNew::~krvCBuQpCalcNew() {
    FreeUnits();
}

// Prepares one slice pass; SetTarget must follow before QPs are asked for. Units lie on a grid
// counted from origin, not from first. With origin 0, unit size 10 and macroblocks 5 to 24, the
// pass touches three units of 5, 10 and 5 macroblocks.
krv_result krvCBuQpCalcNew::SetRange(int origin, int first, int last, int unit_size, const uint32_t* activities,
                                     int activity_count) {
    origin_ = origin;
    first_mb_ = first;
    last_mb_ = last;
    unit_size_ = std::max(unit_size, 1);
    first_unit_ = (first - origin) / unit_size_;
    last_unit_ = (last - origin) / unit_size_;
    current_unit_ = 0;
    qp_sum_ = 0;
    open_bits_ = 0;
    open_mbs_ = 0;
    // last must not lie before first: the first and last records are written below without a
    // check.
    const int count = last_unit_ - first_unit_ + 1;
    if (!grow(&units_, &unit_capacity_, count, owner_)) return kRateCtrlNoUnitMemory;
    unit_count_ = count;
    // Only the pointer is kept, so the table must outlive the pass. Its entry 0 belongs to the
    // first unit of the pass, not to the first one of the grid.
    activities_ = activities;
    activity_count_ = activities ? activity_count : 0;
    for (int u = 0; u < count; ++u)
        units_[u] = krvBuRecord{0, 0, 0, 0, -1, unit_size_};
    // The first unit starts where the pass does; the last one, even when it is also the
    // first, ends where the pass does.
    units_[0].mbs = unit_size_ - (first - origin) % unit_size_;
    units_[count - 1].mbs = unit_size_;
    const int tail = (last - origin + 1) % unit_size_;
    if (tail != 0) units_[count - 1].mbs = tail;
    return 0;
}

// Splits the slice's bits over the units and restarts the spending count. The unit sizes, lambda
// and model must be in place by now, since the split reads them.
void krvCBuQpCalcNew::SetTarget(int64_t bits) {
    slice_target_ = remaining_ = bits;
    average_unit_target_ = bits * unit_size_ / std::max(last_mb_ - first_mb_ + 1, 1);
    slice_bits_ = 0;
    // Without an activity table every unit counts as the frame's activity.
    std::vector<uint32_t> flat;
    const uint32_t* activities = activities_;
    if (activity_count_ < unit_count_) {
        flat.assign(size_t(unit_count_), static_cast<uint32_t>(std::max(frame_activity_, 1)));
        std::copy(activities_, activities_ + activity_count_, flat.begin());
        activities = flat.data();
    }
    krvAllocateTargets(0, units_, activities, unit_count_, bits, frame_activity_, model_.alpha, model_.beta,
                       frame_lambda_);
}

// Corrects the planned target by what has been over- or underspent so far. With a target of 300,
// 1200 bits planned for this and later units, 1000 bits left and at least four units to go, the
// unit gives up 200 / 4 and aims at 250.
int64_t krvCBuQpCalcNew::UnitBudget(int u, int mb) const {
    const int m = units_[u].mbs;
    // Once the slice is overspent, a unit gets half of its average share.
    if (remaining_ < 0) return (average_unit_target_ * m / unit_size_) >> 1;
    // The last unit takes all that is left, but at least 100 bits so that the model has something
    // to work with.
    if (u == unit_count_ - 1) return std::max<int64_t>(remaining_, 100);
    double later = 0;
    for (int j = u; j < unit_count_; ++j)
        later += units_[j].target;
    // A deviation is recovered over at most four units, not over the whole rest of the slice.
    const int left = std::min(unit_count_ - u, 4);
    const int64_t g = static_cast<int64_t>(units_[u].target - (later - static_cast<double>(remaining_)) / left + 0.5);
    const int64_t h = remaining_ > 0 ? remaining_ * m / (last_mb_ - mb + 1) : average_unit_target_ >> 1;
    // h is the unit's share of the remaining bits by macroblock count. The result stays between
    // half and one and a half times h: for h = 250, from 125 to 375.
    return std::max(std::min(g, 3 * h / 2), h / 2);
}

// Must be called in coding order, each macroblock followed by its EndMb, because the choice
// depends on the bits spent so far. A new QP is computed only where a unit starts on the grid;
// other macroblocks reuse that QP.
uint8_t krvCBuQpCalcNew::GetMbQp(int mb) {
    const int u = std::clamp((mb - origin_) / unit_size_ - first_unit_, 0, unit_count_ - 1);
    const int r = (mb - origin_) % unit_size_;
    current_unit_ = u;
    // The pass opens with the frame's QP, which also becomes the reference for the step limit of
    // the next unit.
    if (mb == first_mb_) {
        last_unit_qp_ = frame_qp_;
        units_[u].adjusted_target = units_[u].target;
        return frame_qp_;
    }
    const uint32_t activity = u < activity_count_ ? activities_[u] : static_cast<uint32_t>(frame_activity_);
    if (r != 0) {
        // The raise of 5 is not stored in last_unit_qp_, so it does not add up from macroblock to
        // macroblock.
        const int q = last_unit_qp_;
        // A unit that has spent its budget on a flat area would only grow further.
        if (open_bits_ > units_[u].adjusted_target && (activity < 512 || strict_))
            return static_cast<uint8_t>(std::clamp(q + 5, int{limits_[kQpLimitMin]}, int{limits_[kQpLimitMax]}));
        // The QP is limited again because the remaining bits may have turned negative inside the
        // unit, which changes the range in ClampInter.
        return (this->*clamp_)(q, unit_count_ - u, ends_picture_);
    }
    const int64_t e = UnitBudget(u, mb);
    const int m = units_[u].mbs;
    const int64_t a = std::max(frame_activity_, 1);
    // The targets were weighted by these same factors; dividing them out of the bits per pixel
    // keeps a busy unit from getting a coarser QP for its larger share.
    const double factor = krvComplexityFactor8((int64_t{activity} << 10) / a) * krvComplexityFactor(a);
    double lambda = model_.alpha * std::pow(static_cast<double>(e) / (m * 256.0) / factor, model_.beta);
    lambda = limit_unit_lambda(lambda, u, units_, frame_lambda_);
    const uint8_t qp = (this->*clamp_)(krvLambdaToQp(lambda >= 0.1 ? lambda : 0.1), unit_count_ - u, ends_picture_);
    // Stored only after the clamp, which still needs the previous unit's QP for its step limit.
    last_unit_qp_ = qp;
    units_[u].adjusted_target = static_cast<double>(e);
    return qp;
}

// Books the bits of a coded macroblock. remaining_ may go below 0, which switches UnitBudget and
// ClampInter to their overspent cases.
void krvCBuQpCalcNew::EndMb(int mb, int bits, int qp) {
    qp_sum_ += static_cast<uint64_t>(qp);
    slice_bits_ += bits;
    remaining_ -= bits;
    open_bits_ += bits;
    ++open_mbs_;
    // A unit closes at the end of the slice pass or at the end of its place on the grid.
    if (mb == last_mb_ || (mb - origin_ + 1) % unit_size_ == 0) {
        const int u = std::clamp((mb - origin_) / unit_size_ - first_unit_, 0, unit_count_ - 1);
        units_[u].qp = static_cast<int8_t>(last_unit_qp_);
        // Derived from the rounded QP of the unit; limit_unit_lambda reads it when later units are
        // bounded.
        units_[u].lambda = krvQpToLambda(last_unit_qp_);
        units_[u].coded_bits = static_cast<int32_t>(open_bits_);
        qp_sum_ = 0;
        open_bits_ = 0;
        open_mbs_ = 0;
    }
}

// Applies three limits in turn, the later ones winning: the step from the previous unit, the
// distance from the frame, then the final range. With previous QP 32, frame QP 30, step 2,
// distance 3 and no allowances, 40 becomes 34 and then 33.
uint8_t krvCBuQpCalcNew::ClampInter(int q, int n, int ends_picture) const {
    const int p = last_unit_qp_, f = frame_qp_;
    const int step = limits_[kQpLimitBasicUnitStep], distance = limits_[kQpLimitBasicUnitDistance];
    q = std::min(std::max(q, p - step), p + step);
    q = std::min(std::max(q, f - distance + lower_allowance_), f + distance + upper_allowance_);
    int low, high;
    if (remaining_ < 0 && q < previous_frame_qp_) {
        // Over budget: never finer than the frame.
        low = f;
        high = std::min(f + n, int{limits_[kQpLimitMax]});
    } else if (!ends_picture) {
        // n counts the units left including this one, so the range narrows towards the frame QP,
        // down to one step either side for the last unit.
        low = std::max(f - n, int{limits_[kQpLimitMin]});
        high = std::min(f + n, int{limits_[kQpLimitMax]});
    } else {
        low = limits_[kQpLimitMin];
        high = limits_[kQpLimitMax];
    }
    // If the bounds cross, low wins.
    return static_cast<uint8_t>(std::max(std::min(q, high), low));
}

// The same order of limits as ClampInter, but with the intra bounds and no separate case for an
// overspent slice.
uint8_t krvCBuQpCalcNew::ClampIntra(int q, int n, int ends_picture) const {
    const int p = last_unit_qp_, f = frame_qp_;
    const int step = limits_[kQpLimitBasicUnitStep], distance = limits_[kQpLimitBasicUnitDistance];
    q = std::min(std::max(q, p - step), p + step);
    q = std::min(std::max(q, f - distance + lower_allowance_), f + distance + upper_allowance_);
    const int low = ends_picture ? limits_[kQpLimitIntraMin] : std::max(f - n, int{limits_[kQpLimitIntraMin]});
    const int high = ends_picture ? limits_[kQpLimitIntraMax] : std::min(f + n, int{limits_[kQpLimitIntraMax]});
    return static_cast<uint8_t>(std::max(std::min(q, high), low));
}

void krvCBuQpCalcNew::PrintBuRcInfo(FILE* out) const {
    int start = first_mb_;
    for (int u = 0; u <= current_unit_ && u < unit_count_; ++u) {
        const krvBuRecord& r = units_[u];
        // The records hold no positions, so each start is rebuilt by adding up the unit sizes from
        // the first macroblock.
        const int end = start + r.mbs - 1;
        const double activity = u < activity_count_ ? activities_[u] / 1024.0 : frame_activity_ / 1024.0;
        std::fprintf(out,
                     "krvCBuQpCalcNew::PrintBuRcInfo, BuIndex=%d, StartMb=%5d, EndMb=%5d, MbNum=%5d, Target=%6d, "
                     "ATarget = %6d, Coded=%6d, dLambda=%4.2f, iQp=%2d, SADbpp=%3.2f\n",
                     u, start, end, r.mbs, static_cast<int>(r.target), static_cast<int>(r.adjusted_target),
                     r.coded_bits, r.lambda, r.qp, activity);
        start = end + 1;
    }
}

void krvCBuQpCalcNew::FreeUnits() {
    ns_util::krv_aligned_free(units_);
    units_ = nullptr;
    unit_count_ = unit_capacity_ = 0;
}

}  // namespace ns_avc
