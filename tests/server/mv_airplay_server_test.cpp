// The port-5000 server over loopback with a recording event sink: "/server-info" as curl gets
// it from this server and from the control server, the announcement of AirPlay alone, a taken
// port, the events of its results and closes, and the control server's hardening (the pairing
// code and its guess limit, the connection and body limits).
#include "server/mv_airplay_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/air_handlers.h"
#include "server/mv_airtune_server.h"
#include "tests/server/digest_test_util.h"
#include "tests/server/event_sink_test_util.h"
#include "tests/server/loopback_client.h"
#include "tests/server/recording_media.h"
#include "tests/server/server_worker.h"
#include "tests/support/temp_dir.h"

namespace mv_airplay_server_test {

using namespace miravon::test;
using client = loopback_client;
using strings = std::vector<std::string>;

// The server with each accept (a failed listen included) counted and its accepted
// connections listed.
class airplay_under_test final : public mv_airplay_server {
public:
    using mv_airplay_server::mv_airplay_server;

    void on_accept(int32_t error, tvn::async_socket_it* transport) override {
        mv_airplay_server::on_accept(error, transport);
        std::lock_guard hold(lock_);
        if (transport && find_connection(transport)) accepted_.push_back(transport);
        ++accepts_;
        changed_.notify_all();
    }
    bool wait_accepts(int n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, net_test::kBound, [&] { return accepts_ >= n; });
    }
    // The n-th connection kept, once it is (null when none came in time).
    tvn::async_socket_it* wait_accepted(size_t n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, net_test::kBound, [&] { return accepted_.size() > n; }) ? accepted_[n]
                                                                                                : nullptr;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int accepts_ = 0;
    std::vector<tvn::async_socket_it*> accepted_;
};

// What curl gets for the URL: its body, or empty.
std::string curl_body(const std::string& url) {
    std::unique_ptr<FILE, decltype(&pclose)> out(popen(("curl -s --max-time 10 " + url).c_str(), "r"), &pclose);
    if (!out) return {};
    std::string body;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, out.get())) > 0)
        body.append(chunk, n);
    return body;
}

std::string stop_request(int cseq, const std::string& authorization_value = {}) {
    std::string r = "POST /stop HTTP/1.1\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!authorization_value.empty()) r += "Authorization: " + authorization_value + "\r\n";
    return r + "\r\n";
}

std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// A listening socket on loopback, held for the length of a test.
struct port_holder {
    explicit port_holder(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~port_holder() { ::close(fd); }
    int fd;
    bool held = false;
};

class airplay_server : public ::testing::Test {
protected:
    airplay_server() {
        registry_.clear(true);
        mv_pairing_state::instance().renew_code("");
        config_.sink = &events_;
        server_->set_port(port_);
        mv_code_guard::instance().reset();
        mv_code_guard::instance().set_clock([this] { return now_ms_.load(); });
        // No DNS-SD provider answers here: each registration would otherwise pause 100 ms
        // between its 50 tries.
        bonjour_t::instance()->set_retry_pause([](uint32_t) {});
    }
    ~airplay_server() override {
        for (mv_server* s : {static_cast<mv_server*>(server_.get()), static_cast<mv_server*>(control_.get())})
            if (s) s->stop();
        worker_.settle();
        worker_.sync_network();
        worker_.settle();
        registry_.clear(true);
        mv_code_guard::instance().reset();
    }

    // The media session of the n-th accepted connection's protocol object records what it is
    // asked (the requests that steer playback need one).
    void give_media(size_t n) {
        tvn::async_socket_it* transport = server_->wait_accepted(n);
        ASSERT_NE(transport, nullptr);
        ASSERT_TRUE(worker_.run([&] {
            air_negotiation* protocol = registry_.find_protocol(transport);
            if (protocol && protocol->session()) protocol->session()->sink = &media_;
            return protocol && protocol->session();
        }));
    }
    void start(const char* code) {
        ASSERT_TRUE(server_->start(code, "Vexo-test", &config_));
        worker_.settle();
        worker_.sync_network();
    }

