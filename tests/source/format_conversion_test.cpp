// The format conversion family beside libswscale (BT.601, both ranges), over sizes from
// 2 x 2 to 1920 x 1080 with odd strides and bottom-up destinations: every channel within 2
// (16-bit layouts: one step of their field, which libswscale dithers). Chroma is constant
// over each 2 x 2 block and luma random, so that no subsampling or siting choice can hide a
// fault in layout, byte order, stride or range.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "source/global_context.h"
#include "source/krv_wrapper.h"
#include "source/video_process.h"
#include "tests/source/gpu_platform_scopes.h"

namespace format_conversion_test {

using namespace Corvane;

// Colour option 1 asks for limited range, any other value for full range.
constexpr int kLimited = 1;
constexpr int kFull = 0;

struct size2 {
    int w, h;
};
// Both dimensions of every entry are even, and a new entry must keep to that: picture444 writes
// whole 2 x 2 chroma blocks, so an odd height or width would write past the end of its planes.
// Widths 2, 6 and 34 are not multiples of 8, so code that works on groups of 8 or more pixels also
// meets a remainder.
const size2 kSizes[] = {{2, 2}, {6, 4}, {34, 18}, {1920, 1080}};

// Full-resolution Y, U, V with chroma constant over 2 x 2 blocks, all within the limited
// range's legal values (luma 16-235, chroma 16-240). libswscale wraps some far
// out-of-range samples (luma 251 with U 250 gives blue 0), so they would test it, not us.
struct picture444 {
    picture444(int w, int h, unsigned seed) : w(w), h(h), y(w * h), u(w * h), v(w * h) {
        // A fixed seed repeats the same content from run to run, so a reported row and column can
        // be found again. The distribution's algorithm is left to the standard library, so another
        // library may draw other values from the same seed.
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> luma(16, 235), chroma(16, 240);
        for (auto& s : y)
            s = static_cast<uint8_t>(luma(random));
        for (int r = 0; r < h; r += 2)
            for (int c = 0; c < w; c += 2) {
                const auto cu = static_cast<uint8_t>(chroma(random)),
                           cv = static_cast<uint8_t>(chroma(random));
                // k / 2 picks the row and k % 2 the column inside the block: k = 0 to 3 visits
                // (0,0), (0,1), (1,0) and (1,1), so that the four pixels share one U and one V.
                for (int k = 0; k < 4; ++k) {
                    u[(r + k / 2) * w + c + k % 2] = cu;
                    v[(r + k / 2) * w + c + k % 2] = cv;
                }
            }
    }
    // The planes are tight, with w bytes from one row to the next. The accessors do not check
    // their arguments, so r must stay below h and c below w.
    uint8_t Y(int r, int c) const { return y[r * w + c]; }
    uint8_t U(int r, int c) const { return u[r * w + c]; }
    uint8_t V(int r, int c) const { return v[r * w + c]; }
    int w, h;
    std::vector<uint8_t> y, u, v;
};

// A picture in one of our layouts, with odd strides.
struct image {
    std::vector<uint8_t> ours;
    // These point into `ours`, so an image may be moved but not copied: a moved vector keeps its
    // storage and the pointers stay good, while a copy would still point at the bytes of the image
    // it was copied from.
    uint8_t* p[3] = {};
    int stride[3] = {};
};

enum class yuv_layout { i420, i444, yuy2, uyvy, nv12, nv21 };

// The content in a layout: planes one after another, each stride a few bytes longer than a
// row (odd).
image MakeYuv(yuv_layout layout, const picture444& s) {
    const int w = s.w, h = s.h;
    image im;
    // Works in two passes: the first adds up the size, so that the buffer is allocated once, and
    // the second hands out the addresses. Taking a pointer before the buffer has its final size
    // would leave it dangling. For a 6 x 4 I420 picture the strides are 9, 4 and 4, the total is 9
    // * 4 + 4 * 2 + 4 * 2 = 52 bytes, and the planes start at 0, 36 and 44. Planes a layout lacks
    // stay null with stride 0.
    const auto planes = [&](std::initializer_list<std::pair<int, int>> strideAndRows) {
        size_t total = 0;
        for (const auto& [stride, rows] : strideAndRows)
            total += static_cast<size_t>(stride) * rows;
        im.ours.assign(total, 0);
        uint8_t* next = im.ours.data();
        int k = 0;
        for (const auto& [stride, rows] : strideAndRows) {
            im.p[k] = next;
            im.stride[k++] = stride;
            next += static_cast<size_t>(stride) * rows;
        }
    };
    switch (layout) {
        case yuv_layout::i420:
        case yuv_layout::i444: {
            const int sub = layout == yuv_layout::i420 ? 2 : 1;
            // I444 shares one stride among its planes; I420 has a chroma stride of its own.
            const int chromaStride = sub == 2 ? w / 2 + 1 : w + 3;
            planes({{w + 3, h}, {chromaStride, h / sub}, {chromaStride, h / sub}});
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c)
                    im.p[0][r * im.stride[0] + c] = s.Y(r, c);
            // The top-left pixel of a block stands for the whole block. That loses nothing,
            // because picture444 gives its four pixels the same chroma. With sub = 1 the loop
            // copies every sample.
            for (int r = 0; r < h / sub; ++r)
                for (int c = 0; c < w / sub; ++c) {
                    im.p[1][r * chromaStride + c] = s.U(r * sub, c * sub);
                    im.p[2][r * chromaStride + c] = s.V(r * sub, c * sub);
                }
            break;
        }
        case yuv_layout::yuy2:
        case yuv_layout::uyvy: {
            const bool uyvy = layout == yuv_layout::uyvy;
            // Two bytes per pixel and 3 of padding: a row 6 pixels wide holds 12 bytes of samples
            // in a stride of 15.
            planes({{2 * w + 3, h}});
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; c += 2) {
                    // Two pixels share a group of four bytes, so the pair that starts at column c
                    // lies at byte 2 * c: columns 4 and 5 are at bytes 8 to 11.
                    uint8_t* group = im.p[0] + r * im.stride[0] + 2 * c;
                    const uint8_t yuyv[4] = {s.Y(r, c), s.U(r, c), s.Y(r, c + 1), s.V(r, c)};
                    // UYVY is YUY2 with the two bytes of each pair swapped: Y0 U Y1 V becomes U Y0
                    // V Y1.
                    const uint8_t uyvyOrder[4] = {yuyv[1], yuyv[0], yuyv[3], yuyv[2]};
                    std::copy_n(uyvy ? uyvyOrder : yuyv, 4, group);
                }
            break;
        }
        case yuv_layout::nv12:
        case yuv_layout::nv21: {
            const int first = layout == yuv_layout::nv21 ? 1 : 0;  // NV21 puts V first
            // A chroma row holds w / 2 pairs, which is w bytes, the same as a luma row. Both
            // planes therefore use one stride, and the adaptor FromNv12 relies on this by passing
            // stride[0] alone.
            planes({{w + 3, h}, {w + 3, h / 2}});
            im.p[2] = im.p[1];
            im.stride[2] = im.stride[1];
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c)
                    im.p[0][r * im.stride[0] + c] = s.Y(r, c);
            for (int r = 0; r < h / 2; ++r)
                for (int c = 0; c < w / 2; ++c) {
                    // `first` is the place of U within the pair and 1 - first that of V. In NV12,
                    // column 3 of the chroma puts U at byte 6 and V at byte 7; in NV21 they change
                    // places.
                    im.p[1][r * im.stride[1] + 2 * c + first] = s.U(2 * r, 2 * c);
                    im.p[1][r * im.stride[1] + 2 * c + 1 - first] = s.V(2 * r, 2 * c);
                }
            break;
        }
    }
    return im;
}

