// The screen-content transcoder core: its output geometry and level, the region list, and
// the access units it writes, which FFmpeg must decode to the reconstruction the core copies
// out and whose headers FFmpeg's trace_headers must read as the output's own.
#include "codec/avc/krv_trc_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/enc_core_checks.h"
#include "codec/avc/sc_stream_syntax.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace krv_trc_core_test {

using namespace ns_avc;
namespace err = krv_trc_error;

struct core_fixture {
    krv_result made = 1;
    krvCScTranscodeCore core{0x31, nullptr, 0, &made};
    core_fixture() {
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(core.Init(), 0u);
    }
    krv_result geometry(int w, int h, int buffers, int x = 0, int y = 0, int right = 0, int bottom = 0) {
        const krvTrcGeometry g{0, w, h, x, y, right, bottom, uint8_t(buffers)};
        return core.Control(krv_trc_control::kGeometry, const_cast<krvTrcGeometry*>(&g), nullptr);
    }
};

// An I420 picture record of w x h over a vector.
struct i420 {
    int w, h;
    std::vector<uint8_t> bytes;
    ns_util::krvPicture record{};
    i420(int width, int height) : w(width), h(height), bytes(size_t(w) * h * 3 / 2, 0) {
        record.plane[0] = bytes.data();
        record.plane[1] = bytes.data() + size_t(w) * h;
        record.plane[2] = record.plane[1] + size_t(w / 2) * (h / 2);
        record.width = w;
        record.height = h;
        record.stride[0] = w;
        record.stride[1] = record.stride[2] = w / 2;
        record.bit_depth = 8;
        record.format = ns_util::VIDEOFMT_I420;
    }
};

// A region record of a picture: macroblock position and size, an alpha plane or none.
ns_util::krvPicture region_record(const i420& p, int x, int y, int w, int h, const uint8_t* alpha) {
    ns_util::krvPicture r = p.record;
    r.region_x = x;
    r.region_y = y;
    r.region_width = w;
    r.region_height = h;
    r.side_info = const_cast<uint8_t*>(alpha);
    return r;
}

// Every NAL unit of an Annex-B stream keeps zero runs short of a start code after its
// first two bytes.
void expect_no_start_code_emulation(const uint8_t* data, int32_t size) {
    for (int32_t i = 0; i + 3 < size; ++i) {
        if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)) continue;
        int32_t j = i + 4 + 2;
        for (; j + 2 < size; ++j) {
            if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 0 && j + 3 < size && data[j + 3] == 1) break;
            ASSERT_FALSE(data[j] == 0 && data[j + 1] == 0 && data[j + 2] <= 2) << "at byte " << j;
        }
        i = j - 1;
    }
}

