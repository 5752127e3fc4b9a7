/*
 * Finds faces with a cascade of three networks run over scaled copies of the picture, and follows
 * them with trackers between detections. Process lets TrackBetweenDetections answer a frame when
 * it can; otherwise it prepares a planar RGB work picture and runs stages 0, 1 and 2 in order,
 * each reading the candidate list the one before left. Candidates are boxes in work-picture
 * pixels; krv_fd_to_face_list turns them into fractions of the unrotated region. Maps, scales and
 * pictures belong to one region size and rotation, so SetupForSize must have succeeded for the
 * current pair before the stages run.
 */
#include "codec/vpp/krv_face_detect.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_rotate.h"
#include "codec/vpp/krv_track.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;
using ns_util::VIDEOFMT_RGB_PLANAR;

namespace {

// Process refuses a region narrower than 160 or lower than 90.
constexpr int32_t kMinWidth = 160;
constexpr int32_t kMinHeight = 90;
constexpr int32_t kWindow = 20;     // the proposal network's window
constexpr int32_t kCellStride = 4;  // its step over a level
// Ratio between the sides of neighbouring pyramid levels; 0.709 squared is about 0.5, so a level
// has half the pixels of the one before.
constexpr float kPyramidFactor = 0.709f;
// Limits and step of gap_, the number of frames from one detection to the next while tracking is
// on. A detection adds kGapStep, a weak tracker takes it away again, and a lost tracker or an
// unsure new face sets the gap to 0.
constexpr int32_t kMaxGap = 30;
constexpr int32_t kGapStep = 3;
constexpr int32_t kRefineInput = 24;
constexpr int32_t kOutputInput = 48;

// Stage thresholds.
constexpr float kProposalScore = 0.6f;
constexpr float kRefineScore = 0.7f;
constexpr float kOutputScore = 0.8f;
constexpr float kSureRefine = 0.998f;  // skips the output network
constexpr float kSureFace = 0.999f;    // starts a tracker without a stable history
// The first two thresholds apply to the proposals, within one level and then across levels; the
// refine and final ones apply after their own networks. A larger value lets more overlapping boxes
// live.
constexpr float kLevelOverlap = 0.45f;
constexpr float kProposalOverlap = 0.4f;
constexpr float kRefineOverlap = 0.5f;
constexpr float kFinalOverlap = 0.5f;
constexpr float kTrackOverlap = 0.25f;    // two trackers on one face
constexpr float kMatchOverlap = 0.0625f;  // a tracker on a detected face
constexpr float kWeakTrack = 0.5f;
constexpr float kStableScore = 0.5f;

// Box coordinates stay within ±2^28, so that widths, heights and areas (in 64 bits) are
// defined whatever a regression output says.
constexpr int64_t kCoordinateLimit = int64_t(1) << 28;

// Takes 64 bits so that the caller's sum of a coordinate and an offset cannot overflow before it
// is clamped.
int32_t Coordinate(int64_t v) {
    return int32_t(std::clamp(v, -kCoordinateLimit, kCoordinateLimit));
}

// A float truncated toward zero, saturating (NaN gives 0).
int64_t Truncate(float v) {
    // NaN is the one value that differs from itself. It would pass through the clamp unchanged,
    // and converting it to an integer is undefined.
    if (!(v == v)) return 0;
    const float limit = float(kCoordinateLimit);
    return int64_t(std::clamp(v, -limit, limit));
}

// The next multiple of 16: 90 gives 96, and 96 stays 96.
int32_t Round16(int32_t v) {
    return (v + 15) & ~15;
}

// A slot keeps its tracker object after tracking stops, for reuse, so a non-null pointer alone
// does not mean that a face is being followed.
bool Active(const std::unique_ptr<krvCTrack>& t) {
    if (t == nullptr) return false;
    int32_t on = 0;
    t->GetParam(krvCTrack::kGetTracking, &on);
    return on != 0;
}

krvTrackBox BoxOf(const krvFdFace& f, int32_t id) {
    return {f.x1, f.y1, f.x2, f.y2, id};
}

// The face a tracker stands for, as the output lists carry it.
krvFdFace FaceOf(krvCTrack& tracker) {
    krvTrackBox box{};
    float score = 0.0f;
    int32_t frames = 0;
    tracker.GetParam(krvCTrack::kGetBox, &box);
    tracker.GetParam(krvCTrack::kGetConfidence, &score);
    tracker.GetParam(krvCTrack::kGetCount, &frames);
    return {score, box.x0, box.y0, box.x1, box.y1, frames, box.id};
}

// Softmax over two outputs, the second standing for a face. Subtracting the larger one first makes
// the larger exponent 0, so the exponentials cannot overflow. Logits 0 and 2 become -2 and 0, then
// 0.135 and 1, and the score is 1 / 1.135 = 0.88. A NaN comes out as NaN, which the callers'
// !(score >= limit) tests reject.
float FaceScore(const float* logits) {
    const float c0 = logits[0], c1 = logits[1];
    const float mx = std::max(c0, c1);
    const float e0 = float(std::exp(double(c0 - mx))), e1 = float(std::exp(double(c1 - mx)));
    return e1 / (e0 + e1);
}

void SetRegion(krvPicture* p, int32_t x, int32_t y, int32_t w, int32_t h) {
    p->region_x = x;
    p->region_y = y;
    p->region_width = w;
    p->region_height = h;
}

// A planar RGB picture of w × h samples a plane at `stride`, planes of `rows` rows one after
// the other, its region the whole w × h.
krvPicture PlanarPicture(uint8_t* block, int32_t w, int32_t h, int32_t stride, int32_t rows) {
    // The picture only points into the block, which stays the caller's to free. With a stride of
    // 32 and 16 rows the planes start at bytes 0, 512 and 1024.
    krvPicture p{};
    for (int i = 0; i < 3; ++i) {
        p.plane[i] = block + int64_t(i) * stride * rows;
        p.plane_size[i] = stride * rows;
        p.stride[i] = stride;
    }
    p.width = w;
    p.height = h;
    p.bit_depth = 8;
    p.format = VIDEOFMT_RGB_PLANAR;
    SetRegion(&p, 0, 0, w, h);
    return p;
}

}  // namespace

// ---- the box helpers

void krv_fd_calibrate_boxes(std::vector<krvFdCandidate>* list) {
    // Moves each edge by a fraction of the box's own side. Both sides are measured before an edge
    // moves, so all four offsets refer to the old box. A box from x 10 to 29 is 20 wide (the ends
    // are inclusive); dx1 = dx2 = 0.25 shift both edges by 5, to 15 and 34.
    for (krvFdCandidate& c : *list) {
        if (!c.valid) continue;
        const float w = float(int64_t(c.x2) - c.x1 + 1), h = float(int64_t(c.y2) - c.y1 + 1);
        c.x1 = Coordinate(c.x1 + Truncate(c.dx1 * w));
        c.y1 = Coordinate(c.y1 + Truncate(c.dy1 * h));
        c.x2 = Coordinate(c.x2 + Truncate(c.dx2 * w));
        c.y2 = Coordinate(c.y2 + Truncate(c.dy2 * h));
        // Only a box whose opposite edges meet is dropped. One whose edges crossed stays valid,
        // and CheckBoxes puts its corners in order later.
        if (c.x2 == c.x1 || c.y2 == c.y1) c.valid = 0;
    }
}

