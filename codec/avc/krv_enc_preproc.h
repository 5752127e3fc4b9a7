// The encoder's pre-processing: turns each input frame into the picture a layer encodes.
// Per frame and pass it plans an ordered list of steps from the tool switches of the encode
// configuration (colour conversion and adaption, rotation, crop, content detection, down- or
// up-scaling, denoise, sharpen, padding, scroll and scene-change detection), then runs them:
// most through the pre-processing library, the crop, pad and copy steps and the two detectors
// itself, keeping the region-of-interest records in step with the picture's geometry.
//
// Picture steps are chained: the newest writes the caller's picture, and each earlier one
// writes a scratch picture of its position that the next step reads. Detector steps work in
// place on the picture current at their position.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/krv_content_detect.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_scene_change.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/util/krv_vpp_loader.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_avc {

class krvCEncTestControl;

namespace krv_preproc_rc {
inline constexpr krv_result no_library = 0xffaaffbc;  // constructor
inline constexpr krv_result no_memory = 0xffa9ffee;     // Create
inline constexpr krv_result no_companion = 0xffa8ffbf;  // CreateCompanion without an existing one
inline constexpr krv_result shared_no_loader = 0xff59ffbf;
inline constexpr krv_result shared_no_library = 0xff57ffbf;
inline constexpr krv_result pool_refused = 0xff46fff5;
inline constexpr krv_result process_no_loader = 0xff3fffbf;
inline constexpr krv_result process_no_sequence = 0xff3efff5;
inline constexpr krv_result bad_pass = 0xfef5ffc0;
inline constexpr krv_result pad_too_small = 0xfe38ffbd;
inline constexpr krv_result crop_outside = 0xfdeaffbd;
inline constexpr krv_result content_no_position = 0xfc69fff5;
inline constexpr krv_result scroll_no_position = 0xfc4ffff5;
inline constexpr krv_result scene_no_position = 0xfc35fff5;
inline constexpr krv_result rebuild_content_no_position = 0xfb4bfff5;
inline constexpr krv_result layer_scene_no_position = 0xfaa8fff5;
inline constexpr krv_result run_no_loader = 0xf91bffbf;
inline constexpr krv_result run_no_library = 0xf919ffbf;
inline constexpr krv_result content_not_in_place = 0xf883fff5;
inline constexpr krv_result content_not_made = 0xf87effee;
inline constexpr krv_result scroll_not_in_place = 0xf7f4fff5;
inline constexpr krv_result scene_not_in_place = 0xf7d7fff5;
inline constexpr krv_result scene_not_made = 0xf7d2ffee;
inline constexpr krv_result convert_no_loader = 0xf756ffbf;
inline constexpr krv_result convert_no_library = 0xf754ffbf;
inline constexpr krv_result reference_bad_format = 0xfdcdffbb;
inline constexpr krv_result reference_too_small = 0xfdcaffbd;
inline constexpr krv_result too_many_steps = 0xfc20ffbd;
}  // namespace krv_preproc_rc

// Step ids of the runner's own steps (the others are method ids of the library).
namespace krv_preproc_step {
inline constexpr int32_t none = 0;
inline constexpr int32_t colour_convert = 1;
inline constexpr int32_t rotate = 2;
inline constexpr int32_t scale = 3;
inline constexpr int32_t denoise = 4;
inline constexpr int32_t upscale = 5;
inline constexpr int32_t scroll_detect = 6;
inline constexpr int32_t sharpen = 10;
inline constexpr int32_t colour_adapt = 13;
inline constexpr int32_t downsample = 17;
inline constexpr int32_t quarter_nearest = 27;
inline constexpr int32_t roi_output = 26;
inline constexpr int32_t crop_copy = 0x80001;
inline constexpr int32_t crop_or_pad = 0x80002;
inline constexpr int32_t pad_only = 0x80003;
inline constexpr int32_t content_detect = krvCContentDetect::kMethodId;
inline constexpr int32_t scene_change = krvCSceneChangeDetect::kMethodId;
}  // namespace krv_preproc_step

struct krvRect {
    int32_t x, y, width, height;
};

// A rectangle of the region-of-interest table, in relative coordinates 0..1.
struct krvRoiRect {
    float x0, y0, x1, y1;
};
struct krvRoiTable {
    int32_t count;
    krvRoiRect rects[62];
};

// The region-of-interest records that follow the picture through the steps: the descriptor
// rectangle, the changed-region list (also what colour conversion 1, content and scroll
// detection look at), its flags, and the relative rectangle table.
struct krvRoiRecords {
    krvRect descriptor;
    krvContentRegions regions;  // rects: x, y, width, height
    int32_t* region_flags;
    krvRoiTable table;
};

// The frame's region-of-interest output record: what the library's region method 26 is given.
struct krvRoiFrameRecord {
    int32_t type;  // 0, 1 or 2
    int32_t disabled;
    ns_util::krvPicture picture;
};

