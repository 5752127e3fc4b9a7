// The engine object: what it refuses before Init and after; device choice and the device list
// in which same-named USB codecs count as one; playout restarted on a device change; the
// presentation time of RTP timestamps; the sample converter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_device_dummy.h"
#include "audio/audio_device_wave.h"
#include "audio/pcm_convert.h"
#include "audio/sarvo_playback.h"
#include "common/platform/util/log_control.h"
#include "fake_audio_device.h"
#include "recording_sink.h"

namespace engine_test {

using miravon::test::fake_audio_device;
using miravon::test::recording_sink;
using calls_t = std::vector<std::string>;
using devices_t = std::vector<fake_audio_device::named>;

// An engine on a fake device with the given device names, its calls recorded from Init on.
struct fake_engine {
    // The factory runs inside Init and stores through this, so a fake_engine must stay where it
    // was built. The engine is declared last: the call list already exists when the device is made
    // and outlives it when both go.
    explicit fake_engine(devices_t devices)
        : engine([this, devices](bool) {
              auto device = std::make_unique<fake_audio_device>(devices, &calls);
              fake = device.get();
              return device;
          }) {}
    calls_t calls;
    // The engine owns the device. This pointer is null until Init and must not be used after
    // Terminate, which deletes the device.
    fake_audio_device* fake = nullptr;
    CSarvoPlayback engine;
};

// The calls recorded after a mark. The mark is an earlier size of the same list, so it can never
// lie past the end.
calls_t since(const calls_t& calls, size_t from) {
    return calls_t(calls.begin() + static_cast<ptrdiff_t>(from), calls.end());
}

TEST(engine, refuses_what_needs_init_before_it) {
    CSarvoPlayback engine;
    const uint8_t payload[4] = {};
    int64_t time = 0;
    uint32_t value = 0;
    int32_t rate = 0, channels = 0;
    PlayoutDecoderEntry entry{};
    EXPECT_EQ(engine.Terminate(), -1);
    EXPECT_EQ(engine.InsertPacketAt(1, 1000, 113, payload, 4, 0), -1);
    EXPECT_EQ(engine.GetPlayoutTime(&time), -1);
    EXPECT_EQ(engine.AddDecoder(&entry), -1);
    EXPECT_EQ(engine.SelectOutputDevice(-2), -1);
    EXPECT_EQ(engine.StartPlayout(), -1);
    EXPECT_EQ(engine.StopPlayout(), -1);
    EXPECT_EQ(engine.SetPayloadFormat(10, 44100, 2), -1);
    EXPECT_EQ(engine.GetPayloadFormat(10, &rate, &channels), -1);
    EXPECT_EQ(engine.SetVolume(10), -1);
    EXPECT_EQ(engine.GetDeviceVolume(&value), -1);
    EXPECT_EQ(engine.SetLastSequence(3), -1);
    EXPECT_EQ(engine.ResetBuffering(true), -1);
    // These work without Init.
    EXPECT_EQ(engine.GetOutputLevel(&value), 0);
    EXPECT_EQ(engine.SetBufferingLimits(300, 1000), 0);
    uint64_t presentation = 0;
    EXPECT_EQ(engine.ToPresentationTime(1000, 480, 113, &presentation), 0);
    int16_t out[1];
    // One 16-bit sample: two bytes in, room for two bytes out, format 1, one channel.
    EXPECT_EQ(engine.ConvertToPcm16(payload, 2, out, 2, 1, 1), 0);
}

TEST(engine, init_opens_the_chosen_device_once_and_registers_its_log_module) {
    recording_sink sink;
    // The type of the real device is checked only where no sound server answers; the rest of the
    // test runs on the fake.
    if (!CoreAudioAvailable()) {
        SCOPED_TRACE("no sound server: the wave device");
        EXPECT_NE(dynamic_cast<AudioDeviceWindowsWave*>(CSarvoPlayback::ChooseOutputDevice(false).get()),
                  nullptr);
    }
    fake_engine f(devices_t{{"Speakers", "id0"}});
    ASSERT_EQ(f.engine.Init(&sink, false, true), 0);
    // The exact list also shows that Init neither prepares nor starts the output; that is left to
    // StartPlayout.
    EXPECT_EQ(f.calls, (calls_t{"Init", "UseDefaultOutputDevice(-2)", "OpenSpeaker", "AttachDeviceBuffer"}));
    std::string name, level;
    ASSERT_NE(tvn::log_control_t::instance(), nullptr);
    ASSERT_TRUE(tvn::log_control_t::instance()->query(8, 3, &name, &level));
    EXPECT_EQ(name, "AUDIOSDK");

    ASSERT_EQ(f.engine.StartPlayout(), 0);
    EXPECT_EQ(f.engine.Init(&sink, false, true), -1) << "a second Init would orphan the playing device";
    EXPECT_TRUE(f.fake->IsPlaying());
    // The list belongs to the test and not to the device, so it can still be read after Terminate
    // has deleted the device.
    const size_t mark = f.calls.size();
    EXPECT_EQ(f.engine.Terminate(), 0);
    EXPECT_EQ(since(f.calls, mark), calls_t{}) << "the device is deleted, not told anything";
    EXPECT_EQ(f.engine.StartPlayout(), -1) << "no device after Terminate";
}

TEST(engine, device_list_counts_same_named_usb_codecs_as_one) {
    // The two codec names are not equal, they only share the text "USB audio CODEC". Three devices
    // therefore make two entries: the codec group at 0 and HDMI at 1.
    fake_engine f(
        devices_t{{"Speakers (USB audio CODEC)", "usb-a"}, {"HDMI", "hdmi"}, {"USB audio CODEC", "usb-b"}});
    recording_sink sink;
    ASSERT_EQ(f.engine.Init(&sink, false, true), 0);
    struct select_case {
        int32_t index;
        int32_t result;
        const char* device_call;  // empty: none
    };
    const select_case cases[] = {
        {0, 0, "UseOutputDevice(0)"},  // the grouped entry, at its first member
        {1, 0, "UseOutputDevice(1)"},  // HDMI
        {2, 0, "UseOutputDevice(2)"},  // past the two entries: passed on unchanged
        {-1, 0, "UseDefaultOutputDevice(-1)"}, {-2, 0, "UseDefaultOutputDevice(-2)"}, {-3, -1, ""},
    };
    // Nothing is playing yet, so a selection makes at most one device call. A refused index makes
    // none, because it is turned down before the device is asked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const size_t mark = f.calls.size();
        EXPECT_EQ(f.engine.SelectOutputDevice(c.index), c.result);
        const calls_t expected = *c.device_call ? calls_t{c.device_call} : calls_t{};
        EXPECT_EQ(since(f.calls, mark), expected);
    }

