/*
 * Follows one box from picture to picture by matching a model learnt once, at initialisation,
 * against a patch cut around the box's last place. ProcessEx drives it: the initialise call
 * allocates the buffers and learns a correlation filter and two colour histograms, and each track
 * call cuts a patch, correlates it, asks the colour model when the peak is middling, and shifts
 * the box. Boxes are held as fractions of the picture's region. The steps pass data through shared
 * member buffers, so the patch must be cut before features or colours are taken from it. Low
 * confidence, a box leaving the picture or too many calls end tracking until the next initialise.
 */
#include "codec/vpp/krv_track.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::VIDEOFMT_I420;
using ns_util::VIDEOFMT_RGB888;

namespace {

constexpr int32_t kCells = kTrkCells;
constexpr int32_t kPatch = kTrkPatch;
constexpr int32_t kPatchArea = kPatch * kPatch;
constexpr int32_t kScaledStride = 320;  // room for four bytes a pixel
constexpr int32_t kScaledPlane = kScaledStride * kPatch;
constexpr int32_t kColourStride = 3 * kPatch;
constexpr int32_t kChromaPlane = kPatchArea / 4;
// Three channels of 32 levels give 32768 bins. Entries of 16 bits are enough, because one bin can
// receive at most the 4800 background pixels.
constexpr int32_t kHistogramBins = 32 * 32 * 32;

// The face centre and its surroundings in the colour patch: the centre square counts as
// face, everything outside the larger square as background, the ring between as neither.
constexpr int32_t kFaceFirst = 22, kFaceEnd = 58;  // rows and columns 22..57
constexpr int32_t kRingFirst = 20, kRingEnd = 60;  // rows and columns 20..59
constexpr int32_t kFacePixels = (kFaceEnd - kFaceFirst) * (kFaceEnd - kFaceFirst);  // 1296
constexpr int32_t kBackgroundPixels = kPatchArea - (kRingEnd - kRingFirst) * (kRingEnd - kRingFirst);  // 4800
constexpr int32_t kWindow = kFaceEnd - kFaceFirst;  // the colour response's 36 × 36 windows

// Correlation thresholds: a strong peak decides alone, a weak one is confirmed by colour.
constexpr float kStrongPeak = 0.3f;
constexpr float kWeakPeak = 0.1f;
constexpr float kMergePeak = 0.2f;
constexpr float kLowConfidence = 0.3f;
constexpr float kResponseFloor = 0.05f;
constexpr int32_t kLastCountingCall = 100;  // the call after the 101st ends tracking

// 18 planes × 400 cells: the filter's energy normaliser, and 1 / 7200.
constexpr float kEnergyCells = 7200.0f;
constexpr float kInverseEnergyCells = 0.00013888889f;
// Keeps the filter's divisor above zero at frequencies where the model has no energy.
constexpr float kRegularisation = 0.0001f;
constexpr float kInverseArea = 0.0025f;  // 1 / 400: the transforms' round-trip factor

// Just below π, so that an angle of this plus π stays below 2π.
const float kAcosCap = std::bit_cast<float>(0x40490FD7u);

// A float to int32 truncated towards zero, saturating (NaN gives 0), so that a wild box
// gives a crop too small or too large instead of an undefined conversion.
int32_t TruncToInt(float v) {
    // NaN is the one value that differs from itself, and it would slip through both range tests
    // below.
    if (!(v == v)) return 0;
    // 2147483520 is the largest float below 2^31, so what passes both limits converts without
    // overflow.
    if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483520.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// Clears the lowest bit, which rounds towards minus infinity: 7 becomes 6 and -3 becomes -4. Even
// sizes keep whole 2 × 2 chroma groups.
int32_t DownToEven(int32_t v) { return v & ~1; }

void SetRegion(krvPicture* p, int32_t x, int32_t y, int32_t w, int32_t h) {
    p->region_x = x;
    p->region_y = y;
    p->region_width = w;
    p->region_height = h;
}

}  // namespace

// One row per buffer: its bytes, the error returned when it cannot be had, and the routine that
// lays it out or fills it. Rows must stand in the order of the buffer indices, since AllocBuffers
// pairs row b with block b. A routine may read only rows above its own: the label's spectrum is
// computed from the label, so the label comes first.
const krvCTrack::buffer_slot krvCTrack::kSlots[kBufferCount] = {
    {3 * kScaledPlane, rc::track_no_scaled_patch, &krvCTrack::LayOutScaledPatch},
    {kColourStride * kPatch, rc::track_no_colour_patch, &krvCTrack::LayOutColourPatch},
    {kPatchArea + 2 * kChromaPlane, rc::track_no_grey_patch, &krvCTrack::LayOutGreyPatch},
    {2 * kAcosEntries * sizeof(float), rc::track_no_acos_table, &krvCTrack::FillAcosTable},
    {64 * sizeof(float), rc::track_no_cell_weights, &krvCTrack::FillCellWeights},
    {kTrkPlane * sizeof(float), rc::track_no_window, &krvCTrack::FillHannWindow},
    {kTrkPlane * sizeof(float), rc::track_no_label, &krvCTrack::FillLabel},
    {kTrkSpectrumFloats * sizeof(float), rc::track_no_label_spectrum, &krvCTrack::FillLabelSpectrum},
    {(kTrkFeatureFloats + 1) * sizeof(float), rc::track_no_features, nullptr},
    {kTrkChannels * kTrkSpectrumFloats * sizeof(float), rc::track_no_model_spectra, nullptr},
    {kTrkSpectrumFloats * sizeof(float), rc::track_no_scratch_spectrum, nullptr},
    {kTrkSpectrumFloats * sizeof(float), rc::track_no_filter, nullptr},
    {kTrkSpectrumFloats * sizeof(float), rc::track_no_accumulator, nullptr},
    {kTrkPlane * sizeof(float), rc::track_no_response, nullptr},
    {kHistogramBins * sizeof(uint16_t), rc::track_no_bg_histogram, nullptr},
    {kHistogramBins * sizeof(uint16_t), rc::track_no_fg_histogram, nullptr},
    {kPatchArea * sizeof(float), rc::track_no_likelihood, nullptr},
    {kColourMap * kColourMap * sizeof(float), rc::track_no_colour_response, nullptr},
    {kPriorMap * kPriorMap * sizeof(float), rc::track_no_prior, &krvCTrack::FillPrior},
    {kTrkPlane * sizeof(float), rc::track_no_merged, nullptr},
};

// Measured against a's size, so swapping the arguments can change the result. For boxes of equal
// size that meet, it is the shared part of a: with a from 0 to 0.4 and b from 0.1 to 0.5 on both
// axes, each axis gives 0.3 / 0.4 = 0.75 and the result is 0.5625. A gap in x returns -1 at once.
// Box a must have a non-zero width and height.
float krv_track_overlap(const krvTrackBox& a, const krvTrackBox& b) {
    const float ox = std::min(a.x1 - b.x0, b.x1 - a.x0) / (a.x1 - a.x0);
    if (ox < 0.0f) return -1.0f;
    const float oy = std::min(a.y1 - b.y0, b.y1 - a.y0) / (a.y1 - a.y0);
    return ox * oy;
}

krvCTrack* krvCTrack::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCTrack(cpu_flags);  // the caller owns it
}

