// Result codes of the pre-processing library. A code's high half names the place that
// raised it, its low half the error: 0xffc0 null argument, 0xffbf missing object or null
// pointer, 0xffbd bad geometry, 0xffbc initialisation failed, 0xffbb unknown parameter or
// unsupported combination, 0xffba bad rectangle, 0xffff unsupported format or machine,
// 0xfff0-0xffee out of memory. Only krvCreateVpp maps codes to public categories; every
// operation of the instance passes its algorithm's code on unchanged.
#pragma once

#include "codec/util/krv_result.h"

namespace ns_vpp::krv_vpp_rc {

using ns_util::krv_result;

// Entries.
inline constexpr krv_result create_null_out = 0xffbdffbf;  // returned unmapped
inline constexpr krv_result create_failed = 0xffb3ffee;    // returned mapped: -16

// The instance.
inline constexpr krv_result odd_region = 0xfe00ffbd;
inline constexpr krv_result process_null_picture = 0xfe04ffc0;
inline constexpr krv_result process_no_algorithm = 0xfe86ffbf;
inline constexpr krv_result set_param_no_algorithm = 0xfe65ffbf;
inline constexpr krv_result set_param_packed_no_algorithm = 0xfe74ffbf;
inline constexpr krv_result get_param_no_algorithm = 0xfe47ffbf;
inline constexpr krv_result get_param_packed_no_algorithm = 0xfe56ffbf;
inline constexpr krv_result control_no_algorithm = 0xfe16ffbf;
inline constexpr krv_result control_null_shared_value = 0xfe1effc0;

// The forwarding shell without its instance.
inline constexpr krv_result wrapper_init_no_impl = 0xfdbdffbf;
inline constexpr krv_result wrapper_uninit_no_impl = 0xfdb6ffbf;
inline constexpr krv_result wrapper_process_no_impl = 0xfdafffbf;
inline constexpr krv_result wrapper_set_param_no_impl = 0xfda1ffbf;
inline constexpr krv_result wrapper_set_param_packed_no_impl = 0xfda8ffbf;
inline constexpr krv_result wrapper_get_param_no_impl = 0xfd93ffbf;
inline constexpr krv_result wrapper_get_param_packed_no_impl = 0xfd9affbf;
inline constexpr krv_result wrapper_control_no_impl = 0xfd8cffbf;
inline constexpr krv_result wrapper_check_region_no_impl = 0xfd85ffbf;

// The bilinear scaler.
inline constexpr krv_result bilinear_empty_region = 0xff3effbd;
inline constexpr krv_result bilinear_formats_differ = 0xff37ffbd;
inline constexpr krv_result bilinear_unsupported_format = 0xfed2ffff;
inline constexpr krv_result bilinear_no_scratch = 0xff30ffef;
inline constexpr krv_result bilinear_null_value = 0xff5cffbf;
inline constexpr krv_result bilinear_unknown_param = 0xff4fffbb;
inline constexpr krv_result bilinear_not_fixed_format = 0xfd05ffff;  // internal: no fixed ratio path
inline constexpr krv_result bilinear_no_fixed_ratio = 0xfcddffff;    // internal: no fixed ratio path

// The cubic resampler.
inline constexpr krv_result cubic_empty_picture = 0xfebdffbd;
inline constexpr krv_result cubic_formats_differ = 0xfebaffbb;
inline constexpr krv_result cubic_unsupported_format = 0xfe8cffff;
inline constexpr krv_result cubic_no_intermediate = 0xff36fff0;
inline constexpr krv_result cubic_no_tables = 0xff43fff0;
inline constexpr krv_result cubic_no_axis_scratch = 0xfe3efff0;
inline constexpr krv_result cubic_no_shared_scratch = 0xfdf8fff0;
inline constexpr krv_result cubic_null_value = 0xfedeffbf;
inline constexpr krv_result cubic_unknown_param = 0xfec6ffbb;

// The colour-space converter.
inline constexpr krv_result cvt_null_value = 0xfdd6ffbf;
inline constexpr krv_result cvt_bad_range = 0xfdb8ffbb;
inline constexpr krv_result cvt_unknown_param = 0xfdb2ffbb;
inline constexpr krv_result cvt_null_input = 0xfd99ffbf;
inline constexpr krv_result cvt_null_output = 0xfd94ffbf;
inline constexpr krv_result cvt_odd_region = 0xfd8fffbd;
inline constexpr krv_result cvt_sizes_differ = 0xfd8affbd;
inline constexpr krv_result cvt_input_outside = 0xfd84ffbd;
inline constexpr krv_result cvt_output_outside = 0xfd7effbd;
inline constexpr krv_result cvt_adaption_needs_i420 = 0xfc97ffff;
inline constexpr krv_result cvt_no_adaption = 0xfc8fffee;
inline constexpr krv_result cvt_no_buffer = 0xfce5fff0;
inline constexpr krv_result cvt_unsupported_yuv = 0xfc61ffff;
inline constexpr krv_result cvt_unknown_format = 0xfc39ffff;
inline constexpr krv_result cvt_unsupported_rgb = 0xfc40ffff;
inline constexpr krv_result cvt_no_rgb_route = 0xfb8effff;
inline constexpr krv_result cvt_no_yuv_route = 0xfb9bffff;
inline constexpr krv_result cvt_step_yuv_to_i420 = 0xf90cffff;
inline constexpr krv_result cvt_step_rgb_to_xyuv = 0xfaa7ffff;
inline constexpr krv_result cvt_step_rgb_to_i444 = 0xfa5fffff;
inline constexpr krv_result cvt_step_i420_to_rgb = 0xfa18ffff;
inline constexpr krv_result cvt_step_i420_to_yuv = 0xf8e3ffff;
inline constexpr krv_result cvt_step_i444_to_rgb = 0xf9e7ffff;
inline constexpr krv_result cvt_step_rgb_to_planar = 0xfa88ffff;
inline constexpr krv_result cvt_step_other = 0xfaf9ffff;
inline constexpr krv_result cvt_bad_slice = 0xfb47ffbf;

// Colour range adaption.
inline constexpr krv_result adaption_sizes_differ = 0xffa6ffbd;
inline constexpr krv_result adaption_unsupported_format = 0xffa1ffff;
inline constexpr krv_result adaption_null_value = 0xffbaffbf;
inline constexpr krv_result adaption_unknown_param = 0xffb0ffbb;

// Rotation.
inline constexpr krv_result rotate_null_value = 0xffa2ffbf;
inline constexpr krv_result rotate_unknown_param = 0xff97ffbb;
inline constexpr krv_result rotate_unaligned = 0xff84ffbd;
inline constexpr krv_result rotate_no_mode = 0xff7effba;

// Nearest-neighbour reduction.
inline constexpr krv_result nearest_size_mismatch = 0xffb1ffbd;

// The two-stage down-scaler.
inline constexpr krv_result two_stage_empty_region = 0xffb0ffbd;
inline constexpr krv_result two_stage_formats_differ = 0xffadffbb;
inline constexpr krv_result two_stage_no_bilinear = 0xffc9ffee;

// The bilinear up-sampler.
inline constexpr krv_result upsampler_no_fallback = 0xf9befff5;
inline constexpr krv_result upsampler_null_plane = 0xf9bbffbf;
inline constexpr krv_result upsampler_empty_region = 0xf9b8ffbd;
inline constexpr krv_result upsampler_formats_differ = 0xf9b5ffbb;
inline constexpr krv_result upsampler_odd_region = 0xf9b2ffbd;
inline constexpr krv_result upsampler_unsupported_format = 0xf988ffff;
inline constexpr krv_result upsampler_no_tables = 0xf9f3ffef;
inline constexpr krv_result upsampler_tables_missing = 0xf9dcffef;
inline constexpr krv_result upsampler_no_padded_source = 0xf820ffef;

// The directional cubic 2x scaler.
inline constexpr krv_result dcc_bad_region = 0xfec3ffbd;
inline constexpr krv_result dcc_no_maps = 0xfee8fff0;
inline constexpr krv_result dcc_null_value = 0xff96ffbf;
inline constexpr krv_result dcc_unknown_param = 0xff8bffbb;

// The spatial denoiser.
inline constexpr krv_result denoise_no_area = 0xff80ffba;
inline constexpr krv_result denoise_bad_area = 0xff76ffbd;
inline constexpr krv_result denoise_unknown_param = 0xff8effbb;
inline constexpr krv_result denoise_null_value = 0xffa7ffbf;

// The chroma up-sampler.
inline constexpr krv_result chroma_up_slow_processor = 0xfecbffff;
inline constexpr krv_result chroma_up_sizes_differ = 0xfec5ffbd;
inline constexpr krv_result chroma_up_unsupported_format = 0xfec0ffbb;
inline constexpr krv_result chroma_up_too_small = 0xfebdffbd;
inline constexpr krv_result chroma_up_null_plane = 0xfeb8ffbf;
inline constexpr krv_result chroma_up_no_planes = 0xfee3ffef;
inline constexpr krv_result chroma_up_null_value = 0xff07ffbf;
inline constexpr krv_result chroma_up_unknown_param = 0xfefaffbb;
inline constexpr krv_result chroma_up_get_null_value = 0xff1bffbf;
inline constexpr krv_result chroma_up_get_unknown_param = 0xff10ffbb;

// De-interlacing.
inline constexpr krv_result deint_null_input = 0xffaeffbf;
inline constexpr krv_result deint_null_output = 0xffa9ffbf;
inline constexpr krv_result deint_odd_region = 0xffa4ffbd;
inline constexpr krv_result deint_sizes_differ = 0xff9fffbd;
inline constexpr krv_result deint_input_outside = 0xff99ffbd;
inline constexpr krv_result deint_output_outside = 0xff93ffbd;
inline constexpr krv_result deint_unsupported_format = 0xff80ffff;

// Scrolling detection.
inline constexpr krv_result scroll_null_value = 0xffc7ffbf;
inline constexpr krv_result scroll_unknown_param = 0xffb6ffbb;

// Light adaption.
inline constexpr krv_result light_not_i420 = 0xfeffffbb;
inline constexpr krv_result light_sizes_differ = 0xfefaffbd;
inline constexpr krv_result light_odd_region = 0xfef5ffbd;
inline constexpr krv_result light_too_small = 0xfef0ffbd;  // narrower than 32, or no rows
inline constexpr krv_result light_no_memory = krv_result(-16);
inline constexpr krv_result light_no_converter = 0xff4bffee;
inline constexpr krv_result light_unknown_param = 0xff0affbb;

// Contrast-limited equalisation.
inline constexpr krv_result clahe_sizes_differ = 0xfb96ffbd;  // or a region outside its picture
inline constexpr krv_result clahe_bad_width = 0xfb90ffbd;     // not a multiple of 4, or an empty region
inline constexpr krv_result clahe_null_value = 0xfd72ffbf;
inline constexpr krv_result clahe_unknown_param = 0xfd65ffbb;
inline constexpr krv_result clahe_get_null_value = 0xfd5cffbf;
inline constexpr krv_result clahe_get_unknown_param = 0xfd50ffbb;

// Sharpening.
inline constexpr krv_result sharpen_null_value = 0xffb6ffbf;
inline constexpr krv_result sharpen_unknown_param = 0xffaaffbb;
inline constexpr krv_result sharpen_bad_region = 0xffa8ffbd;  // sizes differ or outside a picture

// The temporal denoiser.
inline constexpr krv_result tdn_bad_call = 0xff4affbf;     // ProcessEx: type, picture or holder
inline constexpr krv_result tdn_bad_picture = 0xff3cffbd;  // ProcessEx: planes, format, size
inline constexpr krv_result tdn_no_memory = 0xfd33ffef;
inline constexpr krv_result tdn_bad_pictures = 0xfec8ffbd;  // Process
inline constexpr krv_result tdn_null_value = 0xfe9cffbf;
inline constexpr krv_result tdn_unknown_param = 0xfe63ffbb;
inline constexpr krv_result tdn_null_job = 0xfe5affbf;
inline constexpr krv_result tdn_unknown_job = 0xfe3dffc0;

// Matting.
inline constexpr krv_result mat_input_format = 0xfe80ffbb;   // the input is not xYUV
inline constexpr krv_result mat_bad_size = 0xfe7bffbd;       // empty, or larger than the cut-out
inline constexpr krv_result mat_outside = 0xfe77ffbd;        // beyond the output's region
inline constexpr krv_result mat_odd = 0xfe74ffbe;            // an odd position or size
inline constexpr krv_result mat_output_format = 0xfe5effbb;  // neither I420 nor NV21

// Blending.
inline constexpr krv_result blend_format = 0xffc2ffbb;  // the input not xYUV, or the output not I420
inline constexpr krv_result blend_bad_size = 0xffbdffbd;
inline constexpr krv_result blend_outside = 0xffb9ffbd;
inline constexpr krv_result blend_odd = 0xffb6ffbe;
inline constexpr krv_result blend_no_memory = 0xff04ffef;  // the work buffer

// The block-map colour-key helper.
inline constexpr krv_result bm_missing = 0xece9ffbf;  // output luma, block map or input planes
inline constexpr krv_result bm_zero_size = 0xecdcffbf;
inline constexpr krv_result bm_grid_mismatch = 0xecd5ffba;  // grid short of the picture or a block over
inline constexpr krv_result bm_output_too_small = 0xece2ffbd;
inline constexpr krv_result bm_no_work_memory = 0xec87fff0;
inline constexpr krv_result bm_no_block_memory = 0xec49fff0;
inline constexpr krv_result bm_process_ex_null = 0xed01ffbf;

// The special method.
inline constexpr krv_result sm_null_argument = 0xfed4ffbf;
inline constexpr krv_result sm_rect_null = 0xfef7ffbf;
inline constexpr krv_result sm_map_no_output = 0xfec7ffbf;
inline constexpr krv_result sm_map_no_planes = 0xfec1ffbf;
inline constexpr krv_result sm_map_no_memory = 0xee76ffef;
inline constexpr krv_result sm_map_grid_mode2 = 0xfa67ffba;
inline constexpr krv_result sm_map_grid = 0xfaa6ffba;
inline constexpr krv_result sm_fit_no_output = 0xfda6ffbf;
inline constexpr krv_result sm_fit_too_large = 0xfd9fffbf;
inline constexpr krv_result sm_fit_too_small = 0xf5b8ffba;
inline constexpr krv_result sm_scale_no_output = 0xfc06ffbf;
inline constexpr krv_result sm_blend_no_output = 0xfbf3ffbf;
inline constexpr krv_result sm_blend_formats = 0xf67effbf;
inline constexpr krv_result sm_blend_sizes = 0xf671ffbf;
inline constexpr krv_result sm_no_cubic = 0xf80affee;
inline constexpr krv_result sm_no_bilinear = 0xf7ffffee;
inline constexpr krv_result sm_no_upsampler = 0xf7f4ffee;
// Parameters and shared steps.
inline constexpr krv_result sm_base_null = 0xff2dffbf;
inline constexpr krv_result sm_base_incomplete = 0xff27ffbf;
inline constexpr krv_result sm_copy_zero_size = 0xf103ffbd;
inline constexpr krv_result sm_copy_no_memory = 0xf0f6ffef;
inline constexpr krv_result sm_copy_no_converter = 0xf140ffee;
inline constexpr krv_result sm_mask_desc_null = 0xff0fffbf;
inline constexpr krv_result sm_mask_picture_null = 0xff01ffbf;
inline constexpr krv_result sm_i420_zero_size = 0xf199ffbd;
inline constexpr krv_result sm_i420_no_memory = 0xf18cffef;
inline constexpr krv_result sm_i420_no_converter = 0xf164ffee;
inline constexpr krv_result sm_bad_rect = 0xf7d3ffba;  // odd, empty, outside a picture, or blocks not square
inline constexpr krv_result sm_copy_incomplete = 0xfaefffba;
inline constexpr krv_result sm_copy_too_small = 0xfae9ffba;
inline constexpr krv_result sm_planes_no_memory = 0xf241ffef;
inline constexpr krv_result sm_key_mask_missing = 0xf97dffbf;
inline constexpr krv_result sm_rows_no_memory = 0xf71dffef;
inline constexpr krv_result sm_fill_grid = 0xfb83ffba;
inline constexpr krv_result sm_block_copy_missing = 0xf856ffbf;
inline constexpr krv_result sm_block_copy_grid = 0xf899ffba;
inline constexpr krv_result sm_block_mask_missing = 0xf94bffbf;
inline constexpr krv_result sm_refine_no_memory = 0xf7b5ffef;
inline constexpr krv_result sm_picture_a_no_memory = 0xf752ffef;
inline constexpr krv_result sm_records_no_memory = 0xf55bffef;
// Operation 1.
inline constexpr krv_result sm_overlay_no_output = 0xfe34ffbf;
inline constexpr krv_result sm_overlay_no_side = 0xfe2cffbf;
inline constexpr krv_result sm_overlay_no_desc = 0xfe24ffbf;
inline constexpr krv_result sm_overlay_incomplete = 0xfe1effbf;
inline constexpr krv_result sm_overlay_no_out_side = 0xfe17ffbf;
inline constexpr krv_result sm_overlay_no_out_desc = 0xfe10ffbf;
inline constexpr krv_result sm_overlay_reference = 0xfe08ffbd;
inline constexpr krv_result sm_overlay_level = 0xfde5ffbf;
inline constexpr krv_result sm_overlay_no_base = 0xfddfffbf;
inline constexpr krv_result sm_overlay_colour_missing = 0xf8d2ffbf;
inline constexpr krv_result sm_overlay_no_helper = 0xf8b9ffee;
inline constexpr krv_result sm_overlay_key_missing = 0xf5d9ffbf;
inline constexpr krv_result sm_overlay_block_missing = 0xf904ffbf;
// Operation 3.
inline constexpr krv_result sm_mask_no_output = 0xfe75ffbf;
inline constexpr krv_result sm_mask_no_side = 0xfe6dffbf;
inline constexpr krv_result sm_mask_no_desc = 0xfe65ffbf;
inline constexpr krv_result sm_mask_size = 0xfe4fffbf;
inline constexpr krv_result sm_mask_no_base = 0xfe49ffbf;
inline constexpr krv_result sm_mask_incomplete = 0xf640ffbf;
// Operation 7.
inline constexpr krv_result sm_blank_no_output = 0xfd8fffbf;
inline constexpr krv_result sm_blank_incomplete = 0xfd89ffbf;
inline constexpr krv_result sm_blank_mask = 0xfd7bffbf;
// Operation 8.
inline constexpr krv_result sm_alpha_no_output = 0xfd62ffbf;
inline constexpr krv_result sm_alpha_no_side = 0xfd5affbf;
inline constexpr krv_result sm_alpha_no_desc = 0xfd52ffbf;
inline constexpr krv_result sm_alpha_incomplete = 0xfd4cffbf;
inline constexpr krv_result sm_alpha_no_out_side = 0xfd36ffbf;
inline constexpr krv_result sm_alpha_no_out_desc = 0xfd2fffbf;
inline constexpr krv_result sm_alpha_level = 0xfd13ffbf;
inline constexpr krv_result sm_alpha_no_base = 0xfd0dffbf;
inline constexpr krv_result sm_alpha_key_missing = 0xf61affbf;
// Operation 9.
inline constexpr krv_result sm_make_no_output = 0xfce0ffbf;
inline constexpr krv_result sm_make_no_side = 0xfcd8ffbf;
inline constexpr krv_result sm_make_no_desc = 0xfcd0ffbf;
inline constexpr krv_result sm_make_incomplete = 0xfccaffbf;  // also an output smaller than the input
inline constexpr krv_result sm_make_no_out_side = 0xfcb4ffbf;
inline constexpr krv_result sm_make_no_out_desc = 0xfcadffbf;
inline constexpr krv_result sm_make_level = 0xfc99ffbf;
inline constexpr krv_result sm_make_no_base = 0xfc93ffbf;
inline constexpr krv_result sm_make_key_missing = 0xf5f5ffbf;
inline constexpr krv_result sm_make_block_missing = 0xf9bfffbf;
// Operation 10.
inline constexpr krv_result sm_matte_no_output = 0xfc6effbf;
inline constexpr krv_result sm_matte_no_side = 0xfc66ffbf;
inline constexpr krv_result sm_matte_no_desc = 0xfc5effbf;
inline constexpr krv_result sm_matte_incomplete = 0xfc58ffbf;
inline constexpr krv_result sm_matte_converter = 0xfc45fff0;
inline constexpr krv_result sm_matte_no_helper = 0xfc31ffee;
// Operation 11.
inline constexpr krv_result sm_external_no_output = 0xfc17ffbf;
inline constexpr krv_result sm_external_no_base = 0xee36ffbf;
inline constexpr krv_result sm_external_no_mask = 0xee30ffbf;
inline constexpr krv_result sm_external_rect = 0xee24ffba;  // also a rectangle outside the output or base
// Operation 16.
inline constexpr krv_result sm_colour_mode = 0xfbe2ffbf;
inline constexpr krv_result sm_colour_no_mask = 0xfbdcffbf;

// The face tracker.
inline constexpr krv_result track_not_tracking = 0xff6ffff5;   // ProcessEx 8 before an initialisation or after the end
inline constexpr krv_result track_set_null_value = 0xff56ffbf;
inline constexpr krv_result track_get_null_value = 0xff3cffbf;
inline constexpr krv_result track_null_picture = 0xff75ffbf;  // ProcessEx 7 or 8 without a picture or its first plane
inline constexpr krv_result track_no_scalers = 0xfd4affee;    // the converter or a scaler could not be made
inline constexpr krv_result track_crop_too_small = 0xfd3dffbd;  // also a crop with under 2 pixels inside the picture
inline constexpr krv_result track_no_fallback = 0xfcfdffef;
// Its buffers, in the order they are allocated.
inline constexpr krv_result track_no_scaled_patch = 0xfebfffef;
inline constexpr krv_result track_no_colour_patch = 0xfeb4ffef;
inline constexpr krv_result track_no_grey_patch = 0xfea7ffef;
inline constexpr krv_result track_no_acos_table = 0xfe97ffef;
inline constexpr krv_result track_no_cell_weights = 0xfe86ffef;
inline constexpr krv_result track_no_window = 0xfe6fffef;
inline constexpr krv_result track_no_label = 0xfe62ffef;
inline constexpr krv_result track_no_label_spectrum = 0xfe60ffef;
inline constexpr krv_result track_no_features = 0xfe58ffef;
inline constexpr krv_result track_no_model_spectra = 0xfe52ffef;
inline constexpr krv_result track_no_scratch_spectrum = 0xfe4cffef;
inline constexpr krv_result track_no_filter = 0xfe46ffef;
inline constexpr krv_result track_no_accumulator = 0xfe40ffef;
inline constexpr krv_result track_no_response = 0xfe3affef;
inline constexpr krv_result track_no_bg_histogram = 0xfe34ffef;
inline constexpr krv_result track_no_fg_histogram = 0xfe2effef;
inline constexpr krv_result track_no_likelihood = 0xfe28ffef;
inline constexpr krv_result track_no_colour_response = 0xfe22ffef;
inline constexpr krv_result track_no_prior = 0xfe1cffef;
inline constexpr krv_result track_no_merged = 0xfe14ffef;

// The background extraction.
inline constexpr krv_result bgx_null_value = 0xfc7dffbf;
inline constexpr krv_result bgx_unknown_param = 0xfc23ffbb;
inline constexpr krv_result bgx_background_no_planes = 0xfb00ffbb;
inline constexpr krv_result bgx_background_too_small = 0xfafaffbd;  // a region below 4 × 4
inline constexpr krv_result bgx_background_large = 0xfaeeffb8;      // traced only, never returned
inline constexpr krv_result bgx_background_no_buffer = 0xec78ffef;
inline constexpr krv_result bgx_background_no_converter = 0xec5fffee;
inline constexpr krv_result bgx_bad_mask = 0xfc56ffbf;  // no plane 0, or an empty region
inline constexpr krv_result bgx_no_model = 0xfabcfff5;
// Process: an output that is not I420 or cannot hold the aligned frame; a region of interest
// odd, negative or outside the background picture, or without its mask plane; planes missing.
inline constexpr krv_result bgx_bad_output = 0xfab6ffbb;
inline constexpr krv_result bgx_bad_roi = 0xfa92ffc0;
inline constexpr krv_result bgx_roi_no_mask = 0xfa8cffc0;
inline constexpr krv_result bgx_no_planes = 0xce91ffbb;
// Learning from a reference picture: planes missing, no point record or another kind of
// record, the point outside the block grid, no flat region, and (parameter 5) no blue-to-green
// region covering a quarter of the picture.
inline constexpr krv_result bgx_learn_no_planes = 0xfbcdffbb;
inline constexpr krv_result bgx_learn_no_point = 0xfbc7ffbf;
inline constexpr krv_result bgx_learn_wrong_record = 0xfbc1ffba;
inline constexpr krv_result bgx_learn_point_outside = 0xfbb1ffba;
inline constexpr krv_result bgx_learn_no_flat_region = 0xfb9efff8;
inline constexpr krv_result bgx_learn_no_key_region = 0xfb7efff8;
inline constexpr krv_result bgx_no_tables = 0xfa17ffef;
inline constexpr krv_result bgx_no_buffers = 0xf868ffef;
inline constexpr krv_result bgx_no_region = 0xf59affee;          // a colour-region record
inline constexpr krv_result bgx_no_component = 0xefd3ffef;       // a backdrop-mark component record
inline constexpr krv_result bgx_no_cluster = 0xf30affef;         // a colour-cluster record
// A solid backdrop.
inline constexpr krv_result bgx_no_group = 0xe198ffee;  // an uncertain-region group record
inline constexpr krv_result bgx_no_outside_group = 0xd1d6ffee;  // a group record of the second pass
inline constexpr krv_result bgx_trace_zero_offset = 0xf2e9ffb9;  // traced only: a cluster on the backdrop
inline constexpr krv_result bgx_trace_zero_line = 0xf190ffb9;    // traced only: a foreground on the backdrop
// Traced only, by the key model's outline and band steps: a distance or divisor of 0
// counted as 1.
inline constexpr krv_result bgx_trace_key_point_on_hue = 0xebf3ffb9;
inline constexpr krv_result bgx_trace_inner_no_chroma = 0xe898ffb9;
inline constexpr krv_result bgx_trace_inner_circle0 = 0xe884ffb9;
inline constexpr krv_result bgx_trace_inner_junction0 = 0xe86affb9;
inline constexpr krv_result bgx_trace_inner_line0 = 0xe85dffb9;
inline constexpr krv_result bgx_trace_inner_circle1 = 0xe838ffb9;
inline constexpr krv_result bgx_trace_inner_junction1 = 0xe81effb9;
inline constexpr krv_result bgx_trace_inner_line1 = 0xe811ffb9;
inline constexpr krv_result bgx_trace_outer_no_chroma = 0xe7cdffb9;
inline constexpr krv_result bgx_trace_outer_circle0 = 0xe7b9ffb9;
inline constexpr krv_result bgx_trace_outer_junction0 = 0xe79fffb9;
inline constexpr krv_result bgx_trace_outer_line0 = 0xe792ffb9;
inline constexpr krv_result bgx_trace_outer_circle1 = 0xe76dffb9;
inline constexpr krv_result bgx_trace_outer_junction1 = 0xe753ffb9;
inline constexpr krv_result bgx_trace_outer_line1 = 0xe746ffb9;
inline constexpr krv_result bgx_no_converter = 0xce79ffee;
inline constexpr krv_result bgx_no_rotator = 0xce6fffee;
inline constexpr krv_result bgx_no_scaler = 0xce65ffee;
inline constexpr krv_result bgx_no_upsampler = 0xce5bffee;
inline constexpr krv_result bgx_no_rotation_buffer = 0xcdc7ffef;

// The face detector.
inline constexpr krv_result fd_format_refused = 0xfd86ffff;  // the format value 0x100000
inline constexpr krv_result fd_bad_picture = 0xfd92ffbd;     // null first plane, region under 160 × 90
inline constexpr krv_result fd_no_level = 0xfb1dffbd;        // the pyramid has no level
inline constexpr krv_result fd_no_layer = 0xf9f0ffef;
inline constexpr krv_result fd_no_model = 0xfa38fff6;  // no usable model file, or layers off the model size
inline constexpr krv_result fd_no_map = 0xf979ffef;
inline constexpr krv_result fd_no_picture = 0xf926ffef;
inline constexpr krv_result fd_no_downscaler = 0xf8a8ffee;
inline constexpr krv_result fd_no_converter = 0xf886ffee;
inline constexpr krv_result fd_no_rotator = 0xf85dffee;
inline constexpr krv_result fd_no_level_bilinear = 0xf763ffee;
inline constexpr krv_result fd_no_level_upsampler = 0xf750ffee;
inline constexpr krv_result fd_no_crop_bilinear = 0xf6f3ffee;
inline constexpr krv_result fd_no_crop_upsampler = 0xf6e0ffee;
inline constexpr krv_result fd_set_null_value = 0xfedbffbf;
inline constexpr krv_result fd_get_null_value = 0xfeafffbf;
inline constexpr krv_result fd_null_job = 0xfe86ffbf;
inline constexpr krv_result fd_unknown_stage = 0xfe47ffc0;

// Face beautification.
inline constexpr krv_result fb_null_value = 0xfee2ffbf;
inline constexpr krv_result fb_strength_range = 0xfecfffba;
inline constexpr krv_result fb_unknown_param = 0xfec5ffbb;
inline constexpr krv_result fb_sizes_differ = 0xfdc6ffbd;
inline constexpr krv_result fb_too_small = 0xfdbfffbd;
inline constexpr krv_result fb_not_multiple_of_4 = 0xfdb9ffbd;
inline constexpr krv_result fb_no_buffers = 0xfc89fff0;
inline constexpr krv_result fb_strength_not_i420 = 0xf9d6ffba;
inline constexpr krv_result fb_strength_sizes_differ = 0xf9d0ffbd;
inline constexpr krv_result fb_strength_too_small = 0xf9c9ffbd;
inline constexpr krv_result fb_strength_not_multiple_of_4 = 0xf9c3ffbd;
inline constexpr krv_result fb_no_detector = 0xf9aeffee;
inline constexpr krv_result fb_no_sqrt_table = 0xf900ffef;
inline constexpr krv_result fb_no_planes = 0xf8baffef;

}  // namespace ns_vpp::krv_vpp_rc