    SCOPED_TRACE("while playing, playout moves to the selected device");
    ASSERT_EQ(f.engine.StartPlayout(), 0);
    const size_t mark = f.calls.size();
    ASSERT_EQ(f.engine.SelectOutputDevice(1), 0);
    // The running output has to stop before the device can be changed, and the new device is
    // opened and prepared before it starts.
    EXPECT_EQ(since(f.calls, mark),
              (calls_t{"StopOutput", "UseOutputDevice(1)", "OpenSpeaker", "PrepareOutput", "StartOutput"}));
}

TEST(engine, the_grouped_entry_follows_the_remembered_codec_across_rebuilds) {
    // Each rebuild that finds no identifier remembers the first codec's; the next one looks
    // that codec up wherever it now is, then forgets it.
    std::vector<fake_audio_device::named> devices = {
        {"USB audio CODEC", "a"}, {"HDMI", "h"}, {"USB audio CODEC", "b"}};
    calls_t calls;
    auto* list = &devices;
    CSarvoPlayback engine([&](bool) {
        // Names are read through the pointer so that the test can reorder them.
        struct reordering final : fake_audio_device {
            // The base class gets an empty list because both functions that read it are overridden
            // here; the recording of calls is still its own.
            reordering(std::vector<named>* l, calls_t* c) : fake_audio_device({}, c), list(l) {}
            int16_t OutputDeviceCount() override { return static_cast<int16_t>(list->size()); }
            int32_t OutputDeviceName(int16_t i, char name[kNameBytes], char id[kNameBytes]) override {
                std::strncpy(name, (*list)[i].name.c_str(), kNameBytes - 1);
                std::strncpy(id, (*list)[i].id.c_str(), kNameBytes - 1);
                return 0;
            }
            std::vector<named>* list;
        };
        return std::make_unique<reordering>(list, &calls);
    });
    recording_sink sink;
    ASSERT_EQ(engine.Init(&sink, false, true), 0);
    // The order is a, h, b and nothing is remembered yet, so the group stands for the first codec,
    // device 0.
    ASSERT_EQ(engine.SelectOutputDevice(0), 0);  // remembers "a"
    EXPECT_EQ(calls.back(), "UseOutputDevice(0)");
    // The order is now b, h, a. The remembered "a" wins over "b", although "b" comes first, and is
    // then forgotten.
    std::swap(devices[0], devices[2]);  // "a" is now device 2
    ASSERT_EQ(engine.SelectOutputDevice(0), 0);
    EXPECT_EQ(calls.back(), "UseOutputDevice(2)");
    // With nothing remembered the search starts afresh, and the first codec is now "b" at device
    // 0.
    ASSERT_EQ(engine.SelectOutputDevice(0), 0);  // forgotten: the first codec again
    EXPECT_EQ(calls.back(), "UseOutputDevice(0)");
}

