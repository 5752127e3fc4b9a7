// The effect operations of the processing object: every family member describes its source
// format as the conversions do and runs its library steps in order, ending at the first
// that fails; the side records carry copies of the caller's records with the caller's data
// in place; outputs and records come back only on success; the GPU processing object falls
// back to the ordinary instance. The expected logs are written from the call contracts, not
// from the code's constants.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_side.h"
#include "os/byte_order.h"
#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/krv_wrapper.h"
#include "source/mask_record.h"
#include "source/video_process.h"
#include "source/video_rhq_process.h"
#include "tests/source/gpu_platform_scopes.h"
#include "tests/source/recording_vpp.h"

namespace video_process_effects_test {

using namespace Corvane;
using miravon::test::vpp_log;
using ns_util::krvPicture;
using op = vpp_log::op;
using recorded_process = miravon::test::recorded<CVideoProcess>;
using step_list = std::vector<std::pair<op, uint32_t>>;

// The first maker fills context slot 4, the GPU wrapper, and the second slot 5, the ordinary codec
// wrapper; the GPU tests below count the users of those two slots by number, so the order here
// matters.
const ExternalSlotMakers kCodecWrappers = {&CKrvRhqWrapper::Make, &CKrvWrapper::Make};

// Fixture shared by the tests here. The context is one object for the whole process, and some
// tests install other makers in it, so state left by one test would reach the next; setup and
// teardown both put the standard makers in force.
class video_effects : public testing::Test {
protected:
    void SetUp() override { context_.SetExternalSlotMakers(kCodecWrappers); }
    void TearDown() override {
        // The context is emptied before the makers are put back, so wrappers made by a test's own
        // makers do not stay in the slots for the next test. The runtime guard is a member, so it
        // is still in force while this runs.
        context_.Uninit();
        context_.SetExternalSlotMakers(kCodecWrappers);
    }
    CGlobalContext& context_ = CGlobalContext::Instance();
    miravon::test::no_gpu_runtime noRuntime_;
};

// Gets and Control commands succeed; `seen` keeps the first picture each step was given
// (the Process input, or a Control object).
void AnswerEverything(vpp_log* log, std::vector<krvPicture>* seen = nullptr) {
    // An answer of 0 means success. The pictures are copied into the vector because the caller
    // looks at them after the operation has returned; checks that follow side_info are made inside
    // a hook instead. The cast suits families whose Control object is a picture, so a test whose
    // Control takes another record needs its own hook. The vector is held by pointer and must
    // outlive the calls.
    log->hook = [seen](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (seen != nullptr && s.kind == op::process) seen->push_back(*s.in);
        if (seen != nullptr && s.kind == op::control) seen->push_back(*static_cast<krvPicture*>(s.value));
        return 0;
    };
}

// Reads one header word by its index, four bytes per word, so word 8 is read from bytes 32 to 35.
// Reading byte by byte order rather than through a struct checks the layout the caller receives.
int32_t Word(const uint8_t* record, int word) {
    return static_cast<int32_t>(os::load_le32(record + 4 * word));
}

// ---- the per-format families ----------------------------------------------------------------------

// One source picture of each family format: 8 x 6 pixels in `bytes`, packed ones partly
// bottom-up (a negative stride, the pointer at the top row).
struct source {
    // Used in the trace text, so a failure names the family member it came from.
    const char* name;
    // Selects the case in CALL_FOR_FORMAT, so a row's index and its format have to agree; the
    // default case takes 7.
    int index;  // the member: I420, BGR24, RGB24, BGRA32, NV12, NV21, YUY2, UYVY
    int32_t format;
    // Byte offsets of the three planes in the test buffer. Packed formats repeat one offset three
    // times and the two-plane formats repeat the chroma offset, because the picture record is
    // expected to be filled that way.
    size_t offsets[3];
    int32_t strides[3];
    // Expected bytes per plane: the stride without its sign times the rows of that plane. For I420
    // that is 16 x 6 = 96 for luma and 8 x 3 = 24 for each chroma plane; for BGR24 a stride of -32
    // still gives 192.
    int32_t sizes[3];
};

// Packed pictures start at byte 1000 so that the bottom-up ones stay inside the buffer: with
// stride -32 the sixth row begins at 1000 - 5 x 32 = 840. Strides wider than the pixels, such as
// 32 for 24 bytes of BGR24, show that the stride is passed on and not worked out from the width.
const source kSources[] = {
    {"I420", 0, ns_util::VIDEOFMT_I420, {0, 256, 512}, {16, 8, 8}, {96, 24, 24}},
    {"BGR24", 1, ns_util::VIDEOFMT_BGR888, {1000, 1000, 1000}, {-32, -32, -32}, {192, 192, 192}},
    {"RGB24", 2, ns_util::VIDEOFMT_RGB888, {1000, 1000, 1000}, {24, 24, 24}, {144, 144, 144}},
    {"BGRA32", 3, ns_util::VIDEOFMT_BGRA, {1000, 1000, 1000}, {-32, -32, -32}, {192, 192, 192}},
    {"NV12", 4, ns_util::VIDEOFMT_NV12, {0, 256, 256}, {12, 12, 12}, {72, 36, 36}},
    {"NV21", 5, ns_util::VIDEOFMT_NV21, {0, 256, 256}, {12, 12, 12}, {72, 36, 36}},
    {"YUY2", 6, ns_util::VIDEOFMT_YUYV, {1000, 1000, 1000}, {16, 16, 16}, {96, 96, 96}},
    {"UYVY", 7, ns_util::VIDEOFMT_UYVY, {1000, 1000, 1000}, {-16, -16, -16}, {96, 96, 96}},
};

// Small enough to check by hand; the height of 6 gives three chroma rows in the 4:2:0 formats.
const TvnSize kSourceSize{8, 6};

// Removes the parentheses from an argument list. A list such as (b, b, b, 16, 8) travels through
// the outer macro as one argument because of its parentheses, and LEAD_ARGS written in front of it
// turns it back into separate call arguments.
#define LEAD_ARGS(...) __VA_ARGS__
// The family member for the source's format, with the parenthesised `lead` arguments before
// the source and the rest after it.
#define CALL_FOR_FORMAT(process, s, bytes, family, lead, ...)                                               \
    [&]() -> bool {                                                                                         \
        const uint8_t* p0 = (bytes) + (s).offsets[0];                                                       \
        const uint8_t* p1 = (bytes) + (s).offsets[1];                                                       \
        const uint8_t* p2 = (bytes) + (s).offsets[2];                                                       \
        const int32_t s0 = (s).strides[0];                                                                  \
        switch ((s).index) {                                                                                \
            case 0:                                                                                         \
                return (process).family##_I420(LEAD_ARGS lead, p0, p1, p2, s0, (s).strides[1], kSourceSize, \
                                               __VA_ARGS__);                                                \
            case 1:                                                                                         \
                return (process).family##_Bgr24(LEAD_ARGS lead, p0, s0, kSourceSize, __VA_ARGS__);          \
            case 2:                                                                                         \
                return (process).family##_Rgb24(LEAD_ARGS lead, p0, s0, kSourceSize, __VA_ARGS__);          \
            case 3:                                                                                         \
                return (process).family##_Bgra32(LEAD_ARGS lead, p0, s0, kSourceSize, __VA_ARGS__);         \
            case 4:                                                                                         \
                return (process).family##_Nv12(LEAD_ARGS lead, p0, p1, s0, kSourceSize, __VA_ARGS__);       \
            case 5:                                                                                         \
                return (process).family##_Nv21(LEAD_ARGS lead, p0, p1, s0, kSourceSize, __VA_ARGS__);       \
            case 6:                                                                                         \
                return (process).family##_Yuy2(LEAD_ARGS lead, p0, s0, kSourceSize, __VA_ARGS__);           \
            default:                                                                                        \
                return (process).family##_Uyvy(LEAD_ARGS lead, p0, s0, kSourceSize, __VA_ARGS__);           \
        }                                                                                                   \
    }()

// One operation family with the library steps expected of it. The calls are lambdas without
// captures, so they convert to plain function pointers and the table can be constant.
struct family {
    const char* name;
    bool (*call)(CVideoProcess& process, const source& s, uint8_t* bytes);
    // A step is the kind of call and its number. For Set, Get and Control the low byte is the
    // method and the high byte the parameter, so 0x0400000E is parameter 4 of method 14; for
    // Process the number is the method itself.
    step_list steps;  // with rotation 90
};

