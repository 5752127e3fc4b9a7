// The records an encoder instance derives from its parameters and hands to the pre-processing,
// the encode session, the encoder cores, the slices and the rate controllers, which only read
// them: one sequence record for the tools that work on the source picture, and one record per
// spatial layer with everything that layer's coding needs (geometry, frame rates, references,
// profile and level, analysis and coding tools, rate-control words, threads and slices).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "codec/avc/krv_enc_frame_input.h"
#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_hw_encoder.h"
#include "codec/util/krv_codec_params.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;
using ns_util::krvEncodeLayerParam;
using ns_util::krvEncodeParam;

// The sequence pre-processing tools; cleared at every derivation.
struct krvContentMap;

struct krvSeqPreprocConfig {
    int32_t scale;    // 16.16 factor that fits the source crop inside the top layer
    int32_t pad;      // the scaled source must be padded to the top layer's size
    int32_t width16;  // top layer rounded up to multiples of 16
    int32_t height16;
    int32_t width;  // top layer rounded up to even
    int32_t height;
    int32_t color_range;
    int32_t region_mode_changed;
    int32_t color_convert;  // 0 none, 1 the changed regions, 2 the whole picture
    int32_t color_range2;   // set together with color_adapt
    int32_t color_adapt;
    int32_t rotate;
    // Per frame, written by the pre-processing: the content flag and the content map.
    int32_t content_flag;
    const krvContentMap* content_map;
    int32_t detect_complx;     // 0 off, 1 or 2
    int32_t detect_complx_companion;
    int32_t text_flags[2];  // per frame
    int32_t content_detect;
    int32_t spatial_denoise;
    int32_t scroll_flags[2];  // per frame
    int32_t scroll_detect;
};

// The slice block: cleared at every derivation.
struct krvLayerSliceBlock {
    int32_t bytes;  // target slice size, 0: none
    int32_t count;
    int8_t qp_low_offset;   // added to the QP floor of adaptively quantised macroblocks
    int8_t qp_high_offset;  // added to their QP ceiling
    int32_t qp_offset_map;  // per-macroblock QP offsets apply
    int32_t intra_copy;     // screen content: I slices copy from the picture being made
    int32_t reserved[15];
    int32_t mode;  // 0 one slice, 1 several slices, 2 slices by size
};

// The thread block: cleared at every derivation.
struct krvLayerThreadBlock {
    int32_t requested;
    int32_t threshold_width;  // sizes below which fewer threads pay
    int32_t threshold_height;
    int32_t thread_mode;  // threaded software encoding
    int32_t threads;
    int32_t row_filter;  // each row thread filters the row above at its row end
    int32_t reserved[13];
    int32_t row_parallel;  // macroblock rows in wavefront order
};

// The rate-control words, in order; their meaning belongs to the rate controllers.
struct krvLayerRateWords {
    int32_t preset1;
    int32_t preset2;
    int32_t intra_qp_offset;  // added to the QP of intra frames
    int32_t preset3;
    int32_t min_frame_rate_q10;  // minimum frame rate x 1024
    int32_t preset4;
    int32_t low_rate_threshold;  // 1228 or 0
    int32_t preset5;             // 2 or 1
    int32_t preset6;             // 512 or 921
    int32_t key_frame_qp_allowance;
    int32_t qp_upper;
    int32_t qp_lower;
    uint32_t flags;
};

// Recovery after a lost picture reported by the far end.
struct krvLayerRecovery {
    int32_t state;
    int32_t counter;
    int32_t lost_frame_num;
    int32_t reported_frame_num;
    int32_t long_term_frame_num;
};

// One long-term picture of a layer, as the session keeps them.
struct krvLongTermEntry {
    uint16_t frame_num;
    uint8_t temporal_id;
    uint8_t spare;
    int32_t acknowledged;
};

