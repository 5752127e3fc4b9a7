/*
 * Serves a client's data connection: it binds the connection to a session by token, then feeds
 * media and other channels to a receive pipeline. Until binding, messages are handled under the
 * server's lock; afterwards enter_unlocked holds the pipeline for one message and the lock is let
 * go. Media packets can be decrypted straight into a buffer lent by the pipeline, which place_rest
 * obtains and handle passes on. Sending has its own lock, as pipeline threads send too.
 */
#include "asproxy/asproxy_data_adaptor.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "asproxy/asproxy_server.h"
#include "asproxy/qos_pdu.h"
#include "common/platform/net/async_acceptor.h"
#include "common/platform/net/socket_ctx.h"

asproxy_data_adaptor::asproxy_data_adaptor(asproxy_server* server)
    : asproxy_connection_adaptor(server, share_connection_cipher_t::connection::data,
                                 "asproxy_data_adaptor") {}

asproxy_data_adaptor::~asproxy_data_adaptor() = default;

void asproxy_data_adaptor::accepted(tvn::async_socket_it* socket) {
    tvn::socket_ctx_t* source = nullptr;
    if (socket->get_opt(tvn::sock_opt::peer_ctx, &source) == 0) source_ = source;
    server_->register_data(this);
}

void asproxy_data_adaptor::report_closed() {
    server_->connection_closed(this);
}

// The head is 10 bytes: one channel byte and a QoS header of 9, which is what on_media receives.
static_assert(asproxy_data_adaptor::kMediaHead == 1 + tvn::qos_packet_header_t::kSize);

bool asproxy_data_adaptor::enter_unlocked() {
    if (!bound_ || !pipeline_) return false;
    // The second shared reference lets destroy_receive_pipeline reset pipeline_ during a message;
    // the pipeline then ends in leave_unlocked, on the receiving thread.
    held_ = pipeline_;
    return true;
}

share_clear_placement_it* asproxy_data_adaptor::placement() {
    return receiving() ? this : nullptr;
}

uint8_t* asproxy_data_adaptor::place_rest(const uint8_t* head, size_t head_length, size_t clear_length) {
    lent_.Reset();
    asproxy_receive_pipeline_it* pipeline = receiving();
    if (!pipeline || head_length != kMediaHead || head[0] != kMediaChannel) return nullptr;
    // A clear message of 1210 bytes asks for 1200. Without a buffer the whole message stays with
    // the cipher and reaches on_message through handle.
    lent_ = pipeline->lend_media_buffer(clear_length - head_length);
    if (!lent_) return nullptr;
    lent_length_ = static_cast<uint32_t>(clear_length - head_length);
    return lent_.Get()->GetData();
}

void asproxy_data_adaptor::handle(const clear_message& message) {
    if (lent_) {
        // The packet lies in the lent buffer; the message's text is its head.
        Corvane::PacketRef packet = std::move(lent_);
        asproxy_receive_pipeline_it* pipeline = receiving();
        if (pipeline && message.length == kMediaHead && packet.Get()->SetLength(lent_length_))
            pipeline->on_media(message.text + 1, message.length - 1, std::move(packet));
        return;
    }
    if (message.length == 0) return;
    const uint8_t* clear = message.text;
    const size_t clear_length = message.length;
    const uint8_t channel = clear[0];
    if (channel == kBindChannel) {
        const uint8_t answer_bound = 1;
        // A message handled without the lock always ends here, since enter_unlocked requires
        // bound_. The bind call further down therefore runs with the server's lock held.
        if (bound_) {
            send_on_channel(kBindChannel, &answer_bound, 1);
            return;
        }
        const char* token = reinterpret_cast<const char*>(clear + 1);
        const void* nul = std::memchr(token, 0, clear_length - 1);
        // For the bytes 0, 'a', 'b', 'c', 0 the NUL is found at offset 3 and the token is "abc";
        // without the final NUL, 4 - 1 gives the same length.
        const size_t token_length =
            nul ? static_cast<size_t>(static_cast<const char*>(nul) - token) : clear_length - 1;
        // A request that reached this connection from another address or port (a reliable
        // channel resumed elsewhere) binds nothing: the token is for the sender it came from.
        const bool own_sender =
            !message.from || !source_ || tvn::udp_acceptor_t::same_sender(message.from, source_.get());
        const uint8_t answer =
            server_->bind(this, own_sender ? std::string_view(token, token_length) : std::string_view());
        send_on_channel(kBindChannel, &answer, 1);
        return;
    }
    if (asproxy_receive_pipeline_it* pipeline = receiving()) pipeline->on_message(channel, clear + 1, clear_length - 1);
}

void asproxy_data_adaptor::mark_bound() {
    bound_ = true;
    if (!socket_) return;
    socket_->set_opt(tvn::sock_opt::admitted, nullptr);
    socket_->set_opt(tvn::sock_opt::pin_peer, nullptr);
}

void asproxy_data_adaptor::create_receive_pipeline(std::unique_ptr<asproxy_receive_pipeline_it> pipeline) {
    pipeline_ = std::move(pipeline);
}

void asproxy_data_adaptor::destroy_receive_pipeline() {
    pipeline_.reset();
}

void asproxy_data_adaptor::attach_video_sink(Corvane::IVideoInput* sink) {
    // Without a pipeline the sink is not remembered, so it has to be attached again once one
    // exists.
    if (pipeline_) pipeline_->attach_video_sink(sink);
}

void asproxy_data_adaptor::detach_video_sink(Corvane::IVideoInput* sink) {
    if (pipeline_) pipeline_->detach_video_sink(sink);
}

void asproxy_data_adaptor::set_playout_device(int32_t device) {
    if (pipeline_) pipeline_->set_playout_device(device);
}

void asproxy_data_adaptor::first_video_frame() {
    server_->first_video_frame();
}

void asproxy_data_adaptor::audio_block(int32_t rate, int32_t channels, int32_t bits, const void* data,
                                       int32_t bytes) {
    server_->deliver_audio(rate, channels, bits, static_cast<const uint8_t*>(data), bytes);
}

uint32_t asproxy_data_adaptor::pipeline_now_ms() {
    // The 32-bit value wraps after about 49.7 days, so ticks should be compared by unsigned
    // difference.
    return static_cast<uint32_t>(server_->now_ms());
}

int asproxy_data_adaptor::send_on_channel(uint8_t channel, const uint8_t* payload, size_t length) {
    // Held through encryption and sending, so concurrent senders cannot overwrite each other's
    // cipher output and close cannot take the socket midway.
    std::lock_guard hold(send_lock_);
    if (!socket_) return kNoSocket;
    std::vector<uint8_t> message(1 + length);
    message[0] = channel;
    if (length) std::memcpy(message.data() + 1, payload, length);
    return send_sealed(message.data(), message.size());
}

void asproxy_data_adaptor::close() {
    // Done before send_lock_ is taken: a pipeline whose end waits for a thread inside
    // send_on_channel would otherwise hang. The socket is likewise closed outside the lock, which
    // is not recursive.
    destroy_receive_pipeline();
    tvn::ref_auto_ptr<tvn::async_socket_it> socket;
    {
        std::lock_guard hold(send_lock_);
        socket = std::move(socket_);
    }
    if (socket) socket->close(0);
}
