/*
 * Checks that raw pictures and bitstream units survive the trip through files unchanged, and that
 * unusable input is refused with a 0 result instead of partial success. The tests put seeded
 * random bytes into a temporary directory, pass them through a reader or writer, and compare whole
 * files or buffers. A writer is destroyed before its output is inspected, by an inner scope or by
 * being a temporary. The unit splitter is run on the same streams from memory and from a file, and
 * must give the same units both ways.
 */
#include "codec/util/krv_file_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "picture_test_support.h"

namespace ns_util {
namespace krv_file_io_test {

using miravon::test::read_file;
using miravon::test::temp_dir;
using miravon::test::write_file;
using test::picture_shape;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// The picture does not own its pixels: its planes point into the caller's vector, which must
// outlive it and must not be resized afterwards. For I420 at 640x360 the size is 1.5 * 640 * 360 =
// 345600 bytes, just what the callers pass in.
krvPicture laid_out(std::vector<uint8_t>& bytes, int32_t format, int width, int height) {
    krvPicture p = picture_shape(format, width, height);
    bytes.resize(static_cast<size_t>(krv_get_bytes_per_pixel(format) * width * height));
    krv_set_picture_planes(&p, bytes.data());
    return p;
}

TEST(picture_file, i420_frame_round_trip) {
    temp_dir dir;
    const std::string path = dir / "clip.yuv";
    std::vector<uint8_t> bytes = random_bytes(345600, 1);
    krvPicture p = laid_out(bytes, VIDEOFMT_I420, 640, 360);
    {
        krvCPictureWriter writer(path.c_str());
        ASSERT_EQ(writer.Write(p), 1);
    }
    ASSERT_EQ(std::filesystem::file_size(path), 345600u);
    krvCPictureReader reader(path.c_str());
    krvPicture in = picture_shape(VIDEOFMT_I420, 640, 360);
    ASSERT_EQ(reader.Read(&in), 1);
    // One comparison from plane 0 covers the whole frame, so it also requires the reader to lay
    // the three planes out back to back.
    EXPECT_EQ(std::memcmp(in.plane[0], bytes.data(), bytes.size()), 0);
    EXPECT_EQ(reader.Read(&in), 0) << "no second frame";
}

TEST(picture_file, i420_writes_the_region_from_the_top_left) {
    temp_dir dir;
    const std::string path = dir / "region.yuv";
    std::vector<uint8_t> bytes = random_bytes(345600, 2);
    krvPicture p = laid_out(bytes, VIDEOFMT_I420, 640, 360);
    p.region_x = 10;  // not applied: rows start at the planes
    p.region_width = 320;
    p.region_height = 180;
    krvCPictureWriter(path.c_str()).Write(p);
    const std::string file = read_file(path);
    // The region gives 320 * 180 luma bytes and two chroma planes of 160 * 90, 86400 bytes in all.
    // The source rows still lie 640 and 320 bytes apart, so the expected text is gathered row by
    // row.
    ASSERT_EQ(file.size(), 320u * 180 * 3 / 2);
    std::string expect;
    for (int y = 0; y < 180; ++y) expect.append(reinterpret_cast<const char*>(p.plane[0] + y * 640), 320);
    for (int k = 1; k < 3; ++k)
        for (int y = 0; y < 90; ++y) expect.append(reinterpret_cast<const char*>(p.plane[k] + y * 320), 160);
    EXPECT_EQ(file, expect);
}

TEST(picture_file, yv12_keeps_v_before_u) {
    temp_dir dir;
    const std::string in_path = dir / "in.yuv", out_path = dir / "out.yuv";
    const std::vector<uint8_t> frame = random_bytes(64 * 32 * 3 / 2, 3);
    write_file(in_path, frame);
    krvCPictureReader reader(in_path.c_str());
    krvPicture p = picture_shape(VIDEOFMT_YV12, 64, 32);
    ASSERT_EQ(reader.Read(&p), 1);
    // Luma takes 64 * 32 = 2048 bytes, so offset 2048 is the first chroma byte.
    EXPECT_EQ(p.plane[1][0], frame[64 * 32]) << "plane 1 (V) is the first chroma plane of the file";
    krvCPictureWriter(out_path.c_str()).Write(p);
    EXPECT_EQ(read_file(out_path), read_file(in_path));
}

TEST(picture_file, formats_without_file_form_and_bad_input) {
    temp_dir dir;
    const std::string path = dir / "f.yuv";
    std::vector<uint8_t> bytes(64 * 64 * 2);
    krvPicture i422{};
    i422.format = VIDEOFMT_I422;
    i422.width = i422.height = i422.region_width = i422.region_height = 64;
    // The three planes may share one buffer because the write is expected to be refused before it
    // puts out a byte; the file must stay at size 0.
    i422.plane[0] = i422.plane[1] = i422.plane[2] = bytes.data();
    i422.stride[0] = i422.stride[1] = i422.stride[2] = 64;
    {
        krvCIO io(path.c_str(), krvCIO::kModeWrite);
        EXPECT_EQ(io.WritePicture(i422), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // The file holds 12288 bytes, three full 64x64 planes, so the refusal below comes from the
    // format and not from a lack of data.
    write_file(path, random_bytes(64 * 64 * 3, 4));
    krvPicture xyuv = i422;
    xyuv.format = VIDEOFMT_xYUV;
    krvCIO reading(path.c_str(), krvCIO::kModeRead);
    EXPECT_EQ(reading.ReadPicture(xyuv), 0);

    // A frame cut short, then sizes nobody can hold.
    write_file(path, random_bytes(64 * 64 + 100, 5));
    krvCPictureReader reader(path.c_str());
    // The cut file has 4196 of the 6144 bytes an I420 frame needs. The RGBA size is 32768 * 16384
    // * 4 = 2^31, one more than a signed 32-bit integer holds. The product 2^30 * 2^30 would
    // become 0 in 32 bits and look like a harmless size.
    const struct {
        const char* name;
        int32_t format;
        int width, height;
    } cases[] = {
        {"cut mid-frame", VIDEOFMT_I420, 64, 64},  {"zero width", VIDEOFMT_I420, 0, 64},
        {"negative height", VIDEOFMT_I420, 64, -2}, {"frame over 2^31 bytes", VIDEOFMT_RGBA, 32768, 16384},
        {"wrapping product", VIDEOFMT_I420, 1 << 30, 1 << 30}, {"no layout", VIDEOFMT_I422, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krvPicture p = picture_shape(c.format, c.width, c.height);
        EXPECT_EQ(reader.Read(&p), 0);
    }
    EXPECT_EQ(reader.AllocBuffer(32768, 16384, VIDEOFMT_RGBA), 0);
    // A refused allocation must leave the reader able to take a size that fits.
    EXPECT_EQ(reader.AllocBuffer(16, 16, VIDEOFMT_RGBA), 1);
}

TEST(picture_file, packed_planar_and_nv12_round_trip) {
    for (int32_t format : {int32_t{VIDEOFMT_NV12}, int32_t{VIDEOFMT_I444}, int32_t{VIDEOFMT_RGB888},
                           int32_t{VIDEOFMT_YUY2}, int32_t{VIDEOFMT_RGB_PLANAR}}) {
        SCOPED_TRACE(format);
        temp_dir dir;
        const std::string in_path = dir / "in", out_path = dir / "out";
        write_file(in_path, random_bytes(static_cast<size_t>(krv_get_bytes_per_pixel(format) * 34 * 18), 6));
        krvCPictureReader reader(in_path.c_str());
        // Only format and size are set. Planes, strides and region start at zero, so Read has to
        // supply what Write needs to reproduce the file.
        krvPicture p{};
        p.format = format;
        p.width = 34;
        p.height = 18;
        ASSERT_EQ(reader.Read(&p), 1);
        krvCPictureWriter(out_path.c_str()).Write(p);
        EXPECT_EQ(read_file(out_path), read_file(in_path));
    }
}

// The expected units keep their start codes, and joined in order they give back the stream: no
// byte is dropped or moved.
struct nal_case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> units;
};

// With four zeros before a 1, the last three belong to the start code and the first stays at the
// end of the previous unit. Two zeros at the very end begin nothing and stay in the last unit.
// Input without a start code comes out as one unit.
const nal_case kNalCases[] = {
    {"four- then three-byte start code",
     {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
     {{0, 0, 0, 1, 0x67, 0xAA}, {0, 0, 1, 0x68, 0xBB}}},
    {"zero before a four-byte start code stays behind",
     {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41},
     {{0, 0, 0, 1, 0x65, 0}, {0, 0, 0, 1, 0x41}}},
    {"one start code", {0, 0, 1, 0x65, 1, 2, 3}, {{0, 0, 1, 0x65, 1, 2, 3}}},
    {"start code cut at the end", {0, 0, 1, 0x09, 0, 0}, {{0, 0, 1, 0x09, 0, 0}}},
    {"no start code", {7, 8}, {{7, 8}}},
};

std::vector<std::vector<uint8_t>> all_units(krvCBitstreamReader& reader) {
    // Units are copied before the next ReadNal call, so the result does not depend on how long the
    // reader's pointer stays valid. The limit of 100 ends the loop if a reader never reports the
    // end.
    std::vector<std::vector<uint8_t>> units;
    const uint8_t* unit = nullptr;
    int length = 0;
    while (reader.ReadNal(&unit, &length) == 1 && units.size() < 100) units.emplace_back(unit, unit + length);
    // The end must be stable: another call after the last unit gives 0 again.
    EXPECT_EQ(reader.ReadNal(&unit, &length), 0);
    return units;
}

TEST(bitstream_file, splits_units_at_start_codes) {
    temp_dir dir;
    for (const auto& c : kNalCases) {
        SCOPED_TRACE(c.name);
        krvCBitstreamReader memory(c.stream.data(), static_cast<int>(c.stream.size()));
        EXPECT_EQ(all_units(memory), c.units);
        const std::string path = dir / "stream.264";
        write_file(path, c.stream);
        krvCBitstreamReader file(path.c_str());
        EXPECT_EQ(all_units(file), c.units);
    }
    krvCBitstreamReader missing((dir / "missing.264").c_str());
    const uint8_t* unit = nullptr;
    int length = 0;
    EXPECT_EQ(missing.ReadNal(&unit, &length), 0);
}

TEST(bitstream_file, writer_writes_the_entry_bytes) {
    temp_dir dir;
    const std::string path = dir / "out.264";
    uint8_t bytes[] = {0, 0, 0, 1, 0x67, 1, 2, 3};
    krvNalEntry entry{bytes, 8, 8, nullptr, 0};
    {
        krvCBitstreamWriter writer(path.c_str());
        ASSERT_EQ(writer.Write(entry), 1);
        // With only length2 lowered, the second write puts out just the first four bytes, so the
        // file ends up with 8 + 4 = 12.
        entry.length2 = 4;
        ASSERT_EQ(writer.Write(entry), 1);
    }
    // The explicit length 4 is needed because the literal begins with a zero byte and would
    // otherwise give an empty string.
    EXPECT_EQ(read_file(path), std::string(reinterpret_cast<char*>(bytes), 8) + std::string("\0\0\0\1", 4));
    krvCBitstreamWriter nowhere((dir / "no/such/dir.264").c_str());
    EXPECT_EQ(nowhere.Write(entry), 0);
}

TEST(file_io, size_rewinds_and_memory_reader_bounds) {
    temp_dir dir;
    const std::string path = dir / "k.bin";
    const std::vector<uint8_t> bytes = random_bytes(1000, 7);
    write_file(path, bytes);
    krvCIO io(path.c_str(), krvCIO::kModeRead);
    uint8_t first[10];
    // Moving the position off the start first is what makes the rewind below visible.
    ASSERT_EQ(io.Read(first, 10), 1);
    EXPECT_EQ(io.GetFileSize(), 1000);
    ASSERT_EQ(io.Read(first, 10), 1);
    EXPECT_EQ(first[0], bytes[0]) << "reads start over after the size";

    krvCMemReadIO mem(path.c_str(), krvCIO::kModeRead);
    EXPECT_TRUE(mem.IsOpen());
    EXPECT_EQ(mem.GetFileSize(), 1000);
    std::vector<uint8_t> out(600);
    ASSERT_EQ(mem.Read(out.data(), 600), 1);
    // From position 600, 401 bytes would end at 1001 of 1000. The request is refused as a whole,
    // and the next read of 400 ends exactly on the last byte.
    EXPECT_EQ(mem.Read(out.data(), 401), 0) << "past the end";
    ASSERT_EQ(mem.Read(out.data(), 400), 1) << "the position stayed";
    EXPECT_EQ(out[399], bytes[999]);
    EXPECT_EQ(mem.Read(nullptr, 1), 0);
    EXPECT_EQ(mem.Write(out.data(), 1), 0);

    const std::string missing = dir / "missing.bin";
    krvCMemReadIO empty(missing.c_str(), krvCIO::kModeRead);
    EXPECT_TRUE(std::filesystem::exists(missing));
    EXPECT_EQ(empty.GetFileSize(), 0);
    EXPECT_EQ(empty.Read(out.data(), 1), 0);

    EXPECT_TRUE(krv_path_exists(dir.path().c_str()));
    EXPECT_TRUE(krv_path_exists(path.c_str()));
    EXPECT_FALSE(krv_path_exists((dir / "nothing").c_str()));
}

}  // namespace
}  // namespace ns_util
