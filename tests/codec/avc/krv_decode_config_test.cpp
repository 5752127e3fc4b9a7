// The decode configuration (option checks, derived values, tools, test-mode overrides), the
// failure dump and the lite parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_test_control.h"
#include "codec/avc/krv_decode_config.h"
#include "codec/avc/krv_lite_parse.h"
#include "codec/avc/krv_nal_manager.h"
#include "support/media_clips.h"

namespace krv_decode_config_test {

using namespace ns_avc;
using ns_util::krvDecodeOption;

// Reduces a result to its error number, so the tables below can list plain numbers; 0 stands for
// an accepted call.
uint32_t error_of(krv_result rc) {
    return ns_util::krv_error_number(rc);
}

// The parameter order is not the record's order: single comes second in the record but last here,
// so that it can default to 0. Swapping two arguments still compiles, since they are all integers.
krvDecodeOption option(uint16_t word, uint16_t path, int level, int flag, int single = 0) {
    return {word, single, path, level, flag, 0};
}

// The expected number tells which part of the record was refused: 72 the option word, 73 the path,
// 74 the level, 105 singleNal and 107 the flag. Kind and mode decide what is allowed. Level 2, for
// instance, passes for kind 0 but gives 74 for kind 1, which takes the same word at level 0.
TEST(decode_config, validates_the_option_record) {
    const struct {
        const char* name;
        int kind;
        int mode;
        krvDecodeOption option;
        uint32_t error;
    } kCases[] = {
        {"framework record, kind 0", 0, 0, option(0x0300, 0, 2, 0), 0},
        {"framework record, kind 1", 1, 0, option(0x0300, 0, 2, 0), 74},
        {"kind 1 at level 0", 1, 0, option(0x0300, 0, 0, 0), 0},
        {"hardware source, path 2, kind 4", 4, 0, option(0x0400, 2, 0, 0), 0},
        {"other source, path 2, kind 4", 4, 0, option(0x0300, 2, 0, 0), 73},
        {"tuning 2, path 0, kind 4", 4, 0, option(0x0002, 0, 0, 0), 0},
        {"tuning 1", 0, 0, option(0x0001, 0, 2, 0), 72},
        {"tuning 3", 0, 0, option(0x0003, 0, 2, 0), 72},
        {"singleNal 2", 0, 0, option(0x0300, 0, 2, 0, 2), 105},
        {"singleNal in mode 3", 5, 3, option(0x0300, 0, 0, 0, 1), 105},
        {"path 3", 0, 0, option(0x0300, 3, 2, 0), 73},
        {"mode 3 with path 2", 5, 3, option(0x0400, 2, 0, 0), 73},
        {"level 0 with the flag", 1, 0, option(0x0300, 0, 0, 1), 107},
        {"flag in mode 2", 0, 2, option(0x0300, 0, 2, 1), 107},
        {"kind 2, path 2, other source", 2, 0, option(0x0300, 2, 0, 0), 73},
        {"kind 2, path 2, hardware source", 2, 0, option(0x0400, 2, 0, 0), 0},
        {"kind 3, path 2, tuning 2", 3, 0, option(0x0402, 2, 0, 0), 73},
        {"source and extension", 0, 0, option(0x1300, 0, 2, 0), 72},
        {"hardware source needs a path", 0, 0, option(0x0400, 0, 2, 0), 73},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        krvCDecodeConfig config(c.kind, c.mode, nullptr);
        EXPECT_EQ(error_of(config.SetOption(c.option)), c.error);
        // The stored word keeps just its low byte, so 0x0402 reads back as 0x02 and 0x1300 as 0.
        // Code that needs the source bits cannot get them from this field.
        EXPECT_EQ(config.option.optionWord, c.option.optionWord & 0xFF);  // stored, refused or not
    }
}

// Checks what Refresh derives from kind, mode, option and selector. The low byte of the word picks
// a tuning row and the mode picks the column: word 0x0002 gives tuning 2 in mode 2, but 0 for kind
// 4 in mode 0.
TEST(decode_config, derives_the_core_parameters) {
    struct dcase {
        const char* name;
        int kind, mode;
        krvDecodeOption option;
        uint8_t selector;
        int rbsp_mode, tuning, ref_height, thread_mode;
    };
    const dcase kCases[] = {
        {"source 3 strips zeros", 0, 0, option(0x0300, 0, 2, 0), 1, 2, 0, 480, 1},
        {"selector 0", 0, 0, option(0x0000, 0, 2, 0), 0, 1, 0, 480, 1},
        {"selector set", 0, 1, option(0x0000, 0, 2, 0), 5, 0, 0, 480, 1},
        {"mode 2 takes column B", 0, 2, option(0x0002, 0, 2, 0), 0, 1, 2, 480, 0},
        {"kind 4: no threads", 4, 0, option(0x0002, 0, 0, 0), 0, 1, 0, 480, 0},
        {"mode 3: no threads", 1, 3, option(0x0000, 0, 0, 0), 0, 1, 0, 480, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        krvCDecodeConfig config(c.kind, c.mode, nullptr);
        // The selector must be set before the derivation that reads it. With source 0, selector 0
        // gives rbspMode 1 and selector 5 gives 0, while source 3 with selector 1 gives 2.
        config.rbspSelector = c.selector;
        config.SetOption(c.option);
        EXPECT_EQ(config.Refresh(), 0u);
        EXPECT_EQ(config.decodeParams.rbspMode, c.rbsp_mode);
        EXPECT_EQ(config.decodeParams.tuning, c.tuning);
        EXPECT_EQ(config.decodeParams.refHeight, c.ref_height);
        EXPECT_EQ(config.decodeParams.threadMode, c.thread_mode);
    }
    // Tuning index 1 (refused, but stored and derived from): the 640 x 360 reference and
    // tuning byte 4 of column A.
    krvCDecodeConfig config(0, 0, nullptr);
    // The validation table above has this word refused with 72. The result is ignored here because
    // the derivation works from the stored option all the same.
    config.SetOption(option(0x0001, 0, 2, 0));
    config.Refresh();
    EXPECT_EQ(config.decodeParams.tuning, 4);
    EXPECT_EQ(config.decodeParams.refHeight, 360);
    // Nothing changed: nothing is derived again.
    config.decodeParams.tuning = 99;
    // The 99 is a marker put in by hand; it survives because Refresh sees the same inputs as
    // before and returns without writing the parameters again.
    config.Refresh();
    EXPECT_EQ(config.decodeParams.tuning, 99);
    // 1920 is 16 · 120 and 1080 is 9 · 120, and 16 and 9 share no factor.
    EXPECT_EQ(krv_gcd(1920, 1080), 120u);
}

// Availability follows from kind and level, enabling from the flag on top of it. For kind 0, level
// 1 lacks Deringing and level 2 has all four tools; with flag 0 the tools stay available but none
// is enabled.
TEST(decode_config, offers_post_processing_tools_by_kind_and_level) {
    const struct {
        int kind, level, flag;
        int available[4];  // PostDeblock, Deringing, ContrastEnhance, Sharpen
        int enabled[4];
    } kCases[] = {
        {0, 1, 1, {1, 0, 1, 1}, {1, 0, 1, 1}},
        {0, 1, 0, {1, 0, 1, 1}, {0, 0, 0, 0}},
        {0, 2, 1, {1, 1, 1, 1}, {1, 1, 1, 1}},
        {1, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        krvCDecodeConfig config(c.kind, 0, nullptr);
        config.SetOption(option(0x0300, 0, c.level, c.flag));
        // Called directly rather than through Refresh, and with no test control attached, so the
        // table shows the tools before an override can trim them.
        config.ResetPostprocessTools();
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(config.postprocess.tools[t].available, c.available[t]) << "kind " << c.kind << " tool " << t;
            EXPECT_EQ(config.postprocess.tools[t].enabled, c.enabled[t]) << "kind " << c.kind << " tool " << t;
        }
        EXPECT_EQ(config.postprocess.convertMode, 2);
    }
}

TEST(decode_config, test_mode_overrides_trim_the_tools_and_print_them) {
    // Both words carry the top bit, so the override applies in both; bit 0 then gives the thread
    // mode. 0x8000 turns threads off and 0x8001 leaves them on.
    for (const auto& [override_bits, thread_mode] : {std::pair{0x8000u, 0}, std::pair{0x8001u, 1}}) {
        // The configuration gets a pointer to this object, so it is declared first and outlives
        // the configuration.
        krvCDecTestControl control(nullptr, 0);
        control.enable = 1;
        control.decodeOverride = override_bits;
        control.postprocessOverride = 0x8000 | 0x1 | 0x40;  // keep PostDeblock and Sharpen
        krvCDecodeConfig config(0, 0, &control);
        config.testMode = 1;
        // Kind 0 at level 2 with the flag set would enable all four tools, so the two zeros
        // expected below can come from the override alone.
        config.SetOption(option(0x0300, 1, 2, 1));
        // The capture encloses Refresh and nothing else; the text therefore has to be printed by
        // Refresh, not by SetOption.
        testing::internal::CaptureStdout();
        config.Refresh();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(config.decodeParams.threadMode, thread_mode);
        EXPECT_EQ(config.postprocess.tools[kPostDeblock].enabled, 1);
        EXPECT_EQ(config.postprocess.tools[kDeringing].enabled, 0);
        EXPECT_EQ(config.postprocess.tools[kContrastEnhance].enabled, 0);
        EXPECT_EQ(config.postprocess.tools[kSharpen].enabled, 1);
        char expect[512];
        // The whole text is compared, spaces and line breaks included, so a change to the printed
        // format has to be made here too. The 0x8041 is 0x8000 | 0x1 | 0x40 from the control
        // above.
        std::snprintf(expect, sizeof expect,
                      "\nDecode Override Bitfield 0x%x\nDecode Tools: \n\tThreadMode = %d\n\n"
                      "\nPostproc flag = 1, Postproc level = 2\nPostprocess Override Bitfield 0x8041"
                      "\nPostprocess Tools: \n\tPostDeblock = 1, \n\tDeringing = 0, \n\tContrastEnhance = 0, "
                      "\n\tSharpen =1\n\n",
                      override_bits, thread_mode);
        EXPECT_EQ(printed, expect);
    }
}

// Runs a test body in a scratch working folder.
class in_scratch_folder {
public:
    // Members are initialised in declaration order, so the scratch folder exists and the old path
    // is saved before the body switches. The working folder belongs to the whole process, so tests
    // sharing it must not run in parallel threads.
    in_scratch_folder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    // Runs before dir_ is destroyed, so the process has left the folder by then. It also runs when
    // an ASSERT returns early from the test.
    ~in_scratch_folder() { std::filesystem::current_path(old_); }
    const miravon::test::temp_dir& dir() const { return dir_; }

private:
    miravon::test::temp_dir dir_;
    std::filesystem::path old_;
};

// An access unit wrapped as decoder input. The input points at desc and desc at bytes, all within
// the same object, so a copy would still point into the original; use it in place.
struct annex_b_unit {
    std::vector<uint8_t> bytes;
    ns_util::krvBitstreamDesc desc = {};
    ns_util::krvDecodeInput input = {};
    explicit annex_b_unit(std::vector<uint8_t> b) : bytes(std::move(b)) {
        desc.data = bytes.data();
        desc.length = static_cast<int32_t>(bytes.size());
        input.descriptors = &desc;
        input.descriptorCount = input.unitCount = 1;
    }
};

// Returns the paths of entries whose names start with the prefix; rfind from position 0 can match
// at the start alone. The iteration order is unspecified, so callers check that there is one match
// before using it.
std::vector<std::string> files_named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// Feeds units to the dump as a decoder would and checks the files it writes. What goes into them
// depends on whether the last unit was an IDR: if so, no reference picture is written.
TEST(decoder_dump, keeps_and_writes_what_reproduces_a_failure) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "baseline");
    const auto units = miravon::test::access_units(miravon::test::read_file(path));
    ASSERT_GE(units.size(), 3u);
    in_scratch_folder scratch;

