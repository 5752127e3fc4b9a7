// The single-algorithm nodes: which frames the converter doubles, and what the beautifier,
// the temporal denoise and light adaption hand on when the library takes, refuses or
// decides against their work. The recording library shows what reached it; the real one
// where its own answer matters (a refused level, whether its scaler is usable).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"
#include "source/video_algorithm_nodes.h"
#include "tests/source/background_frames.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_algorithm_nodes_test {

using miravon::test::frame_shape;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;
using op = vpp_log::op;

// Ids the hooks and counters match. The two light ids and kDenoiseParams are looked for in set
// steps, kDenoiseDecision in a control step and kCubicState in a get step.
constexpr uint32_t kLightAutomatic = 0x0000001C;
constexpr uint32_t kLightStrength = 0x0100001C;
constexpr uint32_t kDenoiseParams = 0x03000014;
constexpr uint32_t kDenoiseDecision = 0x14;
constexpr uint32_t kCubicState = 0x10;

// One node on the plain allocator, connected to a sink. Tests declare the log before the rig,
// since the recorded node is given a pointer to it and has to be destroyed first.
template <class Node>
struct rig {
    CTvnPtr<Node> node;
    CTvnPtr<test_node> sink = test_node::make();
    explicit rig(CTvnPtr<Node> n) : node(std::move(n)) {
        // Set before the first delivery, because deliver hands out raw pointers that the tests go
        // on reading.
        sink->keep_frames = true;
        EXPECT_TRUE(node->Init(plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    rig() : rig(make_object<Node>()) {}
    // Compares the sink's count before and after, so null means this delivery sent nothing on,
    // rather than returning an earlier frame. If several frames arrived, the last is returned; the
    // pointer carries no reference.
    IContainer* deliver(IContainer* frame, int32_t result = CORVANE_OK) {
        const size_t before = sink->received().size();
        EXPECT_EQ(node->Deliver(frame), result);
        const auto r = sink->received();
        return r.size() > before ? r.back().frame : nullptr;
    }
};

// Counts attempts, refused ones included: the light adaption test reads 2 here while both sets
// were refused.
size_t sets(const vpp_log& log, uint32_t id) {
    size_t n = 0;
    for (const auto& s : log.steps)
        n += s.first == op::set && s.second == id;
    return n;
}

template <class Node>
CTvnPtr<recorded<Node>> recorded_node(vpp_log* log) {
    return make_object<recorded<Node>>(log);
}

// A frame that is not marked re-sent, with the extra keys `more` sets.
CTvnPtr<IContainer> frame_of(frame_shape s, std::function<void(IContainer*)> more = {}) {
    // The shape is a copy, so the caller's stays as it was. A before_lock already set in it is
    // replaced, even when no extra keys are given.
    s.repeated = false;
    s.before_lock = std::move(more);
    return make_picture(s);
}

// A missing key and a stored 0 both count as unmarked.
bool marked(IContainer* frame, const TVNGUID& key) {
    uint8_t value = 0;
    return frame->GetBool(key, &value) == CORVANE_OK && value != 0;
}

// --- the directional cubic converter --------------------------------------------------------

void request_doubling(IContainer* frame) {
    frame->SetBool(VFKEY_DOUBLING_REQUEST, 1);
}

TEST(directional_cubic_converter, doubles_only_small_i420_frames_that_ask) {
    const struct {
        const char* name;
        uint32_t format, width, height;
        bool request;
        int32_t usable;  // the library's answer
        bool doubled;
        uint32_t bytes = 0;  // 0: the picture's
    } rows[] = {
        {"960 x 540 asking", VideoPixelFormat_I420, 960, 540, true, 1, true},
        {"width not a multiple of 8", VideoPixelFormat_I420, 962, 540, true, 1, false},
        {"over 960 x 540 pixels", VideoPixelFormat_I420, 1280, 720, true, 1, false},
        {"another format", VideoPixelFormat_YV12, 960, 540, true, 1, false},
        {"not asking", VideoPixelFormat_I420, 960, 540, false, 1, false},
        {"not asking, another format", VideoPixelFormat_YUY2, 64, 48, false, 1, false},
        {"the scaler unusable", VideoPixelFormat_I420, 960, 540, true, 0, false},
        {"memory short of its picture", VideoPixelFormat_I420, 960, 540, true, 1, false, 960 * 540},
    };
    // The limits at work: 962 leaves 2 over a multiple of 8; 1280 x 720 is 921600 pixels against
    // 518400 for 960 x 540; the last row gives 518400 bytes, the luma plane alone, where I420
    // needs 777600.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vpp_log log;
        // Gives the row's answer to the one state query and, with nullopt, leaves other steps to
        // the recording library.
        log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
            if (s.kind != op::get || s.id != kCubicState) return std::nullopt;
            *static_cast<int32_t*>(s.value) = row.usable;
            return 0;
        };
        rig<recorded<CVideoDirectionalCubicConverter>> r(
            recorded_node<CVideoDirectionalCubicConverter>(&log));
        const auto frame = frame_of({.format = row.format,
                                     .width = row.width,
                                     .height = row.height,
                                     .bytes = row.bytes,
                                     .timestamp = 4},
                                    row.request ? request_doubling : std::function<void(IContainer*)>{});
        IContainer* out = r.deliver(frame.get());
        ASSERT_NE(out, nullptr);
        if (!row.doubled) {
            EXPECT_EQ(out, frame.get());
            EXPECT_EQ(marked(out, VFKEY_DOUBLING_REQUEST), row.request) << "the request stays";
            continue;
        }
        EXPECT_EQ(GetVideoFrameSize(out).width, 1920u);
        EXPECT_EQ(GetVideoFrameSize(out).height, 1080u);
        // Luma takes 2073600 bytes and the two chroma planes half as much again, 3110400 in all,
        // with no row padding.
        EXPECT_EQ(GetVideoFrameDataSize(out), 1920u * 1080 * 3 / 2);
        EXPECT_EQ(GetVideoFrameTimestamp(out), 4u) << "the input's items";
        uint32_t ignored = 0;
        // The items copied from the input must leave out these two: a rectangle in 960 x 540
        // coordinates would cover a quarter of the new picture, and the request has been met.
        EXPECT_NE(out->GetBlobSize(VFKEY_VALID_RECT, &ignored), CORVANE_OK);
        EXPECT_NE(out->GetBool(VFKEY_DOUBLING_REQUEST, reinterpret_cast<uint8_t*>(&ignored)), CORVANE_OK);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].method, ns_vpp::krv_vpp_method::directional_cubic);
        EXPECT_EQ(log.calls[0].in.stride[0], 960);
        EXPECT_EQ(log.calls[0].out.stride[0], 1920);
    }
    rig<CVideoDirectionalCubicConverter> r;
    EXPECT_EQ(r.node->Deliver(nullptr), CORVANE_E_INVALIDARG);
}

