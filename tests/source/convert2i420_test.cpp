// Conversion to I420: the valid rectangle of any picture into a buffer of the caller's
// allocator, and whole frames into new I420 frames of the wanted range, turned when asked.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "source/content.h"
#include "source/convert2i420.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/share_frames.h"
#include "tests/source/test_buffers.h"

namespace convert2i420_test {

using namespace Corvane;
using miravon::test::frame_bytes;
using miravon::test::pattern;
using miravon::test::test_allocator;
using miravon::test::test_buffer;

// Returns a buffer holding a copy of the bytes. The pointer takes over the reference that make
// hands out, so there is no Release here; an extra AddRef would upset the reference and
// live-object counts checked further down.
CTvnPtr<IMemoryBuffer> Buffer(const std::vector<uint8_t>& bytes) {
    IMemoryBuffer* b = test_buffer::make(uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    b->GetData(&data);
    std::copy(bytes.begin(), bytes.end(), data);
    return CTvnPtr<IMemoryBuffer>(b);
}

// Reads the current reference count through the value Release returns. The AddRef before it keeps
// the object alive and leaves the count as it was.
uint32_t Refs(ITvnUnknown* object) {
    object->AddRef();
    return object->Release();
}

class convert_frame_to_i420 : public testing::Test {
protected:
    CVideoProcess process_;
    // The explicit AddRef supplies the one reference that the smart pointer takes over and later
    // releases.
    CTvnPtr<test_allocator> allocator_{[] {
        auto* a = new test_allocator;
        a->AddRef();
        return a;
    }()};
};

// BGRA to I420 in the limited range: libswscale's BT.601 conversion of the same region,
// luma within 2, chroma within 2 of the mean of its four samples.
TEST_F(convert_frame_to_i420, rgb_is_converted_to_the_limited_range_it_is_labelled) {
    // The picture is larger than the converted region, so a conversion that ignored the
    // rectangle's origin or the source stride would read the wrong pixels.
    const uint32_t w = 128, h = 64;
    const std::vector<uint8_t> bgra = pattern(w * h * 4, 3);
    const auto source = Buffer(bgra);
    IMemoryBuffer* out = nullptr;
    // The flag starts at 9, a value no case expects, so the 0 checked below must have been written
    // by the call.
    uint32_t format = 0, flag = 9;
    TvnSize size;
    TvnRect rect;
    // The source is passed with flag 1, yet RGB input has to come out with flag 0. The 101 x 51
    // rectangle is cut to 100 x 50, because I420 chroma covers pixels in pairs both ways; the
    // returned rectangle starts at 0 since the new buffer holds only the region.
    ASSERT_TRUE(process_.ConvertFrameToI420(allocator_.get(), source.get(), VideoPixelFormat_BGRA32, 1, {w, h},
                                            {10, 10, 101, 51}, &out, &format, &flag, &size, &rect));
    const CTvnPtr<IMemoryBuffer> held(out);
    EXPECT_EQ(format, uint32_t(VideoPixelFormat_I420));
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(size.width, 100u);
    EXPECT_EQ(size.height, 50u);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.width, 100);
    EXPECT_EQ(rect.height, 50);

    const int rw = 100, rh = 50;
    // The reference picture is YUV 4:4:4, so U and V are as large as Y. The chroma is averaged by
    // the test itself and does not depend on how the scaler would subsample it.
    std::vector<uint8_t> y(rw * rh), u(y.size()), v(y.size());
    SwsContext* sws = sws_getContext(rw, rh, AV_PIX_FMT_BGRA, rw, rh, AV_PIX_FMT_YUV444P, SWS_POINT | SWS_ACCURATE_RND,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Destination range 0 selects limited output. Brightness 0 with contrast and saturation at 1
    // << 16, which is 1.0 in 16.16 fixed point, leaves the colours otherwise unadjusted.
    sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 0, 0, 1 << 16, 1 << 16);
    // Start of the region inside the full picture: (10 * 128 + 10) * 4 = byte 5160. The stride
    // stays that of the whole picture, 512 bytes, so each step goes down one source row.
    const uint8_t* in[4] = {bgra.data() + (10 * w + 10) * 4};
    const int inStride[4] = {int(w * 4)};
    uint8_t* planes[4] = {y.data(), u.data(), v.data()};
    const int strides[4] = {rw, rw, rw};
    ASSERT_EQ(sws_scale(sws, in, inStride, 0, rh, planes, strides), rh);
    sws_freeContext(sws);

    // The output planes are packed without padding: Y takes bytes 0 to 4999, U starts at 5000 and
    // V at 5000 * 5 / 4 = 6250, with chroma rows of 50 bytes.
    uint8_t* got = nullptr;
    out->GetData(&got);
    int worst = 0;
    for (int i = 0; i < rw * rh; ++i)
        worst = std::max(worst, std::abs(got[i] - y[i]));
    EXPECT_LE(worst, 2) << "luma";
    worst = 0;
    for (int r = 0; r < rh / 2; ++r)
        for (int c = 0; c < rw / 2; ++c) {
            const auto mean = [&](const std::vector<uint8_t>& p) {
                // Top left sample of the 2 x 2 block behind chroma sample (c, r); for c = 1, r = 1
                // it is 2 * 100 + 2 = 202. Adding 2 before dividing by 4 rounds to nearest instead
                // of down.
                const int i = 2 * r * rw + 2 * c;
                return (p[i] + p[i + 1] + p[i + rw] + p[i + rw + 1] + 2) / 4;
            };
            worst = std::max(worst, std::abs(got[rw * rh + r * rw / 2 + c] - mean(u)));
            worst = std::max(worst, std::abs(got[rw * rh * 5 / 4 + r * rw / 2 + c] - mean(v)));
        }
    EXPECT_LE(worst, 2) << "chroma";
}

TEST_F(convert_frame_to_i420, passes_i420_through_refuses_what_it_cannot_read_and_keeps_yuv_flags) {
    const uint32_t w = 16, h = 8;
    struct format_case {
        const char* name;
        uint32_t format;
        size_t bytes;
        bool ok;
        bool same;  // the source buffer itself comes back
        uint32_t flag;
    };
    // Planar 4:2:0 input in either chroma order comes back as the same buffer. Other YUV layouts
    // are converted and keep flag 1, while RGB drops to 0. The last row is a readable format that
    // fails on size alone: 191 bytes where 16 x 8 needs 192.
    const format_case cases[] = {
        {"I420", VideoPixelFormat_I420, w * h * 3 / 2, true, true, 1},
        {"YV12", VideoPixelFormat_YV12, w * h * 3 / 2, true, true, 1},
        {"YUY2", VideoPixelFormat_YUY2, w * h * 2, true, false, 1},
        {"UYVY", VideoPixelFormat_UYVY, w * h * 2, true, false, 1},
        {"NV12", VideoPixelFormat_NV12, w * h * 3 / 2, true, false, 1},
        {"NV21", VideoPixelFormat_NV21, w * h * 3 / 2, true, false, 1},
        {"BGR24 bottom-up", VideoPixelFormat_BGR24VFlip, w * h * 3, true, false, 0},
        {"RGB24", VideoPixelFormat_RGB24, w * h * 3, true, false, 0},
        {"RGBA32", VideoPixelFormat_RGBA32, w * h * 4, false, false, 0},
        {"I420 with alpha", VideoPixelFormat_I420A, w * h * 5 / 2, false, false, 0},
        {"NV12 too short", VideoPixelFormat_NV12, w * h * 3 / 2 - 1, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = Buffer(pattern(c.bytes, c.format));
        // Both counts are taken after the source exists and before the call, so any difference
        // comes from the conversion alone.
        const int32_t live = GetLiveObjectCount();
        const uint32_t refs = Refs(source.get());
        IMemoryBuffer* out = nullptr;
        // 7 matches no expected flag, which lets the failing cases prove that the output was not
        // written.
        uint32_t format = 0, flag = 7;
        TvnSize size;
        TvnRect rect;
        const bool ok = process_.ConvertFrameToI420(allocator_.get(), source.get(), c.format, 1, {w, h},
                                                    {2, 2, 12, 6}, &out, &format, &flag, &size, &rect);
        // This must be fatal: if a call failed unexpectedly, the code below would go on to use a
        // null buffer.
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(flag, 7u) << "outputs untouched";
            EXPECT_EQ(GetLiveObjectCount(), live) << "the new buffer went back";
            continue;
        }
        // Takes over the returned reference, so each round gives it back. In the pass-through
        // cases this is the one extra reference counted below.
        const CTvnPtr<IMemoryBuffer> held(out);
        EXPECT_EQ(flag, c.flag);
        if (c.same) {
            EXPECT_EQ(out, source.get());
            EXPECT_EQ(Refs(source.get()), refs + 1);
            EXPECT_EQ(format, c.format);
            EXPECT_EQ(rect.x, 2) << "the source's own rectangle";
        } else {
            EXPECT_NE(out, source.get());
            EXPECT_EQ(format, uint32_t(VideoPixelFormat_I420));
            // Converted output is cropped to the 12 x 6 rectangle, whereas passed-through input
            // keeps its full picture and reports the rectangle at its original place.
            EXPECT_EQ(size.width, 12u);
            EXPECT_EQ(size.height, 6u);
        }
    }
}

// --- whole frames ------------------------------------------------------------------------------

CTvnPtr<IContainer> Frame(uint32_t format, uint32_t w, uint32_t h, uint32_t flag, uint32_t rotation,
                          const std::vector<uint8_t>& bytes) {
    IContainer* made = nullptr;
    // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(CreateFrameContainer(&made));
    SetVideoFrameFormat(made, format);
    SetVideoFrameFormatFlag(made, flag);
    SetVideoFrameSize(made, w, h);
    SetVideoFrameValidRect(made, {0, 0, int32_t(w), int32_t(h)});
    SetVideoFrameRotation(made, rotation);
    SetVideoFrameTimestamp(made, 33);
    const auto buffer = Buffer(bytes);
    // The frame needs a reference of its own here, as the local pointer gives up its one when the
    // function returns.
    SetVideoFrameBuffer(made, buffer.get());
    return CTvnPtr<IContainer>(made);
}

class convert2i420 : public testing::Test {
protected:
    // A failed Init stops the test body from running, but gtest still calls TearDown, so Uninit
    // follows in either case.
    void SetUp() override { ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK); }
    void TearDown() override { GetContent(0)->Uninit(); }
};

