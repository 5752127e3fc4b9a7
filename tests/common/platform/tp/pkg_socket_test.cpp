// The package socket, client against server through in-memory inner sockets: handshakes of
// every version over TCP and UDP, whole messages, send back-pressure, round trips, silence,
// handshake retries, the per-datagram check value, preambles and the rejections.
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <openssl/sha.h>

#include "common/platform/net/io_adaptor.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/crc.h"
#include "tests/common/platform/tp/pkg_fakes.h"

namespace pkg_socket_test {

using namespace tvn;
using tp_test::bytes;
using tp_test::pkg_pair;

constexpr int32_t kTcp = kind::tcp | kind::pkg;  // 0x9
constexpr int32_t kUdp = kind::pkg;              // 0x8
constexpr int32_t kUdpChecked = kind::udpv_pkg;  // 0x40008

// Byte i is (i * 31 + 7) mod 256, so a payload starts 7, 38, 69. As 31 is odd, 256 neighbouring
// bytes are all different, and a lost, doubled or shifted byte shows in a comparison. A shorter
// pattern is the beginning of a longer one.
bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
}

// connect() puts the client's request into the inner socket's sent list, and pump() then carries
// datagrams or stream pieces both ways until the handshake is through. The loop crosses both
// transports with the three versions, with a fresh pair each time.
TEST(pkg_socket, handshakes_every_version_over_tcp_and_udp) {
    for (int32_t kind_bits : {kTcp, kUdp}) {
        for (int32_t version : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind_bits << " version " << version);
            pkg_pair p(kind_bits, version);
            p.csink->extra = {'h', 'e', 'l', 'l', 'o'};
            p.connect();
            ASSERT_EQ(p.cinner->sent.size(), 1u);
            // A copy, not a reference, because pump() empties the sent list.
            const bytes request = p.cinner->sent[0];
            EXPECT_EQ(request[0], pdu_type::request);
            p.pump();
            EXPECT_EQ(p.client->state(), pkg_t::established);
            EXPECT_EQ(p.server->state(), pkg_t::established);
            // The list holds the result code of each connect notification. Comparing with {0}
            // checks two things at once: the connect succeeded, and the sink was told exactly
            // once.
            ASSERT_EQ(p.csink->connects, std::vector<int32_t>{0});
            ASSERT_EQ(p.ssink->connects, std::vector<int32_t>{0});
            EXPECT_TRUE(p.csink->uid.equals(p.ssink->uid));
            // Needed beside the equality check, since two null identifiers would also be equal.
            EXPECT_FALSE(p.ssink->uid.is_null());
            EXPECT_EQ(p.server->channel_id(), 0u) << "a mode-0 server assigns no channel";
            ASSERT_EQ(p.ssink->messages.size(), 1u) << "the request's extra data comes first";
            EXPECT_EQ(p.ssink->messages[0], p.csink->extra);
            EXPECT_EQ(p.client->extended(), version == 3);
            EXPECT_EQ(p.server->extended(), version == 3);
        }
    }
}

// The answer does not simply repeat the requested version: a version 2 request gets a version 1
// response, while version 3 is answered with 3.
TEST(pkg_socket, response_version_follows_the_request) {
    struct version_case {
        int32_t request;
        uint16_t response;
    } cases[] = {{1, 1}, {2, 1}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        pkg_pair p(kTcp, c.request);
        p.connect();
        // Moves one direction only. A full pump() would hand the response to the client and leave
        // nothing in sinner->sent to inspect.
        pkg_pair::move(p.cinner.get(), p.server.get());
        ASSERT_FALSE(p.sinner->sent.empty());
        const bytes& response = p.sinner->sent[0];
        ASSERT_GE(response.size(), 5u);
        EXPECT_EQ(response[0], pdu_type::response);
        // Over TCP a pdu starts with the type byte and a 16-bit big-endian length, so the version
        // field begins at offset 3.
        EXPECT_EQ(load_be16(response.data() + 3), c.response);
    }
    // A version the server does not know is not answered.
    pkg_pair p(kTcp, 2);
    // A complete pdu: the length field says 40, and 3 + 40 gives the 43 bytes it is resized to.
    // With the framing right, the version number 9 is what keeps the server from answering.
    bytes unknown = {pdu_type::request, 0, 40, 0, 9};
    unknown.resize(43, 0);
    p.server->on_data_indicate(tp_test::chain_of(unknown), nullptr, nullptr);
    EXPECT_TRUE(p.sinner->sent.empty());
    EXPECT_EQ(p.server->state(), pkg_t::handshaking);
}