// libswscale's conversion between tight pictures, BT.601 in the given range.
void Sws(AVPixelFormat from, std::initializer_list<const uint8_t*> in, std::initializer_list<int> inStrides,
         AVPixelFormat to, std::initializer_list<uint8_t*> out, std::initializer_list<int> outStrides, int w,
         int h, int option) {
    // Source and destination have the same size, so nothing is resized, and point sampling takes
    // chroma samples as they are instead of blending neighbours.
    SwsContext* sws =
        sws_getContext(w, h, from, w, h, to, SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    // A fatal assertion needs a function that returns void, which is why results come back through
    // `out`. On failure it leaves this function but not the test that called it.
    ASSERT_NE(sws, nullptr);
    // libswscale counts the other way round from the option: its range 0 is limited and 1 is full,
    // whereas option 1 is limited.
    const int range = option == kLimited ? 0 : 1;
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Both sides get the same matrix and range, so a YUV to YUV conversion does not rescale the
    // samples. Brightness 0 with contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed
    // point, leaves the colours unadjusted.
    sws_setColorspaceDetails(sws, coefficients, range, coefficients, range, 0, 1 << 16, 1 << 16);
    // libswscale takes arrays of up to four planes, so the shorter lists are copied into zeroed
    // arrays and the planes a format lacks stay null. A list of more than four entries would
    // overrun them.
    const uint8_t* inPlanes[4] = {};
    int inS[4] = {}, outS[4] = {};
    uint8_t* outPlanes[4] = {};
    std::copy(in.begin(), in.end(), inPlanes);
    std::copy(inStrides.begin(), inStrides.end(), inS);
    std::copy(out.begin(), out.end(), outPlanes);
    std::copy(outStrides.begin(), outStrides.end(), outS);
    // sws_scale returns the number of rows it wrote, so a short count shows up here. The check is
    // not fatal, so the context below is still freed.
    EXPECT_EQ(sws_scale(sws, inPlanes, inS, 0, h, outPlanes, outS), h);
    sws_freeContext(sws);
}

// The 4:4:4 content through libswscale. Every YUV layout the tests convert holds exactly
// this content (its chroma is constant where a layout subsamples), and libswscale's 4:4:4
// path is its most precise one.
void Reference(const picture444& content, AVPixelFormat to, int option, uint8_t* out, int outStride) {
    // Suits destinations with a single plane, packed RGB as well as packed 4:2:2. NV12 and planar
    // RGB need several output pointers, so their tests call Sws directly.
    Sws(AV_PIX_FMT_YUV444P, {content.y.data(), content.u.data(), content.v.data()},
        {content.w, content.w, content.w}, to, {out}, {outStride}, content.w, content.h, option);
}

// A packed RGB layout: its libswscale name, bytes per pixel, and how to read a channel.
struct rgb_layout {
    const char* name;
    AVPixelFormat format;
    int bytes;
    // Channels 0-2 of pixel `c` of a row as 8-bit values, and the tolerance in those units.
    int (*channel)(const uint8_t* row, int c, int channel);
    // The largest difference a channel may show, on the 8-bit scale that `channel` returns.
    int tolerance;
};

// `channel` is the byte's place in memory, not a colour: 0 is blue in BGRA and red in RGBA. That
// is enough for a comparison, since both pictures are read in the same order. The tests ask for
// channels 0 to 2, so a fourth byte is not compared.
int Byte(const uint8_t* row, int c, int channel, int bytes) {
    return row[c * bytes + channel];
}
// Reads a little-endian 16-bit pixel and moves the field to the top of 8 bits. The word 0x07E0
// with shift 5 and 6 bits gives 63, returned as 252. One step of a 5-bit field is 8 here and one
// step of a 6-bit field is 4, so a tolerance of 8 allows one step of the former and two of the
// latter.
int Field(const uint8_t* row, int c, int shift, int bits) {
    const int word = row[2 * c] | row[2 * c + 1] << 8;
    return (word >> shift & ((1 << bits) - 1)) << (8 - bits);
}

// A function pointer accepts a lambda only if it captures nothing, so the pixel size is written
// again inside it. That number and the `bytes` field must agree, as must those of the layouts
// below.
const rgb_layout kBgra32 = {"bgra32", AV_PIX_FMT_BGRA, 4,
                            [](const uint8_t* r, int c, int k) { return Byte(r, c, k, 4); }, 2};
const rgb_layout kRgba32 = {"rgba32", AV_PIX_FMT_RGBA, 4,
                            [](const uint8_t* r, int c, int k) { return Byte(r, c, k, 4); }, 2};
const rgb_layout kBgr24 = {"bgr24", AV_PIX_FMT_BGR24, 3,
                           [](const uint8_t* r, int c, int k) { return Byte(r, c, k, 3); }, 2};
const rgb_layout kRgb24 = {"rgb24", AV_PIX_FMT_RGB24, 3,
                           [](const uint8_t* r, int c, int k) { return Byte(r, c, k, 3); }, 2};
// Blue in the low bits: libswscale names these layouts from the most significant bit.
const rgb_layout kBgr565 = {"bgr565", AV_PIX_FMT_RGB565LE, 2,
                            [](const uint8_t* r, int c, int k) {
                                // From the lowest bit up: five bits of blue, six of green and five
                                // of red, which fill the 16 bits.
                                const int shift[3] = {0, 5, 11}, bits[3] = {5, 6, 5};
                                return Field(r, c, shift[k], bits[k]);
                            },
                            8};
// Three fields of five bits at shifts 0, 5 and 10. Bit 15 carries no colour and is not read.
const rgb_layout kBgr555 = {"bgr555", AV_PIX_FMT_RGB555LE, 2,
                            [](const uint8_t* r, int c, int k) { return Field(r, c, 5 * k, 5); }, 8};

using yuv_to_rgb = std::function<bool(CVideoProcess&, int option, const image&, uint8_t* dst,
                                      int32_t dstStride, int w, int h)>;

// Turns a member function with this parameter list into the common signature, so that one table
// can hold converters whose arguments differ. U and V have the same stride in MakeYuv's I420, so
// stride[1] serves both planes.
yuv_to_rgb FromI420(bool (CVideoProcess::*member)(int, const uint8_t*, const uint8_t*, const uint8_t*,
                                                  int32_t, int32_t, uint8_t*, int32_t, uint32_t, uint32_t)) {
    // The member pointer is captured by value because the returned function outlives this call.
    return [member](CVideoProcess& p, int option, const image& s, uint8_t* d, int32_t ds, int w, int h) {
        return (p.*member)(option, s.p[0], s.p[1], s.p[2], s.stride[0], s.stride[1], d, ds, w, h);
    };
}
yuv_to_rgb FromI444(bool (CVideoProcess::*member)(int, const uint8_t*, const uint8_t*, const uint8_t*,
                                                  int32_t, uint8_t*, int32_t, uint32_t, uint32_t)) {
    // One stride goes to the converter for all three planes, which holds because MakeYuv gives
    // each I444 plane a stride of w + 3.
    return [member](CVideoProcess& p, int option, const image& s, uint8_t* d, int32_t ds, int w, int h) {
        return (p.*member)(option, s.p[0], s.p[1], s.p[2], s.stride[0], d, ds, w, h);
    };
}
yuv_to_rgb FromPacked(bool (CVideoProcess::*member)(int, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t,
                                                    uint32_t)) {
    return [member](CVideoProcess& p, int option, const image& s, uint8_t* d, int32_t ds, int w, int h) {
        return (p.*member)(option, s.p[0], s.stride[0], d, ds, w, h);
    };
}
// NV12 and NV21 alike: luma and the interleaved chroma plane.
yuv_to_rgb FromNv12(bool (CVideoProcess::*member)(int, const uint8_t*, const uint8_t*, int32_t, uint8_t*,
                                                  int32_t, uint32_t, uint32_t)) {
    return [member](CVideoProcess& p, int option, const image& s, uint8_t* d, int32_t ds, int w, int h) {
        return (p.*member)(option, s.p[0], s.p[1], s.stride[0], d, ds, w, h);
    };
}

// The name appears in the failure trace. `destination` has to describe what `run` really writes,
// since it picks both the reference format and the way pixels are read back.
struct yuv_to_rgb_case {
    const char* name;
    yuv_layout source;
    const rgb_layout* destination;
    yuv_to_rgb run;
};

class format_conversion : public testing::Test {
protected:
    void SetUp() override {
        // googletest builds a new fixture for each test, but the global context outlives them all,
        // so the makers are set here each time and TearDown closes the context again.
        CGlobalContext::Instance().SetExternalSlotMakers({&CKrvRhqWrapper::Make, &CKrvWrapper::Make});
    }
    void TearDown() override {
        process_.Uninit();
        CGlobalContext::Instance().Uninit();
    }
    // Declared before process_, so it is constructed earlier and destroyed later: the whole life
    // of process_ falls within this scope.
    miravon::test::no_gpu_runtime noRuntime_;
    CVideoProcess process_;
};

// Runs each of the 18 conversions in both ranges, top-down and bottom-up, at the four sizes: 288
// conversions in all. A new conversion needs one more row, with the adaptor that fits its
// parameter list.
TEST_F(format_conversion, yuv_pictures_to_packed_rgb_agree_with_libswscale) {
    using P = CVideoProcess;
    const yuv_to_rgb_case cases[] = {
        {"I420 to BGRA32", yuv_layout::i420, &kBgra32, FromI420(&P::ConvertI420ToBgra32)},
        {"I444 to BGRA32", yuv_layout::i444, &kBgra32, FromI444(&P::ConvertI444ToBgra32)},
        {"YUY2 to BGRA32", yuv_layout::yuy2, &kBgra32, FromPacked(&P::ConvertYuy2ToBgra32)},
        {"UYVY to BGRA32", yuv_layout::uyvy, &kBgra32, FromPacked(&P::ConvertUyvyToBgra32)},
        {"NV12 to BGRA32", yuv_layout::nv12, &kBgra32, FromNv12(&P::ConvertNv12ToBgra32)},
        {"NV21 to BGRA32", yuv_layout::nv21, &kBgra32, FromNv12(&P::ConvertNv21ToBgra32)},
        {"NV21 to RGB24", yuv_layout::nv21, &kRgb24, FromNv12(&P::ConvertNv21ToRgb24)},
        {"I444 to RGBA32", yuv_layout::i444, &kRgba32, FromI444(&P::ConvertI444ToRgba32)},
        {"I420 to RGBA32", yuv_layout::i420, &kRgba32, FromI420(&P::ConvertI420ToRgba32)},
        {"I420 to BGR24", yuv_layout::i420, &kBgr24, FromI420(&P::ConvertI420ToBgr24)},
        {"I444 to BGR24", yuv_layout::i444, &kBgr24, FromI444(&P::ConvertI444ToBgr24)},
        {"YUY2 to BGR24", yuv_layout::yuy2, &kBgr24, FromPacked(&P::ConvertYuy2ToBgr24)},
        {"NV12 to RGB24", yuv_layout::nv12, &kRgb24, FromNv12(&P::ConvertNv12ToRgb24)},
        {"I420 to RGB24", yuv_layout::i420, &kRgb24, FromI420(&P::ConvertI420ToRgb24)},
        {"I420 to BGR555", yuv_layout::i420, &kBgr555, FromI420(&P::ConvertI420ToBgr555)},
        {"UYVY to BGR555", yuv_layout::uyvy, &kBgr555, FromPacked(&P::ConvertUyvyToBgr555)},
        {"I420 to BGR565", yuv_layout::i420, &kBgr565, FromI420(&P::ConvertI420ToBgr565)},
        {"NV12 to BGR565", yuv_layout::nv12, &kBgr565, FromNv12(&P::ConvertNv12ToBgr565)},
    };
    for (const auto& size : kSizes) {
        const picture444 content(size.w, size.h, static_cast<unsigned>(size.w * 31 + size.h));
        // Each source layout and each reference is made once per size.
        std::map<yuv_layout, image> sources;
        // Keyed by destination format and range and not by source layout, because all layouts hold
        // the same content: I420 to BGRA32 and NV12 to BGRA32 are judged against the same bytes.
        std::map<std::pair<AVPixelFormat, int>, std::vector<uint8_t>> references;
        for (const auto& c : cases) {
            if (!sources.count(c.source)) sources.emplace(c.source, MakeYuv(c.source, content));
            // References into a std::map stay valid when more entries are added, so this one and
            // `expected` below survive the insertions made by later cases.
            const image& source = sources.at(c.source);
            const rgb_layout& to = *c.destination;
            const int rowBytes = size.w * to.bytes;
            for (const int option : {kLimited, kFull}) {
                // operator[] creates an empty vector on first use, and emptiness marks a reference
                // that is still to be made. A finished one cannot be empty, as no size in the
                // table is zero.
                std::vector<uint8_t>& expected = references[{to.format, option}];
                if (expected.empty()) {
                    expected.resize(static_cast<size_t>(rowBytes) * size.h);
                    Reference(content, to.format, option, expected.data(), rowBytes);
                }
                for (const bool bottomUp : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size.w) + "x" +
                                 std::to_string(size.h) + (option == kLimited ? " limited" : " full") +
                                 (bottomUp ? " bottom-up" : ""));
                    const int stride = rowBytes + 5;  // odd
                    // Filled with 0xEE so that pixels the converter leaves out keep that value and
                    // show up as a difference, unless the reference happens to be close to 238.
                    std::vector<uint8_t> ours(static_cast<size_t>(stride) * size.h, 0xEE);
                    // `top` is the first row of the picture, wherever it is stored. For 6 x 4
                    // BGRA32 a row has 24 bytes and the stride is 29, so bottom-up starts at byte
                    // 87 and a stride of -29 leads to 58, 29 and 0.
                    uint8_t* top =
                        bottomUp ? ours.data() + static_cast<size_t>(stride) * (size.h - 1) : ours.data();
                    const int32_t signedStride = bottomUp ? -stride : stride;
                    ASSERT_TRUE(c.run(process_, option, source, top, signedStride, size.w, size.h));
                    // Only the worst difference and its place are kept, for one check per
                    // conversion. A check per channel could print over six million failures for
                    // one 1920 x 1080 picture.
                    int worst = 0, worstRow = 0, worstColumn = 0;
                    for (int r = 0; r < size.h; ++r) {
                        // The offset is computed as a signed value because it is negative for the
                        // later rows of a bottom-up picture.
                        const uint8_t* row = top + static_cast<ptrdiff_t>(r) * signedStride;
                        for (int x = 0; x < size.w; ++x)
                            for (int k = 0; k < 3; ++k) {
                                // Both sides go through the same reader, so 16-bit fields are
                                // widened alike. The reference is top-down and tight, hence its
                                // own stride of rowBytes.
                                const int d = std::abs(to.channel(row, x, k) -
                                                       to.channel(expected.data() + r * rowBytes, x, k));
                                if (d > worst) worst = d, worstRow = r, worstColumn = x;
                            }
                    }
                    EXPECT_LE(worst, to.tolerance) << "at row " << worstRow << ", column " << worstColumn;
                }
            }
        }
    }
}

