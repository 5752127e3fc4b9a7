// What the receiver's two control servers share: the one on TCP 7000 (mv_airtune_server) and
// the one on TCP 5000 for plain-HTTP AirPlay connections (mv_airplay_server). Both announce
// the receiver through the DNS-SD module, hold every sender to the pairing code in force,
// count wrong proofs of it against the sender, keep a reverse channel and report to the
// application's event sink.
//
// The pairing code. While a code is in force every control connection must prove it (see
// air_negotiation) before it may change the session: by a digest answer, or by pair-verify
// with the identity that paired on it or with one trusted for having proved the code before
// (remembered in display mode 1, by identity, never by address). A new code (message 1002)
// ends that trust, and every live connection that has not proved a code must prove the new
// one, also one let in while no code was in force.
//
// Guessing the code. The wrong proofs of the code (digest answers or pair-setup steps) that a
// connection gives are charged to it and its address, at the latest when it goes; see
// mv_code_guard for the back-off of an address and the delay over all addresses. When an
// address reaches its limit, its connections that gave wrong proofs and have not proved the
// code go, and the application is asked to renew the code (mv_server_event::renew_code).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/bonjour.h"
#include "server/mv_code_guard.h"
#include "server/mv_server.h"
#include "server/mv_server_protocol.h"

// The pairing code in force and the senders that proved it, shared by every control server of
// the process. A sender is known by the identity (its long-term Ed25519 key) that pair-verify
// proved on the connection where it proved the code, never by its address: several senders
// may share an address, and an address passes from one sender to another. A code it lets
// go is wiped.
class mv_pairing_state {
public:
    static mv_pairing_state& instance();
    mv_pairing_state() = default;
    ~mv_pairing_state();

    std::string code();
    // The code in force (empty: none); the trusted senders stay.
    void set_code(const std::string& code);
    // A new code: every sender must prove it, also those that proved the old one.
    void renew_code(const std::string& code);
    bool is_trusted(const air_identity& identity);
    void set_trusted(const air_identity& identity, uint8_t proved);

private:
    std::mutex lock_;
    std::string mv_pairing_code_;
    std::map<air_identity, uint8_t> mv_trusted_peers_;
};

class mv_control_server : public mv_server {
public:
    // The application core's start and stop, virtual so that the core's checks can replace the
    // server. start: `code` at most 15 characters or null (no code required), `name` UTF-8 of
    // at most 63 bytes; the configuration is copied here, the rest happens on the server's
    // thread (message 1000; 1001 for stop, after which new connections are turned away at
    // once). False when the message cannot be posted.
    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool stop() override;
    // Message 1002: the new code is in force and no sender is trusted any more.
    virtual bool post_pairing_code(const char* code);
    // The server's services again, under `name` when given (UTF-8, at most 127 bytes): false
    // unless started with a port announced.
    virtual bool register_service(const char* name);
    virtual bool unregister_service();

    // The port start listens on (7000 or 5000 unless set before).
    void set_port(uint32_t port) { port_ = port; }
    mv_code_guard& code_guard() { return mv_code_guard::instance(); }
    mv_dnssd_record announcement();

    // Start and stop go to the server's own on_start and on_stop; 1002 to the code's renewal;
    // other ids to the base.
    void on_msg(const mv_msg_param& param) override;

    // The sender must prove the pairing code: a code is in force. A trusted sender proves
    // it by its pair-verify identity.
    bool needs_pairing_code(tvn::async_socket_it* transport);
    // In display mode 1, remembers whether the connection's sender, by the identity its
    // pair-verify proved, proved the code.
    void remember_peer_trust(tvn::async_socket_it* transport);
    // What new protocol objects are told of the announcement: false, `out` left empty, when
    // not started. The caller adds "srvname".
    bool build_txt_info(mv_txt_info* out);
    // A connection of this server gave the session id (non-empty) with its pair-verify or
    // "/server-info": the one a reverse channel must name.
    bool session_given(const std::string& id);

protected:
    mv_control_server(tvn::thread_wrapper_t* thread, uint32_t port);