// Outputs: I420 planes in bytes 2048 on, a mask and records beside them.
constexpr size_t kOut = 2048;
// Twice the picture's width of 8, so a stride mistaken for a width shows. Six luma rows take 96
// bytes and fit before the U plane at +128, and three chroma rows take 24 and fit before the V
// plane at +192.
constexpr int32_t kOutLuma = 16;
constexpr int32_t kOutChroma = 8;
const TvnSize kOutSize{8, 6};

// Placed past the output planes, with 400 bytes before the mask area, which holds the longer
// 72-byte header and leaves room for data behind it.
uint8_t* ShareRecord(uint8_t* bytes) {  // a background record with its header and data
    return bytes + 3000;
}

// The mask record is a 72-byte header followed directly by the mask pixels; for an 8 x 6 source
// that is 72 + 48 bytes, which ends well inside the 4096-byte buffer.
uint8_t* MaskOut(uint8_t* bytes) {
    return bytes + 3400;
}

// Each entry passes rotation 90, so the test can look for the same code in every family. The
// expected steps hold for all eight source formats, since the format changes the picture record
// but not the sequence.
const family kFamilies[] = {
    {"ExtractBackgroundRotated",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // The lead argument is the rotation; the output planes, their strides and the output size
         // follow the source.
         return CALL_FOR_FORMAT(p, s, b, ExtractBackgroundRotated, (90), b + kOut, b + kOut + 128,
                                b + kOut + 192, kOutLuma, kOutChroma, kOutSize);
     },
     {{op::set, 0x0400000E}, {op::process, 14}}},
    {"ReplaceBackground",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // Takes the same arguments as the extraction above but runs on method 19, which has its
         // own rotation parameter, 0x01000013, instead of the one of method 14.
         return CALL_FOR_FORMAT(p, s, b, ReplaceBackground, (90), b + kOut, b + kOut + 128, b + kOut + 192,
                                kOutLuma, kOutChroma, kOutSize);
     },
     {{op::set, 0x01000013}, {op::process, 19}}},
    {"EraseBackground",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // Erasing takes a fourth plane, the mask, after the three output planes. It reaches the
         // library through a Set of its own between the rotation and Process, which is why this
         // family has three steps.
         return CALL_FOR_FORMAT(p, s, b, EraseBackground, (90), b + kOut, b + kOut + 128, b + kOut + 192,
                                b + kOut + 256, kOutLuma, kOutChroma, kOutSize);
     },
     {{op::set, 0x0400000E}, {op::set, 0x0800000E}, {op::process, 14}}},
    {"EraseBackground2",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // The same operation shape on method 19: its rotation is parameter 1 and its mask
         // parameter 5, where method 14 uses 4 and 8.
         return CALL_FOR_FORMAT(p, s, b, EraseBackground2, (90), b + kOut, b + kOut + 128, b + kOut + 192,
                                b + kOut + 256, kOutLuma, kOutChroma, kOutSize);
     },
     {{op::set, 0x01000013}, {op::set, 0x05000013}, {op::process, 19}}},
    {"MixASBackground",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // The lead list is the screen-share picture (planes, strides, size), then whether a value
         // is set, the value 7 and the rotation. The screen-share picture goes to method 26 and
         // the rotation to method 14 before the Control command does the mixing.
         return CALL_FOR_FORMAT(p, s, b, MixASBackground, (b, b, b, 16, 8, kOutSize, true, 7, 90),
                                ShareRecord(b), b + kOut, b + kOut + 128, b + kOut + 192, kOutLuma,
                                kOutChroma);
     },
     {{op::set, 0x0200001A}, {op::set, 0x0400000E}, {op::control, 0x0100001A}}},
    {"MixASBackgroundAlt",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // Differs from the entry above in its Control command, 3 instead of 1; the background
         // record it takes also has a longer header, as the mix test below shows.
         return CALL_FOR_FORMAT(p, s, b, MixASBackgroundAlt, (b, b, b, 16, 8, kOutSize, true, 7, 90),
                                ShareRecord(b), b + kOut, b + kOut + 128, b + kOut + 192, kOutLuma,
                                kOutChroma);
     },
     {{op::set, 0x0200001A}, {op::set, 0x0400000E}, {op::control, 0x0300001A}}},
    {"WindASBackground",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // Has no output planes: its result is the mask record, and the library writes the mask
         // pixels behind the header of that record.
         return CALL_FOR_FORMAT(p, s, b, WindASBackground, (b, b, b, 16, 8, kOutSize, false, 7, 90),
                                ShareRecord(b), MaskOut(b));
     },
     {{op::set, 0x0200001A}, {op::set, 0x0400000E}, {op::control, 0x0900001A}}},
    {"HandleASBackground",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // The braced rectangle and size contain commas that the preprocessor splits into several
         // macro arguments; they come through intact because they lie in the variadic part, which
         // is pasted back with its commas. The steps equal those of plain rotated extraction, as
         // the extra values travel in a side record of the picture.
         return CALL_FOR_FORMAT(p, s, b, HandleASBackground, (90), TvnRect{1, 2, 3, 4}, 5, TvnSize{640, 480},
                                b + kOut, b + kOut + 128, b + kOut + 192, kOutLuma, kOutChroma, kOutSize,
                                MaskOut(b));
     },
     {{op::set, 0x0400000E}, {op::process, 14}}},
    {"DetectFaces",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // The face record is a local because this table checks the steps alone. What the
         // detection writes into it has a test of its own below.
         FaceRecord face{};
         return CALL_FOR_FORMAT(p, s, b, DetectFaces, (90), &face);
     },
     {{op::set, 0x00000017}, {op::process, 23}, {op::get, 0x01000017}}},
    {"Filter",
     [](CVideoProcess& p, const source& s, uint8_t* b) {
         // With no face record the first Set still takes place, carrying an empty record, so the
         // number of steps does not depend on the caller's argument.
         return CALL_FOR_FORMAT(p, s, b, Filter, (nullptr, 90), b + kOut, b + kOut + 128, b + kOut + 192,
                                kOutLuma, kOutChroma, kOutSize);
     },
     {{op::set, 0x0100001D}, {op::set, 0x0000001D}, {op::process, 29}}},
};

// Runs every family against every source format, then repeats each family with one of its steps
// refused.
TEST_F(video_effects, every_family_member_describes_its_format_and_runs_the_family_steps_in_order) {
    std::vector<uint8_t> bytes(4096);
    for (const family& f : kFamilies) {
        for (const source& s : kSources) {
            SCOPED_TRACE(std::string(f.name) + "_" + s.name);
            vpp_log log;
            std::vector<krvPicture> seen;
            AnswerEverything(&log, &seen);
            // The log is declared before the process because the recording library writes to it,
            // also when it is destroyed; in the other order the log would be gone first.
            recorded_process process(&log);
            ASSERT_TRUE(f.call(process, s, bytes.data()));
            EXPECT_EQ(log.steps, f.steps);
            int rotations = 0;
            for (const auto& param : log.params) {
                // The four rotation parameters, one for each method that takes a rotation: 14, 19,
                // 23 and 29. Other Sets, such as the face record of Filter or the screen-share
                // picture, are passed over.
                if (param.id != 0x0400000E && param.id != 0x01000013 && param.id != 0x17 && param.id != 0x1D)
                    continue;
                ++rotations;
                EXPECT_EQ(param.value, 1) << "rotation 90 is code 1";
            }
            // Exactly one rotation must be set per operation; without this count a family that
            // left the rotation out would pass the loop above unnoticed.
            EXPECT_EQ(rotations, 1);
            // One picture means that one Process or one Control ran, so the checks below look at
            // the source as the library received it.
            ASSERT_EQ(seen.size(), 1u);
            const krvPicture& picture = seen[0];
            EXPECT_EQ(picture.format, s.format);
            for (int k = 0; k < 3; ++k) {
                // Packed formats must show the same pointer in all three planes, and a bottom-up
                // source keeps the pointer to its top row; the sign of the stride carries the
                // direction.
                EXPECT_EQ(picture.plane[k], bytes.data() + s.offsets[k]) << "plane " << k;
                EXPECT_EQ(picture.stride[k], s.strides[k]) << "stride " << k;
                EXPECT_EQ(picture.plane_size[k], s.sizes[k]) << "plane size " << k;
            }
            EXPECT_EQ(picture.width, 8);
            EXPECT_EQ(picture.height, 6);
            // The region starts at the origin and covers the whole picture, since no source here
            // asks for a part of it.
            EXPECT_EQ(picture.region_x, 0);
            EXPECT_EQ(picture.region_y, 0);
            EXPECT_EQ(picture.region_width, 8);
            EXPECT_EQ(picture.region_height, 6);
            EXPECT_EQ(picture.bit_depth, 8);
        }
        // Every step that fails ends the operation there.
        for (size_t k = 0; k < f.steps.size(); ++k) {
            SCOPED_TRACE(std::string(f.name) + ", step " + std::to_string(k) + " fails");
            vpp_log log;
            AnswerEverything(&log);
            // The index counts from 0 over all kinds of step. The refusal has to win over the
            // hook, which answers 0 to everything, or the operation would go on.
            log.refuseStep = static_cast<int>(k);
            recorded_process process(&log);
            // One format is enough here, because the loop above has shown that the steps are the
            // same for each of them.
            EXPECT_FALSE(f.call(process, kSources[3], bytes.data()));
            // The refused step is itself in the log, so refusing step 0 leaves one entry and
            // refusing step 2 leaves three; a larger count would mean the operation went on after
            // the failure.
            EXPECT_EQ(log.steps.size(), k + 1);
        }
    }
}