TEST(trc_core, output_size_chooses_the_level_and_fails_before_anything_changes) {
    struct row {
        const char* name;
        int w, h, buffers, x, y, right, bottom;
        krv_result want;
        int level;  // after a success
    } const rows[] = {
        {"1080p with 11 buffers: levels 4 to 4.2 lack MaxDpbMbs", 1920, 1080, 11, 0, 0, 0, 0, 0, 50},
        {"1080p with 3 buffers", 1920, 1080, 3, 0, 0, 0, 0, 0, 40},
        {"QCIF: 2970 macroblocks a second need level 1.1", 176, 144, 3, 0, 0, 0, 0, 0, 11},
        {"odd width", 641, 360, 3, 0, 0, 0, 0, err::kSizeOdd, 0},
        {"odd height", 640, 361, 3, 0, 0, 0, 0, err::kSizeOdd, 0},
        {"zero width", 0, 360, 3, 0, 0, 0, 0, err::kSizeNotPositive, 0},
        {"negative height", 640, -2, 3, 0, 0, 0, 0, err::kSizeNotPositive, 0},
        {"over 36864 macroblocks", 4096, 2320, 3, 0, 0, 0, 0, err::kTooManyMbs, 0},
        {"too wide", 16 * 544, 16, 3, 0, 0, 0, 0, err::kTooWide, 0},
        {"too high", 16, 16 * 544, 3, 0, 0, 0, 0, err::kTooHigh, 0},
        {"2 buffers", 640, 360, 2, 0, 0, 0, 0, err::kBadBufferCount, 0},
        {"12 buffers", 640, 360, 12, 0, 0, 0, 0, err::kBadBufferCount, 0},
        {"4K with 11 buffers", 3840, 2160, 11, 0, 0, 0, 0, err::kBuffersTooLarge, 0},
        {"x outside", 640, 360, 3, 640, 0, 0, 0, err::kBadPlacement, 0},
        {"x beyond the right edge", 640, 360, 3, 320, 0, 320, 0, err::kBadPlacement, 0},
        {"bottom edge outside", 640, 360, 3, 0, 0, 0, 362, err::kBadPlacement, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        core_fixture f;
        ASSERT_EQ(f.geometry(320, 240, 5), 0u);
        const int before = f.core.Reallocations();
        EXPECT_EQ(f.geometry(r.w, r.h, r.buffers, r.x, r.y, r.right, r.bottom), r.want);
        if (r.want == 0) {
            EXPECT_EQ(f.core.LevelIdc(), r.level);
            EXPECT_EQ(f.core.AppliedBuffers(), r.buffers);
            // The same values again change nothing.
            const int made = f.core.Reallocations();
            EXPECT_EQ(f.geometry(r.w, r.h, r.buffers, r.x, r.y, r.right, r.bottom), 0u);
            EXPECT_EQ(f.core.Reallocations(), made);
        } else {
            EXPECT_EQ(f.core.OutputWidth(), 320);
            EXPECT_EQ(f.core.AppliedBuffers(), 5);
            EXPECT_EQ(f.core.Reallocations(), before);
        }
    }
    core_fixture f;
    EXPECT_EQ(f.core.SetOutputGeometry(nullptr), err::kNoSize);
    EXPECT_EQ(krvTrcChooseLevel(1, 1, 3), 0) << "level 1 comes before 1b";
}

TEST(trc_core, regions_are_checked_and_the_list_keeps_to_ten_records) {
    core_fixture f;
    ASSERT_EQ(f.geometry(320, 240, 3), 0u);
    i420 pic(32, 32);
    std::vector<uint8_t> alpha(32 * 32, 128);
    const auto rec = [&](int x, int y, int w, int h, bool with_alpha = false) {
        return region_record(pic, x, y, w, h, with_alpha ? alpha.data() : nullptr);
    };
    std::vector<ns_util::krvPicture> eight(8, rec(0, 0, 2, 2));
    struct row {
        const char* name;
        std::vector<ns_util::krvPicture> records;
        uint32_t flags;
        krv_result want;
    } const rows[] = {
        {"eight opaque regions", eight, 1, err::kTooManyOpaque},
        {"an opaque region wider than the output", {rec(0, 0, 21, 1)}, 1, err::kBadOpaqueRegion},
        {"an opaque region at a negative row", {rec(0, -1, 1, 1)}, 1, err::kBadOpaqueRegion},
        {"a pair of one", {rec(0, 0, 1, 1, true)}, 4, err::kPairNotTwo},
        {"a pair of zero height", {rec(0, 0, 1, 1, true), rec(0, 0, 1, 0, true)}, 4, err::kBadPairRegion},
        {"two alpha regions", {rec(0, 0, 1, 1, true), rec(0, 0, 1, 1, true)}, 2, err::kAlphaNotOne},
        {"an alpha region without alpha", {rec(0, 0, 1, 1)}, 2, err::kAlphaWithoutPlane},
        {"an alpha region of no width", {rec(0, 0, 0, 1, true)}, 2, err::kBadAlphaRegion},
        {"no kind", {rec(0, 0, 1, 1)}, 0, err::kBadRegionFlags},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(f.core.SetRegions(r.records.data(), int(r.records.size()), r.flags), r.want);
        EXPECT_EQ(f.core.RegionCount(), 0);
    }

    // Opaque regions twice before one output: the second call fails and leaves none.
    ASSERT_EQ(f.core.SetRegions(eight.data(), 2, 1), 0u);
    EXPECT_EQ(f.core.SetRegions(eight.data(), 2, 1), err::kRegionsAlreadySet);
    EXPECT_EQ(f.core.RegionCount(), 0);

    // Seven opaque regions, a pair and an alpha region fill the ten records; appends beyond
    // them are refused and leave the list as it was.
    ASSERT_EQ(f.core.SetRegions(eight.data(), 7, 1), 0u);
    const ns_util::krvPicture pair[2] = {rec(1, 1, 2, 2, true), rec(2, 2, 2, 2, true)};
    ASSERT_EQ(f.core.SetRegions(pair, 2, 4), 0u);
    const ns_util::krvPicture one = rec(3, 3, 1, 1, true);
    ASSERT_EQ(f.core.SetRegions(&one, 1, 2), 0u);
    EXPECT_EQ(f.core.RegionCount(), 10);
    EXPECT_EQ(f.core.SetRegions(&one, 1, 2), err::kRegionListFull);
    EXPECT_EQ(f.core.SetRegions(pair, 2, 4), err::kRegionListFull);
    EXPECT_EQ(f.core.RegionCount(), 10);
    EXPECT_EQ(f.core.Regions()[9].kind, kTrcRegionAlpha);
    EXPECT_EQ(f.core.Regions()[8].kind, kTrcRegionPair);
    EXPECT_EQ(f.core.Regions()[6].kind, kTrcRegionOpaque);
}

TEST(trc_core, transcode_needs_an_output_record_and_a_decoded_picture) {
    core_fixture f;
    krvTrcOutput out{};
    EXPECT_EQ(f.core.Transcode(nullptr, false), err::kNoOutputRecord);
    EXPECT_EQ(f.core.Transcode(&out, false), err::kNothingToTranscode);
    ASSERT_EQ(f.geometry(320, 240, 3), 0u);
    EXPECT_EQ(f.core.Transcode(&out, true), err::kNothingToTranscode);
    EXPECT_EQ(out.bytes, 0);
    krvTrcBlackIdrArgs args{&out};
    core_fixture unsized;
    EXPECT_EQ(unsized.core.Control(krv_trc_control::kBlackIdr, &args, nullptr), err::kBlackNoSize);
}

// The black IDR access unit: FFmpeg decodes it to Y 0 and U = V 128, the same picture the
// core copies out, and reads the output's parameter sets.
TEST(trc_core, black_idr_decodes_to_black_with_the_outputs_headers) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version")) GTEST_SKIP() << "ffmpeg is not installed";
    struct row {
        int w, h, buffers, level;
        const char* crop;  // frame_crop_bottom_offset, or none
    } const rows[] = {{640, 360, 3, 30, "4"}, {96, 64, 11, 10, nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        core_fixture f;
        ASSERT_EQ(f.geometry(r.w, r.h, r.buffers), 0u);
        i420 copy(r.w, r.h);
        std::fill(copy.bytes.begin(), copy.bytes.end(), uint8_t(77));
        ns_util::krvPicture* copy_record = &copy.record;
        ASSERT_EQ(f.core.Control(krv_trc_control::kCopyOut, nullptr, &copy_record), 0u);
        krvTrcOutput out{};
        krvTrcBlackIdrArgs args{&out};
        ASSERT_EQ(f.core.Control(krv_trc_control::kBlackIdr, &args, nullptr), 0u);
        ASSERT_GT(out.bytes, 0);
        EXPECT_EQ(out.capacity, r.w * r.h * 2);
        EXPECT_EQ(out.info_size, kTrcInfoSize);
        EXPECT_EQ(out.info[8], 1);
        EXPECT_EQ(out.info[9], 2);
        expect_no_start_code_emulation(out.buffer, out.bytes);

        std::vector<uint8_t> black(size_t(r.w) * r.h * 3 / 2, 128);
        std::fill_n(black.begin(), size_t(r.w) * r.h, uint8_t(0));
        EXPECT_EQ(copy.bytes, black) << "the copy-out is the reconstruction";

        miravon::test::temp_dir dir;
        const std::string path = dir / "black.264";
        miravon::test::write_file(path, std::vector<uint8_t>(out.buffer, out.buffer + out.bytes));
        std::string complaints;
        EXPECT_TRUE(miravon::test::run_command(
                        "{ ffmpeg -v error -err_detect explode -xerror -i '" + path + "' -f null - 2>&1; }", &complaints) &&
                    complaints.empty())
            << complaints;
        const auto theirs = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(theirs[0], miravon::test::md5_hex(black));

        std::string trace;
        ASSERT_TRUE(miravon::test::run_command(
            "{ ffmpeg -hide_banner -i '" + path + "' -c copy -bsf:v trace_headers -f null - 2>&1; }", &trace));
        // trace_headers prints one field a line: "... name   bits = value".
        const auto has = [&](const std::string& field, const std::string& value) {
            size_t begin = 0;
            for (size_t eol = trace.find('\n'); eol != std::string::npos; begin = eol + 1, eol = trace.find('\n', begin)) {
                const std::string line = trace.substr(begin, eol - begin);
                const std::string tail = "= " + value;
                if (line.find(" " + field + " ") != std::string::npos && line.size() >= tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(has("profile_idc", "100")) << trace;
        EXPECT_TRUE(has("level_idc", std::to_string(r.level))) << trace;
        EXPECT_TRUE(has("log2_max_frame_num_minus4", "12"));
        EXPECT_TRUE(has("gaps_in_frame_num_allowed_flag", "1"));
        EXPECT_TRUE(has("max_num_ref_frames", std::to_string(r.buffers)));
        EXPECT_TRUE(has("entropy_coding_mode_flag", "1"));
        EXPECT_TRUE(has("slice_qp_delta", "8"));
        if (r.crop) {
            EXPECT_TRUE(has("frame_cropping_flag", "1"));
            EXPECT_TRUE(has("frame_crop_bottom_offset", r.crop));
        } else {
            EXPECT_TRUE(has("frame_cropping_flag", "0"));
        }
    }
}

// A libx264 stream decoded by the transcoder, each picture transcoded right after it is
// decoded: FFmpeg decodes the output to the reconstructions the core copies out, frame for
// frame. After picture k the plan's letter k asks for more outputs with nothing decoded in
// between: 'r' a repeat, 'i' a forced IDR picture, 'R' a repeat after a decoder reset, 'I' a
// forced IDR picture after a reset ('.' nothing more).
struct transcode_run {
    std::vector<std::string> copied_md5s;
    std::vector<std::vector<uint8_t>> copied;  // I420 of the output size
    std::vector<bool> idr;  // per output: the picture-information record's IDR byte
    std::vector<int> slices;  // per output: its slice NAL units
    std::vector<int> bytes;   // per output
    std::vector<int> failed_bytes;  // what each failing transcode left in its record
    std::vector<uint8_t> stream;
    std::vector<krv_result> results;
    int withheld = 0;
    std::vector<std::vector<uint8_t>> decoded;  // the input's pictures, I420 of whole macroblocks
    krv_result decode_result = 0;
};

// before(k) runs before output k is asked for (regions, say). With outputs_after, the stream
// may fail to decode (decode_result) and that many more outputs are asked for at its end.
transcode_run transcode_stream(const std::vector<uint8_t>& in, const krvTrcGeometry& g, int force_every = 0,
                               const std::string& plan = "",
                               const std::function<void(krvCScTranscodeCore&, size_t)>& before = {},
                               int threads = 1, int outputs_after = 0) {
    transcode_run run;
    krv_result made = 1;
    std::unique_ptr<krvCScTranscodeCore> core(new (std::nothrow) krvCScTranscodeCore(0x31, nullptr, 0, &made));
    EXPECT_EQ(core->Init(), 0u);
    krvCScTranscodeCore* trc = core.get();
    EXPECT_EQ(trc->SetOutputGeometry(&g), 0u);
    miravon::test::core_driver driver(std::move(core), threads);
    i420 copy(g.width, g.height);
    const auto output = [&](bool force) {
        if (before) before(*trc, run.results.size());
        ns_util::krvPicture* record = &copy.record;
        trc->Control(krv_trc_control::kCopyOut, nullptr, &record);
        krvTrcOutput out{};
        const krv_result rc = trc->Transcode(&out, force);
        run.results.push_back(rc);
        if (rc != 0) {
            run.failed_bytes.push_back(out.bytes);
            return;
        }
        if (out.bytes == 0) ++run.withheld;
        run.stream.insert(run.stream.end(), out.buffer, out.buffer + out.bytes);
        int slices = 0;
        for (int32_t i = 0; i + 4 < out.bytes; ++i)
            if (out.buffer[i] == 0 && out.buffer[i + 1] == 0 && out.buffer[i + 2] == 0 && out.buffer[i + 3] == 1) {
                const int type = out.buffer[i + 4] & 31;
                slices += type == 1 || type == 5;
            }
        run.slices.push_back(slices);
        run.bytes.push_back(out.bytes);
        run.copied_md5s.push_back(miravon::test::md5_hex(copy.bytes));
        run.copied.push_back(copy.bytes);
        run.idr.push_back(out.info[8] == 1);
    };
    driver.on_picture = [&](const std::vector<uint8_t>& picture) { run.decoded.push_back(picture); };
    size_t n = 0;
    driver.after_picture = [&] {
        output(force_every > 0 && int(n) % force_every == force_every - 1);
        const char step = n < plan.size() ? plan[n] : '.';
        ++n;
        if (step == 'R' || step == 'I') trc->ResetPicture();
        if (step != '.') output(step == 'i' || step == 'I');
    };
    run.decode_result = driver.DecodeStream(in);
    if (outputs_after == 0) {
        EXPECT_EQ(run.decode_result, 0u);
    }
    for (int k = 0; k < outputs_after; ++k)
        output(false);
    return run;
}

// A white document whose two lines of text scroll up by 4 rows a picture beside a still
// panel: screen content as libx264 writes it.
std::string screen_source(int w, int h) {
    const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:fontsize=11";
    return "color=white:size=" + std::to_string(w) + "x" + std::to_string(h) +
           ":rate=25,drawbox=x=iw/2:y=0:w=iw/2:h=ih/3:color=0x3060c0:t=fill,drawtext=" + font +
           ":x=2:y=30-n*4:text=Screen_line_one,drawtext=" + font + ":x=6:y=46-n*4:text=Line_two_2026";
}

// first_mb_in_slice of every slice, a picture's slices together (each picture starts at 0).
std::vector<std::vector<int>> slice_starts(const std::string& path) {
    std::vector<std::vector<int>> pictures;
    for (const auto& t : enc_test::checks::only(enc_test::checks::trace(path), "Slice Header")) {
        const int first = t.get("first_mb_in_slice");
        if (first == 0 || pictures.empty()) pictures.emplace_back();
        pictures.back().push_back(first);
    }
    return pictures;
}

TEST(trc_core, decoded_pictures_reencode_to_what_ffmpeg_decodes) {
    if (!miravon::test::have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
    miravon::test::temp_dir dir;
    struct row {
        const char* name;
        bool screen;  // the scrolling document, else FFmpeg's moving test pattern
        const char* x264;
        krvTrcGeometry g;
        int force_every;
        const char* plan = "";
        // Per output: '=' a P picture showing the previous output exactly, 'I' an IDR picture,
        // '.' another P picture.
        const char* kinds = nullptr;
        int threads = 1;
        int slices = 0;  // per output, when not 0
        const char* slices_each = nullptr;  // per output, a digit each
    } const rows[] = {
        {"its own size, P pictures keep the input's decisions", true, "bframes=0:ref=1:keyint=30",
         {0, 96, 64, 0, 0, 0, 0, 3}, 0},
        {"the test pattern at its own size", false, "bframes=0:ref=1:keyint=30", {0, 96, 64, 0, 0, 0, 0, 3}, 0},
        {"two slices, two references", false, "bframes=0:ref=2:slices=2:keyint=30", {0, 96, 64, 0, 0, 0, 0, 4}, 0},
        // With a thread for each, every output slice is an input slice's, and no filler slice.
        {"two slices on two threads", true, "bframes=0:ref=2:slices=2:keyint=30", {0, 96, 64, 0, 0, 0, 0, 4}, 0, "",
         nullptr, 2, 2},
        {"two slices on one thread are one", false, "bframes=0:ref=2:slices=2:keyint=30", {0, 96, 64, 0, 0, 0, 0, 4},
         0, "", nullptr, 1, 1},
        {"forced IDR pictures", true, "bframes=0:ref=1:keyint=30", {0, 96, 64, 0, 0, 0, 0, 3}, 2},
        // A first slice of filler over the top rows, the picture's slice with the columns
        // beside it, a slice of filler below.
        {"a larger canvas with filler around the picture", true, "bframes=0:ref=1:keyint=30",
         {0, 160, 112, 32, 16, 0, 0, 3}, 0, "", nullptr, 1, 3},
        {"the test pattern on a larger canvas", false, "bframes=0:ref=1:keyint=30", {0, 160, 112, 32, 16, 0, 0, 3}, 0,
         "", nullptr, 1, 3},
        {"centred on a canvas", false, "bframes=0:ref=1:keyint=30", {0, 128, 96, -1, -1, 0, 0, 3}, 0},
        // A repeat shows the previous output exactly; an IDR picture of it is coded again.
        {"repeats and IDR pictures between decoded ones", true, "bframes=0:ref=2:keyint=30",
         {0, 128, 96, -1, -1, 0, 0, 5}, 0, ".riRI", "I.=.I.=.I"},
        // Copies and intra copies after a reset split into rows, one slice per thread; a
        // repeat without regions is one slice; decoded pictures have a filler slice above and
        // below.
        {"repeats and IDR pictures on three threads", false, "bframes=0:ref=2:keyint=30",
         {0, 128, 96, -1, -1, 0, 0, 5}, 0, "rRIRI", "I=.=.I.=.I", 3, 0, "3133333333"},
    };
    std::map<std::string, std::vector<uint8_t>> clips;  // by source and x264 parameters
    const std::string in_path = dir / "in.264";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string key = std::string(r.screen ? "screen " : "pattern ") + r.x264;
        std::vector<uint8_t>& in = clips[key];
        if (in.empty()) {
            const std::string path = dir / (std::to_string(clips.size()) + ".264");
            const std::string graph = r.screen ? screen_source(96, 64) : "testsrc2=size=96x64:rate=25";
            if (!miravon::test::make_h264_file(path, graph, 5, r.x264))
                GTEST_SKIP() << "ffmpeg cannot draw text";
            const std::string bytes = miravon::test::read_file(path);
            in.assign(bytes.begin(), bytes.end());
        }
        miravon::test::write_file(in_path, in);
        const transcode_run run = transcode_stream(in, r.g, r.force_every, r.plan, {}, r.threads);
        for (const krv_result rc : run.results)
            ASSERT_EQ(rc, 0u);
        const std::string plan = r.plan;
        ASSERT_EQ(run.copied_md5s.size(), 5 + plan.size() - size_t(std::count(plan.begin(), plan.end(), '.')));
        for (size_t k = 0; r.slices && k < run.slices.size(); ++k)
            EXPECT_EQ(run.slices[k], r.slices) << "output " << k;
        for (size_t k = 0; r.slices_each && k < run.slices.size(); ++k)
            EXPECT_EQ(run.slices[k], r.slices_each[k] - '0') << "output " << k;
        for (size_t k = 0; r.kinds && k < run.copied_md5s.size(); ++k) {
            SCOPED_TRACE("output " + std::to_string(k));
            EXPECT_EQ(run.idr[k], r.kinds[k] == 'I');
            if (k > 0) {
                EXPECT_EQ(run.copied_md5s[k] == run.copied_md5s[k - 1], r.kinds[k] == '=');
            }
        }
        EXPECT_EQ(run.withheld, 0);
        expect_no_start_code_emulation(run.stream.data(), int32_t(run.stream.size()));
        const std::string path = dir / "out.264";
        miravon::test::write_file(path, run.stream);
        // Every picture decodes, to exactly the reconstruction copied out.
        EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(path, "yuv420p"), run.copied_md5s);

        const int wmb = r.g.width / 16, hmb = r.g.height / 16;
        if (r.g.x >= 0 && r.g.y >= 0 && (r.g.width > 96 || r.g.height > 64)) {
            // The filler is black: exactly, but for the samples the loop filter may change
            // across the edges of the decoded picture (3 luma, 1 chroma).
            const int left = r.g.x / 16, top = r.g.y / 16, right = wmb - left - 6, bottom = hmb - top - 4;
            const auto starts = slice_starts(path);
            ASSERT_EQ(starts.size(), run.copied.size());
            for (const auto& picture : starts)
                EXPECT_EQ(picture, (std::vector<int>{0, top * wmb, (hmb - bottom) * wmb}));
            for (size_t k = 0; k < run.copied.size(); ++k) {
                const std::vector<uint8_t>& pic = run.copied[k];
                int wrong = 0;
                for (int plane = 0; plane < 3; ++plane) {
                    const int sub = plane ? 2 : 1, margin = plane ? 1 : 3, pw = r.g.width / sub, ph = r.g.height / sub;
                    const size_t base = plane == 0 ? 0 : plane == 1 ? size_t(r.g.width) * r.g.height
                                                                    : size_t(r.g.width) * r.g.height * 5 / 4;
                    const int x0 = 16 * left / sub - margin, x1 = 16 * (wmb - right) / sub + margin;
                    const int y0 = 16 * top / sub - margin, y1 = 16 * (hmb - bottom) / sub + margin;
                    const uint8_t black = plane ? 128 : 0;
                    for (int y = 0; y < ph; ++y)
                        for (int x = 0; x < pw; ++x)
                            if ((x < x0 || x >= x1 || y < y0 || y >= y1) && pic[base + size_t(y) * pw + x] != black)
                                ++wrong;
                }
                EXPECT_EQ(wrong, 0) << "output " << k;
            }
        }
        if (r.threads == 2 && r.slices == 2) {
            // The output's slices are the input's.
            EXPECT_EQ(slice_starts(path), slice_starts(in_path));
        }
        if (r.kinds) {
            // P pictures put list 0 in the order the input's macroblocks refer to; a repeat
            // shows the previous output as the most recent picture and is kept as the long-term
            // picture after the short-term ones (operations 4 and 6).
            const auto headers = enc_test::checks::only(enc_test::checks::trace(path), "Slice Header");
            size_t k = 0;
            for (const auto& h : headers) {
                if (h.get("first_mb_in_slice") == 0 && &h != &headers.front()) ++k;
                if (k >= run.copied.size() || r.kinds[k] == 'I') continue;
                SCOPED_TRACE("output " + std::to_string(k));
                EXPECT_EQ(h.get("ref_pic_list_modification_flag_l0"), 1);
                ASSERT_FALSE(h.all.count("modification_of_pic_nums_idc") == 0);
                EXPECT_EQ(h.all.at("modification_of_pic_nums_idc").back(), 3);
                if (r.kinds[k] == '=') {
                    EXPECT_EQ(h.get("adaptive_ref_pic_marking_mode_flag"), 1);
                    EXPECT_TRUE(h.has("memory_management_control_operation", 4));
                    EXPECT_TRUE(h.has("memory_management_control_operation", 6));
                    EXPECT_TRUE(h.has("long_term_frame_idx", r.g.buffers - 2));
                }
            }
            EXPECT_EQ(k + 1, run.copied.size());
        }
    }
}

// A screen-content stream of w x h macroblocks as a sender writes it: an IDR picture of
// text macroblocks and I_PCM, a P picture moving its first macroblock by (1, -2) samples, one
// with a text macroblock and one of P_Skip only.
std::vector<uint8_t> screen_builder_stream(int w, int h) {
    using namespace avc_test::sc;
    sc_stream s(w, h, 2);
    const auto text = [](int m) { return m % 3 != 0; };
    s.add_i([&](bit_sink& b) {
        for (int m = 0; m < w * h; ++m)
            if (text(m))
                text_i(b, text_mb::pattern(m), m % w > 0 && text(m - 1), 2);
            else
                pcm(b, samples(m));
    });
    s.add_p([&](bit_sink& b) { b.ue(0), b.ue(0), b.se(4), b.se(-8), b.ue(0), b.ue(w * h - 1); });
    s.add_p([&](bit_sink& b) { b.ue(w + 1), b.ue(31), text_mb::pattern(40).write(b, false), b.ue(w * h - w - 2); });
    s.add_p([&](bit_sink& b) { b.ue(w * h); });
    return s.bytes();
}

// Regions over the decoded picture and the filler, over repeats, and gone again: FFmpeg
// decodes every output to the reconstruction copied out, and the reconstruction shows the
// regions; for the test pattern, the document and a screen-content stream.
TEST(trc_core, regions_composite_into_what_ffmpeg_decodes) {
    if (!miravon::test::have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
    miravon::test::temp_dir dir;
    const std::string path = dir / "in.264";
    for (const char* source : {"pattern", "document", "builder"}) {
        SCOPED_TRACE(source);
        std::vector<uint8_t> in = screen_builder_stream(6, 4);
        if (std::string(source) != "builder") {
            const std::string graph = source[0] == 'p' ? "testsrc2=size=96x64:rate=25" : screen_source(96, 64);
            if (!miravon::test::make_h264_file(path, graph, 4, "bframes=0:ref=2:keyint=30"))
                GTEST_SKIP() << "ffmpeg cannot draw text";
            const std::string bytes = miravon::test::read_file(path);
            in.assign(bytes.begin(), bytes.end());
        }

        // 20 x 20 pixels of luma 90 in storage of exactly that size; an alpha picture of 16 x 16.
        i420 opaque(20, 20), tint(16, 16);
        std::fill_n(opaque.bytes.begin(), 400, uint8_t(90));
        std::fill(opaque.bytes.begin() + 400, opaque.bytes.end(), uint8_t(30));
        std::fill_n(tint.bytes.begin(), 256, uint8_t(250));
        std::fill(tint.bytes.begin() + 256, tint.bytes.end(), uint8_t(128));
        std::vector<uint8_t> alpha(256, 255);
        const std::vector<uint8_t> opaque_given = opaque.bytes;
        const auto record = [&](const i420& p, int x, int y, int w, int h, bool with_alpha) {
            return region_record(p, x, y, w, h, with_alpha ? alpha.data() : nullptr);
        };
        // Output 1 and its repeat (2): opaque at the top left, over filler and picture. Output 3:
        // an alpha region on the picture. Output 4: a pair over the opaque region. Output 5: a
        // repeat without regions, 6 the next decoded picture.
        const auto before = [&](krvCScTranscodeCore& core, size_t k) {
            const ns_util::krvPicture one = record(opaque, 0, 0, 2, 2, false);
            if (k == 1 || k == 2 || k == 4) {
                ASSERT_EQ(core.SetRegions(&one, 1, 1), 0u);
            }
            if (k == 3) {
                const ns_util::krvPicture a = record(tint, 1, 1, 1, 1, true);
                ASSERT_EQ(core.SetRegions(&a, 1, 2), 0u);
            }
            if (k == 4) {
                const ns_util::krvPicture pair[2] = {record(tint, 1, 0, 1, 2, true), record(tint, 1, 0, 1, 1, true)};
                ASSERT_EQ(core.SetRegions(pair, 2, 4), 0u);
            }
        };
        // 128 x 96 with the picture centred: 1 macroblock column and row of filler around it.
        const transcode_run run = transcode_stream(in, {0, 128, 96, -1, -1, 0, 0, 4}, 0, ".r.r", before, 2);
        for (const krv_result rc : run.results)
            ASSERT_EQ(rc, 0u);
        ASSERT_EQ(run.copied.size(), 6u);
        EXPECT_EQ(run.withheld, 0);
        EXPECT_EQ(opaque.bytes, opaque_given) << "the caller's region picture is not written";
        const std::string out = dir / "out.264";
        miravon::test::write_file(out, run.stream);
        EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(out, "yuv420p"), run.copied_md5s);

        // Mean luma difference from a value over a rectangle of the output.
        const auto distance = [](const std::vector<uint8_t>& pic, int x0, int y0, int w, int h, int value) {
            double sum = 0;
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x)
                    sum += std::abs(int(pic[size_t(y) * 128 + x]) - value);
            return sum / (w * h);
        };
        EXPECT_LT(distance(run.copied[1], 0, 0, 20, 20, 90), 3.0) << "the opaque region";
        EXPECT_LT(distance(run.copied[2], 0, 0, 20, 20, 90), 3.0) << "the opaque region over the repeat";
        EXPECT_GT(distance(run.copied[5], 0, 0, 20, 20, 90), 20.0) << "the opaque region gone";
        EXPECT_LT(distance(run.copied[5], 0, 0, 16, 16, 0), 3.0) << "black filler again where it was";
        EXPECT_LT(distance(run.copied[3], 32, 32, 16, 16, 250), 3.0) << "the alpha region";
        EXPECT_LT(distance(run.copied[4], 16, 0, 16, 16, 250), 3.0) << "the pair over the opaque region";
    }
}

// FFmpeg's view of each macroblock of each picture (-debug mb_type+qp): its QP and its type
// letter ('S' P_Skip, '>' list-0 inter, 'i' intra 4x4, 'I' intra 16x16, 'P' I_PCM), in
// decoding order. FFmpeg also decodes while it probes the stream: the decoder that saw the
// most pictures is the one that decoded them all.
struct ffmpeg_mb {
    int qp;
    char type;
};
std::vector<std::vector<ffmpeg_mb>> ffmpeg_mb_debug(const std::string& path) {
    std::string text;
    if (!miravon::test::run_command("{ ffmpeg -hide_banner -threads 1 -debug mb_type+qp -i '" + path +
                                        "' -f null - 2>&1; }",
                                    &text))
        return {};
    static const std::regex row(R"(^\[h264 @ (0x[0-9a-f]+)\] ((?:\s*\d+[A-Za-z<>?][ +|=-]*)+)$)");
    static const std::regex frame(R"(^\[h264 @ (0x[0-9a-f]+)\] New frame)");
    static const std::regex mb(R"((\d+)([A-Za-z<>?]))");
    std::map<std::string, std::vector<std::vector<ffmpeg_mb>>> by_decoder;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, frame)) {
            by_decoder[m[1]].emplace_back();
        } else if (std::regex_match(line, m, row) && !by_decoder[m[1]].empty()) {
            const std::string body = m[2];
            for (std::sregex_iterator it(body.begin(), body.end(), mb), end; it != end; ++it)
                by_decoder[m[1]].back().push_back({std::stoi((*it)[1]), (*it)[2].str()[0]});
        }
    }
    std::vector<std::vector<ffmpeg_mb>> most;
    for (auto& [decoder, pictures] : by_decoder)
        if (pictures.size() > most.size()) most = pictures;
    return most;
}

