// SIMD members of the colour conversion kernels: the same integer arithmetic in 16- and
// 32-bit lanes as the plain members (krv_color_kernels.cpp), so the same bytes. The entries
// that have SSE2 and AVX2 members are those of the converter's table. The AVX2 members take
// 256-bit steps (all but the three-byte RGB to planar RGB ones) and finish their rows with
// the 128-bit steps or the plain member.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_sse2_io.h"
#include "codec/util/krv_target.h"
#include "codec/vpp/krv_color_kernels.h"

namespace ns_vpp {

namespace {

using namespace ns_util;  // the VIDEOFMT values

// The table is built on the first call and then shared; the language guards the initialisation of
// a local static, so several threads may ask for it at once. It is kept apart from the table
// krv_color_kernels_for fills, because a member that took its row-end helper from there would find
// itself and recurse without end.
const krv_color_kernels& Plain() {
    static const krv_color_kernels kernels = krv_color_plain_kernels();
    return kernels;
}
#define KRV_PLAIN Plain()

namespace sse2 {
#include "codec/vpp/krv_color_simd.inc"
// These k names give the fill macro one spelling for both levels: here they stand for the 128-bit
// members, in avx2 for the Wide ones. This one is a reference to the function, so the macro takes
// its address; the others are already pointers and are assigned as they are.
constexpr auto& kPlanarToRgba = PlanarToRgba;
// F is the VIDEOFMT value of the source and R the range, 0 limited and 1 full. Both are fixed at
// compile time, so each pair is a function of its own, and the table index picks it at run time.
template <int F, int R>
constexpr auto kRgbToI420 = &RgbToI420<F, R>;
template <int R>
constexpr auto kPlanarToI420 = &PlanarToI420<R>;
template <int F, int R>
constexpr auto kRgbToXyuv = &RgbToXyuv<F, R>;
// This member has no range parameter because it computes full range alone; the macro stores it
// under kKrvRangeFullIndex and leaves the limited entry as it was.
constexpr auto kI420ToPlanar = &I420ToPlanarFull;
// UByte is the place of U within a chroma pair: the macro uses 0 for NV12, where U comes first,
// and 1 for NV21, where V does.
template <int UByte>
constexpr auto kNvToPlanar = &NvToPlanarFull<UByte>;
constexpr auto kBrightness = &BrightnessFull;
}  // namespace sse2

// The same .inc is included a second time, in this namespace and target region, so the 128-bit
// steps exist again under the same names without clashing with those of sse2. Code in here may use
// AVX2 instructions, so it has to be reached through entries that krv_color_kernels_for sets after
// testing the flag.
KRV_TARGET_BEGIN("avx2")
namespace avx2 {
#define KRV_COLOR_WIDE_MEMBERS
#include "codec/vpp/krv_color_simd.inc"
// The 256-bit members finish their rows with the 128-bit ones above.
#include "codec/vpp/krv_color_avx2.inc"
constexpr auto& kPlanarToRgba = PlanarToRgbaWide;
template <int F, int R>
constexpr auto kRgbToI420 = &RgbToI420Wide<F, R>;
template <int R>
constexpr auto kPlanarToI420 = &PlanarToI420Wide<R>;
template <int F, int R>
constexpr auto kRgbToXyuv = &RgbToXyuvWide<F, R>;
constexpr auto kI420ToPlanar = &I420ToPlanarFullWide;
template <int UByte>
constexpr auto kNvToPlanar = &NvToPlanarFullWide<UByte>;
constexpr auto kBrightness = &BrightnessFullWide;
#undef KRV_COLOR_WIDE_MEMBERS
}  // namespace avx2
KRV_TARGET_END

#undef KRV_PLAIN

// The packed 4:2:2 orders and the entries' plain members, by index.
template <int Index>
constexpr int kOrder[4] = {Index == 2 ? 1 : 0,
                           Index == 2   ? 0
                           : Index == 1 ? 3
                                        : 1,
                           Index == 2 ? 3 : 2,
                           Index == 2   ? 2
                           : Index == 1 ? 1
                                        : 3};

// Fills the entries that have members of level L (namespace sse2 or avx2).
#define KRV_FILL_LEVEL(L, WITH_RGB24_16, WITH_I444, WITH_RGB_OUT, WITH_BOX)                           \
    do {                                                                                              \
        for (int range = 0; range < 2; ++range) {                                                     \
            const bool full = range == kKrvRangeFullIndex;                                            \
            k.rgb_to_i420[range][VIDEOFMT_BGRA] =                                                     \
                full ? L::kRgbToI420<VIDEOFMT_BGRA, 1> : L::kRgbToI420<VIDEOFMT_BGRA, 0>;             \
            k.rgb_to_i420[range][VIDEOFMT_ARGB] =                                                     \
                full ? L::kRgbToI420<VIDEOFMT_ARGB, 1> : L::kRgbToI420<VIDEOFMT_ARGB, 0>;             \
            k.rgb_to_i420[range][VIDEOFMT_RGBA] =                                                     \
                full ? L::kRgbToI420<VIDEOFMT_RGBA, 1> : L::kRgbToI420<VIDEOFMT_RGBA, 0>;             \
            k.rgb_to_i420[range][VIDEOFMT_ABGR] =                                                     \
                full ? L::kRgbToI420<VIDEOFMT_ABGR, 1> : L::kRgbToI420<VIDEOFMT_ABGR, 0>;             \
            k.planar_to_i420[range] = full ? L::kPlanarToI420<1> : L::kPlanarToI420<0>;               \
            k.rgb_to_xyuv[range][VIDEOFMT_BGRA] =                                                     \
                full ? L::kRgbToXyuv<VIDEOFMT_BGRA, 1> : L::kRgbToXyuv<VIDEOFMT_BGRA, 0>;             \
            k.rgb_to_xyuv[range][VIDEOFMT_ARGB] =                                                     \
                full ? L::kRgbToXyuv<VIDEOFMT_ARGB, 1> : L::kRgbToXyuv<VIDEOFMT_ARGB, 0>;             \
            k.rgb_to_xyuv[range][VIDEOFMT_RGBA] =                                                     \
                full ? L::kRgbToXyuv<VIDEOFMT_RGBA, 1> : L::kRgbToXyuv<VIDEOFMT_RGBA, 0>;             \
            k.rgb_to_xyuv[range][VIDEOFMT_ABGR] =                                                     \
                full ? L::kRgbToXyuv<VIDEOFMT_ABGR, 1> : L::kRgbToXyuv<VIDEOFMT_ABGR, 0>;             \
            if (WITH_RGB24_16) {                                                                      \
                k.rgb_to_i420[range][VIDEOFMT_BGR888] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_BGR888, 1> : &L::RgbToI420<VIDEOFMT_BGR888, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_RGB888] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_RGB888, 1> : &L::RgbToI420<VIDEOFMT_RGB888, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_BGR565] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_BGR565, 1> : &L::RgbToI420<VIDEOFMT_BGR565, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_BGR555] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_BGR555, 1> : &L::RgbToI420<VIDEOFMT_BGR555, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_BGR444] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_BGR444, 1> : &L::RgbToI420<VIDEOFMT_BGR444, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_RGB565] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_RGB565, 1> : &L::RgbToI420<VIDEOFMT_RGB565, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_RGB555] =                                               \
                    full ? &L::RgbToI420<VIDEOFMT_RGB555, 1> : &L::RgbToI420<VIDEOFMT_RGB555, 0>;     \
                k.rgb_to_i420[range][VIDEOFMT_RGBA4444] =                                             \
                    full ? &L::RgbToI420<VIDEOFMT_RGBA4444, 1> : &L::RgbToI420<VIDEOFMT_RGBA4444, 0>; \
            }                                                                                         \
            if (WITH_I444) {                                                                          \
                k.rgb_to_i444[range][VIDEOFMT_BGRA] =                                                 \
                    full ? &L::RgbToI444<VIDEOFMT_BGRA, 1> : &L::RgbToI444<VIDEOFMT_BGRA, 0>;         \
                k.rgb_to_i444[range][VIDEOFMT_ARGB] =                                                 \
                    full ? &L::RgbToI444<VIDEOFMT_ARGB, 1> : &L::RgbToI444<VIDEOFMT_ARGB, 0>;         \
                k.rgb_to_i444[range][VIDEOFMT_RGBA] =                                                 \
                    full ? &L::RgbToI444<VIDEOFMT_RGBA, 1> : &L::RgbToI444<VIDEOFMT_RGBA, 0>;         \
                k.rgb_to_i444[range][VIDEOFMT_ABGR] =                                                 \
                    full ? &L::RgbToI444<VIDEOFMT_ABGR, 1> : &L::RgbToI444<VIDEOFMT_ABGR, 0>;         \
            }                                                                                         \
        }                                                                                             \
        if (WITH_RGB_OUT) {                                                                           \
            k.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_BGR888] = &L::I420ToRgbFull<VIDEOFMT_BGR888>;  \
            k.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_RGB888] = &L::I420ToRgbFull<VIDEOFMT_RGB888>;  \
            k.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_BGRA] = &L::I420ToRgbFull<VIDEOFMT_BGRA>;      \
            k.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_ARGB] = &L::I420ToRgbFull<VIDEOFMT_ARGB>;      \
            k.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_RGBA] = &L::I420ToRgbFull<VIDEOFMT_RGBA>;      \
            k.i420_to_rgb[kKrvRangeFullIndex][VIDEOFMT_ABGR] = &L::I420ToRgbFull<VIDEOFMT_ABGR>;      \
        }                                                                                             \
        k.i420_to_planar[kKrvRangeFullIndex] = L::kI420ToPlanar;                                      \
        k.nv12_to_planar[kKrvRangeFullIndex] = L::kNvToPlanar<0>;                                     \
        k.nv21_to_planar[kKrvRangeFullIndex] = L::kNvToPlanar<1>;                                     \
        k.brightness[kKrvRangeFullIndex] = L::kBrightness;                                            \
        k.packed_to_i420[0] = &Packed<L##_tag, 0>::ToI420;                                            \
        k.packed_to_i420[1] = &Packed<L##_tag, 1>::ToI420;                                            \
        k.packed_to_i420[2] = &Packed<L##_tag, 2>::ToI420;                                            \
        k.i420_to_packed[0] = &Packed<L##_tag, 0>::FromI420;                                          \
        k.i420_to_packed[1] = &Packed<L##_tag, 1>::FromI420;                                          \
        k.i420_to_packed[2] = &Packed<L##_tag, 2>::FromI420;                                          \
        k.chroma_shuffle[0] = &Pairs<L##_tag>::Nv12ToI420;                                            \
        k.chroma_shuffle[1] = &Pairs<L##_tag>::Nv21ToI420;                                            \
        k.chroma_shuffle[2] = &Pairs<L##_tag>::I420ToNv12;                                            \
        k.chroma_shuffle[3] = &Pairs<L##_tag>::I420ToNv21;                                            \
        k.rgb_to_planar[0] = &ToPlanar<L##_tag, VIDEOFMT_BGR888>::Run;                                \
        k.rgb_to_planar[1] = &ToPlanar<L##_tag, VIDEOFMT_RGB888>::Run;                                \
        k.rgb_to_planar[2] = &ToPlanar<L##_tag, VIDEOFMT_RGBA>::Run;                                  \
        k.planar_to_rgba = &L::kPlanarToRgba;                                                         \
        if (WITH_BOX) k.chroma_444_to_420 = &krv_bilinear_down2_sse2;                                 \
    } while (0)

