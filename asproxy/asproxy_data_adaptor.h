// The server end of one share client's data connection (UDP 8889 inside the package
// transport). Every message, once decrypted (share_cipher.h, the data connection's keys),
// starts with its channel byte:
//   0  client → server: the bind token (text up to the first NUL or the end); the answer is
//      the channel byte 0 and one byte, 1 bound or 0 refused. A bound connection answers 1
//      again and changes nothing. A token binds only a request that came from the data
//      connection's own address and port, and the bound connection is pinned to them: a
//      reliable channel is not resumed from elsewhere.
//   other channels: media, QoS and audio for the receive pipeline, dropped while there is
//      none (before binding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "asproxy/asproxy_connection_adaptor.h"
#include "asproxy/share_assembly.h"

namespace Corvane {
class IVideoInput;
}
class asproxy_server;

// What a bound data connection feeds: its channels' payloads (after the channel byte), and
// the render targets and playout device the application sets.
class asproxy_receive_pipeline_it {
public:
    virtual ~asproxy_receive_pipeline_it() = default;
    virtual void on_message(uint8_t channel, const uint8_t* payload, size_t length) = 0;
    virtual void attach_video_sink(Corvane::IVideoInput* sink) = 0;
    virtual void detach_video_sink(Corvane::IVideoInput* sink) = 0;
    virtual void set_playout_device(int32_t device) = 0;
    // A media message (channel 1) can be decrypted straight into a packet buffer of the
    // receive channel: one for a packet of `length` bytes, or none (the message then comes to
    // on_message whole).
    virtual Corvane::PacketRef lend_media_buffer(size_t) { return {}; }
    // A media message whose packet went into a lent buffer: the QoS header before the packet,
    // then the buffer, its length set.
    virtual void on_media(const uint8_t*, size_t, Corvane::PacketRef) {}
};

// What a receive pipeline sends through and reports to: its data connection. Any thread.
class asproxy_pipeline_host_it {
public:
    // The channel byte, then the payload; the socket's result, or 999 when encryption failed.
    virtual int send_on_channel(uint8_t channel, const uint8_t* payload, size_t length) = 0;
    // The first decoded picture reached the tee: the server reports it (once per connection).
    virtual void first_video_frame() = 0;
    // Millisecond ticks of the server's clock.
    virtual uint32_t pipeline_now_ms() = 0;
    // A block of 16-bit PCM the audio engine played: to the server's audio listeners.
    virtual void audio_block(int32_t rate, int32_t channels, int32_t bits, const void* data, int32_t bytes) = 0;

protected:
    ~asproxy_pipeline_host_it() = default;
};

class asproxy_data_adaptor final : public asproxy_connection_adaptor,
                                   public asproxy_pipeline_host_it,
                                   private share_clear_placement_it {
public:
    static constexpr uint8_t kBindChannel = 0;
    static constexpr uint8_t kMediaChannel = 1;
    // What a media message holds before its RTP packet: the channel byte and the QoS header.
    static constexpr size_t kMediaHead = 10;

    explicit asproxy_data_adaptor(asproxy_server* server);
    ~asproxy_data_adaptor() override;

    // ---- what the server uses
    void create_receive_pipeline(std::unique_ptr<asproxy_receive_pipeline_it> pipeline);
    void destroy_receive_pipeline();
    void attach_video_sink(Corvane::IVideoInput* sink);
    void detach_video_sink(Corvane::IVideoInput* sink);
    void set_playout_device(int32_t device);
    int send_on_channel(uint8_t channel, const uint8_t* payload, size_t length) override;
    void first_video_frame() override;
    uint32_t pipeline_now_ms() override;
    void audio_block(int32_t rate, int32_t channels, int32_t bits, const void* data, int32_t bytes) override;
    void close();

    // Bound: its listener's limits for connections not yet bound no longer count it, and only
    // its own address and port speak for it.
    void mark_bound();

private:
    void accepted(tvn::async_socket_it* socket) override;
    void handle(const clear_message& message) override;
    void report_closed() override;
    // A bound connection's messages are decrypted and dispatched without the server's lock,
    // the pipeline held meanwhile: the server may let it go, the last holder ends it.
    bool enter_unlocked() override;
    void leave_unlocked() override { held_.reset(); }
    // The pipeline a message goes to: the one held for it, else the connection's own (under
    // the server's lock).
    asproxy_receive_pipeline_it* receiving() const { return held_ ? held_.get() : pipeline_.get(); }
    share_clear_placement_it* placement() override;
    void drop_placed() override { lent_.Reset(); }
    // A bound connection's media packets go straight into the receive channel's buffers.
    size_t head_length() const override { return kMediaHead; }
    uint8_t* place_rest(const uint8_t* head, size_t head_length, size_t clear_length) override;

    bool bound_ = false;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> source_;  // the peer context it was accepted with
    std::shared_ptr<asproxy_receive_pipeline_it> pipeline_;  // under the server's lock
    std::shared_ptr<asproxy_receive_pipeline_it> held_;      // the receiving thread's
    Corvane::PacketRef lent_;  // where the message being decrypted has its packet
    uint32_t lent_length_ = 0;
    // Sends come from the server thread and the pipeline's threads.
    std::mutex send_lock_;
};
