/*
 * Carries the steps that command and data connections share: taking on an accepted socket,
 * decrypting what arrives and encrypting what leaves. on_accept fills in the cipher, socket and
 * peer before the kind's accepted runs; receive then passes each message that decrypts to the
 * kind's handle. In both, a handler_scope is declared ahead of the lock guard, so queued events
 * are flushed only after the lock is gone.
 */
#include "asproxy/asproxy_connection_adaptor.h"

#include <mutex>

#include "asproxy/asproxy_server.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"

namespace {

// Keeps the adaptor alive through a call that may drop the server's references to it, and
// hands the events the call queued to the sink once the lock is released.
class handler_scope {
public:
    handler_scope(asproxy_connection_adaptor* self, asproxy_server* server) : self_(self), server_(server) {}
    // Runs before the two references below are released, so the server still exists during the
    // flush even if the call dropped the last other reference to it.
    ~handler_scope() { server_->flush_events(); }

private:
    tvn::ref_auto_ptr<asproxy_connection_adaptor> self_;
    tvn::ref_auto_ptr<asproxy_server> server_;
};

}  // namespace

std::string asproxy_peer_address(tvn::async_socket_it* socket) {
    tvn::socket_ctx_t* peer = nullptr;
    if (!socket || socket->get_opt(tvn::sock_opt::peer_ctx, &peer) != 0 || !peer) return {};
    return peer->get_display_addr();
}

asproxy_connection_adaptor::asproxy_connection_adaptor(asproxy_server* server,
                                                       share_connection_cipher_t::connection kind,
                                                       const char* name)
    : server_(server), kind_(kind), name_(name) {}

asproxy_connection_adaptor::~asproxy_connection_adaptor() = default;

void* asproxy_connection_adaptor::query(uint32_t id, uint32_t version) {
    return ref_count_t<tvn::null_lock>::query(id, version);
}

void asproxy_connection_adaptor::on_accept(int32_t result, tvn::async_socket_it* socket,
                                           tvn::thread_wrapper_t*) {
    if (result != 0 || !socket) return;
    handler_scope scope(this, server_.get());
    tvn::lock_guard_t guard(asproxy_server::lock());
    // These members have to be set before accepted is called: the command kind reads the cipher
    // and peer there and may already send.
    cipher_ = server_->make_cipher(kind_);
    socket_ = socket;
    peer_ = asproxy_peer_address(socket);
    accept_ms_ = server_->now_ms();
    accepted(socket);
}

int asproxy_connection_adaptor::on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*,
                                                 tvn::socket_ctx_t* context) {
    if (!chain) return kNoChain;
    const tvn::msg_db_view bytes(chain);
    return receive(bytes.data(), bytes.size(), context);
}

void asproxy_connection_adaptor::on_close(int32_t, tvn::async_socket_it*) {
    handler_scope scope(this, server_.get());
    report_closed();
}

int asproxy_connection_adaptor::receive(const uint8_t* payload, size_t length,
                                        const tvn::socket_ctx_t* from) {
    handler_scope scope(this, server_.get());
    std::unique_lock guard(asproxy_server::lock());
    if (closing_) return 0;
    if (!payload && length) return kNoChain;
    if (!socket_) return kNoSocket;
    if (!cipher_) return 0;
    // The cipher is this connection's and used on its receiving thread only, so decryption
    // and dispatch need the lock only when the kind says so.
    struct unlocked_scope {
        asproxy_connection_adaptor* self;
        // Runs on every way out of receive, refusals included. Being declared after the guard, it
        // runs before the guard's own release and before the events are flushed.
        ~unlocked_scope() {
            if (self) self->leave_unlocked();
        }
    } unlocked{enter_unlocked() ? this : nullptr};
    if (unlocked.self) guard.unlock();
    clear_message message;
    // Read before decrypting, because decrypt settles the scheme and the undecided state could not
    // be seen afterwards.
    message.chose_cipher = cipher_->current() == share_connection_cipher_t::scheme::undecided;
    message.from = from;
    switch (cipher_->decrypt(payload, length, &message.text, &message.length, placement())) {
        case share_connection_cipher_t::received::ok:
            break;
        case share_connection_cipher_t::received::refused:
            // Part of the message may already lie in a buffer the kind supplied; without this it
            // would pass for the next message's.
            drop_placed();
            return 0;
        case share_connection_cipher_t::received::replayed:
            drop_placed();
            TVN_LOG(WARNING,
                    name_ << " a replayed message from " << peer_.c_str() << ": the connection is closed");
            // A message taken on without the lock needs it back here, since report_closed changes
            // the server's tables.
            if (!guard.owns_lock()) guard.lock();
            report_closed();
            return 0;
    }
    handle(message);
    return 0;
}

int asproxy_connection_adaptor::send_sealed(const uint8_t* bytes, size_t length) {
    if (!socket_) return kNoSocket;
    const uint8_t* out = bytes;
    size_t out_length = length;
    // Without a cipher, out still points at the caller's bytes and they are sent as they are.
    if (cipher_ && !cipher_->encrypt(out, out_length, &out, &out_length)) return kFailedEncryption;
    tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(out_length));
    if (!chain) return tvn::rc::null_object;
    chain->write(out, static_cast<uint32_t>(out_length), nullptr);
    tvn::async_socket_param_t param;
    const int r = socket_->send_post(chain, nullptr, &param);
    // Gives back the reference from alloc whether or not the send succeeded.
    chain->release();
    return r;
}