TEST(pkg_socket, messages_cross_whole_one_pdu_each) {
    // Sizes at the edge of what one pdu may carry. TCP is bound by the 16-bit length, 65535. UDP
    // is bound by the 2047-byte block: version 2 spends 1 byte on the type, version 3 spends 8
    // (type 1, sequence 2, channel 4, empty extension 1), and the check value adds 4 more, making
    // 12.
    struct size_case {
        int32_t kind_bits;
        int32_t version;
        size_t size;
    } cases[] = {{kTcp, 2, 1},        {kTcp, 3, 1000},     {kTcp, 2, 65535},           {kTcp, 3, 65535 - 7},
                 {kUdp, 2, 2047 - 1}, {kUdp, 3, 2047 - 8}, {kUdpChecked, 3, 2047 - 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind_bits << " v" << c.version << " size " << c.size);
        pkg_pair p(c.kind_bits, c.version);
        p.connect();
        p.pump();
        ASSERT_EQ(p.client->state(), pkg_t::established);
        const bytes payload = pattern(c.size);
        ASSERT_EQ(p.send(p.client.get(), payload), 0);
        EXPECT_EQ(p.last_len, static_cast<int32_t>(c.size));
        // The handshake's own pdus were drained by pump(), so the count covers this message alone,
        // and a payload split in two would show here.
        ASSERT_EQ(p.cinner->sent.size(), 1u) << "one pdu";
        if (c.kind_bits != kTcp) {
            EXPECT_LE(p.cinner->sent[0].size(), 2047u) << "fits one receive block";
        }
        // The server sends before anything is pumped, so the one pump() below carries a message in
        // each direction.
        ASSERT_EQ(p.send(p.server.get(), payload), 0);
        p.pump();
        ASSERT_EQ(p.ssink->messages.size(), 1u);
        EXPECT_EQ(p.ssink->messages[0], payload);
        ASSERT_EQ(p.csink->messages.size(), 1u);
        EXPECT_EQ(p.csink->messages[0], payload);
    }
}

// A refused send must leave three traces: its return code, a taken length of 0, and an unchanged
// sent list. Code 17 stands for a wrong state, 2 for a message that cannot be sent.
TEST(pkg_socket, sends_outside_the_session_or_too_long_are_refused) {
    pkg_pair p(kTcp, 2);
    p.connect();
    // connect() has sent the request but nothing has been pumped, so the client is still waiting
    // for its response.
    EXPECT_EQ(p.send(p.client.get(), {1, 2, 3}), 17) << "before the handshake";
    EXPECT_EQ(p.last_len, 0);
    p.pump();
    const size_t before = p.cinner->sent.size();
    // 65536 is one more than the length field holds; cut to 16 bits it would read 0, and the
    // receiver would take the payload for further pdus.
    EXPECT_EQ(p.send(p.client.get(), bytes(65536, 1)), 2) << "would wrap the 16-bit length";
    EXPECT_EQ(p.last_len, 0);
    EXPECT_EQ(p.cinner->sent.size(), before) << "nothing sent";
    // A null message gets the same code as one that is too long.
    EXPECT_EQ(p.client->send_post(nullptr, nullptr, nullptr), 2);
}

TEST(pkg_socket, a_partly_taken_pdu_blocks_until_the_inner_socket_drains) {
    pkg_pair p(kTcp, 2);
    p.connect();
    p.pump();
    // The inner socket now accepts just 5 bytes: the 3-byte header and 2 of the 100 payload bytes.
    // The rest of the pdu has to wait inside the client.
    p.cinner->take = 5;
    const bytes payload = pattern(100);
    ASSERT_EQ(p.send(p.client.get(), payload), 0);
    // The whole message counts as taken although most of it is still pending, so the caller must
    // not send it again.
    EXPECT_EQ(p.last_len, 100);
    EXPECT_EQ(p.client->state(), pkg_t::send_blocked);
    EXPECT_EQ(p.client->previous_state(), pkg_t::established);
    // Accepting a second message here would put its header in the middle of the unfinished pdu and
    // break the framing of the stream.
    EXPECT_EQ(p.send(p.client.get(), {9}), 11) << "the pending bytes go first";
    EXPECT_EQ(p.last_len, 0);
    // The sink hears nothing while the socket is blocked; the notification comes with the drain
    // below.
    EXPECT_TRUE(p.csink->sends.empty());
    p.cinner->take = UINT32_MAX;
    // Plays the inner socket's report that it can take data again. The client flushes the
    // remainder, goes back to its previous state and passes the 0 on to its sink.
    p.client->on_send(0, p.cinner.get());
    EXPECT_EQ(p.client->state(), pkg_t::established);
    EXPECT_EQ(p.csink->sends, std::vector<int32_t>{0});
    p.pump();
    ASSERT_EQ(p.ssink->messages.size(), 1u);
    EXPECT_EQ(p.ssink->messages[0], payload) << "the stream resumed where it stopped";
}

