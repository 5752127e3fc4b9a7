// The playout feeder sits between the output device and the audio source. The device's play
// thread asks it for blocks of interleaved 16-bit PCM at the device's rate and channel count
// (RequestPlayoutData, then GetPlayoutData); the feeder makes each block from the input path
// that the engine's mode selects, keeps any surplus for the next request, hands a copy of
// every block back to the source and keeps the playout clock.
//
// Input paths: jitter-buffer mode (1) gives received RTP payloads to a jitter buffer that
// the feeder owns and takes 10 ms of decoded audio from it per request; packet mode (0)
// keeps compressed frames of the source's own format in the playout packet buffer and, per
// request, decodes them in sequence order with the source's decode function, converts their
// channel layout and resamples them to the device in 10 ms chunks. Packet mode holds back
// until the buffer reaches its target level (3 packets at first); each underrun raises the
// target by one packet, and a buffer that stays well filled for 500 requests lowers it again.
//
// Locks: lock A guards the output format and the output block, lock B the input side (the
// decoder table, the jitter buffer, the fill). Both are recursive and taken one at a time;
// a source's Pull made inside a fill re-enters lock B on the play thread. Every call into the
// jitter buffer runs under lock B, as the jitter buffer has no lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_level.h"
#include "audio/data_sink.h"
#include "audio/jitter_buf.h"
#include "audio/pcm_block_resampler.h"
#include "audio/playout_packet_buffer.h"
#include "audio/sys_sync.h"

// Direct decode: one payload into 16-bit samples (capacity in samples, all channels) →
// samples written, all channels counted; below 1 when nothing was decoded.
using PlayoutDirectDecodeFn = int (*)(void* ctx, const uint8_t* payload, int length, int16_t* out,
                                      int capacity);
// Format query: the decoder's rate and channel count.
using PlayoutFormatQueryFn = int (*)(void* ctx, int32_t* sampleRate, int32_t* channels);

// One decoder a source registers; copied by value into the feeder's table.
struct PlayoutDecoderEntry {
    PlayoutDirectDecodeFn directDecode = nullptr;  // the packet path's decoder
    JitterBufDecodeFn decode = nullptr;            // these four go to the jitter buffer's
    JitterBufDecodeFn decodeRedundant = nullptr;   // codec table in jitter-buffer mode; the
    JitterBufConcealFn conceal = nullptr;          // redundant one decodes recovered FEC copies
    JitterBufInitFn init = nullptr;
    PlayoutFormatQueryFn formatQuery = nullptr;
    void* ctx = nullptr;  // passed to every function
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t payloadType = 0;
};

class PlayoutFeeder : public std::enable_shared_from_this<PlayoutFeeder> {
public:
    static constexpr int kModePacket = 0;
    static constexpr int kModeJitterBuffer = 1;
    static constexpr int kMaxDecoders = 6;
    static constexpr uint32_t kStagingBytes = 153600;
    static constexpr uint32_t kMaxPacketPayload = 7680;     // packet mode
    static constexpr uint32_t kMaxJitterBufPayload = 2036;  // jitter-buffer mode: 12-byte header in front
    static constexpr int kDecodeSamples = 61440;
    static constexpr int kConversionSamples = 122880;
    static constexpr int kSlotsFactor = 50;  // packet memory: the sizing table's packets and bytes × 50
    static constexpr int kSlotOverheadBytes = 22;
    static constexpr int kRecentSequences = 128;

    // The jitter buffer instance of jitter-buffer mode, for tests and diagnostics.
    JitterBufInst* JitterBuffer() const { return jitter_; }

    // What the packet path is doing, for tests and diagnostics.
    struct PacketPathState {
        bool buffering;
        int targetLevel, minLevel, maxLevel;  // in packets
        int packetsHeld;
        int slots;             // of the packet buffer
        uint32_t memoryBytes;  // given to the packet buffer
        int32_t sizedPayloadType;
        int leftoverSamples;  // in the conversion area
        uint32_t decodedFrames;
    };