    util_library library_;
    temp_dir home_;
    scoped_env xdg_{"XDG_CONFIG_HOME", home_.path()};
    server_worker worker_;
    event_sink events_;
    recording_media media_;
    mv_server_config config_;
    mv_server_protocol& registry_ = mv_server_protocol::get_instance();
    const uint16_t port_ = net_test::free_tcp_port();
    tvn::ref_auto_ptr<airplay_under_test> server_{new airplay_under_test(worker_.get())};
    tvn::ref_auto_ptr<mv_airtune_server> control_;
    std::atomic<int64_t> now_ms_{1000};
};

TEST_F(airplay_server, answers_server_info_as_the_control_server_and_announces_airplay_alone) {
    start(nullptr);
    const std::string here = curl_body("http://127.0.0.1:" + std::to_string(port_) + "/server-info");
    EXPECT_EQ(here.rfind("<?xml", 0), 0u) << here;
    EXPECT_NE(here.find("<key>deviceid</key>"), std::string::npos);

    const mv_dnssd_record record = server_->announcement();
    EXPECT_EQ(ntohs(static_cast<uint16_t>(record.port)), port_);
    EXPECT_EQ(record.flags & mv_dnssd_record::kFlagAnnounced, 0u) << "the flags stay as given";
    EXPECT_FALSE(bonjour_t::instance()->airplay_txt().empty()) << "the AirPlay record was made";
    EXPECT_TRUE(bonjour_t::instance()->raop_txt().empty()) << "no RAOP record from this server";

    control_ = tvn::make_ref<mv_airtune_server>(worker_.get());
    const uint16_t control_port = net_test::free_tcp_port();
    control_->set_port(control_port);
    ASSERT_TRUE(control_->start(nullptr, "Vexo-test", &config_));
    worker_.settle();
    worker_.sync_network();
    EXPECT_EQ(curl_body("http://127.0.0.1:" + std::to_string(control_port) + "/server-info"), here);
}

// Senders find the server by its announcement: on a port another program holds, it listens on
// the next one and announces that one.
TEST_F(airplay_server, a_taken_port_moves_the_listener_and_the_announcement_to_the_next_one) {
    port_holder holder(port_);
    ASSERT_TRUE(holder.held);
    start(nullptr);
    ASSERT_TRUE(server_->wait_accepts(1)) << "the failed listen";
    worker_.settle();
    worker_.sync_network();
    // The next one, or one after it when that one too is taken (the machine's own connections
    // draw their ports from the same range).
    const uint32_t moved = server_->listen_slot().port;
    EXPECT_GT(moved, port_);
    EXPECT_LE(moved, port_ + static_cast<uint32_t>(mv_airplay_server::kMaxPortMoves));
    EXPECT_EQ(ntohs(static_cast<uint16_t>(server_->announcement().port)), moved);
    EXPECT_TRUE(worker_.run([&] { return server_->is_started(); }));
    client c("127.0.0.1", static_cast<uint16_t>(moved));
    EXPECT_EQ(status_line(c.ask("GET /server-info HTTP/1.1\r\nCSeq: 1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(airplay_server, results_and_closes_become_events) {
    start(nullptr);
    const std::string photo = "PUT /photo HTTP/1.1\r\nCSeq: 1\r\nContent-Length: 8\r\n\r\n\xff\xd8 photo";
    {
        client c("127.0.0.1", port_);
        give_media(0);
        EXPECT_EQ(status_line(c.ask(photo)), "HTTP/1.1 200 OK");
        EXPECT_EQ(status_line(c.ask(photo)), "HTTP/1.1 200 OK");
        EXPECT_EQ(status_line(c.ask(stop_request(2))), "HTTP/1.1 200 OK");
        EXPECT_EQ(status_line(c.ask(photo)), "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(events_.wait_for("110/0"));
    EXPECT_EQ(events_.lines(), (strings{"102/0", "117/0", "102/0", "119/0", "110/0"}))
        << "playback once until it stops; at the connection's end the display mode is asked (to "
           "remember the sender's proof), then its end is told";

    client a("127.0.0.1", port_), b("127.0.0.1", port_);
    ASSERT_TRUE(server_->wait_accepts(3));
    events_.clear();
    EXPECT_TRUE(server_->close_sessions(3));
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_TRUE(b.closed_by_server());
    EXPECT_EQ(events_.lines().front(), "110/3");
    EXPECT_FALSE(server_->close_sessions(3)) << "none left";
}

// The control server's hardening holds here too: the code must be proved (the challenge is
// sent, so that a sender can answer it), five wrong answers refuse the sender, and neither
// connections nor bodies are taken without bound.
TEST_F(airplay_server, holds_senders_to_the_code_the_guess_limit_and_the_limits) {
    start("1234");
    client guesser("127.0.0.1", port_);
    std::string nonce = nonce_of(guesser.ask(stop_request(1)));
    ASSERT_FALSE(nonce.empty()) << "the code is asked for";
    for (int guess = 0; guess < 5; ++guess) {
        SCOPED_TRACE(guess);
        const std::string wrong =
            digest_response("iPhone", "airplay", "000" + std::to_string(guess), "POST", "/stop", nonce);
        const std::string reply = guesser.ask(stop_request(2 + guess, authorization(nonce, wrong, "/stop")));
        EXPECT_EQ(status_line(reply), "HTTP/1.1 401 Unauthorized");
        nonce = nonce_of(reply);
    }
    EXPECT_TRUE(events_.wait_for("123/0"));
    EXPECT_TRUE(guesser.closed_by_server());
    EXPECT_TRUE(client("127.0.0.1", port_).closed_by_server()) << "refused while the back-off lasts";

    now_ms_ += mv_code_guard::kBackoffMs;  // past the receiver-wide delay after those guesses
    client right("127.0.0.1", port_, "127.0.0.2");
    give_media(1);
    // No picture before the code is proved.
    client early("127.0.0.1", port_, "127.0.0.4");
    EXPECT_EQ(status_line(early.ask("PUT /photo HTTP/1.1\r\nCSeq: 1\r\nContent-Length: " +
                                    std::to_string(kMaxControlBody + 1) + "\r\n\r\n")),
              "HTTP/1.1 413 Request Entity Too Large");
    nonce = nonce_of(right.ask(stop_request(1)));
    const std::string answer = digest_response("iPhone", "airplay", "1234", "POST", "/stop", nonce);
    EXPECT_EQ(status_line(right.ask(stop_request(2, authorization(nonce, answer, "/stop")))), "HTTP/1.1 200 OK");

    const std::string big = "PUT /photo HTTP/1.1\r\nCSeq: 3\r\nContent-Length: " +
                            std::to_string(kMaxContentBody + 1) + "\r\n\r\n";
    EXPECT_EQ(status_line(right.ask(big)), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_TRUE(right.closed_by_server());

    // One connection per address here: a newcomer takes the place of one that proved nothing,
    // never of one that proved the code.
    server_->set_address_limit(1);
    client first("127.0.0.1", port_, "127.0.0.3"), second("127.0.0.1", port_, "127.0.0.3");
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_EQ(status_line(second.ask(stop_request(1))), "HTTP/1.1 401 Unauthorized");
    client proved("127.0.0.1", port_, "127.0.0.5");
    give_media(5);
    nonce = nonce_of(proved.ask(stop_request(1)));
    const std::string proof = digest_response("iPhone", "airplay", "1234", "POST", "/stop", nonce);
    EXPECT_EQ(status_line(proved.ask(stop_request(2, authorization(nonce, proof, "/stop")))), "HTTP/1.1 200 OK");
    client late("127.0.0.1", port_, "127.0.0.5");
    EXPECT_TRUE(late.closed_by_server());
    EXPECT_EQ(status_line(proved.ask(stop_request(3))), "HTTP/1.1 200 OK");
}

}  // namespace
