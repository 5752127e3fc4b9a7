// The common base of the receiver's servers (the control server on TCP 7000, the mirroring
// server on TCP 7100, the per-session media server): a server lives on one base-library
// thread, is driven from other threads only by application messages, owns one listening
// slot, keeps a map of its live connections and is the upper sink of every connection's
// transport.
//
// What a derived server brings: its own on_accept, on_close and on_receive (every socket and
// transport event of its connections arrives on its thread), its start and stop, and any
// messages of its own, which it looks at before handing the rest to mv_server::on_msg.
//
// Listening. Message 1000 opens the listening slot on "0.0.0.0" (backlog 5) and takes the
// DNS-SD module as the mark of being started; message 1001 closes the listener, withdraws
// both announcements, closes every connection and forgets the event sink. The network thread
// confirms a listen later: a port that is in use comes back as a listen failure, which
// closes the acceptor, drops the started mark (withdrawing any announcement), logs it and
// hands the failure on to the derived server as on_accept(501, no transport). The slot keeps
// its port and sink so that the derived server may reopen it.
//
// Connections. A derived server adds each accepted connection through add_connection. At
// most connection_limit() connections are kept (8 unless the application sets another
// value), and at most address_limit() of them from one peer address (4 by default), so that
// no host of the network can make the receiver hold connections and their protocol objects
// without bound. A connection that has proved nothing (is_stranger: no session member, and
// the pairing code in force not proved) holds its place only until a newcomer needs it: when
// a limit is reached, the oldest such connection (of the newcomer's address when that
// address is at its limit) is closed for the newcomer; without one, the newcomer is closed
// at once. Connections that proved the code, and session members, are never put out.
//
// Deadlines. A server that frames requests (expire_connections) closes a connection that has
// not sent a whole request head within head_timeout_ms() (10 s by default) of its accept or of
// the first bytes of a head, one that is not part of a session (session_member clear) and has
// brought no whole request for idle_timeout_ms() (60 s by default), unless it may stay quiet
// (may_idle), and one that has proved nothing unproved_timeout_ms() (30 s by default) after
// its accept, whatever it sent: a sender that connects and waits, trickles a head, or asks
// for "/info" over and over without ever proving the code, holds no place for long. The
// connections are looked at kSweepsPerTimeout times per the shortest of the three, on the
// server's thread.
//
// Proofs that wait. While the receiver-wide delay after wrong proofs of the code runs
// (mv_code_guard), a request that may prove the code (a digest answer, a "/pair-setup-pin"
// step, from a connection that owes the code) is held, with whatever its connection sends
// after it, and served once the delay is over, in the order held; the connection's deadlines
// do not run out meanwhile. A derived server that frames requests serves what is held
// (serve_held).
//
// One lock, shared by every server, guards the connection maps; it is taken before the
// server-protocol registry's lock, never after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/bonjour.h"
#include "common/platform/net/air_acceptor.h"
#include "common/platform/net/async_socket.h"
#include "common/platform/net/net_adaptors.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/transport.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"
#include "common/platform/util/wipe.h"
#include "server/air_negotiation.h"
#include "server/mv_code_guard.h"
#include "server/mv_msg.h"
#include "server/mv_server_sink.h"

class mv_server_protocol;

// A listening acceptor with the sink that receives its connections and its port. An empty
// slot has no acceptor, no sink and port 0. The native share server keeps slots of its own.
class mv_listen_slot_t {
public:
    // Listens on the port with the sink (TCP or UDP); the old acceptor is dropped. True when
    // the new acceptor listens; only then are sink and port kept.
    bool open(uint32_t port, tvn::async_socket_sink_it* sink, bool tcp);
    // The same on a host ("0.0.0.0" when null) with any context kind bits (tvn::kind), and the
    // admission limits for connections the server has not taken on yet when given.
    bool open(const char* host, uint32_t port, tvn::async_socket_sink_it* sink, int32_t kind,
              const tvn::admission_limits_t* admission = nullptr);
    // Closes and drops the acceptor, then opens again (TCP) on the kept port and sink.
    bool reopen();
    // Drops acceptor and sink without closing, port 0.
    void reset();

    tvn::ref_auto_ptr<tvn::air_acceptor_t> acceptor;
    tvn::queriable_ptr<tvn::async_socket_sink_it> sink;
    uint32_t port = 0;
};