    krvCDecDump dump;
    // A disabled dump gives the same number, 11, as one whose files cannot be opened at the end of
    // this test.
    EXPECT_EQ(error_of(dump.WriteFiles()), 11u);  // disabled
    dump.enabled = 1;
    annex_b_unit first(units[0]);  // delimiter, SPS, PPS, IDR slice
    annex_b_unit second(units[1]);
    int idr_seen = 0;
    // The third argument is the NAL unit type: 7 is an SPS, 5 an IDR slice and, further down, 1 a
    // non-IDR slice. Between them these two calls fill both buffers with the same whole access
    // unit, which is why the file is twice its size.
    dump.DumpInput(&first.input, 0, 7, 1, &idr_seen);
    dump.DumpInput(&first.input, 0, 5, 1, &idr_seen);
    EXPECT_EQ(idr_seen, 1);
    EXPECT_EQ(dump.paramSets.fill, static_cast<int64_t>(units[0].size()));
    EXPECT_EQ(dump.idrUnit.fill, static_cast<int64_t>(units[0].size()));
    EXPECT_EQ(dump.lastWasIdr, 1);

    // A failing IDR: parameter sets and the IDR unit only.
    ASSERT_EQ(dump.WriteFiles(), 0u);
    auto written = files_named(scratch.dir().path(), "codec_decoder_bs_");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(miravon::test::read_file(written[0]).size(), 2 * units[0].size());
    EXPECT_TRUE(files_named(scratch.dir().path(), "codec_decoder_ref_").empty());
    // Removed so that the count of one after the next dump refers to the new file.
    std::filesystem::remove(written[0]);

