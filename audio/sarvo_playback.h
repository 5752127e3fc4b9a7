// The audio playback engine: plays one stream of received audio on one output device of the
// machine. The receivers create one engine per audio stream (CreateSarvoPlayback) and hand it
// their IDataSink, through which the engine pulls queued audio on the device's play thread.
//
// Two ways in, chosen by SetMode: packet mode (0, the default) takes compressed frames of the
// source's own format tagged with a payload type the source registered a decoder for
// (AddDecoder); jitter-buffer mode (1) takes RTP audio payloads, SILK (112) or Opus (113),
// with their presentation time, for the engine's own decoders.
//
// Lifecycle: CreateSarvoPlayback → Init (device chosen and opened) → StartPlayout ⇄
// StopPlayout → Terminate (device deleted) → DestroySarvoPlayback. After Terminate no call
// reaches the source any more. Results are 0 on success and -1 on failure unless stated;
// every operation but SetBufferingLimits, SetMode, GetOutputLevel, ToPresentationTime and
// ConvertToPcm16 fails before Init.
//
// Locks: the engine lock serialises Init, device selection, start, stop, Terminate and the
// device-change notification, and is taken before any device lock. InsertPacket and the
// decoder table reach the feeder without it; the short device queries (playout time,
// volume) hold only a lock over the device pointer, so a source may call them from its Pull.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/audio_device.h"
#include "audio/data_sink.h"
#include "audio/jitter_buf_codecs.h"
#include "audio/playout_feeder.h"
#include "audio/sys_sync.h"

class ISimpleSarvoPlayback {
public:
    // dummy: play to the paced silent device; adaptive false: keep the packet path's target
    // level fixed.
    virtual int32_t Init(IDataSink* source, bool dummy, bool adaptive) = 0;
    virtual int32_t Terminate() = 0;
    // The 32-bit time is taken as signed and widened.
    virtual int32_t InsertPacket(uint32_t sequence, int32_t timeMs, int32_t payloadType,
                                 const uint8_t* payload, int32_t length, uint16_t extra) = 0;
    // Payloads of 1 to 80,700 bytes; payload types 110 and 111 are taken as 112, 114 as 113.
    // → the feeder's result.
    virtual int32_t InsertPacketAt(uint32_t sequence, int64_t timeMs, int32_t payloadType,
                                   const uint8_t* payload, int32_t length, uint16_t extra) = 0;
    virtual int32_t GetPlayoutTimeLow(uint32_t* ms) = 0;
    // The playout clock minus the device's output delay; -2 while the clock is not known.
    virtual int32_t GetPlayoutTime(int64_t* ms) = 0;
    virtual int32_t GetOutputLevel(uint32_t* level) = 0;  // 0..9; always 0 as result
    virtual int32_t AddDecoder(const PlayoutDecoderEntry* entry) = 0;
    virtual int32_t RemoveDecoder(const PlayoutDecoderEntry* entry) = 0;
    // -1 the default communications device, -2 the default device, else an index of the
    // device list, in which all devices named "USB audio CODEC" count as one.
    virtual int32_t SelectOutputDevice(int32_t index) = 0;
    virtual int32_t StartPlayout() = 0;
    virtual int32_t StopPlayout() = 0;
    virtual int32_t SetPayloadFormat(int32_t payloadType, int32_t sampleRate, int32_t channels) = 0;
    virtual int32_t ResetBuffering(bool reset) = 0;
    virtual int32_t SetVolume(uint32_t level) = 0;          // 0..255 of the device's range
    virtual int32_t GetDeviceVolume(uint32_t* volume) = 0;  // on the device's own scale
    // See pcm_convert.h.
    virtual int32_t ConvertToPcm16(const void* src, int32_t srcBytes, void* dst, int32_t dstCapacity,
                                   int32_t format, int32_t channels) = 0;
    virtual int32_t SetLastSequence(uint32_t sequence) = 0;
    // base + rtpDelta × 1000 / rate of the payload type, truncated; -1 when the type has no
    // rate or the result is not a time.
    virtual int32_t ToPresentationTime(int64_t baseMs, uint32_t rtpDelta, int32_t payloadType,
                                       uint64_t* out) = 0;
    virtual int32_t SetBufferingLimits(int32_t minMs, int32_t maxMs) = 0;
    // -1 when already in that mode; the first switch to 1 registers the built-in decoders.
    virtual int32_t SetMode(int32_t mode) = 0;
    virtual ~ISimpleSarvoPlayback() = default;
    virtual int32_t GetPayloadFormat(int32_t payloadType, int32_t* sampleRate, int32_t* channels) = 0;
    // Whether playout was disturbed lately: the requests of the device's last 500 ms that
    // had no audio in time or found late packets (up to 127), 0 when it played clean. 0 as
    // result; -1 before Init or with a null out.
    virtual int32_t GetPlayoutState(int8_t* state) = 0;
};