// Widens the shorter side about its centre to the length of the longer one, which does not move.
// For x 10 to 30 and y 0 to 40, d is 40 and e is 20: x1 becomes 10 + 10 - 20 = 0 and x2 becomes
// 40, while y stays 0 to 40. The result may reach outside the picture.
void krv_fd_square_boxes(std::vector<krvFdCandidate>* list) {
    for (krvFdCandidate& c : *list) {
        if (!c.valid) continue;
        const int32_t dw = c.x2 - c.x1, dh = c.y2 - c.y1;
        const int32_t d = std::max(dw, dh), e = (d + 1) >> 1;
        c.x1 = c.x1 + ((dw + 1) >> 1) - e;
        c.x2 = c.x1 + d;
        c.y1 = c.y1 + ((dh + 1) >> 1) - e;
        c.y2 = c.y1 + d;
    }
}

// Greedy suppression: the best score comes first, and each box still valid removes the later ones
// that overlap it by more than the threshold. The list is left sorted by score, which the callers'
// limits rely on, and boxes are marked rather than erased. The stable sort keeps equal scores in
// their former order, so the result is repeatable.
void krv_fd_nms(std::vector<krvFdCandidate>* list, float threshold, krv_fd_overlap mode) {
    std::stable_sort(list->begin(), list->end(),
                     [](const krvFdCandidate& a, const krvFdCandidate& b) { return a.score > b.score; });
    std::vector<int64_t> areas(list->size(), 0);
    for (size_t i = 0; i < list->size(); ++i) {
        krvFdCandidate& c = (*list)[i];
        if (!c.valid) continue;
        // The 64-bit areas serve the comparison below; the candidate's own field receives a copy
        // clamped to 32 bits.
        areas[i] = (int64_t(c.y2) - c.y1 + 1) * (int64_t(c.x2) - c.x1 + 1);
        c.area = int32_t(std::clamp<int64_t>(areas[i], std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max()));
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const krvFdCandidate& a = (*list)[i];
        // A box that was itself suppressed removes nothing, so a chain of overlapping boxes does
        // not vanish along with its first link.
        if (!a.valid) continue;
        for (size_t j = i + 1; j < list->size(); ++j) {
            krvFdCandidate& b = (*list)[j];
            if (!b.valid) continue;
            const int64_t iw = int64_t(std::min(a.x2, b.x2)) - std::max(a.x1, b.x1) + 1;
            const int64_t ih = int64_t(std::min(a.y2, b.y2)) - std::max(a.y1, b.y1) + 1;
            // The sign test is needed because two negative extents would multiply to a positive
            // area.
            const int64_t inter = iw < 0 || ih < 0 ? 0 : iw * ih;
            // Two 10 × 10 boxes shifted by 5 columns share 50 pixels: 50 / 150 = 0.33 by union and
            // 50 / 100 = 0.5 by smaller area. The test is strict, so a threshold of 0.5 keeps both
            // either way.
            const int64_t denominator = mode == krv_fd_overlap::union_area ? areas[i] + areas[j] - inter
                                                                           : std::min(areas[i], areas[j]);
            if (float(inter) / float(denominator) > threshold) b.valid = 0;
        }
    }
}

// Chooses the fixed ratio that brings the longer side closest to 640. The divisors make both
// results whole and even. A 1920 × 1080 region takes 1/3 and becomes 640 × 360; 1280 × 720 does
// not divide by 6 and takes 1/2. When no ratio fits, as with an odd side, the region keeps its own
// size.
krv_fd_work_size krv_fd_choose_work_size(int32_t w, int32_t h) {
    // Ratios as num / den, each tried only when both sides divide by `divisor`.
    struct ratio {
        int32_t num, den, divisor;
    };
    static constexpr ratio kRatios[] = {{1, 3, 6}, {1, 4, 8},  {1, 2, 4},  {3, 4, 8},
                                        {2, 3, 3}, {1, 8, 16}, {1, 5, 10}, {1, 1, 2}};
    const int64_t m = std::max(w, h);
    krv_fd_work_size size{w, h, 0};
    int64_t best = -1;
    for (const ratio& r : kRatios) {
        if (w % r.divisor != 0 || h % r.divisor != 0) continue;
        const int64_t cost = std::abs(m * r.num / r.den - 640);
        // The first ratio is accepted up to a cost of 65535, and later ones must be strictly
        // better, so on a tie the earlier table entry wins.
        if (best < 0 ? cost > 65535 : cost >= best) continue;
        best = cost;
        size.width = int32_t(int64_t(w) * r.num / r.den);
        size.height = int32_t(int64_t(h) * r.num / r.den);
    }
    // The smallest face looked for, in work-picture pixels: 80 once the picture was reduced, else
    // an eighth of the longer side. A 320 × 180 region stays at its size and gets 40.
    size.min_face = size.width < w ? 80 : int32_t(m * 80 / 640);
    return size;
}

// Divides by the work size, then undoes the rotation. Where an axis is mirrored, the far edge
// becomes the near one, so the corners stay ordered: with rotation 1, a box of x 0.1 to 0.3 and y
// 0.2 to 0.5 becomes x 0.2 to 0.5 and y 0.7 to 0.9. The frame count and id start at 0, and a
// tracker supplies them later.
void krv_fd_to_face_list(const std::vector<krvFdCandidate>& list, int32_t work_width, int32_t work_height,
                         int32_t rotation, std::vector<krvFdFace>* faces) {
    faces->clear();
    const float W = float(work_width), H = float(work_height);
    for (const krvFdCandidate& c : list) {
        if (!c.valid) continue;
        const float x1 = float(c.x1) / W, x2 = float(c.x2) / W, y1 = float(c.y1) / H, y2 = float(c.y2) / H;
        krvFdFace f{c.score, x1, y1, x2, y2, 0, 0};
        switch (rotation) {
            case 1:
                f.x1 = y1, f.y1 = 1 - x2, f.x2 = y2, f.y2 = 1 - x1;
                break;
            case 2:
                f.x1 = 1 - x2, f.y1 = 1 - y2, f.x2 = 1 - x1, f.y2 = 1 - y1;
                break;
            case 3:
                f.x1 = 1 - y2, f.y1 = x1, f.x2 = 1 - y1, f.y2 = x2;
                break;
            default:
                break;
        }
        faces->push_back(f);
    }
}

