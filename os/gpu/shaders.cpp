/*
 * Assembles the GLSL text of the video programs from shared pieces. A YUV pixel program is a head
 * with the two colour conversions, a fetch part that opens main() and declares y, u, v and a, and
 * a tail that converts them and closes main(). build_all joins the pieces into one table, which
 * program_source makes on first use and indexes by enumerator. The DCC pixel passes run as
 * gradients, centres, doubled, the later two reading what the pass before wrote.
 */
#include "os/gpu/shaders.h"

#include <array>
#include <string>

namespace os::gpu {
namespace {

// The quad vertex in (position, colour, texture coordinate) and out to the pixel stage.
constexpr const char* kVertexHead = R"(#version 450 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 texcoord;
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_tex;
)";

// Corners in -1..1 become pixels of the picture rectangle, then clip space of the canvas. With
// sizeCanvas.x = 800, posPic.x = 100 and sizePic.x = 200, position.x = -1 gives 2 * 100 / 800 - 1
// = -0.75 and +1 gives 2 * 300 / 800 - 1 = -0.25. posPic.y counts down from the canvas top, hence
// the two flips in y. The canvas sides must not be zero, and vertices need w = 1, since x and y
// are not scaled by it.
constexpr const char* kVertexPlacement = R"(layout(std140, binding = 0) uniform cbCanvasInfo { vec4 sizeCanvas; };
layout(std140, binding = 1) uniform cbPicInfo { vec2 posPic; vec2 sizePic; };
void main() {
    float x = 2.0 * ((position.x + 1.0) * 0.5 * sizePic.x + posPic.x) / sizeCanvas.x - 1.0;
    float y = 1.0 - 2.0 * ((1.0 - position.y) * 0.5 * sizePic.y + posPic.y) / sizeCanvas.y;
    gl_Position = vec4(x, y, position.z, position.w);
    v_color = color;
    v_tex = texcoord;
}
)";

// The vertex colour is ignored and white handed on, so a program that multiplies by v_color leaves
// the texture's colours as they are.
constexpr const char* kVertexPassThrough = R"(void main() {
    gl_Position = position;
    v_color = vec4(1.0);
    v_tex = texcoord;
}
)";

// Samples come as 0..1 with U and V centred on 0.5, so neutral chroma gives grey. The limited
// conversion takes 16/256 = 0.0625 off Y and stretches the rest: a Y byte of 235 is 0.9216, and
// (0.9216 - 0.0625) * 1.164 is about 1.0. Nothing is clamped here.
constexpr const char* kPixelHead = R"(#version 450 core
layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_tex;
layout(location = 0) out vec4 o_color;
vec3 full_range(float y, float u, float v) {
    u -= 0.5;
    v -= 0.5;
    return vec3(y + 1.402 * v, y - 0.34413 * u - 0.71414 * v, y + 1.772 * u);
}
vec3 limited_range(float y, float u, float v) {
    float yl = y - 0.0625;
    u -= 0.5;
    v -= 0.5;
    return vec3(1.164 * yl + 1.596 * v, 1.164 * yl - 0.392 * u - 0.813 * v, 1.164 * yl + 2.017 * u);
}
)";

// Where each layout finds Y, U, V (and alpha).
constexpr const char* kPlanar = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexU;
layout(binding = 2) uniform sampler2D TexV;
void main() {
    float y = texture(TexY, v_tex).r, u = texture(TexU, v_tex).r, v = texture(TexV, v_tex).r;
    float a = 1.0;
)";
constexpr const char* kPlanarAlpha = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexU;
layout(binding = 2) uniform sampler2D TexV;
layout(binding = 3) uniform sampler2D TexA;
void main() {
    float y = texture(TexY, v_tex).r, u = texture(TexU, v_tex).r, v = texture(TexV, v_tex).r;
    float a = texture(TexA, v_tex).r;
)";
constexpr const char* kPacked = R"(layout(binding = 0) uniform sampler2D Tex;
void main() {
    vec4 t = texture(Tex, v_tex);
    float y = t.g, u = t.r, v = t.b;
    float a = 1.0;
)";
constexpr const char* kSemiPlanar = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexUV;
void main() {
    vec2 c = texture(TexUV, v_tex).rg;
    float y = texture(TexY, v_tex).r, u = c.r, v = c.g;
    float a = 1.0;
)";
// The last brace closes the main() a fetch part opened, so a fetch part must leave it open.
constexpr const char* kFullTail = "    o_color = vec4(full_range(y, u, v), a);\n}\n";
constexpr const char* kLimitedTail = "    o_color = vec4(limited_range(y, u, v), a);\n}\n";