// A namespace cannot be a template argument, so these empty types stand for the levels.
// KRV_FILL_LEVEL forms their names by pasting _tag onto its L argument, so each must be named
// after its namespace.
struct sse2_tag {};
struct avx2_tag {};

// Members whose shape needs the entry's plain member or its order as an argument.
template <class Tag, int Index>
struct Packed {
    // Has the signature of krv_packed_to_i420_fn, so its address fits the table, and adds the byte
    // order and the plain member of the same Index for what the SIMD steps leave over. A different
    // index there would read the rest of a row in another byte order.
    static void ToI420(const uint8_t* s, int32_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t w,
                       int32_t rows, int32_t ys, int32_t cs) {
        // Byte places of the first Y, U, the second Y and V within the four bytes of a pixel pair.
        // Index 1 (YVYU) gives 0, 3, 2, 1: U is byte 3 and V byte 1. Index 2 (UYVY) gives 1, 0, 3,
        // 2.
        constexpr int y0 = kOrder<Index>[0], uu = kOrder<Index>[1], y1 = kOrder<Index>[2],
                      vv = kOrder<Index>[3];
        if constexpr (std::is_same_v<Tag, sse2_tag>)
            sse2::PackedToI420<y0, uu, y1, vv>(s, ss, y, u, v, w, rows, ys, cs,
                                               Plain().packed_to_i420[Index]);
        else
            avx2::PackedToI420Wide<y0, uu, y1, vv>(s, ss, y, u, v, w, rows, ys, cs,
                                                   Plain().packed_to_i420[Index]);
    }
    // The way back, with the destination first as krv_i420_to_packed_fn has it. It uses the same
    // kOrder row as ToI420, so a picture packed here is unpacked there with each byte in its own
    // plane.
    static void FromI420(uint8_t* d, int32_t ds, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                         int32_t w, int32_t rows, int32_t ys, int32_t cs) {
        constexpr int y0 = kOrder<Index>[0], uu = kOrder<Index>[1], y1 = kOrder<Index>[2],
                      vv = kOrder<Index>[3];
        if constexpr (std::is_same_v<Tag, sse2_tag>)
            sse2::I420ToPacked<y0, uu, y1, vv>(d, ds, y, u, v, w, rows, ys, cs,
                                               Plain().i420_to_packed[Index]);
        else
            avx2::I420ToPackedWide<y0, uu, y1, vv>(d, ds, y, u, v, w, rows, ys, cs,
                                                   Plain().i420_to_packed[Index]);
    }
};