// Sorts the processor into classes 1 (strongest) to 4 from its brand text and processor counts;
// ClassifyCpu turns the class into work limits. Without a brand the class is 4.
int32_t krv_fd_cpu_class(const krv_vpp_cpu_facts& facts) {
    if (!facts.has_brand) return 4;
    const auto has = [&facts](const char* word) { return krv_vpp_brand_contains(facts, word); };
    if (has("intel")) {
        // The length is bounded by the array, so a brand that fills it without a terminating zero
        // is not read past its end.
        std::string brand(facts.brand, strnlen(facts.brand, sizeof facts.brand));
        for (char& ch : brand)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // Looks for a y among the five characters after the first dash: "-1234y" matches, while
        // "-12345y" does not.
        const size_t dash = brand.find('-');
        const bool y_after_dash =
            dash != std::string::npos && brand.substr(dash + 1, 5).find('y') != std::string::npos;
        const int32_t c = facts.processors;
        const bool top = has("xeon") || has("i9") || has("i7");
        // Tested before the processor counts, so a part of this kind is class 4 however many
        // processors it reports.
        if (has("atom") || y_after_dash) return 4;
        if (c >= 6) return 1;
        if ((c == 4 || c == 5) && top) return 1;
        if (c <= 1) return 4;
        // Reached with two to five processors. Those marked xeon, i9 or i7 have already left as
        // class 1 if they have four or five, so here they have two or three.
        if (top || has("i5")) return 2;
        if (has("i3")) return 3;
        return 4;
    }
    const int32_t n = facts.logical_processors;
    const float g = facts.ghz;
    if (n <= 1) return 4;
    if (n >= 8) return 1;
    // Other brands go by logical processors and clock: six at 2.6 GHz give class 2, four at 2.6
    // GHz class 3. From eight up the clock does not matter.
    if (n >= 6) return g >= 3.0f ? 1 : g >= 2.5f ? 2 : g >= 2.0f ? 3 : 4;
    if (n >= 4) return g >= 2.0f ? 3 : 4;
    return 4;
}

// ---- the object

krvCFaceDetect* krvCFaceDetect::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCFaceDetect(cpu_flags);  // the caller owns it
}

krvCFaceDetect::krvCFaceDetect(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId),
      cpu_flags_(cpu_flags),
      clock_us_(krv_vpp_current_cpu_facts().clock_us),
      kernels_(krv_fd_select_kernels(cpu_flags)) {}

krvCFaceDetect::~krvCFaceDetect() {
    Reset();
}

// Returns to the state before the first frame. The rotation and tracking settings go back to 0 and
// 1 as well, so a caller who wants others sets them again. gap_, the interval multiplier and the
// processor class keep their values; with frames_ at 0, the first tracked frame runs a detection
// whatever the gap is.
void krvCFaceDetect::Reset() {
    ReleaseBuffers();
    rotation_ = 0;
    tracking_ = 1;
    frames_ = detections_ = 0;
    last_detection_us_ = last_detection_frame_ = 0;
    next_face_id_ = 0;
    already_advanced_ = 0;
    std::fill(std::begin(score_history_), std::end(score_history_), 0.0f);
    skip_finest_ = 0;
    // No accepted region has a width of -1, so the next detection runs SetupForSize.
    setup_width_ = setup_height_ = -1;
    setup_rotation_ = 0;
    min_face_ = 80;
    level_count_ = 0;
    result_ = {};
}

// The sizes go to zero along with the blocks, so that the next setup allocates again, and the
// pictures are cleared because they point into the freed memory. The trackers go too, and with
// them the faces being followed.
void krvCFaceDetect::ReleaseBuffers() {
    bilinear_.reset();
    upsample_.reset();
    converter_.reset();
    rotator_.reset();
    for (auto& t : trackers_)
        t.reset();
    for (uint8_t** block : {&downscaled_block_, &planar_block_, &rotated_block_, &crop_block_}) {
        ns_util::krv_aligned_free(*block);
        *block = nullptr;
    }
    for (uint8_t*& block : level_blocks_) {
        ns_util::krv_aligned_free(block);
        block = nullptr;
    }
    downscaled_bytes_ = planar_bytes_ = rotated_bytes_ = 0;
    std::fill(std::begin(level_bytes_), std::end(level_bytes_), 0);
    downscaled_ = planar_ = rotated_ = crop24_ = crop48_ = detection_ = {};
    for (krvPicture& p : levels_)
        p = {};
    for (auto& maps : level_maps_)
        for (krvFdFeatureMap& m : maps)
            krv_fd_free_map(&m);
    for (krvFdFeatureMap& m : refine_maps_)
        krv_fd_free_map(&m);
    for (krvFdFeatureMap& m : output_maps_)
        krv_fd_free_map(&m);
    for (krvFdLayer& l : proposal_layers_)
        krv_fd_free_layer(&l);
    for (krvFdLayer& l : refine_layers_)
        krv_fd_free_layer(&l);
    for (krvFdLayer& l : output_layers_)
        krv_fd_free_layer(&l);
    model_loaded_ = false;
    // Swapping with an empty vector gives the storage back; clear() would keep the capacity.
    for (auto& list : level_lists_)
        std::vector<krvFdCandidate>().swap(list);
    std::vector<krvFdCandidate>().swap(proposals_);
    std::vector<krvFdCandidate>().swap(refined_);
    std::vector<krvFdCandidate>().swap(final_);
    std::vector<krvFdFace>().swap(faces_);
    std::vector<krvFdFace>().swap(output_);
}

// Unknown ids are accepted and ignored with result 0. The integer settings are read as int32_t
// from the pointer.
krv_result krvCFaceDetect::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::fd_set_null_value;
    switch (id) {
        case kParamRotation:
            // Stored unchecked: Process and SetupForSize treat anything outside 1 to 3 as no
            // rotation. A change takes effect at the next detection, which then runs the setup
            // again.
            rotation_ = *static_cast<const int32_t*>(value);
            return 0;
        case kParamIntervalMultiplier:
            multiplier_ = *static_cast<const int32_t*>(value);
            return 0;
        case kParamTracking:
            tracking_ = *static_cast<const int32_t*>(value) != 0 ? 1 : 0;
            return 0;
        case krv_vpp_param::thread_mgr:
            thread_mgr_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(value));
            return 0;
        case krv_vpp_param::err_help:
            // Only the pointer is kept, so the helper must stay alive as long as the detector may
            // report through it.
            err_help_ = static_cast<ns_util::krvCErrHelp*>(value);
            return 0;
        default:
            return 0;
    }
}

krv_result krvCFaceDetect::GetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::fd_get_null_value;
    // The buffer must have room for the whole result structure. Any other id leaves it untouched
    // and still returns 0.
    if (id == kGetResult) std::memcpy(value, &result_, sizeof result_);
    return 0;
}

krv_result krvCFaceDetect::Run(void* job) {
    if (job == nullptr) return rc::fd_null_job;
    return RunStage(static_cast<const krvFdJob*>(job)->stage);
}

krv_result krvCFaceDetect::RunStage(int32_t stage) {
    switch (stage) {
        case 0:
            return RunProposalStage();
        case 1:
            return RunRefineStage();
        case 2:
            return RunOutputStage();
        default:
            return rc::fd_unknown_stage;
    }
}

// ---- one frame