    // A failure after it: the failing unit and the 640 x 480 reference picture too.
    dump.DumpInput(&second.input, 1, 1, 1, &idr_seen);
    EXPECT_EQ(dump.lastWasIdr, 0);
    // Each row is padded by 64 luma or 32 chroma samples. A dump that ignored the strides would
    // not match the expected 640 · 480 + 2 · 320 · 240 = 460800 bytes.
    std::vector<uint8_t> planes(704 * 480 + 2 * 352 * 240);  // strides of 704 and 352
    for (size_t i = 0; i < planes.size(); ++i)
        planes[i] = static_cast<uint8_t>(i * 7);
    // The record holds pointers into planes, which must stay alive and unresized until WriteFiles
    // has read them.
    dump.refPicture = {{planes.data(), planes.data() + 704 * 480, planes.data() + 704 * 480 + 352 * 240}, 640, 480,
                       {704, 352}};
    ASSERT_EQ(dump.WriteFiles(), 0u);
    written = files_named(scratch.dir().path(), "codec_decoder_bs_");
    ASSERT_EQ(written.size(), 1u);
    // The name carries the picture size, each number padded with a space to four characters.
    const auto references = files_named(scratch.dir().path(), "codec_decoder_ref_[ 640x 480]_");
    ASSERT_EQ(references.size(), 1u);
    std::vector<uint8_t> expect;
    // The expected file is planar without padding: the first 640 of every 704 luma samples, then
    // both chroma planes in turn with 320 of every 352.
    for (int y = 0; y < 480; ++y)
        expect.insert(expect.end(), planes.begin() + y * 704, planes.begin() + y * 704 + 640);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 240; ++y) {
            const auto row = planes.begin() + 704 * 480 + c * 352 * 240 + y * 352;
            expect.insert(expect.end(), row, row + 320);
        }
    // Compared inside EXPECT_TRUE, so a mismatch does not print hundreds of kilobytes.
    const std::string yuv = miravon::test::read_file(references[0]);
    EXPECT_TRUE(yuv == std::string(expect.begin(), expect.end()));
    std::string frames;
    // With -count_frames ffprobe decodes the stream, so this checks that the dump can be played
    // back and not just that its size is right.
    ASSERT_TRUE(miravon::test::run_command(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
            written[0] + "'",
        &frames));
    // The first unit held the parameter sets and the IDR picture, so both buffers hold it:
    // that picture twice, then the failing one.
    EXPECT_EQ(std::atoi(frames.c_str()), 3);

    // A working folder that is gone: no file can be opened.
    const std::string gone = scratch.dir() / "gone";
    // The folder is removed while it is the working folder, which POSIX allows; creating a file
    // there then fails. The scratch object returns by its saved absolute path, so it still gets
    // out.
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    EXPECT_EQ(error_of(dump.WriteFiles()), 11u);
}