struct krvLayerEncodeConfig {
    int32_t source_width, source_height;    // the frame's crop rectangle
    int32_t aligned_width, aligned_height;  // multiples of 16
    int32_t x_offset, y_offset;
    int32_t width, height;  // rounded up to even
    int32_t scale;          // 16.16 from the top layer to this one
    float frame_rate;
    int32_t sharpen;
    int32_t screen_param;                                                  // 16, or 0 for some screen content
    int32_t scene_change_switch, scene_change_value, scene_change_result;  // per frame
    // Per frame: the pre-processing's content result (screen-like content) as it stood when
    // the picture type was chosen.
    int32_t content_flag;
    int32_t wp;
    int32_t wp_mode;
    int32_t frame_class;  // per frame
    int32_t scene_change_detect;
    int32_t bgd_long_term;
    int32_t bgd;
    int32_t high_usage;
    int32_t side_values[2];  // per frame
    int32_t profile_idc;
    int32_t level_idc;
    int32_t usage0;
    int32_t high_usage_or_subtype;
    int32_t color_range;
    int32_t usage_ge2;
    int32_t restricted_encoding;
    int32_t restricted_tools;
    int32_t roi;              // a region-of-interest map or rectangle table this frame
    int32_t md_non_standard;  // 0, 1 or 2
    int32_t always1_a;
    int32_t temporal_layers;
    // Outside the screen-content modes lower temporal layers are coded a little finer.
    int32_t temporal_qp_step;
    int32_t temporal_rates_q10[3];
    int32_t int_frame_rate;  // at least 1
    int32_t temporal_rates_given;
    int32_t ra_period;      // seconds
    int32_t ra_qp;          // -1: none
    int32_t refresh_class;  // per frame; > 0 for a refresh frame
    int32_t idr_reencoding;
    int32_t ra_period_set;
    int32_t ref_frames;
    int32_t coding_variant;
    int32_t ref_option;
    int32_t usage_gt1;
    int32_t always1_b;
    int32_t ltr_slots_minus1;  // -1 without long-term references
    int32_t ltr_interval;
    krvLayerRecovery recovery;
    int32_t ltr;
    krvLongTermEntry* long_terms;
    int32_t long_term_count;
    int32_t q_matrix;
    int32_t q_matrix_active;  // per frame
    int32_t nz;
    int32_t aq;  // adaptive quantisation 0, 1 or 2
    const uint16_t* matrix_tables;
    int32_t bitrate;
    int32_t fixed_qp;
    krvLayerRateWords rc;
    int32_t rc_mode;     // 0 fixed QP, 1 or 2 bit-rate control
    int32_t mb_qp_mode;  // 1: every macroblock uses the last frame QP
    int32_t md_quality_enhance[2];
    int32_t md_frame_word;  // per frame
    int32_t md_adaptive;
    int32_t screen_md_extra;
    int32_t md;  // mode-decision level 1..5
    int32_t search_range;
    int32_t search_range_flag;
    int32_t mv_range;
    int32_t me;  // motion-estimation level 1..5
    const uint16_t* mv_cost;
    int32_t trans;  // 1: 4x4 only, 2: 8x8 allowed
    int32_t cavlc;  // 1 CAVLC, 0 CABAC
    int32_t alpha_offset_div2, beta_offset_div2;
    int32_t deblock_idc;  // disable_deblocking_filter_idc
    krvLayerSliceBlock slice;
    krvLayerThreadBlock thread;
    // Screen content in standard syntax only: text mode 0, no content classes (so no text
    // macroblocks) and no region copies, for a receiver without the screen decoder.
    int32_t screen_plain_syntax;
    // The rate control's frames to skip after the layer's last coded frame; the session takes
    // it as its frame-drop countdown.
    int32_t frames_to_skip;
};

// The frame entry of the direct-bitstream input record: what the transcoder's source told
// about the frame.
struct krvDirectInputFrame {
    uint16_t frame_num;
    uint16_t width;
    uint16_t height;
    int32_t rotation[2];
    uint32_t picture_flags;
    int32_t weighting;
    uint8_t frame_qp;
    const void* extension;
};

class krvCEncodeConfig;
class krvCTrcVidHelper;
struct krvTrcDecoderSide;
struct krvTrcEncoderSide;
class krvCEncTestControl;

// A frame clock and its frame count back to "not started".
void krvResetClock(uint64_t* time, int32_t* counter);

// Sleeps the calling thread for `ms` milliseconds; tests count the calls instead.
using krv_sleep_fn = void (*)(uint32_t ms);
void krvSleepMs(uint32_t ms);