krv_result krvCFaceDetect::Process(krvPicture* in, krvPicture*) {
    // The faces do not go into the second picture, which is ignored; GetParam(kGetResult) hands
    // them out. A refused frame changes no counter and leaves the last published result in place.
    if (in == nullptr) return rc::fd_bad_picture;
    if (in->format == kRefusedFormat) return rc::fd_format_refused;
    if (in->plane[0] == nullptr || in->region_width < kMinWidth || in->region_height < kMinHeight)
        return rc::fd_bad_picture;
    // The system's millisecond tick, in microseconds.
    const int64_t now = int64_t(clock_us_() / 1000) * 1000;
    krv_result error = 0;
    if (TrackBetweenDetections(in, now, &error)) {
        ++frames_;
        return 0;
    }
    // A false return above means either that a detection is due or that a tracker failed; error
    // tells the two apart.
    if (krv_failed(error)) return error;

    // Noted before the work starts, so the interval and the gap count from the start of this
    // detection, including one that fails.
    last_detection_us_ = now;
    last_detection_frame_ = frames_;
    // Brought to 0 to 3 just as SetupForSize stores it; comparing the raw setting would repeat the
    // setup at each detection for an out-of-range value.
    const int32_t rotation = rotation_ >= 1 && rotation_ <= 3 ? rotation_ : 0;
    if (in->region_width != setup_width_ || in->region_height != setup_height_ ||
        rotation != setup_rotation_) {
        // A setup that stopped halfway has sizes, maps and pictures that do not belong together.
        // Reset drops them all and makes the next detection start the setup afresh.
        if (const krv_result set = SetupForSize(*in); krv_failed(set)) {
            Reset();
            return set;
        }
    }
    if (const krv_result prepared = PreparePicture(in); krv_failed(prepared)) return prepared;
    // The order is fixed: stage 1 reads proposals_ from stage 0, and stage 2 reads refined_ from
    // stage 1.
    for (int32_t stage = 0; stage < 3; ++stage) {
        krvFdJob job{stage, 0};
        if (const krv_result ran = Run(&job); krv_failed(ran)) return ran;
    }
    krv_fd_to_face_list(final_, work_width_, work_height_, setup_rotation_, &faces_);
    // Uses the new faces_ and must come before ++detections_, so that the very first detection,
    // number 0, already makes the choice for the second.
    ComputeSkipFinestLevel();
    if (const krv_result updated = UpdateTrackers(in); krv_failed(updated)) return updated;
    ++detections_;
    ++frames_;
    return 0;
}

// True when the frame needs no full detection: it only advanced the trackers and published
// them, or republished the last detection. A tracker's failure ends it with *error.
bool krvCFaceDetect::TrackBetweenDetections(krvPicture* in, int64_t now, krv_result* error) {
    // Without trackers the pace is set by time. With a base interval of 200000 µs and a multiplier
    // of 2, a new detection is due after 400 ms; until then the last faces are published again.
    if (tracking_ == 0) {
        ClassifyCpu();
        interval_us_ = int64_t(multiplier_) * base_interval_us_;
        if (now - last_detection_us_ >= interval_us_) return false;
        // A copy, because PublishFaces sorts the list it is given.
        output_ = faces_;
        PublishFaces(&output_);
        return true;
    }
    already_advanced_ = 0;
    // The history is a ring over the last five frames. This frame counts as 0 unless
    // UpdateTrackers later writes the score of a single detected face.
    score_history_[frames_ % 5] = 0.0f;
    // With gap_ at 6 and a detection on frame 10, frames 11 to 15 are tracked and frame 16 is
    // detected. A gap of 0 means a detection on each frame.
    if (frames_ == 0 || frames_ - last_detection_frame_ >= gap_) return false;

    // Should this frame still end in a detection, UpdateTrackers sees this flag and does not
    // advance the trackers a second time on the same picture.
    already_advanced_ = 1;
    bool weak = false, lost = false, overlap = false;
    for (auto& t : trackers_) {
        if (!Active(t)) continue;
        if (const krv_result moved = t->ProcessEx(krvCTrack::kTrack, in, nullptr); krv_failed(moved)) {
            *error = moved;
            return false;
        }
        // The tracker was active before the call, so it has given up its face on this picture.
        if (!Active(t)) {
            lost = true;
            continue;
        }
        float score = 0.0f;
        t->GetParam(krvCTrack::kGetConfidence, &score);
        if (score < kWeakTrack) weak = true;
    }
    // Two trackers that came onto one face both stop.
    krvTrackBox boxes[kTrackers];
    // The boxes are collected first and the stops applied after the comparison, so stopping one
    // tracker does not hide its overlap with a third.
    bool active[kTrackers], stop[kTrackers] = {};
    for (int32_t s = 0; s < kTrackers; ++s) {
        active[s] = Active(trackers_[s]);
        if (active[s]) trackers_[s]->GetParam(krvCTrack::kGetBox, &boxes[s]);
    }
    for (int32_t u = 0; u < kTrackers; ++u)
        for (int32_t v = 0; v < kTrackers; ++v)
            if (u != v && active[u] && active[v] && krv_track_overlap(boxes[u], boxes[v]) > kTrackOverlap)
                stop[u] = stop[v] = overlap = true;
    int32_t off = 0;
    for (int32_t s = 0; s < kTrackers; ++s)
        if (stop[s]) trackers_[s]->SetParam(krvCTrack::kParamTracking, &off);
    // A weak tracker only brings the next detection closer, from a gap of 9 to 6 for instance, and
    // this frame is still answered by the trackers. A lost face or an overlap forces a detection
    // on this very frame.
    if (weak) gap_ = std::max(gap_ - kGapStep, 0);
    if (lost || overlap) {
        gap_ = 0;
        return false;
    }
    output_.clear();
    for (auto& t : trackers_)
        if (Active(t)) output_.push_back(FaceOf(*t));
    PublishFaces(&output_);
    return true;
}

// ---- setup for a region size and rotation

krv_result krvCFaceDetect::SetupForSize(const krvPicture& in) {
    // Derives the work size and pyramid, then builds in a fixed order: SetupPictures takes the
    // level sizes from the maps that SetupMaps made. A failure may leave the members half changed;
    // Process answers it with Reset.
    const int32_t rotation = rotation_ >= 1 && rotation_ <= 3 ? rotation_ : 0;
    const krv_fd_work_size size = krv_fd_choose_work_size(in.region_width, in.region_height);
    unrotated_width_ = size.width;
    unrotated_height_ = size.height;
    // A quarter turn exchanges the sides of the picture the networks see; the unrotated size is
    // kept for the steps before the turn.
    const bool turned = rotation == 1 || rotation == 3;
    work_width_ = turned ? size.height : size.width;
    work_height_ = turned ? size.width : size.height;
    min_face_ = size.min_face;

    level_count_ = 0;
    // The first scale shrinks a face of min_face_ pixels to the 20-pixel window. With min_face_ 80
    // it is 0.25, and a shorter side of 360 gives levels of 90, 63.8, 45.2, 32.1 and 22.7 pixels;
    // the next, 16.1, no longer holds a window. kMaxLevels caps the count.
    float s = float(kWindow) / float(min_face_);
    const float shorter = float(std::min(work_width_, work_height_));
    while (s * shorter > float(kWindow) && level_count_ < kMaxLevels) {
        scales_[level_count_++] = s;
        s *= kPyramidFactor;
    }
    // Happens when the shorter work side does not exceed min_face_: 1920 × 180 becomes 640 × 60
    // with min_face_ 80, and 60 × 0.25 = 15 is below the window.
    if (level_count_ == 0) return rc::fd_no_level;
    // All levels and candidates belong to worker 0, which runs on the caller's thread.
    if (const krv_result loaded = LoadModel(); krv_failed(loaded)) return loaded;
    if (const krv_result mapped = SetupMaps(); krv_failed(mapped)) return mapped;
    if (const krv_result made = SetupPictures(in); krv_failed(made)) return made;
    // Written last, so that these three describe a setup that has been completed.
    setup_width_ = in.region_width;
    setup_height_ = in.region_height;
    setup_rotation_ = rotation;
    return 0;
}

