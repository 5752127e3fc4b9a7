// Dynamic loaders, as the global context shares them: the system's JPEG and PNG libraries by
// soname, working through the entry points resolved; the maker's plug-ins only through the
// application's trusted loader, null when a library or a required entry point is missing,
// with their trace and log sinks wired into the framework's trace.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os/module.h"
#include "source/corvane_trace.h"
#include "source/dynamic_loaders.h"
#include "source/global_context.h"
#include "support/setup_skip.h"
#include "tests/source/fake_plugins.h"

namespace dynamic_loaders_test {

using namespace Corvane;

// Where the trusted loader of this test takes plug-ins from (the application's takes them
// from the program's folder, after their signature check).
std::string g_pluginFolder;

// The folder is read at each call, not when the function is registered, so a test can change
// g_pluginFolder after SetUp and send its later loads elsewhere.
std::unique_ptr<os::module> LoadFromPluginFolder(const char* fileName) {
    return os::module::load(g_pluginFolder + "/" + fileName);
}

// What reached the framework's trace and event forwarders.
class trace_recorder final : public ITraceObserver, public ITraceEventObserver {
public:
    struct line {
        uint32_t module, level;
        std::string text;
    };
    std::vector<line> lines;
    std::vector<std::pair<uint32_t, std::string>> events;

    // The text is copied into the line, so the caller's buffer need not outlive the call. The lock
    // covers the writes only; the tests read the vectors without it, after the calls that fill
    // them have returned.
    void Trace(uint32_t module, uint32_t level, const char* text, uint32_t) override {
        std::lock_guard hold(lock_);
        lines.push_back({module, level, text});
    }
    // The record is taken as text of value bytes, so it needs no terminator; a value larger than
    // the record would read past its end.
    void OnEvent(uint32_t kind, void* record, uint32_t value) override {
        std::lock_guard hold(lock_);
        events.emplace_back(kind, std::string(static_cast<const char*>(record), value));
    }

private:
    std::mutex lock_;
};

class plugins : public testing::Test {
protected:
    void SetUp() override {
        g_pluginFolder = MIRAVON_FAKE_PLUGINS;
        SetTrustedModuleLoader(&LoadFromPluginFolder);
        SetTraceObserver(&recorder_);
        SetEventObserver(0xFFFFFFFF, &recorder_);
    }
    // Uninit comes first, while the observers are still set, so that whatever the plug-ins send as
    // they stop lands in a live recorder. The observers are then cleared before recorder_ goes
    // with the fixture, or the framework would keep pointers to a destroyed object.
    void TearDown() override {
        CGlobalContext::Instance().Uninit();
        SetTrustedModuleLoader(nullptr);
        SetTraceObserver(nullptr);
        SetEventObserver(0, nullptr);
    }
    // The plug-in's own state, through a second load of the same file.
    template <class State>
    State* PluginState(const char* fileName, const char* name) {
        // The load stays in probes_ until the fixture is destroyed, which is after TearDown, so
        // the returned state can still be read once the context has dropped its own load.
        probes_.push_back(os::module::load(g_pluginFolder + "/" + fileName));
        return probes_.back() ? static_cast<State*>(probes_.back()->symbol(name)) : nullptr;
    }