// What the configuration reads of the machine once, at construction.
struct krvEncodePlatform {
    int processors = 1;
    char brand[49] = {};
    bool brand_read = false;
    uint32_t cpu_flags = 0;
};
using krv_encode_platform_probe = void (*)(krvEncodePlatform* out);
// Tests pin the machine; null restores the real probe.
void krvSetEncodePlatformProbe(krv_encode_platform_probe probe);

inline constexpr krv_result kEncConfigNoMemory = 0xfec9ffee;
inline constexpr krv_result kEncConfigNoHelper = 0xffdeffee;
inline constexpr krv_result kEncConfigNotReady = 0xfdbefff6;
inline constexpr krv_result kEncConfigNoRegions = 0xfaacffef;
inline constexpr krv_result kEncConfigNoLevel = 0xf6ffffbd;
inline constexpr krv_result kEncConfigNoParams = 0xfb13fff5;  // Update before any block was taken in

// The multi-resolution usage's ladder (width, height): every layer takes a rung of its own,
// and each rung is one resolution slot of the session.
inline constexpr int kResolutionLadder[5][2] = {
    {256, 192}, {320, 240}, {640, 480}, {1280, 720}, {3840, 2160}};

// Modes 4 and 5 code screen content.
// Sizes the encoder keeps even (crops, scaled layers, the statistics lines), rounded up.
constexpr int krvEvenUp(int v) {
    return static_cast<int>((int64_t{v} + 1) & ~int64_t{1});
}

constexpr bool krvIsScreenMode(int mode) {
    return mode == 4 || mode == 5;
}

constexpr int krvAlign16(int v) {
    return static_cast<int>((int64_t{v} + 15) & ~int64_t{15});
}

// The largest 16.16 factor that fits a sw x sh source inside tw x th (1.0 for an empty one).
int krvCalcFitScale(int sw, int sh, int tw, int th);
// 1 when the source scaled by `scale` must be padded to reach the top layer's size.
int krvCalcPadFlag(int scale, int sw, int sh, int tw, int th);
// The block side of a region-of-interest block map: wider rectangles on larger layers take
// larger blocks (8 to 48).
int krvCalcRoiBlockSize(int rect_width, int64_t layer_area);

// The modes' built-in limits.
struct krvEncodeModeLimits {
    int spatial_layers;
    int temporal_layers;
    uint8_t preproc_mask, qos_mask, complexity_mask;  // bit v: value v allowed
    int extra_ref_frames;
};
extern const krvEncodeModeLimits kEncodeModeLimits[6];

// One encoder instance's configuration: a validated copy of the caller's parameter block,
// the block the last derivation used, the lookup tables, and the records derived from them.
// The wrapper makes it and passes every parameter change through UpdateParams; the session
// and the encoder cores only read it. It registers with the process's hardware-encoder
// manager for its lifetime, which reads the layer being encoded through krvIHwEncConfig.
class krvCEncodeConfig : public krvIHwEncConfig, public ns_util::krv_aligned_object {
public:
    // Constructs, then makes the transcoder helper; null with *code on any failure.
    static krvCEncodeConfig* Create(int mode, const void* init_record, int flag, uintptr_t owner,
                                    krvCEncTestControl* test_control, krv_result* code);
    krvCEncodeConfig(int mode, const void* init_record, int flag, uintptr_t owner,
                     krvCEncTestControl* test_control, krv_result* code);
    ~krvCEncodeConfig() override;
    krvCEncodeConfig(const krvCEncodeConfig&) = delete;
    krvCEncodeConfig& operator=(const krvCEncodeConfig&) = delete;

    // Takes a new block in. A block that fails validation is not taken: the previous valid
    // block stays in force, so that no derivation ever runs on out-of-range values.
    krv_result UpdateParams(const krvEncodeParam& block);
    krv_result Validate() { return ValidateBlock(current_, &checked_); }

    krv_result EnsureRegionBuffers(int count);
    void FreeRegionBuffers();
    krv_result CreateTrcHelper();
    void DestroyTrcHelper();

