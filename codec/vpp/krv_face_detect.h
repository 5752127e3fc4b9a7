// The face detector (method 23). Each picture handed to Process either gets a full
// detection or, between detections, only advances up to five face trackers. A full detection
// is a cascade of three small convolutional networks: a proposal network with a 20 × 20
// window slid over an image pyramid of a work picture whose long side is near 640 pixels, a
// refine network on 24 × 24 crops and an output network on 48 × 48 crops, with box
// regression, squaring and non-maximum suppression between the stages. GetParam 1 reads the
// result: at most 50 face boxes normalised to the input region, each with a track id.
//
// Pacing: with tracking on, the frames between detections only track, the detection gap
// growing by 3 frames per detection up to 30 and falling on a lost, weak, overlapping or
// unsure track; with tracking off, detections are at least the multiplier times a base
// interval apart (by the machine's class), the frames between republishing the last result.
//
// The weights come from the model file (krv_fd_net.h); without a usable one every frame
// fails with 0xfa38fff6 and nothing is published. The detector holds no lock: one thread at
// a time. Its stage jobs run through Run on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_fd_kernels.h"
#include "codec/vpp/krv_fd_net.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"

namespace ns_vpp {

class krvCBilinear;
class krvCUpsample;
class krvCColorSpaceCvt;
class krvCRotate;
class krvCTrack;

// A candidate box of a stage, in inclusive pixel coordinates of the W′ × H′ work picture,
// with its regression as fractions of its width and height.
struct krvFdCandidate {
    float score;
    int32_t x1, y1, x2, y2;
    int32_t area;   // written by the suppression
    int32_t valid;  // non-zero: valid
    float dx1, dy1, dx2, dy2;
};

// A face, normalised to the unrotated input region (0 to 1 inside it).
struct krvFdFace {
    float score;
    float x1, y1, x2, y2;
    int32_t tracked_frames;
    int32_t id;  // 0 for a face published without a tracker
};

// The published record, read by face beautification and the framework's face detector
// node: 50 boxes, then the count at byte 1000. Entries past the count keep older contents.
struct krvFdFaceBox {
    float x1, y1, x2, y2;  // x1, y1 at least −1; x2, y2 at most 2
    int32_t id;
};
inline constexpr int32_t kKrvFdMaxFaces = 50;
struct krvFdResult {
    krvFdFaceBox faces[kKrvFdMaxFaces];
    int32_t count;
};
static_assert(sizeof(krvFdFaceBox) == 20 && sizeof(krvFdResult) == 1004);

// One stage job: the stage (0 proposal, 1 refine, 2 output) and the worker.
struct krvFdJob {
    int32_t stage;
    int32_t worker;
};

// ---- the box helpers, on a list in place

// Moves each valid box's edges by its regression times its width or height (truncated);
// a box left without width or height becomes invalid.
void krv_fd_calibrate_boxes(std::vector<krvFdCandidate>* list);
// Makes each valid box a square of its longer side, about the same centre.
void krv_fd_square_boxes(std::vector<krvFdCandidate>* list);
enum class krv_fd_overlap : int32_t { union_area = 0, smaller_area = 1 };
// Sorts by score, highest first, writes the areas and invalidates each box that overlaps a
// higher valid one by more than `threshold` of the union or of the smaller area.
void krv_fd_nms(std::vector<krvFdCandidate>* list, float threshold, krv_fd_overlap mode);

// The work size of a w × h region and the minimum face in work pixels.
struct krv_fd_work_size {
    int32_t width;
    int32_t height;
    int32_t min_face;
};
krv_fd_work_size krv_fd_choose_work_size(int32_t w, int32_t h);

// The valid candidates of the W′ × H′ work picture as faces of the unrotated input, in
// list order (modes outside 0–3 act as 0).
void krv_fd_to_face_list(const std::vector<krvFdCandidate>& list, int32_t work_width, int32_t work_height,
                         int32_t rotation, std::vector<krvFdFace>* faces);

// The machine's class, 1 (fast) to 4 (slow), from its brand, counts and clock rate.
int32_t krv_fd_cpu_class(const krv_vpp_cpu_facts& facts);

class krvCFaceDetect final : public krvIVppAlgoBase, public ns_util::krvIThreadRoutine {
public:
    static constexpr int32_t kMethodId = 23;
    // SetParam ids (an int32_t each), besides 0x70001 and 0x70002.
    static constexpr int32_t kParamRotation = 0;
    static constexpr int32_t kParamIntervalMultiplier = 4;
    static constexpr int32_t kParamTracking = 5;
    // GetParam id: the krvFdResult.
    static constexpr int32_t kGetResult = 1;
    static constexpr int32_t kMaxLevels = 8;
    static constexpr int32_t kTrackers = 5;
    // The format value the detector refuses.
    static constexpr int32_t kRefusedFormat = 0x100000;

