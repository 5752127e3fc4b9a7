// An in-memory inner socket and a recording user sink for the package socket, and a pair
// of client and server joined through them: what one side sends waits in its inner socket
// until pump() hands it to the other, so that tests see every pdu and choose when time moves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/ref_count.h"

namespace tp_test {

using bytes = std::vector<uint8_t>;

// The caller owns the returned chain and has to release it or pass it on. An empty payload still
// asks for one byte of room but writes nothing.
inline tvn::msg_db_t* chain_of(const bytes& b) {
    tvn::msg_db_t* m = tvn::msg_db_t::alloc(static_cast<int32_t>(b.empty() ? 1 : b.size()));
    if (!b.empty()) m->write(b.data(), static_cast<uint32_t>(b.size()), nullptr);
    return m;
}

// Copies from offset 0 of a const chain, so the chain can still be read or sent afterwards. A null
// chain gives an empty result.
inline bytes bytes_of(const tvn::msg_db_t* m) {
    bytes out(m ? m->length() : 0);
    if (!out.empty()) m->read_at(out.data(), static_cast<uint32_t>(out.size()), 0);
    return out;
}

// The connection below a package socket. Each send is kept as one unit (a datagram, or a
// run of stream bytes); it takes at most `take` bytes of a send and says 11 for the rest.
class fake_inner final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_it> {
public:
    // Both addresses get the same kind bits; the package socket above can read them through
    // get_opt().
    explicit fake_inner(int32_t kind_bits) {
        local = tvn::socket_ctx_t::create("127.0.0.1", 9000, kind_bits, 0, 0, nullptr);
        peer = tvn::socket_ctx_t::create("127.0.0.1", 9001, kind_bits, 0, 0, nullptr);
    }
    int connect(tvn::socket_ctx_t*, tvn::async_socket_sink_it*, uint32_t, tvn::proxy_ctx_t*) override {
        return 999;
    }
    int listen(tvn::async_socket_sink_it*, int32_t) override { return 999; }
    // The hook is released first, on failing sends too. The chain is only copied, so it stays the
    // caller's to release. After close() a send answers 999 and records nothing.
    int send_post(tvn::msg_db_t* chain, tvn::postpone_it* hook, tvn::async_socket_param_t* param) override {
        if (hook) hook->release();
        if (closed) return 999;
        bytes b = bytes_of(chain);
        // With take at 10, a send of 25 bytes keeps the first 10 as one unit, reports 10 in
        // m_send_len and returns 11. This path writes through param, so a test that lowers take
        // must pass one. A full send leaves param as it was.
        if (b.size() > take) {
            b.resize(take);
            param->m_send_len = static_cast<int32_t>(take);
            sent.push_back(b);
            return 11;
        }
        sent.push_back(b);
        return 0;
    }
    // Only notes the reason: the sink hears nothing, and units already in sent stay there for
    // pump() to deliver.
    int close(int32_t reason) override {
        closed = true;
        close_reason = reason;
        return 0;
    }
    int set_opt(int32_t, void*) override { return 0; }
    // The contexts go out as bare pointers without an added reference, so they are good only as
    // long as this object holds them.
    int get_opt(int32_t option, void* out) override {
        if (option == tvn::sock_opt::local_ctx) {
            *static_cast<tvn::socket_ctx_t**>(out) = local.get();
            return 0;
        }
        if (option == tvn::sock_opt::peer_ctx) {
            *static_cast<tvn::socket_ctx_t**>(out) = peer.get();
            return 0;
        }
        if (option == tvn::sock_opt::clone_before_send) {
            *static_cast<uint8_t*>(out) = 0;
            return 0;
        }
        return 999;
    }
    // A plain pointer without a reference: the sink has to outlive its use here or be replaced
    // first.
    void set_sink(tvn::async_socket_sink_it* s) override { sink = s; }
    tvn::async_socket_sink_it* get_sink() override { return sink; }