// Peak signal-to-noise ratio of the luma of an output picture (I420 of w x h) against a decoded
// picture (I420 of whole macroblocks, dw x dh) placed at macroblock (left, top).
double placed_luma_psnr(const std::vector<uint8_t>& out, int w, const std::vector<uint8_t>& decoded, int dw, int dh,
                        int left, int top) {
    double sum = 0;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            const int d = int(out[size_t(y + 16 * top) * w + x + 16 * left]) - int(decoded[size_t(y) * dw + x]);
            sum += d * d;
        }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * dw * dh / sum);
}

// A screen-content stream as a sender writes it, with tools no standard decoder reads: an
// IDR picture of text macroblocks, I_PCM and an intra copy; a P picture whose vectors point
// 18 samples left (a P_Skip among them reaches 2 samples past the left edge from column 1);
// a P picture at QP 0 with a text macroblock and a P_L0_16x16 macroblock of vector 0. The
// transcoder's output is standard H.264 that FFmpeg decodes to the reconstruction copied
// out, close to the decoded pictures, and FFmpeg's macroblock view shows the decisions:
// - text macroblocks at QP 18;
// - the P_L0_16x16 of QP 0 as P_Skip;
// - the P_Skip that reaches past the left edge stays P_Skip on a canvas of its own size, and
//   is coded (with a residual) where the output has filler on the left, since the output
//   shows black there where the input's reference repeated its edge.
TEST(trc_core, screen_content_streams_keep_their_decisions_where_they_hold) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version")) GTEST_SKIP() << "ffmpeg is not installed";
    using namespace avc_test::sc;
    constexpr int kW = 4, kH = 3;
    sc_stream s(kW, kH, 2);
    const bool text_at[kW * kH] = {true, true, false, true, false, false, false, false, false, true, false, false};
    s.add_i([&](bit_sink& b) {
        for (int m = 0; m < kW * kH; ++m)
            if (m == 6)
                copy_by(b, -32, 0);
            else if (text_at[m])
                text_i(b, text_mb::pattern(m), m % kW > 0 && text_at[m - 1], 2);
            else
                pcm(b, samples(m));
    });
    s.add_p([](bit_sink& b) {
        // Macroblocks 0 to 4 P_L0_16x16 of vector (-72, 0), the first by its mvd, the others
        // by their prediction; the rest P_Skip, predicted (-72, 0) as well.
        for (int m = 0; m < 5; ++m) {
            b.ue(0), b.ue(0);
            b.se(m == 0 ? -72 : 0), b.se(0);
            b.ue(0);
        }
        b.ue(7);
    });
    constexpr int kSkipPastTheEdge = 5;
    // Away from the edges, where a P_Skip would read no filler.
    constexpr int kP16AtQp0 = 5;
    s.add_p([](bit_sink& b) {
        b.ue(1), b.ue(31), text_mb::pattern(20).write(b, false);
        b.ue(3), b.ue(0), b.se(0), b.se(0), b.ue(0);  // P_L0_16x16, vector 0, no residual
        b.ue(kW * kH - kP16AtQp0 - 1);
    }).qp_delta = -26;
    const std::vector<uint8_t> in = s.bytes();

    miravon::test::temp_dir dir;
    struct row {
        const char* name;
        krvTrcGeometry g;
        int left, top;
        char skip_past_the_edge;  // FFmpeg's type letter for that macroblock
    } const rows[] = {
        {"its own size", {0, 16 * kW, 16 * kH, 0, 0, 0, 0, 3}, 0, 0, 'S'},
        {"a canvas with a column and a row of filler around", {0, 16 * kW + 32, 16 * kH + 32, -1, -1, 0, 0, 3}, 1, 1,
         '>'},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const transcode_run run = transcode_stream(in, r.g);
        ASSERT_EQ(run.results, std::vector<krv_result>(3, 0u));
        ASSERT_EQ(run.decoded.size(), 3u);
        const std::string path = dir / "out.264";
        miravon::test::write_file(path, run.stream);
        EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(path, "yuv420p"), run.copied_md5s);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_GT(placed_luma_psnr(run.copied[k], r.g.width, run.decoded[k], 16 * kW, 16 * kH, r.left, r.top), 34.0)
                << "picture " << k;

        const auto mbs = ffmpeg_mb_debug(path);
        ASSERT_EQ(mbs.size(), 3u);
        const int w = r.g.width / 16;
        const auto at = [&](size_t k, int input_mb) {
            return mbs[k][size_t((input_mb / kW + r.top) * w + input_mb % kW + r.left)];
        };
        for (int m = 0; m < kW * kH; ++m)
            if (text_at[m]) {
                EXPECT_EQ(at(0, m).qp, 18) << "text macroblock " << m;
            }
        EXPECT_EQ(at(2, 1).qp, 18) << "the text macroblock of the P picture";
        // P_Skip at QP 18, the QP of the text macroblock before it.
        EXPECT_EQ(at(2, kP16AtQp0).type, 'S') << "P_L0_16x16 at QP 0";
        EXPECT_EQ(at(2, kP16AtQp0).qp, 18) << "P_L0_16x16 at QP 0";
        EXPECT_EQ(at(1, kSkipPastTheEdge).type, r.skip_past_the_edge);
        // Its two columns past the edge: the input's repeated edge, not the filler's black.
        double error = 0;
        for (int y = 16; y < 32; ++y)
            for (int x = 16; x < 18; ++x)
                error += std::abs(int(run.copied[1][size_t(y + 16 * r.top) * r.g.width + x + 16 * r.left]) -
                                  int(run.decoded[1][size_t(y) * 16 * kW + x]));
        EXPECT_LT(error / 32, 4.0);
    }

    // Outputs: the IDR picture, an IDR picture of it with nothing decoded since; picture 1
    // forced to IDR, a repeat; picture 2, a repeat after a reset.
    const transcode_run run = transcode_stream(in, {0, 96, 80, -1, -1, 0, 0, 4}, 2, "irR");
    ASSERT_EQ(run.results, std::vector<krv_result>(6, 0u));
    EXPECT_EQ(run.idr, (std::vector<bool>{true, true, true, false, false, false}));
    const std::string path = dir / "forced.264";
    miravon::test::write_file(path, run.stream);
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(path, "yuv420p"), run.copied_md5s);
    std::vector<int> frame_nums;
    for (const auto& t : enc_test::checks::only(enc_test::checks::trace(path), "Slice Header"))
        if (t.get("first_mb_in_slice") == 0) frame_nums.push_back(t.get("frame_num"));
    EXPECT_EQ(frame_nums, (std::vector<int>{0, 0, 0, 1, 2, 3}));
}