// ---- gates ----------------------------------------------------------------------------------------

class closed_gates final : public CVideoProcess {
public:
    // Keeps the log that EnsureInit hands to the recording library it creates.
    explicit closed_gates(vpp_log* log) : log_(log) {}
    bool EnsureInit() override {
        // The instance is made on the first call and kept. Without the null test a further call
        // would put a new instance over the existing pointer.
        if (m_pVpp == nullptr) m_pVpp = new miravon::test::recording_vpp(log_);
        return true;
    }
    // These three overrides refuse the gated operations while the library itself would accept
    // them, so a false result in the test comes from the gate.
    bool IsBackgroundExtractAllowed() override { return false; }
    bool IsTemporalDenoiseAllowed() override { return false; }
    bool IsLightAdaptAllowed() override { return false; }

private:
    vpp_log* log_;
};

TEST_F(video_effects, closed_gates_keep_their_operations_from_the_library_and_replacement_asks_none) {
    vpp_log log;
    // Every library step would succeed, so a refusal cannot be blamed on the library.
    AnswerEverything(&log);
    closed_gates process(&log);
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    EXPECT_FALSE(process.TemporalDenoise(p, p, p, 16, 8, p, p, p, 16, 8, 8, 6));
    EXPECT_FALSE(process.LightAdapt(p, p, p, 16, 8, 8, 6, nullptr, p, p, p, 16, 8));
    EXPECT_FALSE(process.ExtractBackground_RgbPlanar(p, p, p, 8, 8, 6, p, p, p, 8));
    EXPECT_FALSE(
        process.ExtractBackgroundRotated_I420(90, p, p, p, 16, 8, kSourceSize, p, p, p, 16, 8, kOutSize));
    EXPECT_TRUE(log.steps.empty()) << "the rotation is not set when extraction is not allowed";
    // Replacement runs through method 19, for which none of the three gates is asked, so the same
    // object that refused extraction completes both steps here.
    EXPECT_TRUE(process.ReplaceBackground_Bgra32(90, p, 32, kSourceSize, p, p, p, 16, 8, kOutSize));
    EXPECT_EQ(log.steps, (step_list{{op::set, 0x01000013}, {op::process, 19}}));
}

// ---- side records ---------------------------------------------------------------------------------

TEST_F(video_effects, face_effects_pass_a_copy_of_the_face_record_only_when_given_one) {
    vpp_log log;
    recorded_process process(&log);
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    FaceRecord face{};
    InitFaceRecord(&face);
    // Marks at index 0 and index 999 make the comparison fail if the copy starts late or stops
    // early.
    face.body[0] = 0x5a;
    face.body[999] = 0xa5;
    bool copied = false;
    // The side record is examined while the library call is running, since the copy belongs to the
    // operation. Answering nullopt leaves the result to the recorder, which accepts Set and
    // Process by itself but fails a Get.
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.kind != op::process || s.in->side_info == nullptr) return std::nullopt;
        const auto* block = static_cast<const ns_vpp::krvVppSideInfo*>(s.in->side_info);
        const auto* roi = static_cast<const FaceRecord*>(block->roi);
        // Equal bytes at a different address prove a copy; the pointer test alone would accept
        // garbage, and the comparison alone would accept the caller's own record.
        copied = roi != &face && std::memcmp(roi, &face, sizeof face) == 0 && block->producer[0] == 0 &&
                 block->mask == nullptr;
        return std::nullopt;
    };
    ASSERT_TRUE(process.FaceBeautify(p, p + 256, p + 512, 16, 8, 8, 6, nullptr, p, p, p, 16, 8));
    EXPECT_EQ(log.calls.at(0).method, 15);
    // A null face record means no side information at all: both the pointer and its size are zero,
    // not a block with an empty face in it.
    EXPECT_EQ(log.calls[0].in.side_info, nullptr);
    EXPECT_EQ(log.calls[0].in.side_info_size, 0);

    ASSERT_TRUE(process.LightAdapt(p, p + 256, p + 512, 16, 8, 8, 6, &face, p, p, p, 16, 8));
    EXPECT_EQ(log.calls.at(1).method, 28);
    EXPECT_EQ(log.calls[1].in.side_info_size, 28);
    EXPECT_TRUE(copied) << "word 5 points to a copy of the caller's face record, the rest zero";
    EXPECT_EQ(log.calls[1].out.format, ns_util::VIDEOFMT_I420);
    EXPECT_EQ(log.calls[1].out.width, 8);
}

// A background record: a 68- or 72-byte header of words 100 + i, then data.
void FillShareRecord(uint8_t* record, int words) {
    // Word i holds 100 + i, so a word that turns up later tells by its value where it came from:
    // 109 is word 9. Word 8 is the exception in the copies, where the data pointer takes the place
    // of 108.
    for (int i = 0; i < words; ++i)
        os::store_le32(record + 4 * i, static_cast<uint32_t>(100 + i));
}

TEST_F(video_effects, mix_passes_the_header_copy_with_the_data_in_place_and_an_output_descriptor) {
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    struct mix_case {
        const char* name;
        // Header length in words: 17 is 68 bytes and 18 is 72. The data begins right after it, so
        // this also fixes the expected data pointer.
        int headerWords;
        int32_t sideTag;
        // Tells which slot of the side block holds the header: mask for the alternative form,
        // overlay for the plain one. The other slot must be null.
        bool alt;
        bool valueSet;
        // What the output descriptor should show. Both cases pass the number 7 to the call, but
        // with valueSet false the descriptor must hold -1.
        int32_t descValue;
    };
    const mix_case cases[] = {
        {"Mix", 17, 56, false, true, 7},
        {"Alt", 18, 28, true, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillShareRecord(ShareRecord(p), c.headerWords);
        vpp_log log;
        recorded_process process(&log);
        bool checked = false;
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            // The screen-share picture is the first Set. Its size, 32 x 18, differs from the 8 x 6
            // source, so the checks can tell the two pictures apart.
            if (s.kind == op::set && s.id == 0x0200001A) {
                const auto* share = static_cast<const krvPicture*>(s.value);
                EXPECT_EQ(share->plane[0], p + 100);
                EXPECT_EQ(share->width, 32);
                EXPECT_EQ(share->height, 18);
            }
            if (s.kind != op::control) return std::nullopt;
            const auto* in = static_cast<const krvPicture*>(s.value);
            EXPECT_EQ(in->side_info_size, c.sideTag);
            const auto* block = static_cast<const ns_vpp::krvVppSideInfo*>(in->side_info);
            const void* target = c.alt ? static_cast<const void*>(block->mask) : block->overlay;
            EXPECT_EQ(c.alt ? static_cast<const void*>(block->overlay) : block->mask, nullptr);
            const auto* header = static_cast<const ns_vpp::krvVppRecordHeader*>(target);
            EXPECT_EQ(header->head[0], 100);
            EXPECT_EQ(header->head[7], 107);
            EXPECT_EQ(header->data, ShareRecord(p) + 4 * c.headerWords) << "the caller's data, not a copy";
            EXPECT_EQ(header->tail[0], 109);
            // The tail starts at word 9, so the last header word has tail index headerWords - 1 -
            // 9. With 17 words that is tail[7] = 116, with 18 words tail[8] = 117.
            EXPECT_EQ(header->tail[c.headerWords - 10], 100 + c.headerWords - 1);

            // The second argument of this Control is the address of a pointer to the output
            // picture, not the picture itself, hence the double indirection.
            const krvPicture* out = *static_cast<krvPicture* const*>(s.argument);
            EXPECT_EQ(out->plane[0], p + kOut);
            EXPECT_EQ(out->stride[1], kOutChroma);
            EXPECT_EQ(out->width, 32) << "the screen-share picture's size";
            EXPECT_EQ(out->side_info_size, 56);
            const auto* outBlock = static_cast<const ns_vpp::krvVppSideInfo*>(out->side_info);
            // On the output side the overlay slot holds the output descriptor, in contrast to the
            // input side, where it can hold a record header.
            const auto* desc =
                static_cast<const ns_vpp::krvVppOutputDesc*>(static_cast<const void*>(outBlock->overlay));
            EXPECT_EQ(desc->value, c.descValue);
            EXPECT_EQ(desc->width, 32);
            EXPECT_EQ(desc->height, 18);
            EXPECT_EQ(desc->head[0], 0);
            // The expectations inside the hook count for nothing if Control is not reached; the
            // flag is tested after the call to show that they ran.
            checked = true;
            return 0;
        };
        // Both members have the same signature, so a pointer to the chosen one lets the two cases
        // share one call.
        const auto mix =
            c.alt ? &CVideoProcess::MixASBackgroundAlt_Rgb24 : &CVideoProcess::MixASBackground_Rgb24;
        ASSERT_TRUE((process.*mix)(p + 100, p + 200, p + 300, 32, 16, TvnSize{32, 18}, c.valueSet, 7, 180,
                                   p + 1000, 24, kSourceSize, ShareRecord(p), p + kOut, p + kOut + 128,
                                   p + kOut + 192, kOutLuma, kOutChroma));
        EXPECT_TRUE(checked);
        // The second Set is the rotation, after the screen-share picture at index 0; 180 degrees
        // has code 2, as 90 has 1 and 270 has 3.
        EXPECT_EQ(log.params.at(1).value, 2) << "rotation 180";
    }
}

