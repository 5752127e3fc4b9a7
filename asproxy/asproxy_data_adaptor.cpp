#include "asproxy/asproxy_data_adaptor.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "asproxy/asproxy_server.h"
#include "common/platform/net/async_acceptor.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"

namespace {

constexpr int kNoChain = 2;
constexpr int kNoSocket = 25;
constexpr int kFailedEncryption = 999;

class handler_scope {
public:
    handler_scope(asproxy_data_adaptor* self, asproxy_server* server) : self_(self), server_(server) {}
    ~handler_scope() { server_->flush_events(); }

private:
    tvn::ref_auto_ptr<asproxy_data_adaptor> self_;
    tvn::ref_auto_ptr<asproxy_server> server_;
};

}  // namespace

asproxy_data_adaptor::asproxy_data_adaptor(asproxy_server* server) : server_(server) {}

asproxy_data_adaptor::~asproxy_data_adaptor() = default;

void* asproxy_data_adaptor::query(uint32_t id, uint32_t version) {
    return ref_count_t<tvn::null_lock>::query(id, version);
}

void asproxy_data_adaptor::on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) {
    if (result != 0 || !socket) return;
    handler_scope scope(this, server_.get());
    tvn::lock_guard_t guard(asproxy_server::lock());
    cipher_ = server_->make_cipher(share_connection_cipher_t::connection::data);
    socket_ = socket;
    peer_ = asproxy_peer_address(socket);
    tvn::socket_ctx_t* source = nullptr;
    if (socket->get_opt(tvn::sock_opt::peer_ctx, &source) == 0) source_ = source;
    accept_ms_ = server_->now_ms();
    server_->register_data(this);
}

int asproxy_data_adaptor::on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*,
                                           tvn::socket_ctx_t* context) {
    if (!chain) return kNoChain;
    std::vector<uint8_t> bytes(chain->length());
    if (!bytes.empty()) chain->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return receive(bytes.data(), bytes.size(), context);
}

void asproxy_data_adaptor::on_close(int32_t, tvn::async_socket_it*) {
    handler_scope scope(this, server_.get());
    server_->connection_closed(this);
}

int asproxy_data_adaptor::receive(const uint8_t* payload, size_t length, const tvn::socket_ctx_t* from) {
    handler_scope scope(this, server_.get());
    tvn::lock_guard_t guard(asproxy_server::lock());
    if (closing_) return 0;
    if (!payload && length) return kNoChain;
    if (!socket_) return kNoSocket;
    if (!cipher_) return 0;
    const uint8_t* clear = nullptr;
    size_t clear_length = 0;
    switch (cipher_->decrypt(payload, length, &clear, &clear_length)) {
        case share_connection_cipher_t::received::ok:
            break;
        case share_connection_cipher_t::received::refused:
            return 0;
        case share_connection_cipher_t::received::replayed:
            TVN_LOG(WARNING, "asproxy_data_adaptor a replayed message from " << peer_.c_str()
                                                                             << ": the connection is closed");
            server_->connection_closed(this);
            return 0;
    }
    if (clear_length == 0) return 0;
    const uint8_t channel = clear[0];
    if (channel == kBindChannel) {
        const uint8_t answer_bound = 1;
        if (bound_) {
            send_on_channel(kBindChannel, &answer_bound, 1);
            return 0;
        }
        const char* token = reinterpret_cast<const char*>(clear + 1);
        const void* nul = std::memchr(token, 0, clear_length - 1);
        const size_t token_length =
            nul ? static_cast<size_t>(static_cast<const char*>(nul) - token) : clear_length - 1;
        // A request that reached this connection from another address or port (a reliable
        // channel resumed elsewhere) binds nothing: the token is for the sender it came from.
        const bool own_sender = !from || !source_ || tvn::udp_acceptor_t::same_sender(from, source_.get());
        const uint8_t answer =
            server_->bind(this, own_sender ? std::string_view(token, token_length) : std::string_view());
        send_on_channel(kBindChannel, &answer, 1);
        return 0;
    }
    if (pipeline_) pipeline_->on_message(channel, clear + 1, clear_length - 1);
    return 0;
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
    return static_cast<uint32_t>(server_->now_ms());
}

int asproxy_data_adaptor::send_on_channel(uint8_t channel, const uint8_t* payload, size_t length) {
    std::lock_guard hold(send_lock_);
    if (!socket_) return kNoSocket;
    std::vector<uint8_t> message(1 + length);
    message[0] = channel;
    if (length) std::memcpy(message.data() + 1, payload, length);
    const uint8_t* out = message.data();
    size_t out_length = message.size();
    if (cipher_ && !cipher_->encrypt(out, out_length, &out, &out_length)) return kFailedEncryption;
    tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(out_length));
    if (!chain) return tvn::rc::null_object;
    chain->write(out, static_cast<uint32_t>(out_length), nullptr);
    tvn::async_socket_param_t param;
    const int r = socket_->send_post(chain, nullptr, &param);
    chain->release();
    return r;
}

void asproxy_data_adaptor::close() {
    destroy_receive_pipeline();
    tvn::ref_auto_ptr<tvn::async_socket_it> socket;
    {
        std::lock_guard hold(send_lock_);
        socket = std::move(socket_);
    }
    if (socket) socket->close(0);
}
