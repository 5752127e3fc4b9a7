// The media player node's GPU pictures over the Direct3D-11-shaped layer: a shared NV12
// texture of another device goes on as a GPU frame to a sink that takes GPU frames on the
// picture's adapter, and is read back into memory for any other sink. The pictures are
// checked byte for byte against the texture's contents, read back through a helper of the
// test's own.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "draw_d3d11_support.h"
#include "os/module.h"
#include "source/content.h"
#include "source/d3d11_shared_handle_helper.h"
#include "source/dynamic_loaders.h"
#include "source/ezu_media_player.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/windows/video_accel_frame.h"
#include "tests/source/fake_plugins.h"

using namespace Corvane;
using namespace Corvane::test;

namespace ezu_media_player_d3d11_test {

// Resolves a module name against the directory in MIRAVON_FAKE_PLUGINS, so "ezuagent.so" is opened
// from there. It serves both as the loader given to SetTrustedModuleLoader and as the fixture's
// direct way to the module's symbols.
std::unique_ptr<os::module> LoadPlugin(const char* fileName) {
    return os::module::load(std::string(MIRAVON_FAKE_PLUGINS) + "/" + fileName);
}

// Ignores every event: the tests judge the player only by the frames that reach the sink.
class silent_listener final : public IMediaPlayerListener {
public:
    void OnVideoSize(uint32_t, uint32_t) override {}
    void OnPlayerEvent3(uint32_t, uint32_t) override {}
    void OnPlayerEvent6() override {}
    void OnPlayerEvent1(uint32_t) override {}
    void OnPlayerEvent5(uint32_t) override {}
    void OnPlayerEvent7(uint32_t) override {}
    void OnPlayerEvent10() override {}
    void OnPlayerEvent11() override {}
    void OnPlayerNotify(uint32_t, uint32_t) override {}
};

// Keeps what it is handed and answers the GPU-frame query as the test sets it.
class accel_sink final : public CTvnUnknown, public IVideoInput, public IVideoAccelInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        std::lock_guard<std::mutex> hold(lock_);
        // The frame is kept past this call, so the sink takes a reference of its own.
        frame->AddRef();
        frames_.emplace_back(frame);
        return CORVANE_OK;
    }
    // Answers from mode_ and device_, which a test sets before it sends a picture. The adapter id
    // travels as two unsigned words, low first, the high one cast with its bits unchanged.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override {
        *mode = mode_;
        device[0] = device_.low;
        device[1] = static_cast<uint32_t>(device_.high);
        return CORVANE_OK;
    }
    // Hands over the kept frames and leaves the list empty, so each call returns only what arrived
    // since the one before.
    std::vector<CTvnPtr<IContainer>> Take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(frames_, {});
    }

    uint32_t mode_ = 0;
    g::luid device_;

private:
    std::mutex lock_;
    std::vector<CTvnPtr<IContainer>> frames_;
};

// Each interface is a separate base with its own address, so the cast must pick the matching one
// before the pointer goes out as void.
int32_t accel_sink::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Tightly packed NV12 bytes, repeatable for a given seed: 64x32 gives 3072, that is 2048 of luma
// and 1024 of chroma. The state wraps at 32 bits, and its top byte is used because the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> Nv12Pattern(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> bytes(size_t(w) * h * 3 / 2);
    uint32_t state = seed * 2654435761u + 7;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    return bytes;
}