    // The server's own services: the control server announces RAOP and AirPlay, the
    // port-5000 server AirPlay alone.
    virtual void announce(const mv_dnssd_record& record) = 0;
    virtual void withdraw();
    // The sink of the listening slot: it turns each accepted socket into a transport with the
    // server's framing.
    virtual tvn::ref_auto_ptr<mv_server_adaptor> make_listen_sink() = 0;
    // What the server does on its thread for messages 1000 and 1001 (around the base's
    // on_start_msg and on_stop_msg).
    virtual void on_start(const mv_start_server_info* info) = 0;
    virtual void on_stop() = 0;

    // The wrong proofs of the code it made count against the sender before it goes.
    void close_expired(tvn::async_socket_it* transport) override;

    // One whole request of a connection (its headers in the transport): held while it must
    // wait (mv_server::hold_request), else served.
    void serve_or_hold(tvn::async_socket_it* transport, const mv_connection_record& record,
                       air_negotiation* protocol, const std::string& body);
    // One request, its headers given: handled, the proofs it made settled, acted upon
    // (act_on_result) and reported (report_result); closed when it was refused or unreadable.
    // `live` when it is the one its transport holds, which is then readied for the next request.
    void serve(tvn::async_socket_it* transport, air_negotiation* protocol, const tvn::header_store_t* headers,
               const uint8_t* body, size_t length, bool live);
    // What a result code does before the transport is reset (the reply and the session
    // actions), and what it reports after.
    virtual void act_on_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol,
                               const air_reply& reply) = 0;
    virtual void report_result(int32_t, tvn::async_socket_it*, air_negotiation*) {}
    // What both servers do for a result neither treats as its own: the reply when the result
    // has one, and the reverse channel taken over when one was opened.
    void act_on_common_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol,
                              const air_reply& reply);
    // The record an accepted connection starts with, under the servers' lock: the shared
    // protocol registry, and whether the sender owes the pairing code.
    mv_connection_record accepted_record(tvn::async_socket_it* transport);
    // The bytes of a connection, added to its request: the connection's record once a whole
    // request is in (and noted), else null. A connection the server does not know is closed.
    mv_connection_record* gather_request(const uint8_t* data, uint32_t length,
                                         tvn::async_socket_it* transport);
    // A request that waited: served, unless its connection is in back-off.
    void serve_held(held_delivery& delivery) override;

    // The announcement of a start that listens: the listening port, the payload's name, code
    // and `flags`, the identity's key and the MAC texts. A start without a code ends the code
    // of an earlier start. The record to announce.
    mv_dnssd_record fill_announcement(const mv_start_server_info* info, uint32_t flags);
    // The listening port moved: the announcement names the new one. The record to announce.
    mv_dnssd_record move_announcement(uint32_t port);
    // A new protocol object of `record`'s connection: trust by identity, and the code to prove
    // when the sender needs it.
    void prepare_protocol(air_negotiation* protocol, const mv_connection_record& record);
    // The sender at the transport's address is refused for guessing the code.
    bool guess_refused(tvn::async_socket_it* transport);
    // After a request, or as the connection goes: the wrong proofs of the code that the
    // protocol object holds are charged (charge_code_failures), and when this brings the
    // address to its limit the application is asked for a new code. True when the
    // connection is in back-off and must go.
    bool settle_code_failures(tvn::async_socket_it* transport, air_negotiation* protocol);
    // What new protocol objects are told: the announcement's TXT pairs plus "srvname".
    mv_txt_info txt_info_with_name();
    // Sends the protocol object's pending reverse request on the reverse channel.
    void push_reverse(air_negotiation* protocol);
    // The connection becomes the reverse channel when the session id it names was given by a
    // connection of this server.
    void take_reverse_channel(tvn::async_socket_it* transport, air_negotiation* protocol);
    void event(mv_server_event type, int32_t kind, void* data = nullptr, int32_t length = 0);

    uint32_t port_;
    std::atomic<bool> stopping_{false};
    tvn::ref_auto_ptr<tvn::async_socket_it> reverse_channel_;

private:
    void on_new_code(const std::string& code);

    std::mutex announcement_lock_;
    mv_dnssd_record announcement_;
};