// A new acceptor on "0.0.0.0":port listening with the sink and a backlog of 5; null when it
// cannot be made or refuses to listen (it is then closed and released).
tvn::ref_auto_ptr<tvn::air_acceptor_t> mv_create_acceptor(uint32_t port, tvn::async_socket_sink_it* sink,
                                                          bool tcp);
// The same on a host ("0.0.0.0" when null) with any context kind bits (tvn::kind), and the
// admission limits for connections the server has not taken on yet when given.
tvn::ref_auto_ptr<tvn::air_acceptor_t> mv_create_acceptor(const char* host, uint32_t port,
                                                          tvn::async_socket_sink_it* sink, int32_t kind,
                                                          const tvn::admission_limits_t* admission = nullptr);
// Closes the acceptor when there is one: true.
bool mv_close_acceptor(tvn::air_acceptor_t* acceptor);

// A live connection of a server.
struct mv_connection_record {
    static constexpr size_t kMediaSlots = 6;

    mv_server_protocol* registry = nullptr;  // set at accept
    uint8_t session_member = 0;              // control: answered with 4 or 5; mirroring: in stream mode
    uint8_t needs_code = 0;                  // the peer must prove the pairing code
    uint8_t protocol_opened = 0;             // the protocol object has been created
    uint8_t media_open = 0;                  // the session's media listeners are open
    air_media_ports ports = {};              // base+1, base+2, base, base+4, base+3
    mv_listen_slot_t media_slots[kMediaSlots];
    std::string receive_buffer;  // body bytes of the current request so far
    std::string peer;            // the peer's address, as add_connection found it
    int64_t accepted_ms = 0;     // on the server's deadline clock
    int64_t last_request_ms = 0;
    int64_t head_seen_ms = 0;  // when a sweep first saw the current head under way; 0 none
    uint32_t failed_proofs = 0;  // wrong proofs of the pairing code charged to the connection
    bool requested = false;    // a whole request has arrived
    bool may_idle = false;     // quiet by design (the reverse channel): no idle deadline
};

// The payload of messages 1000 (start) and 1002 (new pairing code); the code is wiped with it.
class mv_start_server_info final : public mv_msg_info {
public:
    static constexpr uint32_t kFlagCodeGiven = 2;
    static constexpr uint32_t kFlagNoAnnounce = 0x10;

    ~mv_start_server_info() override { tvn::wipe(pairing_code, sizeof pairing_code); }

    // The device name: at most 63 bytes of UTF-8, never half a character.
    void set_name(const char* utf8);
    // The pairing code: at most 15 characters; sets kFlagCodeGiven.
    void set_pairing_code(const char* code);

    char pairing_code[16] = {};
    char name[64] = {};
    uint32_t port = 0;  // 0: do not listen
    uint32_t flags = 0;
    tvn::queriable_ptr<tvn::async_socket_sink_it> sink;  // turns accepted sockets into transports
};

class mv_server : public tvn::base_transport_t, public tvn::ref_count_t<tvn::null_lock>, public mv_msg_sink {
public:
    // Message ids.
    static constexpr int32_t kMsgStart = 1000;
    static constexpr int32_t kMsgStop = 1001;
    static constexpr int32_t kMsgPairingCode = 1002;
    static constexpr int32_t kMsgCloseMedia = 1003;
    static constexpr int32_t kMsgMediaFlag = 1004;

    static constexpr int32_t kBacklog = 5;
    static constexpr uint32_t kDefaultConnectionLimit = 8;
    static constexpr uint32_t kDefaultAddressLimit = 4;
    static constexpr uint32_t kDefaultHeadTimeoutMs = 10000;
    static constexpr uint32_t kDefaultIdleTimeoutMs = 60000;
    static constexpr uint32_t kDefaultUnprovedTimeoutMs = 30000;
    static constexpr uint32_t kSweepsPerTimeout = 5;
    static constexpr uint32_t kClosePauseMs = 50;

    // The lock of every server's connection map.
    static tvn::thread_mutex_recursive& servers_lock();

    explicit mv_server(tvn::thread_wrapper_t* thread);

    void* query(uint32_t id, uint32_t version) override;
    int32_t add_ref() override { return counted::add_ref(); }
    int32_t release() override { return counted::release(); }
    int32_t count() override { return counted::count(); }
    void on_final_release() override { counted::on_final_release(); }