class ezu_media_player_gpu : public D3d11Test {
protected:
    void SetUp() override {
        D3d11Test::SetUp();
        // A skip in the base only returns from the base's SetUp, so it has to be checked here
        // before going on.
        if (IsSkipped()) return;
        // Installed before the content is initialised and the player made, so that modules they
        // load through it come from the fake directory.
        SetTrustedModuleLoader(&LoadPlugin);
        probe_ = LoadPlugin("ezuagent.so");
        if (probe_ == nullptr) GTEST_SKIP() << "the test module ezuagent.so is not built";
        send_ = reinterpret_cast<fake_ezu_player_send_fn>(probe_->symbol("fake_ezu_player_send"));
        auto* state = static_cast<fake_ezu_state*>(probe_->symbol("fake_ezu"));
        ASSERT_NE(send_, nullptr);
        ASSERT_NE(state, nullptr);
        // The module's state is a global that can outlive one test, so each test starts from an
        // empty program.
        state->program = {};
        RegisterAccelFrameAllocatorMaker(true);
        ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
        IMediaPlayer* made = nullptr;
        ASSERT_EQ(GetContent(0)->CreateEzuMediaPlayer(&listener_, &made), CORVANE_OK);
        player_.reset(made);
        producer_ = MakeProducer();
        ASSERT_NE(producer_, nullptr);
        sink_ = new accel_sink();
        // The fixture's own reference, given back in TearDown; it keeps sink_ valid whatever the
        // player holds.
        sink_->AddRef();
        ASSERT_EQ(player_->Connect(sink_), CORVANE_OK);
        ID3d11SharedHandleHelper* reader = nullptr;
        ASSERT_EQ(CreateD3d11SharedHandleHelperDefault(&reader), CORVANE_OK);
        reader_.reset(reader);
    }
    // Runs after a skipped or failed SetUp too, hence the null checks; send_ is still null if the
    // module never loaded, and Uninit is then left out. The player goes before the content that
    // made it.
    void TearDown() override {
        player_.reset();
        reader_.reset();
        if (sink_ != nullptr) sink_->Release();
        if (send_ != nullptr) GetContent(0)->Uninit();
        RegisterAccelFrameAllocatorMaker(false);
        SetTrustedModuleLoader(nullptr);
        D3d11Test::TearDown();
    }

    // Hands the player's frame callback a shared NV12 texture of the producer, on `adapter`.
    std::shared_ptr<g::texture2d> Send(const std::vector<uint8_t>& nv12, uint32_t w, uint32_t h,
                                       const g::luid& adapter) {
        // The producer device is the same for every picture; `adapter` only fills the record, so a
        // test can name whichever adapter it likes. The tests drop the returned pointer at once,
        // so a later read-back does not lean on it.
        std::shared_ptr<g::texture2d> texture = SharedTexture(*producer_, g::format::nv12, w, h, nv12, w);
        EZUPlayerVideoFrame record{};
        record.texture.handle = texture->shared_handle();
        record.texture.adapterLow = adapter.low;
        record.texture.adapterHigh = static_cast<uint32_t>(adapter.high);
        record.width = w;
        record.height = h;
        record.format = EZUPlayerFrame_SharedTexture;
        EXPECT_EQ(send_(EZUPlayerCallback_Frame, 0, &record, nullptr), 0);
        return texture;
    }
    // The NV12 bytes of a GPU frame's surface, read back by the test's own helper.
    std::vector<uint8_t> ReadBack(IContainer* frame, uint32_t w, uint32_t h) {
        // A frame without a surface gives handle 0. That and each failing step return an empty
        // vector, which cannot equal a pattern, so the caller's comparison fails.
        const uint64_t handle = reinterpret_cast<uint64_t>(GetVideoFrameAccelSurface(frame));
        std::shared_ptr<g::texture2d> staging;
        if (handle == 0 || reader_->CreateStagingTexture(10, int32_t(w), int32_t(h), &staging) != CORVANE_OK ||
            reader_->CopySharedTexture(handle, staging) != CORVANE_OK)
            return {};
        const uint8_t* data = nullptr;
        uint32_t pitch = 0;
        if (reader_->MapTexture(staging, &data, &pitch) != CORVANE_OK) return {};
        std::vector<uint8_t> out;
        // The mapped pitch may exceed the width, so rows are copied one by one, chroma rows
        // following the luma: 64x32 takes 48 rows of 64 bytes. The copy must finish before the
        // unmap ends the pointer's validity.
        for (uint32_t r = 0; r < h * 3 / 2; ++r) out.insert(out.end(), data + size_t(r) * pitch, data + size_t(r) * pitch + w);
        reader_->UnmapTexture(staging);
        return out;
    }

    silent_listener listener_;
    fake_ezu_player_send_fn send_ = nullptr;
    // Keeps the module loaded, and with it the code send_ points to.
    std::unique_ptr<os::module> probe_;
    Held<IMediaPlayer> player_;
    Held<ID3d11SharedHandleHelper> reader_;
    std::shared_ptr<g::device> producer_;
    accel_sink* sink_ = nullptr;
};

