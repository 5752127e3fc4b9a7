// The control server over loopback with a recording event sink: requests answered on its
// port, result codes turned into events and session actions, the discovery probe, the
// pairing code and its renewal, what a sender must prove while a code is in force and how its
// proof is remembered, the guess limit, the limits on connections and bodies, and a listener
// lost to an accept error.
#include "server/mv_airtune_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net/transport.h"
#include "server/air_handlers.h"
#include "server/plist.h"
#include "tests/server/digest_test_util.h"
#include "tests/server/event_sink_test_util.h"
#include "tests/server/loopback_client.h"
#include "tests/server/plist_test_util.h"
#include "tests/server/recording_media.h"
#include "tests/server/sender_test_util.h"
#include "tests/server/server_worker.h"
#include "tests/support/temp_dir.h"

namespace mv_airtune_server_test {

using namespace miravon::test;
using client = loopback_client;
using strings = std::vector<std::string>;

constexpr char kServer[] = "Server: AirTunes/220.68\r\n";
constexpr char kPublic[] =
    "Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
    "GET_PARAMETER, SET_PARAMETER, POST, GET\r\n";

std::string options(int cseq, const std::string& authorization_value = {}) {
    std::string r = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!authorization_value.empty()) r += "Authorization: " + authorization_value + "\r\n";
    return r + "\r\n";
}

std::string options_reply(int cseq) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + kServer + kPublic + "\r\n";
}