krvCTrack::krvCTrack(uint32_t cpu_flags)
    : krvIVppAlgoBase(0),
      converter_(krvCColorSpaceCvt::Create(cpu_flags)),
      scaler_(krvCBilinear::Create(cpu_flags)),
      upsampler_(krvCUpsample::Create(cpu_flags)),
      kernels_(krv_trk_select_kernels(cpu_flags)) {
    // The converter would split a large fallback picture over a pool; the tracker keeps
    // all its work on the caller's thread.
    int32_t one_thread = 1;
    if (converter_ != nullptr) converter_->SetParam(krvCColorSpaceCvt::kParamThreads, &one_thread);
}

krvCTrack::~krvCTrack() {
    Release();
}

// Pointers are nulled and the fallback size is zeroed together with the frees, so a second call,
// such as the destructor's after an explicit one, finds nothing left to free twice. Clearing
// ready_ makes track calls fail with track_not_tracking.
void krvCTrack::Release() {
    converter_.reset();
    scaler_.reset();
    upsampler_.reset();
    for (void*& block : blocks_) {
        ns_util::krv_aligned_free(block);
        block = nullptr;
    }
    ns_util::krv_aligned_free(fallback_block_);
    fallback_block_ = nullptr;
    fallback_pixels_ = 0;
    ready_ = 0;
    tracking_ = 0;
}

krv_result krvCTrack::Process(krvPicture*, krvPicture*) {
    return 0;
}

krv_result krvCTrack::Run(void*) {
    return 0;
}

// The id decides what type value must point to; unknown ids are accepted and ignored.
krv_result krvCTrack::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::track_set_null_value;
    switch (id) {
        case kParamTracking:
            tracking_ = *static_cast<const int32_t*>(value);
            return 0;
        case kParamBox:
            // Takes effect at the next initialise, where Init derives the working box from it. Set
            // between track calls, it changes the reported box but not the place searched, which
            // follows work_box_.
            box_ = *static_cast<const krvTrackBox*>(value);
            return 0;
        case krv_vpp_param::err_help:
            // Only the pointer is kept, and CheckBounds calls through it later, so the object must
            // outlive its use here.
            err_help_ = static_cast<ns_util::krvCErrHelp*>(value);
            return 0;
        default:
            return 0;
    }
}

krv_result krvCTrack::GetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::track_get_null_value;
    switch (id) {
        case kGetTracking:
            *static_cast<int32_t*>(value) = tracking_;
            return 0;
        case kGetBox:
            *static_cast<krvTrackBox*>(value) = box_;
            return 0;
        case kGetConfidence:
            *static_cast<float*>(value) = confidence_;
            return 0;
        // Writes four floats, the working box doubled about its centre, which is the area
        // ExtractPatch cuts for the next picture. A working box from 0.4 to 0.6 gives 0.3 to 0.7.
        case kGetSearchWindow: {
            const float w = work_box_[2] - work_box_[0], h = work_box_[3] - work_box_[1];
            const float cx = (work_box_[0] + work_box_[2]) / 2, cy = (work_box_[1] + work_box_[3]) / 2;
            float* out = static_cast<float*>(value);
            out[0] = cx - w, out[1] = cy - h, out[2] = cx + w, out[3] = cy + h;
            return 0;
        }
        case kGetCount:
            *static_cast<int32_t*>(value) = track_count_;
            return 0;
        default:
            return 0;
    }
}