    // The derivation, run whenever the current block differs from the previous one: the
    // slots, the sequence tools and the layer records; on success the block becomes the
    // previous one. Only the automatic level choice fails (kEncConfigNoLevel).
    krv_result Derive();
    void ClassifyLayerChanges();
    void DeriveSeqTools();
    krv_result DeriveLayerConfigs();
    void ClearTestModeTools();

    // ---- per frame: PrepareFrame and Update before it, EndFrame after a success

    // Checks the frame's values and takes them in; a frame that fails changes nothing.
    krv_result PrepareFrame(const krvEncFrameInput* frame);
    krv_result CheckFrameInput(const krvEncFrameInput* frame) const { return CheckFrameInput(frame, nullptr); }
    // Derives again when anything the derivation reads changed (then applies the test
    // overrides and, in test mode, prints the tools), prepares the region-of-interest maps and
    // takes hardware encoders for the layers that ask for them.
    krv_result Update();
    krv_result PrepareRoiMaps();
    // 1 when the layer's map must be built again for descriptor `d`: no map was built yet, the
    // descriptor's inputs differ from the last build's, or the layer's size changed.
    int IsRoiChanged(int layer, const krvEncRoiDescriptor& d) const;
    // How often the layer's map was built; a steady descriptor builds it once.
    int roi_builds(int layer) const { return roi_built_[layer].builds; }
    // After a frame was coded: the streams now run, so the slots in use carry on unchanged,
    // and what was given for this frame only is dropped.
    void EndFrame();
    // After a failed frame: the external motion hints are given up.
    void ResetRequests();
    // Writes the configuration's tools as the test control prints them.
    void PrintOut();

    // ---- setters of the codec API
    // Re-encoding a decoded stream (usage 1, modes 0 and 1): the decoder side whose records
    // the transcoder helper maps onto layer 0 before each software-coded frame.
    krv_result SetDirectBitstream(const krvTrcDecoderSide* source);
    // The source's auxiliary record; kept only when its third word is set.
    krv_result SetDirectBitstreamAux(const int32_t* record);
    krv_result SyncDirectInput();
    // The decoded stream's records and hints after SyncDirectInput, or null without one.
    const krvTrcEncoderSide* direct_mb_input() const { return DirectInput(); }
    // The picture index the session codes the next picture with (low 16 bits). A decoded
    // stream as input that re-uses its source's decisions (no auxiliary record, or one
    // whose third word is 0) first takes the source picture's own index.
    uint32_t UpdateFromTranscodeInput();
    // After a picture was coded: the next index, round the ring.
    void AdvancePictureIndex() { picture_index_ = (picture_index_ + 1) & (kPictureIndexRing - 1); }
    static constexpr uint32_t kPictureIndexRing = 1u << 16;
    const krvCTrcVidHelper* trc_helper() const { return helper_; }
    krv_result SetExternalMeHints(const krvMotionHintRequest* request);
    krv_result SetHwEncoderHint(const void* record28);
    krv_result SetQpRanges(const krvQpRangeList* list);
    // Five reconstruction pictures, one per layer, in order.
    krv_result SetLayerOutputRecords(ns_util::krvPicture* records);
    int32_t* side_values() { return side_values_; }   // source level, then one per layer
    const krvEncRoiMap* roi_map(int layer) const { return roi_map_ptr_[layer]; }
    int roi_flag(int layer) const { return layers_[layer].roi; }
    ns_util::krvPicture* layer_output_record(int layer) const { return output_records_[layer]; }
    uint32_t hw_encoder_hint() const { return hw_hint_word_; }
    const uint8_t* hw_hint_area() const { return hw_hint_area_; }
    // The seven words of the caller's region record as the bits-info SEI carries them
    // (fields 11 to 17); all zero until the caller gives one.
    static constexpr int kBitsInfoBytes = 28;
    const uint8_t* bits_info() const { return bits_info_; }
    int hint_flag(int layer) const { return hint_flags_[layer]; }
    const krvMotionHintDesc* motion_hints() const { return motion_hints_; }