// The cases share one player and run in order, since the later rows test a change from the row
// before, such as 64x32 to 48x16. Only mode 3 with equal adapters expects a GPU frame; mode 1 on
// the picture's own adapter still expects memory.
TEST_F(ezu_media_player_gpu, pictures_take_the_gpu_or_the_memory_path_by_the_sinks_answer) {
    struct path_case {
        const char* name;
        uint32_t mode;
        g::luid sinkAdapter;
        g::luid pictureAdapter;
        bool gpu;
        uint32_t w, h;
    };
    const path_case cases[] = {
        {"GPU frames on the picture's adapter", 3, Gpu(1).id, Gpu(1).id, true, 64, 32},
        {"GPU frames on another adapter", 3, Gpu(2).id, Gpu(1).id, false, 64, 32},
        {"memory only", 0, Gpu(1).id, Gpu(1).id, false, 64, 32},
        {"any GPU frame", 1, Gpu(1).id, Gpu(1).id, false, 64, 32},
        {"a new size re-makes the staging texture", 0, Gpu(1).id, Gpu(1).id, false, 48, 16},
        {"a new adapter re-makes the helper and the allocator", 3, Gpu(2).id, Gpu(2).id, true, 48, 16},
        {"and back to memory on it", 2, Gpu(2).id, Gpu(2).id, false, 32, 8},
    };
    // A new seed for each case, so bytes left from the previous picture cannot pass for the new
    // one.
    uint32_t seed = 1;
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->mode_ = c.mode;
        sink_->device_ = c.sinkAdapter;
        const std::vector<uint8_t> nv12 = Nv12Pattern(c.w, c.h, seed++);
        Send(nv12, c.w, c.h, c.pictureAdapter);
        const std::vector<CTvnPtr<IContainer>> frames = sink_->Take();
        ASSERT_EQ(frames.size(), 1u);
        IContainer* frame = frames[0].get();
        EXPECT_EQ(GetVideoFrameFormat(frame), uint32_t(VideoPixelFormat_NV12));
        const TvnSize size = GetVideoFrameSize(frame);
        EXPECT_EQ(size.width, c.w);
        EXPECT_EQ(size.height, c.h);
        EXPECT_EQ(HasVideoFrameAccelFrame(frame), c.gpu);
        if (c.gpu) {
            EXPECT_EQ(ReadBack(frame, c.w, c.h), nv12);
        } else {
            // Stops on a wrong size before the bytes are read through the raw pointer; 48x16 must
            // give 1152.
            ASSERT_EQ(GetVideoFrameDataSize(frame), nv12.size());
            EXPECT_EQ(std::vector<uint8_t>(GetVideoFrameData(frame), GetVideoFrameData(frame) + nv12.size()), nv12);
        }
    }
}

// The maker is withdrawn after the player is connected, so the player must cope with its absence
// at the next picture. The second picture shows that the drop does not stop the player and that
// the memory path needs no maker.
TEST_F(ezu_media_player_gpu, without_the_rendering_maker_gpu_pictures_are_dropped_for_a_gpu_sink) {
    RegisterAccelFrameAllocatorMaker(false);
    sink_->mode_ = 3;
    sink_->device_ = Gpu(1).id;
    Send(Nv12Pattern(32, 8, 3), 32, 8, Gpu(1).id);
    EXPECT_TRUE(sink_->Take().empty());
    sink_->mode_ = 0;
    const std::vector<uint8_t> nv12 = Nv12Pattern(32, 8, 4);
    Send(nv12, 32, 8, Gpu(1).id);
    const std::vector<CTvnPtr<IContainer>> frames = sink_->Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(HasVideoFrameAccelFrame(frames[0].get()));
}

// The texture is a real one and only the adapter in the record is unknown. Even a memory sink gets
// nothing, while the callback still returns 0, as Send expects.
TEST_F(ezu_media_player_gpu, a_picture_on_no_known_adapter_is_dropped) {
    sink_->mode_ = 0;
    Send(Nv12Pattern(32, 8, 5), 32, 8, g::luid{0x999, 0});
    EXPECT_TRUE(sink_->Take().empty());
}

}  // namespace