air_identity identity_of(const test_sender& sender) {
    air_identity id;
    std::copy(std::begin(sender.identity_public), std::end(sender.identity_public), id.begin());
    return id;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator counts what it holds (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes of the heap in use, as the allocator in force counts them.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// The server with its result steps reachable, its accepted connections listed, and each
// accept and handled delivery counted.
class airtune_under_test final : public mv_airtune_server {
public:
    using mv_airtune_server::act_on_result;
    using mv_airtune_server::mv_airtune_server;
    using mv_airtune_server::report_result;

    void on_accept(int32_t error, tvn::async_socket_it* transport) override {
        mv_airtune_server::on_accept(error, transport);
        if (transport && find_connection(transport)) accepted.push_back(transport);
        note(&accepts_);
    }
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {
        mv_airtune_server::on_receive(data, length, transport);
        note(&received_);
    }
    // Wait until `n` connections have been accepted or refused, or `n` deliveries handled, in all.
    bool wait_accepts(int n) { return wait(&accepts_, n); }
    bool wait_received(int n) { return wait(&received_, n); }

    std::vector<tvn::async_socket_it*> accepted;  // on the worker

private:
    void note(int* events) {
        std::lock_guard hold(lock_);
        ++*events;
        changed_.notify_all();
    }
    bool wait(const int* events, int n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, net_test::kBound, [&] { return *events >= n; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    int received_ = 0;
    int accepts_ = 0;
};

class control_server : public ::testing::Test {
protected:
    control_server() {
        registry_.clear(true);
        mv_pairing_state::instance().renew_code("");  // no sender trusted from an earlier test
        config_.sink = &events_;
        server_->set_port(port_);
        mv_code_guard::instance().reset();  // the guard is the receiver's: nothing from an earlier test
        mv_code_guard::instance().set_clock([this] { return now_ms_.load(); });
        // No DNS-SD provider answers here: each registration would otherwise pause 100 ms
        // between its 50 tries.
        bonjour_t::instance()->set_retry_pause([](uint32_t) {});
    }
    ~control_server() override {
        server_->stop();
        worker_.settle();
        worker_.sync_network();
        worker_.settle();
        registry_.clear(true);
        mv_code_guard::instance().reset();
    }

    void start(const char* code) {
        ASSERT_TRUE(server_->start(code, "Vexo-test", &config_));
        worker_.settle();
        worker_.sync_network();
    }
    template <class F>
    auto on_worker(F f) {
        return worker_.run(f);
    }
    air_negotiation* protocol_of(size_t connection) {
        return on_worker([&] { return registry_.find_protocol(server_->accepted.at(connection)); });
    }

    util_library library_;
    temp_dir home_;
    scoped_env xdg_{"XDG_CONFIG_HOME", home_.path()};
    server_worker worker_;
    event_sink events_;
    mv_server_config config_;
    mv_server_protocol& registry_ = mv_server_protocol::get_instance();
    const uint16_t port_ = net_test::free_tcp_port();
    std::atomic<int64_t> now_ms_{1000};
    tvn::ref_auto_ptr<airtune_under_test> server_{new airtune_under_test(worker_.get())};
};

TEST_F(control_server, answers_requests_and_turns_their_results_into_events) {
    start(nullptr);
    ASSERT_NE(server_->media_server(), nullptr) << "made at start, on a thread of its own";
    const uint32_t base = mv_av_server::port_base();
    client c("127.0.0.1", port_);
    // The first OPTIONS asks for the media listeners: their ports go to the protocol object.
    EXPECT_EQ(c.ask(options(1)), options_reply(1));
    const air_media_ports ports = protocol_of(0)->media_ports();
    EXPECT_EQ(ports[0], ports[2] + 1);
    EXPECT_EQ(ports[1], ports[2] + 2);
    EXPECT_EQ(ports[3], ports[2] + 4);
    EXPECT_EQ(ports[4], ports[2] + 3);
    EXPECT_GE(ports[2], base);
    EXPECT_LT(ports[2], base + mv_av_server::kRandomSpan);
    EXPECT_EQ(c.ask(options(2)), options_reply(2));
    EXPECT_EQ(protocol_of(0)->media_ports(), ports) << "opened once";

    // Every request is answered, an unknown method too, in order.
    c.send("DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 1\r\n\r\nx" + options(4));
    EXPECT_EQ(c.reply(),
              std::string("RTSP/1.0 501 Not Implemented\r\nCSeq: 3\r\nContent-Length: 0\r\n") + kServer + "\r\n");
    EXPECT_EQ(c.reply(), options_reply(4));

    events_.clear();
    EXPECT_EQ(c.ask("POST /feedback RTSP/1.0\r\nCSeq: 5\r\n\r\n"),
              std::string("RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 0\r\n") + kServer + "\r\n");
    EXPECT_EQ(c.ask("POST /pair-pin-start HTTP/1.1\r\nCSeq: 6\r\n\r\n"),
              std::string("HTTP/1.1 200 OK\r\nCSeq: 6\r\nContent-Length: 0\r\n") + kServer + "\r\n");
    // Events follow the reply.
    EXPECT_TRUE(events_.wait_for("118/0 "));
    EXPECT_EQ(events_.lines(), (strings{"121/2", "118/0 "}));

    // A request line that cannot be read is answered, and the connection closed: what follows
    // it cannot be framed with any trust.
    client garbled("127.0.0.1", port_);
    garbled.send("\x16\x03\x01 \x02\r\nCSeq: 1\r\n\r\n" + options(2));
    EXPECT_EQ(garbled.reply(),
              std::string("RTSP/1.0 400 Bad Request\r\nCSeq: 1\r\nContent-Length: 0\r\n") + kServer + "\r\n");
    EXPECT_TRUE(garbled.closed_by_server());
}

TEST_F(control_server, a_discovery_probe_makes_its_entry_once_and_is_refused_when_not_allowed) {
    start(nullptr);
    const std::string probe = "GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\n\r\n";
    client a("127.0.0.1", port_);
    ASSERT_TRUE(a.send(probe));
    ASSERT_TRUE(server_->wait_received(1));
    air_negotiation* entry = on_worker([&] { return registry_.probe_protocol(); });
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(registry_.control_entry_count(), 0u) << "a probe is no sender";
    client b("127.0.0.1", port_);
    ASSERT_TRUE(b.send(probe));
    ASSERT_TRUE(server_->wait_received(2));
    EXPECT_EQ(on_worker([&] { return registry_.probe_protocol(); }), entry);
    // The probe's object answers with the receiver's description (never asking for media
    // listeners), and both connections are kept.
    const std::string info_head = "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\n";
    for (client* sender : {&a, &b}) {
        const std::string info = sender->reply();
        EXPECT_EQ(info.substr(0, info_head.size()), info_head);
        EXPECT_NE(info.find("\r\n\r\nbplist00"), std::string::npos);
    }
    EXPECT_EQ(a.ask(options(1)), options_reply(1));

    server_->probe_allowed = 0;
    client c("127.0.0.1", port_);
    ASSERT_TRUE(c.send(probe));
    EXPECT_TRUE(c.closed_by_server());

    server_->stop();
    worker_.settle();
    EXPECT_EQ(registry_.probe_protocol(), nullptr) << "closed with the server";
}

// The announcement's TXT records are rewritten whenever the services are registered again,
// while sessions answer "/info" on the server's thread. A session answers from the copies it
// took when it was opened: the same bytes however the announcement changes meanwhile (a
// borrowed pointer read another record's bytes, with the old length, and raced the rewrite).
TEST_F(control_server, info_answers_with_the_records_the_session_was_opened_with) {
    start(nullptr);
    client c("127.0.0.1", port_);
    const auto info = [&c](int cseq) {
        // No ASSERT here: the caller may have another thread running.
        EXPECT_TRUE(c.send("GET /info RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n"));
        const std::string reply = c.reply();
        EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 64);
        return reply.substr(reply.find("\r\n\r\n") + 4);
    };
    const std::string first = info(1);
    EXPECT_NE(first.find("txtAirPlay"), std::string::npos);

    // Another record: a code in force changes the AirPlay record's flags and adds "pin".
    mv_dnssd_record coded = server_->announcement();
    coded.flags |= mv_dnssd_record::kFlagCodeInForce;
    bonjour_t::instance()->register_airplay(coded);  // its record is kept, announced or not
    EXPECT_EQ(info(2), first);
    std::atomic<bool> asking{true};
    std::thread registrar([&] {
        for (int i = 0; asking.load(); ++i)
            bonjour_t::instance()->register_airplay(i % 2 ? coded : server_->announcement());
    });
    for (int cseq = 3; cseq <= 20; ++cseq)
        EXPECT_EQ(info(cseq), first) << cseq;
    asking.store(false);
    registrar.join();
}

TEST_F(control_server, a_new_code_must_be_proved_also_by_senders_that_proved_the_old_one) {
    start("1234");
    const test_sender sender(1);
    mv_pairing_state::instance().set_trusted(identity_of(sender), 1);
    client trusted("127.0.0.1", port_);
    int cseq = 0;
    EXPECT_EQ(sender.verify(over(&trusted, &cseq)), 200)
        << "a trusted sender proves the code by its identity";
    EXPECT_EQ(trusted.ask(options(10)), options_reply(10));

    ASSERT_TRUE(server_->post_pairing_code("5678"));
    worker_.settle();
    EXPECT_EQ(mv_pairing_state::instance().code(), "5678");
    EXPECT_FALSE(mv_pairing_state::instance().is_trusted(identity_of(sender)));
    EXPECT_EQ(trusted.ask(options(11)), options_reply(11))
        << "a connection that proved the old code stays in";
    events_.clear();
    client c("127.0.0.1", port_);
    cseq = 0;
    EXPECT_EQ(sender.verify(over(&c, &cseq)), 470) << "no longer trusted";
    const std::string challenge = c.ask(options(2));
    EXPECT_EQ(challenge.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << challenge;
    EXPECT_TRUE(events_.wait_for("118/0 5678")) << "the code to show";
    const std::string nonce = nonce_of(challenge);
    const std::string answer = digest_response("iPhone", "airplay", "5678", "OPTIONS", "*", nonce);
    EXPECT_EQ(c.ask(options(3, authorization(nonce, answer))), options_reply(3));

    // A start without a code ends the code in force.
    server_->stop();
    worker_.settle();
    start(nullptr);
    EXPECT_EQ(mv_pairing_state::instance().code(), "");
}

// A code put in force while a sender is connected holds for that sender too: what it was let
// do without a code it must now prove the code for.
TEST_F(control_server, a_code_put_in_force_later_is_asked_of_senders_already_connected) {
    start(nullptr);
    client c("127.0.0.1", port_);
    EXPECT_EQ(c.ask(options(1)), options_reply(1));
    EXPECT_EQ(c.ask("POST /feedback RTSP/1.0\r\nCSeq: 2\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(server_->post_pairing_code("5678"));
    worker_.settle();
    EXPECT_EQ(c.ask(options(3)).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(c.ask("POST /feedback RTSP/1.0\r\nCSeq: 4\r\n\r\n").rfind("RTSP/1.0 401 Unauthorized\r\n", 0),
              0u);
}

// Trust belongs to the identity that proved the code, not to the address it came from: two
// senders on one address, one paired and one that never was.
TEST_F(control_server, trust_follows_the_senders_identity_not_its_address) {
    start("1234");
    events_.display_mode = 1;  // senders that proved the code are remembered
    const test_sender paired(1), stranger(2);
    client a("127.0.0.1", port_), b("127.0.0.1", port_);
    int a_cseq = 0, b_cseq = 0;
    // The code reaches the sender by the screen: here, by the event that asks to show it.
    ASSERT_TRUE(paired.pair(over(&a, &a_cseq), "1234"));
    EXPECT_EQ(paired.verify(over(&a, &a_cseq)), 200);
    EXPECT_EQ(stranger.verify(over(&b, &b_cseq)), 470) << "same address, never paired";
    EXPECT_EQ(b.ask(options(9)).rfind("HTTP/1.1 401", 0), 0u);

    // The paired sender's proof is remembered when its connection ends.
    on_worker([&] {
        server_->remember_peer_trust(server_->accepted.at(0));
        return 0;
    });
    EXPECT_TRUE(mv_pairing_state::instance().is_trusted(identity_of(paired)));
    EXPECT_FALSE(mv_pairing_state::instance().is_trusted(identity_of(stranger)));
    client again("127.0.0.1", port_), other("127.0.0.1", port_);
    int again_cseq = 0, other_cseq = 0;
    EXPECT_EQ(paired.verify(over(&again, &again_cseq)), 200) << "trusted without pairing again";
    EXPECT_EQ(again.ask(options(9)), options_reply(9));
    EXPECT_EQ(stranger.verify(over(&other, &other_cseq)), 470) << "an address proves nothing";
}

// With a code in force and not proved, every request that changes the session or reaches the
// media session is answered with the challenge, and the session stays as it was.
TEST_F(control_server, with_a_code_in_force_a_sender_that_never_proved_it_changes_nothing) {
    start("1234");
    recording_media media;
    client c("127.0.0.1", port_);
    ASSERT_EQ(c.ask("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    air_negotiation* protocol = protocol_of(0);
    on_worker([&] { return protocol->session()->sink = &media; });
    const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
    const std::string teardown = plist_test::to_binary(
        Plist::Dictionary{{"streams", Plist::Array{Plist::Dictionary{{"type", int64_t(110)}}}}});
    const std::string setup = plist_test::to_binary(Plist::Dictionary{
        {"streams", Plist::Array{Plist::Dictionary{{"type", int64_t(96)}, {"ct", int64_t(1)}}}}});
    const std::string stream = plist_test::to_binary(
        Plist::Dictionary{{"param1", Plist::Data(72, 'k')}, {"param2", Plist::Data(16, 'i')}});
    const std::string dmap = std::string("mlit\0\0\0\x0c", 8) + std::string("minm\0\0\0\x04", 8) + "Song";
    const struct {
        const char* line;
        const char* headers;
        std::string body;
    } kRequests[] = {
        {"ANNOUNCE rtsp://x/1 RTSP/1.0", "Content-Type: application/sdp\r\n", sdp},
        {"SETUP rtsp://x/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n", setup},
        {"RECORD rtsp://x/1 RTSP/1.0", "", ""},
        {"FLUSH rtsp://x/1 RTSP/1.0", "RTP-Info: seq=1;rtptime=2\r\n", ""},
        {"TEARDOWN rtsp://x/1 RTSP/1.0", "Content-Type: application/x-apple-binary-plist\r\n", teardown},
        {"SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: text/parameters\r\n", "volume: -3.000000\r\n"},
        {"SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: image/jpeg\r\n", "\xff\xd8 a picture"},
        {"SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: application/x-dmap-tagged\r\n", dmap},
        {"POST /stream HTTP/1.1", "Content-Type: application/x-apple-binary-plist\r\n", stream},
        {"POST /play HTTP/1.1", "", "Content-Location: http://x/v.mp4\nStart-Position: 0\n"},
        {"POST /rate?value=1.000000 HTTP/1.1", "", ""},
        {"POST /scrub?position=20 HTTP/1.1", "", ""},
        {"GET /scrub HTTP/1.1", "", ""},
        {"GET /playback-info HTTP/1.1", "", ""},
        {"POST /stop HTTP/1.1", "", ""},
        {"POST /volume?value=0.5 HTTP/1.1", "", ""},
        {"PUT /photo HTTP/1.1", "X-Apple-AssetKey: k\r\n", "\xff\xd8 a photo"},
        {"PUT /slideshows/1 HTTP/1.1", "",
         "<plist><dict><key>state</key><string>playing</string></dict></plist>"},
        {"POST /reverse HTTP/1.1", "X-Apple-Session-ID: s\r\nUpgrade: PTTH/1.0\r\n", ""},
        {"POST /feedback RTSP/1.0", "", ""},
    };
    int cseq = 1;
    for (const auto& r : kRequests) {
        SCOPED_TRACE(r.line);
        const std::string version = std::string(r.line).substr(std::string(r.line).rfind(' ') + 1);
        const std::string reply =
            c.ask(std::string(r.line) + "\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + r.headers +
                  "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), version + " 401 Unauthorized");
        EXPECT_NE(reply.find("WWW-Authenticate: Digest realm=\"airplay\", nonce=\""), std::string::npos);
    }
    EXPECT_EQ(test_sender(3).verify(over(&c, &cseq)), 470) << "a key that never paired";
    worker_.settle();
    EXPECT_TRUE(media.calls.empty()) << testing::PrintToString(media.calls);
    EXPECT_EQ(on_worker([&] { return protocol->media_ports(); }), air_media_ports{}) << "no media listeners";
    // No session started, ended or played; and the code shows only where a sender asks for
    // it, here the SETUP's challenge: any host may send the rest.
    EXPECT_EQ(events_.lines(), strings{"118/0 1234"});
    EXPECT_EQ(server_->media_server()->active_connection(), nullptr);
    EXPECT_EQ(c.ask("POST /pair-pin-start RTSP/1.0\r\nCSeq: 40\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    worker_.settle();  // the event follows the reply on the server's thread
    EXPECT_EQ(events_.lines(), (strings{"118/0 1234", "118/0 1234"}));

    // A valid answer to the challenge on any of them proves the code.
    const std::string challenge = c.ask("RECORD rtsp://x/1 RTSP/1.0\r\nCSeq: 50\r\n\r\n");
    const std::string nonce = nonce_of(challenge);
    const std::string answer = digest_response("iPhone", "airplay", "1234", "RECORD", "rtsp://x/1", nonce);
    EXPECT_EQ(c.ask("RECORD rtsp://x/1 RTSP/1.0\r\nCSeq: 51\r\nAuthorization: " +
                    authorization(nonce, answer, "rtsp://x/1") + "\r\n\r\n")
                  .rfind("RTSP/1.0 200 OK\r\n", 0),
              0u);
    EXPECT_EQ(c.ask("POST /volume?value=0.5 HTTP/1.1\r\nCSeq: 52\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
    worker_.settle();
    EXPECT_EQ(media.calls, std::vector<std::string>{"control 5 50"});
}

// A sender that paired with the code proves it by pair-verify: no digest, and its media
// listeners open once it has.
TEST_F(control_server, a_paired_sender_is_served_without_a_digest) {
    start("1234");
    const test_sender sender(4);
    client c("127.0.0.1", port_);
    int cseq = 0;
    ASSERT_TRUE(sender.pair(over(&c, &cseq), "1234"));
    EXPECT_EQ(protocol_of(0)->media_ports(), air_media_ports{}) << "not before the code is proved";
    EXPECT_EQ(sender.verify(over(&c, &cseq)), 200);
    EXPECT_NE(protocol_of(0)->media_ports(), air_media_ports{});
    EXPECT_EQ(c.ask(options(9)), options_reply(9));
    EXPECT_EQ(c.ask("POST /feedback RTSP/1.0\r\nCSeq: 10\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
}

// The reverse channel is a connection that names a session id a connection of the receiver
// was given (here by "/server-info" on the sender's control connection): an id never given,
// and no id at all, match nothing, not even another connection that gave none.
TEST_F(control_server, a_reverse_channel_needs_a_session_id_that_was_given) {
    start(nullptr);
    recording_media media;
    client control("127.0.0.1", port_), nameless("127.0.0.1", port_), unknown("127.0.0.1", port_),
        named("127.0.0.1", port_);
    ASSERT_EQ(control.ask(options(1)), options_reply(1));
    air_negotiation* protocol = protocol_of(0);
    on_worker([&] { return protocol->session()->sink = &media; });
    const std::string reverse = "POST /reverse HTTP/1.1\r\nCSeq: 1\r\nUpgrade: PTTH/1.0\r\n";
    const std::string info = "GET /playback-info HTTP/1.1\r\nCSeq: 2\r\n\r\n";
    ASSERT_EQ(nameless.ask(reverse + "\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    ASSERT_EQ(unknown.ask(reverse + "X-Apple-Session-ID: s-9\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_EQ(control.ask(info).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    ASSERT_EQ(control.ask("GET /server-info HTTP/1.1\r\nCSeq: 3\r\nX-Apple-Session-ID: s-1\r\n\r\n")
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
    ASSERT_EQ(named.ask(reverse + "X-Apple-Session-ID: s-1\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_EQ(control.ask(info).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(named.reply().rfind("POST /event HTTP/1.1\r\n", 0), 0u)
        << "the event reaches the named channel";
    EXPECT_TRUE(nameless.nothing_arrived()) << "and never reached one without an id";
    EXPECT_TRUE(unknown.nothing_arrived()) << "nor one with an id never given";
}

// No sender locks the others out: a few connections per address, a head within its time, and
// no idle connection without a session for long. The deadlines run on the test's clock.
TEST_F(control_server, connections_that_wait_or_trickle_cannot_lock_senders_out) {
    server_->set_head_timeout_ms(100);
    server_->set_idle_timeout_ms(150);
    server_->set_deadline_clock([this] { return now_ms_.load(); });
    start("1234");
    std::vector<std::unique_ptr<client>> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back(std::make_unique<client>("127.0.0.1", port_, "127.0.0.2"));
    ASSERT_TRUE(server_->wait_accepts(8));
    EXPECT_EQ(server_->connection_count(), mv_server::kDefaultAddressLimit) << "a few from one address";
    client slow("127.0.0.1", port_, "127.0.0.3");
    ASSERT_TRUE(slow.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"));  // and never the end of its head

    // A sender still gets its turn, and pairs.
    const test_sender sender(5);
    client c("127.0.0.1", port_);
    int cseq = 0;
    ASSERT_TRUE(sender.pair(over(&c, &cseq), "1234"));
    EXPECT_EQ(sender.verify(over(&c, &cseq)), 200);

    // Those without a whole head go when their time is up; the sender's connection, idle for
    // less than its own time, stays.
    now_ms_ += 120;
    EXPECT_TRUE(slow.closed_by_server());
    for (auto& i : idle)
        EXPECT_TRUE(i->closed_by_server());
    EXPECT_TRUE(c.nothing_arrived());
    EXPECT_EQ(c.ask(options(20)), options_reply(20));
    // And an idle connection without a session goes too.
    now_ms_ += 200;
    EXPECT_TRUE(c.closed_by_server()) << "idle without a session";
}

// Connections that prove nothing hold no place against a sender: four from each of two
// addresses, each asking for "/info" again and again, give their places up to newcomers, the
// oldest first, and go 30 s after their accept whatever they send; a sender that proved the
// code keeps its place.
TEST_F(control_server, connections_that_prove_nothing_give_their_places_up) {
    server_->set_deadline_clock([this] { return now_ms_.load(); });
    start("1234");
    const std::string info = "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const auto occupy = [&](const char* from) {
        auto c = std::make_unique<client>("127.0.0.1", port_, from);
        EXPECT_EQ(c->ask(info).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
        now_ms_ += 10;  // accepted one after the other
        return c;
    };
    std::vector<std::unique_ptr<client>> strangers;
    for (const char* from : {"127.0.0.2", "127.0.0.3"})
        for (int i = 0; i < 4; ++i)
            strangers.push_back(occupy(from));
    EXPECT_EQ(server_->connection_count(), mv_server::kDefaultConnectionLimit) << "every place taken";

    // A sender takes the place of the oldest, and pairs.
    const test_sender sender(7);
    client c("127.0.0.1", port_);
    int cseq = 0;
    ASSERT_TRUE(sender.pair(over(&c, &cseq), "1234"));
    EXPECT_EQ(sender.verify(over(&c, &cseq)), 200);
    EXPECT_TRUE(strangers[0]->closed_by_server());

    // Newcomers put the other strangers out, in the order they came, and then each other;
    // never the sender, though it is the oldest of all now.
    std::vector<std::unique_ptr<client>> newcomers;
    for (const char* from : {"127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < 4; ++i)
            newcomers.push_back(occupy(from));
    for (size_t i = 1; i < strangers.size(); ++i)
        EXPECT_TRUE(strangers[i]->closed_by_server()) << i;
    EXPECT_TRUE(newcomers[0]->closed_by_server()) << "made room for the last newcomer";
    EXPECT_EQ(c.ask(options(20)), options_reply(20));

    // Asking again and again keeps no stranger past its time.
    now_ms_ += 20000;
    for (size_t i = 1; i < newcomers.size(); ++i)
        EXPECT_EQ(newcomers[i]->ask(info).rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << i;
    now_ms_ += 10000;
    for (size_t i = 1; i < newcomers.size(); ++i)
        EXPECT_TRUE(newcomers[i]->closed_by_server()) << i;
    EXPECT_EQ(c.ask(options(21)), options_reply(21)) << "the sender stays";
}

// Bodies are held to what their kind needs, and one beyond it is refused before it is read.
TEST_F(control_server, a_body_beyond_its_kind_is_refused_before_it_is_read) {
    start(nullptr);
    const struct {
        const char* line;
        const char* headers;
        size_t length;
        bool refused;
    } kCases[] = {
        {"POST /pair-setup-pin RTSP/1.0", "", kMaxControlBody + 1, true},
        {"POST /pair-setup-pin RTSP/1.0", "", kMaxControlBody, false},
        {"SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: text/parameters\r\n", kMaxControlBody + 1, true},
        {"SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: image/jpeg\r\n", kMaxControlBody + 1, false},
        {"PUT /photo HTTP/1.1", "", kMaxContentBody, false},
        {"PUT /photo HTTP/1.1", "", kMaxContentBody + 1, true},
        {"POST /play HTTP/1.1", "", kMaxContentBody + 1, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.line) + " " + std::to_string(c.length));
        client sender("127.0.0.1", port_);
        const std::string head = std::string(c.line) + "\r\nCSeq: 7\r\n" + c.headers +
                                 "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
        ASSERT_TRUE(sender.send(head));
        if (c.refused) {
            const std::string version = std::string(c.line).substr(std::string(c.line).rfind(' ') + 1);
            EXPECT_EQ(sender.reply(),
                      version + " 413 Request Entity Too Large\r\nCSeq: 7\r\nContent-Length: 0\r\n" +
                          kServer + "\r\n");
            EXPECT_TRUE(sender.closed_by_server());
        } else {
            // Taken in: the connection goes on to the next request (the body's own may have
            // gone unanswered).
            ASSERT_TRUE(sender.send(std::string(c.length, 'b') + options(8)));
            std::string reply = sender.reply();
            if (reply != options_reply(8)) reply = sender.reply();
            EXPECT_EQ(reply, options_reply(8));
        }
    }
}

// Before a connection has proved the code in force, no request may bring more than a control
// request's body: pictures and playback content come only from a connection that has.
TEST_F(control_server, before_the_code_is_proved_a_body_is_at_most_64_KiB) {
    start("1234");
    const struct {
        const char* line;
        const char* headers;
    } kContent[] = {
        {"PUT /photo HTTP/1.1", "X-Apple-AssetKey: k\r\n"},
        {"POST /play HTTP/1.1", ""},
        {"SET_PARAMETER rtsp://x/1 RTSP/1.0", "Content-Type: image/jpeg\r\n"},
    };
    const auto head = [](const auto& c, size_t length) {
        return std::string(c.line) + "\r\nCSeq: 7\r\n" + c.headers + "Content-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    for (const auto& c : kContent) {
        SCOPED_TRACE(c.line);
        client stranger("127.0.0.1", port_);
        ASSERT_TRUE(stranger.send(head(c, kMaxControlBody + 1)));
        const std::string version = std::string(c.line).substr(std::string(c.line).rfind(' ') + 1);
        EXPECT_EQ(stranger.reply(),
                  version + " 413 Request Entity Too Large\r\nCSeq: 7\r\nContent-Length: 0\r\n" + kServer + "\r\n");
        EXPECT_TRUE(stranger.closed_by_server());
    }

    // A paired sender may send a picture.
    recording_media media;
    const test_sender sender(6);
    client paired("127.0.0.1", port_);
    int cseq = 0;
    ASSERT_TRUE(sender.pair(over(&paired, &cseq), "1234"));
    ASSERT_EQ(sender.verify(over(&paired, &cseq)), 200);
    on_worker([&] { return registry_.find_protocol(server_->accepted.back())->session()->sink = &media; });
    ASSERT_TRUE(paired.send(head(kContent[0], kMaxControlBody + 1) + std::string(kMaxControlBody + 1, 'p')));
    EXPECT_EQ(paired.reply().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A 16 MiB property list to pair-setup before any pairing costs the receiver next to nothing:
// it is refused from its head, and what was sent of it is not kept.
TEST_F(control_server, a_huge_pairing_body_costs_next_to_nothing) {
    start("1234");
    client warm("127.0.0.1", port_);
    ASSERT_FALSE(warm.ask(options(1)).empty());
    constexpr size_t kBody = 16 << 20;
    const std::string head =
        "POST /pair-setup-pin RTSP/1.0\r\nCSeq: 1\r\nContent-Type: "
        "application/x-apple-binary-plist\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    const std::string list = "bplist00" + std::string(12 << 20, 'x');  // 12 of its 16 MiB sent
    client sender("127.0.0.1", port_);
    worker_.settle();
    const size_t before = heap_in_use();
    ASSERT_TRUE(sender.send(head));
    sender.send(list);  // the receiver may have closed the connection already
    worker_.sync_network();
    worker_.settle();
    const size_t after = heap_in_use();
    EXPECT_LT(after > before ? after - before : 0, size_t{1} << 20) << "bytes kept by the attempt";
}
TEST_F(control_server, five_wrong_codes_refuse_the_sender_for_a_while_and_ask_for_a_new_code) {
    start("1234");
    client guesser("127.0.0.1", port_);
    std::string nonce = nonce_of(guesser.ask(options(1)));
    for (int guess = 0; guess < 5; ++guess) {
        SCOPED_TRACE(guess);
        const std::string wrong =
            digest_response("iPhone", "airplay", "000" + std::to_string(guess), "OPTIONS", "*", nonce);
        const std::string reply = guesser.ask(options(2 + guess, authorization(nonce, wrong)));
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
        nonce = nonce_of(reply);
    }
    EXPECT_TRUE(events_.wait_for("123/0"));
    EXPECT_TRUE(guesser.closed_by_server());
    client refused("127.0.0.1", port_);
    EXPECT_TRUE(refused.closed_by_server()) << "refused at once while the back-off lasts";
    client other("127.0.0.1", port_, "127.0.0.2");
    EXPECT_EQ(other.ask(options(1)).rfind("HTTP/1.1 401", 0), 0u) << "another sender is not refused";

    now_ms_ += mv_code_guard::kBackoffMs;
    client again("127.0.0.1", port_);
    EXPECT_EQ(again.ask(options(1)).rfind("HTTP/1.1 401", 0), 0u) << "served after the back-off";
}

// Guessing the code from many addresses: after five wrong proofs in a row, each further proof,
// from whatever address, is checked only a delay after the last wrong one, the delay doubling
// from 1 s to 60 s; until then it waits unanswered. 250 addresses making 5,000 wrong proofs
// take the time this rule gives, checked proof by proof on the receiver's clock, and a sender
// with the right code pairs once the last delay is over.
TEST_F(control_server, wrong_proofs_from_many_addresses_wait_ever_longer_for_their_answers) {
    constexpr int kAddresses = 250, kProofs = 5000, kGroup = 25, kEach = kProofs / kAddresses;
    server_->set_connection_limit(kGroup + 1);
    server_->set_deadline_clock([] { return int64_t{0}; });  // the connections' own deadlines stand still
    start("1234");
    // The rule, on its own: the delay after `row` wrong proofs in a row.
    const auto delay_after = [](int row) -> int64_t {
        return row < 5 ? 0 : std::min<int64_t>(60000, int64_t{1000} << std::min(row - 5, 6));
    };
    const auto release = [&] {
        on_worker([&] {
            server_->release_held();
            return 0;
        });
    };
    const int64_t start_ms = now_ms_.load();
    int64_t last_wrong = start_ms;
    int handled = 0;
    // The addresses take turns, a group at a time (the receiver watches a few dozen sockets at
    // most), each on a connection of its own that answers every challenge with a guess.
    std::vector<std::unique_ptr<client>> group;
    std::vector<std::string> nonces;
    for (int k = 0; k < kProofs; ++k) {
        SCOPED_TRACE(k);
        const int turn = k % (kGroup * kEach), member = turn % kGroup;
        if (turn == 0) {
            group.clear();
            nonces.clear();
            for (int i = 0; i < kGroup; ++i) {
                const int address = k / (kGroup * kEach) * kGroup + i;
                const std::string from = "127.0.0." + std::to_string(2 + address);
                group.push_back(std::make_unique<client>("127.0.0.1", port_, from.c_str()));
                ASSERT_TRUE(group.back()->connected());
                nonces.push_back(nonce_of(group.back()->ask(options(1))));
                ASSERT_EQ(nonces.back().size(), 32u);
                ++handled;
            }
        }
        client& guesser = *group[member];
        const std::string proof = options(
            2, authorization(nonces[member], digest_response("iPhone", "itunes", "0000", "OPTIONS", "*", nonces[member])));
        const int64_t due = last_wrong + delay_after(k);
        if (due > now_ms_.load()) {
            // A millisecond early, the proof waits unanswered.
            now_ms_ = due - 1;
            ASSERT_TRUE(guesser.send(proof));
            ASSERT_TRUE(server_->wait_received(++handled));
            release();
            ASSERT_EQ(server_->held_count(), 1u);
            ASSERT_TRUE(guesser.nothing_arrived());
            now_ms_ = due;
            release();
        } else {
            ASSERT_TRUE(guesser.send(proof));
            ++handled;
        }
        const std::string reply = guesser.reply();
        ASSERT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply.substr(0, 40);
        nonces[member] = nonce_of(reply);
        last_wrong = now_ms_.load();
    }
    group.clear();
    // 63 s of doubling, then a minute a guess: at that pace the 10,000 codes take a week.
    EXPECT_EQ(last_wrong - start_ms, (63 + int64_t{60} * (kProofs - 11)) * 1000);
    const strings lines = events_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "123/0"), 0) << "no address reached a limit of its own";

    // The right code pairs once the last delay is over, and ends the row: the next guess is
    // answered at once.
    now_ms_ = last_wrong + delay_after(kProofs);
    const test_sender sender(8);
    client c("127.0.0.1", port_);
    int cseq = 0;
    ASSERT_TRUE(sender.pair(over(&c, &cseq), "1234"));
    EXPECT_EQ(sender.verify(over(&c, &cseq)), 200);
    client late("127.0.0.1", port_, "127.0.0.2");
    const std::string nonce = nonce_of(late.ask(options(1)));
    EXPECT_EQ(late.ask(options(2, authorization(nonce, digest_response("iPhone", "itunes", "0000", "OPTIONS", "*",
                                                                       nonce))))
                  .rfind("HTTP/1.1 401", 0),
              0u);
}

TEST_F(control_server, stream_results_make_the_connection_the_media_servers_session) {
    start(nullptr);
    client first("127.0.0.1", port_), second("127.0.0.1", port_);
    ASSERT_EQ(first.ask(options(1)), options_reply(1));   // media listeners open
    ASSERT_EQ(second.ask(options(1)), options_reply(1));  // and for this one too
    mv_av_server* media = server_->media_server();
    auto act = [&](int32_t result, size_t connection, const std::string& text) {
        on_worker([&] {
            tvn::async_socket_it* t = server_->accepted.at(connection);
            air_reply reply;
            reply << text;
            server_->act_on_result(result, t, registry_.find_protocol(t), reply);
            server_->report_result(result, t, registry_.find_protocol(t));
            return 0;
        });
    };
    events_.clear();
    act(5, 0, "audio set up\r\n\r\n");
    EXPECT_EQ(first.reply(), "audio set up\r\n\r\n") << "the reply is sent";
    EXPECT_EQ(media->active_connection(), on_worker([&] { return server_->accepted.at(0); }));
    EXPECT_EQ(server_->count_session_members(), 1u);
    EXPECT_EQ(events_.lines(), strings{"121/1"}) << "a first session starts the media server";

    events_.clear();
    act(4, 1, "mirroring\r\n\r\n");
    EXPECT_EQ(second.reply(), "mirroring\r\n\r\n");
    EXPECT_EQ(media->active_connection(), on_worker([&] { return server_->accepted.at(1); }));
    EXPECT_EQ(events_.lines(), (strings{"105/0", "106/0", "120/1"})) << "the earlier session ends";

    struct event_case {
        int32_t result;
        strings events;
    };
    const event_case cases[] = {
        {12, {"121/1", "102/0"}},  // playback: announced once, with 121 while no media has come
        {13, {"121/2"}},          {14, {}},        {16, {"115/0 [||]"}},
        {17, {"116/2 512"}},      {18, {"121/2"}}, {10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        events_.clear();
        act(c.result, 1, "");
        EXPECT_EQ(events_.lines(), c.events);
    }
    EXPECT_FALSE(media->playback_active()) << "cleared by 14";

    // A TEARDOWN of the audio stream.
    on_worker([&] {
        registry_.find_protocol(server_->accepted.at(1))->session()->teardown_stream_type = 96;
        return 0;
    });
    events_.clear();
    act(3, 1, "");
    EXPECT_EQ(events_.lines(), strings{"105/0"});

    // Closing the one session member ends the session.
    events_.clear();
    on_worker([&] { return server_->close_connection(server_->accepted.at(0)); });
    EXPECT_TRUE(first.closed_by_server());
    on_worker([&] {
        server_->on_close(0, server_->accepted.at(1));
        return 0;
    });
    EXPECT_TRUE(second.closed_by_server());
    EXPECT_TRUE(events_.wait_for("109/0"));
    EXPECT_TRUE(events_.wait_for("121/3")) << "the media server stopped";
    EXPECT_EQ(registry_.control_entry_count(), 0u);
}

TEST_F(control_server, an_accept_error_listens_again_on_the_announced_port) {
    start(nullptr);
    // The network drops the listener on an accept error and tells the server so.
    on_worker([&] { return server_->listen_slot().acceptor->close(0); });
    worker_.sync_network();
    on_worker([&] {
        server_->on_accept(tvn::sock_rc::accept_failed, nullptr);
        return 0;
    });
    worker_.sync_network();
    EXPECT_EQ(server_->listen_slot().port, port_);
    client c("127.0.0.1", port_);
    EXPECT_EQ(c.ask(options(1)), options_reply(1)) << "served on the same port";

    // A listen that fails is not retried: the port is taken.
    const auto* now = on_worker([&] { return server_->listen_slot().acceptor.get(); });
    on_worker([&] {
        server_->on_accept(tvn::sock_rc::listen_failed, nullptr);
        return 0;
    });
    EXPECT_EQ(on_worker([&] { return server_->listen_slot().acceptor.get(); }), now);
}

TEST_F(control_server, keeps_the_display_sizes_and_registers_only_when_started) {
    EXPECT_FALSE(server_->register_service("Vexo-other")) << "not started";
    server_->set_display_size(1920, 1080, 1920, 1080);
    server_->set_display_size(0, 0, 1600, 900);
    int32_t sizes[4];
    server_->get_sizes(sizes);
    EXPECT_EQ(std::vector<int32_t>(sizes, sizes + 4), (std::vector<int32_t>{1920, 1080, 1600, 900}));
    start(nullptr);
    EXPECT_TRUE(on_worker([&] { return server_->register_service("Vexo-other"); }));
    EXPECT_STREQ(server_->announcement().device_name, "Vexo-other");
    EXPECT_EQ(ntohs(static_cast<uint16_t>(server_->announcement().port)), port_);
    EXPECT_NE(server_->announcement().flags & 1, 0u);
}

// Storage the test keeps for an object that holds a pairing code, so that what the object
// leaves there can be read once it has let the code go.
template <class T>
struct kept_storage {
    alignas(T) unsigned char bytes[sizeof(T)] = {};
    bool holds(const std::string& text) const {
        return std::search(bytes, bytes + sizeof bytes, text.begin(), text.end()) != bytes + sizeof bytes;
    }
};

TEST(pairing_code_copies, are_wiped_when_let_go) {
    {
        SCOPED_TRACE("the announcement record");
        kept_storage<mv_dnssd_record> s;
        auto* record = new (s.bytes) mv_dnssd_record;
        std::strcpy(record->pairing_code, "48151623");
        const mv_dnssd_record copy = *record;
        EXPECT_STREQ(copy.pairing_code, "48151623");
        record->~mv_dnssd_record();
        EXPECT_FALSE(s.holds("48151623"));
    }
    {
        SCOPED_TRACE("the start message's payload");
        kept_storage<mv_start_server_info> s;
        auto* info = new (s.bytes) mv_start_server_info;
        info->set_pairing_code("48151623");
        info->~mv_start_server_info();
        EXPECT_FALSE(s.holds("48151623"));
    }
    {
        SCOPED_TRACE("the code in force");
        kept_storage<mv_pairing_state> s;
        auto* state = new (s.bytes) mv_pairing_state;
        state->set_code("48151623");
        state->renew_code("9");  // shorter: plain assignment would leave the old code's tail
        EXPECT_EQ(state->code(), "9");
        EXPECT_FALSE(s.holds("151623"));
        state->set_code("2342");
        state->~mv_pairing_state();
        EXPECT_FALSE(s.holds("2342"));
    }
}

}  // namespace