// Each member serves one entry: it takes the interleaved plane through the argument that
// points at its first byte and splits or builds the pairs in that entry's order.
template <class Tag>
struct Pairs {
    // The first byte of each pair goes to a, the second to b: with n = 4, 8 bytes of a row become
    // 4 in each plane. os is the stride of both outputs, is that of the pair plane.
    static void Split(uint8_t* a, uint8_t* b, const uint8_t* p, int32_t n, int32_t rows, int32_t os,
                      int32_t is) {
        if constexpr (std::is_same_v<Tag, sse2_tag>)
            sse2::SplitPairs(a, b, p, n, rows, os, is);
        else
            avx2::SplitPairsWide(a, b, p, n, rows, os, is);
    }
    // The inverse of Split, with a leading in each pair. Here os belongs to the pair plane and is
    // to the two inputs, since the strides go by out and in.
    static void Build(uint8_t* p, const uint8_t* a, const uint8_t* b, int32_t n, int32_t rows, int32_t os,
                      int32_t is) {
        if constexpr (std::is_same_v<Tag, sse2_tag>)
            sse2::BuildPairs(p, a, b, n, rows, os, is);
        else
            avx2::BuildPairsWide(p, a, b, n, rows, os, is);
    }
    // The shuffle signature passes U's first byte as in 1 and V's as in 2. In NV12 U leads, so in
    // 1 is also the start of the pair plane, and in 2, one byte further, is not needed. The
    // direction argument goes unread because each of these four members works in one direction.
    static void Nv12ToI420(uint8_t* u, uint8_t* v, const uint8_t* pairs, const uint8_t*, int32_t n,
                           int32_t rows, int32_t os, int32_t is, int32_t) {
        Split(u, v, pairs, n, rows, os, is);
    }
    // In NV21 V leads, so the start of the plane arrives as in 2. Split's first output takes the
    // leading bytes, hence v before u; taking in 1 instead would start one byte late and read past
    // the last pair.
    static void Nv21ToI420(uint8_t* u, uint8_t* v, const uint8_t*, const uint8_t* pairs, int32_t n,
                           int32_t rows, int32_t os, int32_t is, int32_t) {
        Split(v, u, pairs, n, rows, os, is);
    }
    static void I420ToNv12(uint8_t* pairs, uint8_t*, const uint8_t* u, const uint8_t* v, int32_t n,
                           int32_t rows, int32_t os, int32_t is, int32_t) {
        Build(pairs, u, v, n, rows, os, is);
    }
    // V leads in NV21, so out 2 is the start of the pair plane and v is handed to Build as the
    // first byte of each pair; for NV12 above it is out 1 and u.
    static void I420ToNv21(uint8_t*, uint8_t* pairs, const uint8_t* u, const uint8_t* v, int32_t n,
                           int32_t rows, int32_t os, int32_t is, int32_t) {
        Build(pairs, v, u, n, rows, os, is);
    }
};