TEST(directional_cubic_converter, doubles_on_the_real_library_where_it_is_usable) {
    rig<CVideoDirectionalCubicConverter> r;
    int usable = 0;
    if (!r.node->GetDirectionalCubicState(&usable) || usable == 0)
        GTEST_SKIP() << "the library reports its directional cubic scaler unusable on this machine";
    const auto frame = frame_of({.width = 960, .height = 540, .rect = {0, 0, 960, 540}}, request_doubling);
    IContainer* out = r.deliver(frame.get());
    ASSERT_NE(out, frame.get());
    EXPECT_EQ(GetVideoFrameSize(out).width, 1920u);
    // Byte 1000 lies in the first luma row, which is 1920 bytes long.
    EXPECT_EQ(GetVideoFrameData(out)[1000], 0x80) << "a flat picture stays flat";
}

TEST(directional_cubic_converter, answers_the_acceleration_query_of_its_output) {
    const auto node = make_object<CVideoDirectionalCubicConverter>();
    CTvnPtr<IVideoAccelInput> accel;
    ASSERT_EQ(accel.Query(static_cast<IVideoInput*>(node.get()), IID_IVideoAccelInput), CORVANE_OK);
    // The mode starts at 9, which neither answer uses, so the 1 read without a sink must have been
    // written by the call. Once a sink is connected the node passes on the sink's own mode and
    // device.
    uint32_t mode = 9, device[2] = {0, 0};
    EXPECT_EQ(accel->QueryAccelSupport(&mode, device), CORVANE_OK);
    EXPECT_EQ(mode, 1u) << "nothing connected";
    const auto sink = test_node::make();
    sink->answers_accel = true;
    sink->accel_mode = 3;
    sink->accel_device[0] = 7;
    node->Connect(sink.get());
    EXPECT_EQ(accel->QueryAccelSupport(&mode, device), CORVANE_OK);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(device[0], 7u);
    // Created through the helper's Init on the global context, it hands out ITvnUnknown.
    void* other = nullptr;
    EXPECT_EQ(node->QueryInterface(IID_IVideoFaceBeautifier, &other), CORVANE_E_NOINTERFACE);
}