// The NAL slots of an Annex B access unit, as the decoder wrapper makes them.
struct slots_of {
    // The slots hold raw pointers to the headers and readers, and the readers point into rbsp.
    // Holding headers and readers by unique_ptr keeps their addresses fixed while the vectors
    // grow; the slots are valid as long as this object lives.
    std::vector<std::vector<uint8_t>> rbsp;
    std::vector<std::unique_ptr<krvCNalHdrParser>> headers;
    std::vector<std::unique_ptr<krvCDecBitstream>> readers;
    std::vector<krvNalSlot> slots;
    explicit slots_of(const std::vector<uint8_t>& unit) {
        int32_t at = 0;
        while (at < static_cast<int32_t>(unit.size())) {
            // Unpacking removes bytes and adds none, so a buffer the size of the whole unit is
            // enough for each NAL unit.
            std::vector<uint8_t> out(unit.size());
            int32_t length = 0;
            int32_t consumed = 0;
            krvExtractNalRbsp(unit.data() + at, out.data(), &length, &consumed, static_cast<int32_t>(unit.size()) - at, 2);
            // The step is the input consumed, not the output length, because start codes and
            // emulation prevention bytes are missing from the output. A stretch that yields no
            // payload is skipped but still advances the position.
            at += consumed;
            if (length == 0) continue;
            out.resize(static_cast<size_t>(length));
            rbsp.push_back(std::move(out));
        }
        for (const auto& r : rbsp) {
            headers.push_back(std::make_unique<krvCNalHdrParser>());
            readers.push_back(std::make_unique<krvCDecBitstream>());
            readers.back()->Init(r.data(), static_cast<int32_t>(r.size()));
            slots.push_back({headers.back().get(), readers.back().get()});
        }
    }
};

