// A video framework that stands for the receiver video source: it keeps the records the
// sink pushes, with their rotation and time, and delivers them on the test's call (or while
// the sink waits for the source to be idle) the way the source's delivery thread does,
// through the sink's transcode plug-in. Connections are written down; observers named in
// `refused` are turned away.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "liveplay/decoder_base.h"
#include "liveplay/video_source_plugin.h"
#include "source/corvane_types.h"
#include "source/memory_buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace miravon::test {

// One queued record: its bytes as pushed, the rotation and the time.
struct pushed_record {
    std::vector<uint8_t> bytes;
    uint32_t rotation = 0;
    uint32_t time = 0;

    ns_liveplay::liveplay_sink_packet record() const {
        ns_liveplay::liveplay_sink_packet r;
        std::memcpy(&r, bytes.data(), sizeof r);
        return r;
    }
    // The payload of the record's packet copy.
    std::vector<uint8_t> payload() const {
        const AVPacket* p = record().packet;
        return p ? std::vector<uint8_t>(p->data, p->data + p->size) : std::vector<uint8_t>();
    }
};

// A picture as the plug-in handed it over, with the decode result that made it.
struct delivered_picture {
    int32_t decoded = 0;  // decode_packet's result
    bool present = false;
    std::vector<uint8_t> bytes;
    uint32_t kind = 0, full_range = 0, size[2] = {}, region[4] = {}, time = 0;
};

class source_double final : public ns_liveplay::video_source_it {
public:
    source_double(Corvane::IMiravonVideoSourceTranscodePlugin* plugin,
                  Corvane::IMiravonVideoSourceObserver_RealTime* observer)
        : plugin(plugin), observer(observer) {
        EXPECT_EQ(plugin->check(), 0);
        EXPECT_EQ(Corvane::CreateMemoryBufferAllocator(16, &allocator), Corvane::CORVANE_OK);
    }
    ~source_double() {
        if (!released) release();
        if (allocator) allocator->Release();
    }

    int32_t start() override {
        ++starts;
        return 0;
    }
    int32_t stop() override {
        ++stops;
        return 0;
    }
    int32_t push_data(const void* record, uint32_t length, uint32_t rotation, uint32_t time) override {
        if (record == nullptr || length == 0) return Corvane::CORVANE_E_INVALIDARG;
        if (refuse_pushes) return Corvane::CORVANE_E_OUTOFMEMORY;
        const auto* bytes = static_cast<const uint8_t*>(record);
        queue.push_back({std::vector<uint8_t>(bytes, bytes + length), rotation, time});
        return 0;
    }
    int32_t set_audio_clock(uint32_t value) override {
        audio_clock = value;
        return 0;
    }
    // As the delivery thread runs while the caller waits: everything queued goes through
    // the plug-in, its pictures kept in `delivered`.
    bool wait_idle(uint32_t bound_ms) override {
        ++idle_waits;
        last_idle_bound = bound_ms;
        for (auto& p : deliver_all())
            delivered.push_back(std::move(p));
        return true;
    }
    // As the source's destruction: queued records are disposed through the plug-in, then
    // the plug-in is reset.
    void release() override {
        released = true;
        while (!queue.empty()) {
            EXPECT_EQ(plugin->release_packet(queue.front().bytes.data(), static_cast<uint32_t>(queue.front().bytes.size())),
                      0);
            queue.pop_front();
        }
        plugin->drop_output();
    }

    // The next queued record through decode_packet, then every picture take_output yields
    // (none when the packet gave no picture).
    std::vector<delivered_picture> deliver_one() {
        std::vector<delivered_picture> out;
        if (queue.empty()) return out;
        pushed_record entry = std::move(queue.front());
        queue.pop_front();
        const int32_t decoded = plugin->decode_packet(entry.bytes.data(), static_cast<uint32_t>(entry.bytes.size()),
                                                      entry.rotation, entry.time, allocator);
        for (;;) {
            delivered_picture picture;
            picture.decoded = decoded;
            Corvane::IMemoryBuffer* buffer = nullptr;
            EXPECT_EQ(plugin->take_output(&buffer, &picture.kind, &picture.full_range, picture.size,
                                          picture.region, &picture.time),
                      0);
            if (buffer == nullptr) {
                if (out.empty()) out.push_back(picture);  // the decode result, without picture
                break;
            }
            uint8_t* data = nullptr;
            uint32_t length = 0;
            buffer->GetData(&data);
            buffer->GetLength(&length);
            picture.bytes.assign(data, data + length);
            picture.present = true;
            buffer->Release();
            if (!out.empty() && !out.back().present) out.pop_back();
            out.push_back(std::move(picture));
        }
        return out;
    }
    // Every queued record, and the pictures that came out, in order.
    std::vector<delivered_picture> deliver_all() {
        std::vector<delivered_picture> pictures;
        while (!queue.empty()) {
            for (auto& p : deliver_one())
                if (p.present) pictures.push_back(std::move(p));
        }
        return pictures;
    }

    Corvane::IMiravonVideoSourceTranscodePlugin* plugin;
    Corvane::IMiravonVideoSourceObserver_RealTime* observer;
    Corvane::IMemoryBufferAllocator* allocator = nullptr;
    std::deque<pushed_record> queue;
    std::vector<delivered_picture> delivered;  // what wait_idle had delivered
    int idle_waits = 0;
    uint32_t last_idle_bound = 0;
    int starts = 0, stops = 0;
    bool released = false;
    bool refuse_pushes = false;
    uint32_t audio_clock = 0;
};

class framework_double final : public ns_liveplay::video_framework_it {
public:
    framework_double() { ns_liveplay::set_video_framework(this); }
    ~framework_double() { ns_liveplay::set_video_framework(nullptr); }
    framework_double(const framework_double&) = delete;
    framework_double& operator=(const framework_double&) = delete;

    int32_t create_source(Corvane::IMiravonVideoSourceTranscodePlugin* plugin,
                          Corvane::IMiravonVideoSourceObserver_RealTime* observer,
                          ns_liveplay::video_source_it** out) override {
        if (refuse_sources) return Corvane::CORVANE_E_FAIL;
        sources.push_back(std::make_unique<source_double>(plugin, observer));
        *out = sources.back().get();
        return 0;
    }
    bool connect_video(ns_liveplay::video_source_it* source, Corvane::IVideoInput* input) override {
        if (refused.count(input)) return false;
        calls.push_back("connect " + name(source, input));
        return true;
    }
    void disconnect_video(ns_liveplay::video_source_it* source, Corvane::IVideoInput* input) override {
        calls.push_back("disconnect " + name(source, input));
    }

    // The source made last; null before any.
    source_double* source() const { return sources.empty() ? nullptr : sources.back().get(); }
    // "<source number> <input>" as connect and disconnect write them.
    std::string name(ns_liveplay::video_source_it* source, Corvane::IVideoInput* input) const {
        std::ostringstream text;
        for (size_t i = 0; i < sources.size(); ++i)
            if (sources[i].get() == source) text << i;
        text << ' ' << static_cast<const void*>(input);
        return text.str();
    }

    std::vector<std::unique_ptr<source_double>> sources;
    std::vector<std::string> calls;
    std::set<Corvane::IVideoInput*> refused;
    bool refuse_sources = false;
};

// Stand-ins for render nodes: the sink and the session only store and compare them.
inline Corvane::IVideoInput* node(int i) {
    static int nodes[32];
    return reinterpret_cast<Corvane::IVideoInput*>(&nodes[i]);
}

}  // namespace miravon::test