TEST(pkg_socket, round_trip_reaches_the_sink_and_future_echoes_are_ignored) {
    pkg_pair p(kUdp, 2);
    p.connect();
    p.pump();
    // Drops any samples taken during the handshake, so that the list compared below holds just
    // this exchange.
    p.csink->rtts.clear();
    pkg_pair::clock += 10;
    ASSERT_EQ(p.client->send_keepalive(), 0);
    pkg_pair::move(p.cinner.get(), p.server.get());  // the server answers at once
    // The clock is moved by hand between the server's answer and its arrival. The keep-alive
    // carries its send time and the response echoes it, so the client measures the 40 ms that
    // passed since sending.
    pkg_pair::clock += 40;
    pkg_pair::move(p.sinner.get(), p.client.get());
    ASSERT_EQ(p.csink->rtts, std::vector<uint32_t>{40});
    EXPECT_EQ(p.client->rtt_last(), 40u);

    // A response echoing a send time not reached yet.
    bytes resp = {pdu_type::keepalive_resp, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The layout is type 1, sequence 4, send time 4, channel 4, which puts the echoed time at
    // offset 5. It lies 1000 ms ahead of the clock; an unsigned 32-bit subtraction would turn that
    // into 4294966296 ms, so such an echo must not become a sample.
    store_be(resp.data() + 5, pkg_pair::clock + 1000);
    p.client->on_data_indicate(tp_test::chain_of(resp), nullptr, nullptr);
    EXPECT_EQ(p.csink->rtts.size(), 1u);
}

TEST(pkg_socket, a_keepalive_of_another_channel_closes_silently) {
    pkg_pair p(kTcp, 2);
    p.connect();
    p.pump();
    // After the type and the length 12 come sequence 1, send time 2 and channel 77. The server is
    // in mode 0 and has channel 0, so the pdu does not belong to this session.
    bytes ka = {pdu_type::keepalive, 0, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 77};
    p.server->on_data_indicate(tp_test::chain_of(ka), nullptr, nullptr);
    EXPECT_EQ(p.server->state(), pkg_t::closed);
    // Silent in both directions: the state changes to closed, yet neither the server's own sink
    // nor the peer is told.
    EXPECT_TRUE(p.ssink->closes.empty());
    EXPECT_TRUE(p.sinner->sent.empty()) << "nothing answered";
}

// The client has two limits, counted from the last data it received: at 6000 ms its sink gets 514
// as a send notification, and at 30000 ms the session closes with 16. Each limit is tried 1 ms
// early and then exactly on time.
TEST(pkg_socket, silence_reports_quiet_once_then_closes) {
    pkg_pair p(kTcp, 2);
    p.connect();
    p.pump();
    // Both sides last received something during pump(), at this clock value. Nothing is pumped
    // afterwards, so keep-alives sent by the timers cannot reach the peer and restart the count.
    const uint32_t start = pkg_pair::clock;
    pkg_pair::clock = start + 5999;
    p.client->timer_work();
    EXPECT_TRUE(p.csink->sends.empty());
    pkg_pair::clock = start + 6000;
    p.client->timer_work();
    pkg_pair::clock = start + 9000;
    // Still silent after 9000 ms: this second tick past the limit must not add another 514.
    p.client->timer_work();
    EXPECT_EQ(p.csink->sends, std::vector<int32_t>{514}) << "once";
    pkg_pair::clock = start + 29999;
    p.client->timer_work();
    EXPECT_TRUE(p.csink->closes.empty());
    pkg_pair::clock = start + 30000;
    p.client->timer_work();
    EXPECT_EQ(p.csink->closes, std::vector<int32_t>{16});
    EXPECT_EQ(p.client->state(), pkg_t::closed);

    // The server waits twice the alive time.
    pkg_pair::clock = start + 59999;
    p.server->timer_work();
    EXPECT_TRUE(p.ssink->closes.empty());
    pkg_pair::clock = start + 60000;
    p.server->timer_work();
    EXPECT_EQ(p.ssink->closes, std::vector<int32_t>{16});
    EXPECT_TRUE(p.sinner->closed);
}

TEST(pkg_socket, idle_sessions_send_keepalives) {
    pkg_pair p(kTcp, 2);
    p.connect();
    p.pump();
    // Removes what is left from before, so the size checks below count keep-alives alone.
    p.cinner->sent.clear();
    pkg_pair::clock += 2999;
    p.client->timer_work();
    EXPECT_TRUE(p.cinner->sent.empty());
    // Completes 3000 ms of idle time; 2999 was not enough.
    pkg_pair::clock += 1;
    p.client->timer_work();
    ASSERT_EQ(p.cinner->sent.size(), 1u);
    EXPECT_EQ(p.cinner->sent[0][0], pdu_type::keepalive);
}

// Each retry sends the request again and doubles the wait up to a ceiling of 1000 ms: 100, 200,
// 400, 800, and then 1600 is cut to 1000.
TEST(pkg_socket, udp_requests_are_retried_with_a_doubling_interval) {
    pkg_pair p(kUdp, 2);
    p.connect();
    EXPECT_EQ(p.client->retry_interval(), 100u);
    std::vector<uint32_t> intervals;
    for (int i = 0; i < 5; ++i) {
        p.client->retry_work();
        intervals.push_back(p.client->retry_interval());
    }
    EXPECT_EQ(intervals, (std::vector<uint32_t>{200, 400, 800, 1000, 1000}));
    EXPECT_EQ(p.cinner->sent.size(), 6u) << "the first request and five repeats";
    // Delivers all six requests together. The duplicates must leave the session established and
    // must not lead to a second connect notification.
    p.pump();
    EXPECT_EQ(p.client->state(), pkg_t::established);
    EXPECT_EQ(p.csink->connects, std::vector<int32_t>{0}) << "repeated responses only skip their data";
}

TEST(pkg_socket, udp_check_value_guards_every_datagram) {
    pkg_pair p(kUdpChecked, 3);
    p.connect();
    p.pump();
    ASSERT_TRUE(p.client->check_enabled());
    ASSERT_TRUE(p.server->check_enabled());
    EXPECT_EQ(p.client->check_seed(), p.server->check_seed());
    // The seed: the CRC of the identifier's text, started from the channel id.
    const std::string text = p.client->uid().to_string();
    // Rebuilds the seed independently of the socket. The channel id is the starting value and the
    // identifier's text is run through the CRC, so both ends reach the same seed from what the
    // handshake gave them.
    uint32_t seed = p.client->channel_id();
    crc32_update(seed, text.data(), text.size());
    EXPECT_EQ(p.client->check_seed(), seed);

    const bytes payload = pattern(50);
    ASSERT_EQ(p.send(p.client.get(), payload), 0);
    // The datagram is taken out of the sent list so that the test can deliver it by hand, once
    // intact and once changed.
    bytes datagram = p.cinner->sent.back();
    p.cinner->sent.clear();
    // The value covers the pdu's first 16 bytes; its first byte's low four bits are clear.
    uint32_t expect = seed;
    // Offset 4 steps over the check value itself, which stands in front of the pdu.
    crc32_update(expect, datagram.data() + 4, 16);
    // Stored big-endian, the mask clears the low half of the first byte: 0xAB would become 0xA0.
    // Those bits serve as flags, so they have to stay out of the comparison.
    EXPECT_EQ(load_be32(datagram.data()), expect & 0xF0FFFFFFu);

    p.server->on_data_indicate(tp_test::chain_of(datagram), nullptr, nullptr);
    ASSERT_EQ(p.ssink->messages.size(), 1u);
    // Offset 10 lies inside the covered range, bytes 4 to 19, so flipping one bit there makes the
    // recomputed value differ.
    datagram[10] ^= 0x40;
    p.server->on_data_indicate(tp_test::chain_of(datagram), nullptr, nullptr);
    EXPECT_EQ(p.ssink->messages.size(), 1u) << "a wrong value drops the datagram";
    EXPECT_EQ(p.server->check_failures(), 1u);

    // Bit 3 of the value marks a padding (a length byte and that many bytes, skipped); the
    // value covers the 16 bytes behind it, padding included.
    const bytes fresh = pattern(20);
    ASSERT_EQ(p.send(p.client.get(), fresh), 0);
    const bytes sent = p.cinner->sent.back();
    p.cinner->sent.clear();
    // Four bytes held free for the value, then the padding: length 2 and two filler bytes. The pdu
    // follows without its old check value, which no longer fits.
    bytes with_padding = {0, 0, 0, 0, 2, 0xEE, 0xEE};
    with_padding.insert(with_padding.end(), sent.begin() + 4, sent.end());
    uint32_t value = seed;
    // The 16 bytes now consist of the 3 padding bytes and the first 13 bytes of the pdu.
    crc32_update(value, with_padding.data() + 4, 16);
    // 0x08000000 is bit 3 of the first byte on the wire. It is set after masking, as the mask
    // would otherwise clear it again.
    store_be(with_padding.data(), (value & 0xF0FFFFFFu) | 0x08000000u);
    p.server->on_data_indicate(tp_test::chain_of(with_padding), nullptr, nullptr);
    ASSERT_EQ(p.ssink->messages.size(), 2u);
    EXPECT_EQ(p.ssink->messages[1], fresh);

    // The close for reconnection passes unchecked.
    p.client->on_data_indicate(tp_test::chain_of({pdu_type::close, 0, 0, 0x01, 0xFD}), nullptr, nullptr);
    EXPECT_EQ(p.csink->closes, std::vector<int32_t>{509});
}

TEST(pkg_socket, extended_udp_datagram_of_892_bytes_gains_a_padding_byte) {
    pkg_pair p(kUdp, 3);
    p.connect();
    p.pump();
    ASSERT_TRUE(p.client->extended());
    p.cinner->sent.clear();
    // This and the next send differ by one byte, 892 against 891 with the extension counted, which
    // shows that the padding belongs to that exact size.
    ASSERT_EQ(p.send(p.client.get(), pattern(891)), 0);  // extension 1 + 891 = 892
    ASSERT_EQ(p.send(p.client.get(), pattern(890)), 0);
    ASSERT_EQ(p.cinner->sent.size(), 2u);
    // type, sequence 2, channel 4, then the extension: flags 02, padding length 1, one zero.
    EXPECT_EQ(bytes(p.cinner->sent[0].begin() + 7, p.cinner->sent[0].begin() + 10),
              (bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(p.cinner->sent[1][7], 0x00) << "other sizes carry the empty extension";
    EXPECT_EQ(load_be16(p.cinner->sent[1].data() + 1), load_be16(p.cinner->sent[0].data() + 1) + 1)
        << "the data sequence counts";
    p.pump();
    ASSERT_EQ(p.ssink->messages.size(), 2u);
    // The receiver removes the padding byte, so the message arrives with its 891 bytes.
    EXPECT_EQ(p.ssink->messages[0], pattern(891));
}

TEST(pkg_socket, extended_udp_control_pdus_carry_a_message_check) {
    pkg_pair p(kUdp, 3);
    // Both sinks need the same bytes, and need them before connect(), because each side derives
    // its own copy of the secret from them.
    p.csink->key_material = p.ssink->key_material = {0x01, 0xAB, 0x10};
    p.connect();
    p.pump();
    ASSERT_EQ(p.client->state(), pkg_t::established);
    // The identifier's text stands between eight zeros and the key material, which is written as
    // two upper-case hex digits per byte; 0x01 keeps its leading zero.
    const std::string secret = "00000000" + p.client->uid().to_string() + "01AB10";
    EXPECT_EQ(p.client->secret(), secret);
    EXPECT_EQ(p.server->secret(), secret);
    p.cinner->sent.clear();
    p.sinner->sent.clear();

    ASSERT_EQ(p.client->send_keepalive(), 0);
    const bytes ka = p.cinner->sent.back();
    // type, sequence, send time, channel, then flags 01, entry type 05, length 64, the value.
    ASSERT_EQ(ka.size(), 1u + 12 + 3 + 64 + 1);
    EXPECT_EQ(bytes(ka.begin() + 13, ka.begin() + 16), (bytes{0x01, 0x05, 0x40}));
    bytes zeroed = ka;
    // The check cannot cover itself, so it is computed with its 64-byte field set to zero. A
    // verifier has to clear the same field before hashing.
    std::fill(zeroed.begin() + 16, zeroed.begin() + 80, 0);
    bytes input(secret.begin(), secret.end());
    // The secret goes in front of the whole pdu, header and extension included, and SHA-512 runs
    // over the two together.
    input.insert(input.end(), zeroed.begin(), zeroed.end());
    uint8_t digest[64];
    SHA512(input.data(), input.size(), digest);
    EXPECT_EQ(bytes(ka.begin() + 16, ka.begin() + 80), bytes(digest, digest + 64));

    p.server->on_data_indicate(tp_test::chain_of(ka), nullptr, nullptr);
    ASSERT_EQ(p.sinner->sent.size(), 1u) << "a verified keep-alive is answered";
    pkg_pair::move(p.sinner.get(), p.client.get());
    EXPECT_FALSE(p.csink->rtts.empty()) << "and its signed response is taken";

    bytes bent = ka;
    // Byte 5 is the first byte of the send time. Changing it shows that the check covers the
    // header fields as well as the extension.
    bent[5] ^= 1;
    p.server->on_data_indicate(tp_test::chain_of(bent), nullptr, nullptr);
    // Keeps the 13 header bytes and ends them with an empty extension, flags 00: well formed, but
    // with no check in it.
    bytes unsigned_ka(ka.begin(), ka.begin() + 13);
    unsigned_ka.push_back(0x00);
    p.server->on_data_indicate(tp_test::chain_of(unsigned_ka), nullptr, nullptr);
    EXPECT_TRUE(p.sinner->sent.empty()) << "a changed byte or a missing check: no answer";
    EXPECT_EQ(p.server->state(), pkg_t::established);
}

TEST(pkg_socket, fake_http_preambles_are_sent_once_and_skipped) {
    const int32_t kind_bits = kind::tcp | kind::pkg | kind::fhttp;
    pkg_pair p(kind_bits, 2);
    p.connect();
    const std::string client_preamble(
        "GET /vexo.jpg HTTP/1.1\r\nHost: localdomain\r\nContent-Type: application\r\nConnection: "
        "Keep-Alive\r\n\r\n");
    const std::string server_preamble(
        "HTTP/1.1 200 OK\r\nServer: localdomain\r\nContent-Length: 4294967295\r\nConnection: "
        "Keep-Alive\r\n\r\n");
    ASSERT_EQ(client_preamble.size(), 96u);
    ASSERT_EQ(server_preamble.size(), 92u);
    ASSERT_EQ(p.cinner->sent.size(), 1u);
    // The preamble shares one inner write with the request, so the first pdu starts at offset 96,
    // directly behind the blank line.
    EXPECT_EQ(std::string(p.cinner->sent[0].begin(), p.cinner->sent[0].begin() + 96), client_preamble);
    EXPECT_EQ(p.cinner->sent[0][96], pdu_type::request);
    pkg_pair::move(p.cinner.get(), p.server.get());
    ASSERT_FALSE(p.sinner->sent.empty());
    EXPECT_EQ(std::string(p.sinner->sent[0].begin(), p.sinner->sent[0].begin() + 92), server_preamble);
    // Passes the server's first write to the client, which has to skip 92 bytes before it finds
    // the response.
    p.pump();
    EXPECT_EQ(p.client->state(), pkg_t::established);
    ASSERT_EQ(p.send(p.client.get(), {1, 2}), 0);
    EXPECT_EQ(p.cinner->sent.back()[0], pdu_type::data) << "only once";
}

TEST(pkg_socket, server_rejections) {
    uuid_t uid;
    uid.generate();
    // One signed or unsigned request per row against a fresh server. Channel 0 asks for a new
    // session and any other number names one to reconnect to; expect is the result code in the
    // response, 0 for success.
    struct reject_case {
        const char* name;
        int32_t server_mode;
        uint32_t request_mode;
        uint32_t channel;
        bool sign;
        uint32_t expect;
    } cases[] = {
        {"accepted", 0, 0, 0, true, 0},
        {"wrong digest", 0, 0, 0, false, 507},
        {"mode set, request in another", 4, 0, 0, true, 508},
        {"reliable mode, a new channel", 0, 2, 0, true, 0},
        {"reconnect for an unknown channel", 0, 0, 4242, true, 513},
        {"reliable reconnect for a channel no session holds", 0, 2, 4242, true, 513},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pkg_pair p(kTcp, 2, 0, c.server_mode);
        pdu_with_length_t h;
        pdu_request_V2_t req(&h);
        req.set_uid(uid);
        req.set_mode(c.request_mode);
        req.set_channel_id(c.channel);
        req.set_nonce(77);
        // Without this call the request carries no valid digest, which over TCP is answered with
        // 507.
        if (c.sign) req.sign();
        msg_db_t* m = msg_db_t::alloc(1024);
        ASSERT_EQ(req.encode(m, nullptr), 0);
        p.server->on_data_indicate(m, nullptr, nullptr);
        ASSERT_FALSE(p.sinner->sent.empty());
        const bytes& resp = p.sinner->sent[0];
        // The result code sits behind the 3-byte header, the 2-byte version, the 16-byte
        // identifier and two 4-byte fields, at offset 29.
        EXPECT_EQ(load_be32(resp.data() + 3 + 2 + 16 + 4 + 4), c.expect);
        EXPECT_EQ(p.server->state(), c.expect ? pkg_t::closed : pkg_t::established);
        // A refused request must not reach the sink as a connect, since the user would take it for
        // a usable session.
        EXPECT_EQ(p.ssink->connects.empty(), c.expect != 0);
        // A refused session lets go of its user, which before the hand-over is the listener's
        // socket for the connection: nothing of it outlives the listener's owner.
        if (c.expect) {
            EXPECT_EQ(p.server->get_sink(), nullptr);
        }
    }
}

// Every path that ends a session lets go of its user as close() does: the inner connection
// lost during the handshake or after it, on either side.
TEST(pkg_socket, a_session_that_ends_lets_go_of_its_user) {
    for (bool established : {false, true}) {
        for (int32_t kind_bits : {kTcp, kUdp}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << kind_bits << (established ? " established" : " handshaking"));
            pkg_pair p(kind_bits, 3);
            p.connect();
            if (established) p.pump();
            // The sink is counted by reference and the pair keeps its own hold, so the count can
            // still be read after the session lets go. Exactly one reference must disappear, which
            // also catches a double release.
            const int32_t held = p.ssink->count();
            p.server->on_close(502, p.sinner.get());
            p.client->on_close(502, p.cinner.get());
            EXPECT_EQ(p.server->get_sink(), nullptr);
            EXPECT_EQ(p.client->get_sink(), nullptr);
            EXPECT_EQ(p.ssink->count(), held - 1);
            EXPECT_EQ(p.ssink->closes, std::vector<int32_t>{502}) << "told before it is let go";
        }
    }
}

TEST(pkg_socket, wrong_digest_over_udp_once_the_uid_is_known_is_dropped) {
    pkg_pair p(kUdp, 2);
    p.connect();
    p.pump();
    ASSERT_EQ(p.server->state(), pkg_t::established);
    p.sinner->sent.clear();
    tp_pdu_base_t h;
    pdu_request_V2_t again(&h);
    again.set_uid(p.client->uid());
    again.set_nonce(5);
    // The digest has the proper length of 64 but the wrong content, so it fails on comparison
    // rather than on its form.
    again.set_digest(std::string(64, 'x'));
    msg_db_t* m = msg_db_t::alloc(1024);
    ASSERT_EQ(again.encode(m, nullptr), 0);
    // The counter is read first so that the check below measures the one failure this request
    // adds.
    const uint32_t failures = p.server->check_failures();
    p.server->on_data_indicate(m, nullptr, nullptr);
    EXPECT_TRUE(p.sinner->sent.empty()) << "no answer";
    EXPECT_EQ(p.server->check_failures(), failures + 1);
    EXPECT_EQ(p.server->state(), pkg_t::established);
}

// A multi-path client that has neither a channel nor extra data stops before sending. The second,
// direct call is there to see the return code 507, which the first does not show.
TEST(pkg_socket, multipath_connect_without_channel_or_extra_data_sends_nothing) {
    pkg_pair p(kTcp, 2, kModeMultiPath);
    p.connect();
    EXPECT_TRUE(p.cinner->sent.empty());
    EXPECT_EQ(p.client->connect_request(), 507);
    EXPECT_TRUE(p.cinner->sent.empty());
}

// The alive time may be 10000 to 3600000 ms, both ends included; anything outside is refused with
// 12. The interval is a quarter of it, kept between 3000 and 10000 ms, so 3600000 / 4 = 900000
// becomes 10000.
TEST(pkg_socket, alive_time_limits_and_intervals) {
    ref_auto_ptr<pkg_cli_t> client(new pkg_cli_t(0));
    EXPECT_EQ(client->set_alive_time(9999), 12);
    EXPECT_EQ(client->set_alive_time(3600001), 12);
    EXPECT_EQ(client->set_alive_time(10000), 0);
    EXPECT_EQ(client->keepalive_interval(), 3000u) << "2500 raised to the floor";
    EXPECT_EQ(client->set_alive_time(3600000), 0);
    EXPECT_EQ(client->keepalive_interval(), 10000u);
    ref_auto_ptr<pkg_cli_t> reliable(new pkg_cli_t(kModeReliable));
    ASSERT_EQ(reliable->set_alive_time(10000), 0);
    // Reliable mode works from 15000 ms rather than the 10000 that was set, which puts the quarter
    // above the floor.
    EXPECT_EQ(reliable->keepalive_interval(), 3750u) << "15000 / 4";
    ref_auto_ptr<pkg_svr_t> server(new pkg_svr_t(0));
    ASSERT_EQ(server->set_alive_time(30000), 0);
    EXPECT_EQ(server->alive_ms(), 60000u);
}

TEST(pkg_socket, reliable_kinds_are_available_and_unbuilt_ones_not) {
    register_pkg_sockets();
    EXPECT_TRUE(transport_available(kTcp, false));
    EXPECT_TRUE(transport_available(kUdp, false));
    EXPECT_TRUE(transport_available(kind::rlb | kind::tcp, false));
    EXPECT_TRUE(transport_available(kind::rlb, false));
    EXPECT_FALSE(transport_available(kTcp | kind::ssl, false));
    // Availability depends on the registered factory: with none, even plain TCP is reported as
    // missing.
    set_pkg_layer_factory(nullptr);
    EXPECT_FALSE(transport_available(kTcp, false));
    // The factory is shared by the whole process, so it is put back for the tests that run later.
    register_pkg_sockets();
}

// The shared key block for the tests of key agreement; cleared again afterwards.
struct key_block_setting {
    // With set false it still stores fresh settings, so a block left over from elsewhere cannot
    // influence the test.
    explicit key_block_setting(bool set) {
        pkg_settings_t s;
        if (set) {
            for (int i = 0; i < 32; ++i)
                s.key_block.push_back(static_cast<uint8_t>(0xA0 + i));
        }
        set_pkg_settings(s);
    }
    // Done in the destructor because a failing ASSERT returns from the test at once and would skip
    // a reset written at its end.
    ~key_block_setting() { set_pkg_settings(pkg_settings_t{}); }
};

TEST(pkg_socket, key_agreement_encrypts_payloads_with_gcm) {
    key_block_setting block(true);
    for (int32_t kind_bits : {kTcp | kind::force_v3, kUdp | kind::force_v3}) {
        SCOPED_TRACE(kind_bits);
        pkg_pair p(kind_bits, 2);  // the kind makes it version 3
        p.connect();
        p.pump();
        ASSERT_EQ(p.client->state(), pkg_t::established);
        ASSERT_TRUE(p.client->encrypting());
        ASSERT_TRUE(p.server->encrypting());
        EXPECT_EQ(p.client->cipher_mode(), 5);
        EXPECT_EQ(p.server->cipher_mode(), 5);
        const bytes secret = pattern(100);
        ASSERT_EQ(p.send(p.client.get(), secret), 0);
        // 100 bytes of payload plus the 16-byte GCM tag: the reported length is that of the
        // encrypted payload, not of what the caller passed.
        EXPECT_EQ(p.last_len, 116) << "the tag rides behind";
        const bytes wire = p.cinner->sent.back();
        // Looks for the first 16 plain bytes at any position; reaching the end means they do not
        // occur.
        EXPECT_EQ(std::search(wire.begin(), wire.end(), secret.begin(), secret.begin() + 16), wire.end())
            << "no plain text on the wire";
        p.pump();
        ASSERT_EQ(p.ssink->messages.size(), 1u);
        EXPECT_EQ(p.ssink->messages[0], secret);
        // A changed byte fails the tag: the pdu is dropped.
        bytes bent = wire;
        // The last 16 bytes are the tag, so 20 from the end is a byte of the encrypted payload, 4
        // before the tag begins.
        bent[bent.size() - 20] ^= 1;
        p.server->on_data_indicate(tp_test::chain_of(bent), nullptr, nullptr);
        EXPECT_EQ(p.ssink->messages.size(), 1u);
    }
}

// Over UDP anyone who can send from the peer's address and port reaches the session. Where
// payload protection is agreed, its keep-alives and closes carry the message check under the
// session key: a spoofed close, keep-alive or handshake request changes nothing, while the
// peer's own close still ends it. Without protection the 5-byte close ends the session.
TEST(pkg_socket, spoofed_closes_and_resets_leave_an_encrypted_datagram_session_running) {
    key_block_setting block(true);
    const auto plain_close = [](uint32_t reason) {
        bytes b{pdu_type::close, 0, 0, 0, 0};
        store_be(b.data() + 1, reason);
        return b;
    };
    struct spoof_case {
        const char* name;
        // Built from the live pair because several pdus need the identifier or the channel, which
        // are known after the handshake.
        std::function<bytes(pkg_pair&)> make;
    };
    const spoof_case cases[] = {
        {"5-byte close for reconnection", [&](pkg_pair&) { return plain_close(pkg_rc::reconnect); }},
        {"5-byte close", [&](pkg_pair&) { return plain_close(0); }},
        {"extended close without its check",
         [&](pkg_pair& p) {
             bytes b = plain_close(0);
             // Adds the session's own channel and an empty extension, so that the missing check is
             // what sets this close apart. The channel is written as its low byte, which is enough
             // while it is below 256.
             b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(p.server->channel_id()), 0x00});
             return b;
         }},
        {"keep-alive of another channel",
         [&](pkg_pair&) { return bytes{pdu_type::keepalive, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0x00}; }},
        {"handshake request of the session's id in mode 2",
         [&](pkg_pair& p) {
             tp_pdu_base_t h;
             pdu_request_V2_t req(&h);
             req.set_uid(p.client->uid());
             req.set_mode(2);
             req.set_nonce(99);
             // The digest is correct, so the request is not turned away for that. Had it been
             // applied, the mode would read 2, which is why mode and channel are compared
             // afterwards.
             req.sign();
             msg_db_t* m = msg_db_t::alloc(1024);
             EXPECT_EQ(req.encode(m, nullptr), 0);
             bytes b = tp_test::bytes_of(m);
             // This block was encoded just to obtain its bytes and is not handed to a socket, so
             // it is released here.
             m->release();
             return b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pkg_pair p(kUdp | kind::force_v3, 2);
        p.connect();
        p.pump();
        ASSERT_TRUE(p.server->encrypting());
        ASSERT_FALSE(p.server->secret().empty()) << "the session key signs what travels in the clear";
        const uint32_t channel = p.server->channel_id();
        p.server->on_data_indicate(tp_test::chain_of(c.make(p)), nullptr, nullptr);
        // Carries anything the server may have sent in reaction to the client, whose state is
        // checked as well.
        p.pump();
        EXPECT_EQ(p.server->state(), pkg_t::established);
        EXPECT_EQ(p.server->mode(), 0);
        EXPECT_EQ(p.server->channel_id(), channel);
        EXPECT_TRUE(p.ssink->closes.empty());
        EXPECT_EQ(p.client->state(), pkg_t::established);
        ASSERT_EQ(p.send(p.client.get(), {1, 2, 3}), 0);
        p.pump();
        ASSERT_FALSE(p.ssink->messages.empty());
        EXPECT_EQ(p.ssink->messages.back(), (bytes{1, 2, 3})) << "the session carries on";
        ASSERT_EQ(p.server->send_keepalive(), 0);
        p.pump();
        EXPECT_FALSE(p.ssink->rtts.empty()) << "its signed keep-alive is answered";
        // The peer's own close, signed, ends it.
        p.client->close(0);
        p.pump();
        EXPECT_EQ(p.server->state(), pkg_t::closed);
        EXPECT_EQ(p.ssink->closes, std::vector<int32_t>{0});
    }

    // Without payload protection a 5-byte close of the peer's address and port ends the session.
    pkg_pair unprotected(kUdp, 3);
    unprotected.connect();
    unprotected.pump();
    ASSERT_EQ(unprotected.server->state(), pkg_t::established);
    unprotected.server->on_data_indicate(tp_test::chain_of(plain_close(0)), nullptr, nullptr);
    EXPECT_EQ(unprotected.server->state(), pkg_t::closed);
}

TEST(pkg_socket, key_agreement_without_the_key_block_is_refused) {
    key_block_setting none(false);
    pkg_pair p(kTcp | kind::force_v3, 3);
    p.connect();
    // The failure is reported through the sink like any other connect result, before a request is
    // built.
    EXPECT_EQ(p.csink->connects, std::vector<int32_t>{506}) << "the client fails its connect";
    EXPECT_TRUE(p.cinner->sent.empty());

    // A key-agreeing request reaching a server without the block: 506.
    key_block_setting block(true);
    pkg_pair q(kTcp | kind::force_v3, 3);
    q.connect();
    ASSERT_EQ(q.cinner->sent.size(), 1u);
    // The settings are common to both ends. They are cleared after the request has left, so the
    // client could build it while the server finds no block when it arrives.
    set_pkg_settings(pkg_settings_t{});
    pkg_pair::move(q.cinner.get(), q.server.get());
    ASSERT_FALSE(q.sinner->sent.empty());
    EXPECT_EQ(load_be32(q.sinner->sent[0].data() + 3 + 2 + 16 + 4 + 4), 506u);
    // The refusal now travels to the client, whose sink must receive the same code as its single
    // connect result.
    pkg_pair::move(q.sinner.get(), q.client.get());
    EXPECT_EQ(q.csink->connects, std::vector<int32_t>{506});
}

TEST(pkg_socket, cipher_mode_1_refuses_sends) {
    key_block_setting block(true);
    pkg_pair p(kTcp, 3);
    pdu_with_length_t h;
    // (3 & 0x2F) | 0x10 is 0x13, and shifted left by one it gives the flag byte 0x26.
    h.push_flag(static_cast<uint8_t>(((3 & 0x2F) | 0x10) << 1));  // cipher field 3: mode 1
    // The numbers travel as decimal text, not as binary, and each length must fit into one byte;
    // the longest here has 20 digits.
    for (auto [type, text] : {std::pair<uint8_t, std::string>{kOptionDhPrime, "18446744073709550147"},
                              {kOptionDhGenerator, "2"},
                              {kOptionDhPublic, "12345"}})
        h.push_option(type, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint8_t>(text.size()));
    pdu_request_V3_t req(&h);
    uuid_t uid;
    uid.generate();
    req.set_uid(uid);
    req.sign();
    ASSERT_EQ(req.pack_options(), 0);
    msg_db_t* m = msg_db_t::alloc(1024);
    ASSERT_EQ(req.encode(m, nullptr), 0);
    p.server->on_data_indicate(m, nullptr, nullptr);
    // The handshake itself succeeds in this mode; it is the later send that is refused, with the
    // same code 17 as a send before the session is established.
    ASSERT_EQ(p.server->state(), pkg_t::established);
    EXPECT_EQ(p.server->cipher_mode(), 1);
    EXPECT_EQ(p.send(p.server.get(), {1, 2, 3}), 17);
    EXPECT_EQ(p.last_len, 0);
}

}  // namespace