TEST_F(video_effects, wind_writes_the_mask_header_after_success_only) {
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    FillShareRecord(ShareRecord(p), 17);
    uint8_t* const mask = MaskOut(p);
    // A filler of 0xee in all 72 header bytes, so that even a partial write to the caller's mask
    // record is visible.
    const std::vector<uint8_t> blank(72, 0xee);
    // Wind runs two Sets and then Control, so index 2 refuses the Control; -1 matches no step and
    // lets the operation succeed.
    for (int refused : {2, -1}) {
        SCOPED_TRACE(refused < 0 ? "success" : "Control fails");
        std::memcpy(mask, blank.data(), 72);
        vpp_log log;
        AnswerEverything(&log);
        log.refuseStep = refused;
        recorded_process process(&log);
        // Filled in by the hook to show that Control was reached in both rounds. It points to a
        // record of the operation, so after the call it is compared with null but not followed.
        const krvPicture* out = nullptr;
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            if (s.kind == op::control) {
                out = *static_cast<krvPicture* const*>(s.argument);
                EXPECT_EQ(out->format, 3328);
                EXPECT_EQ(out->plane[0], mask + 72);
                // The mask is packed tightly: its stride equals the source width of 6, and four
                // rows give the plane size of 24 checked below.
                EXPECT_EQ(out->stride[2], 6) << "the source's region width";
                EXPECT_EQ(out->width, 6);
                EXPECT_EQ(out->height, 4);
                EXPECT_EQ(out->plane_size[0], 24);
                const auto* block = static_cast<const ns_vpp::krvVppSideInfo*>(out->side_info);
                const auto* desc =
                    static_cast<const ns_vpp::krvVppOutputDesc*>(static_cast<const void*>(block->overlay));
                EXPECT_EQ(desc->value, -1) << "no value set";
                EXPECT_EQ(desc->width, 32);
            }
            return 0;
        };
        const bool ok = process.WindASBackground_I420(p, p, p, 32, 16, TvnSize{32, 18}, false, 7, 0, p, p, p,
                                                      16, 8, TvnSize{6, 4}, ShareRecord(p), mask);
        EXPECT_NE(out, nullptr);
        if (refused >= 0) {
            EXPECT_FALSE(ok);
            // A failed Control leaves the caller's header as it was, so the caller can tell from
            // the return value alone whether the record is usable.
            EXPECT_EQ(std::vector<uint8_t>(mask, mask + 72), blank);
            continue;
        }
        ASSERT_TRUE(ok);
        // Words 0 to 3 come from the background record; 6, 4, 6 and 0 are the mask's width,
        // height, stride and a zero. Word 8 is the address of the mask pixels cut to 32 bits. Word
        // 9 is 109 as in the source, then two zero words follow, so that 110, 111 and 112 move
        // from words 10 to 12 of the 17-word header to words 12 to 14 of this 18-word one.
        const int32_t expected[18] = {
            100, 101, 102, 103, 6,   4,   6, 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(mask + 72)),
            109, 0,   0,   110, 111, 112, 0, 0, 0};
        for (int w = 0; w < 18; ++w)
            EXPECT_EQ(Word(mask, w), expected[w]) << "word " << w;
    }
}

TEST_F(video_effects, handle_builds_the_mask_header_and_copies_it_out_as_the_library_left_it) {
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    uint8_t* const mask = MaskOut(p);
    const std::vector<uint8_t> blank(72, 0xee);
    // The rotation is step 0 and Process step 1, so 1 refuses the Process. The hook still runs for
    // a refused step, which is why seen must be true in both rounds.
    for (int refused : {1, -1}) {
        SCOPED_TRACE(refused < 0 ? "success" : "Process fails");
        std::memcpy(mask, blank.data(), 72);
        vpp_log log;
        log.refuseStep = refused;
        recorded_process process(&log);
        bool seen = false;
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            if (s.kind != op::process) return std::nullopt;
            EXPECT_EQ(s.in->side_info_size, 28);
            const auto* block = static_cast<const ns_vpp::krvVppSideInfo*>(s.in->side_info);
            // The test plays the library, which may write into the header it receives; the record
            // helper types are read-only here, so the const is cast away for the write below.
            auto* header = const_cast<ns_vpp::krvVppRecordHeader*>(
                static_cast<const ns_vpp::krvVppRecordHeader*>(static_cast<const void*>(block->mask)));
            // The caller's rectangle, then the source width and height, the mask stride, which
            // equals the width of 8, and a zero.
            const int32_t head[8] = {1, 2, 3, 4, 8, 6, 8, 0};
            EXPECT_EQ(std::vector<int32_t>(header->head, header->head + 8),
                      std::vector<int32_t>(head, head + 8));
            EXPECT_EQ(header->data, mask + 72);
            // The number 5 and the size 640 x 480 stand at tail indexes 3 to 5, which are words 12
            // to 14 of the whole header, because the tail begins at word 9.
            const int32_t tail[9] = {0, 0, 0, 5, 640, 480, 0, 0, 0};
            EXPECT_EQ(std::vector<int32_t>(header->tail, header->tail + 9),
                      std::vector<int32_t>(tail, tail + 9));
            // A value the operation does not produce itself. Finding 77 in word 7 of the caller's
            // record proves that the header is copied out after Process and not before it.
            header->head[7] = 77;  // the library's own word
            EXPECT_EQ(s.out->plane[0], p + kOut);
            EXPECT_EQ(s.out->width, 8);
            seen = true;
            return std::nullopt;
        };
        const bool ok = process.HandleASBackground_Yuy2(0, p + 1000, 16, kSourceSize, TvnRect{1, 2, 3, 4}, 5,
                                                        TvnSize{640, 480}, p + kOut, p + kOut + 128,
                                                        p + kOut + 192, kOutLuma, kOutChroma, kOutSize, mask);
        EXPECT_TRUE(seen);
        if (refused >= 0) {
            EXPECT_FALSE(ok);
            // The library has already changed its header when Process is refused, yet the caller's
            // bytes keep the filler, so the header handed to the library is not the caller's
            // memory.
            EXPECT_EQ(std::vector<uint8_t>(mask, mask + 72), blank);
            continue;
        }
        ASSERT_TRUE(ok);
        const int32_t expected[18] = {
            1, 2, 3, 4, 8,   6,   8, 77, static_cast<int32_t>(reinterpret_cast<uintptr_t>(mask + 72)),
            0, 0, 0, 5, 640, 480, 0, 0,  0};
        for (int w = 0; w < 18; ++w)
            EXPECT_EQ(Word(mask, w), expected[w]) << "word " << w;
        MaskRecordHeader header;
        std::memcpy(header.bytes, mask, 72);
        // The rectangle is scaled from the size stored in the header to the size asked for: width
        // 3 x 1280 / 640 = 6.
        const TvnRect mapped = MapRectToSize(header, TvnSize{1280, 960});
        EXPECT_EQ(mapped.width, 6) << "the copied header reads back through the record helpers";
    }
}