    static krvCFaceDetect* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCFaceDetect(uint32_t cpu_flags);
    ~krvCFaceDetect() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;  // out is not used
    krv_result SetParam(int32_t id, void* value) override;
    krv_result GetParam(int32_t id, void* value) override;
    // One stage for one worker: `job` is a krvFdJob.
    krv_result Run(void* job) override;

    // Releases everything made for a picture size and the model, and restores the defaults;
    // the CPU class, the interval multiplier and the detection gap stay.
    void Reset();

    // ---- the networks

    // Builds the layer tables and fills them from the model file; nothing when filled.
    krv_result LoadModel();
    // Each evaluates one network from maps[0] (its input, sized) into maps[1..], sizing them.
    krv_result RunProposalNet(krvFdFeatureMap* maps);
    krv_result RunRefineNet(krvFdFeatureMap* maps);
    krv_result RunOutputNet(krvFdFeatureMap* maps);
    // One layer, through the kernel table.
    void ConvFirst(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out);
    void ConvDepthwise(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out);
    void ConvPointwise(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out);
    void FullyConnected(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out);

    // ---- steps, reachable for tests

    // The check of candidate boxes against the work picture (traces and invalidates boxes
    // off it, orders the others' corners).
    void CheckBoxes(std::vector<krvFdCandidate>* list);
    // The candidate's box cut from the detection picture into the N × N crop picture
    // (N 24 or 48), then into that network's input.
    krv_result CropCandidate(const krvFdCandidate& candidate, int32_t n);
    // Writes the largest faces of `faces` (sorted here) into the result.
    void PublishFaces(std::vector<krvFdFace>* faces);

    // ---- state, for tests and tools

    const krv_fd_kernels& Kernels() const { return kernels_; }
    const krvFdLayer* Layers(int32_t network) const;  // 0 proposal, 1 refine, 2 output; null before LoadModel
    int32_t LevelCount() const { return level_count_; }
    float Level(int32_t k) const { return scales_[k]; }
    int32_t WorkWidth() const { return work_width_; }  // W′ and H′
    int32_t WorkHeight() const { return work_height_; }
    int32_t MinFace() const { return min_face_; }
    bool TrackingOn() const { return tracking_ != 0; }
    int32_t CpuClass() const { return cpu_class_; }
    int32_t ProposalLimit() const { return proposal_limit_; }
    int32_t RefineLimit() const { return refine_limit_; }
    int32_t DetectionGap() const { return gap_; }
    int64_t FrameCount() const { return frames_; }
    int64_t DetectionCount() const { return detections_; }
    bool SkipsFinestLevel() const { return skip_finest_ != 0; }
    const std::vector<krvFdCandidate>& ProposalList() const { return proposals_; }
    const std::vector<krvFdCandidate>& RefineList() const { return refined_; }
    const std::vector<krvFdCandidate>& FinalList() const { return final_; }
    const std::vector<krvFdFace>& FaceList() const { return faces_; }
    const krvPicture& DetectionPicture() const { return detection_; }
    const krvPicture& CropPicture(int32_t n) const { return n == 24 ? crop24_ : crop48_; }
    krvFdFeatureMap* RefineMaps() { return refine_maps_; }
    krvFdFeatureMap* OutputMaps() { return output_maps_; }
    krvCTrack* Tracker(int32_t slot) const { return trackers_[slot].get(); }

private:
    struct network {
        const krv_fd_layer_shape* shapes;
        int32_t count;
        krvFdLayer* layers;
    };