    std::vector<bytes> sent;
    uint32_t take = UINT32_MAX;
    bool closed = false;
    int32_t close_reason = -1;
    tvn::async_socket_sink_it* sink = nullptr;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> local, peer;
};

// The package socket's user: records every event.
class recording_sink final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_sink_it> {
public:
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    void on_connect_ex(int32_t result, tvn::async_socket_it*, tvn::thread_wrapper_t*,
                       tvn::socket_ctx_t*) override {
        connects.push_back(result);
    }
    // A reference to the socket is kept only for result 0, so a failed connect leaves the socket
    // field as it was, though its result is recorded.
    void on_connect_exx(int32_t result, tvn::async_socket_it* s, tvn::thread_wrapper_t*, tvn::socket_ctx_t*,
                        const tvn::uuid_t* id) override {
        connects.push_back(result);
        if (id) uid = *id;
        if (result == 0) socket = s;
    }
    // The sink owns the delivered chain, so the bytes are copied out before the release.
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        messages.push_back(bytes_of(chain));
        chain->release();
        return 0;
    }
    void on_send(int32_t result, tvn::async_socket_it*) override { sends.push_back(result); }
    void on_close(int32_t reason, tvn::async_socket_it*) override { closes.push_back(reason); }
    void on_error(int32_t, int32_t user_err, tvn::async_socket_it*) override { errors.push_back(user_err); }
    int on_monitor(const char* text, uint32_t length) override {
        monitor_lines.emplace_back(text, length);
        return 0;
    }
    int set_opt(int32_t option, void* value) override {
        if (option == 9) rtts.push_back(*static_cast<uint32_t*>(value));
        return 0;
    }
    int get_opt(int32_t option, void* out) override {
        // Each call builds a new chain, which the asker has to release. With extra empty the
        // option falls through to 999, as an unknown one does.
        if (option == 12 && !extra.empty()) {
            *static_cast<tvn::msg_db_t**>(out) = chain_of(extra);
            return 0;
        }
        if (option == tvn::sock_opt::bytes_block_copy) {
            auto* copy = static_cast<tvn::sock_bytes_copy_t*>(out);
            // The length field has 16 bits, so key_material must stay below 65536 bytes. The extra
            // byte in the next line keeps the buffer from being zero-sized when the key is empty.
            copy->length = static_cast<uint16_t>(key_material.size());
            copy->data.reset(new uint8_t[key_material.size() + 1]);
            std::copy(key_material.begin(), key_material.end(), copy->data.get());
            return 0;
        }
        return 999;
    }

    std::vector<int32_t> connects, sends, closes, errors;
    std::vector<std::string> monitor_lines;
    std::vector<uint32_t> rtts;
    std::vector<bytes> messages;
    bytes extra;         // answered to option 12
    bytes key_material;  // answered to option 37
    tvn::uuid_t uid;
    tvn::ref_auto_ptr<tvn::async_socket_it> socket;  // the one a successful connect reported
};

// One client and one server joined by fake inner sockets, on a clock the test moves.
struct pkg_pair {
    // One clock for all pairs, since now() is handed over as a plain function. It isn't set back
    // between tests, so tests should move it on from its current value rather than expect 1000000.
    static inline uint32_t clock = 1000000;
    static uint32_t now() { return clock; }

    pkg_pair(int32_t kind_bits, int32_t version, int32_t client_mode = 0, int32_t server_mode = 0)
        : client(new tvn::pkg_cli_t(client_mode)),
          server(new tvn::pkg_svr_t(server_mode)),
          cinner(new fake_inner(kind_bits)),
          sinner(new fake_inner(kind_bits)),
          csink(new recording_sink),
          ssink(new recording_sink) {
        // Only the client's address gets the version.
        cinner->local->m_version = version;
        client->set_clock(&now);
        server->set_clock(&now);
        client->set_sink(csink.get());
        server->set_sink(ssink.get());
        // The server is joined to its inner socket here, so its clock and sink have to be set
        // before this line. The client waits for connect().
        server->on_connect_ex(0, sinner.get(), nullptr, nullptr);
    }
    // Members are destroyed after this body, so both sides close while their sinks and inner
    // sockets still exist.
    ~pkg_pair() {
        client->close(0);
        server->close(0);
    }
    void connect() { client->on_connect_ex(0, cinner.get(), nullptr, cinner->peer.get()); }
    // Hands every unit waiting in one inner socket to the other side, until both are quiet.
    void pump() {
        // The limit of 20 rounds ends the loop even when the two sides keep answering each other;
        // units may then be left waiting.
        for (int round = 0; round < 20 && (!cinner->sent.empty() || !sinner->sent.empty()); ++round) {
            move(cinner.get(), server.get());
            // The client's units go first, so an answer the server gives to them reaches the
            // client within the same round.
            move(sinner.get(), client.get());
        }
    }
    static void move(fake_inner* from, tvn::pkg_t* to) {
        std::vector<bytes> units;
        // Taking the units out first lets the receiver cause new sends while the loop runs: they
        // land in the emptied list and wait for the next move.
        units.swap(from->sent);
        for (const bytes& u : units)
            to->on_data_indicate(chain_of(u), nullptr, nullptr);
    }
    int send(tvn::pkg_t* side, const bytes& payload) {
        tvn::msg_db_t* m = chain_of(payload);
        tvn::async_socket_param_t p;
        p.m_send_len = static_cast<int32_t>(payload.size());
        const int r = side->send_post(m, nullptr, &p);
        // Starts as the payload size, so after a partial send it tells how many bytes the side
        // took.
        last_len = p.m_send_len;
        m->release();
        return r;
    }

    tvn::ref_auto_ptr<tvn::pkg_cli_t> client;
    tvn::ref_auto_ptr<tvn::pkg_svr_t> server;
    tvn::ref_auto_ptr<fake_inner> cinner, sinner;
    tvn::ref_auto_ptr<recording_sink> csink, ssink;
    int32_t last_len = -1;
};

}  // namespace tp_test
