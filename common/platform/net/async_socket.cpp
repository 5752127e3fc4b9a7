/*
 * Implements the parts of the socket interface that need threads and TLS contexts. The default
 * error handler of a sink only logs, and the TLS check asks the client or server context whether
 * it holds a configured one. A socket reference is dropped on another thread by handing it to an
 * empty message: the drop happens wherever that message is destroyed.
 */
#include "common/platform/net/async_socket.h"

#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_queue.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

namespace {

// Holds one reference to a socket; releasing the message after processing drops it on the
// thread that processed it.
class deferred_release_msg_t final : public msg_it {
public:
    explicit deferred_release_msg_t(async_socket_it* socket) : msg_it(msg_type::deferred), socket_(socket) {}
    void process() override {}
    void on_expire() override {}

private:
    ref_auto_ptr<async_socket_it> socket_;
};

}  // namespace

void async_socket_sink_it::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    TVN_LOG(WARNING, "async_socket_sink_it::on_error"
                         << ", sys_err = " << sys_err << ", user_err = " << user_err
                         << ", socket = " << static_cast<const void*>(socket)
                         << ", this = " << static_cast<const void*>(this));
}

bool tls_context_configured(bool server) {
    const ssl_ctx_t* ctx = server ? static_cast<ssl_ctx_t*>(ssl_svr_ctx_t::instance())
                                  : static_cast<ssl_ctx_t*>(ssl_cli_ctx_t::instance());
    return ctx && ctx->ssl_ctx();
}

int post_deferred_release(async_socket_it* socket, thread_wrapper_t* thread, w_msg_queue_it* channel,
                          bool re_reference) {
    if (!thread) thread = current_thread();
    if (!thread) return rc::not_started;
    auto m = make_msg<deferred_release_msg_t>(socket);
    // A thread has no channel to itself: its own releases go through its inbox.
    const int r = channel                      ? channel->post(m.get(), nullptr)
                  : thread == current_thread() ? thread->post_to_inbox(m.get())
                                               : thread->post(m.get());
    // On a refused post m still owns the message, so returning destroys it and drops its socket
    // reference on the calling thread. Only after a successful post does m give the message up to
    // the queue, as in the release below.
    if (r != rc::ok) return re_reference ? rc::out_of_range : rc::queue_full;
    m.release();
    return rc::ok;
}

}  // namespace tvn