// Filler of a P picture where the previous picture showed filler too costs next to nothing:
// the same pictures on a canvas of 32 x 16 macroblocks take few more bytes than alone (coded
// as black intra macroblocks, the 488 filler macroblocks took over 300 more), and still decode
// to the reconstruction.
TEST(trc_core, p_filler_over_filler_is_skipped) {
    if (!miravon::test::have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
    miravon::test::temp_dir dir;
    const std::string path = dir / "in.264";
    ASSERT_TRUE(miravon::test::make_h264_file(path, "testsrc2=size=96x64:rate=25", 4, "bframes=0:ref=1:keyint=30"));
    const std::string bytes = miravon::test::read_file(path);
    const std::vector<uint8_t> in(bytes.begin(), bytes.end());
    const transcode_run alone = transcode_stream(in, {0, 96, 64, 0, 0, 0, 0, 3});
    const transcode_run canvas = transcode_stream(in, {0, 512, 256, -1, -1, 0, 0, 3});
    ASSERT_EQ(alone.bytes.size(), 4u);
    ASSERT_EQ(canvas.bytes.size(), 4u);
    for (size_t k = 1; k < 4; ++k)
        EXPECT_LT(canvas.bytes[k], alone.bytes[k] + 160) << "P picture " << k;
    const std::string out = dir / "out.264";
    miravon::test::write_file(out, canvas.stream);
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(out, "yuv420p"), canvas.copied_md5s);
}