    // Transport events, on the server's thread.
    virtual void on_accept(int32_t error, tvn::async_socket_it* transport) = 0;
    void on_send(int32_t result, tvn::async_socket_it* transport) override {}
    void on_close(int32_t reason, tvn::async_socket_it* transport) override = 0;
    virtual void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) = 0;

    // A request that announces more body than its kind may carry (air_body_limit), or than a
    // request may carry at all before the connection has proved the code asked of it
    // (kMaxControlBody), is answered 413 and its connection closed before any of the body is
    // kept.
    bool on_body_announced(uint64_t length, tvn::async_socket_it* transport) override;

    // Closes every connection; a derived server adds its event. True when any was closed.
    virtual bool close_sessions(int32_t kind);
    virtual bool start(const char* pairing_code, const char* name, const mv_server_config* config) = 0;
    virtual bool stop() = 0;

    // Hands the parameter to the server's thread: sent (waiting until it was processed) or
    // posted. False, the message dropped, without a thread or when the thread refuses it.
    // A synchronous send must not come from the server's own thread.
    bool post_msg(const mv_msg_param& param, bool synchronous);
    bool post_start(const mv_msg_param& param);  // id 1000 only, posted
    bool post_stop(bool synchronous);
    // 1000 start, 1001 stop; other ids are ignored here.
    void on_msg(const mv_msg_param& param) override;

    // Closes the transport and its media listeners and removes it from the registry and the
    // map: true when it was in the map (a transport that is not is still closed).
    bool close_connection(tvn::async_socket_it* transport);
    // The same for every connection, then a pause of kClosePauseMs, the servers' lock let go,
    // before the transports are released: true when the map held any.
    bool close_all_connections();
    // The current request of the transport has all its "Content-Length" bytes in `length`.
    bool content_complete(tvn::async_socket_it* transport, size_t length);
    bool get_peer_address(tvn::async_socket_it* transport, std::string* address);
    bool get_local_port(tvn::async_socket_it* transport, uint32_t* port);
    // The receiver's device MAC address, one and the same wherever it is named (the
    // announcement's "deviceid" and RAOP name, "/server-info"): that of the first adapter that
    // is up, not a loopback (by interface type, a description holding "Loopback" or the address
    // 127.0.0.1) and has a MAC other than all zeros; six upper-case hex pairs joined by ':'
    // with `with_colons`, else 12 hex digits. False, the text empty, when none qualifies.
    static bool get_mac_address(std::string* out, bool with_colons);
    // The same choice in a given adapter list.
    static bool pick_mac_address(const tvn::net_adaptors_t* adapters, bool with_colons, std::string* out);

    // Keeps the record of a new connection, under the servers' lock: false, the connection
    // closed at once, when the server holds connection_limit() connections already or
    // address_limit() from the connection's peer address, and none of those that fill the
    // limit is a stranger that can make room.
    bool add_connection(tvn::async_socket_it* transport, const mv_connection_record& record);
    // The record of a connection, or null; to be used on the server's thread.
    mv_connection_record* find_connection(tvn::async_socket_it* transport);
    // The connection still owes the pairing code asked of it: it has not proved it, by its
    // protocol object's word, or it has none of its own yet (a mirroring connection never has).
    static bool owes_code(tvn::async_socket_it* transport, const mv_connection_record& record);
    // The connection has proved nothing: it is no session member and owes the code.
    static bool is_stranger(tvn::async_socket_it* transport, const mv_connection_record& record);
    // The connection is in back-off for guessing (mv_code_guard): it gave wrong proofs of the
    // code, has not proved it and is no session member, and its address is refused.
    static bool in_backoff(tvn::async_socket_it* transport, const mv_connection_record& record);
    // Charges wrong proofs of the code to the connection and its address; renew_code when they
    // bring the address to its limit. When the address is refused, this server's other
    // connections in back-off go at once (the connection itself is left to the caller, which
    // answers its request first); those of other servers go at their next sweep.
    mv_code_guard::verdict charge_code_failures(tvn::async_socket_it* transport, uint32_t failures);
    virtual size_t connection_count();
    void set_connection_limit(uint32_t limit);  // at least 1
    uint32_t connection_limit() const { return connection_limit_.load(); }
    void set_address_limit(uint32_t limit);  // at least 1
    uint32_t address_limit() const { return address_limit_.load(); }
    // The deadlines, in milliseconds (at least 1); they take effect at the next start.
    void set_head_timeout_ms(uint32_t ms);
    void set_idle_timeout_ms(uint32_t ms);
    void set_unproved_timeout_ms(uint32_t ms);
    uint32_t head_timeout_ms() const { return head_timeout_ms_.load(); }
    uint32_t idle_timeout_ms() const { return idle_timeout_ms_.load(); }
    uint32_t unproved_timeout_ms() const { return unproved_timeout_ms_.load(); }
    // The clock of the deadlines (milliseconds, monotonic); the system's by default.
    void set_deadline_clock(std::function<int64_t()> clock) { deadline_clock_ = std::move(clock); }
    // A request of the connection has arrived whole: its deadlines start again.
    void note_request(mv_connection_record* record);
    // Closes the connections past their deadlines; the sweep timer calls it.
    void sweep_connections();
    // Serves what was held whose time has come; a timer calls it while anything is held.
    void release_held();
    // What is held, for the program's own checks.
    size_t held_count();

    // The network thread refused the listen of the server's slot: see the header comment.
    void on_listen_failed(int32_t result);

    // A message for the user (mv_server_event::user_message, `kind` 1 error, 2 warning): the
    // localized text `text_id`, or the text given, in a buffer of kMessageUnits UTF-16 units.
    static constexpr int kMessageUnits = 512;
    void report_message(int32_t kind, uint32_t text_id);
    void report_message(int32_t kind, std::u16string_view text);
    // When the request just handled found no stream-key module for the connection (told once
    // per connection), the application hears why the sender's streams do not start.
    void report_stream_key_notice(air_negotiation* protocol);

    // Started: the slot has an acceptor and the DNS-SD module is held.
    bool is_started();
    const mv_server_config& config() const { return config_; }
    tvn::thread_wrapper_t* thread() const { return thread_.get(); }
    const mv_listen_slot_t& listen_slot() const { return listen_slot_; }
    // The pause of close_all_connections (a sleep), replaceable for the program's checks.
    void set_close_pause(std::function<void(uint32_t ms)> pause) { close_pause_ = std::move(pause); }