    trace_recorder recorder_;
    std::vector<std::unique_ptr<os::module>> probes_;
};

TEST_F(plugins, load_only_through_the_trusted_loader) {
    CGlobalContext& context = CGlobalContext::Instance();
    CGmvShareLoader* share = context.AcquireGmvShareLoader();
    ASSERT_NE(share, nullptr);
    void* viewer = nullptr;
    EXPECT_EQ(share->gmv_create_viewer(&viewer), 0);
    ASSERT_NE(viewer, nullptr);
    // The viewer's code lives in the plug-in, so it has to be released before Unload takes that
    // code away.
    static_cast<gmv_viewer*>(viewer)->Release();
    share->Unload();
    EXPECT_EQ(share->gmv_create_viewer, nullptr) << "unloading forgets the entry points";
    context.ReleaseGmvShareLoader(share);

    SetTrustedModuleLoader(nullptr);
    EXPECT_EQ(context.AcquireGmvShareLoader(), nullptr) << "no trusted loader, no plug-in";
}

TEST_F(plugins, a_missing_library_or_entry_point_gives_null) {
    g_pluginFolder = std::string(MIRAVON_FAKE_PLUGINS) + "-partial";
    CGlobalContext& context = CGlobalContext::Instance();
    EXPECT_EQ(context.AcquireGmvShareLoader(), nullptr) << "the viewer factory is missing";
    EXPECT_EQ(context.AcquireWyqWrapper(), nullptr) << "no codec loader there";
    EXPECT_EQ(context.AcquireEzuWrapper(), nullptr) << "no effects agent there";
    // A failed acquire must not leave a user counted behind.
    EXPECT_EQ(context.GetSlotUsers(6), 0u);
}

TEST_F(plugins, codec_loader_traces_reach_the_framework_as_its_module) {
    CWyqWrapper* wyq = CGlobalContext::Instance().AcquireWyqWrapper();
    ASSERT_NE(wyq, nullptr);
    const fake_wyq_state* s = PluginState<fake_wyq_state>("wyq.so", "fake_wyq");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->decoder_feature, 1);
    EXPECT_EQ(s->encoder_feature, 1);
    // Nothing has been traced by the test itself so far, so both lines must have come out of the
    // acquire.
    ASSERT_EQ(recorder_.lines.size(), 2u);
    EXPECT_EQ(recorder_.lines[0].module, kTraceModuleCodecLoader);
    EXPECT_EQ(recorder_.lines[0].level, 8u);
    EXPECT_EQ(recorder_.lines[0].text, "decoder traces here");
    EXPECT_EQ(recorder_.lines[1].level, 4u) << "the library's server level is a warning";

    // Levels 1, 2, 4 and 8 pass through unchanged, 16 becomes 4, and both 32 and 0 become 1.
    const struct {
        int level;
        uint32_t mapped;
    } levels[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 4}, {32, 1}, {0, 1}};
    for (const auto& l : levels) {
        wyq->OnTrace(l.level, "x", 2);
        EXPECT_EQ(recorder_.lines.back().level, l.mapped) << l.level;
    }
    CGlobalContext::Instance().ReleaseWyqWrapper(wyq);
}

TEST_F(plugins, effects_agent_is_uninitialised_only_after_it_initialised) {
    // The state is fetched before the first acquire because initialize_result decides how that
    // acquire ends. The probe also keeps the library loaded across the failed attempt, so the
    // counters are not lost with it.
    fake_ezu_state* s = PluginState<fake_ezu_state>("ezuagent.so", "fake_ezu");
    ASSERT_NE(s, nullptr);
    CGlobalContext& context = CGlobalContext::Instance();

    s->initialize_result = 5;
    EXPECT_EQ(context.AcquireEzuWrapper(), nullptr);
    EXPECT_EQ(s->uninitialized, 0) << "an agent that did not start is not stopped";

    s->initialize_result = 0;
    CEzuWrapper* ezu = context.AcquireEzuWrapper();
    ASSERT_NE(ezu, nullptr);
    // One event over both attempts also means that the failed start logged nothing.
    ASSERT_EQ(recorder_.events.size(), 1u) << "the agent's log arrives as an event";
    EXPECT_EQ(recorder_.events[0].first, 8u);
    EXPECT_EQ(recorder_.events[0].second, "agent ready");
    uint32_t value = 0;
    EXPECT_EQ(ezu->GetFaceDetectParam(&value), 0);
    EXPECT_EQ(value, 0x00C0FFEEu);
    context.ReleaseEzuWrapper(ezu);
    EXPECT_EQ(s->uninitialized, 0) << "the agent is kept without users";
    context.Uninit();
    EXPECT_EQ(s->uninitialized, 1);
}

