// The face detector nodes. The pipeline node runs the real library with the bright-square
// model (a white square on black is a face to it) and the recording library where the
// count it hands over matters; the effects module's detector runs over the agent's test
// module, which logs what reached it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "codec/vpp/fd_model_gen.h"
#include "codec/vpp/krv_face_detect.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/memory_buffer.h"
#include "source/video_face_detector.h"
#include "tests/source/background_frames.h"
#include "tests/source/ezu_module_rig.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace video_face_detector_test {

using namespace Corvane;
using miravon::test::frame_shape;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;

constexpr uint32_t kFaceDetectCount = 0x04000017;  // parameter 4 of face detection

// Pairs one node with a sink that receives what the node passes on. Construction already
// initialises and connects the node, so a test can deliver straight away. The checks inside are
// EXPECTs, so a failed setup is reported but does not stop the test.
template <class Node>
struct detector_rig {
    CTvnPtr<Node> node;
    CTvnPtr<test_node> sink = test_node::make();
    explicit detector_rig(CTvnPtr<Node> n) : node(std::move(n)) {
        sink->keep_frames = true;
        EXPECT_TRUE(node->Init(plain_allocator().get()));
        EXPECT_EQ(node->Connect(sink.get()), CORVANE_OK);
    }
    // Returns the frame this one call sent to the sink, or null if nothing arrived. Comparing the
    // sink's count before and after keeps a frame from an earlier delivery from being taken for
    // the new one.
    IContainer* deliver(IContainer* frame, int32_t result = CORVANE_OK) {
        const size_t before = sink->received().size();
        EXPECT_EQ(node->Deliver(frame), result);
        const auto r = sink->received();
        return r.size() > before ? r.back().frame : nullptr;
    }
};

// The record attached to a frame; empty for none.
std::vector<uint8_t> record_of(IContainer* frame) {
    void* object = nullptr;
    if (frame->GetUnknown(VFKEY_FACE_RECORD, IID_IMemoryBuffer, &object) != CORVANE_OK || object == nullptr)
        return {};
    const CTvnPtr<IMemoryBuffer> buffer(static_cast<IMemoryBuffer*>(object));
    uint8_t* data = nullptr;
    uint32_t length = 0;
    buffer->GetData(&data);
    buffer->GetLength(&length);
    // The bytes are copied out, so the result stays usable after the buffer and the frame are
    // gone.
    return std::vector<uint8_t>(data, data + length);
}

// The count lives in the global context and is shared by the nodes of the whole process, so a
// detector left alive by one test would shift the numbers another one expects.
int32_t detectors() {
    return CGlobalContext::Instance().FaceDetectorCount().load();
}

// A black 1280 x 720 BGRA32 frame with a white square of 160 at (320, 160).
CTvnPtr<IContainer> square_frame(uint32_t format = VideoPixelFormat_BGRA32, uint32_t rotation = 0) {
    frame_shape s{.format = format, .width = 1280, .height = 720, .rotation = rotation, .fill = 0};
    s.repeated = false;
    // The square is drawn by a hook on the raw pixels, with rows packed at 1280 * 4 bytes. Its
    // first byte is at (160 * 1280 + 320) * 4 = 820480. The arithmetic fits 32-bit formats only;
    // 0xFF in all four bytes is white in BGRA and RGBA alike.
    s.before_lock = [](IContainer* frame) {
        uint8_t* data = GetVideoFrameData(frame);
        for (uint32_t y = 160; y < 320; ++y)
            std::memset(data + (size_t{y} * 1280 + 320) * 4, 0xFF, 160 * 4);
    };
    return make_picture(s);
}

TEST(video_face_detector, attaches_the_librarys_record_of_the_white_square) {
    fd_model_gen::scoped_model_file model(fd_model_gen::BrightSquare());
    ASSERT_TRUE(model.ok());
    {
        // The inner block ends the rig's life, and the node's with it, before the count is read
        // again at the end of the test.
        detector_rig<CVideoFaceDetector> r(make_object<CVideoFaceDetector>());
        const auto in = square_frame();
        IContainer* out = r.deliver(in.get());
        ASSERT_NE(out, nullptr);
        // The record travels on a different container than the input, while the pixel pointer
        // compared further down is the same: the node wraps the picture and does not copy it.
        ASSERT_NE(out, in.get());
        const std::vector<uint8_t> record = record_of(out);
        // This has to be an ASSERT, because the memcpy below reads a whole krvFdResult out of the
        // vector.
        ASSERT_EQ(record.size(), 1004u);
        ns_vpp::krvFdResult result;
        std::memcpy(&result, record.data(), sizeof result);
        ASSERT_GE(result.count, 1);
        const ns_vpp::krvFdFaceBox& box = result.faces[0];
        // Box corners are fractions of the picture, not pixels: the square gives 0.25, 0.222,
        // 0.375 and 0.444. The tolerance of 0.02 is about 26 pixels across and 14 down.
        EXPECT_NEAR(box.x1, 320.0f / 1280, 0.02f);
        EXPECT_NEAR(box.y1, 160.0f / 720, 0.02f);
        EXPECT_NEAR(box.x2, 480.0f / 1280, 0.02f);
        EXPECT_NEAR(box.y2, 320.0f / 720, 0.02f);
        EXPECT_EQ(GetVideoFrameData(out), GetVideoFrameData(in.get())) << "the pixels are the input's";
        EXPECT_EQ(detectors(), 1);
    }
    EXPECT_EQ(detectors(), 0) << "a node that goes stops counting";
}