// --- the face-aware filters -----------------------------------------------------------------

TEST(face_beautifier, passes_frames_unchanged_until_the_library_takes_a_level) {
    rig<CVideoFaceBeautifier> r;
    // The refusal of 1.5 shows when a frame comes, not here. The YUY2 frame coming back as the
    // same object shows that the level is tried before the format conversion.
    r.node->SetLevel(1.5);
    for (const uint32_t format : {VideoPixelFormat_I420, VideoPixelFormat_YUY2}) {
        SCOPED_TRACE(format);
        const auto frame = frame_of({.format = format, .width = 64, .height = 48});
        EXPECT_EQ(r.deliver(frame.get()), frame.get()) << "refused: not even converted";
        EXPECT_EQ(r.deliver(frame.get()), frame.get()) << "tried again, refused again";
    }
    // An accepted level replaces the refused one on the same node, so the earlier refusals leave
    // nothing behind that blocks it.
    r.node->SetLevel(0.5);
    const auto yuy2 =
        frame_of({.format = VideoPixelFormat_YUY2, .width = 320, .height = 240, .timestamp = 6});
    IContainer* out = r.deliver(yuy2.get());
    ASSERT_NE(out, yuy2.get());
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t{VideoPixelFormat_I420});
    EXPECT_TRUE(marked(out, VFKEY_BEAUTIFIED));
    EXPECT_EQ(GetVideoFrameTimestamp(out), 6u);
    EXPECT_EQ(GetVideoFrameSize(out).width, 320u);
    EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
    // The library does not beautify pictures under 180 pixels a side: the converted picture
    // goes on, unmarked.
    const auto small = frame_of({.format = VideoPixelFormat_YUY2, .width = 64, .height = 48});
    out = r.deliver(small.get());
    ASSERT_NE(out, small.get());
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t{VideoPixelFormat_I420});
    EXPECT_FALSE(marked(out, VFKEY_BEAUTIFIED));
    // Frames that fail validation return an error instead of being forwarded, unlike frames that
    // meet a refused level.
    EXPECT_EQ(r.node->Deliver(frame_of({.rotation = 45}).get()), CORVANE_E_INVALIDARG);
    EXPECT_EQ(r.node->Deliver(nullptr), CORVANE_E_INVALIDARG);
}

// A face record of `bytes` bytes attached to the frame.
std::function<void(IContainer*)> attach_face(uint32_t bytes) {
    // The size is captured by value because the function runs later, while the picture is made.
    // The local holder ends with the call, so the frame's key is what keeps the record alive.
    return [bytes](IContainer* frame) {
        uint8_t* data = nullptr;
        const auto record = AllocateBufferOfLength(plain_allocator().get(), bytes, &data);
        std::memset(data, 0x5A, bytes);
        frame->SetUnknown(VFKEY_FACE_RECORD, record.get());
    };
}

