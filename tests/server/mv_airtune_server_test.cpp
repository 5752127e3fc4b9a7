// The control server over loopback with a recording event sink: requests answered on its
// port, result codes turned into events and session actions, the discovery probe, the
// pairing code and its renewal, the guess limit, and a listener lost to an accept error.
#include "server/mv_airtune_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/transport.h"
#include "tests/server/digest_test_util.h"
#include "tests/server/event_sink_test_util.h"
#include "tests/server/loopback_client.h"
#include "tests/server/server_worker.h"
#include "tests/support/temp_dir.h"

namespace {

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

// The server with its result steps reachable, its accepted connections listed, and each
// handled delivery counted.
class airtune_under_test final : public mv_airtune_server {
public:
    using mv_airtune_server::act_on_result;
    using mv_airtune_server::mv_airtune_server;
    using mv_airtune_server::report_result;

    void on_accept(int32_t error, tvn::async_socket_it* transport) override {
        mv_airtune_server::on_accept(error, transport);
        if (transport && find_connection(transport)) accepted.push_back(transport);
    }
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {
        mv_airtune_server::on_receive(data, length, transport);
        std::lock_guard hold(lock_);
        ++received_;
        changed_.notify_all();
    }
    // Waits until `n` deliveries have been handled in all.
    bool wait_received(int n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, net_test::kBound, [&] { return received_ >= n; });
    }

    std::vector<tvn::async_socket_it*> accepted;  // on the worker

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int received_ = 0;
};

class control_server : public ::testing::Test {
protected:
    control_server() {
        registry_.clear(true);
        config_.sink = &events_;
        server_->set_port(port_);
        server_->code_guard().set_clock([this] { return now_ms_.load(); });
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

    // An unanswered request sends nothing: the next reply is the next request's.
    c.send("DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 1\r\n\r\nx" + options(4));
    EXPECT_EQ(c.reply(), options_reply(4));

    events_.clear();
    EXPECT_EQ(c.ask("POST /feedback RTSP/1.0\r\nCSeq: 5\r\n\r\n"),
              std::string("RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 0\r\n") + kServer + "\r\n");
    EXPECT_EQ(c.ask("POST /pair-pin-start HTTP/1.1\r\nCSeq: 6\r\n\r\n"),
              std::string("HTTP/1.1 200 OK\r\nCSeq: 6\r\nContent-Length: 0\r\n") + kServer + "\r\n");
    // Events follow the reply.
    EXPECT_TRUE(events_.wait_for("118/0 "));
    EXPECT_EQ(events_.lines(), (strings{"121/2", "118/0 "}));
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

TEST_F(control_server, a_new_code_must_be_proved_also_by_senders_that_proved_the_old_one) {
    start("1234");
    mv_pairing_state::instance().set_trusted("127.0.0.1", 1);
    client trusted("127.0.0.1", port_);
    EXPECT_EQ(trusted.ask(options(1)), options_reply(1)) << "a trusted sender proves nothing";

    ASSERT_TRUE(server_->post_pairing_code("5678"));
    worker_.settle();
    EXPECT_EQ(mv_pairing_state::instance().code(), "5678");
    EXPECT_FALSE(mv_pairing_state::instance().is_trusted("127.0.0.1"));
    events_.clear();
    client c("127.0.0.1", port_);
    const std::string challenge = c.ask(options(2));
    EXPECT_EQ(challenge.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << challenge;
    EXPECT_TRUE(events_.wait_for("118/0 5678")) << "the code to show";
    EXPECT_EQ(events_.lines(), strings{"118/0 5678"});
    const std::string nonce = nonce_of(challenge);
    const std::string answer = digest_response("iPhone", "airplay", "5678", "OPTIONS", "*", nonce);
    EXPECT_EQ(c.ask(options(3, authorization(nonce, answer))), options_reply(3));

    // A start without a code ends the code in force.
    server_->stop();
    worker_.settle();
    start(nullptr);
    EXPECT_EQ(mv_pairing_state::instance().code(), "");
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

    // Closing the one session member ends the session; in display mode 1 its sender's proof
    // is remembered.
    events_.display_mode = 1;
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
    EXPECT_TRUE(mv_pairing_state::instance().is_trusted("127.0.0.1"));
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

}  // namespace