constexpr const char* kBgraTinted = R"(layout(binding = 0) uniform sampler2D Tex;
void main() {
    o_color = texture(Tex, v_tex) * v_color;
}
)";

// The DCC passes read exact texels, repeating the edge outside the picture, as point
// sampling at texel centres with clamped addressing does.
constexpr const char* kDccGradients = R"(layout(binding = 0) uniform sampler2D TexY;
layout(std140, binding = 4) uniform cbParam { vec4 Param; };
float L(ivec2 p) { return texelFetch(TexY, clamp(p, ivec2(0), ivec2(Param.xy) - 1), 0).r; }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    float c = L(p), r = L(p + ivec2(1, 0)), b = L(p + ivec2(0, 1)), g = L(p + ivec2(1, 1));
    o_color = vec4(abs(r - b), abs(c - b), abs(c - g), abs(c - r));
}
)";

// Param.xy holds 1/w and 1/h here, where the gradients pass reads w and h; round() absorbs the
// division error. Over 3 × 3 texels d1 sums the differences between right and lower neighbours, d2
// those between a texel and its lower right one. The centre is interpolated along the diagonal
// that changes less, with weights -1, 9, 9, -1 over 16, if the other sum is over 15 % larger: d1 =
// 2, d2 = 1 takes L(p) and its lower right neighbour. Closer sums give the mean of four.
constexpr const char* kDccCentres = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexDiff;
layout(std140, binding = 4) uniform cbParam { vec4 Param; };
ivec2 size_ = ivec2(round(1.0 / Param.xy));
float L(ivec2 p) { return texelFetch(TexY, clamp(p, ivec2(0), size_ - 1), 0).r; }
vec4 D(ivec2 p) { return texelFetch(TexDiff, clamp(p, ivec2(0), size_ - 1), 0); }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    float d1 = 0.0, d2 = 0.0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            vec4 d = D(p + ivec2(dx, dy));
            d1 += d.r;
            d2 += d.b;
        }
    float value;
    if (1.15 * d2 < d1)
        value = (9.0 * (L(p) + L(p + ivec2(1, 1))) - L(p + ivec2(-1, -1)) - L(p + ivec2(2, 2))) / 16.0;
    else if (1.15 * d1 < d2)
        value = (9.0 * (L(p + ivec2(1, 0)) + L(p + ivec2(0, 1))) - L(p + ivec2(2, -1)) - L(p + ivec2(-1, 2))) / 16.0;
    else
        value = (L(p) + L(p + ivec2(1, 1)) + L(p + ivec2(1, 0)) + L(p + ivec2(0, 1))) / 4.0;
    vec4 here = D(p);
    o_color = vec4(L(p), value, here.g, here.a);
}
)";