TEST(engine, a_default_device_change_restarts_playout_on_the_default_device) {
    fake_engine f(devices_t{{"Speakers", "s"}});
    recording_sink sink;
    ASSERT_EQ(f.engine.Init(&sink, false, true), 0);
    size_t mark = f.calls.size();
    // The same flag restarts playout further down; here it does nothing because there is no
    // playout to move.
    f.engine.OnDeviceChanged(0);
    EXPECT_EQ(since(f.calls, mark), calls_t{}) << "not playing";
    ASSERT_EQ(f.engine.StartPlayout(), 0);
    mark = f.calls.size();
    f.engine.OnDeviceChanged(1);
    EXPECT_EQ(since(f.calls, mark), calls_t{}) << "other flags do nothing";
    f.engine.OnDeviceChanged(0);
    // The same order as for a selection while playing, but with the default device in place of an
    // index.
    EXPECT_EQ(since(f.calls, mark), (calls_t{"StopOutput", "UseDefaultOutputDevice(-2)", "OpenSpeaker",
                                             "PrepareOutput", "StartOutput"}));
}

TEST(engine, volume_is_scaled_to_the_device_range) {
    fake_engine f(devices_t{{"Speakers", "s"}});
    recording_sink sink;
    ASSERT_EQ(f.engine.Init(&sink, false, true), 0);
    EXPECT_EQ(f.engine.SetVolume(255), 0);
    EXPECT_EQ(f.calls.back(), "SetVolume(255)");
    f.fake->max_volume = 100;
    // 128 on the engine's scale of 0 to 255 becomes 128 * 100 / 255 = 50.2 on a device that ends
    // at 100, cut to 50. The device's maximum may change between calls, so the scaling has to use
    // the current one.
    EXPECT_EQ(f.engine.SetVolume(128), 0);
    EXPECT_EQ(f.calls.back(), "SetVolume(50)");
    EXPECT_EQ(f.engine.SetVolume(256), -1);
    uint32_t volume = 0;
    EXPECT_EQ(f.engine.GetDeviceVolume(&volume), 0);
    // Reading does not scale back: 40 out of 100 would be 102 on the scale SetVolume takes.
    EXPECT_EQ(volume, 40u) << "on the device's own scale";
}

TEST(engine, device_selection_is_refused_on_the_dummy_device) {
    recording_sink sink;
    CSarvoPlayback engine;
    ASSERT_EQ(engine.Init(&sink, true, true), 0);
    // All four are forms that a real device accepts elsewhere in these tests, so the refusal comes
    // from the dummy device and not from the index.
    for (int32_t index : {-2, -1, 0, 1})
        EXPECT_EQ(engine.SelectOutputDevice(index), -1) << index;
}

TEST(engine, presentation_time_from_the_rtp_timestamp_difference) {
    recording_sink sink;
    CSarvoPlayback engine;
    ASSERT_EQ(engine.Init(&sink, true, true), 0);
    PlayoutDecoderEntry cd{};
    cd.payloadType = 96;
    cd.sampleRate = 44100;
    cd.channels = 2;
    ASSERT_EQ(engine.AddDecoder(&cd), 0);
    PlayoutDecoderEntry no_rate{};
    no_rate.payloadType = 97;
    // A decoder without a rate can be registered; it is refused only when a time has to be worked
    // out from it.
    ASSERT_EQ(engine.AddDecoder(&no_rate), 0);
    struct time_case {
        int64_t base;
        uint32_t delta;
        int32_t payload_type;
        int32_t result;
        uint64_t time;
    };
    // The time is base + delta * 1000 / rate, in milliseconds: 480 ticks at 48 kHz add 10, and a
    // single tick adds 0.02, which is cut to 0. Types 110 to 114 work without being registered
    // here. In the last case -5000 + 10 is still below 0.
    const time_case cases[] = {
        {1000, 480, 113, 0, 1010},  // 48 kHz
        {1000, 80, 111, 0, 1010},   // 8 kHz
        {1000, 160, 110, 0, 1010},  // 16 kHz
        {1000, 320, 112, 0, 1010},  // 32 kHz
        {1000, 480, 114, 0, 1010},  // 48 kHz
        {0, 44100, 96, 0, 1000},    // the registered rate
        {1000, 1, 113, 0, 1000},    // truncated
        {1000, 10, 97, -1, 0},      // registered with rate 0
        {1000, 10, 98, -1, 0},      // not registered
        {-5000, 480, 113, -1, 0},   // before time 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + "+" + std::to_string(c.delta) + " pt " +
                     std::to_string(c.payload_type));
        uint64_t out = 7;
        EXPECT_EQ(engine.ToPresentationTime(c.base, c.delta, c.payload_type, &out), c.result);
        // Only a successful call promises a time, so the output is not looked at after a refusal.
        if (c.result == 0) {
            EXPECT_EQ(out, c.time);
        }
    }
}