TEST_F(convert2i420, a_frame_already_right_is_returned_itself) {
    CConvert2I420 converter("convert2i420 test");
    const auto frame = Frame(VideoPixelFormat_I420, 16, 16, 1, 90, pattern(16 * 16 * 3 / 2));
    IContainer* out = nullptr;
    // Format and flag already match, and the rotation of 90 does not count because turning was not
    // asked for.
    ASSERT_TRUE(converter.Convert(frame.get(), 1, false, &out));
    EXPECT_EQ(out, frame.get());
    // Even when the source itself is returned, the caller gets a reference of its own and has to
    // release it.
    out->Release();
}

// Clockwise quarter turn: pixel (x, y) of the w x h source lands at (h - 1 - y, x).
TEST_F(convert2i420, yv12_turned_by_its_rotation_comes_out_as_i420_in_i420_order) {
    CConvert2I420 converter("convert2i420 test");
    const uint32_t w = 32, h = 16;
    const std::vector<uint8_t> yv12 = pattern(w * h * 3 / 2, 11);
    // The flag is already the wanted 0, so only the turn and the plane order separate input from
    // output.
    const auto frame = Frame(VideoPixelFormat_YV12, w, h, 0, 90, yv12);
    // A one-byte buffer serves as the object under this key. It belongs to the unturned picture,
    // so the converted frame must not carry it over.
    IMemoryBuffer* accel = test_buffer::make(1);
    frame->SetUnknown(VFKEY_ACCEL_FRAME, accel);
    accel->Release();
    // The source stays locked during the conversion, which has to succeed all the same.
    frame->Lock();
    IContainer* made = nullptr;
    ASSERT_TRUE(converter.Convert(frame.get(), 0, true, &made));
    const CTvnPtr<IContainer> out(made);
    EXPECT_EQ(GetVideoFrameFormat(out.get()), uint32_t(VideoPixelFormat_I420));
    EXPECT_EQ(GetVideoFrameRotation(out.get()), 0u);
    EXPECT_EQ(GetVideoFrameSize(out.get()).width, h);
    EXPECT_EQ(GetVideoFrameSize(out.get()).height, w);
    EXPECT_EQ(GetVideoFrameTimestamp(out.get()), 33u);
    uint32_t type = 0;
    EXPECT_EQ(out->GetItemType(VFKEY_ACCEL_FRAME, &type), CORVANE_E_KEYNOTFOUND);

    const std::vector<uint8_t> got = frame_bytes(out.get());
    const auto at = [](const uint8_t* plane, uint32_t stride, uint32_t x, uint32_t y) { return plane[y * stride + x]; };
    const uint8_t* srcY = yv12.data();
    // YV12 stores V before U: with 512 luma bytes, V starts at 512 and U at 640. The output is
    // read the other way round below, so a conversion that merely turned the planes in place would
    // fail.
    const uint8_t* srcV = srcY + w * h;
    const uint8_t* srcU = srcV + w * h / 4;
    // The output is h = 16 wide, so 16 is its stride. Source pixel (0, 0) lands at index 15, the
    // end of the first row, and (31, 0) at 31 * 16 + 15 = 511, the end of the last.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(got[x * h + (h - 1 - y)], at(srcY, w, x, y)) << "luma " << x << "," << y;
    // Each chroma plane is 16 x 8 and turns into 8 x 16 by the same rule, with chh as the output
    // stride.
    const uint32_t cw = w / 2, chh = h / 2;
    const uint8_t* outU = got.data() + w * h;
    const uint8_t* outV = outU + w * h / 4;
    for (uint32_t y = 0; y < chh; ++y)
        for (uint32_t x = 0; x < cw; ++x) {
            ASSERT_EQ(outU[x * chh + (chh - 1 - y)], at(srcU, cw, x, y)) << "U " << x << "," << y;
            ASSERT_EQ(outV[x * chh + (chh - 1 - y)], at(srcV, cw, x, y)) << "V " << x << "," << y;
        }
}