TEST_F(video_effects, erasing_hands_the_mask_by_the_output_stride_over_the_source_region) {
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "EraseBackground2" : "EraseBackground");
        vpp_log log;
        std::vector<krvPicture> masks;
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            // The two mask parameters, one for each method. The rotation, which is also a Set,
            // carries no picture and must not be cast to one.
            if (s.kind == op::set && (s.id == 0x0800000E || s.id == 0x05000013))
                masks.push_back(*static_cast<const krvPicture*>(s.value));
            return std::nullopt;
        };
        recorded_process process(&log);
        // Larger than the 8 x 6 source in both directions, so each field below shows whether it
        // was taken from the output or from the source.
        const TvnSize big{12, 10};
        ASSERT_TRUE(
            second ? process.EraseBackground2_Nv12(270, p, p + 256, 12, kSourceSize, p + kOut, p + kOut + 256,
                                                   p + kOut + 320, p + 3400, 20, 10, big)
                   : process.EraseBackground_Nv12(270, p, p + 256, 12, kSourceSize, p + kOut, p + kOut + 256,
                                                  p + kOut + 320, p + 3400, 20, 10, big));
        ASSERT_EQ(masks.size(), 1u);
        const krvPicture& mask = masks[0];
        EXPECT_EQ(mask.format, 3328);
        EXPECT_EQ(mask.plane[0], p + 3400);
        // The mask has one plane, and its pointer is repeated in all three entries of the record,
        // as for packed pictures.
        EXPECT_EQ(mask.plane[2], p + 3400);
        EXPECT_EQ(mask.stride[1], 20) << "the output's luma stride";
        // The mask takes its memory layout from the output: 20 bytes per row times 10 rows is 200.
        // Its region, however, is the 8 x 6 of the source.
        EXPECT_EQ(mask.plane_size[2], 200);
        EXPECT_EQ(mask.width, 12);
        EXPECT_EQ(mask.region_width, 8) << "the source's region";
        EXPECT_EQ(mask.region_height, 6);
        const krvPicture& out = log.calls.at(0).out;
        EXPECT_EQ(out.format, ns_util::VIDEOFMT_I420);
        EXPECT_EQ(out.stride[0], 20);
        EXPECT_EQ(out.stride[1], 10);
        EXPECT_EQ(out.width, 12);
        // The output picture also keeps its full size of 12 x 10 while the region to work on is
        // limited to the source's.
        EXPECT_EQ(out.region_width, 8);
        EXPECT_EQ(out.region_height, 6);
        EXPECT_EQ(log.params.at(0).value, 3) << "rotation 270";
    }
}

// ---- values and queries ---------------------------------------------------------------------------

TEST_F(video_effects, background_queries_pass_their_inputs_and_report_the_answer_bits) {
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    struct query_case {
        const char* name;
        uint32_t id;
        // The coordinates handed to Op2, and the number the operation must put into the record
        // before the call; cases without such input expect zeros.
        int32_t x, y, preset;
        int32_t answer;
        bool flag;
    };
    // Bit 26 is 0x4000000 and bit 27 is 0x8000000. The alpha form presets bit 26: an answer equal
    // to the preset gives the flag false, and an answer with bit 27 gives true. The -5 shows that
    // the value is passed back with its sign.
    const query_case cases[] = {
        {"Op2", 0x0200000E, 11, 22, 0, 0x1234, false},
        {"Op3", 0x0300000E, 0, 0, 0, 0x77, false},
        {"Op5", 0x0500000E, 0, 0, 0, -5, false},
        {"Op3Alpha, bit 26 kept", 0x0300000E, 0, 0, 0x4000000, 0x4000000, false},
        {"Op3Alpha, bit 27 set", 0x0300000E, 0, 0, 0x4000000, 0x8000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpp_log log;
        recorded_process process(&log);
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            const auto* picture = static_cast<const krvPicture*>(s.value);
            EXPECT_EQ(picture->format, ns_util::VIDEOFMT_RGB_PLANAR);
            EXPECT_EQ(picture->plane[1], p + 100);
            EXPECT_EQ(picture->side_info_size, 16);
            auto* query = static_cast<ns_vpp::krvVppBackgroundQuery*>(picture->side_info);
            EXPECT_EQ(query->input[0], c.x);
            EXPECT_EQ(query->input[1], c.y);
            // The value field works in both directions: it is checked as input here and then
            // overwritten with the answer, as the library would do. The query is therefore a Set
            // that needs a writable record.
            EXPECT_EQ(query->value, c.preset);
            query->value = c.answer;
            query->result[0] = 1;
            query->result[1] = 2;
            query->result[2] = 3;
            return std::nullopt;
        };
        int32_t value = 0;
        uint8_t r = 0, g = 0, bl = 0;
        // Starts as the opposite of the expected flag, so an operation that leaves it untouched
        // fails the check.
        bool flag = !c.flag;
        bool ok = false;
        if (c.id == 0x0200000E)
            ok = process.BackgroundExtractOp2(c.x, c.y, p, p + 100, p + 200, 8, 8, 6, &value, &r, &g, &bl);
        else if (c.id == 0x0500000E)
            ok = process.BackgroundExtractOp5(p, p + 100, p + 200, 8, 8, 6, &value, &r, &g, &bl);
        else if (c.preset == 0)
            ok = process.BackgroundExtractOp3(p, p + 100, p + 200, 8, 8, 6, &value, &r, &g, &bl);
        else
            ok = process.BackgroundExtractOp3Alpha(p, p + 100, p + 200, 8, 8, 6, &value, &r, &g, &bl, &flag);
        ASSERT_TRUE(ok);
        EXPECT_EQ(log.steps, (step_list{{op::set, c.id}}));
        EXPECT_EQ(value, c.answer);
        EXPECT_EQ(std::vector<int>({r, g, bl}), std::vector<int>({1, 2, 3}));
        // The flag is an output of the alpha form alone; in the other cases it still has its
        // starting value and there is nothing to compare.
        if (c.preset != 0) {
            EXPECT_EQ(flag, c.flag);
        }
    }
}

// A filter setting record (method 29, parameter 3) as the library saw it.
std::vector<int32_t> Setting(const void* value) {
    // Flattens the record so that a whole setting can be compared, and printed on failure, as one
    // list. The reserved words are included so that they are checked to be zero.
    const auto* s = static_cast<const ns_vpp::krvVppFilterSetting*>(value);
    return {s->effect, s->id, s->kind, s->value, s->reserved[0], s->reserved[1], s->reserved[2]};
}

