// A package socket stand-in below a reliable session, and a client and server session joined
// through two of them: what one side sends waits until the test moves it, drops it,
// duplicates it or reorders it, on a clock the test sets.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/rlb.h"
#include "common/platform/util/msg_db.h"
#include "tests/common/platform/tp/pkg_fakes.h"

namespace tp_test {

// Stores the bytes of each accepted send in sent, where they stay until a test takes them, and
// answers the options a session asks for from its constructor arguments and its context. It
// reports nothing to its sink by itself.
class fake_lower final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_it> {
public:
    fake_lower(bool datagrams, int32_t version, uint16_t rcv = 64, uint16_t snd = 64, uint32_t channel = 7)
        : datagrams_(datagrams), channel_(channel) {
        ctx = tvn::socket_ctx_t::create("127.0.0.1", 9000, datagrams ? tvn::kind::pkg : tvn::kind::pkg | tvn::kind::tcp,
                                        0, 0, nullptr);
        ctx->m_version = version;
        ctx->m_rlb_rcv_size = rcv;
        ctx->m_rlb_snd_size = snd;
    }
    int connect(tvn::socket_ctx_t*, tvn::async_socket_sink_it*, uint32_t, tvn::proxy_ctx_t*) override { return 999; }
    int listen(tvn::async_socket_sink_it*, int32_t) override { return 999; }
    // The hook is released on refusal too, so its reference is used up either way. The chain is
    // copied and left to its owner, and a refused send does not appear in sent.
    int send_post(tvn::msg_db_t* chain, tvn::postpone_it* hook, tvn::async_socket_param_t* param) override {
        if (hook) hook->release();
        if (refuse) return refuse;
        sent.push_back(bytes_of(chain));
        return 0;
    }
    int close(int32_t reason) override {
        closed = true;
        close_reason = reason;
        return 0;
    }
    int set_opt(int32_t option, void* value) override {
        options_set.push_back(option);
        return 0;
    }
    // The option decides what out points to. Options 2 and 3 give the same context as a plain
    // pointer with no reference added, which is valid for as long as ctx holds it.
    int get_opt(int32_t option, void* out) override {
        switch (option) {
            case 2:
            case 3:
                *static_cast<tvn::socket_ctx_t**>(out) = ctx.get();
                return 0;
            case 10:
                *static_cast<uint32_t*>(out) = channel_;
                return 0;
            case 11:
                *static_cast<uint8_t*>(out) = datagrams_ ? 1 : 0;
                return 0;
            case 22:
                *static_cast<uint8_t*>(out) = 0;
                return 0;
            default:
                return 999;
        }
    }
    void set_sink(tvn::async_socket_sink_it* s) override { sink = s; }
    tvn::async_socket_sink_it* get_sink() override { return sink; }

    std::vector<bytes> sent;
    int refuse = 0;  // the result of every send while non-zero
    bool closed = false;
    int32_t close_reason = -1;
    std::vector<int32_t> options_set;
    tvn::async_socket_sink_it* sink = nullptr;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx;

private:
    bool datagrams_;
    uint32_t channel_;
};

// Byte forms of the packets, as a peer written from the wire format would build them.
inline bytes data_packet(uint16_t seq, const bytes& payload, const std::vector<uint16_t>& acks = {},
                         bool timestamps = false, uint8_t type = 13) {
    // Layout: type, two timestamp bytes if asked for, the number high byte first, the count of ack
    // entries (not of pairs), the entries, the payload. data_packet(258, {'x'}, {4, 6}) gives 13,
    // 1, 2, 2, 0, 4, 0, 6, 'x'. An odd count is written as given, which the malformed cases use.
    bytes b = {type};
    if (timestamps) b.insert(b.end(), {0, 0});
    b.push_back(static_cast<uint8_t>(seq >> 8));
    b.push_back(static_cast<uint8_t>(seq));
    b.push_back(static_cast<uint8_t>(acks.size()));
    for (uint16_t a : acks) {
        b.push_back(static_cast<uint8_t>(a >> 8));
        b.push_back(static_cast<uint8_t>(a));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An ack packet has neither timestamp nor number of its own: {4, 6} becomes 10, 2, 0, 4, 0, 6.
inline bytes ack_packet(const std::vector<uint16_t>& acks) {
    bytes b = {10, static_cast<uint8_t>(acks.size())};
    for (uint16_t a : acks) {
        b.push_back(static_cast<uint8_t>(a >> 8));
        b.push_back(static_cast<uint8_t>(a));
    }
    return b;
}

struct parsed_packet {
    uint8_t type = 0;
    uint16_t seq = 0;
    std::vector<uint16_t> acks;
    bytes payload;
};

// Reads a plain packet (data with or without timestamps, or ack).
inline parsed_packet parse(const bytes& b, bool timestamps) {
    parsed_packet p;
    size_t at = 0;
    // at() throws on a packet that is too short, so a cut packet fails the test instead of being
    // read past its end.
    p.type = b.at(at++);
    // Type 10 skips this part whatever timestamps says, and seq stays 0. Tell the types apart
    // before using seq.
    if (p.type != 10) {
        if (timestamps) at += 2;
        p.seq = static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
        at += 2;
    }
    const uint8_t n = b.at(at++);
    for (uint8_t i = 0; i < n; ++i, at += 2)
        p.acks.push_back(static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)));
    p.payload.assign(b.begin() + static_cast<long>(at), b.end());
    return p;
}

struct rlb_pair {
    // now is a static function and knows no particular pair, so the clock is shared by all of
    // them. It is not set back between tests, which therefore work with differences and not with
    // absolute times.
    static inline uint32_t clock = 5000000;
    static uint32_t now() { return clock; }