// For a track call, out is the address of a box pointer; either level may be null when the caller
// does not want the box. Types other than the two known ones return 0 and change nothing.
krv_result krvCTrack::ProcessEx(int32_t type, void* object, void* out) {
    if (type != kInitialise && type != kTrack) return 0;
    auto* picture = static_cast<krvPicture*>(object);
    if (type == kInitialise) {
        if (ready_ == 0)
            if (const krv_result made = AllocBuffers(); ns_util::krv_failed(made)) return made;
        if (picture == nullptr || picture->plane[0] == nullptr) return rc::track_null_picture;
        if (const krv_result init = Init(picture); ns_util::krv_failed(init)) return init;
        tracking_ = 1;
        track_count_ = 0;
        return 0;
    }
    if (ready_ == 0 || tracking_ == 0) return rc::track_not_tracking;
    if (picture == nullptr || picture->plane[0] == nullptr) return rc::track_null_picture;
    if (const krv_result tracked = Track(picture); ns_util::krv_failed(tracked)) return tracked;
    // The old count is compared, so the 102nd successful call sees 101 > 100 and clears tracking_.
    // That call still succeeds and delivers its box; the next is refused. The same holds when
    // Track itself ends tracking, so a caller learns of the end from kGetTracking or from the
    // following call's error.
    if (track_count_++ > kLastCountingCall) tracking_ = 0;
    auto* const* to = static_cast<krvTrackBox* const*>(out);
    if (to != nullptr && *to != nullptr) **to = box_;
    return 0;
}

// The tracker owns both objects from here on and drops the ones it held. With a null for either,
// ExtractPatch returns track_no_scalers.
void krvCTrack::ReplaceScalers(krvIVppAlgoBase* scaler, krvIVppAlgoBase* upsampler) {
    scaler_.reset(scaler);
    upsampler_.reset(upsampler);
}

// Points at the middle of the block, so that a negative cosine can index it directly; valid
// indices run from -kAcosEntries to kAcosEntries - 1.
const float* krvCTrack::AcosTable() const {
    return blocks_[kAcos] != nullptr ? Floats(kAcos) + kAcosEntries : nullptr;
}

// ---- buffers and their tables

krv_result krvCTrack::AllocBuffers() {
    // Blocks that exist are skipped, so an initialise repeated after a failed allocation resumes
    // at the missing one. ready_ is set only once the last block is there, which is what lets the
    // other methods use them unchecked.
    for (int b = 0; b < kBufferCount; ++b) {
        if (blocks_[b] != nullptr) continue;
        blocks_[b] = ns_util::krv_aligned_calloc(kSlots[b].bytes, 0, 0);
        if (blocks_[b] == nullptr) return kSlots[b].code;
        if (kSlots[b].fill != nullptr) (this->*kSlots[b].fill)();
    }
    ready_ = 1;
    return 0;
}

// The format stays unset here, because ExtractPatch gives this patch the format of each source
// picture.
void krvCTrack::LayOutScaledPatch() {
    uint8_t* block = static_cast<uint8_t*>(blocks_[kScaledPatch]);
    scaled_patch_ = {};
    for (int p = 0; p < 3; ++p) {
        scaled_patch_.plane[p] = block + p * kScaledPlane;
        scaled_patch_.plane_size[p] = kScaledPlane;
        scaled_patch_.stride[p] = kScaledStride;
    }
    scaled_patch_.width = scaled_patch_.height = kPatch;
    scaled_patch_.bit_depth = 8;
}

void krvCTrack::LayOutColourPatch() {
    colour_patch_ = {};
    colour_patch_.plane[0] = static_cast<uint8_t*>(blocks_[kColourPatch]);
    colour_patch_.plane_size[0] = kColourStride * kPatch;
    colour_patch_.stride[0] = kColourStride;
    colour_patch_.width = colour_patch_.height = kPatch;
    colour_patch_.bit_depth = 8;
    colour_patch_.format = VIDEOFMT_RGB888;
}

void krvCTrack::LayOutGreyPatch() {
    uint8_t* block = static_cast<uint8_t*>(blocks_[kGreyPatch]);
    grey_patch_ = {};
    grey_patch_.plane[0] = block;
    grey_patch_.plane[1] = block + kPatchArea;
    grey_patch_.plane[2] = block + kPatchArea + kChromaPlane;
    grey_patch_.plane_size[0] = kPatchArea;
    grey_patch_.plane_size[1] = grey_patch_.plane_size[2] = kChromaPlane;
    grey_patch_.stride[0] = kPatch;
    grey_patch_.stride[1] = grey_patch_.stride[2] = kPatch / 2;
    grey_patch_.width = grey_patch_.height = kPatch;
    grey_patch_.bit_depth = 8;
    grey_patch_.format = VIDEOFMT_I420;
}

