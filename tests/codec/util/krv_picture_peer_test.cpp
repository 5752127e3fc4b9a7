// Pictures, borders and byte streams checked against ffmpeg: its raw frames are read and
// written back unchanged, its fillborders filter smears borders as ExtendBorders must, and
// its trace of a libx264 stream names the units ReadNal finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_file_io.h"
#include "codec/util/krv_yuv_pic.h"
#include "picture_test_support.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace ns_util {
namespace krv_picture_peer_test {

using miravon::test::read_file;
using miravon::test::run_command;
using miravon::test::temp_dir;
using miravon::test::write_file;
using test::picture_shape;

// The static runs the command once per process; later calls reuse the answer.
bool have_ffmpeg() {
    static const bool have = run_command("ffmpeg -hide_banner -version");
    return have;
}

TEST(picture_peer, ffmpeg_raw_frames_read_and_written_back_unchanged) {
    if (!have_ffmpeg()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    const struct {
        const char* pix_fmt;
        int32_t format;
    } cases[] = {
        {"yuv420p", VIDEOFMT_I420}, {"nv12", VIDEOFMT_NV12},    {"nv21", VIDEOFMT_NV21},
        {"yuv444p", VIDEOFMT_I444}, {"yuyv422", VIDEOFMT_YUY2}, {"uyvy422", VIDEOFMT_UYVY},
        {"yvyu422", VIDEOFMT_YVYU}, {"rgb24", VIDEOFMT_RGB888}, {"bgra", VIDEOFMT_BGRA},
    };
    temp_dir dir;
    // Both sizes are even, as 4:2:0 needs, but the chroma planes come out at 81 x 49 and an rgb24
    // row takes 486 bytes, so any row padding by the reader or writer would displace the data.
    constexpr int kWidth = 162, kHeight = 98, kFrames = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pix_fmt);
        const std::string in = dir / (std::string(c.pix_fmt) + ".raw"), out = dir / "out.raw";
        ASSERT_TRUE(run_command("ffmpeg -v error -f lavfi -i testsrc=size=" + std::to_string(kWidth) + "x" +
                                std::to_string(kHeight) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                                " -f rawvideo -pix_fmt " + c.pix_fmt + " -y '" + in + "'"));
        {
            // The inner block ends the reader and the writer before the files are compared, so the
            // output is read only after the writer's destructor has run.
            krvCPictureReader reader(in.c_str());
            krvCPictureWriter writer(out.c_str());
            int frames = 0;
            for (;;) {
                // A fresh record for each frame keeps anything set by the last Read from carrying
                // over. A Read that returns 0 ends the loop, and the count below then tells a full
                // run from an early stop.
                krvPicture p = picture_shape(c.format, kWidth, kHeight);
                if (reader.Read(&p) == 0) break;
                ASSERT_EQ(writer.Write(p), 1);
                ++frames;
            }
            EXPECT_EQ(frames, kFrames);
        }
        const std::string original = read_file(in);
        // Two empty files would compare equal, so ffmpeg must have produced something.
        ASSERT_FALSE(original.empty());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole raw files.
        EXPECT_TRUE(read_file(out) == original) << "written back differs";
    }
}

// One plane with its border as a gray frame, smeared by ffmpeg.
std::string ffmpeg_smear(const temp_dir& dir, const std::string& frame, int width, int height, int border) {
    const std::string in = dir / "plane.gray", out = dir / "smeared.gray";
    write_file(in, frame);
    const std::string b = std::to_string(border);
    // The size given is that of the whole frame, border included, because fillborders overwrites
    // the outermost pixels and does not enlarge the picture. A failed run returns an empty string,
    // which the caller's size check catches.
    if (!run_command("ffmpeg -v error -f rawvideo -pix_fmt gray -s " + std::to_string(width) + "x" +
                     std::to_string(height) + " -i '" + in + "' -vf fillborders=left=" + b + ":right=" + b + ":top=" +
                     b + ":bottom=" + b + ":mode=smear -f rawvideo -pix_fmt gray -y '" + out + "'"))
        return {};
    return read_file(out);
}

// Takes a pointer to the first visible pixel and walks from border rows above it to border rows
// below, so the allocation must hold the border on all four sides. The stride is dropped: 90 x 46
// with a border of 32 gives 110 rows of 154 bytes, one after another.
std::string bordered_plane(const uint8_t* visible, int width, int height, int stride, int border) {
    std::string frame;
    for (int y = -border; y < height + border; ++y)
        frame.append(reinterpret_cast<const char*>(visible + static_cast<ptrdiff_t>(y) * stride - border),
                     static_cast<size_t>(width + 2 * border));
    return frame;
}