    rlb_pair(bool datagrams, int32_t version, int32_t retries = 1000, uint16_t window = 64)
        : clower(new fake_lower(datagrams, version, window, window)),
          slower(new fake_lower(datagrams, version, window, window)),
          csink(new recording_sink),
          ssink(new recording_sink) {
        // Both sessions get the same identifier, as the two ends of one connection.
        tvn::uuid_t uid;
        uid.generate();
        client = new tvn::rlb_cli_t(0, uid, csink.get(), retries);
        server = new tvn::rlb_svr_t(7, uid, ssink.get(), retries, nullptr);
        // The clocks go in before the connection is reported, so that no time of the real clock
        // enters a session's timers.
        client->set_clock(&now);
        server->set_clock(&now);
        client->on_connect_exx(0, clower.get(), nullptr, clower->ctx.get(), &uid);
        server->on_connect_exx(0, slower.get(), nullptr, slower->ctx.get(), &uid);
    }
    ~rlb_pair() {
        client->close(0);
        server->close(0);
    }
    // Moves every waiting packet across once; keep decides, per packet, whether it arrives.
    void pump(const std::function<bool(const bytes&)>& keep = nullptr) {
        // The limit of 50 rounds ends the exchange even if the two sides keep answering each
        // other.
        for (int round = 0; round < 50 && (!clower->sent.empty() || !slower->sent.empty()); ++round) {
            move(clower.get(), server.get(), keep);
            move(slower.get(), client.get(), keep);
        }
    }
    static void move(fake_lower* from, tvn::rlb_t* to, const std::function<bool(const bytes&)>& keep) {
        std::vector<bytes> units;
        // Delivery can make the receiver or the sender queue new packets. Swapping the list out
        // first leaves the loop's list alone, and what is new waits for a later move.
        units.swap(from->sent);
        for (const bytes& u : units)
            if (!keep || keep(u)) to->on_data_indicate(chain_of(u), nullptr, nullptr);
    }
    // A message into a session: its result.
    static int send(tvn::rlb_t* side, const bytes& payload) {
        tvn::msg_db_t* m = chain_of(payload);
        tvn::async_socket_param_t p;
        p.m_send_len = static_cast<int32_t>(payload.size());
        const int r = side->send_post(m, nullptr, &p);
        if (r != 19) m->release();  // 19: the session keeps it
        return r;
    }
    // Time passes in timer ticks on both sides.
    void tick(uint32_t ms = 10) {
        // The whole step passes at once and is followed by one timer run per side: tick(2000) is
        // one run, not two hundred runs of 10 ms.
        clock += ms;
        client->timer_work();
        server->timer_work();
    }

    tvn::ref_auto_ptr<fake_lower> clower, slower;
    tvn::ref_auto_ptr<recording_sink> csink, ssink;
    tvn::ref_auto_ptr<tvn::rlb_cli_t> client;
    tvn::ref_auto_ptr<tvn::rlb_svr_t> server;
};

}  // namespace tp_test
