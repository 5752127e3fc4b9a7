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

#include "asproxy/share_cipher.h"
#include "common/platform/net/async_socket.h"
#include "common/platform/util/ref_count.h"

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

class asproxy_data_adaptor final : public tvn::async_socket_sink_it,
                                   public tvn::ref_count_t<tvn::null_lock>,
                                   public asproxy_pipeline_host_it {
public:
    static constexpr uint8_t kBindChannel = 0;

    explicit asproxy_data_adaptor(asproxy_server* server);
    ~asproxy_data_adaptor() override;

    void* query(uint32_t id, uint32_t version) override;

    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* thread) override;
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket, tvn::socket_ctx_t* context) override;
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t reason, tvn::async_socket_it* socket) override;

    // from: the sender the message came with (the connection's own peer when null).
    int receive(const uint8_t* payload, size_t length, const tvn::socket_ctx_t* from = nullptr);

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
    void mark_closing(int64_t now) {
        closing_ = true;
        closing_ms_ = now;
    }
    bool closing() const { return closing_; }
    int64_t accept_ms() const { return accept_ms_; }
    int64_t closing_ms() const { return closing_ms_; }
    const std::string& peer() const { return peer_; }

private:
    tvn::ref_auto_ptr<asproxy_server> server_;
    tvn::ref_auto_ptr<tvn::async_socket_it> socket_;
    int64_t accept_ms_ = 0;
    int64_t closing_ms_ = 0;
    bool closing_ = false;
    bool bound_ = false;
    std::string peer_;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> source_;  // the peer context it was accepted with
    std::unique_ptr<share_connection_cipher_t> cipher_;
    std::unique_ptr<asproxy_receive_pipeline_it> pipeline_;
    // Sends come from the server thread and the pipeline's threads.
    std::mutex send_lock_;
};

// The address of a socket's peer as text ("" when unknown).
std::string asproxy_peer_address(tvn::async_socket_it* socket);