// One input frame: its picture (the region is the crop rectangle) and its rotation.
struct krvPreprocFrame {
    ns_util::krvPicture picture;
    int32_t rotation;  // quarter turns clockwise
};

// One planned step.
struct krvPreprocStep {
    ns_util::krvPicture in;
    ns_util::krvPicture out;
    ns_util::krvPicture aux;  // a detector's reference, or all zero
    int32_t id;
};

// What the encode session points the pre-processing at before each frame (not owned).
struct krvPreprocSession {
    krvRoiRecords* roi_source = nullptr;
    krvRoiRecords* layer_roi = nullptr;  // the layer's copy (pass 2 follows it)
    const krvRoiFrameRecord* frame_roi = nullptr;
    krvSeqPreprocConfig* seq = nullptr;
    krvLayerEncodeConfig* layer = nullptr;
    uint32_t* step_mask[2] = {};  // pass 1, pass 0
    ns_util::krvPicture* previous[3] = {};
    int32_t* rebuild = nullptr;
    // The test control's word of the layer: in test mode it permits the down-sampler.
    const int32_t* test_layer = nullptr;
};

class krvCEncPreprocess : public ns_util::krv_aligned_object {
public:
    static constexpr int kMaxSteps = 8;

    // *code = krv_preproc_rc::no_library when the library cannot be made (the object is
    // usable for planning only).
    krvCEncPreprocess(uintptr_t owner, krv_result* code, const krvDecoderInitParam* init,
                      krvCEncTestControl* test_control);
    ~krvCEncPreprocess();
    krvCEncPreprocess(const krvCEncPreprocess&) = delete;
    // The pre-processing of an encoder instance; null with *code when the constructor
    // reports an error.
    static std::unique_ptr<krvCEncPreprocess> Create(uintptr_t owner, const krvDecoderInitParam* init,
                                                     krvCEncTestControl* test_control, krv_result* code);
    // A second pre-processing with `existing`'s parameters and test control (owner 0): the
    // new one's instance word becomes 2 and the existing one's 1.
    static std::unique_ptr<krvCEncPreprocess> CreateCompanion(krvCEncPreprocess* existing, krv_result* code);
    krvCEncPreprocess& operator=(const krvCEncPreprocess&) = delete;

    // Back to the state after construction; the library, owner and test control stay.
    void Reset();
    krv_result SetSharedValue(int32_t value);
    krv_result ShareThreadPool(ns_util::krvCThreadMgrWrapper* pool);

    void SetSession(const krvPreprocSession& session) { session_ = session; }
    void SetModes(int32_t encode_mode, int32_t usage, int32_t level) {
        encode_mode_ = encode_mode, usage_ = usage, level_ = level;
    }
    void SetPass(int32_t pass) { pass_ = pass; }
    void SetThreadCount(int32_t threads) { thread_count_ = threads; }
    void SetDownsamplerPermitted(int32_t permitted) { downsampler_permitted_ = permitted; }
    // 0 for a lone instance, 1 and 2 for a pair made by CreateCompanion; the encoder clears
    // it before each new session.
    int32_t instance_word() const { return instance_word_; }
    void SetInstanceWord(int32_t word) { instance_word_ = word; }
    int32_t test_mode() const { return test_mode_; }
    void SetTestMode(int32_t on) { test_mode_ = on; }
    ns_util::krvCVppLoader* loader() const { return loader_.get(); }

    // Plans the pass's steps and runs them into `output`.
    krv_result Process(ns_util::krvPicture* output, const krvPreprocFrame* frame);
    // The analysis of a frame that is not coded: the head of the plan up to content
    // detection, into a working picture of its own. The detector's classes of the frame's
    // changed regions and the changed-region colour conversion stay current for the next
    // coded frame; no picture of the layer and no region-of-interest output is made.
    krv_result Analyse(const krvPreprocFrame* frame);
    void GetStepIds(int32_t* count, int32_t* ids) const;
    const krvPreprocStep& step(int i) const { return steps_[i]; }
    krvPreprocStep& step(int i) { return steps_[i]; }
    int32_t step_count() const { return step_count_; }
    // What the last pass 1 wrote: the largest layer's picture the layers start from.
    const ns_util::krvPicture& base_picture() const { return base_; }
    int32_t content_flag() const { return content_flag_; }
    // The scroll detection's result word of each changed region of the last frame it ran:
    // two int16, 0 and the rows the region's content moved up.
    const std::vector<int32_t>& scroll_results() const { return scroll_results_; }
    int32_t content_skipped() const { return content_skipped_; }
    uintptr_t owner() const { return owner_; }
    krvCEncTestControl* test_control() const { return test_control_; }
    krvCContentDetect* content_detector() const { return content_.get(); }
    krvCSceneChangeDetect* scene_detector() const { return scene_.get(); }