    // The millisecond tick that times packet arrival in jitter-buffer mode; injectable so that
    // its wrap can be tested.
    using TickFn = uint32_t (*)();

    explicit PlayoutFeeder(TickFn tick = nullptr);
    ~PlayoutFeeder();
    PlayoutFeeder(const PlayoutFeeder&) = delete;
    PlayoutFeeder& operator=(const PlayoutFeeder&) = delete;

    // --- called by the output devices, from their play thread (the format also before) ---
    int SetOutputRate(int rate);          // → 0
    int SetOutputChannels(int channels);  // → 0; up to 2 are made, more get copies of the first
    // → samplesPerChannel, or -1 before the device set the format.
    int RequestPlayoutData(int samplesPerChannel);
    // Copies the last block into dst → its samples per channel.
    int GetPlayoutData(void* dst);
    int ReportDeviceError(int code);  // → 0; told to the source

    // --- called by the engine ---
    void SetSource(IDataSink* source) { source_.store(source); }
    void SetAdaptive(bool adaptive) { adaptive_ = adaptive; }
    int SetMode(int mode);  // -1 when already in that mode
    int Mode() const { return mode_.load(); }
    // → 0. The minimum is kept when 0..9999, then the maximum when below 20000 and above the
    // minimum in effect; other values are ignored.
    int SetBufferingLimits(int minMs, int maxMs);
    int MinBufferingMs() const { return min_buffering_ms_; }
    int MaxBufferingMs() const { return max_buffering_ms_; }
    int ResetBuffering();
    int SetLastSequence(uint16_t sequence);
    int AddDecoder(const PlayoutDecoderEntry& entry);
    int RemoveDecoder(const PlayoutDecoderEntry& entry);
    int SetPayloadFormat(int payloadType, int sampleRate, int channels);
    int GetPayloadFormat(int payloadType, int32_t* sampleRate, int32_t* channels);
    // 0 stored, -1 refused (payload missing or too long for the path, time 0 in
    // jitter-buffer mode). Packet mode also: -3 a sequence number among the last 128 inserted
    // or refused by the packet buffer, -4 the buffer holds the maximum level already.
    int InsertPacket(const PlayoutPacket& packet);
    // -1 in packet mode while the packet path is buffering; else the clock in ms and 0.
    int GetPlayoutClock(int64_t* ms);
    // 0..9: the loudness of the audio handed to the device.
    int OutputLevel() const { return output_level_.Level(); }
    // How disturbed the playout was over the last kDisturbanceWindow requests: the number of
    // them that played no audio of a packet in time (an underrun: silence or concealment)
    // or found packets discarded for arriving too late, up to 127; 0 means it ran clean.
    int8_t DisturbanceState();
    static constexpr int kDisturbanceWindow = 50;  // 500 ms of 10 ms requests
    PacketPathState GetPacketPathState();

private:
    // The output format a request works with, taken under lock A.
    struct Format {
        int rate;
        int outputChannels;
        int requestedChannels;
    };
    // Refills the staging area from its start → bytes written (`bytes` are needed).
    uint32_t Fill(uint32_t bytes, const Format& format);
    uint32_t FillFromJitterBuffer(uint32_t bytes, const Format& format);
    uint32_t FillPacketMode(uint32_t bytes, const Format& format);
    // Pulls the source until it reports empty, or, with `untilAbove`, until the packet buffer
    // holds more than the target.
    void PullSource(IDataSink* source, bool untilAbove);
    // Makes the table entry for `payloadType` the one in use → its index; -1 when there is
    // none, -2 when the resampler refused its format.
    int SelectDecoder(int payloadType, const Format& format);
    // After decoding a frame of `samples`: the levels the buffering limits come to.
    void UpdateLevels(const PlayoutDecoderEntry& entry, int samples);
    // Layout-converts `samples` decoded samples of the entry in use behind the leftover and
    // resamples every whole 10 ms chunk into dst (capacity in samples) → samples written.
    int ConvertAndResample(int samples, int16_t* dst, int capacity, const Format& format);
    int InsertIntoJitterBuffer(const PlayoutPacket& packet);
    int InsertIntoPacketBuffer(const PlayoutPacket& packet);
    // Gives the packet buffer fresh memory sized for `payloadType` → 0, or -1 (the buffer
    // keeps its old memory).
    int SizePacketBuffer(int32_t payloadType);
    // True when `sequence` was among the last 128 inserted; otherwise remembers it.
    bool SeenRecently(uint16_t sequence);
    // Copies `bytes` of staging frames (output channels) into the output block at frame
    // `frame`, widened to the requested channels.
    void CopyFrames(const uint8_t* src, uint32_t bytes, uint32_t frame, const Format& format);
    // Silence in the output block from frame `frame` to frame `frames`.
    void SilenceFrames(uint32_t frame, uint32_t frames, const Format& format);
    uint64_t WideTick();
    void SetUpJitterBuffer();