// Output (2i, 2j) copies the source luma and (2i + 1, 2j + 1) the centre value; the rest average
// two neighbours along the axis that varies less, or both pairs when neither clearly does. The
// sums have eight and five terms, so a ratio of 1.15 between their means becomes 1.15 * 5 / 8 =
// 0.71875 and 1.15 * 8 / 5 = 1.84. With odd x, v = 0.8 and h = 1.0 give 0.575 < 1.0, so the
// centres above and below are used. Param.xy is 0.25 / size: 1/2560 for 640 texels.
constexpr const char* kDccDoubled = R"(layout(binding = 0) uniform sampler2D TexDst;
layout(std140, binding = 4) uniform cbParam { vec4 Param; vec4 Param2; };
ivec2 size_ = ivec2(round(0.25 / Param.xy));
vec4 S(int x, int y) { return texelFetch(TexDst, clamp(ivec2(x, y), ivec2(0), size_ - 1), 0); }
void main() {
    ivec2 o = ivec2(gl_FragCoord.xy);
    int i = o.x >> 1, j = o.y >> 1;
    bool odd_x = (o.x & 1) != 0, odd_y = (o.y & 1) != 0;
    float value;
    if (!odd_x && !odd_y) {
        value = S(i, j).r;
    } else if (odd_x && odd_y) {
        value = S(i, j).g;
    } else if (odd_x) {
        float v = S(i, j - 1).b + S(i - 1, j).b + S(i, j).b + S(i + 1, j).b + S(i - 1, j - 1).b +
                  S(i + 1, j - 1).b + S(i + 2, j - 1).b + S(i + 2, j).b;
        float h = S(i, j - 1).a + S(i - 1, j).a + S(i, j).a + S(i + 1, j).a + S(i, j + 1).a;
        float across = (S(i, j - 1).g + S(i, j).g) * 0.5, along = (S(i, j).r + S(i + 1, j).r) * 0.5;
        value = 0.71875 * v < h ? across : 1.84 * h < v ? along : (across + along) * 0.5;
    } else {
        float h = S(i, j - 1).a + S(i - 1, j).a + S(i, j).a + S(i, j + 1).a + S(i - 1, j - 1).a +
                  S(i - 1, j + 1).a + S(i - 1, j + 2).a + S(i, j + 2).a;
        float v = S(i, j - 1).b + S(i - 1, j).b + S(i, j).b + S(i, j + 1).b + S(i + 1, j).b;
        float along = (S(i, j).r + S(i, j + 1).r) * 0.5, across = (S(i - 1, j).g + S(i, j).g) * 0.5;
        value = 1.84 * v < h ? along : 0.71875 * h < v ? across : (across + along) * 0.5;
    }
    o_color = vec4(value, 0.0, 1.0, 1.0);
}
)";

// The kernel reaches zero 1.5 source texels out, times the scale when shrinking. From 1920 to 960,
// s = 2, r = 3 and k = 2/3, so a texel 3 away gets t = 2 and weight 0; the first output pixel has
// centre 1.0 and sums texels 0 to 3. Texels outside the picture are dropped, not repeated, so
// without the division by total the edges would change brightness. The clamp cuts the overshoot
// that negative weights cause.
constexpr const char* kCubic = R"(layout(binding = 0) uniform sampler2D Tex;
layout(std140, binding = 4) uniform cbParam { vec4 Param; };
float catmull_rom(float t) {
    t = abs(t);
    if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
    if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
    return 0.0;
}
void main() {
    vec2 src = Param.xy, dst = Param.zw;
    vec2 s = src / dst;
    vec2 m = max(s, vec2(1.0));
    vec2 r = 1.5 * m, k = 1.0 / (0.75 * m);
    vec2 centre = (floor(v_tex * dst) + 0.5) * s;
    ivec2 lo = ivec2(clamp(ceil(centre - r), vec2(0.0), src));
    ivec2 hi = ivec2(clamp(floor(centre + r), vec2(0.0), src));
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int y = lo.y; y < hi.y; ++y) {
        float wy = catmull_rom((float(y) + 0.5 - centre.y) * k.y);
        for (int x = lo.x; x < hi.x; ++x) {
            float w = wy * catmull_rom((float(x) + 0.5 - centre.x) * k.x);
            sum += w * textureLod(Tex, (vec2(x, y) + 0.5) / src, 0.0).rgb;
            total += w;
        }
    }
    o_color = vec4(clamp(total != 0.0 ? sum / total : vec3(0.0), 0.0, 1.0), 1.0);
}
)";