// Two different outcomes: an unsupported format still goes downstream as the very same container,
// while a rotation of 45 is refused with an error and nothing reaches the sink.
TEST(video_face_detector, frames_without_a_detection_pass_without_a_record) {
    fd_model_gen::scoped_model_file model(fd_model_gen::BrightSquare());
    detector_rig<CVideoFaceDetector> r(make_object<CVideoFaceDetector>());
    const auto rgba = square_frame(VideoPixelFormat_RGBA32);
    IContainer* out = r.deliver(rgba.get());
    EXPECT_EQ(out, rgba.get()) << "RGBA32";
    EXPECT_TRUE(record_of(out).empty());
    EXPECT_EQ(r.deliver(square_frame(VideoPixelFormat_BGRA32, 45).get(), CORVANE_E_INVALIDARG), nullptr);
}

// A library that finds a record in every picture.
void answer_every_detection(vpp_log* log) {
    // Only the get step is answered; for other steps the hook returns nullopt and so gives no
    // result of its own. Filling the record with 0x33 gives tests a value they can recognise
    // without a model file.
    log->hook = [](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        if (s.kind != vpp_log::op::get) return std::nullopt;
        std::memset(s.value, 0x33, sizeof(FaceRecord));
        return 0;
    };
}

TEST(video_face_detector, a_24_bit_frame_short_of_its_padded_rows_is_not_read) {
    // The log is declared before the rig so that it outlives the node, which holds a pointer to
    // it.
    vpp_log log;
    answer_every_detection(&log);
    detector_rig<recorded<CVideoFaceDetector>> r(make_object<recorded<CVideoFaceDetector>>(&log));
    // 30 x 48 BGR24 rows are 92 bytes apart: 90 a row is short by the padding.
    for (const uint32_t bytes : {30u * 48 * 3, 92u * 47 + 90}) {
        SCOPED_TRACE(bytes);
        // Both passes share one node and one log, so the calls of the pass before have to go
        // first.
        log.calls.clear();
        const auto frame = make_picture(
            {.format = VideoPixelFormat_BGR24, .width = 30, .height = 48, .bytes = bytes, .repeated = false});
        IContainer* out = r.deliver(frame.get());
        // The last row needs its 90 bytes of pixels but not the 2 of padding. So 92 * 47 + 90 =
        // 4414 bytes are enough, while the 30 * 48 * 3 = 4320 of tightly packed rows are not.
        const bool readable = bytes == 92u * 47 + 90;
        EXPECT_EQ(log.calls.size(), readable ? 1u : 0u);
        EXPECT_EQ(record_of(out).size(), readable ? 1004u : 0u);
    }
}

TEST(video_face_detector, without_a_model_file_frames_pass_without_a_record) {
    // The guard puts the setting back afterwards.
    fd_model_gen::scoped_model_file guard(std::vector<uint8_t>{});
    // This must come after the guard, which would otherwise set the variable over it, and before
    // the node runs. The last argument of 1 makes setenv replace the value already there.
    setenv(ns_vpp::kKrvFdModelEnv, "/nonexistent/fd-model", 1);
    detector_rig<CVideoFaceDetector> r(make_object<CVideoFaceDetector>());
    const auto in = square_frame();
    EXPECT_EQ(r.deliver(in.get()), in.get());
}