TEST_F(convert2i420, range_adaption_goes_through_the_library_in_its_order) {
    miravon::test::vpp_log log;
    // The wrapper writes the converter's library calls to the log, so the test can check their
    // order and arguments as well as the result.
    miravon::test::recorded<CConvert2I420> converter(&log, "convert2i420 test");
    const auto nv12 = Frame(VideoPixelFormat_NV12, 640, 480, 0, 0, pattern(640 * 480 * 3 / 2));
    IContainer* made = nullptr;
    ASSERT_TRUE(converter.Convert(nv12.get(), 1, false, &made));
    const CTvnPtr<IContainer> out(made);
    EXPECT_EQ(GetVideoFrameFormatFlag(out.get()), 1u);
    // Fatal, because the checks below index both entries.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].method, 1) << "NV12 into a temporary I420 picture";
    EXPECT_EQ(log.calls[0].in.format, ns_util::VIDEOFMT_NV12);
    EXPECT_EQ(log.calls[1].method, 13) << "then the colours adapted into the output";
    // The second step reads the very plane the first one wrote, which shows that the temporary
    // picture links the two.
    EXPECT_EQ(log.calls[1].in.plane[0], log.calls[0].out.plane[0]);
    ASSERT_FALSE(log.params.empty());
    EXPECT_EQ(log.params.back().id, 13u);
    EXPECT_EQ(log.params.back().value, 1) << "mode 1 for the full range";

    const auto i420 = Frame(VideoPixelFormat_I420, 16, 16, 0, 0, pattern(16 * 16 * 3 / 2));
    // The pointer still holds the earlier result, which out owns, so finding null afterwards shows
    // that a failed Convert clears its output.
    EXPECT_FALSE(converter.Convert(i420.get(), 2, false, &made)) << "no adaption to flag 2";
    EXPECT_EQ(made, nullptr);
    const auto alpha = Frame(VideoPixelFormat_I420A, 16, 16, 0, 0, pattern(16 * 16 * 5 / 2));
    // The flag already matches here, so the refusal is due to the format alone.
    EXPECT_FALSE(converter.Convert(alpha.get(), 0, false, &made));
}

