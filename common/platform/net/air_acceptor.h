// The listening object of the receiver's servers: one per port. It makes a listening context
// for the address, and on listen an asynchronous socket owned by the calling thread, so that
// every accepted connection reaches the server's sink as on_accept on the server's own thread.
// An acceptor listens once: a second listen, also after close or after a failed listen, is
// refused, and the server builds a new acceptor to listen again. All calls come on the
// server's thread; the socket behind the acceptor does the cross-thread work.
#pragma once

#include <cstdint>
#include <memory>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class socket_ctx_t;

class air_acceptor_t final : public ref_count_t<null_lock> {
public:
    // A new acceptor for host and port with the context kind (1 TCP, 0 UDP, or any kind bits);
    // no reference taken. Null when the context cannot be made.
    static air_acceptor_t* create(const char* host, uint16_t port, int32_t kind);

    void* query(uint32_t id, uint32_t version) override;
    // 12 a sink is already set (listening, closed, or a failed listen); 2 no sink or no
    // context, or no socket could be made; otherwise the socket's listen result.
    int listen(async_socket_sink_it* sink, int32_t backlog);
    // Before listen: what the listener holds of connections its server has not taken on yet.
    void set_admission(const admission_limits_t& limits);
    // Clears the sink; the socket's close result, 6 without a socket. The socket stays held
    // until destruction.
    int close(int32_t reason);
    int set_opt(int32_t option, void* value);  // the socket's; 6 without
    // Option 2 answers 0 and leaves out as it is; others the socket's; 6 without a socket.
    int get_opt(int32_t option, void* out);

    socket_ctx_t* context() const { return context_.get(); }

private:
    air_acceptor_t() = default;
    ~air_acceptor_t() override;

    ref_auto_ptr<async_socket_it> socket_;
    ref_auto_ptr<socket_ctx_t> context_;
    queriable_ptr<async_socket_sink_it> sink_;
    std::unique_ptr<admission_limits_t> admission_;
};

}  // namespace tvn