// These conversions only move samples and compute no colours, so the bytes must be equal and no
// tolerance applies. The constant chroma of a block makes this possible for 4:2:2 too: both rows
// of a block take the same U and V from the I420 source.
TEST_F(format_conversion, i420_rearranges_into_nv12_yuy2_and_uyvy_exactly) {
    for (const auto& size : kSizes) {
        const picture444 content(size.w, size.h, static_cast<unsigned>(size.w + size.h));
        const image source = MakeYuv(yuv_layout::i420, content);
        const int w = size.w, h = size.h;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto i420 = [&](auto member, uint8_t* d, int32_t ds) {
            return (process_.*member)(source.p[0], source.p[1], source.p[2], source.stride[0],
                                      source.stride[1], d, ds, w, h);
        };
        // The elements of this list must have one type, so both converters need the same
        // signature. One with other parameters needs a block of its own, as NV12 has below.
        for (const auto& [name, member, format] :
             {std::tuple{"YUY2", &CVideoProcess::ConvertI420ToYuy2, AV_PIX_FMT_YUYV422},
              std::tuple{"UYVY", &CVideoProcess::ConvertI420ToUyvy, AV_PIX_FMT_UYVY422}}) {
            SCOPED_TRACE(name);
            std::vector<uint8_t> expected(static_cast<size_t>(2 * w) * h);
            Reference(content, format, kLimited, expected.data(), 2 * w);
            const int stride = 2 * w + 7;
            std::vector<uint8_t> ours(static_cast<size_t>(stride) * h);
            ASSERT_TRUE(i420(member, ours.data(), stride));
            // Compares the 2 * w bytes of pixels in each row and skips the 7 bytes of padding,
            // whose content is not prescribed.
            for (int r = 0; r < h; ++r)
                ASSERT_TRUE(std::equal(expected.begin() + r * 2 * w, expected.begin() + (r + 1) * 2 * w,
                                       ours.begin() + r * stride))
                    << "row " << r;
        }
        // Luma takes w * h bytes, and h / 2 rows of w interleaved chroma bytes follow: 6 x 4 gives
        // 24 + 12 = 36.
        std::vector<uint8_t> expected(static_cast<size_t>(w) * h * 3 / 2);
        Sws(AV_PIX_FMT_YUV444P, {content.y.data(), content.u.data(), content.v.data()}, {w, w, w},
            AV_PIX_FMT_NV12, {expected.data(), expected.data() + w * h}, {w, w}, w, h, kLimited);
        const int stride = w + 5;
        std::vector<uint8_t> ours(static_cast<size_t>(stride) * h * 3 / 2);
        // The chroma plane starts after h full strides, padding included. For 6 x 4 the stride is
        // 11, so it starts at byte 44 and its two rows end at 66, the size of the buffer.
        uint8_t* uv = ours.data() + stride * h;
        ASSERT_TRUE(process_.ConvertI420ToNv12(source.p[0], source.p[1], source.p[2], source.stride[0],
                                               source.stride[1], ours.data(), uv, stride, w, h));
        for (int r = 0; r < h; ++r)
            ASSERT_TRUE(std::equal(expected.begin() + r * w, expected.begin() + (r + 1) * w,
                                   ours.begin() + r * stride))
                << "luma row " << r;
        for (int r = 0; r < h / 2; ++r)
            ASSERT_TRUE(std::equal(expected.begin() + w * h + r * w, expected.begin() + w * h + (r + 1) * w,
                                   uv + r * stride))
                << "chroma row " << r;
    }
}

