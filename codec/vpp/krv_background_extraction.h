// The background extraction (method 14): separates a person from a solid or a general
// backdrop, puts a replacement picture or colour behind the person and, on request, hands the
// foreground mask out. Before it processes frames the caller teaches it the backdrop, by a
// colour or from a reference picture with a point on the backdrop.
//
// A frame is described on a grid of 16 × 16 blocks: each block gets its mean colour (two
// 4:1 box reductions), how much its colour varies over five samples, and whether it is
// textured; flat blocks of nearly one colour are then joined into colour regions, runs of
// textured blocks into textured regions. The later stages decide on those regions and
// blocks.
//
// Size-dependent buffers follow the 16-aligned input size and are reallocated only when it
// changes; lookup tables are built once. Block statistics run on up to four slices of whole
// block rows on the library's worker pool (eight in a learning before the first frame), the
// calling thread waiting for all of them. A picture that yields one thread — 640 × 368 in
// whole blocks or smaller — turns threading off for the object's life.
//
// Parameters (SetParam; the value points to the data, a null value is refused except for
// 255): 0 the replacement picture (krvPicture), 1 the backdrop by colour (BackdropColour), 2,
// 3 and 5 the backdrop learned from a reference picture (krvPicture with a
// krvVppBackgroundQuery of tag 16: the point in, the learned BackdropColour out), 4 the
// rotation code (int32_t 0..3), 8 the caller's mask picture (krvPicture, format 3328), 9 the
// fill colour (three bytes R, G, B), 254 the GPU request (int32_t), 255 the OpenCL platform
// (the value itself, null switches the GPU request off), 0x70001 the instance's pool wrapper,
// 0x70002 its error reporter.
//
// A frame of Process runs the solid-backdrop flow (find the key region, classify every region
// against the key, track the key model) or the general flow (find the backdrop region, its
// colour clusters and the regions' labels), then the mask and the composition into the I420
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_bg_region.h"
#include "codec/vpp/krv_bgx_kernels.h"
#include "codec/vpp/krv_value_track.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/rhq_background.h"

class rhqPlatform;

