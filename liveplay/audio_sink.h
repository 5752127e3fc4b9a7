// The media session's audio sink: queues the direct-play engine's audio packets and feeds the
// audio playback engine, which pulls them on its playout thread, has this sink decode them
// with the stream's current decoder, and plays them, or, when the application gave a
// receiver of decoded audio, plays them on the silent paced device and hands every block
// to that receiver.
//
// Each pull moves one queued packet into the engine under payload type 10: an 8-byte
// header (the packet's media type and sample bits, little-endian) and the payload. The
// engine keeps a copy of those bytes and gives them back to the decode callback, so a
// packet the engine drops or still holds at its end leaves nothing behind; the queued copy
// is freed as soon as the engine has taken it (or refused it). A packet of another media
// type than the current decoder's (left in the engine from before a format change) is not
// decoded.
//
// Threads: create_engine, configure_engine, reset, push, the setters and destruction run on
// the media session's thread under its lock; Pull, the decode callbacks and OnPlayoutData
// on the engine's playout thread. push is the queue's only writer and takes no lock; the
// playout thread, reset and destruction take packets out under the sink's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/data_sink.h"
#include "audio/sarvo_playback.h"
#include "common/platform/util/ring_queue.h"
#include "liveplay/decoder_base.h"
#include "liveplay/liveplay.h"
#include "liveplay/video_sink.h"

struct AVPacket;

namespace ns_liveplay {

class audio_direct_sink_t final : public device_sink_t, public IDataSink {
public:
    static constexpr uint32_t kQueueNodes = 16384;  // 16,383 packets
    static constexpr int32_t kPayloadType = 10;
    static constexpr int kHeaderBytes = 8;
    static constexpr int kKindRoomSamples = 9600;

    // Makes and destroys playback engines; CreateSarvoPlayback and DestroySarvoPlayback
    // unless a test gives its own.
    struct engine_factory {
        std::function<ISimpleSarvoPlayback*()> create;
        std::function<void(ISimpleSarvoPlayback*)> destroy;
    };

    // `pcm_receiver` may be null: the audio then plays on the machine's output device.
    explicit audio_direct_sink_t(liveplay_data_it* pcm_receiver, engine_factory factory = {});
    // Stops and destroys the engine, then frees every queued packet.
    ~audio_direct_sink_t() override;

    // A new engine, replacing (and stopping) any earlier one: 0; -5 when none is made.
    int32_t create_engine();
    // Initialises the engine on this sink, registers the decode callbacks for payload type
    // 10 at the stream's rate and channels and starts playout: 0, or -431 - r when playout
    // does not start with r. -28 without an engine; 0 when configured already.
    int32_t configure_engine(int32_t channels, int32_t sample_rate);
    // Frees every queued packet and tells the engine (reset without flushing).
    void reset();
    // Queues a copy of the packet and its payload: 0; -28 without a packet, -14 or -15 when
    // the copy cannot be made, -26 when 16,383 packets wait already (the packet is dropped).
    int32_t push(const liveplay_sink_packet* packet);
    // Passed on to the engine when there is one.
    void set_volume(int32_t volume);  // 0..255
    void set_resume_sequence(int32_t sequence);
    void set_output_device(int32_t index);

    // The decoder the playout thread decodes with; null detaches it. A replaced decoder lives
    // on until the playout thread has finished a decode that still holds it.
    void set_decoder(std::shared_ptr<decoder_base_t> decoder);
    // The video sink that follows the audio clock, or null.
    void set_clock_follower(video_sink_t* follower) { clock_follower_.store(follower); }

    bool is_drained() override { return drained_.load(); }

    // The engine's source. Pull moves the oldest queued packet into the engine: 0, -26 when
    // the queue is empty, -28 without engine, decoder or queue, -431 - r when the engine
    // refuses the packet with r (packets it drops as duplicates are skipped). Every pull
    // reports the playout time to the clock follower.
    int Pull() override;
    void ReleaseItem(void* item) override;  // nothing: the engine holds only its own copies
    int OnDeviceError(int code) override;   // 0
    // Hands a played block to the receiver of decoded audio: its result; -28 without one.
    int OnPlayoutData(int sample_rate, int channels, int bits_per_sample, const void* data, int bytes) override;

    // The engine's decode callbacks: one packet as handed over into `out` → samples written
    // (all channels), or a negative code. The second one always decodes into 9,600 samples
    // of room and reports normal audio (kind 1).
    static int decode(void* user, const uint8_t* payload, int length, int16_t* out, int room);
    static int decode_with_kind(void* user, const uint8_t* payload, int16_t length, int16_t* out, int16_t* kind);

    // What the sink holds now, for the program's own checks.
    uint32_t queued();
    ISimpleSarvoPlayback* engine() const { return engine_.load(); }
    bool engine_configured() const { return engine_configured_; }

private:
    struct queued_packet {
        int32_t media_type = 0;
        int32_t sample_bits = 0;
        AVPacket* packet = nullptr;  // owned: a copy with its own padded payload
    };

    void release_engine();
    void drain_queue();
    std::shared_ptr<decoder_base_t> current_decoder();
    // Hands the packet to the engine → the engine's result.
    int32_t hand_over(ISimpleSarvoPlayback* engine, const queued_packet& item);
    void report_clock(ISimpleSarvoPlayback* engine);

    liveplay_data_it* const pcm_receiver_;
    engine_factory factory_;
    std::atomic<ISimpleSarvoPlayback*> engine_{nullptr};
    bool engine_configured_ = false;
    std::atomic<bool> drained_{false};
    std::atomic<video_sink_t*> clock_follower_{nullptr};

    std::mutex lock_;  // taking packets out of the queue, and making it
    std::unique_ptr<tvn::ring_queue_t<queued_packet>> queue_;

    std::mutex decoder_lock_;
    std::shared_ptr<decoder_base_t> decoder_;

    // The playout thread's own: the bytes handed to the engine, the packet a decode reads.
    std::vector<uint8_t> hand_over_;
    AVPacket* decode_packet_ = nullptr;
};

}  // namespace ns_liveplay
