// Byte streams carried inside HTTP, so that they pass web proxies and firewalls.
//
// socket_http_t sits on a lower socket (the I/O object a connector made, or an accepted
// connection) as that socket's sink, and is itself a socket for the layer above:
//   mode 1  a single tunnel: sends "CONNECT host:port" for the real destination (the
//           remote context's next peer; the first peer is the tunnel endpoint) and becomes a
//           plain byte stream once the endpoint answers "200 OK";
//   mode 2  the GET leg of a two-leg tunnel: a long GET whose answer carries the far
//           side's data; connected once the answer's header arrived;
//   mode 3  the POST leg: a long POST that carries data to the far side; connected as soon
//           as its request went out;
//   mode 0  the server side: learns CONNECT, GET or POST from the request, answers, and
//           pairs GET and POST legs of the same identifiers into one socket_http_dual_t.
// A header must arrive within 60 s and fit in 4096 bytes; otherwise the connection is
// closed with 16 or 15.
//
// socket_http_adaptor_t is the sink of an accepted connection that may or may not speak
// HTTP: it looks at the first eight bytes and puts a server-side socket_http_t in between
// only when they start a tunnel request.
//
// Everything runs on the network thread of the lower socket: single-thread counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"
#include "common/platform/util/uuid.h"

namespace tvn {

// What a tunnel header says.
struct http_header_t {
    static constexpr int kConnect = 1;
    static constexpr int kGet = 2;
    static constexpr int kPost = 3;
    static constexpr int kResponse = 4;

    int method = 0;
    std::string target;
    std::string host;
    std::string user_agent;
    uuid_t uuid;
    uuid_t session_id;
};

// Reads a request or response header (up to and including its blank line) → 0; 15 when it
// is not one this tunnel speaks: an unknown start, a response whose status line is not
// "HTTP/1.<digit> 200" (alone or before a space and a reason), a request
// without "HTTP/1.", Host, User-Agent, Cookie or a well-formed uuid (GET and POST also need
// a well-formed session-id).
int decode_http_header(std::string_view text, http_header_t* out);

class socket_http_t final : public counted_interfaces_t<ref_count_t<null_lock_checker>, async_socket_it,
                                                        async_socket_sink_it, timer_sink_it> {
public:
    static constexpr int kModeServer = 0;
    static constexpr int kModeConnect = 1;
    static constexpr int kModeGet = 2;
    static constexpr int kModePost = 3;
    static constexpr uint32_t kHeaderWaitMs = 60000;
    static constexpr size_t kMaxHeader = 4096;

    // Result codes of the header exchange.
    static constexpr int kBadHeader = 15;
    static constexpr int kNoHeaderInTime = 16;
    static constexpr int kJoinedDual = 26;
    static constexpr int kClosedEarly = 505;
    static constexpr int kCloseForReuse = 509;

    socket_http_t(async_socket_sink_it* sink, socket_ctx_t* local, socket_ctx_t* remote, int mode,
                  const uuid_t& uid, const uuid_t& sessionid);

    // The request (modes 1 to 3) or the server's answer, as sent.
    std::string request_text() const;
    std::string answer_text() const;

    int mode() const { return m_mode; }
    const uuid_t& tunnel_id() const { return m_uuid; }
    const uuid_t& session_id() const { return m_sessionid; }
    async_socket_it* lower() const { return lower_.get(); }

    // Counted part.
    void* query(uint32_t id, uint32_t version) override;

    // Socket side.
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    // The pending request or answer first, then the caller's data: 6 without a lower socket;
    // 11 when the pending text was only partly taken (or there is no data after it).
    int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
    // Closes the lower socket (9 without one). 509 keeps the object for a new connection:
    // the header exchange starts again.
    int close(int32_t reason) override;
    // 30 session identifier, 31 tunnel identifier (16 bytes each); the rest to the lower
    // socket (6 without one).
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // Sink side, for the lower socket.
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
    int on_data_indicate(msg_db_t* block, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    void on_close(int32_t reason, async_socket_it* socket) override;

    void on_timer(timer_it* timer) override;

private:
    ~socket_http_t() override;

    void send_text(const std::string& text);
    // The decoded request of a server-side socket: answers it, and pairs GET and POST legs.
    void serve(const http_header_t& header);
    void report_connect(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                        socket_ctx_t* remote);
    void close_lower(int32_t reason);

    ref_auto_ptr<async_socket_it> lower_;
    queriable_ptr<async_socket_sink_it> m_sink;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> remote_;
    std::string header_;
    bool header_done_ = false;
    timer_elem_t timer_;
    bool timer_made_ = false;
    int m_mode;
    http_header_t decoded_;
    msg_db_t* pending_ = nullptr;
    uuid_t m_uuid;
    uuid_t m_sessionid;
};

class socket_http_adaptor_t final : public async_socket_sink_it,
                                    public ref_count_t<null_lock_checker>,
                                    public timer_sink_it {
public:
    static constexpr uint32_t kFirstBytesWaitMs = 60000;

    // sink: the acceptor's sink, which gets the connection (tunnelled or not).
    socket_http_adaptor_t(async_socket_sink_it* sink, socket_ctx_t* local);

    void* query(uint32_t id, uint32_t version) override;

    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
    int on_data_indicate(msg_db_t* block, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t reason, async_socket_it* socket) override;
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;

    void on_timer(timer_it* timer) override;

private:
    ~socket_http_adaptor_t() override;

    ref_auto_ptr<async_socket_it> socket_;
    queriable_ptr<async_socket_sink_it> sink_;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> remote_;
    timer_elem_t timer_;
    msg_db_t* received_ = nullptr;
};

}  // namespace tvn