namespace ns_vpp {

class krvCColorSpaceCvt;
class krvCRotate;
class krvCBilinear;
class krvCUpSampleBilinear;

// Objects of the library made in codec memory, so that a failed (or an injected) allocation
// gives a null object, and freed the same way.
struct krv_aligned_delete {
    template <class T>
    void operator()(T* object) const {
        object->~T();
        ns_util::krv_aligned_free(object);
    }
};
template <class T>
using krv_aligned_unique = std::unique_ptr<T, krv_aligned_delete>;
template <class T, class... Args>
krv_aligned_unique<T> krv_aligned_make(Args&&... args) {
    static_assert(alignof(T) <= ns_util::kKrvAlignment);
    void* block = ns_util::krv_aligned_malloc(sizeof(T), 0, 0);
    if (block == nullptr) return nullptr;
    return krv_aligned_unique<T>(new (block) T(std::forward<Args>(args)...));
}

// Directions of a block's neighbour links. A link that would leave the grid points back at
// the block itself; a diagonal combines the steps that exist.
enum krv_bg_link : int32_t {
    kBgLeft = 0,
    kBgRight = 1,
    kBgUp = 2,
    kBgDown = 3,
    kBgUpLeft = 4,
    kBgDownRight = 5,
    kBgDownLeft = 6,
    kBgUpRight = 7,
};

// Edge flags of a block: the neighbour that way is textured or in another region.
inline constexpr uint8_t kBgEdgeLeft = 1;
inline constexpr uint8_t kBgEdgeRight = 2;
inline constexpr uint8_t kBgEdgeUp = 4;
inline constexpr uint8_t kBgEdgeDown = 8;

// Block classes.
inline constexpr uint8_t kBgClassBackdrop = 0;
inline constexpr uint8_t kBgClassForeground = 1;
inline constexpr uint8_t kBgClassMixed = 2;

// One 16 × 16 block of the grid.
struct krvBgBlock {
    uint16_t regionIndex;  // in the first region list; kBgNoRegion = none
    uint8_t edgeFlags;     // kBgEdge*, set by the flat-region growth
    uint8_t textured;
    int16_t column, row;
    uint16_t lumaVariation;    // largest luma difference among the five samples
    uint16_t chromaVariation;  // largest squared chroma difference among them
    uint8_t* input[3];         // top-left pixel in the current converted input planes R, G, B
    uint8_t* replacement[3];   // the block in the replacement picture's Y, U, V
    uint8_t meanR, meanG, meanB;
    uint32_t secondRegionIndex;  // in the second region list; kBgNoRegion = none
    uint16_t hue;                // of the mean colour
    uint8_t chroma;
    uint8_t luma;               // block rule
    krvBgBlock* neighbours[8];  // by krv_bg_link
    // Per-frame work of the mask stages.
    uint8_t* frameInput[2][3];  // the block in both full-resolution frames; `input` is one
    uint8_t blockClass;         // kBgClass*
    uint8_t previousClass;      // at the start of the frame
    int32_t mostlyBackdrop;
    int32_t temporalDone;
    // ---- the mask and the output: keying, refinement, temporal smoothing, composition
    int32_t quarterOffset;  // of the block's first sample in every quarter plane
    uint8_t* keyedAlpha;    // the block's 4 × 4 samples in the keyed quarter alpha plane
    uint8_t* refinedAlpha;  // in the current frame's alpha plane of the five-frame ring
    uint8_t* guidedAlpha;   // in the whole-frame guided filter's plane (solid backdrops)
    uint8_t* spillAlpha;    // in the spill plane (solid backdrops)
    uint8_t* maskBlock;     // top-left byte in the full-size mask
    int32_t lowCount;       // keyed samples below 16; 256 for a uniform backdrop block
    uint8_t uniform;        // decided from its region without keying
    uint8_t regionClass;    // the region's label limited to 2
    uint8_t edgeCodes[4];   // left, right, top, bottom (krv_bgx_edge_class)
    uint8_t guidedCodes[4];
    uint8_t composedClass;  // the class it was last composed with; 2 at the start
    int32_t guidedApplied;  // the whole-frame guided coefficients were applied this frame
};

using krvBgBlockList = std::vector<krvBgBlock*>;
// The object owns the records of its region lists and of its colour clusters.
using krvBgRegionList = std::vector<std::unique_ptr<krvBgRegion>>;
using krvBgClusterList = std::vector<std::unique_ptr<krvBgColourCluster>>;

// The model of a general backdrop: one colour with tolerances, learned from the colour
// regions of a picture and smoothed from frame to frame. Luma differences are signed (region
// − backdrop), chroma differences squared, as the colour measures give them.
struct krvBgGeneralModel {
    uint8_t colour[3];  // backdrop colour R, G, B: (sum + count / 2) / count
    int32_t sum[3];
    uint32_t count;           // blocks
    int32_t lumaThreshold;    // T_L: block-weighted mean of the luma differences above 48
    int32_t lumaCut;          // 80: a larger luma difference makes a foreground colour
    int32_t chromaThreshold;  // T_C, 20..50: a larger chroma distance does too
    int32_t largestLuma;      // over the regions: the largest |luma difference|
    int32_t largestChroma;    // and the largest squared chroma difference
    // The spread of the background blocks around the colour.
    int32_t chromaRadius;  // (√(largest squared chroma difference) + 4)²
    int32_t upperDeviation, lowerDeviation;
    uint8_t meanLumaDeviation, meanChromaDistance;
    int16_t meanDrop, meanRise;  // of the negative and of the positive luma differences
    // Running means of the lower and upper deviation and of √(chroma radius) − 4.
    int32_t smoothedLower, smoothedUpper, smoothedChroma;
    int32_t sumLower, sumUpper, sumChroma;
    int32_t updates;
    int32_t totalCount, totalSum[3];  // the backdrop's blocks and sums over the updates
    uint8_t tracked[3];               // the colour trackers' means
    int32_t luma;                     // (R + G + B + 1) / 3 of the colour
    // Colours a new frame's backdrop region is looked for by.
    uint8_t stable[3];
    uint8_t reference[3];
    uint8_t referenceSmallest, referenceLargest;  // channel indices of the reference colour
};

// ---- a solid backdrop's key statistics: what the classification against the key measures
// of the background regions, and what the stages after it read.
struct krvBgKeyStats {
    uint8_t colour[3];  // the key colour, the rounded mean of the background
    uint32_t count;     // its blocks
    int32_t sum[3];
    int32_t hue, chroma, luma, purity;
    int32_t darkSpan;     // luma − smallest channel
    int32_t brightBound;  // luma + 255 − largest channel
    int32_t gamutLuma;    // T(key hue), hue 360 read as 359
    // The largest hue distance of a background region above (side 0) and below the key hue,
    // -1 for none, and the region with it.
    int32_t spreadAbove, spreadBelow;
    krvBgRegion *spreadAboveRegion, *spreadBelowRegion;
    // Per luma band (0 darker than the dark span, 1 up to the bright bound, 2 brighter):
    // background regions at the extremes, and the most saturated foreground region inside
    // the hue spread. Null for none.
    krvBgRegion* darkest[3];
    krvBgRegion* brightest[3];
    krvBgRegion* leastSaturated[3];
    krvBgRegion* mostSaturatedForeground[3];
    int32_t windowAbove, windowBelow;  // degrees either side of the key hue
    uint16_t hueHist[361];             // background blocks per hue (360 grey)
    uint32_t hueHistExtra;             // cleared with it
    // The regions below the widest luma gap of the dark and bright candidates, null for none.
    krvBgRegion *darkCut, *brightCut;
};

// ---- a solid backdrop's key model: the frame's key measures, the two chroma bands (0 the
// samples brighter than the frame luma, 1 the darker ones), the hue-limit distances, the
// outline tables around the key point and the running key history.
struct krvBgChromaBand {
    int32_t upper, lower;      // smoothed chroma bounds
    int32_t cap1, cap2;        // off-key caps, 0 for none
    int32_t midHigh, midLow;   // thresholds between the bounds
    int32_t lumaLimit[2];      // inner, outer; at most 1023
};
// Distances from the key hue, in this order.
enum krv_bg_limit : int32_t { kBgInnerUpper = 0, kBgInnerLower = 1, kBgOuterUpper = 2, kBgOuterLower = 3 };
struct krvBgKeyModel {
    // The frame key: hue, luma ((R + G + B) × 341 + 512) >> 10, chroma (a third, rounded),
    // the key colour's largest and smallest channel index.
    int32_t hue, luma, chroma, largest, smallest;
    krvBgChromaBand band[2];
    int32_t distance[2][4];           // per band copy, by krv_bg_limit
    int32_t greyBright, greyDark;     // distances to grey (65535: none)
    // Outline tables per band: entry θ the distance from the key point to the outline in
    // direction θ (counted like hues; bytes wrap).
    uint8_t inner[2][360], outer[2][360];
    // What the sample steps measure.
    int32_t sampleCount;
    int32_t lumaTop, lumaBottom;
    int32_t strongLuma[2], strongChroma[2], strongHue[2];  // bright, dark
    // The per-frame sample tables: chroma histograms per side (reused by three steps), the
    // backdrop hue histogram with its copy in 360..719, the backdrop luma histogram.
    uint16_t chromaHist[2][210];
    uint16_t hueHist[720];
    uint16_t lumaHist[256];
    // The hue histograms of the hue limits beside the backdrop's: foreground sample hues,
    // mixed-sample hues, hues of sampled block pixels outside the previous inner limits; the
    // backdrop's hues per third of the hue circle.
    uint16_t hueF[360], hueS1[360], hueS2[360];
    uint16_t hueT[360];  // backdrop + foreground + mixed per bin
    int32_t sectors[3];
    int32_t limit[4];  // the hue limits (0..359), by krv_bg_limit
    bool ready;     // the boundary table is built
    bool keyFrame;  // a key was found in the last frame
    bool jump;      // the key moved too far to smooth
    // Key history.
    int32_t historyCount, historySum[3];
    int32_t updates;
    uint8_t smoothed[3], last[3];
    int32_t lastLuma;
    krvVote32 votes[3];
    // Hue stability of the kernel parameters.
    int32_t stableOnes, stableCount, stableLastHue, stableResult;
    uint32_t stableBits;
    uint32_t kernelParams[7];
};

// 4096 × cos(i°) and 4096 × sin(i°) rounded, i = 0..359; the sine's entries 0 and 180 are 1
// so that it can divide.
const int16_t* krv_bg_int_cos_table();
const int16_t* krv_bg_int_sin_table();
// cos(i°), sin(i°) in single precision, i = 0..359.
const float* krv_bg_cos_table();
const float* krv_bg_sin_table();
// Per hue, four signed bytes B, G, R, 0: 128 × the unit direction of that hue in the chroma
// plane (hue 60 points at red).
const int8_t* krv_bg_direction_table();
// The band of the hue limits' band table holding `hue`: [21, 90], [91, 120], [121, 240],
// [241, 320] and the wrap band 321..20 (index 4, width 60).
krv_bg_hue_band krv_bg_key_hue_band(int32_t hue);
// The sum of bins over [from, to) going up (direction > 0) or (to, from] going down, hues
// wrapping; 0 for an empty range.
int32_t krv_bg_sum_hue_range(const uint16_t* bins, int32_t from, int32_t to, int32_t direction);
// The lowest well-populated chroma below `a` of a chroma histogram (210 bins): the first
// non-empty bin when it holds more than 3, else the next non-empty one; at most a − 1.
int32_t krv_bg_chroma_edge(const uint16_t* bins, int32_t a);
// `v` clamped to the tracker's last limit ± the step its history allows within `margin`.
int32_t krv_track_bound(const krvValueTrack& tracker, int32_t v, int32_t margin);

// The clusters nearest to a colour, blend-line clusters left out: by chroma (ties by luma)
// and by luma (ties by chroma), with the colour's differences to each. Index -1: none.
struct krv_bg_nearest {
    int32_t byChroma, chromaLuma, chromaChroma;
    int32_t byLuma, lumaLuma, lumaChroma;
};

// Describes an I420 picture of width × height in one buffer: luma rows `stride` apart, `rows`
// of them before the chroma planes, chroma at half the stride.
void krv_bg_describe_i420(krvPicture* p, uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          int32_t rows);

// The largest rectangle of the aspect W : H centred in a w × h picture, every value cleared
// to even; aspects within 0.01 of each other give the whole picture. All sizes above 0.
krvBgRect krv_fit_aspect_rect(int32_t w, int32_t h, int32_t target_w, int32_t target_h);

// The record a pool worker's Run receives: one slice of one stage.
enum krv_bg_job : uint8_t {
    kBgJobBlockStats = 0,
    kBgJobKeyBlocks = 1,
    kBgJobCompose = 2,
    kBgJobRefine = 3,
    kBgJobTemporal = 4,
};
// What the GPU block classification is told of the backdrop model: whether it is a solid
// backdrop (matted through the hue-rows table) or a general one, the smoothed luma
// deviations and chroma tolerance (taken as 16-bit numbers), the backdrop colour R, G, B and
// the reference colour's largest channel (0 R, 1 G, 2 B).
struct krvBgGpuModel {
    bool solid;
    int32_t lower_deviation;
    int32_t upper_deviation;
    int32_t chroma_tolerance;
    uint8_t backdrop[3];
    int32_t largest_channel;
};

// The GPU block classification's parameter record of a model; `sqrt10` the rounded square
// roots of 0 … 2^20 − 1.
ns_rhq::rhqBgxParamSet krv_bg_gpu_block_record(const krvBgGpuModel& model, const uint16_t* sqrt10);

// The colour model of a backdrop (`BackdropColour`, parameter 1) is in krv_vpp_side.h,
// shared with the framework that sends it.

// The region-of-interest block a tag-28 side record's `mask` points at, as the framework fills
// it: the region of the replacement picture this frame shows (x, y, width, height, all
// even), the caller's mask for it (width, height, stride, its plane), and a state word the
// extraction sets to kBgRoiTaken once it has read the block.
struct krvBgRoiBlock {
    int32_t x, y, width, height;
    int32_t maskWidth, maskHeight, maskStride;
    int32_t state;
    uint8_t* mask;
};
inline constexpr int32_t kBgRoiTaken = 2;
// It is the mask description under another name: the state word is its reserved word.
static_assert(sizeof(krvBgRoiBlock) <= sizeof(krvMaskDesc));
static_assert(offsetof(krvBgRoiBlock, state) == offsetof(krvMaskDesc, reserved0));
static_assert(offsetof(krvBgRoiBlock, mask) == offsetof(krvMaskDesc, mask));

struct krvBgJob {
    uint8_t type;      // krv_bg_job
    int32_t rowStart;  // first pixel row of the slice, a multiple of 16
    int32_t rowEnd;    // the row after it
    int32_t sliceIndex;
    krvBgBlockList* list;  // block statistics: where the strongly textured blocks go
    int32_t sumR, sumG, sumB;
    int32_t extra;
    int32_t rangeStart, rangeLength;
};

class krvCBackgroundExtraction final : public krvIVppAlgoBase,
                                       public ns_util::krvIThreadRoutine,
                                       public ns_util::krv_aligned_object {
public:
    static constexpr int32_t kMethodId = 14;

    // SetParam ids.
    static constexpr int32_t kParamBackground = 0;
    static constexpr int32_t kParamColourModel = 1;
    static constexpr int32_t kParamLearnAtPoint = 2;
    static constexpr int32_t kParamLearnKey = 3;
    static constexpr int32_t kParamRotation = 4;
    static constexpr int32_t kParamLearnKeyStrict = 5;
    static constexpr int32_t kParamMask = 8;
    static constexpr int32_t kParamFillColour = 9;
    static constexpr int32_t kParamGpuRequest = 254;
    static constexpr int32_t kParamPlatform = 255;

    static constexpr int32_t kReferenceWidth = 640;  // the thread-count reference
    static constexpr int32_t kReferenceHeight = 360;
    static constexpr int32_t kMaxSlices = 4;
    static constexpr int32_t kMaxJobs = ns_util::krvCThreadMgr::kMaxThreads;
    static constexpr int64_t kLargePicturePixels = 33177600;  // above: a trace

    // Null when memory runs out.
    static krvCBackgroundExtraction* Create(uint32_t cpu_flags);
    explicit krvCBackgroundExtraction(uint32_t cpu_flags);
    ~krvCBackgroundExtraction() override;

    // One frame into `out`. Every frame is refused until a backdrop model is learned.
    krv_result Process(krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t id, void* value) override;
    // A pool worker's entry: one krvBgJob. Always 0.
    krv_result Run(void* job) override;

    // ---- learning the backdrop (krv_bg_learn.cpp)

    // Parameter 1: the model from a colour record; nothing changes once a model is learned.
    // 0 or the failure of sizing the buffers (for 1280 × 720) or readying the trackers.
    krv_result LearnFromColour(const BackdropColour& record);
    // Parameters 2, 3 and 5: the model from a reference picture and its point record, into
    // which the learned word and seed colour go back. The object has no model from the start
    // of the call until it succeeds.
    krv_result LearnFromPicture(int32_t type, const krvPicture& picture);
    // Among the regions not textured with purity above 100, hue 120..240 and chroma at least
    // 30 (type 5) or 17, the one with most blocks (the first on a tie); kBgNoRegion for none.
    uint16_t FindKeyCandidate(int32_t type) const;
    // Whether a region of a reference picture is a solid backdrop: by its chroma, or (chroma
    // 12..35) by the set of alike flat neighbours grown from it being one saturated hue.
    int32_t IsSolidBackdrop(krvBgRegion* region);
    // The region not textured nearest to a colour in luma and chroma (more blocks win a
    // tie); kBgNoRegion when every region is textured.
    uint16_t FindNearestRegion(const uint8_t colour[3]) const;
    bool SolidBackdrop() const { return solid_backdrop_; }

    // ---- the per-frame flows (krv_bg_flow.cpp): after the input staging, the block
    // statistics, the regions, the backdrop model of the frame and the output stage. 0 or the
    // first failing stage's code.
    krv_result ProcessFrameSolid();
    krv_result ProcessFrameGeneral();

    // ---- stages, in the order a frame runs them

    // The slice count of a frame of the input region's size: with threading on, the pool
    // wrapper's counts for the picture (reference 640 × 360), at most four slices; a picture
    // that yields one thread turns threading off for good.
    void ChooseSlices(int32_t width, int32_t height);
    // Tables on the first call (tried again after a failure), then buffers, geometry and block
    // links when the 16-aligned size changes; the working pictures get the region w × h.
    krv_result EnsureSize(int32_t width, int32_t height);
    // Block statistics of the converted input: threaded when threading is on, else in one pass.
    krv_result ComputeBlockStats();
    krv_result ComputeBlockStatsThreaded();
    void ComputeBlockStatsSingle();
    // The statistics of the blocks of whole block rows in `slice` (x 0, width the grid's);
    // writes only those blocks, `list` and the three sums.
    void ComputeBlockStatsSlice(const krvBgRect& slice, krvBgBlockList* list, int32_t* sumR, int32_t* sumG,
                                int32_t* sumB);
    // The variation kernel on a block's pixels and the textured decision.
    int32_t TestBlockTexture(krvBgBlock* block, uint8_t* const planes[3], int32_t stride);

    // The colour regions of the block grid (after the block statistics): flat regions of
    // nearly one colour and textured regions, into the first region list. `flat_count`
    // receives the number of regions judged by colour (label 3); the largest flat-grown
    // region is remembered. A record that cannot be made ends the call; the list keeps the
    // records made so far until the next call.
    krv_result SegmentRegions(int32_t* flat_count);
    // The 4-connected components of equal mostlyBackdrop, into the second region list:
    // label 0 for the backdrop, 1 otherwise.
    krv_result SegmentByMark();

    // ---- the model of a general backdrop, in the order learning and the general flow run
    // it: BuildRegionGraph right after SegmentRegions, GeneralThresholds,
    // CollectColourClusters and, when clusters exist, PairClusters, ClassifyGeneralRegions
    // and PruneOutliers; then BackdropDeviation and TemporalUpdate.

    // The region taken as the backdrop (kBgNoRegion: none yet).
    void SetBackdropRegion(uint16_t index) { backdrop_region_ = index; }
    uint16_t BackdropRegion() const { return backdrop_region_; }
    // Neighbour lists of every region not excluded, from the edge flags of its blocks.
    void BuildRegionGraph();
    // Each region's differences to the backdrop region's colour; T_L and T_C.
    void GeneralThresholds();
    // The colour clusters of the regions and texture samples that differ clearly from the
    // backdrop: 0, or the failure to make a cluster record (the list keeps what it holds).
    krv_result CollectColourClusters();
    // The colour joins the nearest cluster within 48 in luma and 110 in squared chroma, or
    // starts one.
    krv_result AddToCluster(krvBgClusterList* list, int32_t r, int32_t g, int32_t b, uint32_t weight,
                            uint8_t from_texture);
    // Every cluster's best partner line; clusters near one are on a blend line.
    void PairClusters();
    // Labels 0, 1 and 2 by colour, floods over the region graph, blend lines, the shadow and
    // highlight test and the nearest clusters; the backdrop colour from the background.
    void ClassifyGeneralRegions();
    // Shadow or highlight of the backdrop colour `b` (channel indices smallest, largest,
    // middle of it): sets the region's flag and corrected colour; the mean drop.
    int32_t TestShadowHighlight(krvBgRegion* region, const uint8_t b[3], int32_t smallest, int32_t largest,
                                int32_t middle);
    krv_bg_nearest FindNearestClusters(int32_t r, int32_t g, int32_t b) const;
    // Background regions far out in chroma or luma become excluded; the colour re-averaged.
    void PruneOutliers();
    // The spread of the background blocks around the backdrop colour.
    void BackdropDeviation();
    // Running means of the deviations, colour totals and the colour trackers.
    void TemporalUpdate();
    // Clears the running means and readies the trackers for 256 values: 0 or their failure.
    krv_result ResetGeneralSmoothing();
    // The region of a new frame matching the stable, tracked or reference colour best, or
    // kBgNoRegion.
    uint16_t FindBackdropRegion() const;
    // The general model of a reference picture (after SegmentRegions, BuildRegionGraph and
    // the choice of the backdrop region): without clusters every region is background and
    // the colour their block-weighted mean. 0 or the first failure.
    krv_result LearnGeneralModel();

    const krvBgClusterList& Clusters() const { return clusters_; }
    const krvBgGeneralModel& GeneralModel() const { return general_; }
    krvBgGeneralModel& GeneralModel() { return general_; }  // the learning writes it
    const krvValueTrack& ColourTracker(int32_t k) const { return colour_trackers_[k]; }

    // ---- a solid backdrop: the key region of a frame, off-key colour clusters, and the
    // resolution of uncertain candidates (krv_bg_solid.cpp, krv_bg_offkey.cpp,
    // krv_bg_uncertain.cpp). They work on the region list and read the key statistics.

    // 1 when sqrt10 of the colour's squared distance from grey (the chroma rule's sum)
    // exceeds 67.
    int32_t IsChromatic(const uint8_t colour[3]) const;
    // The region of a new frame that is the backdrop, from the stable, tracked and reference
    // colours (the stable colour falls back to the tracked one when it strays): kBgNoRegion
    // when none matches blocks of at least one block row's count.
    uint16_t FindKeyRegion();
    // The three matching passes for one colour: regions seeded on the backdrop mark (key,
    // loose) or off it (other) within its hue, luma and chroma windows. The best region (more
    // blocks than *best) replaces *index; a total below the block rows clears *index. The
    // total of the blocks matched.
    int32_t MatchKeyRegions(uint16_t* index, uint32_t* best, const uint8_t colour[3]) const;
    int32_t MatchOtherRegions(uint16_t* index, uint32_t* best, const uint8_t colour[3]) const;
    int32_t MatchKeyRegionsLoose(uint16_t* index, uint32_t* best, const uint8_t colour[3]) const;
    // clamp(tracked colour's chroma − 3, 16, 22), set by FindKeyRegion.
    int32_t ChromaFloor() const { return chroma_floor_; }

    // Every region against the key grown from the seed region (BackdropRegion()): labels,
    // the key colour and its statistics, the hue window, the key jump flag. 0, or the first
    // failure of resolving the uncertain candidates or of the second pass outside the window.
    krv_result ClassifyRegionsAgainstKey();
    // The first labels against the seed region's colour; the key's first measures.
    void SeedKeyLabels();
    // Background spreads from each seed over similar undecided neighbours into `sum`
    // (R, G, B sums and the block count).
    void GrowKeyRegion(int32_t sum[4]);
    // The key colour from `sum` and the background's spread, bands and histogram.
    void MeasureKeyStatistics(const int32_t sum[4]);
    void ComputeHueWindow();
    // The dark and bright candidates beyond the widest luma gap become foreground and leave
    // the candidate list (through chromaNext from *first).
    void CutByLumaGap(const std::vector<krvBgRegion*>& dark, const std::vector<krvBgRegion*>& bright, int32_t lo,
                      int32_t hi, krvBgRegion** first);
    krvValueTrack& KeyHueTracker() { return key_hue_tracker_; }
    krvValueTrack& KeyChromaTracker() { return key_chroma_tracker_; }

    // Chains of undecided regions between the key colour and a foreground colour get label 2.
    void FindOffKeyClusters();
    // A region's offset from the key colour: offR.. offWeight.
    static void ComputeOffsetFeatures(krvBgRegion* region, const uint8_t key[3]);
    // Why each cluster of the last FindOffKeyClusters was left alone, or that it was marked.
    enum offkey_gate : int32_t {
        kOffKeyMarked = 0,
        kOffKeyTooSmall,     // fewer than 5 blocks or 3 members
        kOffKeyOutside,      // nearest members at or beyond the hue window on both sides
        kOffKeyWithin,       // farthest members within the background's spread on both sides
        kOffKeyNoColour,     // no foreground neighbour in its direction, or one on the reference hue
        kOffKeyCyanAbove,    // a reference in 181..239 with the foreground above it
        kOffKeyShortRamp,    // fewer than 3 members on the hue ramp
        kOffKeyRampFailed,   // the hue ramp's tests
        kOffKeyLineFailed,   // the blend line's correlation
    };
    struct offkey_outcome {
        uint16_t seed;
        offkey_gate gate;
        int32_t detail;  // the ramp test that failed (TestHueRamp's numbering), else 0
    };
    const std::vector<offkey_outcome>& OffKeyOutcomes() const { return offkey_outcomes_; }
    // The reference colour of the last cluster measured: its chroma and hue, and the side
    // code of the foreground colour's hue from it.
    uint8_t ClusterReferenceChroma() const { return cluster_ref_chroma_; }
    int16_t ClusterReferenceHue() const { return cluster_ref_hue_; }
    int16_t ClusterForegroundSide() const { return cluster_fg_side_; }
    const uint8_t* ClusterReferenceColour() const { return cluster_ref_colour_; }
    // Labels the members of a distance list (from `first`, through distanceNext) that lie
    // on the blend line from P to Q; they stand only when their positions correlate with
    // their hue distances (true), else every member is undecided again.
    bool MarkBlendLine(krvBgRegion* first, const uint8_t p[3], const uint8_t q[3]);

    // Decides every candidate (a list through chromaNext, chroma ascending): background,
    // foreground, or by groups of uncertain regions and the uncertain chroma band. 0 or
    // bgx_no_group; `capacity` is the number of candidates.
    krv_result ResolveUncertainRegions(krvBgRegion* first, int32_t capacity);
    // Groups of the uncertain vector, unlinked from the candidate list: 0 or bgx_no_group
    // (the lists keep what was made; the caller frees them).
    krv_result BuildUncertainGroups(krvBgGroupLists* lists, krvBgRegion** first, krvBgRegion** last);
    // The rules for the groups' lists in mode J (0, 1 or 3), the running bounds o and u.
    void DecideGroups(krvBgGroupLists* lists, int32_t mode);
    void GroupRuleBackground(krvBgRegionGroup* group, int32_t o, int32_t u, int32_t mode);
    void GroupRuleForeground(krvBgRegionGroup* group, int32_t o, int32_t u, int32_t mode);
    void GroupRuleGeneral(krvBgRegionGroup* group, int32_t o, int32_t u, int32_t mode);
    // The uncertain band between F and G split at its widest chroma gaps.
    void SplitUncertainBand(int32_t f, int32_t g);
    // The starting bounds: the most saturated per-band foreground (0 for none) and the least
    // saturated per-band background (2^30 for none).
    int32_t ForegroundCeiling() const;
    int32_t BackgroundFloor() const;
    // The most saturated region made foreground and the least saturated made background while
    // resolving; null for none.
    const krvBgRegion* ForegroundBest() const { return fg_best_; }
    const krvBgRegion* BackgroundBest() const { return bg_best_; }
    std::vector<krvBgRegion*>& UncertainRegions() { return uncertain_; }
    void MakeForeground(krvBgRegion* region);
    void MakeBackground(krvBgRegion* region);

    // ---- a solid backdrop's second classification pass (krv_bg_second_pass.cpp): the
    // undecided regions outside the hue window, judged after the key colour is measured
    // again from everything called background, by groups of alike neighbours against a
    // wider outer hue limit on each side of the key hue. A region darker than the key
    // statistics' dark cut or brighter than their bright cut is foreground here too.
    struct outside_state {
        // Over the non-thin background regions (0 when there is none).
        int32_t lumaMin = 0, lumaMax = 0, chromaMin = 0, chromaMax = 0;
        int16_t outerAbove = 0, outerBelow = 0;  // degrees from the key hue
        // The undecided regions outside the window, hue ascending, through the hue links.
        krvBgRegion* hueFirst = nullptr;
        krvBgRegion* hueLast = nullptr;
    };
    // 0, or bgx_no_outside_group when a group record cannot be allocated (the labels stay
    // as far as they got).
    krv_result ClassifyOutsideRegions();
    // The key colour measured again over the background, the background's ranges, and the
    // hue list filled.
    void RemeasureKey();
    // The outer limits from the coarse hue band holding the key hue, the spreads, the window
    // below and, for a key in the middle sector, the sector's own bounds.
    void ComputeOuterLimits();
    krv_result BuildOutsideGroups(krvBgGroupLists* lists, int32_t fg_ceiling);
    void DecideOutsideGroups(krvBgGroupLists* lists, int32_t fg_ceiling);
    // 1 when every member is thin and the group holds at most 8 blocks or no member more
    // than 4 (both passes' groups).
    static uint32_t SmallGroup(const krvBgRegionGroup& group);
    outside_state& OutsideState() { return outside_; }
    const outside_state& OutsideState() const { return outside_; }

private:
    struct outside_bounds;
    void DecideCloseBgGroups(krvBgRegionGroup* first, const outside_bounds& b);
    void DecideCloseFgGroups(krvBgRegionGroup* first, const outside_bounds& b);
    void DecideMixedGroups(krvBgRegionGroup* first, const outside_bounds& b);
    void DecideIsolatedGroups(krvBgRegionGroup* first, const outside_bounds& b);
    outside_state outside_{};

public:

    // ---- a solid backdrop's key model (krv_bg_outline.cpp, krv_bg_bands.cpp): outline
    // tables around the key point, the chroma bands and the boundary table, key tracking.

    // The angle at the key point (chroma A from grey) between grey and the point 208 from
    // grey at `alpha` degrees from the key hue.
    int32_t AngleAtKey(int32_t alpha, int32_t a);
    // The outline of band radius `b` around the key point, bounded by the hue lines `alpha0`
    // above and `alpha1` below the key hue `k`; unchanged when an angle is outside 0..175 or
    // b ≥ a. The inner table's far side is flat, the outer one's linear.
    void BuildAngleTableInner(uint8_t* table, int32_t k, int32_t alpha0, int32_t alpha1, int32_t a, int32_t b);
    void BuildAngleTableOuter(uint8_t* table, int32_t k, int32_t alpha0, int32_t alpha1, int32_t a, int32_t b);
    // The frame key from the key colour.
    void MeasureFrameKey();
    // The sample steps, in this order: blocks into the sample lists by their region's label,
    // the bands' upper bounds (ChromaEdge of each side), the backdrop's hue and luma extents
    // and strongest samples, the bands' lower bounds from the foreground, the off-key caps.
    void CollectKeySamples();
    void ChromaEdge(int32_t band);
    void CountKeySamples();
    void ForegroundChromaEdges();
    void OffKeyChromaEdges();
    // Whether a background block is sampled: not a grey block inside the key's luma range,
    // within the hue window + 60 of its side, interior.
    bool IsKeySampleBlock(const krvBgBlock* block) const;
    // Whether the key sits in the middle third of the hue circle: by the backdrop's sector
    // counts for the first 32 key updates, then by vote 2.
    int32_t IsMidSectorKey() const;
    // The hue histograms F, S1, S2 and B (the backdrop's) from the sample lists and the
    // sampled blocks' pixels, the grey distances; `chroma` and `previous` per side (0
    // bright, 1 dark): the chroma thresholds and the previous inner distances − 5.
    void BuildHueHistograms(const int32_t chroma[2], const int32_t previous[2]);
    // The frame key, the sample steps and the hue limits with their distances (both copies).
    void UpdateKeyModel();
    // The four hue limits around the frame key hue into limit[], from the histograms.
    void ComputeHueLimits();
    // The hue distance from `x` to the next occupied bin of `h` above it.
    int32_t GapAboveLimit(const uint16_t* h, int32_t x, int32_t m) const;
    // An inner limit moved onto an empty run of the backdrop's hues between the key hue `kc`
    // and the limit, else pulled in front of a crowded foreground hue near the limit.
    int32_t TrimUpperByBackground(int32_t kc, int32_t limit, int32_t m) const;
    int32_t TrimLowerByBackground(int32_t kc, int32_t limit, int32_t m) const;
    // An inner limit `x` widened over an empty gap towards the histogram limit `up`/`down`.
    int32_t ExtendUpperOverGap(const uint16_t* t, const uint16_t* s2, int32_t m, int32_t up, int32_t x,
                               int32_t mid) const;
    int32_t ExtendLowerOverGap(const uint16_t* t, const uint16_t* s2, int32_t m, int32_t down, int32_t x) const;
    // How far the hue histogram `t` stays sparse beyond the start limits, bounded by the hue
    // band of the farthest background region of that side (null: the key hue's).
    int32_t UpperLimitFromHistogram(const uint16_t* t, const krvBgRegion* region, int32_t g) const;
    int32_t LowerLimitFromHistogram(const uint16_t* t, const krvBgRegion* region, int32_t g) const;
    // The outer limits: a window slid outwards from the inner limit until the histogram fills.
    int32_t OuterUpperLimit(const uint16_t* t, int32_t up, int32_t g, int32_t mid) const;
    int32_t OuterLowerLimit(const uint16_t* t, int32_t down, int32_t g, int32_t mid) const;
    // Sample lists by kind.
    enum key_list : int32_t {
        kKeyBackdropBright = 0,
        kKeyBackdropDark,
        kKeyForegroundBright,
        kKeyForegroundDark,
        kKeyMixed,
        kKeySampled,
        kKeyOffKeyBright,
        kKeyOffKeyDark,
        kKeyListCount
    };
    const krvBgBlockList& KeySamples(int32_t list) const { return key_samples_[list]; }
    // Smooths both bands, builds the boundary table and sets the ready flag.
    void UpdateChromaBands();
    void UpdateChromaBand(int32_t band);
    void UpdateHueLimitTrackers(int32_t* iu, int32_t* il, int32_t* ou, int32_t* ol, int32_t band);
    // Votes 0 and 1: the flag becomes the vote's decision.
    void PushFlagHistory(int32_t* flag, int32_t vote);
    void AccumulateKeyHistory();
    void UpdateKernelKeyParams();
    // 0, or the first tracker that cannot be readied.
    krv_result ResetKeyTracking();
    void ResetFrameStats();
    krvBgKeyModel& KeyModel() { return model_; }
    const krvBgKeyModel& KeyModel() const { return model_; }
    krvValueTrack& BandTracker(int32_t band, int32_t upper) { return band_trackers_[band][upper]; }
    krvValueTrack& HueLimitTracker(int32_t which) { return hue_limit_trackers_[which]; }

    krvBgKeyStats& KeyStats() { return key_; }
    const krvBgKeyStats& KeyStats() const { return key_; }
    // The region list for the stages after segmentation (and for tests' region graphs).
    krvBgRegionList& Regions() { return regions_; }

    // ---- auxiliary objects and input staging

    // The colour converter, rotator, bilinear scaler and up-sampler, each made once: 0 or the
    // failure of the first one that cannot be made.
    krv_result EnsureHelpers();
    // The frame's crop rectangle (even values inside the background picture), null for none.
    void SetCropRectangle(const krvBgRect* rect);
    // The frame's region of interest, null for none: a frame with one is converted on the CPU.
    void SetFrameRegionOfInterest(const krvBgRect* rect);
    // The replacement the composition reads, re-fitted when it changed.
    krv_result StageBackgroundPicture();
    // The input's region into the converted input frame, padded to the aligned size by its
    // last column and row; the converted and the second frame come back. 0 or the
    // converter's failure.
    krv_result ConvertInput(krvPicture** converted, krvPicture** second, krvPicture* in, krvPicture* out);

    const krvPicture& StagedBackground() const { return staged_; }
    bool StagedChanged() const { return staged_changed_; }
    const uint8_t* RotationBuffer() const { return rotation_buffer_; }
    int64_t RotationBufferSize() const { return rotation_buffer_size_; }
    const krvCColorSpaceCvt* Converter() const { return converter_.get(); }
    const krvCRotate* Rotator() const { return rotator_.get(); }
    const krvCBilinear* Scaler() const { return scaler_.get(); }
    const krvCUpSampleBilinear* UpSampler() const { return upsampler_.get(); }
    // The last frame went to the GPU: its conversion and, unless a GPU step failed and the CPU
    // took the frame over, its mask and composition.
    bool GpuInUse() const { return gpu_in_use_; }
    const krvPicture* CurrentInput() const { return current_in_; }
    const krvPicture* CurrentOutput() const { return current_out_; }

    // ---- state

    const krvBgxKernelTable& Kernels() const { return kernels_; }
    ns_util::krvCThreadMgrWrapper& ThreadMgr() { return thread_mgr_; }
    bool ThreadingEnabled() const { return threading_; }
    int32_t SliceCount() const { return slices_; }
    const krvBgJob* Jobs() const { return jobs_; }  // of the last sliced stage

    bool TablesReady() const { return tables_ready_; }
    const uint8_t* Sqrt8() const { return sqrt8_; }
    const uint16_t* Sqrt10() const { return sqrt10_; }

    int32_t AlignedWidth() const { return aligned_width_; }
    int32_t AlignedHeight() const { return aligned_height_; }
    int32_t BlockColumns() const { return block_columns_; }
    int32_t BlockRows() const { return block_rows_; }
    int32_t BlockCount() const { return block_columns_ * block_rows_; }
    krvBgBlock* Blocks() const { return blocks_; }
    krvBgBlock* Block(int32_t column, int32_t row) const { return blocks_ + row * block_columns_ + column; }
    int32_t QuarterStride() const { return quarter_stride_; }
    int32_t QuarterRows() const { return quarter_rows_; }
    const uint8_t* QuarterPlane(int32_t k) const { return quarter_[k]; }  // at its origin
    int32_t BlockPlaneStride() const { return block_plane_stride_; }
    int32_t BlockPlaneRows() const { return block_plane_rows_; }
    const uint8_t* BlockPlane(int32_t k) const { return block_plane_[k]; }  // at its origin
    // The current converted input (RGB_PLANAR), the working picture and the replacement.
    krvPicture& ConvertedInput() { return converted_; }
    const krvPicture& WorkingPicture() const { return working_; }
    const krvPicture& Replacement() const { return replacement_; }

    const krvBgBlockList& TextureList() const { return texture_list_; }
    const krvBgRegionList& Regions() const { return regions_; }
    const krvBgRegionList& MarkRegions() const { return mark_regions_; }
    uint16_t LargestFlatRegion() const { return largest_flat_region_; }  // kBgNoRegion: none
    const uint8_t* MeanColour() const { return mean_colour_; }           // R, G, B of the block means
    const uint8_t* PreviousMeanColour() const { return previous_mean_colour_; }

    bool ModelLearned() const { return model_learned_; }
    const krvPicture& Background() const { return background_; }
    int64_t BackgroundCapacity() const { return background_capacity_; }
    bool BackgroundChanged() const { return background_changed_; }
    bool BackgroundUploaded() const { return background_uploaded_; }
    // The staging of the replacement acknowledges a change (and tests do).
    void ClearBackgroundChanged() { background_changed_ = background_uploaded_ = false; }
    int32_t Rotation() const { return rotation_; }
    int32_t LastRotation() const { return last_rotation_; }
    bool MaskSet() const { return mask_set_; }
    const krvPicture& MaskPicture() const { return mask_picture_; }
    const uint8_t* FillRgb() const { return fill_rgb_; }
    const uint8_t* FillYuv() const { return fill_yuv_; }
    const krvBgRect& RegionOfInterest() const { return roi_; }
    int32_t GpuRequest() const { return gpu_request_; }
    int32_t SavedGpuRequest() const { return saved_gpu_request_; }
    rhqPlatform* Platform() const { return platform_; }
    int32_t BackdropBlockCount() const { return backdrop_block_count_; }
    int32_t DoubleBufferIndex() const { return double_buffer_; }

    // ---- the GPU hand-off (krv_bg_gpu.cpp). Every failure of a GPU step switches the GPU
    // request off, and the CPU does the work until parameter 254 asks again.

    // Whether this frame goes to the GPU: a platform, the wrapper, the request on, an input of
    // at least 640 × 360, and neither a mask picture nor a region of interest (`roi`, as the
    // frame has one). A smaller input switches the request off.
    bool GpuUsable(int32_t width, int32_t height, bool roi);
    // Makes the wrapper once per object, when the platform is ready; the result of method 1's
    // set-up. `makers` serve the method ids (tests bring their own).
    krv_result CreateGpuWrapper(const ns_rhq::rhqMethodMakers& makers);
    krv_result CreateGpuWrapper() { return CreateGpuWrapper(*gpu_makers_); }
    // The methods the wrapper of the first Process is made with; the library's by default.
    void SetGpuMethodMakers(const ns_rhq::rhqMethodMakers& makers) { gpu_makers_ = &makers; }
    // The converted input read through the GPU's mapped buffer: *frame points at a copy with
    // the mapped planes, and the descriptors of the following stages are filled.
    void GpuMapFrame(krvPicture** frame, const krvPicture& output);
    // Every block's mostlyBackdrop from the GPU matte against the model, and their count.
    krv_result GpuClassifyBlocks(const krvBgGpuModel& model);
    // The frame's mask and composition on the GPU: the block classification, the matte's
    // borders extended in mapped memory, then the mask pass (a solid backdrop's with the
    // key offset record).
    krv_result GpuKeyMask(const krvBgGpuModel& model, ns_rhq::rhqBgxKeyRecord* keyOffsets);
    // The frame's output stage on the GPU, by the backdrop model and, for a solid backdrop,
    // the key record of the spill step (the kernel key parameters).
    krv_result GpuComposeFrame();
    // The mask pass alone: mode 3 with the key offset record, else mode 2.
    krv_result GpuKeyMaskPass(ns_rhq::rhqBgxKeyRecord* keyOffsets);
    krv_result GpuConvertPair(const krvPicture& in, const krvPicture& out);
    // A copy of `picture` with the planes of its mapped GPU buffer.
    krv_result GpuQueryPlanes(const krvPicture& picture, krvPicture* mapped);
    ns_rhq::rhqWrapper* GpuWrapper() const { return gpu_wrapper_.get(); }
    bool GpuWrapperAttempted() const { return gpu_wrapper_attempted_; }
    int32_t GpuLastMode() const { return gpu_last_mode_; }
    const ns_rhq::rhqParamEntry* GpuEntries() const { return gpu_entries_; }

private:
    // The size-dependent buffers, in the order they are allocated.
    enum buffer : int {
        kBlockGrid,
        kBlockMapA,
        kBlockMapB,
        kConvertedFrame,
        kPaddedA,
        kPaddedB,
        kSecondFrame,
        kQuarterInts,
        kWorking,
        kReplacementBuffer,
        kQuarterBytes,
        kQuarterExtra,
        kHalfPlane,
        kMaskPlane,
        kBlockPlanes,
        kBlockWorkPairs,
        kBlockWorkSums,
        kBlockWorkQuads,
        kRowWorkNarrow,
        kRowWorkWide,
        kBufferCount
    };
    // The lookup tables and scratch areas, in the order they are allocated.
    enum table : int {
        kSqrt8,
        kSqrt10,
        kDistanceHistograms,
        kHueArrays,
        kHueRows,
        kFloatProfiles,
        kByteProfiles,
        kTableCount
    };

    void Reset();
    krv_result TakeRegionOfInterest(const krvPicture& in);
    krv_result PreparePicture(const krvPicture& picture);
    krv_result SizeBackground(int32_t width, int32_t height);
    void SetRotation(int32_t code);
    void SetFillColour(const uint8_t* rgb);

    krv_result BuildTables();
    void FreeTables();
    krv_result AllocBuffers(int32_t aligned_width, int32_t aligned_height);
    void FreeBuffers();
    void LayOutFrame();
    void LinkBlocks();
    void DescribePlanar(krvPicture* picture, uint8_t* buffer) const;

    static krvBgRegion* NewRegion(krvBgRegionList* list);
    const krvBgRegion* BackdropRegionRecord() const;
    void CollectConnectedRegions(int32_t out_colour[3], std::vector<krvBgRegion*>* foreground,
                                 std::vector<krvBgRegion*>* background, std::vector<krvBgRegion*>* work);
    void RefineBlendRegions(std::vector<krvBgRegion*>* foreground, const int32_t b[3]);
    void DecideFloodMember(krvBgRegion* region, const uint8_t b[3], const krv_bg_channels& order,
                           int32_t spread, int32_t gap);
    int32_t CutFromHistogram(const uint16_t* bins, int32_t top, int32_t floor) const;
    krv_result StageFrom(const krvPicture& source, const krvBgRect& rect);
    krv_result StageRotated();
    // The GPU-converted frame into the host planes the CPU stages read.
    void CopyConverted(const krvPicture& mapped, int32_t width, int32_t height);
    void PadConverted(const krvPicture& frame, int32_t width, int32_t height);
    void GrowFlatRegion(krvBgRegion* region, krvBgBlock* seed);
    void GrowTexturedRegion(krvBgRegion* region, krvBgBlock* seed);
    void GrowMarkRegion(krvBgRegion* region, krvBgBlock* seed);
    void DescribeFlatRegion(krvBgRegion* region) const;

    uint32_t cpu_flags_;
    krvBgxKernelTable kernels_;
    ns_util::krvCThreadMgrWrapper thread_mgr_;
    bool threading_ = true;
    int32_t slices_;
    krvBgJob jobs_[kMaxJobs] = {};
    krvBgBlockList slice_lists_[kMaxJobs];      // slice 0 writes into the texture list
    ns_util::krvCErrHelp* err_help_ = nullptr;  // not owned

    bool tables_ready_ = false;
    bool model_learned_ = false;
    bool solid_backdrop_ = false;

    krvPicture background_{};
    uint8_t* background_buffer_ = nullptr;
    int64_t background_capacity_ = 0;  // bytes
    bool background_changed_ = false;
    bool background_uploaded_ = false;
    int32_t rotation_ = 0;
    int32_t last_rotation_ = 4;  // none given yet
    krvPicture mask_picture_{};  // the frame's: parameter 8's, or the region of interest's
    krvPicture mask_param_{};    // as parameter 8 gave it
    bool mask_set_ = false;
    uint8_t fill_rgb_[3] = {};
    uint8_t fill_yuv_[3] = {};
    krvBgRect roi_{};
    rhqPlatform* platform_ = nullptr;  // not owned
    int32_t gpu_request_ = 0;
    int32_t saved_gpu_request_ = -1;  // -1: nothing parked
    krv_aligned_unique<krvCColorSpaceCvt> converter_;
    krv_aligned_unique<krvCRotate> rotator_;
    krv_aligned_unique<krvCBilinear> scaler_;
    krv_aligned_unique<krvCUpSampleBilinear> upsampler_;
    bool gpu_in_use_ = false;
    bool frame_roi_ = false;
    krvPicture staged_{};  // the replacement the composition reads
    bool staged_changed_ = false;
    uint8_t* rotation_buffer_ = nullptr;
    int64_t rotation_buffer_size_ = 0;
    bool crop_set_ = false;
    krvBgRect crop_{};
    krvBgRect previous_crop_{};
    krvPicture* current_in_ = nullptr;  // the frame's pictures, not owned
    krvPicture* current_out_ = nullptr;

    void* tables_[kTableCount] = {};
    uint8_t* sqrt8_ = nullptr;
    uint16_t* sqrt10_ = nullptr;

    void* buffers_[kBufferCount] = {};
    int32_t aligned_width_ = 0;
    int32_t aligned_height_ = 0;
    int32_t block_columns_ = 0;
    int32_t block_rows_ = 0;
    int32_t quarter_stride_ = 0;
    int32_t quarter_rows_ = 0;
    int32_t block_plane_stride_ = 0;
    int32_t block_plane_rows_ = 0;
    krvBgBlock* blocks_ = nullptr;
    uint8_t* frames_[2] = {};  // the converted input frame and the second three-plane frame
    int32_t double_buffer_ = 0;
    uint8_t* quarter_[3] = {};      // R, G, B at their origins
    uint8_t* block_plane_[4] = {};  // mean R, G, B and a fourth plane, at their origins
    krvPicture converted_{};
    krvPicture working_{};
    krvPicture replacement_{};
    krvPicture second_{};  // the second three-plane frame

    krvBgBlockList texture_list_;
    krvBgRegionList regions_;
    krvBgRegionList mark_regions_;
    uint16_t largest_flat_region_ = kBgNoRegion;
    uint8_t mean_colour_[3] = {};
    uint8_t previous_mean_colour_[3] = {};
    int32_t backdrop_block_count_ = 0;

    uint16_t backdrop_region_ = kBgNoRegion;
    krvBgClusterList clusters_;
    krvBgGeneralModel general_{};
    krvValueTrack colour_trackers_[3];

    // A solid backdrop's state (krv_bg_solid.cpp, krv_bg_offkey.cpp, krv_bg_uncertain.cpp).
    template <int Pass>
    int32_t MatchRegions(uint16_t* index, uint32_t* best, const uint8_t colour[3]) const;
    struct offkey_cluster;
    void GrowOffKeyCluster(krvBgRegion* seed, offkey_cluster* cluster);
    bool MeasureClusterColours(krvBgRegion* seed, offkey_cluster* cluster);
    int32_t CollectHueRamp(offkey_cluster* cluster);
    int32_t TestHueRamp(offkey_cluster* cluster);
    int32_t chroma_floor_ = 16;
    krvBgKeyStats key_{};
    std::vector<uint8_t> region_marks_;  // one byte per region index
    std::vector<offkey_outcome> offkey_outcomes_;
    uint8_t cluster_ref_chroma_ = 0;
    int16_t cluster_ref_hue_ = 0;
    int16_t cluster_fg_side_ = 0;
    uint8_t cluster_ref_colour_[3] = {};
    uint8_t cluster_fg_colour_[3] = {};
    std::vector<krvBgRegion*> uncertain_;
    krvBgRegion* fg_best_ = nullptr;
    krvBgRegion* bg_best_ = nullptr;

    // A solid backdrop's key model (krv_bg_outline.cpp, krv_bg_bands.cpp).
    void BuildAngleTable(uint8_t* table, int32_t k, int32_t alpha0, int32_t alpha1, int32_t a, int32_t b,
                         bool inner);
    void LumaLimits(int32_t band, int32_t* inner, int32_t* outer);
    bool IsInterior(const krvBgBlock* block, int32_t opposite) const;
    void FillWindowHistograms(int32_t bright_list, int32_t dark_list);
    krvBgKeyModel model_{};
    krvBgBlockList key_samples_[kKeyListCount];
    krvValueTrack band_trackers_[2][2];  // [band][0 lower, 1 upper]
    krvValueTrack hue_limit_trackers_[4];
    krvValueTrack key_chroma_tracker_, key_hue_tracker_;

    // The GPU hand-off's state and records (krv_bg_gpu.cpp).
    void PointGpuRecords();
    std::unique_ptr<ns_rhq::rhqWrapper> gpu_wrapper_;
    bool gpu_wrapper_attempted_ = false;
    int32_t gpu_last_mode_ = -1;  // none sent
    int32_t gpu_mode_word_ = 0;
    ns_rhq::rhqParamEntry gpu_entries_[7] = {};
    ns_rhq::rhqParamEntry gpu_convert_entries_[3] = {};
    int32_t gpu_convert_mode_ = 0;
    ns_rhq::rhqPictureDesc gpu_pictures_[3] = {};  // the converted input, the output, the working picture
    ns_rhq::rhqPictureDesc gpu_convert_pictures_[2] = {};
    ns_rhq::rhqLinearDesc gpu_planes_[2] = {};  // the first padded plane, the second block map
    ns_rhq::rhqLinearDesc gpu_hue_rows_{};
    ns_rhq::rhqBgxParamSet gpu_block_record_{};
    ns_rhq::rhqBgxKeyRecord gpu_key_record_{};
    const ns_rhq::rhqMethodMakers* gpu_makers_ = &ns_rhq::rhqLibraryMethods();
    krvPicture gpu_mapped_frame_{};

    // ==== The mask and the output (krv_bg_mask.cpp, krv_bg_refine.cpp, krv_bg_temporal.cpp,
    // krv_bg_compose.cpp). The blocks whose region is decided are filled at once; the others
    // are keyed at quarter resolution (one sample per 4 × 4 pixels), refined along the
    // frame's colour edges, smoothed over the last five frames, up-sampled into the full-size
    // mask and shaped by the alpha curve; then every block of the output is the replacement,
    // the camera or a blend of the two by its class.
public:
    // The output stage of one frame: the mask, the boundary marking, the composition into
    // the current output, then the five-frame ring and the double buffer move on and, with
    // a mask picture or a region of interest, the mask goes out. 0, or the failure of
    // scaling the mask out; a sliced step that fails is redone in one pass, not reported.
    // A frame on the GPU is keyed per pixel and composed there instead (GpuComposeFrame);
    // when that fails, the CPU does it as above.
    krv_result ComposeFrame();
    void BuildMask();
    // The frame's keyer and what it reads: the range keyer with the key offset record for a
    // solid backdrop, else the distance keyer with the limits of the smoothed deviations.
    void ChooseKeyer();
    // Job type 1 over the whole block rows of `rect`: the decided blocks filled, the others
    // keyed into `list`; `backdrop` receives the count of mostly-backdrop blocks.
    void KeyBlocks(const krvBgRect& rect, int32_t* backdrop, krvBgBlockList* list);
    // Uniform neighbours of keyed blocks whose edge toward them disagrees are keyed too.
    void RecheckNeighbours();
    // Job type 3 over `rect`: which blocks are mixed, each refined (with the guided switch
    // also given the whole-frame coefficients) and listed; changed decided blocks' mask areas
    // filled.
    void RefineBlocks(const krvBgRect& rect, krvBgBlockList* list, int32_t slice);
    void PropagateRefinement();
    void PropagateSpill();
    // Every block whose class differs from a neighbour's becomes mixed.
    void MarkBoundaries();
    // Job types 1, 2 and 3 on the pool (the keyed-block list merged in slice order); job
    // type 4 over the keyed-block list. 0, or the pool's failure: the caller then does the
    // step in one pass.
    krv_result RunSliced(krv_bg_job type);
    krv_result RunListSliced();
    // `source` into `destination`, up-sampled when the source region is narrower or lower.
    krv_result ScaleMaskOut(krvPicture* source, krvPicture* destination);
    // Not used by the frame: 8-neighbour means of every mixed block's keyed samples, listed.
    void SmoothMixedKeyed();
    // The S-shaped curve every up-sampled mask byte goes through (256 entries).
    static const uint8_t* AlphaCurve();
    // Extends a w × h plane at `origin` by n samples on every side: each row's end samples
    // outwards, then the first and the last row (with their new sides) up and down.
    static void ExtendBorders(uint8_t* origin, int32_t stride, int32_t w, int32_t h, int32_t n);

    // Whole-frame guided filter (solid backdrops) and the local filter of mixed blocks.
    void PrepareGuidedFrame();
    void SolveGuidedFrame();
    void SolveGuidedSlice(const krvBgRect& rect, int32_t slice);
    void ApplyGuidedBlock(krvBgBlock* block);
    void RefineBlockLocal(krvBgBlock* block, int32_t slice);

    // Noise of the backdrop and the temporal smoothing of listed blocks.
    void EstimateNoise();
    void SmoothBlockTemporal(krvBgBlock* block);
    void SmoothListRange(int32_t start, int32_t end);
    void PropagateTemporal();

    // Composition of the blocks of `rect` (whole block rows) into the current output.
    void ComposeI420(const krvBgRect& rect, bool last_slice);
    void ComposeGeneral(const krvBgRect& rect);
    void ComposeSliced();
    void ComposeSingle();

    // The solid path's key colour for the kernels; the range keyer reads its boundaries
    // from BoundaryTable() (rows of 181 entries, inner radius low, outer high 16 bits).
    void UseSolidKey(const uint8_t key[3]);
    uint32_t* BoundaryTable() const { return static_cast<uint32_t*>(tables_[kHueRows]); }
    void SetRecheck(bool on) { recheck_ = on; }
    void SetTemporal(bool on) { temporal_ = on; }
    bool Guided() const { return solid_backdrop_; }
    void SetNoiseLevel(int32_t t) { noise_level_ = t; }  // what the temporal step reads

    const krvBgBlockList& KeyedList() const { return keyed_list_; }
    const krvBgBlockList& SpillList() const { return spill_list_; }
    int32_t FrameCounter() const { return frame_counter_; }
    int32_t RingIndex() const { return ring_index_; }
    // Quarter planes at their origins (stride QuarterStride()): the keyed, guided and spill
    // alphas, and slot `slot` of the ring: R, G, B (k 0..2) and its alpha (k 3).
    uint8_t* KeyedPlane() const { return keyed_plane_; }
    uint8_t* GuidedPlane() const { return guided_plane_; }
    uint8_t* SpillPlane() const { return spill_plane_; }
    uint8_t* RingPlane(int32_t slot, int32_t k) const { return ring_[slot][k]; }
    // The full-size mask at its origin and its stride; the smoothed work copy beside it.
    uint8_t* Mask() const { return mask_; }
    uint8_t* WorkMask() const { return work_mask_; }
    int32_t MaskStride() const { return mask_stride_; }
    const float* GuidedCoefficients(int32_t k) const { return coefficients_[k]; }  // aR, aG, aB, b
    const int32_t* KeyOffset() const { return key_offset_; }  // R', G', B', norm, Y', U', V'
    int32_t NoiseLevel() const { return noise_level_; }
    int32_t NoiseSum() const { return noise_sum_; }
    int32_t NoiseEntry(int32_t i) const { return noise_history_[i]; }
    const uint8_t* KernelKey() const { return kernel_key_; }

private:
    static constexpr int32_t kRingSlots = 5;
    static constexpr int32_t kNoiseEntries = 32;
    static constexpr int32_t kTemporalStart = 32;  // frames before the temporal step runs

    // The pool for the slice count, and the slices' job records of a stage.
    ns_util::krvCThreadMgr* SlicePool(krv_result* result);
    void LaySliceJobs(krv_bg_job type, krvBgBlockList* first, void** jobs);
    krv_result AllocMaskBuffers();
    void FreeMaskBuffers();
    void LayOutMaskPlanes();
    void ResetMask();
    void RunMaskJob(krvBgJob* job);
    uint32_t KeyBlock(krvBgBlock* block);
    // The class decisions of RefineBlocks over `rect` in raster order, then the refinement of
    // its mixed blocks: the sliced run decides the whole frame first, on the calling thread,
    // so that no slice reads a class that another slice is still deciding.
    void DecideRefinement(const krvBgRect& rect);
    void RefineMixed(const krvBgRect& rect, krvBgBlockList* list, int32_t slice);
    void StoreResult(krvBgBlock* block, uint32_t word);
    void ApplyGuidedAndSpill(krvBgBlock* block);
    void AssembleMask();
    void FinishSpill();
    void AdvanceRing();
    void FillUniformMasks();
    const uint8_t* BackdropColourForMask() const;
    void ChooseOutputCopy();
    void ComposeBlockI420(krvBgBlock* block, int32_t x, int32_t y);
    void ComposeEdgeBlockI420(krvBgBlock* block, int32_t x, int32_t y, int32_t width, int32_t rows);
    void ComposeBlockGeneral(krvBgBlock* block, int32_t x, int32_t y);
    void Despill(krvBgBlock* block, uint8_t* const out[3], int32_t out_stride, const uint8_t* const src[3],
                 int32_t src_stride);
    const krvPicture& ReplacementPicture() const;

    bool recheck_ = true;
    bool temporal_ = true;
    bool distance_keyer_ = true;  // this frame's keyer: distance (general) or range (solid)
    uint8_t kernel_key_[3] = {};
    int32_t key_offset_[7] = {};    // R', G', B', norm, Y', U', V'
    int16_t keyer_limits_[6] = {};  // inner low, high, chroma low, high, outer low, high
    krvBgBlockList keyed_list_;
    krvBgBlockList spill_list_;
    uint8_t* ring_buffer_ = nullptr;
    uint8_t* ring_[kRingSlots][4] = {};  // R, G, B, alpha at their origins
    int32_t ring_index_ = 0;
    int32_t frame_counter_ = 0;
    uint8_t* keyed_plane_ = nullptr;
    uint8_t* guided_plane_ = nullptr;
    uint8_t* spill_plane_ = nullptr;
    uint8_t* mask_ = nullptr;
    uint8_t* work_mask_ = nullptr;
    int32_t mask_stride_ = 0;
    int32_t block_columns16_ = 0;
    uint16_t* products_[9] = {};  // at the block planes' origin and stride
    int32_t* sums_ = nullptr;     // thirteen planes of BC16 × BR
    float* coefficients_[4] = {};
    int32_t noise_history_[kNoiseEntries] = {};
    int32_t noise_sum_ = 0;
    int32_t noise_index_ = 0;
    int32_t noise_level_ = 0;
    krv_bg_copy_block_i420_fn copy_out_ = nullptr;  // slot 2 when the output is aligned for it
    krvPicture mask_out_{};                         // the mask as a one-plane picture
};

}  // namespace ns_vpp