TEST_F(video_effects, filter_settings_map_types_strength_and_colour) {
    vpp_log log;
    recorded_process process(&log);
    std::vector<std::vector<int32_t>> settings;
    std::vector<ns_vpp::krvVppFilterData> data;
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.id == 0x0300001D) settings.push_back(Setting(s.value));
        if (s.id == 0x0200001D) data.push_back(*static_cast<const ns_vpp::krvVppFilterData*>(s.value));
        return std::nullopt;
    };
    const uint8_t rgb[3] = {1, 2, 3};
    // Colour type t becomes effect t + 6, so 0 gives 6 and 2 gives 8. The strength is turned from
    // 0..255 into a percentage, 255 to 100 and 128 to 12800 / 255 = 50, and is sent before the
    // colour. The colour is packed with red on top: 1, 2, 3 becomes 0x010203.
    ASSERT_TRUE(process.SetFilterColor(0, 42, 255, rgb));
    ASSERT_TRUE(process.SetFilterColor(2, 42, 128, rgb));
    EXPECT_EQ(settings, (std::vector<std::vector<int32_t>>{{6, 42, 2, 100, 0, 0, 0},
                                                           {6, 42, 1, 0x010203, 0, 0, 0},
                                                           {8, 42, 2, 50, 0, 0, 0},
                                                           {8, 42, 1, 0x010203, 0, 0, 0}}));

    settings.clear();
    const char payload[] = "lut";
    // Here effect type 4 becomes 5, an offset of 1, while SetFilterEffect2 uses the offset 6 and
    // turns 1 into 7. The length of 4 counts the terminating zero of the text.
    ASSERT_TRUE(process.SetFilterEffect(4, 9, payload, 4));
    ASSERT_TRUE(process.SetFilterEffect2(1, 9, nullptr, 0));
    ASSERT_EQ(data.size(), 1u) << "no data: the effect is only switched off";
    EXPECT_EQ(data[0].effect, 5);
    EXPECT_EQ(data[0].data, payload) << "the data pointer passes whole";
    EXPECT_EQ(data[0].length, 4);
    // Kind 0 is the switch: 1 turns the effect on once its data has been handed over, 0 turns it
    // off.
    EXPECT_EQ(settings, (std::vector<std::vector<int32_t>>{{5, 9, 0, 1, 0, 0, 0}, {7, 9, 0, 0, 0, 0, 0}}));

    // Clears the steps of the calls that succeeded, so the empty log below speaks for the refused
    // calls alone.
    log.steps.clear();
    // Types outside the range are turned down before any library step: 5 and -1 for the first
    // function, and 3 for the other two.
    EXPECT_FALSE(process.SetFilterEffect(5, 9, payload, 4));
    EXPECT_FALSE(process.SetFilterEffect(-1, 9, payload, 4));
    EXPECT_FALSE(process.SetFilterEffect2(3, 9, payload, 4));
    EXPECT_FALSE(process.SetFilterColor(3, 9, 255, rgb));
    EXPECT_TRUE(log.steps.empty());

    // Filtering sends the caller's face record, or an empty one, and the rotation code.
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    FaceRecord face{};
    InitFaceRecord(&face);
    face.body[3] = 9;
    std::vector<FaceRecord> faces;
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.id == 0x0100001D) faces.push_back(*static_cast<const FaceRecord*>(s.value));
        return std::nullopt;
    };
    ASSERT_TRUE(process.Filter_Bgra32(&face, 270, p, -32, kSourceSize, p, p, p, 16, 8, kOutSize));
    ASSERT_TRUE(process.Filter_Bgra32(nullptr, 0, p, -32, kSourceSize, p, p, p, 16, 8, kOutSize));
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(std::memcmp(&faces[0], &face, sizeof face), 0);
    // A missing face record is sent as plain zeros. It is not an initialised record, whose size
    // word would read 1004.
    EXPECT_EQ(faces[1].size, 0) << "a zeroed record";
    EXPECT_EQ(faces[1].body[3], 0);
    // Each Filter call adds two Sets, the face record and then the rotation. Of the last four
    // entries the second, at size - 3, is therefore the rotation of the first call.
    EXPECT_EQ(log.params[log.params.size() - 3].value, 3) << "rotation 270";
}

TEST_F(video_effects, detection_writes_the_face_record_only_on_success) {
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    // The steps are rotation, Process and Get, so 1 stops the detection itself and 2 the reading
    // of its result.
    for (int refused : {1, 2, -1}) {
        SCOPED_TRACE(refused == 1 ? "Process fails" : refused == 2 ? "the result read fails" : "success");
        vpp_log log;
        log.refuseStep = refused;
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            if (s.kind == op::process) {
                // Detection produces no picture, but Process still receives an output record,
                // which must be empty and not left with stray values.
                EXPECT_EQ(s.out->plane[0], nullptr) << "a zeroed output record";
                EXPECT_EQ(s.out->format, 0);
            }
            if (s.kind != op::get) return std::nullopt;
            auto* record = static_cast<FaceRecord*>(s.value);
            // The size word is filled in before the read, so the library knows how large a record
            // it was given.
            EXPECT_EQ(record->size, 1004);
            record->body[10] = 0x42;
            return 0;
        };
        recorded_process process(&log);
        FaceRecord face{};
        face.body[10] = 0x11;
        const bool ok = process.DetectFaces_Uyvy(180, p, 16, kSourceSize, &face);
        EXPECT_EQ(ok, refused < 0);
        // In the round that refuses the Get, the hook has already written 0x42. The caller still
        // sees 0x11, so the library reads into a record of the operation's own, which is copied
        // out on success.
        EXPECT_EQ(face.body[10], refused < 0 ? 0x42 : 0x11);
        // The caller's record was zeroed without being initialised, so a size of 1004 can only
        // come from copying the whole record.
        EXPECT_EQ(face.size, refused < 0 ? 1004 : 0);
    }

    vpp_log log;
    recorded_process process(&log);
    FaceRecord model{};
    InitFaceRecord(&model);
    model.body[0] = 7;
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.kind == op::set && s.id == 0x02000017) {
            EXPECT_NE(s.value, &model) << "a copy";
            EXPECT_EQ(static_cast<const FaceRecord*>(s.value)->body[0], 7);
        }
        if (s.kind != op::control) return std::nullopt;
        const auto* query = static_cast<const ns_vpp::krvVppFaceRegionQuery*>(s.value);
        EXPECT_EQ(std::vector<int32_t>({query->input[0], query->input[1], query->width, query->height}),
                  std::vector<int32_t>({3, 4, 640, 360}));
        // As with the mixing commands, the argument is the address of a pointer; the four words
        // behind it are x, y, width and height.
        int32_t* rect = *static_cast<int32_t**>(s.argument);
        rect[0] = 10, rect[1] = 20, rect[2] = 30, rect[3] = 40;
        return 0;
    };
    TvnRect region;
    ASSERT_TRUE(process.QueryFaceRegion(90, TvnSize{640, 360}, model, 3, 4, &region));
    // The face model and the rotation have to be in place before the Control command that answers
    // from them.
    EXPECT_EQ(log.steps, (step_list{{op::set, 0x02000017}, {op::set, 0x17}, {op::control, 0x03000017}}));
    EXPECT_EQ(std::vector<int32_t>({region.x, region.y, region.width, region.height}),
              std::vector<int32_t>({10, 20, 30, 40}));
    ASSERT_TRUE(process.SetFaceDetectParam(6));
    EXPECT_EQ(log.params.back().id, 0x04000017u);
    EXPECT_EQ(log.params.back().value, 6);
}