TEST(video_face_detector, a_second_detector_leaves_the_first_ones_record_and_stops_counting) {
    vpp_log first, second;
    answer_every_detection(&first);
    answer_every_detection(&second);
    detector_rig<recorded<CVideoFaceDetector>> a(make_object<recorded<CVideoFaceDetector>>(&first));
    detector_rig<recorded<CVideoFaceDetector>> b(make_object<recorded<CVideoFaceDetector>>(&second));
    // b runs alone first, so it counts itself; then it stands behind a.
    IContainer* alone = b.deliver(make_picture({.repeated = false}).get());
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(record_of(alone).size(), 1004u);
    EXPECT_EQ(detectors(), 1);
    // Once a feeds b, a's own sink gets nothing more. That is why the frames below go to the node
    // directly and are read from b's sink, not through deliver.
    a.node->Disconnect();
    ASSERT_EQ(a.node->Connect(b.node.get()), CORVANE_OK);

    const auto in = make_picture({.repeated = false});
    a.node->Deliver(in.get());
    const auto seen = b.sink->received();
    IContainer* out = seen.back().frame;
    // Both logs answer with the same 0x33 bytes, so this only shows that a record arrived intact.
    // That b did not run again follows from its call count, still 1 from the run on its own.
    EXPECT_EQ(record_of(out), std::vector<uint8_t>(1004, 0x33));
    EXPECT_EQ(second.calls.size(), 1u) << "the second ran no detection";
    EXPECT_EQ(detectors(), 1) << "one active detector";
    EXPECT_TRUE(a.node->IsRegistered());
    EXPECT_FALSE(b.node->IsRegistered());

    // The count goes to the library with every detection.
    std::vector<int32_t> counts;
    for (const auto& p : first.params)
        if (p.id == kFaceDetectCount) counts.push_back(p.value);
    // When a registers, b is still counted from its solo run, so the first detection carries 2.
    // The frame then reaches b with a record on it, b steps down, and the next detection carries
    // 1.
    EXPECT_EQ(counts, std::vector<int32_t>{2}) << "a registered while b still counted";
    a.node->Deliver(in.get());
    // The log keeps its parameters across deliveries, so the list is rebuilt from the start and
    // holds both values.
    counts.clear();
    for (const auto& p : first.params)
        if (p.id == kFaceDetectCount) counts.push_back(p.value);
    EXPECT_EQ(counts, (std::vector<int32_t>{2, 1}));
    // b's rig is declared later and so destroyed first; a lets go of it before that happens.
    a.node->Disconnect();
}

// --- the effects module's detector ----------------------------------------------------------

using miravon::test::kEzuSetInputs;

class frame_face_detector_ezu : public miravon::test::ezu_module_rig {
protected:
    CTvnPtr<IFrameFaceDetector> Make() {
        IFrameFaceDetector* made = nullptr;
        EXPECT_EQ(CFrameFaceDetector_EZU::Create(&made), CORVANE_OK);
        return CTvnPtr<IFrameFaceDetector>(made);
    }
    // Exactly one 64 x 48 picture at 4 bytes a pixel, 12288 bytes, so the tests can pass its size
    // as the length or fall one byte short of it.
    std::vector<uint8_t> picture_ = std::vector<uint8_t>(64 * 48 * 4, 0x40);
    // Status and detail start at 0xEE so that a value the detector never wrote stands out.
    uint32_t result_ = 0, status_ = 0xEE, detail_ = 0xEE;
    int32_t rotation_ = 0;
};