// RGB sources to I420: libswscale converts every pixel to 4:4:4; I420's chroma of a 2 x 2
// block is the mean of its four (within 1 of converting the mean colour, as chroma is
// linear in R, G and B).
TEST_F(format_conversion, rgb_pictures_to_i420_agree_with_libswscale) {
    struct rgb_case {
        const char* name;
        AVPixelFormat format;
        int bytes;
        bool (CVideoProcess::*member)(const uint8_t*, int32_t, int, uint8_t*, uint8_t*, uint8_t*, int32_t,
                                      int32_t, uint32_t, uint32_t);
    };
    const rgb_case cases[] = {
        {"BGR24", AV_PIX_FMT_BGR24, 3, &CVideoProcess::ConvertBgr24ToI420},
        {"RGB24", AV_PIX_FMT_RGB24, 3, &CVideoProcess::ConvertRgb24ToI420},
        {"BGRA32", AV_PIX_FMT_BGRA, 4, &CVideoProcess::ConvertBgra32ToI420},
        {"RGBA32", AV_PIX_FMT_RGBA, 4, &CVideoProcess::ConvertRgba32ToI420},
    };
    for (const auto& size : kSizes) {
        const int w = size.w, h = size.h;
        // One generator serves all four formats, so each gets different bytes. Unlike the YUV
        // content above, the four pixels of a block differ here, so the averaging of chroma is
        // tested as well.
        std::mt19937 random(static_cast<unsigned>(w * h));
        for (const auto& c : cases) {
            const int rowBytes = w * c.bytes;
            std::vector<uint8_t> tight(static_cast<size_t>(rowBytes) * h);
            for (auto& b : tight)
                b = static_cast<uint8_t>(random());
            // Ours bottom-up: the top row stored last, addressed through a negative stride.
            const int stride = rowBytes + 3;
            std::vector<uint8_t> stored(static_cast<size_t>(stride) * h);
            // Row r goes to place h - 1 - r, so `stored` is `tight` upside down with 3 bytes of
            // padding per row. Walked from `top` with the negative stride, it gives the same
            // picture that libswscale reads from `tight`.
            for (int r = 0; r < h; ++r)
                std::copy_n(tight.begin() + r * rowBytes, rowBytes, stored.begin() + (h - 1 - r) * stride);
            const uint8_t* top = stored.data() + static_cast<size_t>(stride) * (h - 1);
            for (const int option : {kLimited, kFull}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                             (option == kLimited ? " limited" : " full"));
                std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(y.size()), v(y.size());
                Sws(c.format, {tight.data()}, {rowBytes}, AV_PIX_FMT_YUV444P, {y.data(), u.data(), v.data()},
                    {w, w, w}, w, h, option);
                // The two strides differ at every size in the table (3 and 4 at width 2, 7 and 6
                // at width 6), so a converter that mixes them up does not go unnoticed.
                const int lumaStride = w + 1, chromaStride = w / 2 + 3;
                std::vector<uint8_t> oy(static_cast<size_t>(lumaStride) * h), ou(chromaStride * h / 2),
                    ov(ou.size());
                ASSERT_TRUE((process_.*c.member)(top, -stride, option, oy.data(), ou.data(), ov.data(),
                                                 lumaStride, chromaStride, w, h));
                int worst = 0;
                for (int r = 0; r < h; ++r)
                    for (int x = 0; x < w; ++x)
                        worst = std::max(worst, std::abs(oy[r * lumaStride + x] - y[r * w + x]));
                EXPECT_LE(worst, 2) << "luma";
                worst = 0;
                for (int r = 0; r < h / 2; ++r)
                    for (int x = 0; x < w / 2; ++x) {
                        // The mean of the block's four samples in the tight 4:4:4 plane, with i as
                        // its top-left corner. Adding 2 before the division rounds to nearest: 10,
                        // 10, 11 and 11 give (42 + 2) / 4 = 11, where plain division would give
                        // 10.
                        const auto mean = [&](const std::vector<uint8_t>& p) {
                            const int i = 2 * r * w + 2 * x;
                            return (p[i] + p[i + 1] + p[i + w] + p[i + w + 1] + 2) / 4;
                        };
                        worst = std::max(worst, std::abs(ou[r * chromaStride + x] - mean(u)));
                        worst = std::max(worst, std::abs(ov[r * chromaStride + x] - mean(v)));
                    }
                EXPECT_LE(worst, 2) << "chroma";
            }
        }
    }
}