// An input IDR picture that the decoder gives up on (a macroblock type it refuses) leaves the
// output's numbering as it was: the output makes no IDR picture of it, and the repeat after it
// is numbered after the output's own references (it took frame_num 0 beside the IDR picture
// of frame_num 0 in the list, and its list modification could not be written). FFmpeg
// decodes every output to its reconstruction.
TEST(trc_core, an_input_idr_picture_given_up_on_leaves_the_output_numbering) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version")) GTEST_SKIP() << "ffmpeg is not installed";
    using namespace avc_test::sc;
    sc_stream s(2, 2, 2);
    s.add_i([](bit_sink& b) {
        for (int m = 0; m < 4; ++m)
            pcm(b, samples(m));
    });
    s.add_p([](bit_sink& b) { b.ue(0), b.ue(0), b.se(4), b.se(0), b.ue(0), b.ue(3); });
    s.add_i([](bit_sink& b) { pcm(b, samples(9)), b.ue(27); });
    const transcode_run run = transcode_stream(s.bytes(), {0, 64, 48, -1, -1, 0, 0, 3}, 0, "", {}, 1, 1);
    EXPECT_NE(run.decode_result, 0u);
    ASSERT_EQ(run.results, std::vector<krv_result>(3, 0u));
    EXPECT_EQ(run.idr, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(run.copied_md5s[2], run.copied_md5s[1]) << "the repeat";
    miravon::test::temp_dir dir;
    const std::string path = dir / "out.264";
    miravon::test::write_file(path, run.stream);
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(path, "yuv420p"), run.copied_md5s);
    std::vector<int> frame_nums;
    for (const auto& t : enc_test::checks::only(enc_test::checks::trace(path), "Slice Header"))
        if (t.get("first_mb_in_slice") == 0) frame_nums.push_back(t.get("frame_num"));
    EXPECT_EQ(frame_nums, (std::vector<int>{0, 1, 2}));
}