// An odd size converts its even part; the rest of the buffer repeats the last column and row.
TEST_F(convert2i420, an_odd_size_leaves_no_column_or_row_unconverted) {
    CConvert2I420 converter("convert2i420 test");
    const uint32_t w = 7, h = 5;
    // The even part of 7 x 5 is 6 x 4, while the output buffer is rounded up to 8 x 6. The valid
    // rectangle keeps the original width of 7.
    const auto frame = Frame(VideoPixelFormat_BGRA32, w, h, 1, 0, pattern(w * h * 4, 4));
    IContainer* made = nullptr;
    ASSERT_TRUE(converter.Convert(frame.get(), 0, false, &made));
    const CTvnPtr<IContainer> out(made);
    EXPECT_EQ(GetVideoFrameSize(out.get()).width, 8u);
    EXPECT_EQ(GetVideoFrameSize(out.get()).height, 6u);
    EXPECT_EQ(GetVideoFrameValidRect(out.get()).width, 7) << "the frame's rectangle";
    const std::vector<uint8_t> got = frame_bytes(out.get());
    // Clamping to column 5 and row 3 names the last converted sample each position must repeat:
    // (7, 5) has to equal (5, 3), index 3 * 8 + 5 = 29. Positions inside the even part compare
    // with themselves.
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(got[y * 8 + x], got[std::min(y, 3u) * 8 + std::min(x, 5u)]) << x << "," << y;
    // U follows the 8 * 6 = 48 luma bytes. Its plane is 4 x 3, of which 3 x 2 is converted, so the
    // clamps are column 2 and row 1.
    const uint8_t* u = got.data() + 48;
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(u[y * 4 + x], u[std::min(y, 1u) * 4 + std::min(x, 2u)]) << "U " << x << "," << y;
}

}  // namespace