// One dispatch for the three passes: luma values in 0..255 in group-shared memory with a
// border of 2, the centre values of the tile and its left and top borders, then each
// thread writes one input column of four rows as 2 × 8 output texels.
constexpr const char* kDccCompute = R"(#version 450 core
layout(local_size_x = 16, local_size_y = 4) in;
layout(binding = 0) uniform sampler2D texY;
layout(r8, binding = 0) uniform writeonly image2D gOutput;
layout(std140, binding = 8) uniform cbPicSize { ivec4 picSize; };
shared float lum[20][20];
shared float cen[17][17];
float L(int x, int y) { return lum[y + 2][x + 2]; }
float C(int x, int y) { return cen[y + 1][x + 1]; }
float centre(int i, int j) {
    float anti = 0.0, diag = 0.0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            int x = i + dx, y = j + dy;
            anti += abs(L(x + 1, y) - L(x, y + 1));
            diag += abs(L(x, y) - L(x + 1, y + 1));
        }
    float value;
    if (1.15 * anti < diag)
        value = max(0.0, (9.0 * (L(i + 1, j) + L(i, j + 1)) - L(i + 2, j - 1) - L(i - 1, j + 2)) / 16.0);
    else if (1.15 * diag < anti)
        value = max(0.0, (9.0 * (L(i, j) + L(i + 1, j + 1)) - L(i - 1, j - 1) - L(i + 2, j + 2)) / 16.0);
    else
        value = (L(i, j) + L(i + 1, j + 1) + L(i + 1, j) + L(i, j + 1)) / 4.0;
    return value;
}
float vd(int x, int y) { return abs(L(x, y) - L(x, y + 1)); }
float hd(int x, int y) { return abs(L(x, y) - L(x + 1, y)); }
void put(ivec2 p, float v) { imageStore(gOutput, p, vec4(v / 255.0)); }
void main() {
    ivec2 t = ivec2(gl_LocalInvocationID.xy);
    ivec2 base = ivec2(gl_WorkGroupID.xy) * 16;
    for (int k = t.y * 16 + t.x; k < 400; k += 64) {
        int lx = k % 20, ly = k / 20;
        ivec2 p = clamp(base + ivec2(lx - 2, ly - 2), ivec2(0), picSize.xy);
        lum[ly][lx] = texelFetch(texY, p, 0).r * 255.0;
    }
    barrier();
    for (int r = 0; r < 4; ++r) cen[t.y * 4 + r + 1][t.x + 1] = centre(t.x, t.y * 4 + r);
    if (t.y == 0) cen[t.x + 1][0] = centre(-1, t.x);
    if (t.y == 1) cen[0][t.x + 1] = centre(t.x, -1);
    barrier();
    int i = t.x;
    for (int r = 0; r < 4; ++r) {
        int j = t.y * 4 + r;
        ivec2 o = (base + ivec2(i, j)) * 2;
        put(o, L(i, j));
        put(o + ivec2(1, 1), C(i, j));
        {
            float v = vd(i, j - 1) + vd(i - 1, j) + vd(i, j) + vd(i + 1, j) + vd(i - 1, j - 1) + vd(i + 1, j - 1) +
                      vd(i + 2, j - 1) + vd(i + 2, j);
            float h = hd(i, j - 1) + hd(i - 1, j) + hd(i, j) + hd(i + 1, j) + hd(i, j + 1);
            float along = (L(i, j) + L(i + 1, j)) * 0.5, across = (C(i, j - 1) + C(i, j)) * 0.5;
            float value = 115.0 * (8.0 * h + 40.0) < 100.0 * (5.0 * v + 40.0)   ? along
                          : 115.0 * (5.0 * v + 40.0) < 100.0 * (8.0 * h + 40.0) ? across
                                                                                  : (along + across) * 0.5;
            put(o + ivec2(1, 0), value);
        }
        {
            float h = hd(i, j - 1) + hd(i - 1, j) + hd(i, j) + hd(i, j + 1) + hd(i - 1, j - 1) + hd(i - 1, j + 1) +
                      hd(i - 1, j + 2) + hd(i, j + 2);
            float v = vd(i, j - 1) + vd(i - 1, j) + vd(i, j) + vd(i, j + 1) + vd(i + 1, j);
            float across = (C(i - 1, j) + C(i, j)) * 0.5, along = (L(i, j) + L(i, j + 1)) * 0.5;
            float value = 115.0 * (5.0 * h + 40.0) < 100.0 * (8.0 * v + 40.0)   ? across
                          : 115.0 * (8.0 * v + 40.0) < 100.0 * (5.0 * h + 40.0) ? along
                                                                                  : (along + across) * 0.5;
            put(o + ivec2(0, 1), value);
        }
    }
}
)";