    // What the last PrepareFrame took in.
    struct frame_state {
        int32_t crop_x = 0, crop_y = 0;
        int32_t region_count = 0;
        int32_t rotation = 0;
        uint8_t color_range = 0;
        krvEncRectTable rects{};  // count -1: no table this frame
        krvEncRoiDescriptor* roi = nullptr;
        uint64_t time_us = 0;
    };
    const frame_state& frame() const { return frame_; }
    const krvEncRegion* regions() const { return reinterpret_cast<const krvEncRegion*>(regions_); }
    int derivations() const { return derivations_; }

    // ---- requests of the codec API (layer within the mode's spatial layers)
    krv_result RequestKeyFrame(int layer, int reason);
    krv_result RequestRefresh(int layer);
    krv_result RequestRecovery(int layer, uint16_t reported);
    krv_result RequestLtrRecovery(int layer, int bound, uint16_t reported);
    krv_result RequestBaseRecovery(int layer);
    // {max, min, one rate per layer}.
    krv_result SetFrameRateRange(const float* rates, int count);
    krv_result UpdateSingleLayerParam(int width, int height, int max_ref_frames);
    krv_result WaitHwEncoderProbe();
    krv_result GetHwEncoderInfo(int32_t* out3) const;

    // ---- per-frame decisions of the sessions
    int ShouldDropFrame(int rate_layer, int region_layer);
    int ShouldDropLayerFrame(int layer, int* countdown);
    int IsOverFrameRate(int layer);
    int IsOverMbRate(int layer) const;
    // Starts the layer's frame-rate window again and marks it resynchronised.
    void ResyncLayerClock(int layer);
    void NoteIdrCoded(int layer, int picture_type);
    void CheckRefreshPeriod(int layer);
    int IsRefreshNotDue(int layer) const;
    void RecordRefresh(int layer, int picture_type);
    int ChooseTemporalId(int layer, int frames_since_key);
    // 1 when temporal layer `temporal_id` has had its share of frames since its clock started.
    int IsTemporalLayerBusy(int layer, int temporal_id) const;
    void CountTemporalFrames(int layer, int temporal_id);
    void CorrectTemporalId(int layer, int picture_type, int* temporal_id) const;
    void CheckSkipFrame(int layer, int frames_since_key, int temporal_id);
    int PrepareTextDetect(int layer, int frames_since_key);
    int PrepareScrollDetect(int layer, int frames_since_key);
    void PrepareSceneDetect(int layer, int enable);
    void ResetLayerRegion(int layer, int picture_type);
    int ChoosePictureType(int layer, int frames_since_key);
    int TakeContentResult(int layer) const;
    void UpdateQualityRefresh(int layer, int picture_class, int previous_class);
    int IsQualityRefreshDue(int layer, int picture_class, int previous_class) const;
    void RecordQualityRefresh(int layer, int picture_type);
    void UpdateQmatrixActive(int layer, int picture_type);
    uint16_t NextFrameId();
    void RecordEncodedFrame(int layer, uint16_t id, int temporal_id, int picture_type, int32_t value,
                            int32_t special_mbs);
    void ResetLayerTiming(int layer);
    void ClearFrameRequests(int layer);
    int IsStaticOneSecond() const;
    void CopyFrameSideValues(int layer);

    // ---- hardware encoders
    void AcquireHwEncoders();
    void ReleaseHwEncoders();
    void OnHwKindChange(int previous_kind);
    void EndHwFrame(int failed, int layer);
    krvCHwEncoderCore* hw_encoder(int layer) const { return hw_encoders_[layer]; }
    int hw_active(int layer) const { return hw_active_[layer]; }

    // The per-layer request and decision state, read by the sessions and by tests.
    struct layer_state {
        int32_t recovery_request = 0;
        int32_t key_request = 0;
        int32_t refresh_request = 0;
        int32_t skip_marker = 0;
        int32_t regions_present = 0;
        int32_t large_change = 0;
        uint16_t last_frame_id = 0;
        uint8_t last_temporal_id = 0;
        int32_t value = 0;
        int32_t frame_due = 0;
        // Frame-rate window.
        uint64_t window_start = 0;
        int32_t window_count = 0;
        int32_t second_count = 0;
        int32_t drop = 0;
        int32_t resynced = 0;
        uint64_t last_refresh = 0;  // time, or frames in counting mode
        uint64_t last_quality = 0;
        int32_t quality_due = 0;
        uint64_t mb_time = 0;
        int32_t mb_special = 0;
        uint64_t base_time = 0;  // frames in test mode
        uint64_t tl_time[5] = {};
        int32_t tl_count[5] = {};
        int32_t text_on_source = 0;
    };
    const layer_state& state(int layer) const { return state_[layer]; }
    layer_state& mutable_state(int layer) { return state_[layer]; }