krv_result krvCFaceDetect::SetupMaps() {
    // Sizes maps[0] as the three-channel input and maps[l + 1] as the output of layer l. A head
    // gives 1 × 1 and leaves w and h alone, so the layer after it still starts from the size of
    // the last layer that was not a head.
    const auto size_network = [](const krv_fd_layer_shape* shapes, int32_t count, krvFdFeatureMap* maps,
                                 int32_t w, int32_t h) {
        if (!krv_fd_set_map_size(&maps[0], w, h, 3)) return false;
        for (int32_t l = 0; l < count; ++l) {
            const krv_fd_layer_shape& shape = shapes[l];
            if (shape.kind == krv_fd_layer_kind::head) {
                if (!krv_fd_set_map_size(&maps[l + 1], 1, 1, shape.out)) return false;
                continue;
            }
            w = krv_fd_output_size(w, shape.kernel, shape.stride);
            h = krv_fd_output_size(h, shape.kernel, shape.stride);
            if (!krv_fd_set_map_size(&maps[l + 1], w, h, shape.out)) return false;
        }
        return true;
    };
    // Rounds the level to whole pixels. SetupPictures takes its picture sizes from these maps, so
    // the scaled picture and the network input agree exactly.
    for (int32_t k = 0; k < level_count_; ++k) {
        const int32_t w = int32_t(std::floor(float(work_width_) * scales_[k] + 0.5f));
        const int32_t h = int32_t(std::floor(float(work_height_) * scales_[k] + 0.5f));
        if (!size_network(kKrvFdProposalLayers, kKrvFdProposalLayerCount, level_maps_[k], w, h))
            return rc::fd_no_map;
    }
    if (!size_network(kKrvFdRefineLayers, kKrvFdRefineLayerCount - 1, refine_maps_, kRefineInput,
                      kRefineInput) ||
        !size_network(kKrvFdOutputLayers, kKrvFdOutputLayerCount - 1, output_maps_, kOutputInput,
                      kOutputInput))
        return rc::fd_no_map;
    return 0;
}

krv_result krvCFaceDetect::SetupPictures(const krvPicture& in) {
    // The comma expression creates the scaler when there is none and then tests the new pointer.
    // The four helpers outlive a change of size and are dropped only by ReleaseBuffers.
    if (bilinear_ == nullptr && !(bilinear_.reset(krvCBilinear::Create(cpu_flags_)), bilinear_))
        return rc::fd_no_downscaler;
    if (converter_ == nullptr && !(converter_.reset(krvCColorSpaceCvt::Create(cpu_flags_)), converter_))
        return rc::fd_no_converter;
    if (rotator_ == nullptr && !(rotator_.reset(krvCRotate::Create(cpu_flags_)), rotator_))
        return rc::fd_no_rotator;
    if (upsample_ == nullptr && !(upsample_.reset(krvCUpsample::Create(cpu_flags_)), upsample_))
        return rc::fd_no_level_upsampler;

    // Blocks grow to the largest size seen.
    const auto grow = [](uint8_t** block, int64_t* have, int64_t need) {
        if (need <= *have) return true;
        // The old contents are not carried over. If the allocation then fails, the block is null
        // and its recorded size 0, which is consistent for a later attempt or release.
        ns_util::krv_aligned_free(*block);
        *have = 0;
        *block = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(need), 0, 0));
        if (*block == nullptr) return false;
        *have = need;
        return true;
    };
    // The downscaled copy takes any format of up to 4 bytes a pixel.
    const int64_t side = Round16(std::max(in.region_width, in.region_height));
    const int64_t rotated = 3 * int64_t(Round16(work_width_)) * Round16(work_height_);
    if (!grow(&downscaled_block_, &downscaled_bytes_, 4 * int64_t(unrotated_width_) * unrotated_height_) ||
        !grow(&planar_block_, &planar_bytes_, 3 * side * side) ||
        !grow(&rotated_block_, &rotated_bytes_, rotated))
        return rc::fd_no_picture;
    // Rebuilt at each setup, since growing may have moved a block and the level sizes change with
    // the region.
    for (int32_t k = 0; k < level_count_; ++k) {
        const krvFdFeatureMap& m = level_maps_[k][0];
        if (!grow(&level_blocks_[k], &level_bytes_[k], 3 * int64_t(m.width) * m.height))
            return rc::fd_no_picture;
        levels_[k] = PlanarPicture(level_blocks_[k], m.width, m.height, m.width, m.height);
    }
    // One block of fixed size holds both crops: 3 × 24 × 24 = 1728 bytes, then 3 × 48 × 48 = 6912.
    if (crop_block_ == nullptr) {
        crop_block_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(
            3 * (kRefineInput * kRefineInput + kOutputInput * kOutputInput), 0, 0));
        if (crop_block_ == nullptr) return rc::fd_no_picture;
    }
    crop24_ = PlanarPicture(crop_block_, kRefineInput, kRefineInput, kRefineInput, kRefineInput);
    crop48_ = PlanarPicture(crop_block_ + 3 * kRefineInput * kRefineInput, kOutputInput, kOutputInput,
                            kOutputInput, kOutputInput);
    return 0;
}

// ---- the detection picture

krv_result krvCFaceDetect::PreparePicture(krvPicture* in) {
    // Scales, converts and turns, leaving out what is not needed; source is just a description
    // that moves on to the latest result. When no step applies, detection_ refers to the caller's
    // own pixels, so it is good only during this Process call.
    krvPicture source = *in;
    if (in->region_width > unrotated_width_ || in->region_height > unrotated_height_) {
        if (krv_failed(Downscale(*in))) {
            // The scaler takes fewer formats than the converter: convert first.
            if (const krv_result converted = ToPlanarRgb(*in); krv_failed(converted)) return converted;
            if (const krv_result scaled = Downscale(planar_); krv_failed(scaled)) return scaled;
        }
        // After the convert-first path this is planar RGB already, and the conversion below is
        // skipped.
        source = downscaled_;
    }
    if (source.format != VIDEOFMT_RGB_PLANAR) {
        if (const krv_result converted = ToPlanarRgb(source); krv_failed(converted)) return converted;
        source = planar_;
    }
    if (setup_rotation_ != 0) {
        if (const krv_result turned = Rotate(source); krv_failed(turned)) return turned;
        source = rotated_;
    }
    detection_ = source;
    return 0;
}