    SysLock lock_a_;
    SysLock lock_b_;

    // Output format and block (lock A).
    std::atomic<int> output_rate_{0};      // read by the input side too
    std::atomic<int> output_channels_{0};  // at most 2
    int requested_channels_ = 0;
    int bytes_per_frame_ = 0;  // 2 × requested channels
    std::vector<uint8_t> block_;
    int block_samples_ = 0;  // per channel, of the last request
    uint32_t block_bytes_ = 0;

    // Staging area (play thread only): surplus of the last fill, at the output channels.
    std::vector<int16_t> staging_;
    uint32_t staging_fill_ = 0;
    uint32_t staging_read_ = 0;

    // Input side (lock B).
    bool buffering_ = true;
    int target_level_ = 3;
    int min_level_ = 3;
    int max_level_ = 200;
    int shrink_count_ = 0;
    int wait_count_ = 0;
    std::array<PlayoutDecoderEntry, kMaxDecoders> decoders_{};
    int decoder_in_use_ = kMaxDecoders;  // none
    int decoder_count_ = 0;
    int min_buffering_ms_ = 100;
    int max_buffering_ms_ = 4000;
    std::atomic<int> mode_{kModePacket};
    int64_t last_inserted_time_ = 0;
    uint32_t last_inserted_timestamp_ = 0;
    std::atomic<int64_t> playout_clock_{0};
    std::vector<int16_t> decode_;
    std::vector<int16_t> conversion_;
    int leftover_ = 0;  // samples of the conversion area not yet resampled
    PcmBlockResampler resampler_;
    AudioLevel output_level_;   // of what the device is given (play thread)
    AudioLevel decoded_level_;  // of decoded frames (lock B)
    std::atomic<IDataSink*> source_{nullptr};
    bool adaptive_ = true;

    // Packet mode (lock B): the packet buffer over its memory, sized for one payload type,
    // the packet last taken out of it, and the sequence numbers recently inserted.
    PlayoutPacketBuffer packet_buffer_;
    std::unique_ptr<uint64_t[]> packet_memory_;
    uint32_t packet_memory_bytes_ = 0;
    int32_t sized_payload_type_ = -1;
    PlayoutPacket current_packet_;  // its sequence number leads to the next packet
    std::array<uint8_t, kMaxPacketPayload> current_payload_{};
    std::array<int32_t, kRecentSequences> recent_sequences_;
    uint32_t recent_inserts_ = 0;
    uint32_t decoded_frames_ = 0;

    // The jitter buffer instance and its packet memory (lock B).
    std::unique_ptr<std::max_align_t[]> jitter_memory_;
    std::unique_ptr<std::max_align_t[]> jitter_packet_memory_;
    JitterBufInst* jitter_ = nullptr;
    std::array<uint8_t, 12 + kMaxJitterBufPayload> rtp_packet_{};

    // One bit a request, newest lowest: whether it was disturbed (lock B).
    void NoteRequest(bool disturbed);
    uint64_t disturbed_bits_ = 0;
    int32_t late_seen_ = 0;  // the jitter buffer's count of late packets when last looked at

    // The arrival clock widened past its 32-bit wrap (lock B).
    TickFn tick_;
    uint32_t last_tick_ = 0;
    uint64_t tick_wraps_ = 0;
};