    bool TrackBetweenDetections(krvPicture* in, int64_t now, krv_result* error);
    krv_result SetupForSize(const krvPicture& in);
    krv_result SetupMaps();
    krv_result SetupPictures(const krvPicture& in);
    krv_result PreparePicture(krvPicture* in);
    krv_result Downscale(const krvPicture& from);
    krv_result ToPlanarRgb(const krvPicture& from);
    krv_result Rotate(const krvPicture& from);
    krv_result RunStage(int32_t stage);
    krv_result RunProposalStage();
    krv_result RunRefineStage();
    krv_result RunOutputStage();
    krv_result ProposeLevel(int32_t k);
    void ComputeSkipFinestLevel();
    krv_result UpdateTrackers(krvPicture* in);
    bool MakeTracker(int32_t slot);
    krv_result StartTracker(int32_t slot, krvFdFace* face, krvPicture* in);
    void ClassifyCpu();
    krv_result RunNetwork(const network& net, krvFdFeatureMap* maps, int32_t evaluated);
    network Network(int32_t index);
    void ReleaseBuffers();

    // Identity and services.
    uint32_t cpu_flags_;
    ns_util::krvCThreadMgrWrapper thread_mgr_;
    ns_util::krvCErrHelp* err_help_ = nullptr;  // not owned; may be null
    uint64_t (*clock_us_)();
    krv_fd_kernels kernels_;

    // Parameters.
    int32_t rotation_ = 0;
    int32_t multiplier_ = 1;
    int32_t tracking_ = 1;

    // Pace.
    int32_t cpu_class_ = 0;  // 0 until classified
    int32_t proposal_limit_ = 16;
    int32_t refine_limit_ = 8;
    int64_t base_interval_us_ = 300000;
    int64_t interval_us_ = 300000;
    int32_t gap_ = 0;

    // Counters and times.
    int64_t frames_ = 0;
    int64_t detections_ = 0;
    int64_t last_detection_us_ = 0;
    int64_t last_detection_frame_ = 0;

    // Geometry.
    int32_t setup_width_ = -1;
    int32_t setup_height_ = -1;
    int32_t setup_rotation_ = 0;
    int32_t unrotated_width_ = 0;  // the work size before rotation
    int32_t unrotated_height_ = 0;
    int32_t work_width_ = 0;  // W′ × H′
    int32_t work_height_ = 0;
    int32_t min_face_ = 80;
    int32_t level_count_ = 0;
    float scales_[kMaxLevels] = {};

    // Networks.
    krvFdLayer proposal_layers_[kKrvFdProposalLayerCount];
    krvFdLayer refine_layers_[kKrvFdRefineLayerCount];
    krvFdLayer output_layers_[kKrvFdOutputLayerCount];
    bool model_loaded_ = false;
    krvFdFeatureMap level_maps_[kMaxLevels][kKrvFdProposalLayerCount + 1];
    krvFdFeatureMap refine_maps_[kKrvFdRefineLayerCount + 1];
    krvFdFeatureMap output_maps_[kKrvFdOutputLayerCount + 1];

    // Pictures and helpers.
    krvPicture downscaled_{};
    krvPicture planar_{};
    krvPicture rotated_{};
    krvPicture levels_[kMaxLevels]{};
    krvPicture crop24_{};
    krvPicture crop48_{};
    krvPicture detection_{};  // the picture the networks see: one of the above
    uint8_t* downscaled_block_ = nullptr;
    uint8_t* planar_block_ = nullptr;
    uint8_t* rotated_block_ = nullptr;
    uint8_t* level_blocks_[kMaxLevels] = {};
    uint8_t* crop_block_ = nullptr;
    int64_t downscaled_bytes_ = 0;
    int64_t planar_bytes_ = 0;
    int64_t rotated_bytes_ = 0;
    int64_t level_bytes_[kMaxLevels] = {};
    std::unique_ptr<krvCBilinear> bilinear_;
    std::unique_ptr<krvCUpsample> upsample_;
    std::unique_ptr<krvCColorSpaceCvt> converter_;
    std::unique_ptr<krvCRotate> rotator_;

    // Candidate lists.
    std::vector<krvFdCandidate> level_lists_[kMaxLevels];
    std::vector<krvFdCandidate> proposals_;
    std::vector<krvFdCandidate> refined_;
    std::vector<krvFdCandidate> final_;
    std::vector<krvFdFace> faces_;   // of the last full detection
    std::vector<krvFdFace> output_;  // the list published last
    krvFdResult result_{};

    // Tracking.
    std::unique_ptr<krvCTrack> trackers_[kTrackers];
    int32_t next_face_id_ = 0;
    int32_t already_advanced_ = 0;
    float score_history_[5] = {};
    int32_t skip_finest_ = 0;
};

}  // namespace ns_vpp