// An access unit that does not fit the output buffer (width x height x 2 bytes) is not
// written: the transcode fails with 0xfbdbff80 and gives no bytes, and the next one works and
// decodes to its reconstruction, since it refers only to pictures the receiver has. Random
// black and white pixels under a quantiser of 2 overflow a slice before the picture is
// finished: it is dropped, its regions stay, the next is a P picture. Sparse white dots on
// black fit every slice, but their I_PCM macroblocks of zero bytes take so many escapes that
// the access unit overflows once the picture is finished and kept as a reference: the next is
// an IDR picture.
TEST(trc_core, an_output_larger_than_its_buffer_gives_no_bytes) {
    if (!miravon::test::have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
    miravon::test::temp_dir dir;
    const std::string path = dir / "in.264";
    ASSERT_TRUE(miravon::test::make_h264_file(path, "testsrc2=size=32x32:rate=25", 3, "bframes=0:ref=1:qp=2"));
    const std::string bytes = miravon::test::read_file(path);
    const std::vector<uint8_t> in(bytes.begin(), bytes.end());
    std::vector<bool> finished;  // per row: whether the picture that failed had been finished
    for (const int white_percent : {50, 6}) {
        SCOPED_TRACE(white_percent);
        i420 noise(32, 32);
        std::mt19937 random(11);
        for (uint8_t& b : noise.bytes)
            b = int(random() % 100) < white_percent ? 255 : 0;
        const ns_util::krvPicture region = region_record(noise, 0, 0, 2, 2, nullptr);
        int kept = -1;
        const auto before = [&](krvCScTranscodeCore& core, size_t k) {
            if (k == 1) {
                ASSERT_EQ(core.SetRegions(&region, 1, 1), 0u);
            }
            // The regions stay for a picture that was not finished, until set again (which
            // fails and leaves none).
            if (k == 2) {
                kept = core.RegionCount();
                if (kept > 0) {
                    EXPECT_EQ(core.SetRegions(&region, 1, 1), err::kRegionsAlreadySet);
                }
            }
        };
        const transcode_run run = transcode_stream(in, {0, 32, 32, 0, 0, 0, 0, 3}, 0, "", before);
        ASSERT_EQ(run.results, (std::vector<krv_result>{0, err::kOutputTooLarge, 0}));
        EXPECT_EQ(run.failed_bytes, std::vector<int>{0});
        finished.push_back(kept == 0);
        EXPECT_EQ(run.idr, (std::vector<bool>{true, kept == 0}));
        const std::string out = dir / "out.264";
        miravon::test::write_file(out, run.stream);
        EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(out, "yuv420p"), run.copied_md5s);
    }
    EXPECT_EQ(finished, (std::vector<bool>{false, true})) << "both kinds of overflow";
}