TEST(face_aware_filters, hand_the_library_only_a_face_record_of_exactly_1004_bytes) {
    const struct {
        uint32_t bytes;
        bool passed;
    } rows[] = {{0, false}, {1000, false}, {1004, true}, {1008, false}};
    // Zero bytes stands for no record at all: the frame then gets no extra keys. One frame serves
    // both nodes.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        const auto frame =
            frame_of({.width = 64, .height = 48}, row.bytes ? attach_face(row.bytes) : nullptr);
        vpp_log beautify, light;
        // What the library finds as the picture's face record while it processes.
        std::vector<uint8_t> seen;
        for (vpp_log* log : {&beautify, &light}) {
            log->hook = [&seen](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
                // Side information is looked at while the library processes, and the record is
                // copied out at that moment; a step without it leaves seen empty.
                if (s.kind != op::process || s.in->side_info == nullptr) return std::nullopt;
                const auto* info = static_cast<const ns_vpp::krvVppSideInfo*>(s.in->side_info);
                EXPECT_EQ(s.in->side_info_size, ns_vpp::kKrvSideInfoTag);
                const auto* record = static_cast<const uint8_t*>(info->roi);
                if (record != nullptr) seen.assign(record, record + sizeof(FaceRecord));
                return std::nullopt;
            };
        }
        rig<recorded<CVideoFaceBeautifier>> b(recorded_node<CVideoFaceBeautifier>(&beautify));
        rig<recorded<CVideoLightAdaption>> l(recorded_node<CVideoLightAdaption>(&light));
        for (vpp_log* log : {&beautify, &light}) {
            // Both hooks write to the same vector, so the first node's bytes must go before the
            // second node delivers.
            seen.clear();
            IContainer* out = log == &beautify ? b.deliver(frame.get()) : l.deliver(frame.get());
            ASSERT_NE(out, nullptr);
            // Marked in every row: a record of the wrong size is withheld, but the picture is
            // still processed.
            EXPECT_TRUE(marked(out, log == &beautify ? VFKEY_BEAUTIFIED : VFKEY_LIGHT_ADAPTED));
            ASSERT_EQ(log->calls.size(), 1u);
            EXPECT_EQ(!log->calls[0].inSide.empty(), row.passed);
            ASSERT_EQ(seen.size(), row.passed ? sizeof(FaceRecord) : 0u);
            if (row.passed) {
                EXPECT_EQ(seen, std::vector<uint8_t>(sizeof(FaceRecord), 0x5A)) << "the attached bytes";
            }
        }
    }
}

TEST(light_adaption, pads_its_output_to_32_by_16_and_marks_the_picture) {
    const struct {
        uint32_t width, height;
        TvnRect rect;
        uint32_t outWidth, outHeight;
    } rows[] = {
        {1280, 720, {}, 1280, 720}, {642, 362, {}, 672, 368}, {700, 400, {10, 20, 642, 362}, 672, 368}};
    // Padding rounds 642 up to 21 x 32 = 672 and 362 to 23 x 16 = 368. In the third row the
    // rectangle is what gets rounded; the 700 x 400 frame around it would have given 704 x 400.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        vpp_log log;
        rig<recorded<CVideoLightAdaption>> r(recorded_node<CVideoLightAdaption>(&log));
        const auto frame = frame_of({.width = row.width, .height = row.height, .rect = row.rect});
        IContainer* out = r.deliver(frame.get());
        ASSERT_NE(out, frame.get());
        EXPECT_EQ(GetVideoFrameSize(out).width, row.outWidth);
        EXPECT_EQ(GetVideoFrameSize(out).height, row.outHeight);
        const TvnRect valid = GetVideoFrameValidRect(out);
        EXPECT_EQ(valid.x, 0);
        EXPECT_EQ(valid.y, 0);
        // A width or height of 0 in the row's rectangle stands for the whole frame. The valid
        // rectangle keeps the size before padding and moves to 0, 0, from 10, 20 in the third row.
        EXPECT_EQ(valid.width, row.rect.width ? row.rect.width : int32_t(row.width));
        EXPECT_EQ(valid.height, row.rect.height ? row.rect.height : int32_t(row.height));
        EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
        EXPECT_TRUE(marked(out, VFKEY_LIGHT_ADAPTED));
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].out.stride[0], int32_t(row.outWidth)) << "luma rows at the padded width";
    }

    // On the real library a flat picture comes out processed at its size.
    rig<CVideoLightAdaption> real;
    const auto frame = frame_of({.width = 1280, .height = 720});
    IContainer* out = real.deliver(frame.get());
    ASSERT_NE(out, frame.get());
    EXPECT_TRUE(marked(out, VFKEY_LIGHT_ADAPTED));
    EXPECT_EQ(GetVideoFrameSize(out).width, 1280u);
}