TEST(lite_parser, reads_the_sequence_of_corpus_units_as_ffprobe_does) {
    const struct {
        const char* stream;
        const char* range;
    } kStreams[] = {{"crop_1918x1078", "tv"}, {"sar_4_3", "tv"}, {"vui_colour_full", "pc"}};
    // One parser serves all three streams, so each new SPS has to replace the sequence remembered
    // from the stream before.
    krvCLiteParse lite;
    ASSERT_EQ(lite.Init(), 0u);
    for (const auto& s : kStreams) {
        SCOPED_TRACE(s.stream);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, s.stream);
        std::string probe;
        ASSERT_TRUE(miravon::test::run_command("ffprobe -v error -select_streams v:0 -show_entries "
                                               "stream=width,height,coded_width,coded_height,sample_aspect_ratio,"
                                               "color_range -of default=nw=1 '" + path + "'",
                                               &probe));
        // Cuts the value between "key=" and the end of the line, or gives an empty string if the
        // key is absent. The search is not tied to a line start: "width=" also occurs in
        // "coded_width=", so this relies on ffprobe printing width and height first.
        const auto field = [&](const std::string& key) {
            const size_t at = probe.find(key + "=");
            return at == std::string::npos ? std::string() : probe.substr(at + key.size() + 1, probe.find('\n', at) - at - key.size() - 1);
        };
        const auto units = miravon::test::access_units(miravon::test::read_file(path));
        slots_of first(units[0]);
        krvHwDecRequest request = {};
        request.flags = 0x21;
        ASSERT_EQ(lite.Parse(first.slots.data(), static_cast<int>(first.slots.size()), &request), 0u);
        EXPECT_EQ(request.newSequence, 1);
        EXPECT_EQ(request.flags, 0x21u);  // the wrapper's part is left alone
        EXPECT_EQ(request.cropWidth, std::stoi(field("width")));
        EXPECT_EQ(request.cropHeight, std::stoi(field("height")));
        // Rounds up to whole macroblocks: 1918 gives 1933 / 16 = 120, times 16 = 1920, and 1920
        // stays 1920.
        EXPECT_EQ(request.width, (std::stoi(field("coded_width")) + 15) / 16 * 16);
        // Width sits in the low 16 bits and height in the high 16; 1920 x 1088 packs to
        // 0x04400780.
        EXPECT_EQ(request.packedSize, static_cast<uint32_t>(request.width) | static_cast<uint32_t>(request.height) << 16);
        EXPECT_EQ(std::to_string(request.sarWidth) + ":" + std::to_string(request.sarHeight), field("sample_aspect_ratio"));
        EXPECT_EQ(request.videoRange, field("color_range") == "pc" ? 2 : 1);
        // Checked against the table as well, so a corpus file that lost its full-range marking
        // fails even if parser and ffprobe agree.
        EXPECT_EQ(request.videoRange, std::string(s.range) == "pc" ? 2 : 1);

        // The SPS parser's own record agrees.
        krvCNalManager manager;
        for (const auto& slot : first.slots) {
            // Parses from a copy of the reader, so the slot's own position does not move.
            krvCDecBitstream r = *slot.reader;
            krvCNalHdrParser h;
            if (h.Process(&r) == 0 && h.nal_unit_type == 7) {
                ASSERT_EQ(manager.ParseNal(&r, h, 0), 0u);
            }
        }
        // The result is dereferenced at once, so the corpus streams must carry an SPS with id 0.
        const krvCSpsNal& sps = *manager.FindSps(0);
        EXPECT_EQ(request.darWidth, sps.dar_width);
        EXPECT_EQ(request.darHeight, sps.dar_height);

        // A unit without SPS: the same sequence, no new one.
        slots_of next(units[1]);
        // Starts zeroed, so the matching sizes below can come only from what the parser kept from
        // the earlier unit.
        krvHwDecRequest later = {};
        ASSERT_EQ(lite.Parse(next.slots.data(), static_cast<int>(next.slots.size()), &later), 0u);
        EXPECT_EQ(later.newSequence, 0);
        EXPECT_EQ(later.cropWidth, request.cropWidth);
        EXPECT_EQ(later.packedSize, request.packedSize);
    }
    EXPECT_EQ(error_of(lite.Parse(nullptr, 0, nullptr)), 67u);
}

