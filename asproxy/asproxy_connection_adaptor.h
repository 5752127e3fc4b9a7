// What a share client's command connection (asproxy_cmd_adaptor.h) and data connection
// (asproxy_data_adaptor.h) have in common: the server that keeps them, the connection's socket
// and cipher, the client's address, the closing state the server keeps, and the first step of
// every message each way.
//
// Every socket event runs under the server's lock, and the events a handler queues reach the
// application once that lock is let go; a kind may take a message on with the lock held only
// while it looks up what the message needs (a bound data connection: its pipeline), and then
// decrypts and dispatches it without. A received message is dropped by a closing connection
// and by one without a socket or cipher; one that does not decrypt is dropped too, and a
// replayed one closes the connection. What decrypts goes to the connection kind's handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "asproxy/share_cipher.h"
#include "common/platform/net/async_socket.h"
#include "common/platform/util/ref_count.h"

class asproxy_server;

class asproxy_connection_adaptor : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    static constexpr int kNoChain = 2;
    static constexpr int kNoSocket = 25;
    static constexpr int kFailedEncryption = 999;

    void* query(uint32_t id, uint32_t version) override;

    // Takes the connection on: its cipher, socket, client address and accept time, then the
    // kind's own part (accepted). Nothing on a failed accept.
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* thread) override;
    // 0; 2 without a chain; 25 without a socket.
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket,
                         tvn::socket_ctx_t* context) override;
    void on_send(int32_t, tvn::async_socket_it*) override {}
    // The client went: the server lets the connection (and its pair) go.
    void on_close(int32_t reason, tvn::async_socket_it* socket) override;

    // The receive path of one whole message's bytes; `from`: the sender it came with (the
    // connection's own peer when null). 0; 2 for bytes without a pointer; 25 without a socket.
    int receive(const uint8_t* payload, size_t length, const tvn::socket_ctx_t* from = nullptr);

    // ---- the connection's state, kept by the server
    void mark_closing(int64_t now) {
        closing_ = true;
        closing_ms_ = now;
    }
    bool closing() const { return closing_; }
    int64_t accept_ms() const { return accept_ms_; }
    int64_t closing_ms() const { return closing_ms_; }
    const std::string& peer() const { return peer_; }  // the client's address

protected:
    // A received message once decrypted.
    struct clear_message {
        const uint8_t* text = nullptr;
        size_t length = 0;
        bool chose_cipher = false;  // the first message under a share key: it fixed the scheme
        const tvn::socket_ctx_t* from = nullptr;
    };

    // `name` goes into the log lines.
    asproxy_connection_adaptor(asproxy_server* server, share_connection_cipher_t::connection kind,
                               const char* name);
    ~asproxy_connection_adaptor() override;

    // The kind's part of an accept, under the server's lock.
    virtual void accepted(tvn::async_socket_it* socket) = 0;
    // A decrypted message, under the server's lock unless enter_unlocked took it on; its text
    // lives until the next use of the cipher.
    virtual void handle(const clear_message& message) = 0;
    // Under the server's lock, before a message is decrypted: true when the kind takes the
    // message on without the lock, having looked up what it needs; leave_unlocked follows once
    // the message is done with.
    virtual bool enter_unlocked() { return false; }
    virtual void leave_unlocked() {}
    // The connection is done with: the server drops it from its tables.
    virtual void report_closed() = 0;
    // Where the kind puts the clear bytes of the next message (none: the cipher's buffer), and
    // the end of a message that placed bytes but was not handled.
    virtual share_clear_placement_it* placement() { return nullptr; }
    virtual void drop_placed() {}

    // Encrypts the bytes and sends them: the socket's result; 25 without a socket, 999 when
    // encryption failed. The caller keeps the socket from going meanwhile.
    int send_sealed(const uint8_t* bytes, size_t length);

    tvn::ref_auto_ptr<asproxy_server> server_;
    tvn::ref_auto_ptr<tvn::async_socket_it> socket_;
    std::unique_ptr<share_connection_cipher_t> cipher_;

private:
    share_connection_cipher_t::connection kind_;
    const char* name_;
    std::string peer_;
    int64_t accept_ms_ = 0;
    int64_t closing_ms_ = 0;
    bool closing_ = false;
};

// The address of a socket's peer as text ("" when unknown).
std::string asproxy_peer_address(tvn::async_socket_it* socket);