class IAudioDeviceChangeNotify {
public:
    // Flag 0: the system's default output device changed; a playing engine moves to it.
    virtual void OnDeviceChanged(int32_t flag) = 0;
    virtual ~IAudioDeviceChangeNotify() = default;
};

class CSarvoPlayback final : public ISimpleSarvoPlayback, public IAudioDeviceChangeNotify {
public:
    static constexpr int32_t kMaxPayloadBytes = 80700;
    static constexpr int kMaxDeviceEntries = 32;

    // Makes the output device Init asks for (the dummy device when `dummy`).
    using DeviceFactory = std::function<std::unique_ptr<AudioDeviceGeneric>(bool dummy)>;
    // The engine's own choice: the dummy device when asked for; otherwise the sound-server
    // device when CoreAudioAvailable(), else the wave device (ALSA).
    static std::unique_ptr<AudioDeviceGeneric> ChooseOutputDevice(bool dummy);

    CSarvoPlayback();
    explicit CSarvoPlayback(DeviceFactory factory, PlayoutFeeder::TickFn tick = nullptr);
    // Terminates an engine that still holds its device.
    ~CSarvoPlayback() override;

    int32_t Init(IDataSink* source, bool dummy, bool adaptive) override;
    int32_t Terminate() override;
    int32_t InsertPacket(uint32_t sequence, int32_t timeMs, int32_t payloadType, const uint8_t* payload,
                         int32_t length, uint16_t extra) override;
    int32_t InsertPacketAt(uint32_t sequence, int64_t timeMs, int32_t payloadType, const uint8_t* payload,
                           int32_t length, uint16_t extra) override;
    int32_t GetPlayoutTimeLow(uint32_t* ms) override;
    int32_t GetPlayoutTime(int64_t* ms) override;
    int32_t GetOutputLevel(uint32_t* level) override;
    int32_t AddDecoder(const PlayoutDecoderEntry* entry) override;
    int32_t RemoveDecoder(const PlayoutDecoderEntry* entry) override;
    int32_t SelectOutputDevice(int32_t index) override;
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    int32_t SetPayloadFormat(int32_t payloadType, int32_t sampleRate, int32_t channels) override;
    int32_t ResetBuffering(bool reset) override;
    int32_t SetVolume(uint32_t level) override;
    int32_t GetDeviceVolume(uint32_t* volume) override;
    int32_t ConvertToPcm16(const void* src, int32_t srcBytes, void* dst, int32_t dstCapacity, int32_t format,
                           int32_t channels) override;
    int32_t SetLastSequence(uint32_t sequence) override;
    int32_t ToPresentationTime(int64_t baseMs, uint32_t rtpDelta, int32_t payloadType,
                               uint64_t* out) override;
    int32_t SetBufferingLimits(int32_t minMs, int32_t maxMs) override;
    int32_t SetMode(int32_t mode) override;
    int32_t GetPayloadFormat(int32_t payloadType, int32_t* sampleRate, int32_t* channels) override;
    int32_t GetPlayoutState(int8_t* state) override;

    void OnDeviceChanged(int32_t flag) override;

    // The playout feeder, for tests and diagnostics.
    PlayoutFeeder& Feeder() { return *feeder_; }

private:
    // One entry of the selectable devices.
    struct DeviceEntry {
        int32_t deviceIndex = 0;
        bool grouped = false;  // stands for every device named "USB audio CODEC"
        int32_t members = 0;
    };

    void RebuildDeviceList();
    void ReleaseBuiltInDecoders();

    std::shared_ptr<PlayoutFeeder> feeder_;       // shared so that a play thread left running keeps it
    std::unique_ptr<AudioDeviceGeneric> device_;  // changed under lock_ and device_lock_
    std::atomic<bool> initialised_{false};
    SysLock lock_;         // the engine lock
    SysLock device_lock_;  // the device pointer, for calls made without the engine lock
    bool dummy_ = false;
    PlayoutDecoderEntry silk_entry_{};
    PlayoutDecoderEntry opus_entry_{};
    std::unique_ptr<JitterBufOpusState> opus_;  // the mono 48 kHz decoder of jitter-buffer mode
    JitterBufSilkDecoder* silk_ = nullptr;      // null while SILK is unavailable
    bool silk_missing_told_ = false;
    int32_t device_count_ = 0;
    std::array<DeviceEntry, kMaxDeviceEntries> devices_{};
    std::array<char, AudioDeviceGeneric::kNameBytes> remembered_id_{};  // of the grouped member
    DeviceFactory factory_;
    bool base_started_ = false;  // this engine's start of the base library, not yet balanced
};

// Always 0; *out gets a new engine when out is not null.
int32_t CreateSarvoPlayback(ISimpleSarvoPlayback** out);
// Always 0; deletes an engine made by CreateSarvoPlayback (null is ignored).
int32_t DestroySarvoPlayback(ISimpleSarvoPlayback* engine);
