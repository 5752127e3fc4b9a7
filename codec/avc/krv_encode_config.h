// The records an encoder instance derives from its parameters and hands to the pre-processing,
// the encode session, the encoder cores, the slices and the rate controllers, which only read
// them: one sequence record for the tools that work on the source picture, and one record per
// spatial layer with everything that layer's coding needs (geometry, frame rates, references,
// profile and level, analysis and coding tools, rate-control words, threads and slices).
#pragma once

#include <cstdint>

namespace ns_avc {

// The sequence pre-processing tools; cleared at every derivation.
struct krvSeqPreprocConfig {
    int32_t scale;      // 16.16 factor that fits the source crop inside the top layer
    int32_t pad;        // the scaled source must be padded to the top layer's size
    int32_t width16;    // top layer rounded up to multiples of 16
    int32_t height16;
    int32_t width;      // top layer rounded up to even
    int32_t height;
    int32_t color_range;
    int32_t region_mode_changed;
    int32_t color_convert;  // 0 none, 1 the changed regions, 2 the whole picture
    int32_t color_range2;   // set together with color_adapt
    int32_t color_adapt;
    int32_t rotate;
    int32_t content_words[2];  // per frame, written by the pre-processing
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
    int32_t threshold_width;   // sizes below which fewer threads pay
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
    int32_t source_width, source_height;  // the frame's crop rectangle
    int32_t aligned_width, aligned_height;  // multiples of 16
    int32_t x_offset, y_offset;
    int32_t width, height;  // rounded up to even
    int32_t scale;          // 16.16 from the top layer to this one
    float frame_rate;
    int32_t sharpen;
    int32_t screen_param;  // 16, or 0 for some screen content
    int32_t scene_change_switch, scene_change_value, scene_change_result;  // per frame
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
    int32_t roi;  // a region-of-interest map or rectangle table this frame
    int32_t md_non_standard;  // 0, 1 or 2
    int32_t always1_a;
    int32_t temporal_layers;
    // Outside the screen-content modes lower temporal layers are coded a little finer.
    int32_t temporal_qp_step;
    int32_t temporal_rates_q10[3];
    int32_t int_frame_rate;  // at least 1
    int32_t temporal_rates_given;
    int32_t ra_period;  // seconds
    int32_t ra_qp;      // -1: none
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
    int32_t rc_mode;      // 0 fixed QP, 1 or 2 bit-rate control
    int32_t mb_qp_mode;   // 1: every macroblock uses the last frame QP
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
    int32_t trans;    // 1: 4x4 only, 2: 8x8 allowed
    int32_t cavlc;    // 1 CAVLC, 0 CABAC
    int32_t alpha_offset_div2, beta_offset_div2;
    int32_t deblock_idc;  // disable_deblocking_filter_idc
    krvLayerSliceBlock slice;
    krvLayerThreadBlock thread;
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

}  // namespace ns_avc