protected:
    using counted = tvn::ref_count_t<tvn::null_lock>;
    ~mv_server() override;

    // The transport delivers connections and request bodies under the socket library's names.
    void on_connect(int32_t result, tvn::async_socket_it* transport) final { on_accept(result, transport); }
    void on_data(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) final {
        on_receive(data, length, transport);
    }

    // The server frames requests on its connections and holds them to the deadlines.
    void expire_connections() { expires_ = true; }
    // Closes a connection past its deadline; a derived server may settle its accounts first.
    virtual void close_expired(tvn::async_socket_it* transport);

    // A delivery held while the receiver-wide delay runs: a request with a copy of its
    // headers, or bytes that followed one (no headers).
    struct held_delivery {
        tvn::ref_auto_ptr<tvn::async_socket_it> transport;
        std::unique_ptr<tvn::header_store_t> headers;
        std::string bytes;
        bool proof = false;  // it may prove the code: it waits for its time
    };
    // Holds the request being delivered when it may prove the code and its time has not come,
    // or when its connection has something held: true when it was held (its headers copied;
    // the caller readies the transport for what follows as it sees fit).
    bool hold_request(tvn::async_socket_it* transport, const mv_connection_record& record, const uint8_t* data,
                      size_t length);
    // Holds bytes that follow a held request on its connection.
    void hold_bytes(tvn::async_socket_it* transport, const uint8_t* data, size_t length);
    bool holds(tvn::async_socket_it* transport) const;
    // Serves a delivery held before, its connection still open; nothing by default.
    virtual void serve_held(held_delivery& delivery) {}
    // After a request: a right proof of the code ends the receiver-wide row of wrong ones.
    static void note_right_proof(air_negotiation* protocol);

    // start's common part: copies the configuration (on the calling thread) and posts the
    // start message with `info`.
    bool start_with(mv_start_server_info* info, const mv_server_config* config);
    void on_start_msg(const mv_start_server_info* info);
    void on_stop_msg();

    struct transport_order {
        using is_transparent = void;
        static const tvn::async_socket_it* raw(const tvn::ref_auto_ptr<tvn::async_socket_it>& p) {
            return p.get();
        }
        static const tvn::async_socket_it* raw(const tvn::async_socket_it* p) { return p; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return raw(a) < raw(b);
        }
    };
    using connection_map =
        std::map<tvn::ref_auto_ptr<tvn::async_socket_it>, mv_connection_record, transport_order>;

    // Closes a record's transport and media listeners and removes it from its registry.
    static void close_record(tvn::async_socket_it* transport, mv_connection_record* record);
    // Sends a reply's bytes on a connection (nothing for none), and readies its transport for
    // the connection's next request.
    static void send_reply(tvn::async_socket_it* transport, const uint8_t* data, size_t length);
    static void reset_request(tvn::async_socket_it* transport);

    bonjour_t* bonjour_ = nullptr;
    mv_server_config config_;
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
    connection_map connections_;
    mv_listen_slot_t listen_slot_;
    std::string pairing_code_copy_;  // wiped before it is replaced and with the server