// acos(i / 10000) for i = −10000..9999 (the quotient in single precision), π below and 0
// above, all capped just below π.
void krvCTrack::FillAcosTable() {
    float* t = Floats(kAcos) + kAcosEntries;
    for (int i = -kAcosEntries; i < -kTrkTableMax; ++i) t[i] = 3.1415927f;
    // The index is the cosine times 10000: entry 5000 holds acos(0.5), about 1.0472. The stretches
    // on both sides give cosines beyond ±1 a defined angle.
    for (int i = -kTrkTableMax; i < kTrkTableMax; ++i) t[i] = float(std::acos(double(float(i) / 10000.0f)));
    for (int i = kTrkTableMax; i < kAcosEntries; ++i) t[i] = 0.0f;
    for (int i = -kAcosEntries; i < kAcosEntries; ++i) t[i] = std::min(t[i], kAcosCap);
}

// Entry 16a + 4q + b: the share of a pixel at row phase a, column phase b of its cell that
// goes to cell q (0 own, 1 next column, 2 next row, 3 both).
void krvCTrack::FillCellWeights() {
    float* w = Floats(kCellWeights);
    for (int a = 0; a < 4; ++a) {
        const float u = 0.125f + 0.25f * float(a);
        for (int b = 0; b < 4; ++b) {
            const float v = 0.125f + 0.25f * float(b);
            // The four shares of a pixel sum to 1, so its whole weight is spread over the cells.
            // For a = b = 0, u and v are 0.125 and the shares are 0.765625, 0.109375, 0.109375 and
            // 0.015625.
            w[16 * a + b] = (1.0f - u) * (1.0f - v);
            w[16 * a + 4 + b] = (1.0f - u) * v;
            w[16 * a + 8 + b] = u * (1.0f - v);
            w[16 * a + 12 + b] = u * v;
        }
    }
}

// A 20-point Hann window, outer product halved; its first and last rows and columns are 0.
void krvCTrack::FillHannWindow() {
    float h[kCells];
    for (int k = 0; k < kCells; ++k) {
        // Dividing by 19, not 20, brings the last point back to a full turn and so to 0 like the
        // first. The largest entries, at rows and columns 9 and 10, come to about 0.493.
        const float angle = float(k) * 6.2831855f / 19.0f;
        h[k] = (1.0f - float(std::cos(double(angle)))) / 2.0f;
    }
    float* window = Floats(kHann);
    for (int r = 0; r < kCells; ++r)
        for (int c = 0; c < kCells; ++c) window[r * kCells + c] = 0.5f * h[r] * h[c];
}

// The desired response: a Gaussian of one cell about cell (10, 10), the place of no motion.
void krvCTrack::FillLabel() {
    MakeGaussian(Floats(kLabel), kCells, 0.1);
}

void krvCTrack::FillLabelSpectrum() {
    Fft2(Floats(kLabel), Spectrum(kLabelSpectrum));
}

void krvCTrack::FillPrior() {
    MakeGaussian(Floats(kPrior), kPriorMap, 1.0);
}

// Sigma is half the side times factor, and the peak at n / 2 is exactly 1, with no scaling to a
// unit sum. The label has n = 20 and factor 0.1, so sigma is 1 and a direct neighbour of the
// centre gets exp(-0.5), about 0.607. The prior, with factor 1, falls to that value only half a
// side away from its centre.
void krvCTrack::MakeGaussian(float* map, int32_t n, double factor) {
    const double sigma = n / 2.0 * factor;
    const int32_t centre = n / 2;
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) {
            const double d2 = double((r - centre) * (r - centre) + (c - centre) * (c - centre));
            map[r * n + c] = float(std::exp(-0.5 * d2 / (sigma * sigma)));
        }
}

// ---- transforms

void krvCTrack::Fft2(const float* plane, float* spectrum) const {
    krv_track_dft20_rows(plane, spectrum);
    kernels_.forward(spectrum, spectrum);
}

// Destroys the spectrum it is given, and leaves the result 400 times too large; Detect scales it
// back.
void krvCTrack::Ifft2(float* spectrum, float* plane) const {
    kernels_.inverse(spectrum, spectrum);
    krv_track_idft20_rows(spectrum, plane);
}

// ---- initialisation and tracking

