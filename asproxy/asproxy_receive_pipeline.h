// The receive pipeline of one bound share data connection: the QoS receiver, the data-share
// session with its receive channel, and the video framework's frame converter, deliver
// adaptor and tee, through which decoded pictures reach the application's render targets.
// The pipeline itself is the tee's first input, a tap that only notes the first picture.
//
//   channel 1  QoS header, RTP (media or FEC) → QoS receiver (loss control may hold packets
//              back and release them in order) → the receive channel
//   channel 2  RTCP → the session (sender reports time the channel's frames)
//   channel 3  cursor packet → the receive channel
//   channel 7  QoS pdu → the QoS receiver
//   out: recovery requests on channel 4, QoS pdus on channel 8, RTCP on channel 2.
//
//   channel 5  QoS header, RTP audio → QoS receiver → the audio queue, which the audio
//              engine pulls on its own thread
//   channel 6  RTCP of the audio stream: its sender reports time the audio
//
// Audio (channels 5 and 6) needs the audio engine, made only when the client shares audio:
// without it they are dropped. The queue keeps at most kMaxAudioPackets (2 s of 20 ms
// packets): an engine that stops pulling (its device failed) costs no more than that, the
// oldest packets giving way. Once the audio timing has settled, each pull also runs the
// real-time mode control from the engine's disturbance state and hands the engine's playout
// time to the receive channel as its clock reference.
//
// Threads. on_message and the QoS receiver run on the server thread (its timers too). The
// channel's worker and frame threads call the observer; the deliver adaptor's thread calls
// Deliver, through the tee; the engine's play thread calls Pull and OnPlayoutData. The audio queue and timing
// of every connection are guarded by one process-wide audio lock, never held across a call
// into the engine. The destructor releases the nodes source first, so that every thread that calls
// back into this object has ended before it is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "asproxy/asproxy_data_adaptor.h"
#include "asproxy/ds_session.h"
#include "asproxy/qos_receiver.h"
#include "audio/data_sink.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"

class ISimpleSarvoPlayback;

// What the pipeline does with the share's audio.
struct asproxy_audio_options {
    bool with_audio = false;  // the client shares audio: make the engine
    // Set when the start flags' bit 1 was clear: the engine plays to the machine's device and
    // its blocks stay here. Clear: the engine plays to its paced silent device and every
    // block goes to the server's audio listeners.
    bool audio_flag = true;
    // The engine; CreateSarvoPlayback's when empty. An engine from here stays its maker's:
    // the pipeline stops and terminates it but does not destroy it.
    std::function<ISimpleSarvoPlayback*()> make_engine;
};