// The copy keeps the source's format, so one block serves different plane layouts. A format that
// cannot be laid out returns an error, which sends PreparePicture to the converter.
krv_result krvCFaceDetect::Downscale(const krvPicture& from) {
    downscaled_ = {};
    downscaled_.width = unrotated_width_;
    downscaled_.height = unrotated_height_;
    downscaled_.bit_depth = 8;
    downscaled_.format = from.format;
    if (ns_util::krv_set_picture_planes(&downscaled_, downscaled_block_) == 0)
        return rc::bilinear_unsupported_format;
    krvPicture source = from;
    return bilinear_->Process(&source, &downscaled_);
}

krv_result krvCFaceDetect::ToPlanarRgb(const krvPicture& from) {
    const int32_t w = from.region_width, h = from.region_height;
    // Stride and rows are rounded to 16, the layout Rotate tests for when it decides whether a
    // copy is needed.
    planar_ = PlanarPicture(planar_block_, w, h, Round16(w), Round16(h));
    krvPicture source = from;
    return converter_->Process(&source, &planar_);
}

// The rotator turns whole 16-aligned planes from their first byte, so the work picture goes
// to the planar buffer's origin first unless it is there already.
krv_result krvCFaceDetect::Rotate(const krvPicture& from) {
    const int32_t w = unrotated_width_, h = unrotated_height_;
    const int32_t sw = Round16(w), sh = Round16(h);
    // True when ToPlanarRgb has just written the work picture, whose layout is the same. A planar
    // input or a scaled planar copy has its own stride or offset and is copied row by row.
    const bool in_place = from.plane[0] == planar_block_ && from.stride[0] == sw && from.region_x == 0 &&
                          from.region_y == 0 && from.plane[1] == planar_block_ + int64_t(sw) * sh;
    krvPicture source = PlanarPicture(planar_block_, w, h, sw, sh);
    if (!in_place)
        for (int p = 0; p < 3; ++p)
            for (int32_t y = 0; y < h; ++y)
                std::memmove(source.plane[p] + int64_t(y) * sw,
                             from.plane[p] + int64_t(from.region_y + y) * from.stride[p] + from.region_x,
                             size_t(w));
    planar_ = source;
    // The rotator is given the aligned size, so the padding to the right and below turns along
    // with the picture; the region set at the end leaves it out again.
    source.width = sw;
    source.height = sh;
    const bool turned = setup_rotation_ != 2;
    const int32_t dw = turned ? sh : sw, dh = turned ? sw : sh;
    rotated_ = PlanarPicture(rotated_block_, dw, dh, dw, dh);
    int32_t mode = setup_rotation_;
    rotator_->SetParam(0, &mode);
    if (const krv_result turned_ok = rotator_->Process(&source, &rotated_); krv_failed(turned_ok))
        return turned_ok;
    // Where the work picture lands in the turned planes.
    switch (setup_rotation_) {
        // A 640 × 360 work picture lies in planes of 640 × 368. Turned by mode 1 these are 368 ×
        // 640 with the eight padding rows on the left, so the region starts at x = 8 and is 360 ×
        // 640.
        case 1:
            SetRegion(&rotated_, sh - h, 0, h, w);
            break;
        case 2:
            SetRegion(&rotated_, sw - w, sh - h, w, h);
            break;
        default:
            SetRegion(&rotated_, 0, sw - w, h, w);
            break;
    }
    return 0;
}

// ---- the stages

krv_result krvCFaceDetect::RunProposalStage() {
    // Gathers the candidates of all levels, then suppresses across levels, since one face is often
    // found at neighbouring scales.
    proposals_.clear();
    for (int32_t k = 0; k < level_count_; ++k) {
        level_lists_[k].clear();
        // Level 0 has the most pixels, so leaving it out saves the largest network run. Its list
        // was cleared above and holds nothing stale.
        if (k == 0 && skip_finest_) continue;
        if (const krv_result done = ProposeLevel(k); krv_failed(done)) return done;
        for (const krvFdCandidate& c : level_lists_[k])
            if (c.valid) proposals_.push_back(c);
    }
    krv_fd_nms(&proposals_, kProposalOverlap, krv_fd_overlap::union_area);
    // The suppression left the list sorted by score, so counting the valid entries keeps the best
    // proposal_limit_ of them. This bounds the number of refine runs.
    int32_t kept = 0;
    for (krvFdCandidate& c : proposals_)
        if (c.valid && ++kept > proposal_limit_) c.valid = 0;
    CheckBoxes(&proposals_);
    return 0;
}

krv_result krvCFaceDetect::ProposeLevel(int32_t k) {
    krvPicture& level = levels_[k];
    krvPicture source = detection_;
    // The bilinear scaler is used only when both sides shrink. A 160 × 90 region has min_face_ 20
    // and a first scale of 1, so its first level goes through the other scaler.
    const bool smaller = level.width < work_width_ && level.height < work_height_;
    krvIVppAlgoBase* scaler = smaller ? static_cast<krvIVppAlgoBase*>(bilinear_.get()) : upsample_.get();
    if (const krv_result scaled = scaler->Process(&source, &level); krv_failed(scaled)) return scaled;
    krvFdFeatureMap* maps = level_maps_[k];
    krv_fd_picture_to_input(level, &maps[0], level.width, level.height);
    if (const krv_result ran = RunProposalNet(maps); krv_failed(ran)) return ran;

    // Each cell holds eight floats, of which six are read: two logits for FaceScore, then the
    // offsets of x1, y1, x2 and y2.
    const krvFdFeatureMap& out = maps[kKrvFdProposalLayerCount];
    const float s = scales_[k];
    std::vector<krvFdCandidate>& list = level_lists_[k];
    for (int32_t i = 0; i < out.height; ++i)
        for (int32_t j = 0; j < out.width; ++j) {
            const float* c = out.data + (int64_t(i) * out.width + j) * 8;
            const float score = FaceScore(c);
            if (!(score >= kProposalScore)) continue;
            // Maps a window edge from level pixels back to the work picture. At scale 0.25, cell 3
            // starts at 4 × 3 / 0.25 = 48 and ends at (12 + 20) / 0.25 = 128, a box of 80 pixels.
            const auto edge = [s](int32_t cell, int32_t add) {
                return int32_t(std::floor(float(kCellStride * cell + add) / s + 0.5f));
            };
            list.push_back({score, edge(j, 0), edge(i, 0), edge(j, kWindow), edge(i, kWindow), 0, 1, c[2],
                            c[3], c[4], c[5]});
        }
    // The offsets refer to the window itself, so they are applied before the box is squared.
    krv_fd_calibrate_boxes(&list);
    krv_fd_square_boxes(&list);
    krv_fd_nms(&list, kLevelOverlap, krv_fd_overlap::union_area);
    return 0;
}

// Runs the refine network on a 24 × 24 crop of each proposal. Map 13 gives the two logits and map
// 14 the four offsets. The boxes are not squared here: RunOutputStage takes the surest ones in
// their calibrated shape and squares the rest for its crops.
krv_result krvCFaceDetect::RunRefineStage() {
    refined_.clear();
    for (const krvFdCandidate& p : proposals_) {
        if (!p.valid) continue;
        if (const krv_result cut = CropCandidate(p, kRefineInput); krv_failed(cut)) return cut;
        if (const krv_result ran = RunRefineNet(refine_maps_); krv_failed(ran)) return ran;
        const float score = FaceScore(refine_maps_[13].data);
        if (!(score >= kRefineScore)) continue;
        const float* r = refine_maps_[14].data;
        refined_.push_back({score, p.x1, p.y1, p.x2, p.y2, 0, 1, r[0], r[1], r[2], r[3]});
    }
    krv_fd_calibrate_boxes(&refined_);
    krv_fd_nms(&refined_, kRefineOverlap, krv_fd_overlap::union_area);
    int32_t kept = 0;
    for (krvFdCandidate& c : refined_)
        if (c.valid && ++kept > refine_limit_) c.valid = 0;
    return 0;
}

