// The media player node's picture deliveries at 1080p, through the effects agent's stand-in
// (its player runs the node's frame callback on its own thread), per frame:
// - ezu_player_i420_1080p: an I420 record copied into a pooled frame and delivered, beside a
//   plain CopyI420 of the same planes;
// - ezu_player_texture_memory_1080p: a shared NV12 texture staged, mapped and read back into
//   a pooled frame (the memory path), beside a plain CopyNV12 of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/gpu/d3d11.h"
#include "os/gpu/gl_context.h"
#include "os/module.h"
#include "source/content.h"
#include "source/dynamic_loaders.h"
#include "source/ezu_media_player.h"
#include "source/image_kernels.h"
#include "tests/source/fake_plugins.h"
#include "support/bench_goal.h"

namespace g = os::gpu;
using namespace Corvane;

namespace {

// Pushes a picture record through a media player node and times it until the frame reaches a
// counting sink, beside a plain copy of as many bytes. Player sets up the framework, the plug-in
// and the node, and Send passes one record to the plug-in's exported function and checks the
// sink's count. The I420 benchmark describes planes in memory, while the texture benchmark passes
// a shared handle and the adapter it belongs to. Set-up, including the source pictures, lies
// outside the timed loops.
constexpr uint32_t kW = 1920, kH = 1080;

std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return f;
}

// Serves both as the loader installed in the framework and for the direct load in Player, so both
// look in the same plug-in directory.
std::unique_ptr<os::module> LoadPlugin(const char* fileName) {
    return os::module::load(std::string(MIRAVON_FAKE_PLUGINS) + "/" + fileName);
}

// The player has to be given a listener, but these benchmarks have no use for its events, so each
// one is ignored.
class quiet_listener final : public IMediaPlayerListener {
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

// Takes each frame and lets it go; counts them.
class counting_sink final : public CTvnUnknown, public IVideoInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override {
        ++frames;
        return CORVANE_OK;
    }
    // Send reads this before and after a delivery, which works only if the delivery is finished
    // when the plug-in's send function returns.
    int frames = 0;
};
// The cast hands out the address of the IVideoInput part, which need not be that of the whole
// object.
int32_t counting_sink::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The framework with a player node whose output feeds a counting sink.
struct Player {
    // The first member is destroyed last, so the plug-in handle is held until the destructor body
    // has released the player; send also points into this module.
    std::unique_ptr<os::module> module;
    fake_ezu_player_send_fn send = nullptr;
    quiet_listener listener;
    IMediaPlayer* player = nullptr;
    // Created last, after every step that can fail, so a null sink means set-up stopped early.
    counting_sink* sink = nullptr;

    Player() {
        const std::string home = (std::filesystem::temp_directory_path() / "miravon-player-bench").string();
        std::filesystem::create_directories(home);
        // Set before Init, so that a look-up of the variable from then on finds the temporary
        // directory; the 1 replaces a value already there.
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // Installed before Init and before the player is made, so that module loads in either step
        // can go through it.
        SetTrustedModuleLoader(&LoadPlugin);
        module = LoadPlugin("ezuagent.so");
        // An early return leaves the later pointers null, which ok() reports and the destructor
        // allows for.
        if (module == nullptr || GetContent(0)->Init() != CORVANE_OK) return;
        send = reinterpret_cast<fake_ezu_player_send_fn>(module->symbol("fake_ezu_player_send"));
        if (send == nullptr || GetContent(0)->CreateEzuMediaPlayer(&listener, &player) != CORVANE_OK) return;
        sink = new counting_sink();
        // This reference belongs to Player and keeps the sink readable whatever the node does with
        // its own; the destructor gives it back.
        sink->AddRef();
        player->Connect(sink);
    }
    // The order matters: the player goes first, while its sink and the framework still exist, then
    // the framework shuts down, and the loader is reset last.
    ~Player() {
        if (player != nullptr) player->Release();
        if (sink != nullptr) sink->Release();
        GetContent(0)->Uninit();
        SetTrustedModuleLoader(nullptr);
    }
    bool ok() const { return sink != nullptr; }
    // True only if the plug-in accepted the record and exactly one frame arrived during the call.
    // A dropped or late frame therefore fails instead of passing as a fast one.
    bool Send(const EZUPlayerVideoFrame& record) {
        const int before = sink->frames;
        return send(EZUPlayerCallback_Frame, 0, &record, nullptr) == 0 && sink->frames == before + 1;
    }
};