    // Inputs the derivation reads besides the block.
    void SetDirectInput(const krvDirectInputFrame* frame) { direct_input_ = frame; }
    void SetMotionHints(const krvMotionHintDesc* hints) { motion_hints_ = hints; }
    void SetTestMode(int on) { test_mode_ = on; }
    void SetQpRange(int layer, uint8_t low, uint8_t high) { qp_range_[layer] = {low, high}; }
    struct frame_input {
        int32_t crop_width = 0, crop_height = 0;
        int32_t rotation = 0;     // 0..3 quarter turns
        int32_t region_mode = 0;  // 1: a changed-region list
        int32_t color_format = 1280;
        int32_t color_flag = 1;
        int32_t roi_type = -1;  // -1 none
    };
    frame_input& input() { return input_; }

    // The hardware encoder's view: spatial layer `hw_layer` (the one being encoded).
    void SetHwLayer(int layer) { hw_layer_ = layer; }
    int current_layer() const { return hw_layer_; }
    int HwLayerMode(int layer) const override { return current_.pSpatialLayer[layer].nCodecMode; }
    int ModeWord() const override { return mode_; }
    int CompanionFlag() const override { return seq_.detect_complx_companion; }
    int CabacOff() const override { return layers_[hw_layer_].cavlc; }
    int RateControlOn() const override { return layers_[hw_layer_].rc_mode != 0; }
    int Qp() const override { return layers_[hw_layer_].fixed_qp; }
    uint32_t TargetBitrate() const override { return static_cast<uint32_t>(layers_[hw_layer_].bitrate); }
    float FrameRate() const override { return layers_[hw_layer_].frame_rate; }
    int TemporalLayers() const override { return layers_[hw_layer_].temporal_layers; }
    int ProfileIdc() const override { return layers_[hw_layer_].profile_idc; }
    int PictureWidth() const override { return layers_[hw_layer_].width; }
    int PictureHeight() const override { return layers_[hw_layer_].height; }
    void SetHwSliceCount(int count) override { hw_info_[hw_layer_][2] = count; }
    const int* hw_info(int layer) const { return hw_info_[layer]; }

    // The clock every frame time, window and refresh of this configuration reads
    // (microseconds); null restores the default.
    void SetClock(ns_util::krv_clock_fn clock) { clock_ = clock ? clock : ns_util::krv_get_clock_us; }
    ns_util::krv_clock_fn clock() const { return clock_; }
    uint64_t Now() const { return clock_(); }
    // Where the test-mode print-out goes; null restores stdout.
    void SetPrintOut(FILE* out) { print_out_ = out; }
    FILE* print_out() const { return print_out_ ? print_out_ : stdout; }
    // How waiting for the hardware probe sleeps; null restores the real sleep.
    void SetSleeper(krv_sleep_fn sleeper) { sleeper_ = sleeper ? sleeper : krvSleepMs; }
    krv_sleep_fn sleeper() const { return sleeper_; }

    int mode() const { return mode_; }
    int processors() const { return processors_; }
    int fast_cpu() const { return fast_cpu_; }
    int default_threads() const { return default_threads_; }
    int ready() const { return ready_; }
    const krvEncodeParam& current() const { return current_; }
    const krvEncodeParam& previous() const { return previous_; }
    const krvEncTables& tables() const { return tables_; }
    const krvSeqPreprocConfig& seq() const { return seq_; }
    // The pre-processing writes its per-frame results here.
    krvSeqPreprocConfig& mutable_seq() { return seq_; }
    const krvLayerEncodeConfig& layer(int i) const { return layers_[i]; }
    const krvLayerEncodeConfig& saved_layer(int i) const { return saved_layers_[i]; }
    krvLayerEncodeConfig& mutable_layer(int i) { return layers_[i]; }