// Little-endian bytes of samples of type T.
template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    // The values are copied byte by byte into one packed array, which is how the converter
    // receives its input.
    std::vector<uint8_t> out(values.size() * sizeof(T));
    size_t i = 0;
    for (T v : values) {
        std::memcpy(out.data() + i, &v, sizeof v);
        i += sizeof v;
    }
    return out;
}

TEST(engine, converts_foreign_samples_to_16_bit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct convert_case {
        const char* name;
        int format;
        int channels;
        std::vector<uint8_t> input;
        int capacity;  // -1: exactly what the format needs
        int result;
        std::vector<int16_t> output;
    };
    // An 8-bit sample is centred on 0x80 and scaled by 256, so 0xFF gives 127 * 256 = 32512. A
    // 24-bit sample loses its low 8 bits: 0x123456 becomes 0x1234. Formats 5 and up are the planar
    // forms of 0 and up, with one channel's samples all stored before the next one's.
    const convert_case cases[] = {
        {"8-bit centre and top", 0, 1, {0x80, 0xFF, 0x00}, -1, 0, {0, 32512, -32768}},
        {"16-bit copied", 1, 2, bytes_of<int16_t>({-5, 7}), -1, 0, {-5, 7}},
        {"24 in 32, shifted", 2, 1, bytes_of<int32_t>({0x123456, -256}), -1, 0, {0x1234, -1}},
        {"float toward zero", 3, 1, bytes_of<float>({1.9f, -1.9f, 32767.0f}), -1, 0, {1, -1, 32767}},
        {"float saturates, NaN is 0",
         3,
         1,
         bytes_of<float>({40000.0f, -1e9f, nan}),
         -1,
         0,
         {32767, -32768, 0}},
        {"double saturates", 4, 1, bytes_of<double>({-32768.9, 1e300, 12.5}), -1, 0, {-32768, 32767, 12}},
        {"planar 16-bit to interleaved",
         6,
         2,
         bytes_of<int16_t>({1, 2, 3, 11, 12, 13}),
         -1,
         0,
         {1, 11, 2, 12, 3, 13}},
        {"planar 8-bit, three channels", 5, 3, {0x81, 0x82, 0x83}, -1, 0, {256, 512, 768}},
        {"planar float", 8, 2, bytes_of<float>({1.0f, -2.0f}), -1, 0, {1, -2}},
        {"capacity one byte short", 1, 1, bytes_of<int16_t>({1, 2}), 3, -1, {}},
        {"8-bit needs twice the bytes", 0, 1, {1, 2}, 3, -1, {}},
        {"planar without channels", 6, 0, bytes_of<int16_t>({1, 2}), -1, -1, {}},
        {"unknown format", 10, 1, {1, 2}, -1, 0, {}},
    };
    // Output bytes for each input byte, by sample type: 8-bit doubles, 16-bit stays, 32-bit
    // integer and float halve, double quarters. Three floats are 12 bytes in and 6 out. Taking the
    // format modulo 5 gives a planar format the same ratio as its interleaved twin.
    const int needed[] = {2, 1, 1, 1, 1};  // × bytes / divisor
    const int divisor[] = {1, 1, 2, 2, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int size = static_cast<int>(c.input.size());
        const int capacity = c.capacity >= 0 ? c.capacity
                             : c.format <= 9 ? size * needed[c.format % 5] / divisor[c.format % 5]
                                             : size;
        // Four bytes more than the converter is told about, all with a known pattern, so that a
        // write past the capacity shows up.
        std::vector<uint8_t> out(static_cast<size_t>(capacity) + 4, 0xEE);
        EXPECT_EQ(ConvertToPcm16(c.input.data(), size, out.data(), capacity, c.format, c.channels), c.result);
        for (size_t i = 0; i < c.output.size(); ++i) {
            int16_t v;
            std::memcpy(&v, out.data() + 2 * i, 2);
            EXPECT_EQ(v, c.output[i]) << "sample " << i;
        }
        // A refused call must leave the buffer untouched. The unknown format returns 0 but has no
        // expected samples, so there too every byte must keep the pattern.
        const size_t written = c.result == 0 ? 2 * c.output.size() : 0;
        for (size_t i = written; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "nothing written past the samples, byte " << i;
    }
}

}  // namespace