// Splits the refined boxes: sure ones go straight to final_, the others through the 48 × 48
// network. The indices in queued stay good because squaring and checking neither reorder nor
// resize refined_.
krv_result krvCFaceDetect::RunOutputStage() {
    final_.clear();
    std::vector<size_t> queued;
    for (size_t i = 0; i < refined_.size(); ++i) {
        const krvFdCandidate& c = refined_[i];
        if (!c.valid) continue;
        if (c.score > kSureRefine) {
            // The zero offsets make the calibration below leave this box where it is.
            final_.push_back({c.score, c.x1, c.y1, c.x2, c.y2, 0, 1, 0.0f, 0.0f, 0.0f, 0.0f});
        } else {
            queued.push_back(i);
        }
    }
    krv_fd_square_boxes(&refined_);
    CheckBoxes(&refined_);  // traces only: a queued candidate stays queued
    for (const size_t i : queued) {
        const krvFdCandidate& c = refined_[i];
        if (const krv_result cut = CropCandidate(c, kOutputInput); krv_failed(cut)) return cut;
        if (const krv_result ran = RunOutputNet(output_maps_); krv_failed(ran)) return ran;
        const float score = FaceScore(output_maps_[11].data);
        if (!(score >= kOutputScore)) continue;
        const float* r = output_maps_[12].data;
        final_.push_back({score, c.x1, c.y1, c.x2, c.y2, 0, 1, r[0], r[1], r[2], r[3]});
    }
    krv_fd_calibrate_boxes(&final_);
    // Measured against the smaller box, so nested boxes collapse into one. A 20 × 20 box inside a
    // 60 × 60 one has an overlap of 400 / 3600 = 0.11 by union but 1 by smaller area; the one with
    // the lower score goes.
    krv_fd_nms(&final_, kFinalOverlap, krv_fd_overlap::smaller_area);
    CheckBoxes(&final_);
    return 0;
}

// Puts the corners of valid boxes in order and drops boxes that do not reach at least 4 pixels
// into the work picture. With W = 640, a left edge at 636 passes and 637 does not. A box may still
// hang over the border; CropCandidate fills that part.
void krvCFaceDetect::CheckBoxes(std::vector<krvFdCandidate>* list) {
    const int32_t W = work_width_, H = work_height_;
    for (krvFdCandidate& c : *list) {
        if (!c.valid) continue;
        const int32_t xa = std::min(c.x1, c.x2), xb = std::max(c.x1, c.x2);
        const int32_t ya = std::min(c.y1, c.y2), yb = std::max(c.y1, c.y2);
        if (xb < 4 || xa > W - 4 || yb < 4 || ya > H - 4) {
            if (err_help_ != nullptr)
                err_help_->Report(1, "[FD] ValidCheck-OverBound, (%d,%d,%d,%d,%d,%d)", xa, xb, ya, yb, W, H);
            c.valid = 0;
            continue;
        }
        c.x1 = xa, c.y1 = ya, c.x2 = xb, c.y2 = yb;
    }
}

// Scales the box to n × n and loads it into the network input. bw and bh measure the whole box,
// while sx, sy, iw and ih measure the part inside the picture.
krv_result krvCFaceDetect::CropCandidate(const krvFdCandidate& c, int32_t n) {
    krvPicture& crop = n == kRefineInput ? crop24_ : crop48_;
    krvFdFeatureMap* input = n == kRefineInput ? &refine_maps_[0] : &output_maps_[0];
    const int32_t W = work_width_, H = work_height_;
    const int64_t bw = int64_t(c.x2) - c.x1 + 1, bh = int64_t(c.y2) - c.y1 + 1;
    const int64_t sx = std::max(c.x1, 0), sy = std::max(c.y1, 0);
    const int64_t iw = std::min<int64_t>(int64_t(c.x2) + 1, W) - sx,
                  ih = std::min<int64_t>(int64_t(c.y2) + 1, H) - sy;
    SetRegion(&crop, 0, 0, n, n);
    bool empty = iw < 1 || ih < 1 || bw < 1 || bh < 1;
    if (!empty && (c.x1 < 0 || c.y1 < 0 || c.x2 >= W || c.y2 >= H)) {
        // Black where the box reaches past the picture.
        const auto at = [n](int64_t part, int64_t whole) {
            return int32_t(std::floor(float(part) * float(n) / float(whole) + 0.5f));
        };
        // Places the visible part in proportion. For n = 24 and x from -10 to 29, the box is 40
        // wide with 10 columns outside: left is 6 and the remaining 30 columns fill 18.
        const int32_t left = at(std::max(-int64_t(c.x1), int64_t(0)), bw);
        const int32_t top = at(std::max(-int64_t(c.y1), int64_t(0)), bh);
        // Both roundings can go up: with 23 of 48 columns outside, left is 12 and the visible 25
        // give 13. The minimum keeps the region within the 24 columns.
        SetRegion(&crop, left, top, std::min(n - left, at(iw, bw)), std::min(n - top, at(ih, bh)));
        std::memset(crop.plane[0], 0, size_t(3 * n * n));
        // A thin sliver of picture can round to no pixels at all, which the scaler must not be
        // asked for.
        empty = crop.region_width < 1 || crop.region_height < 1;
    }
    if (empty) {
        // Nothing of the picture inside the box: the network sees black.
        std::memset(crop.plane[0], 0, size_t(3 * n * n));
    } else {
        krvPicture source = detection_;
        // The work picture need not start at its plane's origin, as after a turn, so its own
        // region offset is added.
        SetRegion(&source, detection_.region_x + int32_t(sx), detection_.region_y + int32_t(sy), int32_t(iw),
                  int32_t(ih));
        const bool smaller = crop.region_width < iw && crop.region_height < ih;
        krvIVppAlgoBase* scaler = smaller ? static_cast<krvIVppAlgoBase*>(bilinear_.get()) : upsample_.get();
        if (const krv_result scaled = scaler->Process(&source, &crop); krv_failed(scaled)) return scaled;
    }
    // Back to the whole square, so that the network also gets the black border around a partly
    // visible face.
    SetRegion(&crop, 0, 0, n, n);
    krv_fd_picture_to_input(crop, input, n, n);
    return 0;
}

// ---- faces and trackers