// krvdec --transcode writes a stream FFmpeg plays, and prints the MD5s FFmpeg decodes it to,
// also when the canvas is smaller than the decoded picture and grows.
TEST(trc_core, krvdec_transcode_writes_a_stream_ffmpeg_plays) {
    const std::string tool = std::string(MIRAVON_BINARY_DIR) + "/bin/krvdec";
    if (!miravon::test::run_command("test -x '" + tool + "'")) GTEST_SKIP() << "krvdec is not built";
    if (!miravon::test::have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
    miravon::test::temp_dir dir;
    const std::string in = dir / "in.264", out = dir / "out.264";
    ASSERT_TRUE(miravon::test::make_h264_file(in, "testsrc2=size=96x64:rate=25", 4, "bframes=0:ref=1"));
    for (const char* size : {"128x96,3", "64x48"}) {
        SCOPED_TRACE(size);
        std::string ours;
        ASSERT_TRUE(miravon::test::run_command(tool + " '" + in + "' --transcode " + size + " --out '" + out +
                                                   "' --framemd5",
                                               &ours));
        std::string expected;
        for (const std::string& md5 : miravon::test::ffmpeg_frame_md5s(out, "yuv420p"))
            expected += md5 + "\n";
        EXPECT_EQ(ours, expected);
        EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 4);
    }
    EXPECT_FALSE(miravon::test::run_command(tool + " '" + in + "' --transcode 127x96 --out '" + out + "'"));
    EXPECT_FALSE(miravon::test::run_command(tool + " '" + in + "' --transcode 128x96"));
}

}  // namespace