TEST(picture_peer, extended_borders_equal_ffmpeg_fillborders) {
    if (!have_ffmpeg()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    auto allocator = krvCAllocator::Create(nullptr);
    allocator->SetMaxBufferNum(1);
    allocator->SetBufferNumPerAlloc(1);
    temp_dir dir;
    // The sizes include chroma planes with odd sides, 45 x 23 and 17 x 65. The picture lives
    // inside the loop body, so each one is gone before the next is created, and the allocator
    // outlives them all.
    for (auto [w, h] : {std::pair{90, 46}, {640, 360}, {34, 130}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto picture = krvCYuvPicBase::Create(allocator.get(), w, h, 8, VIDEOFMT_I420, 32);
        ASSERT_NE(picture, nullptr);
        std::mt19937 rng(static_cast<uint32_t>(w * h));
        // The noise covers the borders too, so border pixels that ExtendBorders fails to write
        // will not match the smeared ones. The seed depends only on the size, which makes a
        // failure repeatable.
        for (int i = 0; i < picture->buffer_size(); ++i) picture->buffer()[i] = static_cast<uint8_t>(rng());
        const struct {
            uint8_t* plane;
            int width, height, stride, border;
        } planes[] = {
            {picture->y(), w, h, picture->luma_stride(), 32},
            {picture->u(), w / 2, h / 2, picture->chroma_stride(), 16},
            {picture->v(), w / 2, h / 2, picture->chroma_stride(), 16},
        };
        // The expected frames are made before ExtendBorders runs. Made afterwards, they would take
        // over any visible pixel it had damaged and hide the error.
        std::vector<std::string> expected;
        for (const auto& p : planes) {
            const int bw = p.width + 2 * p.border, bh = p.height + 2 * p.border;
            expected.push_back(ffmpeg_smear(dir, bordered_plane(p.plane, p.width, p.height, p.stride, p.border), bw, bh,
                                            p.border));
            ASSERT_EQ(expected.back().size(), static_cast<size_t>(bw) * bh);
        }
        ASSERT_EQ(picture->ExtendBorders(), krv_rc::ok);
        for (size_t k = 0; k < 3; ++k) {
            const auto& p = planes[k];
            EXPECT_TRUE(bordered_plane(p.plane, p.width, p.height, p.stride, p.border) == expected[k])
                << "plane " << k;
        }
    }
}

TEST(picture_peer, units_of_a_libx264_stream_follow_ffmpeg_trace) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    const std::string path = dir / "clip.264";
    // Keyframes at most 6 frames apart and up to two B-frames in a row give the stream a mix of
    // unit types.
    ASSERT_TRUE(run_command("ffmpeg -v error -f lavfi -i testsrc=size=160x96:rate=25 -frames:v 12 -c:v libx264 "
                            "-g 6 -bf 2 -y '" + path + "'"));
    std::string trace;
    // The trace goes to stderr, which run_command drops: take it as the output instead.
    ASSERT_TRUE(run_command("{ ffmpeg -hide_banner -nostats -i '" + path +
                                "' -c copy -bsf:v trace_headers -f null - 2>&1 >/dev/null; }",
                            &trace));
    // The extradata comes first; the stream's own units follow the first packet line.
    const size_t first_packet = trace.find("] Packet:");
    ASSERT_NE(first_packet, std::string::npos);
    // Lines read "... nal_unit_type   00101 = 5".
    std::vector<int> expected;
    for (size_t at = trace.find("nal_unit_type", first_packet); at != std::string::npos;
         at = trace.find("nal_unit_type", at + 1)) {
        // The binary digits stand before the equals sign, so the search skips them; three
        // characters on, atoi reads the decimal value, 5 in the example, and stops at the line's
        // end.
        const size_t equals = trace.find(" = ", at);
        ASSERT_NE(equals, std::string::npos);
        expected.push_back(std::atoi(trace.c_str() + equals + 3));
    }
    // Without this, a trace with no matching lines would agree with a reader that finds no units.
    ASSERT_FALSE(expected.empty());

    krvCBitstreamReader reader(path.c_str());
    std::vector<int> types;
    std::string joined;
    const uint8_t* unit = nullptr;
    int length = 0;
    while (reader.ReadNal(&unit, &length) == 1) {
        // The bytes are copied at once, so nothing here relies on unit staying valid after the
        // next ReadNal.
        joined.append(reinterpret_cast<const char*>(unit), static_cast<size_t>(length));
        // A start code is two or three zero bytes and then a 1, so header stops at index 2 or 3.
        // The length check comes first because the byte after the 1 is read below.
        int header = 0;
        while (header < length && unit[header] == 0) ++header;
        ASSERT_LT(header + 1, length);
        ASSERT_EQ(unit[header], 1) << "a unit begins with its start code";
        // The type is the low five bits of the byte after the start code: 0x65 gives 5, an IDR
        // slice.
        types.push_back(unit[header + 1] & 0x1f);
    }
    EXPECT_EQ(types, expected);
    // Matching types alone would not show bytes lost or repeated between units; the joined bytes
    // do.
    EXPECT_TRUE(joined == read_file(path)) << "the units concatenate to the file";
}

}  // namespace
}  // namespace ns_util