    // Library colour conversion of input into output.
    krv_result ConvertColour(ns_util::krvPicture* output, ns_util::krvPicture* input);
    // Runs the planned steps.
    krv_result RunSteps();

private:
    struct plan;

    void StartPlan(plan& s, ns_util::krvPicture* output, const krvPreprocFrame* frame);
    bool DownsamplerPermitted() const;
    krv_result PlanFull(plan& s, uint32_t* mask, bool base);
    krv_result PlanRebuild(plan& s, uint32_t* mask);
    krv_result PlanLayer(plan& s, uint32_t* mask);
    void PlanHead(plan& s, uint32_t* mask);
    krv_result AddPicture(plan& s, int32_t id, ns_util::krv_size out_size);
    void AddDetector(plan& s, int32_t id);
    int ScaleMethod(ns_util::krv_size in, ns_util::krv_size out) const;
    krv_result FillContentAux(plan& s, krv_result missing);
    krv_result FillScrollAux(plan& s);
    krv_result SetSceneChangeInput(plan& s, krv_result missing);
    int FindStep(int32_t id) const;

    krv_result RunColourConvert(krvPreprocStep& st);
    krv_result RunContent(krvPreprocStep& st);
    krv_result RunScene(krvPreprocStep& st);
    krv_result RunScroll(krvPreprocStep& st);
    krv_result RunRoiOutput();
    krvRoiRecords* FollowedRoi() const;
    int32_t FollowedScale() const;
    krvIVpp* Library() const;

    krvDecoderInitParam init_ = {};
    uintptr_t owner_;
    krvCEncTestControl* test_control_;
    krvPreprocStep steps_[kMaxSteps] = {};
    int32_t step_count_ = 0;
    ns_util::krvPicture scratch_[kMaxSteps] = {};
    ns_util::krvPicture base_ = {};
    std::unique_ptr<krvCContentDetect> content_;
    std::unique_ptr<krvCSceneChangeDetect> scene_;
    int32_t encode_mode_ = 0, usage_ = 2, level_ = 2;
    std::unique_ptr<ns_util::krvCVppLoader> loader_;
    krvPreprocSession session_;
    int32_t shared_value_ = 0;
    int32_t pass_ = 0;
    int32_t rotation_ = 0;
    int32_t thread_count_ = -1;
    int32_t content_skipped_ = 0;
    int32_t content_on_source_ = 0;
    int32_t content_flag_ = 0;
    bool analysing_ = false;  // Analyse is running the steps
    // Working pictures: the colour-conversion target, two detection and two scene-change ones.
    ns_util::krvPicture convert_ = {};
    ns_util::krvPicture detect_[2] = {};
    ns_util::krvPicture scene_pic_[2] = {};
    ns_util::krvPicture analysis_ = {};  // what Analyse's picture steps write
    std::vector<int32_t> scroll_results_;
    ns_vpp::krvVppSideRegion side_[kMaxSteps] = {};  // the scaled outputs' regions, for the library
    ns_vpp::krvVppSideRegion reduced_side_ = {};
    int32_t downsampler_permitted_ = 1;
    int32_t instance_word_ = 0;
    int32_t test_mode_ = 0;
    ns_util::krvCThreadMgrWrapper* pool_ = nullptr;
};

// ---- geometry of the steps

// Quarter turns t (1, 2, 3) of a rectangle inside a size; quarter turns 1 and 3 swap the size.
void krvRotateRect(int t, ns_util::krv_size* size, krvRect* rect);
void krvRotateRoiRecords(int t, int width, int height, krvRoiRecords* records);
// Every rectangle scaled by the 16.16 factor s, widths and heights limited to the size.
void krvScaleRoiRecords(int32_t s, int width, int height, krvRoiRecords* records);
// Moved as a picture centred from the source size into the target size.
void krvOffsetRoiRecords(ns_util::krv_size source, ns_util::krv_size target, krvRoiRecords* records);
// The source region centred in the target region, borders 0 (luma) and 128 (chroma).
krv_result krvPadCopyPicture(const ns_util::krvPicture& source, ns_util::krvPicture* target);
void krvPadCopyPlane(const uint8_t* source, int source_stride, int width, int height, uint8_t* target,
                     int target_stride, int target_width, int target_height, int left, int top, uint8_t fill);
// The picture becomes a view of the rectangle.
krv_result krvCropPictureView(ns_util::krvPicture* picture, const krvRect& rect);
int krvRectsDiffer(const krvRect& a, const krvRect& b);
int32_t krvRoundHalfAway(double x);
// With sizes rounded up to 16: 0 equal, -1 a is smaller in area, else 1.
int krvCompareAlignedSizes(ns_util::krv_size a, ns_util::krv_size b);

}  // namespace ns_avc