TEST_F(frame_face_detector_ezu, refuses_bad_arguments_before_the_module) {
    const auto detector = Make();
    const FaceDetectPicture bgra{VideoPixelFormat_BGRA32, 0, 64, 48};
    const FaceDetectPicture i420{VideoPixelFormat_I420, 0, 64, 48};
    const FaceDetectPicture bgr{VideoPixelFormat_BGR24, 0, 30, 48};
    const FaceDetectPicture rgba{VideoPixelFormat_RGBA32, 0, 64, 48};
    const FaceDetectRect whole{0, 0, 64, 48};
    const int32_t turned = 45;
    const int made = ezu_->objects_made;
    // The sizes sit just past the limits where they can: 12287 bytes for a picture of 12288, 3072
    // for an I420 one that needs 64 * 48 * 3 / 2 = 4608, and a rectangle from 40 that is 32 wide
    // and ends at 72 in a width of 64. RGBA32 is well formed but unsupported, hence E_FAIL and not
    // E_INVALIDARG.
    const struct {
        const char* name;
        const uint8_t* data;
        uint32_t length;
        const FaceDetectPicture* picture;
        FaceDetectRect rect;
        const int32_t* rotation;
        int32_t result;
    } rows[] = {
        {"no picture", nullptr, 100, &bgra, whole, &rotation_, CORVANE_E_INVALIDARG},
        {"length 0", picture_.data(), 0, &bgra, whole, &rotation_, CORVANE_E_INVALIDARG},
        {"1 pixel wide",
         picture_.data(),
         64 * 48 * 4,
         &bgra,
         {0, 0, 1, 48},
         &rotation_,
         CORVANE_E_INVALIDARG},
        {"1 pixel high",
         picture_.data(),
         64 * 48 * 4,
         &bgra,
         {0, 0, 64, 1},
         &rotation_,
         CORVANE_E_INVALIDARG},
        {"rotation 45", picture_.data(), 64 * 48 * 4, &bgra, whole, &turned, CORVANE_E_INVALIDARG},
        {"shorter than the picture", picture_.data(), 64 * 48 * 4 - 1, &bgra, whole, &rotation_,
         CORVANE_E_INVALIDARG},
        {"I420 short", picture_.data(), 64 * 48, &i420, whole, &rotation_, CORVANE_E_INVALIDARG},
        {"24-bit rows without their padding",
         picture_.data(),
         30 * 48 * 3,
         &bgr,
         {0, 0, 30, 48},
         &rotation_,
         CORVANE_E_INVALIDARG},
        {"rectangle outside the picture",
         picture_.data(),
         64 * 48 * 4,
         &bgra,
         {40, 0, 32, 48},
         &rotation_,
         CORVANE_E_INVALIDARG},
        {"RGBA32", picture_.data(), 64 * 48 * 4, &rgba, whole, &rotation_, CORVANE_E_FAIL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The call counter starts over for each row, while the number of objects is compared with
        // the one taken after Make, so an object opened by any row would show.
        ezu_->calls = 0;
        EXPECT_EQ(detector->Detect(row.data, row.length, row.picture, &row.rect, row.rotation, &result_,
                                   &status_, &detail_),
                  row.result);
        EXPECT_EQ(ezu_->calls, 0) << "the module was not touched";
        EXPECT_EQ(ezu_->objects_made, made);
    }
}

TEST_F(frame_face_detector_ezu, hands_the_module_the_rectangle_at_even_size_and_opens_once) {
    const int made = ezu_->objects_made;
    const auto detector = Make();
    EXPECT_EQ(ezu_->objects_made, made) << "nothing opens before the first detection";
    // Four different bytes, so a result that was cut short or reordered on its way back would not
    // match.
    ezu_->program.detection = 0x01020304;
    const FaceDetectPicture bgra{VideoPixelFormat_BGRA32, 0, 64, 48};
    // An odd size on purpose: 5 x 5 has to reach the module as 4 x 4, rounded down, with the
    // origin left at (4, 2).
    const FaceDetectRect rect{4, 2, 5, 5};
    for (int i = 0; i < 2; ++i) {
        ezu_->calls = 0;
        ASSERT_EQ(detector->Detect(picture_.data(), uint32_t(picture_.size()), &bgra, &rect, &rotation_,
                                   &result_, &status_, &detail_),
                  CORVANE_OK);
        const fake_ezu_call* inputs = Nth(kEzuSetInputs, 1, 0);
        ASSERT_NE(inputs, nullptr);
        EZUPicture sent;
        // The recorded input is a descriptor with the picture directly behind it, so the picture
        // is copied out from that offset.
        std::memcpy(&sent, inputs->record + sizeof(EZUInputDesc), sizeof sent);
        EXPECT_EQ(sent.width, 4u);
        EXPECT_EQ(sent.height, 4u);
        // Row 2, column 4 of a 64-pixel row is (2 * 64 + 4) * 4 = 528 bytes in. Comparing pointers
        // also shows that the module gets the caller's own buffer, not a copy.
        EXPECT_EQ(sent.plane[0], picture_.data() + (2 * 64 + 4) * 4) << "the rectangle's origin";
        EXPECT_EQ(result_, 0x01020304u);
        EXPECT_EQ(status_, uint32_t{CEzuProcess_FD::Status_Success});
    }
    EXPECT_EQ(ezu_->objects_made, made + 1) << "opened on the first detection, once";
}

TEST_F(frame_face_detector_ezu, a_failed_detection_comes_back_with_the_adapters_status) {
    const auto detector = Make();
    ezu_->program.answers[0] = {7, 0, 13, 0};  // Process refuses with 13
    ezu_->program.detail = 0x55;
    const FaceDetectPicture bgra{VideoPixelFormat_BGRA32, 0, 64, 48};
    const FaceDetectRect rect{0, 0, 64, 48};
    // The return value is the general E_FAIL and does not carry the module's 13; what went wrong
    // is told by the status and the detail, which are filled in on failure too.
    EXPECT_EQ(detector->Detect(picture_.data(), uint32_t(picture_.size()), &bgra, &rect, &rotation_, &result_,
                               &status_, &detail_),
              CORVANE_E_FAIL);
    EXPECT_EQ(status_, uint32_t{CEzuProcess_FD::Status_Failed});
    EXPECT_EQ(detail_, 0x55u);
}

}  // namespace