// Packed 4:2:2 rows held twice: Y from the pixel's own two bytes (R8G8), U and V from the
// pair's four (BGRA: Y0 U Y1 V reads back as r = Y1, g = U, b = Y0, a = V; U Y0 V Y1 as
// r = V, g = Y0, b = U, a = Y1).
std::string pairs_fetch(char y, char u, char v) {
    // The raw string ends in a dot that y completes as a swizzle: 'r', 'g', 'a' yield
    // texture(TexPixel, v_tex).r, pair.g and pair.a. Starting from a std::string makes each +
    // append.
    return std::string(R"(layout(binding = 0) uniform sampler2D TexPixel;
layout(binding = 1) uniform sampler2D TexPair;
void main() {
    vec4 pair = texture(TexPair, v_tex);
    float y = texture(TexPixel, v_tex).)") +
           y + ", u = pair." + u + ", v = pair." + v + ";\n    float a = 1.0;\n";
}

// info.glsl points into text, so text must not change once that pointer is taken.
struct built {
    std::string text;
    program_info info;
};

// Slots are filled by enumerator, so the order of the set calls is free, but a new enumerator
// needs a call of its own.
std::array<built, kProgramCount> build_all() {
    std::array<built, kProgramCount> all;
    auto set = [&](program p, const char* name, stage s, std::string text, uint32_t sampler_slot) {
        built& b = all[static_cast<int>(p)];
        b.text = std::move(text);
        b.info = {name, s, nullptr, sampler_slot};
    };
    // GLSL wants #version before any declaration, so the head goes first; as a std::string it also
    // lets the literals be joined with +.
    const std::string head = kPixelHead;
    set(program::vs_placement, "placement", stage::vertex, std::string(kVertexHead) + kVertexPlacement, 0);
    set(program::vs_pass_through, "pass-through", stage::vertex, std::string(kVertexHead) + kVertexPassThrough, 0);
    set(program::ps_yuv_full, "yuv full", stage::pixel, head + kPlanar + kFullTail, 0);
    set(program::ps_yuva_full, "yuva full", stage::pixel, head + kPlanarAlpha + kFullTail, 0);
    set(program::ps_packed_full, "packed full", stage::pixel, head + kPacked + kFullTail, 0);
    set(program::ps_nv12_full, "nv12 full", stage::pixel, head + kSemiPlanar + kFullTail, 0);
    set(program::ps_yuv_limited, "yuv limited", stage::pixel, head + kPlanar + kLimitedTail, 0);
    set(program::ps_yuva_limited, "yuva limited", stage::pixel, head + kPlanarAlpha + kLimitedTail, 0);
    set(program::ps_packed_limited, "packed limited", stage::pixel, head + kPacked + kLimitedTail, 0);
    set(program::ps_nv12_limited, "nv12 limited", stage::pixel, head + kSemiPlanar + kLimitedTail, 0);
    set(program::ps_bgra_tinted, "bgra tinted", stage::pixel, head + kBgraTinted, 0);
    set(program::ps_dcc_gradients, "dcc gradients", stage::pixel, head + kDccGradients, 8);
    set(program::ps_dcc_centres, "dcc centres", stage::pixel, head + kDccCentres, 8);
    set(program::ps_dcc_doubled, "dcc doubled", stage::pixel, head + kDccDoubled, 8);
    set(program::ps_cubic, "cubic", stage::pixel, head + kCubic, 8);
    set(program::cs_dcc, "dcc compute", stage::compute, kDccCompute, 0);
    // The letters stand for Y, U and V. Luma is the first of a pixel's two bytes in YUY2, red in
    // R8G8, and the second in UYVY, green; the chroma letters pick from the BGRA pair.
    const std::string yuy2 = pairs_fetch('r', 'g', 'a'), uyvy = pairs_fetch('g', 'b', 'r');
    set(program::ps_pairs_yuy2_full, "yuy2 pairs full", stage::pixel, head + yuy2 + kFullTail, 0);
    set(program::ps_pairs_uyvy_full, "uyvy pairs full", stage::pixel, head + uyvy + kFullTail, 0);
    set(program::ps_pairs_yuy2_limited, "yuy2 pairs limited", stage::pixel, head + yuy2 + kLimitedTail, 0);
    set(program::ps_pairs_uyvy_limited, "uyvy pairs limited", stage::pixel, head + uyvy + kLimitedTail, 0);
    // Taken last, because moving a string into b.text later could free the buffer the pointer
    // names.
    for (built& b : all)
        b.info.glsl = b.text.c_str();
    return all;
}

}  // namespace

// It begins with #version, so a caller puts it first, then its samplers and an open main(), then
// conversion_tail. The text is a constant, not to be freed.
const char* pixel_program_head() { return kPixelHead; }
const char* conversion_tail(bool limited_range) { return limited_range ? kLimitedTail : kFullTail; }

const program_info& program_source(program p) {
    // Built once, on the first call, while concurrent first callers wait. The returned reference
    // and its glsl pointer last until static destruction. The index is unchecked, so p must be a
    // real enumerator.
    static const std::array<built, kProgramCount> all = build_all();
    return all[static_cast<int>(p)].info;
}

}  // namespace os::gpu
