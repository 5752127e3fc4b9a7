/*
 * Wraps one listening socket in an object that checks state and forwards the rest to the socket.
 * create makes the context to bind, and listen builds the socket from it and passes on any stored
 * admission limits before the socket listens. close drops the sink but keeps the socket, and these
 * two fields decide what later calls may do.
 */
#include "common/platform/net/air_acceptor.h"

#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/result.h"

namespace tvn {
namespace {
constexpr int32_t kAnyRetries = -1;
}

air_acceptor_t* air_acceptor_t::create(const char* host, uint16_t port, int32_t kind) {
    socket_ctx_t* context = socket_ctx_t::create(host, port, kind, ctx_flag::bind, kAnyRetries, nullptr);
    if (!context) return nullptr;
    auto* acceptor = new air_acceptor_t();  // the caller holds it by its count
    acceptor->context_ = context;
    return acceptor;
}

air_acceptor_t::~air_acceptor_t() {
    // An earlier close cleared the sink, so the socket is not closed a second time here.
    if (sink_ && socket_) socket_->close(0);
}

void* air_acceptor_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return this;
    return ref_count_t<null_lock>::query(id, version);
}

int air_acceptor_t::listen(async_socket_sink_it* sink, int32_t backlog) {
    // Listening once: a sink still set, or a socket kept after close, refuses another listen.
    if (sink_ || socket_) return rc::not_allowed;
    if (!sink || !context_) return rc::bad_argument;
    // From here on a failure uses the acceptor up, because the sink stays set.
    sink_ = sink;
    socket_ = create_async_socket(context_.get(), nullptr);
    if (!socket_) return rc::bad_argument;
    // Must come before the socket's listen, so that the first connection already meets the limits.
    if (admission_) socket_->set_opt(sock_opt::admission, admission_.get());
    return socket_->listen(sink, backlog);
}

void air_acceptor_t::set_admission(const admission_limits_t& limits) {
    admission_ = std::make_unique<admission_limits_t>(limits);
}

int air_acceptor_t::close(int32_t reason) {
    sink_.reset();
    return socket_ ? socket_->close(reason) : rc::null_object;
}

int air_acceptor_t::set_opt(int32_t option, void* value) {
    return socket_ ? socket_->set_opt(option, value) : rc::null_object;
}

int air_acceptor_t::get_opt(int32_t option, void* out) {
    if (option == sock_opt::local_ctx) return rc::ok;
    return socket_ ? socket_->get_opt(option, out) : rc::null_object;
}

}  // namespace tvn