krv_result krvCTrack::Init(krvPicture* picture) {
    const float W = float(picture->region_width), H = float(picture->region_height);
    if (!(W >= 1.0f && H >= 1.0f)) return rc::track_crop_too_small;
    // The box made square in pixels, its side the larger of the box's.
    float bw = box_.x1 - box_.x0, bh = box_.y1 - box_.y0;
    const float cx = (box_.x0 + box_.x1) / 2, cy = (box_.y0 + box_.y1) / 2;
    // Compares the sides in pixels and stretches the shorter one. A box of 0.1 × 0.1 in a 1280 ×
    // 720 region is 128 × 72 pixels, so its height becomes 128 / 720, about 0.178. Only the
    // working box is made square; box_ keeps the caller's shape.
    if (W * bw <= H * bh) bw = H * bh / W;
    else bh = W * bw / H;
    work_box_[0] = cx - bw / 2, work_box_[1] = cy - bh / 2;
    work_box_[2] = cx + bw / 2, work_box_[3] = cy + bh / 2;
    if (const krv_result cut = ExtractPatch(work_box_, *picture); ns_util::krv_failed(cut)) return cut;
    ExtractFeatures();

    // The model: each channel's spectrum, and a filter that maps their summed energy onto
    // the label.
    float* energy = Spectrum(kScratchSpectrum);
    std::fill(energy, energy + kTrkSpectrumFloats, 0.0f);
    for (int c = 0; c < kTrkChannels; ++c) {
        float* model = Spectrum(kModelSpectra, c);
        Fft2(Floats(kFeatures) + c * kTrkPlane, model);
        // The squared magnitude is real, so only the even entries of the buffer carry energy.
        for (int k = 0; k < kTrkSpectrumFloats; k += 2) energy[k] += model[k] * model[k] + model[k + 1] * model[k + 1];
    }
    const float* label = Spectrum(kLabelSpectrum);
    float* filter = Spectrum(kFilter);
    for (int k = 0; k < kTrkSpectrumFloats; k += 2) {
        // Detect multiplies the same energy by this filter and by 1 / 7200, so an unchanged
        // picture gives back almost exactly the label: an energy of 720 yields 0.1 / 0.1001 of it.
        // The label is symmetric about cell 10 of 20 both ways, so its spectrum is real up to
        // rounding and the imaginary part can be set to 0.
        filter[k] = label[k] / (energy[k] / kEnergyCells + kRegularisation);
        filter[k + 1] = 0.0f;
    }

    if (const krv_result coloured = MakeColourPatch(); ns_util::krv_failed(coloured)) return coloured;
    BuildHistograms();
    confidence_ = 1.0f;
    return 0;
}

krv_result krvCTrack::Track(krvPicture* picture) {
    const float W = float(picture->region_width), H = float(picture->region_height);
    if (!(W >= 1.0f && H >= 1.0f)) return rc::track_crop_too_small;
    // The patch is cut at the box's previous place, so the displacement found below is relative to
    // that place.
    if (const krv_result cut = ExtractPatch(work_box_, *picture); ns_util::krv_failed(cut)) return cut;
    ExtractFeatures();
    Detect();
    const peak p = FindPeak(Floats(kResponse), kCells);
    const float v = p.value;

    // A box reaching outside the picture has no trustworthy colour model around it.
    const bool outside = work_box_[0] < 0.0f || work_box_[2] > 1.0f || work_box_[1] < 0.0f || work_box_[3] > 1.0f;
    const float* response = Floats(kResponse);
    // Takes a cell position, not a displacement, so callers add 10 to move the origin from the
    // map's centre. There is no range check: colour displacements reach at most 22 pixels, which
    // after division by 4 stays between cells 4.5 and 15.5.
    const auto response_at = [response](float row, float column) {
        return response[int32_t(std::floor(row)) * kCells + int32_t(std::floor(column))];
    };
    float dx, dy;  // patch pixels
    // From 0.3 up the correlation decides alone. Below 0.1 its place is used too, but confidence_
    // takes the low value and the test at the end stops tracking. Between them, colour decides
    // alone under 0.2 and is blended with the correlation from 0.2 on.
    if (outside || v >= kStrongPeak || v < kWeakPeak) {
        // A cell spans 4 patch pixels, so a peak 1.5 cells off centre means 6 pixels.
        dx = 4.0f * p.x, dy = 4.0f * p.y;
        confidence_ = v;
    } else {
        if (const krv_result coloured = MakeColourPatch(); ns_util::krv_failed(coloured)) return coloured;
        ComputeColourResponse();
        const peak q = FindPeak(Floats(kColourResponse), kColourMap);
        if (v < kMergePeak) {
            dx = q.x, dy = q.y;
            // If the correlation is nearly absent where colour points, confidence_ stays at v,
            // which is under 0.2 here, and tracking ends. Otherwise the colour peak is squeezed
            // around 0.3: a peak of 0.5 gives 0.32 and goes on, one of 0.2 gives 0.29 and stops.
            confidence_ = response_at(q.y / 4 + 10, q.x / 4 + 10) < kResponseFloor ? v : (q.value - 0.3f) / 10 + 0.3f;
        } else {
            const peak m = MergeResponses(q);
            dx = 4.0f * m.x, dy = 4.0f * m.y;
            confidence_ = response_at(m.y + 10, m.x + 10) >= kResponseFloor ? (m.value - 0.3f) / 10 + 0.3f : v;
        }
    }

    // Undoes the patch scaling, then turns pixels into a fraction of the region. With a crop 160
    // pixels wide the scale is 0.5, so 4 patch pixels are 8 picture pixels, or 0.0125 of a
    // 640-pixel region.
    last_dx_ = dx / (W * patch_scale_);
    last_dy_ = dy / (H * patch_scale_);
    // Both boxes move by the same amount and keep their size; the tracker follows position, not
    // scale.
    box_.x0 += last_dx_, box_.x1 += last_dx_, box_.y0 += last_dy_, box_.y1 += last_dy_;
    work_box_[0] += last_dx_, work_box_[2] += last_dx_, work_box_[1] += last_dy_, work_box_[3] += last_dy_;
    CheckBounds(W, H);
    if (confidence_ < kLowConfidence) tracking_ = 0;
    return 0;
}