TEST_F(video_effects, single_algorithms_set_their_parameters_and_read_their_answers) {
    vpp_log log;
    recorded_process process(&log);
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    std::vector<std::vector<int32_t>> records;
    // The hook reads this by reference, so changing it between two calls changes the library's
    // next answer.
    int32_t decision = 1;
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.kind == op::control) {
            const auto* picture = static_cast<const krvPicture*>(s.value);
            EXPECT_EQ(picture->format, ns_util::VIDEOFMT_I420);
            **static_cast<int32_t**>(s.argument) = decision;
            return 0;
        }
        if (s.kind == op::set) {
            const auto* words = static_cast<const int32_t*>(s.value);
            // The number of 32-bit words to read for each parameter. It has to match the record
            // the operation passes, because reading more would run past the end of that record.
            const int count = s.id == 0x03000014                                               ? 3
                              : s.id == 0x0000000F || s.id == 0x0100001C || s.id == 0x0100000E ? 2
                                                                                               : 1;
            records.emplace_back(words, words + count);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(process.SetTemporalDenoiseParams(1, -2, 3));
    ASSERT_TRUE(process.SetBackgroundExtractParams(4, 5, 6, 7));
    // One 64-bit argument carries two words, and the low half comes first in memory:
    // 0x0000000200000001 is read as 1, then 2.
    ASSERT_TRUE(process.SetFaceBeautifyParams(0x0000000200000001ull));
    ASSERT_TRUE(process.SetLightAdaptParams(0x0000000400000003ull));
    ASSERT_TRUE(process.SetLightAdaptLevel(9));
    ASSERT_TRUE(process.SetBackgroundExtractMode(1));
    EXPECT_EQ(log.steps, (step_list{{op::set, 0x03000014},
                                    {op::set, 0x0100000E},
                                    {op::set, 0x0000000F},
                                    {op::set, 0x0100001C},
                                    {op::set, 0x0000001C},
                                    {op::set, 0xFE00000E}}));
    EXPECT_EQ(records[0], (std::vector<int32_t>{1, -2, 3}));
    // Red is the lowest byte: 5 | 6 << 8 | 7 << 16 is 0x070605. This is the reverse of the filter
    // colour above, which has red on top.
    EXPECT_EQ(records[1], (std::vector<int32_t>{4, 5 | 6 << 8 | 7 << 16}))
        << "the colour-model record: the control word, then red, green and blue as bytes";
    EXPECT_EQ(records[2], (std::vector<int32_t>{1, 2})) << "the 64-bit value whole";
    EXPECT_EQ(records[3], (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(records[4], (std::vector<int32_t>{9}));
    EXPECT_EQ(records[5], (std::vector<int32_t>{1}));

    bool step = false;
    ASSERT_TRUE(process.TemporalDenoiseStep(p, p, p, 16, 8, 8, 6, &step));
    EXPECT_TRUE(step);
    decision = 2;
    // The call returns true although the answer is no: the return value tells whether the library
    // answered, and step carries the answer.
    ASSERT_TRUE(process.TemporalDenoiseStep(p, p, p, 16, 8, 8, 6, &step));
    EXPECT_FALSE(step) << "only an answer of 1 says yes";
    EXPECT_EQ(log.steps.back(), (std::pair<op, uint32_t>{op::control, 0x14}));

    int state = 5;
    // The hook gives no answer to a Get, so the recorder fails it. The starting value 5 shows that
    // the output is actively cleared.
    EXPECT_FALSE(process.GetChromaUpsampleState(&state));
    EXPECT_EQ(state, 0) << "0 when the read fails";
    log.hook = [](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        *static_cast<int32_t*>(s.value) = 3;
        return 0;
    };
    ASSERT_TRUE(process.GetDirectionalCubicState(&state));
    EXPECT_EQ(state, 3);
    EXPECT_EQ(log.steps.back(), (std::pair<op, uint32_t>{op::get, 0x10}));

    // Without a hook the recorder accepts Process on its own, which is all the next two operations
    // need.
    log.hook = nullptr;
    ASSERT_TRUE(process.DirectionalCubicScale(p, p, p, 16, 8, 8, 6, p, p, p, 32, 16, 16, 12));
    // The 8 x 6 source fills 96 + 24 + 24 bytes. The output has chroma at full size, so each of
    // its planes takes 8 x 6 = 48 bytes, the plane size checked at the end.
    ASSERT_TRUE(process.ChromaUpsample(p, p + 96, p + 120, 16, 8, p + 200, p + 300, p + 400, 8, 8, 6));
    EXPECT_EQ(log.calls.at(0).method, 16);
    EXPECT_EQ(log.calls[0].out.width, 16);
    EXPECT_EQ(log.calls.at(1).method, 12);
    EXPECT_EQ(log.calls[1].out.format, ns_util::VIDEOFMT_I444);
    EXPECT_EQ(log.calls[1].out.plane_size[2], 48);
}

TEST_F(video_effects, region_query_and_command_10_answer_what_the_library_left) {
    vpp_log log;
    recorded_process process(&log);
    std::vector<uint8_t> b(4096);
    uint8_t* const p = b.data();
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        auto* query = static_cast<ns_vpp::krvVppRegionQuery*>(s.value);
        // The record starts out with the caller's rectangle, and the library is given the address
        // of the pointer to it, so it can correct the values in place.
        EXPECT_EQ(s.argument, &query->rect) << "the address of the rectangle's pointer";
        EXPECT_EQ(query->width, 64);
        EXPECT_EQ(std::vector<int32_t>(query->rect, query->rect + 4), std::vector<int32_t>({-5, 2, 100, 8}));
        // The hook plays a library that clips the rectangle to the width of 64. It changes x and
        // width and leaves y and height, so the result shows that all four words are read back
        // after the call.
        query->rect[0] = 0;
        query->rect[2] = 64;
        return 0;
    };
    TvnRect fitted;
    ASSERT_TRUE(process.QueryRegion(TvnSize{64, 48}, TvnRect{-5, 2, 100, 8}, &fitted));
    EXPECT_EQ(std::vector<int32_t>({fitted.x, fitted.y, fitted.width, fitted.height}),
              std::vector<int32_t>({0, 2, 64, 8}));
    EXPECT_EQ(log.steps, (step_list{{op::control, 0x0400001A}}));

    // Command 10: the picture (with the record) and the mask to the library, then the picture
    // into the destination.
    FillShareRecord(ShareRecord(p), 17);
    // The 4 x 4 picture takes 16 + 4 + 4 = 24 bytes, each with a different value, so a swapped
    // plane or a shifted row would show in the comparison.
    for (size_t i = 0; i < 24; ++i)
        p[i] = static_cast<uint8_t>(i + 1);  // a 4 x 4 picture: Y then U then V
    for (bool fails : {true, false}) {
        // The failing round comes first, and the destination is zeroed before each round, so any
        // byte found there was written by the call just made.
        std::fill(p + kOut, p + kOut + 24, 0);
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            const auto* picture = static_cast<const krvPicture*>(s.value);
            EXPECT_EQ(picture->side_info_size, 56);
            const auto* block = static_cast<const ns_vpp::krvVppSideInfo*>(picture->side_info);
            const auto* header =
                static_cast<const ns_vpp::krvVppRecordHeader*>(static_cast<const void*>(block->overlay));
            // This record has the 17-word header, so its data begins 68 bytes in; as in mixing,
            // the copied header points at the caller's data.
            EXPECT_EQ(header->data, ShareRecord(p) + 68);
            const krvPicture* mask = *static_cast<krvPicture* const*>(s.argument);
            EXPECT_EQ(mask->format, 3328);
            EXPECT_EQ(mask->stride[0], 4);
            EXPECT_EQ(mask->height, 2);
            return fails ? 1 : 0;
        };
        const bool ok =
            process.SpecialCommand10_I420(p, p + 16, p + 20, 4, 2, TvnSize{4, 4}, ShareRecord(p), p + 500, 4,
                                          TvnSize{4, 2}, p + kOut, p + kOut + 16, p + kOut + 20, 4, 2);
        EXPECT_EQ(ok, !fails);
        // Source and destination use strides equal to their plane widths, so the three planes lie
        // back to back and one comparison of 24 bytes covers them. After a failed command nothing
        // has been copied.
        EXPECT_EQ(std::vector<uint8_t>(p + kOut, p + kOut + 24),
                  fails ? std::vector<uint8_t>(24, 0) : std::vector<uint8_t>(p, p + 24));
    }
}

// ---- with the system's library ---------------------------------------------------------------------

TEST_F(video_effects, the_system_library_refuses_replacement_and_filters) {
    // A plain object with no recorder, so the answers below come from the library itself.
    CVideoProcess process;
    // The instance must exist first; without this check, a false from a failed start would look
    // like a refusal.
    ASSERT_TRUE(process.EnsureInit());
    std::vector<uint8_t> b(64 * 64 * 3, 128);
    uint8_t* const p = b.data();
    const uint8_t rgb[3] = {1, 2, 3};
    EXPECT_FALSE(process.ReplaceBackground_I420(0, p, p, p, 64, 32, TvnSize{64, 64}, p, p, p, 64, 32,
                                                TvnSize{64, 64}));
    EXPECT_FALSE(process.EraseBackground2_I420(0, p, p, p, 64, 32, TvnSize{64, 64}, p, p, p, p, 64, 32,
                                               TvnSize{64, 64}));
    EXPECT_FALSE(process.SetReplaceImage_I420(p, p, p, 64, 32, 64, 64));
    EXPECT_FALSE(process.SetReplaceImage_Bgra32(p, 256, 16, 16));
    EXPECT_FALSE(process.SetBackgroundReplaceRotation(90));
    EXPECT_FALSE(process.SetFilterEffect(0, 1, rgb, 3));
    EXPECT_FALSE(process.SetFilterColor(0, 1, 255, rgb));
    EXPECT_FALSE(
        process.Filter_I420(nullptr, 0, p, p, p, 64, 32, TvnSize{64, 64}, p, p, p, 64, 32, TvnSize{64, 64}));
    EXPECT_TRUE(process.EnsureInit()) << "the refusals are the library's, not a failed instance";
}