// Planar RGB: libswscale's GBRP holds the same three planes in the order G, B, R.
TEST_F(format_conversion, planar_rgb_agrees_with_libswscale) {
    for (const auto& size : kSizes) {
        const int w = size.w, h = size.h;
        const picture444 content(size.w, size.h, static_cast<unsigned>(w * 7 + h));
        const image i420 = MakeYuv(yuv_layout::i420, content);
        const int stride = w + 3;
        // One buffer holds the R, G and B planes one after another, each stride * h bytes long.
        std::vector<uint8_t> ours(static_cast<size_t>(stride) * h * 3);
        uint8_t* const r = ours.data();
        uint8_t* const g = r + stride * h;
        uint8_t* const b = g + stride * h;
        std::vector<uint8_t> expected(static_cast<size_t>(w) * h * 3);
        uint8_t* const eg = expected.data();
        uint8_t* const eb = eg + w * h;
        uint8_t* const er = eb + w * h;
        // Reads both buffers as they are at the time of the call, so one function serves the two
        // conversions below. Call it after both sides have been written.
        const auto worst = [&] {
            int d = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (const auto& [o, e] : {std::pair{r, er}, std::pair{g, eg}, std::pair{b, eb}})
                        d = std::max(d, std::abs(o[y * stride + x] - e[y * w + x]));
            return d;
        };
        for (const int option : {kLimited, kFull}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) +
                         (option == kLimited ? " limited" : " full"));
            // The pointers go in as G, B, R, the plane order of GBRP. The pairs in `worst` then
            // match colours by name, so the differing orders of the two buffers do not matter.
            Sws(AV_PIX_FMT_YUV444P, {content.y.data(), content.u.data(), content.v.data()}, {w, w, w},
                AV_PIX_FMT_GBRP, {eg, eb, er}, {w, w, w}, w, h, option);
            ASSERT_TRUE(process_.ConvertI420ToRgbPlanar(option, i420.p[0], i420.p[1], i420.p[2],
                                                        i420.stride[0], i420.stride[1], r, g, b, stride, w,
                                                        h));
            EXPECT_LE(worst(), 2) << "I420 to planar RGB";
        }
        // Packed 32-bit pixels only change their arrangement.
        std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
        std::mt19937 random(static_cast<unsigned>(w));
        for (auto& v : bgra)
            v = static_cast<uint8_t>(random());
        // From RGB to RGB no matrix or range comes into play, so the result must match exactly. It
        // overwrites the planes left by the I420 conversion.
        Sws(AV_PIX_FMT_BGRA, {bgra.data()}, {4 * w}, AV_PIX_FMT_GBRP, {eg, eb, er}, {w, w, w}, w, h, kFull);
        ASSERT_TRUE(process_.ConvertBgra32ToRgbPlanar(bgra.data(), 4 * w, r, g, b, stride, w, h));
        EXPECT_EQ(worst(), 0) << "BGRA32 to planar RGB";
    }
}

}  // namespace