void PlayerI420(benchmark::State& state) {
    Player p;
    if (!p.ok()) return state.SkipWithError("no test module or no player");
    // Each chroma plane is a quarter of the luma: 2073600 / 4 = 518400 bytes. The record only
    // points at these vectors, so they must live until the loop ends.
    std::vector<uint8_t> y = Bytes(size_t(kW) * kH), u = Bytes(size_t(kW) * kH / 4), v = Bytes(size_t(kW) * kH / 4);
    EZUPlayerVideoFrame record{};
    record.plane[0] = y.data();
    record.plane[1] = u.data();
    record.plane[2] = v.data();
    record.stride[0] = kW;
    record.stride[1] = record.stride[2] = kW / 2;
    // Buffer and picture sizes are equal, so there is no border to crop.
    record.width = record.bufferWidth = kW;
    record.height = record.bufferHeight = kH;
    record.format = EZUPlayerFrame_I420;
    for (auto _ : state)
        if (!p.Send(record)) return state.SkipWithError("the picture was not delivered");
}

void PlainCopyI420(benchmark::State& state) {
    const std::vector<uint8_t> src = Bytes(size_t(kW) * kH * 3 / 2);
    std::vector<uint8_t> dst(src.size());
    const size_t luma = size_t(kW) * kH;
    for (auto _ : state) {
        // The planes lie back to back: U at 2073600 and V at 5 / 4 of that, 2592000.
        CopyI420(src.data(), kW, src.data() + luma, kW / 2, src.data() + luma * 5 / 4, kW / 2, dst.data(), kW,
                 dst.data() + luma, kW / 2, dst.data() + luma * 5 / 4, kW / 2, kW, kH);
        // Lets the destination escape, so the compiler can't discard the copy as unused.
        benchmark::DoNotOptimize(dst.data());
    }
}

void PlayerTextureMemory(benchmark::State& state) {
    // Checked before Player is built, so a machine without OpenGL 4.5 skips the whole set-up.
    if (!g::gl45_available()) return state.SkipWithError("no OpenGL 4.5 core here");
    Player p;
    if (!p.ok()) return state.SkipWithError("no test module or no player");
    const g::feature_level levels[] = {g::feature_level::level_11_0};
    std::shared_ptr<g::device> producer;
    // The texture is made on a device of the benchmark's own, so the node can reach it only
    // through the shared handle.
    if (g::hr::failed(g::create_device(nullptr, g::driver_type::hardware, levels, 1, &producer, nullptr)))
        return state.SkipWithError("no Direct3D 11 device");
    const std::vector<uint8_t> nv12 = Bytes(size_t(kW) * kH * 3 / 2);
    g::texture2d_desc d;
    // The shared flag is what allows a handle to be taken from the texture below.
    d.width = kW, d.height = kH, d.fmt = g::format::nv12, d.bind_flags = g::bind::shader_resource,
    d.misc_flags = g::misc::shared;
    // Kept in scope through the loop, because the record carries only the handle and doesn't keep
    // the texture alive.
    std::shared_ptr<g::texture2d> texture;
    if (g::hr::failed(producer->create_texture2d(d, nv12.data(), kW, &texture)))
        return state.SkipWithError("no shared NV12 texture");
    const g::luid adapter = producer->get_adapter()->desc().id;
    EZUPlayerVideoFrame record{};
    record.texture.handle = texture->shared_handle();
    // The adapter's identifier is split into two 32-bit halves; the cast turns the signed high
    // half into the record's unsigned field.
    record.texture.adapterLow = adapter.low;
    record.texture.adapterHigh = static_cast<uint32_t>(adapter.high);
    record.width = kW;
    record.height = kH;
    // Planes and strides stay zero in this record; the format directs the reader to the texture
    // fields instead.
    record.format = EZUPlayerFrame_SharedTexture;
    for (auto _ : state)
        if (!p.Send(record)) return state.SkipWithError("the picture was not delivered");
}

void PlainCopyNV12(benchmark::State& state) {
    const std::vector<uint8_t> src = Bytes(size_t(kW) * kH * 3 / 2);
    std::vector<uint8_t> dst(src.size());
    const size_t luma = size_t(kW) * kH;
    for (auto _ : state) {
        // Interleaved chroma has 960 pairs per row, which is 1920 bytes, so both planes use the
        // same stride.
        CopyNV12(src.data(), kW, src.data() + luma, kW, dst.data(), kW, dst.data() + luma, kW, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
}

// Both pairs are registered before main runs, but only the texture pair gets a goal here. The
// goal's third argument matches the name after the slash of the side compared against.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("ezu_player_i420_1080p/miravon", PlayerI420)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ezu_player_i420_1080p/copy_i420", PlainCopyI420)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ezu_player_texture_memory_1080p/miravon", PlayerTextureMemory)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ezu_player_texture_memory_1080p/copy_nv12", PlainCopyNV12)
        ->Unit(benchmark::kMicrosecond);
    // At most 1.5 times the time of the plain copy.
    bench_goal("ezu_player_texture_memory_1080p", 1 / 1.5, "copy_nv12");
    return true;
}();

}  // namespace