    // What validation found, kept with the block it was found in.
    struct checked {
        uint8_t usage_high = 0;
        uint8_t subtype_a = 0, subtype_b = 0;
        uint32_t source_level_arg = 0;
        uint8_t ext_levels[5] = {}, restricted[5] = {}, screen_md_variant[5] = {};
        int largest = 0, fastest = 0, slowest = 0;
        int max_dpb[5] = {};
        int all_bitrate = 1;
        int max_layer_kind = 0;
    };
    const checked& found() const { return checked_; }

    // Derivation results besides the records.
    const uint8_t* slot_codes() const { return slot_codes_; }
    const uint8_t* slot_in_use() const { return slot_in_use_; }
    int restart() const { return restart_; }
    int temporal_changed(int layer) const { return temporal_changed_[layer]; }
    int rate_stats_cleared(int layer) const { return rate_stats_cleared_[layer]; }
    int timing_entries(int layer) const { return layer_times_count_[layer]; }
    const uint8_t* slot_layer() const { return slot_layer_; }
    int level_row(int layer) const { return level_row_[layer]; }
    int test_mode() const { return test_mode_; }

private:
    krv_result ValidateBlock(krvEncodeParam& block, checked* found) const;
    krv_result CheckParams(krvEncodeParam& block, checked* found) const;
    krv_result CheckLayerParams(const krvEncodeParam& block, const checked& found) const;
    krv_result CheckLayerSize(const checked& found, int layer, int width, int height, int usage) const;
    krv_result CheckMaxRefFrames(const krvEncodeParam& block, const checked& found, int layer) const;
    krv_result ComputeMaxDpbFrames(const krvEncodeLayerParam& layer, int ext_levels, int* frames) const;
    void ReduceTemporalLayers(krvEncodeLayerParam& layer, int max_dpb) const;

    // Per-layer derivation steps.
    bool UpdateLayerFrameRate(int i);  // false: no memory for the timing table
    bool BuildTimingTable(float** table, int* count, float rate);
    void UpdateTemporalLayers(int i);
    void SetReferenceCount(int i);
    void SetLtrParams(int i);
    krv_result SelectProfileLevel(int i);
    void SelectLayerFlags(int i);
    void SetDefaultTools(int i);
    void DeriveLayerTools(int i);
    void SetRateControlWords(int i);
    void ApplyQosCaps(int i);
    void SetThreadsAndSlices(int i);

    int usage() const { return current_.nConnectMode & 0xff; }

    // Per frame.
    // How the frame's region list is taken in: the regions kept, and whether the first
    // stands for the whole crop.
    struct frame_fix {
        int count = 0;
        bool whole_crop = false;
    };
    krv_result CheckFrameInput(const krvEncFrameInput* frame, frame_fix* fix) const;
    void FreeRoiMaps();
    krv_result SetupMaskMap(int layer, krvEncRoiDescriptor* d);
    krv_result SetupBlockMap(int layer, const krvEncRoiDescriptor* d);
    krv_result EnsureRoiMap(int layer, int64_t bytes);
    bool FrameValuesChanged() const;
    void RememberFrameValues();
    // Requests and decisions.
    bool LayerIndexOk(int layer) const { return layer >= 0 && layer < kEncodeModeLimits[mode_].spatial_layers; }
    bool HintsOrHardware(int layer) const { return hint_flags_[layer] != 0 || hw_active_[layer] != 0; }
    bool AnyHints() const;
    void RequestKey(int layer);
    bool RefreshDue(int layer) const;
    int FastestLayer() const { return checked_.fastest; }
    uint64_t Elapsed(uint64_t since) const;
    int CountdownResult(int* countdown) const;
    // The 16-aligned source crop against the top layer: 0 the same, -1 smaller, 1 larger.
    int SourceVsTop() const;
    // The direct-bitstream input with a source picture, or null.
    krvTrcEncoderSide* DirectInput() const;
    // A direct-bitstream input for the derivation: a frame entry, or a decoded stream's
    // records through SetDirectBitstream.
    bool HasDirectInput() const { return direct_input_ != nullptr || direct_set_ != 0; }
    void KeepSourceFrameNumber();
    krv_result TakeLtrRecovery(int layer, int bound, uint16_t number, int state, int counter, bool base);