TEST(image_libraries, jpeg_round_trip_through_the_loaded_entry_points) {
    if (!os::system_library_exists("libturbojpeg.so.0")) MIRAVON_SKIP_NOT_INSTALLED("libturbojpeg");
    CTurboJpegLoader* tj = CGlobalContext::Instance().AcquireTurboJpegLoader();
    ASSERT_NE(tj, nullptr);
    constexpr int w = 16, h = 16;
    // With 4:2:0 subsampling each chroma plane has half the width and half the height: 8 x 8 = 64
    // bytes beside 256 of luma.
    std::vector<uint8_t> y(w * h, 128), u(w * h / 4, 64), v(w * h / 4, 192);
    const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {w, w / 2, w / 2};
    // TJBUFSIZE gives the worst-case size, which TJFLAG_NOREALLOC requires: the library may not
    // replace the buffer. size goes in as the capacity and comes back as the length of the image.
    std::vector<uint8_t> jpeg(tj->TJBUFSIZE(w, h));
    unsigned char* out = jpeg.data();
    unsigned long size = jpeg.size();
    tjhandle compressor = tj->tjInitCompress();
    ASSERT_NE(compressor, nullptr);
    ASSERT_EQ(tj->tjCompressFromYUVPlanes(compressor, planes, w, strides, h, TJSAMP_420, &out, &size, 90,
                                          TJFLAG_NOREALLOC),
              0)
        << tj->tjGetErrorStr();
    EXPECT_EQ(tj->tjDestroy(compressor), 0);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);

    tjhandle decompressor = tj->tjInitDecompress();
    int width = 0, height = 0, subsampling = -1;
    ASSERT_EQ(tj->tjDecompressHeader2(decompressor, jpeg.data(), size, &width, &height, &subsampling), 0);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    EXPECT_EQ(subsampling, TJSAMP_420);
    std::vector<uint8_t> yuv(tj->TJBUFSIZEYUV(w, h, subsampling));
    ASSERT_EQ(tj->tjDecompressToYUV(decompressor, jpeg.data(), size, yuv.data(), 0), 0);
    EXPECT_NEAR(yuv[0], 128, 2);
    // The planes lie one after the other, so the first U sample follows 16 x 16 = 256 bytes of Y.
    // Both row widths, 16 and 8, are multiples of four, so no padding shifts it. The tolerance of
    // 2 allows for lossy coding.
    EXPECT_NEAR(yuv[w * h], 64, 2);
    tj->tjDestroy(decompressor);
    CGlobalContext::Instance().ReleaseTurboJpegLoader(tj);
}

TEST(image_libraries, png_written_through_the_loaded_entry_points) {
    if (!os::system_library_exists("libpng16.so.16")) MIRAVON_SKIP_NOT_INSTALLED("libpng16");
    CLibPngLoader* png = CGlobalContext::Instance().AcquireLibPngLoader();
    ASSERT_NE(png, nullptr);
    std::vector<uint8_t> file;
    // The version string comes from the header compiled against; libpng returns null if the loaded
    // library is not compatible with it.
    png_structp writer = png->png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    ASSERT_NE(writer, nullptr);
    png_infop info = png->png_create_info_struct(writer);
    // The loaded library's own pointer lookup finds the sink again inside the callback.
    static CLibPngLoader* loader;
    // The callback must convert to a plain C function pointer, so it cannot capture; it reaches
    // the loader through this static instead.
    loader = png;
    png->png_set_write_fn(
        writer, &file,
        [](png_structp p, png_bytep data, size_t length) {
            auto* sink = static_cast<std::vector<uint8_t>*>(loader->png_get_io_ptr(p));
            sink->insert(sink->end(), data, data + length);
        },
        nullptr);
    png->png_set_IHDR(writer, info, 3, 2, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                      PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png->png_write_info(writer, info);
    const uint8_t row[3] = {0, 128, 255};
    png->png_write_row(writer, row);
    // The header announced two rows, and both have to be written before png_write_end.
    png->png_write_row(writer, row);
    png->png_write_end(writer, nullptr);
    png->png_destroy_write_struct(&writer, &info);

    // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. A longer file therefore holds more than its header.
    ASSERT_GT(file.size(), 33u);
    EXPECT_EQ(std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    // The chunk type follows 8 bytes of signature and 4 of length. Width then fills bytes 16 to 19
    // and height 20 to 23, so bytes 19 and 23 are their lowest ones.
    EXPECT_EQ(std::memcmp(file.data() + 12, "IHDR", 4), 0);
    EXPECT_EQ(file[19], 3) << "width, big-endian";
    EXPECT_EQ(file[23], 2) << "height";
    CGlobalContext::Instance().ReleaseLibPngLoader(png);
}

}  // namespace