TEST_F(video_effects, the_system_library_upsamples_flat_grey_chroma_to_flat_grey) {
    // The library up-samples only on a processor it rates fast enough: this one is, for the
    // test, whatever it measures.
    ns_vpp::krv_vpp_cpu_facts fast;
    fast.processors = fast.logical_processors = 4;
    fast.ghz = 3.0f;
    fast.cpu_flags = ns_util::krv_cpu::sse2 | ns_util::krv_cpu::sse42;
    // Declared before the process, so the override is in force when its library instance is made
    // and is lifted after the process is gone.
    const ns_vpp::krv_vpp_cpu_facts_override inForce(fast);
    CVideoProcess process;
    int speed = 0;
    ASSERT_TRUE(process.GetChromaUpsampleState(&speed));
    EXPECT_NE(speed, 0);
    // The input has 4096 bytes of luma and then two chroma planes of 1024, at 4096 and 5120; the
    // output has three planes of 4096. The output starts at 0, so every byte must be written to
    // read 128.
    std::vector<uint8_t> in(64 * 64 * 3 / 2, 128), out(64 * 64 * 3, 0);
    ASSERT_TRUE(process.ChromaUpsample(in.data(), in.data() + 4096, in.data() + 5120, 64, 32, out.data(),
                                       out.data() + 4096, out.data() + 8192, 64, 64, 64));
    // Interpolating between equal samples gives the same sample, so the expected result does not
    // depend on the filter the library uses.
    EXPECT_EQ(out, std::vector<uint8_t>(64 * 64 * 3, 128));
}

// ---- the GPU processing object --------------------------------------------------------------------

// A platform that never becomes ready: the library keeps such a platform's work on the CPU.
class fake_platform final : public rhqPlatform {
public:
    // Answers 0, not ready, so the tests can go through the platform handover without any GPU.
    int IsReady() override { return 0; }
};

// Matches the maker signature the wrapper's Init expects: the new platform is handed over through
// out, and 0 reports success. The decoder parameters are not needed for it.
int MakeFakePlatform(rhqPlatform** out, const krvDecoderInitParam*) {
    *out = new fake_platform;
    return 0;
}

// Makes slot 4's wrapper around the fake platform. If Init fails, the unique_ptr deletes the
// wrapper and a null object is returned; on success release gives it to the shared object, whose
// deleter then takes care of it.
SharedObject<CKrvRhqWrapper> MakeGpuWrapper() {
    auto wrapper = std::make_unique<CKrvRhqWrapper>();
    if (!wrapper->Init(&MakeFakePlatform)) return {nullptr, &DeleteSharedObject<CKrvRhqWrapper>};
    return {wrapper.release(), &DeleteSharedObject<CKrvRhqWrapper>};
}

using gpu_process = miravon::test::made<CVideoRhqProcess>;

TEST_F(video_effects, gpu_processing_falls_back_without_a_platform) {
    {
        // The inner scope also runs the destructor, after an explicit Uninit on an object that
        // holds nothing.
        CVideoRhqProcess fresh;
        fresh.Uninit();
        EXPECT_EQ(context_.GetSlotUsers(4), 0u);
        EXPECT_EQ(context_.GetSlotUsers(5), 0u) << "Uninit of a fresh object releases nothing";
    }
    const miravon::test::gpu_switched_off off;
    CVideoRhqProcess process;  // no GPU platform is made
    ASSERT_TRUE(process.EnsureInit());
    EXPECT_EQ(context_.GetSlotUsers(4), 0u);
    // The count rises for slot 5 and not for slot 4, which shows that the object took the ordinary
    // path.
    EXPECT_EQ(context_.GetSlotUsers(5), 1u) << "the fallback holds the codec wrapper";
    process.Uninit();
    EXPECT_EQ(context_.GetSlotUsers(5), 0u);
    // An object that has been shut down does not start again by itself; Reset forgets the earlier
    // attempt and allows a new one.
    EXPECT_FALSE(process.EnsureInit()) << "Uninit keeps the attempt";
    process.Reset();
    EXPECT_TRUE(process.EnsureInit());
}

TEST_F(video_effects, gpu_processing_hands_the_platform_to_background_extraction) {
    // Replaces the GPU maker alone. The ordinary maker must stay, because the GPU wrapper itself
    // holds a use of slot 5.
    context_.SetExternalSlotMakers({&MakeGpuWrapper, &CKrvWrapper::Make});
    vpp_log log;
    {
        gpu_process process(&log);
        ASSERT_TRUE(process.EnsureInit());
        ASSERT_EQ(log.params.size(), 1u);
        // The platform is parameter 0xFF of method 14, background extraction, and it is the one
        // Set made during start-up.
        EXPECT_EQ(log.params[0].id, 0xFF00000Eu);
        // Fetches the wrapper to compare its platform with the address the library received. This
        // adds a user to slot 4, so it is released before the count of 1 is checked.
        CKrvRhqWrapper* wrapper = context_.AcquireKrvRhqWrapper();
        EXPECT_EQ(log.params[0].address, wrapper->GetPlatform());
        context_.ReleaseKrvRhqWrapper(wrapper);
        EXPECT_EQ(context_.GetSlotUsers(4), 1u);
        EXPECT_EQ(context_.GetSlotUsers(5), 1u) << "only the GPU wrapper's own use";

        // A failure during a later frame stays on the GPU path.
        std::vector<uint8_t> b(4096);
        uint8_t* const p = b.data();
        // The number of steps so far is the index of the next one. Adding 1 lets the rotation
        // through and refuses the Process after it.
        log.refuseStep = static_cast<int>(log.steps.size()) + 1;
        EXPECT_FALSE(
            process.ExtractBackgroundRotated_I420(0, p, p, p, 16, 8, kSourceSize, p, p, p, 16, 8, kOutSize));
        EXPECT_TRUE(process.EnsureInit());
        // Still one instance: the refused frame did not make the object build a second one on the
        // fallback path.
        EXPECT_EQ(log.made, 1);
        EXPECT_EQ(context_.GetSlotUsers(4), 1u);

        process.Uninit();
        EXPECT_EQ(log.destroyed, 1);
        EXPECT_EQ(context_.GetSlotUsers(4), 0u) << "the GPU wrapper given back";
        EXPECT_EQ(context_.GetSlotUsers(5), 1u) << "the context keeps the GPU wrapper, which keeps its use";
    }
    // Checked again after the scope has closed: the destructor must not delete an instance that
    // Uninit has already deleted.
    EXPECT_EQ(log.destroyed, 1);
}

TEST_F(video_effects, gpu_processing_falls_back_when_the_library_refuses_the_platform) {
    context_.SetExternalSlotMakers({&MakeGpuWrapper, &CKrvWrapper::Make});
    vpp_log log;
    // Refuses by parameter number instead of by step index, so the second instance, which is not
    // given the platform, starts without trouble.
    log.refuseParam = 0xFF00000E;
    gpu_process process(&log);
    // The caller sees success although the GPU path failed; the counts below tell which path is in
    // use.
    ASSERT_TRUE(process.EnsureInit());
    EXPECT_EQ(log.made, 2) << "a second instance on the fallback path";
    EXPECT_EQ(log.destroyed, 1) << "the GPU path's instance deleted";
    EXPECT_EQ(context_.GetSlotUsers(4), 0u) << "the GPU wrapper given back";
    EXPECT_EQ(context_.GetSlotUsers(5), 2u) << "the GPU wrapper's use and the fallback's";
    process.Uninit();
    EXPECT_EQ(log.destroyed, 2);
    // The fallback's use is given back, while the GPU wrapper, still kept by the context, holds
    // its own.
    EXPECT_EQ(context_.GetSlotUsers(5), 1u);
}

TEST_F(video_effects, gpu_processing_fails_until_reset_when_both_paths_fail) {
    // With no makers neither wrapper can be obtained, so the GPU path and the fallback both fail.
    context_.SetExternalSlotMakers({});
    vpp_log log;
    gpu_process process(&log);
    EXPECT_FALSE(process.EnsureInit());
    context_.SetExternalSlotMakers({&MakeGpuWrapper, &CKrvWrapper::Make});
    // Working makers are in place by now, yet the object does not try again: the failed attempt is
    // remembered.
    EXPECT_FALSE(process.EnsureInit()) << "Failed until Reset";
    // No library instance was made in either attempt, so there is nothing to clean up before
    // Reset.
    EXPECT_EQ(log.made, 0);
    process.Reset();
    EXPECT_TRUE(process.EnsureInit());
    // After Reset the object goes through the GPU path first again and holds the wrapper of slot
    // 4.
    EXPECT_EQ(context_.GetSlotUsers(4), 1u);
}

}  // namespace