    int mode_;
    uint8_t init_record_[20] = {};
    int flag_;
    uintptr_t owner_;
    krvCEncTestControl* test_control_;
    int processors_ = 1;
    int fast_cpu_ = 0;
    uint32_t cpu_flags_ = 0;
    int default_threads_ = 1;
    int ready_ = 0;
    int test_mode_ = 0;
    bool registered_ = false;
    int hw_layer_ = 0;
    ns_util::krv_clock_fn clock_ = ns_util::krv_get_clock_us;
    FILE* print_out_ = nullptr;
    krv_sleep_fn sleeper_ = krvSleepMs;
    krvEncTables tables_{};
    krvEncodeParam current_{};
    krvEncodeParam previous_{};
    krvEncodeParam staging_{};
    checked checked_{};
    const krvDirectInputFrame* direct_input_ = nullptr;
    const krvMotionHintDesc* motion_hints_ = nullptr;
    krvCTrcVidHelper* helper_ = nullptr;
    frame_input input_{};
    int previous_region_mode_ = 0;
    int previous_roi_type_ = -1;
    krvSeqPreprocConfig seq_{};
    krvLayerEncodeConfig layers_[5]{};
    krvLayerEncodeConfig saved_layers_[5]{};
    struct qp_range {
        uint8_t low = 255, high = 255;
    } qp_range_[5];
    int qp_range_count_ = 0;
    // Resolution slots (one per rung of the ladder): change codes, in use, layer.
    uint8_t slot_codes_[5] = {};
    uint8_t slot_in_use_[5] = {};
    uint8_t slot_layer_[5] = {255, 255, 255, 255, 255};
    uint8_t previous_slot_layer_[5] = {255, 255, 255, 255, 255};
    int restart_ = 1;
    uint8_t level_row_[5] = {255, 255, 255, 255, 255};
    // Per-layer frame-rate bookkeeping the derivation clears on change.
    float stored_rate_[5] = {};
    int rate_stats_cleared_[5] = {};
    int frame_counters_[5][2] = {};
    int temporal_changed_[5] = {};
    int variant_changed_[5] = {};
    // Test mode's timing tables, sized from the rates.
    float* source_times_ = nullptr;
    int source_times_count_ = 0;
    float* layer_times_[5] = {};
    int layer_times_count_[5] = {};
    // Region buffers of the frame input.
    int region_capacity_ = 0;
    uint8_t* regions_ = nullptr;
    int32_t* region_flags_ = nullptr;
    int32_t* layer_region_values_[5] = {};
    uint8_t* layer_region_records_[5] = {};
    int hw_info_[5][3] = {};

    // Per-frame input and maps.
    frame_state frame_{};
    int derived_once_ = 0;
    int derivations_ = 0;
    struct compared {
        uint8_t usage_high = 0;
        uint32_t source_level_arg = 0;
        int32_t crop_width = 0, crop_height = 0;
        int32_t region_mode = 0, rotation = 0;
        int32_t direct_set = 0;
        int32_t roi_type = -1;
    } compared_{};
    int previous_max_layer_kind_ = 0;
    int32_t side_values_[6] = {};
    krvEncRoiMap roi_maps_[5]{};
    krvEncRoiMap* roi_map_ptr_[5] = {};
    int64_t roi_map_capacity_[5] = {};
    // What each layer's map was last built from.
    struct roi_build {
        bool valid = false;
        krvEncRoiDescriptor descriptor{};
        int32_t width = 0, height = 0;
        int builds = 0;
    } roi_built_[5];
    ns_util::krvPicture* output_records_[5] = {};
    uint8_t hw_hint_area_[24] = {};
    uint8_t bits_info_[kBitsInfoBytes] = {};
    uint32_t hw_hint_word_ = 0;
    int hint_flags_[5] = {};
    int direct_set_ = 0;
    // Requests and decisions.
    layer_state state_[5]{};
    uint32_t frame_id_ = 0;
    uint32_t picture_index_ = 0;
    uint32_t frame_id_period_ = 65536;
    krvCHwEncoderCore* hw_encoders_[5] = {};
    int hw_active_[5] = {};
};

}  // namespace ns_avc