private:
    // A timer's sink that calls one operation of the server.
    class timer_call final : public tvn::timer_sink_it {
    public:
        timer_call(mv_server* server, void (mv_server::*call)()) : server_(server), call_(call) {}
        void on_timer(tvn::timer_it*) override { (server_->*call_)(); }

    private:
        mv_server* server_;
        void (mv_server::*call_)();
    };
    static constexpr uint32_t kReleaseCheckMs = 100;

    // A request that may prove the code: from a connection that owes it, a digest answer or
    // a pair-setup step.
    static bool may_prove_code(tvn::async_socket_it* transport, const mv_connection_record& record,
                               const tvn::header_store_t* headers);
    void drop_held(tvn::async_socket_it* transport);

    void withdraw_announcements();
    int64_t deadline_now() const;
    // The oldest stranger among the connections, of `address` alone when one is given: null
    // when there is none. Under the servers' lock.
    tvn::ref_auto_ptr<tvn::async_socket_it> oldest_stranger(const std::string* address);
    // A head is under way on the connection: bytes of it arrived, or none did since accept.
    static bool head_under_way(tvn::async_socket_it* transport, const mv_connection_record& record);

    std::atomic<uint32_t> connection_limit_{kDefaultConnectionLimit};
    std::atomic<uint32_t> address_limit_{kDefaultAddressLimit};
    std::atomic<uint32_t> head_timeout_ms_{kDefaultHeadTimeoutMs};
    std::atomic<uint32_t> idle_timeout_ms_{kDefaultIdleTimeoutMs};
    std::atomic<uint32_t> unproved_timeout_ms_{kDefaultUnprovedTimeoutMs};
    std::function<int64_t()> deadline_clock_;
    bool expires_ = false;
    timer_call sweep_sink_{this, &mv_server::sweep_connections};
    tvn::timer_elem_t sweep_timer_;
    std::deque<held_delivery> held_;  // on the server's thread
    timer_call release_sink_{this, &mv_server::release_held};
    tvn::timer_elem_t release_timer_;
    std::function<void(uint32_t ms)> close_pause_;
};

// The sink of a server's listening slot: turns each accepted socket into the server's
// transport for the connection and hands listen and accept failures to the server. It holds
// one reference to the server and none to the transports.
class mv_server_adaptor : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override;
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* extra) override;
    int on_data_indicate(tvn::msg_db_t*, tvn::async_socket_it*, tvn::socket_ctx_t*) override { return 0; }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}

protected:
    // `airtune_framing`: the control connections' transport (pipelined requests and the
    // rewritten info request), else the plain protocol transport.
    mv_server_adaptor(mv_server* server, bool airtune_framing)
        : server_(server), airtune_framing_(airtune_framing) {}

private:
    tvn::ref_auto_ptr<mv_server> server_;
    bool airtune_framing_;
};

class mv_airtune_server_adaptor final : public mv_server_adaptor {
public:
    explicit mv_airtune_server_adaptor(mv_server* server) : mv_server_adaptor(server, true) {}
};

class mv_airplay_server_adaptor final : public mv_server_adaptor {
public:
    explicit mv_airplay_server_adaptor(mv_server* server) : mv_server_adaptor(server, false) {}
};

class mv_airplay_mirror_server_adaptor final : public mv_server_adaptor {
public:
    explicit mv_airplay_mirror_server_adaptor(mv_server* server) : mv_server_adaptor(server, false) {}
};
