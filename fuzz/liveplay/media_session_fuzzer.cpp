// The media session's engine on what a sender's session hands it: pictures with the names
// and flags the sender gives (kept in the picture cache on disk, shown again by name), video
// access units of either H.264 kind and of other types, controls, closes and opens again. A
// video framework of this target's own stands for the receiver video source: it keeps what
// the sink pushes and, on the script's word, has the sink's plug-in decode it and hand the
// picture over, on this thread.
//
// Each step is an operation byte and what it reads:
//   0  a picture: flags (1 byte: bit 0 store, bit 1 show), a name (a length byte, then that
//      many bytes; length 255 is no name), bytes (a 16-bit length, 0 is none)
//   1  a video item: media type (1 byte: 0 H.264, 1 the other H.264, 2 JPEG, 3 above them),
//      rotation (1 byte), bytes (a 16-bit length)
//   2  the source decodes what is queued and hands each picture over
//   3  the cache folder becomes another one (the next byte picks one of three)
//   4  close, and open again; 5 observers attached or detached (the next byte)
// What must hold: the cache writes only plain-named files into the folders it was given, never
// more than 16 of them, and close leaves them empty; every picture handed over has the bytes its
// size says.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "liveplay/liveplay.h"
#include "liveplay/video_source_plugin.h"
#include "source/memory_buffer.h"
#include "source/miravon_video_source.h"

namespace fs = std::filesystem;

namespace {

class queued_source final : public ns_liveplay::video_source_it {
public:
    explicit queued_source(Corvane::IMiravonVideoSourceTranscodePlugin* plugin) : plugin_(plugin) {
        if (plugin_->check() != 0 ||
            Corvane::CreateMemoryBufferAllocator(16, &allocator_) != Corvane::CORVANE_OK)
            std::abort();
    }
    ~queued_source() { allocator_->Release(); }

    int32_t start() override { return 0; }
    int32_t stop() override { return 0; }
    int32_t push_data(const void* record, uint32_t length, uint32_t rotation, uint32_t time) override {
        if (record == nullptr || length == 0) return Corvane::CORVANE_E_INVALIDARG;
        const auto* bytes = static_cast<const uint8_t*>(record);
        queue_.push_back({std::vector<uint8_t>(bytes, bytes + length), rotation, time});
        return 0;
    }
    int32_t set_audio_clock(uint32_t) override { return 0; }
    // As the delivery thread runs while the session waits for the end of a stream.
    bool wait_idle(uint32_t) override {
        deliver();
        return true;
    }
    void release() override {
        for (auto& r : queue_)
            plugin_->release_packet(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        queue_.clear();
        plugin_->drop_output();
        released = true;
    }

    // As the source's delivery thread: each queued record decoded, its picture taken.
    void deliver() {
        while (!queue_.empty()) {
            record r = std::move(queue_.front());
            queue_.pop_front();
            plugin_->decode_packet(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), r.rotation, r.time,
                                   allocator_);
            // A stream's end gives up every picture the decoder held back: all are taken.
            for (;;) {
                Corvane::IMemoryBuffer* buffer = nullptr;
                uint32_t kind = 0, full = 0, size[2] = {}, region[4] = {}, time = 0;
                if (plugin_->take_output(&buffer, &kind, &full, size, region, &time) != 0) std::abort();
                if (buffer == nullptr) break;
                uint8_t* data = nullptr;
                uint32_t length = 0;
                if (buffer->GetData(&data) != Corvane::CORVANE_OK ||
                    buffer->GetLength(&length) != Corvane::CORVANE_OK ||
                    uint64_t{size[0]} * size[1] * 3 / 2 > length)
                    std::abort();
                // Every byte the picture claims is read, as a renderer would.
                volatile uint8_t sum = 0;
                for (uint32_t i = 0; i < length; ++i)
                    sum = static_cast<uint8_t>(sum + data[i]);
                buffer->Release();
            }
        }
    }

    bool released = false;

private:
    struct record {
        std::vector<uint8_t> bytes;
        uint32_t rotation, time;
    };
    Corvane::IMiravonVideoSourceTranscodePlugin* plugin_;
    Corvane::IMemoryBufferAllocator* allocator_ = nullptr;
    std::deque<record> queue_;
};

class queued_framework final : public ns_liveplay::video_framework_it {
public:
    int32_t create_source(Corvane::IMiravonVideoSourceTranscodePlugin* plugin,
                          Corvane::IMiravonVideoSourceObserver_RealTime*,
                          ns_liveplay::video_source_it** out) override {
        sources.push_back(std::make_unique<queued_source>(plugin));
        *out = sources.back().get();
        return 0;
    }
    bool connect_video(ns_liveplay::video_source_it*, Corvane::IVideoInput*) override { return true; }
    void disconnect_video(ns_liveplay::video_source_it*, Corvane::IVideoInput*) override {}