// The face has left when the box or the working box lies within 4 pixels of the far side
// of an edge.
void krvCTrack::CheckBounds(float W, float H) {
    const float left = 4 / W, right = (W - 4) / W, top = 4 / H, bottom = (H - 4) / H;
    const auto gone = [&](float x0, float y0, float x1, float y1) {
        return x1 < left || x0 > right || y1 < top || y0 > bottom;
    };
    if (!gone(box_.x0, box_.y0, box_.x1, box_.y1) &&
        !gone(work_box_[0], work_box_[1], work_box_[2], work_box_[3]))
        return;
    // The message lists both x bounds first, then both y bounds.
    if (err_help_ != nullptr)
        err_help_->Report(1, "[FD] TK-OverBound, (%.3f,%.3f,%.3f,%.3f)", double(work_box_[0]), double(work_box_[2]),
                          double(work_box_[1]), double(work_box_[3]));
    tracking_ = 0;
}

// ---- the patch

// Cuts twice the working box around its centre out of the picture, clipped to the region,
// into the 80 × 80 grey patch; what lies outside the picture stays 0.
krv_result krvCTrack::ExtractPatch(const work_box& b, const krvPicture& picture) {
    if (converter_ == nullptr || scaler_ == nullptr || upsampler_ == nullptr) return rc::track_no_scalers;
    const int32_t rx = picture.region_x, ry = picture.region_y;
    const float W = float(picture.region_width), H = float(picture.region_height);
    // Rounds to the nearest pixel, then down to even. A box 0.2 wide in a 640-pixel region gives
    // 256.5, hence 256. An empty or inverted box ends up below 1 and is refused, which also
    // protects the divisions by cw and ch.
    const int32_t cw = DownToEven(TruncToInt((b[2] - b[0]) * 2 * W + 0.5f));
    const int32_t ch = DownToEven(TruncToInt((b[3] - b[1]) * 2 * H + 0.5f));
    if (cw < 1 || ch < 1) return rc::track_crop_too_small;
    // In 64 bits: the corner of a box far off the picture does not fit 32.
    const int64_t crop_x = int64_t(TruncToInt((b[0] + b[2]) / 2 * W + 0.5f)) - cw / 2;
    const int64_t crop_y = int64_t(TruncToInt((b[1] + b[3]) / 2 * H + 0.5f)) - ch / 2;
    patch_scale_ = float(kPatch) / float(cw);

    // The source rectangle, clipped to the region.
    int64_t sx = crop_x, sy = crop_y, sw = cw, sh = ch;
    const int64_t right = int64_t(rx) + picture.region_width, bottom = int64_t(ry) + picture.region_height;
    if (sx + sw > right) sw = (right - sx) & ~int64_t(1);
    if (sy + sh > bottom) sh = (bottom - sy) & ~int64_t(1);
    // The width must be reduced before sx is overwritten, as it needs the old start. With sx =
    // -33, sw = 160 and rx = 0, 127 pixels remain, made 126, and sx becomes 0.
    if (sx < rx) sw = (sw + sx - rx) & ~int64_t(1), sx = rx;
    if (sy < ry) sh = (sh + sy - ry) & ~int64_t(1), sy = ry;
    // A crop with no two pixels inside the picture has nothing to scale.
    if (sw < 2 || sh < 2) return rc::track_crop_too_small;
    // Places the clipped part where it would lie in a full patch, so the box's centre stays at the
    // patch's centre. In a 160-pixel crop that lost 33 pixels on the left, the part starts at 33 ×
    // 80 / 160 = 16 and is 62 wide.
    const int32_t dx0 = int32_t((sx - crop_x) * kPatch / cw), dy0 = int32_t((sy - crop_y) * kPatch / ch);
    const int32_t dw = DownToEven(int32_t(sw * kPatch / cw)), dh = DownToEven(int32_t(sh * kPatch / ch));
    if (dw < 2 || dh < 2) return rc::track_crop_too_small;

    // The scaler is given only the clipped region to fill, while the features read the whole
    // patch; without clearing, the margin would keep pixels of an earlier picture.
    std::memset(blocks_[kScaledPatch], 0, kSlots[kScaledPatch].bytes);
    std::memset(blocks_[kGreyPatch], 0, kSlots[kGreyPatch].bytes);
    krvPicture source = picture;
    SetRegion(&source, int32_t(sx), int32_t(sy), int32_t(sw), int32_t(sh));
    SetRegion(&scaled_patch_, dx0, dy0, dw, dh);
    SetRegion(&grey_patch_, dx0, dy0, dw, dh);
    scaled_patch_.format = picture.format;

    // Chosen by the crop before clipping. Both sides are even, so 80 still goes to the upsampler
    // and 82 to the bilinear scaler, unless the other side is small.
    krvIVppAlgoBase* scaler = cw < 81 || ch < 81 ? upsampler_.get() : scaler_.get();
    if (scaler->Process(&source, &scaled_patch_) == 0) return converter_->Process(&scaled_patch_, &grey_patch_);
    return ScaleFallback(source, scaler);
}