TEST(light_adaption, a_refused_setting_stays_waiting_and_stops_the_frames) {
    // Both settings wait in the node, automatic first. Refusing automatic keeps strength from
    // being tried (0 sets); refusing strength lets automatic through and counts 2 sets of strength
    // in two frames.
    for (const uint32_t refused : {kLightAutomatic, kLightStrength}) {
        SCOPED_TRACE(refused);
        vpp_log log;
        log.refuseParam = refused;
        rig<recorded<CVideoLightAdaption>> r(recorded_node<CVideoLightAdaption>(&log));
        r.node->SetAutomatic(0x101);
        r.node->SetStrength(0.25);
        const auto frame = frame_of({.width = 64, .height = 48});
        EXPECT_EQ(r.deliver(frame.get()), frame.get());
        EXPECT_EQ(r.deliver(frame.get()), frame.get());
        EXPECT_EQ(sets(log, refused), 2u) << "tried on every frame";
        EXPECT_EQ(sets(log, kLightStrength), refused == kLightAutomatic ? 0u : 2u)
            << "the first refusal stops the rest";
        EXPECT_TRUE(log.calls.empty());
        // From here the third frame sets the waiting value and is processed; the fourth finds
        // nothing waiting, so the count stops at 3.
        log.refuseParam = 0;
        IContainer* out = r.deliver(frame.get());
        EXPECT_TRUE(marked(out, VFKEY_LIGHT_ADAPTED));
        r.deliver(frame.get());
        EXPECT_EQ(sets(log, refused), 3u) << "taken once, not set again";
        // The automatic byte is the low 8 bits.
        for (const auto& p : log.params) {
            if (p.id == kLightAutomatic) {
                EXPECT_EQ(p.value & 0xFF, 1);
            }
        }
    }
}

TEST(temporal_denoise, passes_its_settings_once_and_marks_only_what_it_denoised) {
    vpp_log log;
    std::vector<int32_t> passed;
    int32_t decision = 1;
    log.hook = [&](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.kind == op::set && s.id == kDenoiseParams) {
            // The hook sees a refused set too, so the test can read what it carried: 7, 40 and
            // 0x101 cut to 1.
            const auto* words = static_cast<const int32_t*>(s.value);
            passed.assign(words, words + 3);
        }
        // The argument is a pointer to a pointer to the answer word, so the decision is written
        // through two levels. The hook reads the variable at call time, which lets the test change
        // the answer between frames.
        if (s.kind == op::control && s.id == kDenoiseDecision) {
            **static_cast<int32_t**>(s.argument) = decision;
            return 0;
        }
        return std::nullopt;
    };
    rig<recorded<CVideoTemporalDenoise>> r(recorded_node<CVideoTemporalDenoise>(&log));
    EXPECT_EQ(r.node->SetParams(nullptr), CORVANE_E_INVALIDARG);
    const TemporalDenoiseParams params{7, 40, 0x101};
    ASSERT_EQ(r.node->SetParams(&params), CORVANE_OK);
    // Light adaption keeps a refused setting and holds back its work; this node drops it after one
    // try and denoises anyway, so the second frame brings no further set.
    log.refuseParam = kDenoiseParams;
    const auto frame = frame_of({.width = 64, .height = 48});
    IContainer* out = r.deliver(frame.get());
    EXPECT_EQ(passed, (std::vector<int32_t>{7, 40, 1})) << "restart cut to its low 8 bits";
    EXPECT_TRUE(marked(out, VFKEY_DENOISED)) << "a refused setting does not stop the frame";
    r.deliver(frame.get());
    EXPECT_EQ(sets(log, kDenoiseParams), 1u) << "a refused setting is dropped";

    // The library's "no": the converted picture, in a new frame, without the marker.
    decision = 0;
    const auto yuy2 = frame_of({.format = VideoPixelFormat_YUY2, .width = 64, .height = 48});
    out = r.deliver(yuy2.get());
    ASSERT_NE(out, yuy2.get());
    EXPECT_EQ(GetVideoFrameFormat(out), uint32_t{VideoPixelFormat_I420});
    EXPECT_FALSE(marked(out, VFKEY_DENOISED));
    out = r.deliver(frame.get());
    ASSERT_NE(out, frame.get());
    // Two frames, one block of picture memory: a write through either would show in the other. The
    // YUY2 frame above needed a converted picture of its own.
    EXPECT_EQ(GetVideoFrameData(out), GetVideoFrameData(frame.get())) << "I420 is its own converted picture";
    EXPECT_FALSE(marked(out, VFKEY_DENOISED));
}

// The marker is left unchecked, since the real library decides for itself whether it denoised; a
// new frame with a valid picture is expected in both cases.
TEST(temporal_denoise, denoises_on_the_real_library) {
    rig<CVideoTemporalDenoise> r;
    const auto frame = frame_of({.width = 64, .height = 48});
    IContainer* out = r.deliver(frame.get());
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, frame.get());
    EXPECT_TRUE(IsValidVideoFrame(out, VideoFrameCheck_Memory));
}

}  // namespace
}  // namespace Corvane