    void deliver() {
        for (auto& s : sources)
            if (!s->released) s->deliver();
    }
    std::vector<std::unique_ptr<queued_source>> sources;
};

// Render nodes: the session only stores and compares them.
Corvane::IVideoInput* node(int i) {
    static int nodes[4];
    return reinterpret_cast<Corvane::IVideoInput*>(&nodes[i]);
}

struct scratch {
    fs::path root;
    scratch() {
        char folder[] = "/tmp/vx-media-fuzz-XXXXXX";
        root = mkdtemp(folder);
        av_log_set_level(AV_LOG_QUIET);
    }
    ~scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

scratch& the_scratch() {
    static scratch s;
    return s;
}

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t u8() { return at < size ? data[at++] : 0; }
    size_t u16() { return static_cast<size_t>(u8()) << 8 | u8(); }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, size - at);
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

// Every file under the scratch root is a cached picture in one of the folders the session was
// given: a plain name ending ".tmp", at most 16 of them; none once the session closed.
void check_cache(const fs::path& root, const fs::path (&folders)[3], bool closed) {
    size_t pictures = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory()) continue;
        const fs::path p = e.path();
        const bool in_a_folder =
            p.parent_path() == folders[0] || p.parent_path() == folders[1] || p.parent_path() == folders[2];
        if (!in_a_folder || p.extension() != ".tmp" || closed) std::abort();
        ++pictures;
    }
    if (pictures > 16) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static queued_framework* framework = [] {
        auto* f = new queued_framework;
        ns_liveplay::set_video_framework(f);
        return f;
    }();
    const fs::path root = the_scratch().root;
    const fs::path folders[3] = {root / "a", root / "b", root / "a" / "deeper"};
    fs::path folder = folders[0];

    liveplay_it* session = nullptr;
    if (liveplay_create(&session) != 0 || session == nullptr) std::abort();
    std::string text = folder.string() + "/";
    session->control(liveplay_control::cache_folder, text.data());
    liveplay_config config;
    config.media_type = 2;
    config.observers.observers[config.observers.count++] = node(0);
    session->open(&config);

    reader in{data, size};
    for (int steps = 0; in.at < size && steps < 64; ++steps) {
        switch (in.u8() % 6) {
            case 0: {
                liveplay_item_info info;
                info.flags = in.u8() & 3;
                const size_t name_length = in.u8();
                std::string name;
                if (name_length != 255) {
                    const std::vector<uint8_t> n = in.take(name_length);
                    name.assign(n.begin(), n.end());
                    name = name.substr(0, name.find('\0'));
                    info.name = name.c_str();
                    info.name_length = static_cast<int32_t>(name.size());
                }
                const std::vector<uint8_t> bytes = in.take(in.u16());
                liveplay_item item;
                item.media_type = liveplay_media::jpeg;
                item.info = &info;
                item.data = bytes.empty() ? nullptr : bytes.data();
                item.length = static_cast<int32_t>(bytes.size());
                session->push(&item);
                check_cache(root, folders, false);
                break;
            }
            case 1: {
                static const int32_t kTypes[] = {liveplay_media::h264, liveplay_media::h264_other,
                                                 liveplay_media::jpeg, liveplay_media::jpeg + 1};
                liveplay_item_info info;
                info.timestamp = static_cast<int64_t>(in.at);
                liveplay_item item;
                item.media_type = kTypes[in.u8() % 4];
                item.rotation = in.u8() % 4;
                const std::vector<uint8_t> bytes = in.take(in.u16());
                item.info = &info;
                item.data = bytes.empty() ? nullptr : bytes.data();
                item.length = static_cast<int32_t>(bytes.size());
                session->push(&item);
                break;
            }
            case 2:
                framework->deliver();
                break;
            case 3: {
                folder = folders[in.u8() % 3];
                text = folder.string() + "/";
                session->control(liveplay_control::cache_folder, text.data());
                break;
            }
            case 4:
                session->close();
                check_cache(root, folders, true);
                session->open(&config);
                break;
            default: {
                liveplay_observer_list list;
                list.observers[list.count++] = node(1 + in.u8() % 3);
                session->control(
                    (in.at & 1) ? liveplay_control::attach_observers : liveplay_control::detach_observers,
                    &list);
                break;
            }
        }
    }
    framework->deliver();
    session->close();
    check_cache(root, folders, true);
    liveplay_destroy(session);
    framework->sources.clear();
    return 0;
}
