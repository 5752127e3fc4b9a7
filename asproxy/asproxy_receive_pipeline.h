// The receive pipeline of one bound share data connection: the QoS receiver, the data-share
// session with its receive channel, and the video framework's frame converter, deliver
// adaptor and tee, through which decoded pictures reach the application's render targets.
//
//   channel 1  QoS header, RTP (media or FEC) → QoS receiver (loss control may hold packets
//              back and release them in order) → the receive channel
//   channel 2  RTCP → the session (sender reports time the channel's frames)
//   channel 3  cursor packet → the receive channel
//   channel 7  QoS pdu → the QoS receiver
//   out: recovery requests on channel 4, QoS pdus on channel 8, RTCP on channel 2.
//
// Audio (channels 5 and 6) needs the audio engine: without it they are dropped.
//
// Threads. on_message and the QoS receiver run on the server thread (its timers too). The
// channel's worker and frame threads call the observer; the deliver adaptor's thread calls
// Deliver. The destructor releases the nodes source first, so that every thread that calls
// back into this object has ended before it is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "asproxy/asproxy_data_adaptor.h"
#include "asproxy/ds_session.h"
#include "asproxy/qos_receiver.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"

class asproxy_receive_pipeline final : public asproxy_receive_pipeline_it,
                                       public Corvane::IRtpTransport,
                                       public Corvane::IDSRecvChannelObserver_RealTime,
                                       public tvn::qos_receiver_sink_it,
                                       public Corvane::IVideoInput {
public:
    static constexpr uint32_t kStreamKey = 0x1234;
    static constexpr uint32_t kFecMode = 2;
    static constexpr uint8_t kFecPayloadType = 110;
    // The channel byte of a recovery request and its six payload bytes.
    static constexpr size_t kRecoveryRequestBytes = 7;

    // Null when the video framework or the session maker cannot make a node (the framework
    // not initialised): the connection then drops media as it does before a bind.
    static std::unique_ptr<asproxy_receive_pipeline> create(asproxy_pipeline_host_it* host);
    ~asproxy_receive_pipeline() override;

    // ---- asproxy_receive_pipeline_it
    void on_message(uint8_t channel, const uint8_t* payload, size_t length) override;
    void attach_video_sink(Corvane::IVideoInput* sink) override;
    void detach_video_sink(Corvane::IVideoInput* sink) override;
    void set_playout_device(int32_t) override {}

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

    // ---- Corvane::IVideoInput (not counted: the pipeline's owner keeps it alive)
    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Deliver(Corvane::IContainer* frame) override;

    Corvane::IDSRecvChannel* channel() const { return channel_.get(); }
    tvn::qos_receiver_t* qos() const { return qos_.get(); }

private:
    explicit asproxy_receive_pipeline(asproxy_pipeline_host_it* host);
    bool build();
    // A channel 1 message: the QoS header, then the RTP packet.
    void on_media(const uint8_t* payload, size_t length);

    asproxy_pipeline_host_it* host_;
    std::unique_ptr<tvn::qos_receiver_t> qos_;
    Corvane::CTvnPtr<Corvane::IDSSession> session_;
    Corvane::CTvnPtr<Corvane::IDSRecvChannel> channel_;
    Corvane::CTvnPtr<Corvane::ITvnUnknown> converter_;
    Corvane::CTvnPtr<Corvane::ITvnUnknown> deliver_;
    Corvane::CTvnPtr<Corvane::ITvnUnknown> tee_;
    Corvane::CTvnPtr<Corvane::IVideoInput> tee_input_;
    std::atomic<bool> first_frame_seen_{false};
};