class asproxy_receive_pipeline final : public asproxy_receive_pipeline_it,
                                       public Corvane::IRtpTransport,
                                       public Corvane::IDSRecvChannelObserver_RealTime,
                                       public tvn::qos_receiver_sink_it,
                                       public Corvane::IVideoInput,
                                       public IDataSink {
public:
    static constexpr uint32_t kStreamKey = 0x1234;
    static constexpr size_t kMaxAudioPackets = 100;
    // The audio timing settles this long after the first sender report.
    static constexpr uint32_t kSettleMs = 5000;
    // The real-time mode control: a disturbance counts at most once per kDisturbanceSpacingMs,
    // the count clears after kCalmMs without one, more than kMaxDisturbances leave real time,
    // which comes back after kRealTimeBackMs.
    static constexpr uint32_t kDisturbanceSpacingMs = 300;
    static constexpr uint32_t kCalmMs = 700;
    static constexpr uint32_t kRealTimeBackMs = 3000;
    static constexpr uint32_t kMaxDisturbances = 5;
    static constexpr int32_t kBufferingMinMs = 300;
    static constexpr int32_t kBufferingMaxMs = 1000;
    static constexpr uint32_t kFecMode = 2;
    static constexpr uint8_t kFecPayloadType = 110;
    // The channel byte of a recovery request and its six payload bytes.
    static constexpr size_t kRecoveryRequestBytes = 7;

    // Null when the video framework or the session maker cannot make a node (the framework
    // not initialised): the connection then drops media as it does before a bind.
    static std::unique_ptr<asproxy_receive_pipeline> create(asproxy_pipeline_host_it* host,
                                                            asproxy_audio_options audio = {});
    ~asproxy_receive_pipeline() override;

    // ---- asproxy_receive_pipeline_it
    void on_message(uint8_t channel, const uint8_t* payload, size_t length) override;
    void attach_video_sink(Corvane::IVideoInput* sink) override;
    void detach_video_sink(Corvane::IVideoInput* sink) override;
    void set_playout_device(int32_t device) override;
    Corvane::PacketRef lend_media_buffer(size_t length) override;
    void on_media(const uint8_t* qos_header, size_t header_length, Corvane::PacketRef packet) override;

    // ---- Corvane::IRtpTransport
    int32_t SendRtp(uint32_t, const uint8_t*, uint32_t) override { return 0; }
    int32_t SendRtcp(uint32_t, const uint8_t* data, uint32_t length, uint32_t, uint32_t) override;

    // ---- Corvane::IDSRecvChannelObserver_RealTime
    void OnRecoveryRequest(uint8_t layer, uint16_t frameId, uint16_t lastDecodable, uint8_t flag) override;
    void OnFrameCaptureTime(uint64_t) override {}
    void OnDecodeEvent(const char*, int) override {}

    // ---- tvn::qos_receiver_sink_it
    int on_command(uint8_t, const tvn::qos_command_block_t&) override { return 0; }
    int send(int kind, uint8_t stream, tvn::msg_db_t* message) override;

    // ---- Corvane::IVideoInput (not counted: the pipeline's owner keeps it alive): the tap
    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Deliver(Corvane::IContainer* frame) override;

    // ---- IDataSink (the engine's play thread)
    // Moves every queued audio packet into the engine, then, once the timing settled, runs
    // the real-time mode control and sets the channel's clock reference. Always -1.
    int Pull() override;
    void ReleaseItem(void*) override {}
    int OnDeviceError(int) override { return 0; }
    // Handed to the server's audio listeners unless the audio flag is set.
    int OnPlayoutData(int rate, int channels, int bits, const void* data, int bytes) override;

    Corvane::IDSRecvChannel* channel() const { return channel_.get(); }
    Corvane::ITvnUnknown* deliver_adaptor() const { return deliver_.get(); }
    Corvane::ITvnUnknown* tee() const { return tee_.get(); }
    tvn::qos_receiver_t* qos() const { return qos_.get(); }
    ISimpleSarvoPlayback* engine() const { return engine_; }
    size_t queued_audio() const;

private:
    // The audio timing, from the sender reports of channel 6 (under the audio lock).
    struct audio_timing_t {
        bool report_seen = false;
        uint32_t report_rtp = 0;
        uint64_t report_ntp = 0;
        uint32_t first_report_ms = 0;
        bool settled = false;
    };

    asproxy_receive_pipeline(asproxy_pipeline_host_it* host, asproxy_audio_options audio);
    bool build();
    bool start_audio();
    void stop_audio();
    // A channel 1 or 5 message: the QoS header, then the RTP packet, which (with what loss
    // control releases) goes on to `pass_on`.
    template <typename PassOn>
    void on_supervised(const uint8_t* payload, size_t length, PassOn pass_on);
    // The packet after its QoS header: it goes on to `pass_this` unless loss control holds it
    // back, then what loss control releases to `pass_on`. Loss control may rewrite a field of
    // the packet in place, and keeps `lent` (the buffer the packet lies in, if any) when it
    // holds the packet back.
    template <typename PassThis, typename PassOn>
    void supervise(const tvn::qos_packet_header_t& header, uint8_t* packet, size_t length,
                   Corvane::PacketRef* lent, PassThis pass_this, PassOn pass_on);
    void pass_media(const tvn::qos_packet_view_t& packet, uint32_t now);
    void queue_audio(const uint8_t* packet, size_t length);
    void on_audio_rtcp(const uint8_t* payload, size_t length);
    void push_audio(const std::vector<uint8_t>& packet, const audio_timing_t& timing);
    void control_real_time(uint32_t now);

    asproxy_pipeline_host_it* host_;
    std::unique_ptr<tvn::qos_receiver_t> qos_;
    Corvane::CTvnPtr<Corvane::IDSSession> session_;
    Corvane::CTvnPtr<Corvane::IDSRecvChannel> channel_;
    Corvane::CTvnPtr<Corvane::ITvnUnknown> converter_;
    Corvane::CTvnPtr<Corvane::ITvnUnknown> deliver_;
    Corvane::CTvnPtr<Corvane::ITvnUnknown> tee_;
    std::atomic<bool> first_frame_seen_{false};

    asproxy_audio_options audio_;
    ISimpleSarvoPlayback* engine_ = nullptr;
    std::deque<std::vector<uint8_t>> audio_queue_;  // under the audio lock
    audio_timing_t timing_;                         // under the audio lock
    uint64_t audio_dropped_ = 0;                    // under the audio lock
    // The real-time mode control (the engine's play thread).
    bool control_started_ = false;
    uint8_t real_time_mode_ = 1;
    uint32_t mode_switch_ms_ = 0;
    uint32_t disturbances_ = 0;
};