TEST(lite_parser, takes_the_codec_messages_of_its_unit) {
    krvCLiteParse lite;
    ASSERT_EQ(lite.Init(), 0u);
    // A video assist whose size exceeds the unit is passed over.
    const std::vector<uint8_t> too_long = {0, 0, 0, 1, 0x06, 0x05, 0x40, 'V', 'E', 'X', 'O', 0, 1, 0, 2, 0x80};
    // An SEI unit (type 6) with a payload of type 5, user data, that declares 0x40 = 64 bytes
    // while 9 bytes follow. Parse still succeeds and leaves the assist value at 0.
    slots_of a(too_long);
    krvHwDecRequest request = {};
    ASSERT_EQ(lite.Parse(a.slots.data(), 1, &request), 0u);
    EXPECT_EQ(request.assistValue[0], 0);

    // A mask comes with its own unit only.
    krvRoiMaskInfo mask = {};
    // One byte per cell of the 4 by 4 mask. The mask and the writer refer to this memory by
    // pointer, so it has to last until the message is written.
    std::vector<uint8_t> cells(16, 1);
    mask.dim1 = mask.dim2 = 4;
    mask.cell[0] = mask.cell[1] = 2;
    mask.elements = cells.data();
    krvCPicRoiInfoSEIWriter writer;
    writer.mask_info = &mask;
    std::vector<uint8_t> buffer(256);
    krvCEncBitstream w;
    w.Init(buffer.data(), 256);
    // The NAL header byte for SEI goes in first, then the message, then the stop bit with its
    // alignment. After that the bit position is a multiple of 8, so the division below is exact.
    w.PutBits(8, 0x06);
    ASSERT_EQ(writer.Process(&w), 0u);
    w.AlignWithStopBit();
    const uint32_t bytes = w.GetBitPos() / 8;
    w.FlushBits();
    // Packing adds a start code and at most one emulation prevention byte for every two payload
    // bytes, so twice the size plus 8 has room to spare.
    std::vector<uint8_t> unit(bytes * 2 + 8);
    int32_t length = 0;
    krvPackNalUnit(unit.data(), buffer.data(), &length, static_cast<int32_t>(bytes));
    // Cut to the packed length, because slots_of walks the vector to its end and would otherwise
    // scan the unused zeros too.
    unit.resize(static_cast<size_t>(length));
    slots_of b(unit);
    ASSERT_EQ(lite.Parse(b.slots.data(), 1, &request), 0u);
    ASSERT_NE(request.roiData, nullptr);
    EXPECT_EQ(request.roiData->dim1, 4);
    // Reuses the request that still holds the mask pointer, so this shows that Parse clears it for
    // a unit without a mask.
    ASSERT_EQ(lite.Parse(a.slots.data(), 1, &request), 0u);
    EXPECT_EQ(request.roiData, nullptr);

    krvCLiteParse failing;
    // Makes each of the five creations inside Init fail in turn. After a failure the parser is not
    // ready and gives no mask object, yet the same parser can be initialised again.
    for (int index = 0; index < 5; ++index) {
        failing.FailCreationForTest(index);
        EXPECT_EQ(error_of(failing.Init()), 18u);
        EXPECT_FALSE(failing.Ready());
        EXPECT_EQ(failing.Roi(), nullptr);
    }
    // No failure is set up before this call, so it succeeds: an injected failure lasts for one
    // Init.
    EXPECT_EQ(failing.Init(), 0u);
}

}  // namespace