// The scaler refused the picture's format: convert the crop to I420 first.
krv_result krvCTrack::ScaleFallback(const krvPicture& source, krvIVppAlgoBase* scaler) {
    const int64_t pixels = int64_t(source.width) * source.height;
    // The buffer only grows, so smaller pictures reuse it. The stored size is zeroed before the
    // new allocation, so that after a failure the next call allocates again.
    if (pixels > fallback_pixels_) {
        ns_util::krv_aligned_free(fallback_block_);
        fallback_pixels_ = 0;
        fallback_block_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(3 * pixels), 0, 0));
        if (fallback_block_ == nullptr) return rc::track_no_fallback;
        fallback_pixels_ = pixels;
    }
    fallback_picture_ = {};
    // Each chroma plane gets the room and the stride of a full luma plane, hence three times the
    // pixel count.
    for (int p = 0; p < 3; ++p) {
        fallback_picture_.plane[p] = fallback_block_ + p * pixels;
        fallback_picture_.plane_size[p] = int32_t(pixels);
        fallback_picture_.stride[p] = source.width;
    }
    fallback_picture_.width = source.width;
    fallback_picture_.height = source.height;
    fallback_picture_.bit_depth = 8;
    fallback_picture_.format = VIDEOFMT_I420;
    std::memset(fallback_block_, 0, size_t(3 * pixels));
    // The crop keeps its coordinates from the source picture, which is why the buffer covers the
    // whole picture and not just the crop.
    SetRegion(&fallback_picture_, source.region_x, source.region_y, source.region_width, source.region_height);
    krvPicture copy = source;
    if (const krv_result converted = converter_->Process(&copy, &fallback_picture_); ns_util::krv_failed(converted))
        return converted;
    // Goes straight into the grey patch, as the crop is already I420, and a refusal here is final.
    return scaler->Process(&fallback_picture_, &grey_patch_);
}

void krvCTrack::ExtractFeatures() {
    float* features = Floats(kFeatures);
    std::fill(features, features + kTrkChannels * kTrkPlane, 0.0f);
    kernels_.features(grey_patch_.plane[0], features, AcosTable(), CellWeights(), HannWindow());
}

// The correlation of this frame's channels with the model, through the filter, back in
// cells: 1 at cell (10, 10) for a frame equal to the model's.
void krvCTrack::Detect() {
    float* acc = Spectrum(kAccumulator);
    float* scratch = Spectrum(kScratchSpectrum);
    // The channels' products are summed into this buffer, so it must start from zero for each
    // picture.
    std::fill(acc, acc + kTrkSpectrumFloats, 0.0f);
    for (int c = 0; c < kTrkChannels; ++c) {
        Fft2(Floats(kFeatures) + c * kTrkPlane, scratch);
        kernels_.cross_acc(scratch, Spectrum(kModelSpectra, c), acc);
    }
    const float* filter = Spectrum(kFilter);
    for (int k = 0; k < kTrkSpectrumFloats; k += 2) {
        const float f = filter[k] * kInverseEnergyCells;
        acc[k] *= f;
        acc[k + 1] *= f;
    }
    float* response = Floats(kResponse);
    Ifft2(acc, response);
    for (int k = 0; k < kTrkPlane; ++k) response[k] *= kInverseArea;
}

// Returns the peak's displacement from cell n / 2 and its sampled height. The search starts at 0,
// so a map with no positive entry gives a zero peak at no displacement, and among equal peaks the
// first in row order wins.
krvCTrack::peak krvCTrack::FindPeak(const float* map, int32_t n) {
    float best = 0.0f;
    int32_t row = -1, column = -1;
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c)
            if (map[r * n + c] > best) best = map[r * n + c], row = r, column = c;
    if (row < 0) return {0.0f, 0.0f, 0.0f};
    peak p{float(column - n / 2), float(row - n / 2), best};
    // The vertex of a parabola through three neighbours, at most half a step away. With 0.5, 1.0
    // and 0.7 it gives 0.2 × 0.5 / 0.8 = 0.125. A nearly flat top gives 0 instead of dividing by a
    // tiny number, and a peak on the border stays unrefined.
    const auto refine = [best](float before, float after) {
        const float d = 2 * best - before - after;
        return d > 0.00001f ? (after - before) * 0.5f / d : 0.0f;
    };
    if (column > 0 && column < n - 1) p.x += refine(map[row * n + column - 1], map[row * n + column + 1]);
    if (row > 0 && row < n - 1) p.y += refine(map[(row - 1) * n + column], map[(row + 1) * n + column]);
    return p;
}

// ---- the colour model

krv_result krvCTrack::MakeColourPatch() {
    std::memset(blocks_[kColourPatch], 0, kSlots[kColourPatch].bytes);
    SetRegion(&colour_patch_, grey_patch_.region_x, grey_patch_.region_y, grey_patch_.region_width,
              grey_patch_.region_height);
    krvPicture grey = grey_patch_;
    return converter_->Process(&grey, &colour_patch_);
}

namespace {

// 32 levels per channel, bytes in memory order.
int32_t ColourIndex(const uint8_t* px) {
    // Bytes 200, 100 and 50 become levels 25, 12 and 6 and so index 25990; the largest index is
    // 32767.
    return ((px[0] >> 3) * 32 + (px[1] >> 3)) * 32 + (px[2] >> 3);
}

bool Inside(int32_t v, int32_t first, int32_t end) {
    return v >= first && v < end;
}

}  // namespace

