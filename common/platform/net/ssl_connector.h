// The TLS connector: connects like the TCP connector, then runs the client TLS handshake
// on the same socket and hands the connection to an ssl_cli_t, which it reports to the sink
// with on_connect_ex(0, cli, thread, remote).
//
// The connector itself judges nothing about the server's certificate: the TLS context's
// verify callback does, during the handshake, from the settings record the connector
// attached (verify mode, trusted fingerprints, the host name). A rejected certificate fails
// the handshake; the connector then records the callback's code (610) and the certificate's
// text in the local context (or in its own TLS context), reports on_error with the code and,
// one timer tick later, on_connect_ex with the same code — 606 for a handshake that failed
// without one. The server name (SNI) sent is the remote context's host.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/net/connector.h"
#include "common/platform/tp/ssl_ctx.h"

struct ssl_st;

namespace tvn {

// Names the client handshake treats specially; all empty (nothing special) unless set.
struct ssl_connect_names_t {
    std::string special_host;      // lower-case host whose server name is replaced …
    std::string replacement_name;  // … by this one
    std::string wildcard_domain;   // a peer certificate naming this domain and …
    std::string issuer_name;       // … this issuer is not kept in the local context
};
void set_ssl_connect_names(const ssl_connect_names_t& names);
ssl_connect_names_t ssl_connect_names();

// One client handshake on a connected socket, shared by the connectors that speak TLS.
class ssl_client_handshake_t {
public:
    ~ssl_client_handshake_t();

    // One step: 0 finished (the peer certificate's description is kept in the local
    // context); 607 under way, call again on the next event; 999 failed (the failure is
    // recorded and logged; failure_code() tells what to report); 9 no TLS context or socket.
    // who names the connector in the log.
    int step(const char* who, socket_base_t* socket, socket_ctx_t* local, socket_ctx_t* remote,
             void* trace_arg);
    // Hands the finished connection over.
    ssl_st* take();
    // Frees a connection that was not handed over.
    void reset();
    // The code of a failed handshake: the verify callback's, else 606.
    int32_t failure_code() const {
        return param_.verify_error ? param_.verify_error : ssl_rc::handshake_failed;
    }
    bool failed() const { return failed_; }
    bool started() const { return m_ssl != nullptr; }
    void start_clock();
    const ssl_ctx_param_t& param() const { return param_; }

    // The TLS context a connection of this local context uses: its own, else the client one.
    static ssl_ctx_t* context_for(socket_ctx_t* local);

private:
    int begin(const char* who, ssl_ctx_t* ctx, socket_base_t* socket, socket_ctx_t* local,
              socket_ctx_t* remote, void* trace_arg);
    void finish(const char* who, socket_ctx_t* local, socket_ctx_t* remote);
    void record_failure(socket_ctx_t* local);

    ssl_st* m_ssl = nullptr;
    uint32_t tick_ = 0;
    ssl_ctx_param_t param_;
    bool failed_ = false;
};

class ssl_connector_t final : public tcp_connector_t {
public:
    static ssl_connector_t* create();  // no reference taken

    int on_write(int fd) override;
    int on_read(int fd) override;  // a handshake step
    int on_close(int fd, uint32_t mask) override;
    void timer_work(timer_it* timer) override;
    int close(int32_t reason) override;

    // 0 handed over; 607 under way; 999 failed (reported); 9 no TLS context or socket.
    int ssl_connect();

private:
    ssl_connector_t();

    ssl_client_handshake_t handshake_;
};

}  // namespace tvn