void krvCFaceDetect::ComputeSkipFinestLevel() {
    // The period counts detections and shrinks as the gap grows, which spaces the choices about 60
    // frames apart or less: gap_ 9 gives every 6th detection, gap_ 30 every one.
    const int64_t period = 60 / (gap_ + 1);
    if (period == 0 || detections_ % period != 0) return;
    // Halfway between the face sizes of the two finest levels: for min_face_ 80 the second level
    // stands for 80 / 0.709 = 112.8, and m is 96.4. A single face below m keeps level 0 in use;
    // with no faces it is left out.
    const float m = (float(min_face_) / kPyramidFactor + float(min_face_)) * 0.5f;
    skip_finest_ = 1;
    for (const krvFdFace& f : faces_)
        if ((f.x2 - f.x1) * float(work_width_) < m || (f.y2 - f.y1) * float(work_height_) < m)
            skip_finest_ = 0;
}

// Joins a detection with the running trackers in three steps: judge how far the detection can be
// relied on, restart or advance each tracker, then start trackers for the faces left over. Any
// tracker error ends it before publishing, so the previous result stays.
krv_result krvCFaceDetect::UpdateTrackers(krvPicture* in) {
    if (tracking_ == 0) {
        output_ = faces_;
        PublishFaces(&output_);
        return 0;
    }
    // A face seen on more than two of the last five frames with a good score is stable.
    const size_t n = faces_.size();
    bool stable = false;
    // Frames without a detection were entered as 0, so a stable face needs a detection on three of
    // the five frames, this one included. Several faces at once clear the ring and start the count
    // again.
    float& entry = score_history_[frames_ % 5];
    if (n == 0) {
        entry = 0.0f;
    } else if (n == 1) {
        entry = faces_[0].score;
        stable = std::count_if(std::begin(score_history_), std::end(score_history_),
                               [](float s) { return s > kStableScore; }) > 2;
    } else {
        std::fill(std::begin(score_history_), std::end(score_history_), 0.0f);
    }
    gap_ = std::min(gap_ + kGapStep, kMaxGap);

    std::vector<bool> matched(n, false);
    output_.clear();
    for (auto& t : trackers_) {
        if (!Active(t)) continue;
        krvTrackBox box{};
        t->GetParam(krvCTrack::kGetBox, &box);
        // n stands for no match. The first unclaimed face that overlaps enough is taken, not the
        // best one.
        size_t found = n;
        for (size_t f = 0; f < n && found == n; ++f)
            if (!matched[f] && krv_track_overlap(box, BoxOf(faces_[f], 0)) > kMatchOverlap) found = f;
        // Restarting on the detected box corrects drift and keeps the old id, so the face has the
        // same identity for the user. An unsure match leaves the tracker's own box alone.
        if (found < n && (stable || faces_[found].score > kSureFace)) {
            krvTrackBox restart = BoxOf(faces_[found], box.id);
            t->SetParam(krvCTrack::kParamBox, &restart);
            if (const krv_result init = t->ProcessEx(krvCTrack::kInitialise, in, nullptr); krv_failed(init))
                return init;
        } else if (!already_advanced_) {
            if (const krv_result moved = t->ProcessEx(krvCTrack::kTrack, in, nullptr); krv_failed(moved))
                return moved;
        }
        // Claimed even when the tracker was not restarted, so that the loop below does not start a
        // second tracker on this face.
        if (found < n) matched[found] = true;
        if (Active(t)) output_.push_back(FaceOf(*t));
    }
    for (size_t f = 0; f < n; ++f) {
        if (matched[f]) continue;
        krvFdFace face = faces_[f];
        if (!stable && !(face.score > kSureFace)) {
            gap_ = 0;  // an unsure new face: look again soon
            continue;
        }
        int32_t slot = 0;
        // The first idle slot is taken, whether it is empty or holds a stopped tracker.
        while (slot < kTrackers && Active(trackers_[slot]))
            ++slot;
        // Without a free slot (or memory for a tracker) the face goes out untracked, with id 0.
        if (slot == kTrackers || !MakeTracker(slot)) {
            gap_ = 0;
        } else if (const krv_result started = StartTracker(slot, &face, in); krv_failed(started)) {
            return started;
        }
        output_.push_back(face);
    }
    PublishFaces(&output_);
    return 0;
}

// Reuses the object in the slot if there is one. The error helper is handed over once, when the
// tracker is made.
bool krvCFaceDetect::MakeTracker(int32_t slot) {
    std::unique_ptr<krvCTrack>& t = trackers_[slot];
    if (t != nullptr) return true;
    t.reset(krvCTrack::Create(cpu_flags_));
    if (t == nullptr) return false;
    if (err_help_ != nullptr) t->SetParam(krv_vpp_param::err_help, err_help_);
    return true;
}

// The box must be set before the initialising call, which works from it. The new id is also
// written to the caller's face, which goes into the output list afterwards.
krv_result krvCFaceDetect::StartTracker(int32_t slot, krvFdFace* face, krvPicture* in) {
    face->id = next_face_id_++;
    krvTrackBox box = BoxOf(*face, face->id);
    trackers_[slot]->SetParam(krvCTrack::kParamBox, &box);
    return trackers_[slot]->ProcessEx(krvCTrack::kInitialise, in, nullptr);
}

// Sorts by area, largest first, so that when there are more than kKrvFdMaxFaces the smallest are
// the ones left out. Boxes wholly outside the picture are skipped without using up a place; the
// others may reach past it and are clamped to -1 to 2.
void krvCFaceDetect::PublishFaces(std::vector<krvFdFace>* faces) {
    std::stable_sort(faces->begin(), faces->end(), [](const krvFdFace& a, const krvFdFace& b) {
        return (a.x2 - a.x1) * (a.y2 - a.y1) > (b.x2 - b.x1) * (b.y2 - b.y1);
    });
    int32_t count = 0;
    for (const krvFdFace& f : *faces) {
        if (f.x2 < 0 || f.x1 > 1 || f.y2 < 0 || f.y1 > 1) {
            if (err_help_ != nullptr)
                err_help_->Report(1, "[FD] FD-OverBound, (%.3f,%.3f,%.3f,%.3f)", double(f.x1), double(f.x2),
                                  double(f.y1), double(f.y2));
            continue;
        }
        if (count == kKrvFdMaxFaces) break;
        result_.faces[count++] = {std::max(f.x1, -1.0f), std::max(f.y1, -1.0f), std::min(f.x2, 2.0f),
                                  std::min(f.y2, 2.0f), f.id};
    }
    // Entries from count on may still hold faces of earlier frames, so readers must go by the
    // count.
    result_.count = count;
}

// Runs once, as class 0 means not yet known. The limits bound the network runs of one detection:
// class 1 refines up to 16 proposals and passes on up to 8, while classes 3 and 4 share the
// default of 4 and 2 and the longest interval.
void krvCFaceDetect::ClassifyCpu() {
    if (cpu_class_ != 0) return;
    cpu_class_ = krv_fd_cpu_class(krv_vpp_current_cpu_facts());
    switch (cpu_class_) {
        case 1:
            proposal_limit_ = 16, refine_limit_ = 8, base_interval_us_ = 100000;
            break;
        case 2:
            proposal_limit_ = 8, refine_limit_ = 4, base_interval_us_ = 200000;
            break;
        default:
            proposal_limit_ = 4, refine_limit_ = 2, base_interval_us_ = 300000;
            break;
    }
}

}  // namespace ns_vpp