void krvCTrack::BuildHistograms() {
    uint16_t* fg = Histogram(kFgHistogram);
    uint16_t* bg = Histogram(kBgHistogram);
    std::fill(fg, fg + kHistogramBins, uint16_t(0));
    std::fill(bg, bg + kHistogramBins, uint16_t(0));
    const uint8_t* rgb = colour_patch_.plane[0];
    for (int32_t y = 0; y < kPatch; ++y)
        for (int32_t x = 0; x < kPatch; ++x) {
            const int32_t index = ColourIndex(rgb + y * kColourStride + 3 * x);
            // A pixel at row 21, column 40 falls in the ring and is not counted, which keeps the
            // uncertain edge of the face out of both models. Only Init calls this, so the colours
            // stay those of the first picture.
            if (Inside(y, kFaceFirst, kFaceEnd) && Inside(x, kFaceFirst, kFaceEnd)) ++fg[index];
            else if (!Inside(y, kRingFirst, kRingEnd) || !Inside(x, kRingFirst, kRingEnd)) ++bg[index];
        }
}

// The face likelihood of every pixel, summed over each 36 × 36 window; entry (22, 22) is
// the window the face histogram was counted in.
void krvCTrack::ComputeColourResponse() {
    const uint16_t* fg = Histogram(kFgHistogram);
    const uint16_t* bg = Histogram(kBgHistogram);
    const uint8_t* rgb = colour_patch_.plane[0];
    float* s = Floats(kLikelihood);
    for (int32_t y = 0; y < kPatch; ++y)
        for (int32_t x = 0; x < kPatch; ++x) {
            const int32_t index = ColourIndex(rgb + y * kColourStride + 3 * x);
            const float f = float(fg[index]) / float(kFacePixels);
            const float b = float(bg[index]) / float(kBackgroundPixels);
            // Counts are divided by their area first, so the larger background does not outweigh
            // the face. A colour making up a quarter of both gives about 0.5, one seen only in the
            // face nearly 1, and one seen in neither 0, thanks to the small constant.
            s[y * kPatch + x] = f / (b + f + 0.0001f);
        }
    // Inclusive integral image, in place.
    for (int32_t y = 1; y < kPatch; ++y) s[y * kPatch] += s[(y - 1) * kPatch];
    for (int32_t x = 1; x < kPatch; ++x) s[x] += s[x - 1];
    for (int32_t y = 1; y < kPatch; ++y)
        for (int32_t x = 1; x < kPatch; ++x)
            s[y * kPatch + x] += s[(y - 1) * kPatch + x] + s[y * kPatch + x - 1] - s[(y - 1) * kPatch + x - 1];
    const auto at = [s](int32_t y, int32_t x) { return y < 0 || x < 0 ? 0.0f : s[y * kPatch + x]; };
    float* out = Floats(kColourResponse);
    for (int32_t j = 0; j < kColourMap; ++j)
        for (int32_t k = 0; k < kColourMap; ++k) {
            const int32_t y1 = j + kWindow - 1, x1 = k + kWindow - 1;
            // The window covers rows j to j + 35 and is summed from four corners; index -1 reads
            // as 0. The map's side may not exceed 45, as 44 + 35 = 79 is the patch's last row. The
            // division turns the sum into a mean likelihood.
            const float sum = at(y1, x1) - at(j - 1, x1) - at(y1, k - 1) + at(j - 1, k - 1);
            out[j * kColourMap + k] = sum / float(kFacePixels);
        }
}

// The correlation response blended with the colour response around the colour peak: each
// inner cell adds the colour response of its 4 × 4 pixels, weighted by a broad Gaussian
// centred on the colour peak's displacement.
krvCTrack::peak krvCTrack::MergeResponses(const peak& colour) {
    const int32_t tx = int32_t(colour.x), ty = int32_t(colour.y);
    const float* response = Floats(kResponse);
    const float* prior = Floats(kPrior);
    const float* cr = Floats(kColourResponse);
    float* merged = Floats(kMerged);
    for (int k = 0; k < kTrkPlane; ++k) merged[k] = 0.3f * response[k];
    // Cells 5 to 14 are those whose 4 × 4 pixels lie wholly in the colour map: cell 5 reads
    // entries 2 to 5 and cell 14 entries 38 to 41, while cell 4 would start at -2. With ty between
    // -22 and 22 the prior is read from index 2 to 85, so its side must be at least 86.
    for (int32_t r = 5; r <= 14; ++r)
        for (int32_t c = 5; c <= 14; ++c) {
            float sum = 0.0f;
            for (int32_t k = 0; k < 4; ++k)
                for (int32_t j = 0; j < 4; ++j)
                    sum += prior[(4 * r - ty + 4 + k) * kPriorMap + 4 * c - tx + 4 + j] *
                           cr[(4 * r - 18 + k) * kColourMap + 4 * c - 18 + j];
            // 0.0625 averages the 16 products, and the weights 0.3 and 0.7 add up to 1. A response
            // of 0.25 with a weighted colour mean of 0.6 gives 0.075 + 0.42 = 0.495. Outer cells
            // keep just the 0.3 share, so they seldom win.
            merged[r * kCells + c] += 0.7f * 0.0625f * sum;
        }
    return FindPeak(merged, kCells);
}

}  // namespace ns_vpp
