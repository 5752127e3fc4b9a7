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

class asproxy_data_adaptor final : public asproxy_connection_adaptor, public asproxy_pipeline_host_it {
public:
    static constexpr uint8_t kBindChannel = 0;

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

    bool bound_ = false;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> source_;  // the peer context it was accepted with
    std::unique_ptr<asproxy_receive_pipeline_it> pipeline_;
    // Sends come from the server thread and the pipeline's threads.
    std::mutex send_lock_;
};
