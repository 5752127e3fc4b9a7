// The GLSL 4.50 programs of the video back-ends: placement and pass-through vertex
// shaders, the YUV-to-RGB pixel shaders for each plane layout and range, the tinted BGRA
// shader, the three passes of directional cubic convolution (DCC) luma doubling, its
// one-pass compute form and the Catmull-Rom scaler. They compute exactly the formulas the
// back-ends state; CPU references of the same formulas check them in the tests.
//
// Binding conventions, so that Direct3D slot numbers carry over: textures t0..t15 are
// texture units 0..15; constant buffer slot s is uniform block binding s for vertex
// shaders, 4 + s for pixel shaders and 8 + s for compute shaders; the unordered-access
// view u0 is image unit 0. Vertices are 40 bytes: position (4 floats), colour (4 floats),
// texture coordinate (2 floats), at locations 0, 1 and 2.
#pragma once

#include <cstdint>

namespace os::gpu {

enum class stage { vertex, pixel, compute };

enum class program : uint8_t {
    vs_placement,     // "cbCanvasInfo" {sizeCanvas}, "cbPicInfo" {posPic, sizePic}
    vs_pass_through,  // position and texture coordinate unchanged
    ps_yuv_full,      // t0 Y, t1 U, t2 V, full range
    ps_yuva_full,     // plus t3 alpha
    ps_packed_full,   // t0 r = U, g = Y, b = V
    ps_nv12_full,     // t0 Y, t1 r = U, g = V
    ps_yuv_limited,
    ps_yuva_limited,
    ps_packed_limited,
    ps_nv12_limited,
    ps_bgra_tinted,    // t0 BGRA × vertex colour
    ps_dcc_gradients,  // "Param" = (w, h, 1/w, 1/h): (|r − b|, |c − b|, |c − g|, |c − r|)
    ps_dcc_centres,    // t0 Y, t1 gradients: (L, centre value, vertical, horizontal)
    ps_dcc_doubled,    // t0 centres, output 2w × 2h: (value, 0, 1, 1)
    ps_cubic,          // "Param" = (source w, h, destination w, h), Catmull-Rom
    cs_dcc,            // t0 Y, u0 R8 output 2w × 2h, "picSize" = (w − 1, h − 1)
    // Packed 4:2:2 rows held twice: t0 R8G8 a texel a pixel (its own two bytes), t1 BGRA a
    // texel a pixel pair (the pair's four bytes); Y from t0, U and V from t1.
    ps_pairs_yuy2_full,
    ps_pairs_uyvy_full,
    ps_pairs_yuy2_limited,
    ps_pairs_uyvy_limited,
};
constexpr int kProgramCount = static_cast<int>(program::ps_pairs_uyvy_limited) + 1;

struct program_info {
    const char* name;
    stage kind;
    const char* glsl;
    uint32_t sampler_slot;  // the sampler slot whose state every texture of the program uses
};

const program_info& program_source(program p);

// The pieces the YUV programs are made of, for back-ends whose textures hold the planes in
// other layouts: the pixel stage's declarations with the two conversion functions, and the
// tail that writes `o_color` from the `y`, `u`, `v` and `a` a fetch part declared.
const char* pixel_program_head();
const char* conversion_tail(bool limited_range);

// The compute program's thread group and the input tile a group covers.
constexpr uint32_t kDccGroupWidth = 16;
constexpr uint32_t kDccGroupHeight = 4;
constexpr uint32_t kDccTile = 16;

}  // namespace os::gpu