template <class Tag, int F>
struct ToPlanar {
    static void Run(uint8_t* r, uint8_t* g, uint8_t* b, int32_t ps, const uint8_t* s, int32_t ss, int32_t w,
                    int32_t rows) {
        // Has to follow the order of the rgb_to_planar table: BGR888 0, RGB888 1, RGBA 2. The
        // macro stores each Run under the same number, so the plain helper decodes the same
        // layout.
        const int plain = F == VIDEOFMT_BGR888 ? 0 : F == VIDEOFMT_RGB888 ? 1 : 2;
        if constexpr (std::is_same_v<Tag, sse2_tag>)
            sse2::RgbToPlanar<F>(r, g, b, ps, s, ss, w, rows, Plain().rgb_to_planar[plain]);
        else if constexpr (F == VIDEOFMT_RGBA)
            avx2::RgbaToPlanarWide(r, g, b, ps, s, ss, w, rows, Plain().rgb_to_planar[plain]);
        else  // three-byte pixels: the 128-bit steps
            avx2::RgbToPlanar<F>(r, g, b, ps, s, ss, w, rows, Plain().rgb_to_planar[plain]);
    }
};

}  // namespace

// Builds the table in layers, each writing over the one before: plain, then SSE2, then AVX2. An
// entry that a level does not fill keeps what the lower one left, so i444_to_rgb and chroma_swap,
// which neither level sets, are plain on every CPU.
krv_color_kernels krv_color_kernels_for(uint32_t cpu_flags) {
    krv_color_kernels k = krv_color_plain_kernels();
    // The four switches stand for 24- and 16-bit RGB input, I444 output, full-range packed RGB
    // output and the box average. They are ordinary ifs inside the macro, so the code under a
    // false switch is still compiled and its names must exist in both namespaces.
    if (cpu_flags & krv_cpu::sse2) KRV_FILL_LEVEL(sse2, true, true, true, true);
    if (cpu_flags & krv_cpu::avx2) {
        // With the switches off, those entries keep what the SSE2 fill gave them: BGR565 to I420,
        // for one, still runs the 128-bit kernel. This has to come after that fill, or the
        // narrower members would replace the wide ones.
        KRV_FILL_LEVEL(avx2, false, false, false, false);
        // I420 to 32-bit RGB takes 32-pixel steps, then 16-pixel ones, in both ranges; the
        // 24-bit layouts keep the 128-bit member of full range.
        auto& full = k.i420_to_rgb[kKrvRangeFullIndex];
        full[VIDEOFMT_BGRA] = &avx2::I420ToRgbFull32<VIDEOFMT_BGRA>;
        full[VIDEOFMT_ARGB] = &avx2::I420ToRgbFull32<VIDEOFMT_ARGB>;
        full[VIDEOFMT_RGBA] = &avx2::I420ToRgbFull32<VIDEOFMT_RGBA>;
        full[VIDEOFMT_ABGR] = &avx2::I420ToRgbFull32<VIDEOFMT_ABGR>;
        auto& limited = k.i420_to_rgb[kKrvRangeLimitedIndex];
        // The SSE2 level has no limited-range RGB output, so these replace plain members. With
        // SSE2 alone a limited I420 to BGRA conversion runs the plain kernel, and with AVX2 the
        // 24- and 16-bit layouts of this range still do.
        limited[VIDEOFMT_BGRA] = &avx2::I420ToRgbLimited32<VIDEOFMT_BGRA>;
        limited[VIDEOFMT_ARGB] = &avx2::I420ToRgbLimited32<VIDEOFMT_ARGB>;
        limited[VIDEOFMT_RGBA] = &avx2::I420ToRgbLimited32<VIDEOFMT_RGBA>;
        limited[VIDEOFMT_ABGR] = &avx2::I420ToRgbLimited32<VIDEOFMT_ABGR>;
    }
    return k;
}

}  // namespace ns_vpp
