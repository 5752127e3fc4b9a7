// The session's media over loopback: the media listeners that a control connection's
// session opens on consecutive ports and the mirroring connection on its own port, each
// serving only the sender of the control connection; audio and mirroring packets enciphered
// here as a sender does come out of the media session; a mirroring connection switches to
// stream mode on the same read as its stream request, belongs to the SETUP that named its
// stream id, and carries nothing of a sender that never proved the code in force.
#include "server/mv_airplay_mirror_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/mv_airtune_server.h"
#include "server/plist.h"
#include "server/stream_key.h"
#include "tests/server/digest_test_util.h"
#include "tests/server/event_sink_test_util.h"
#include "tests/server/loopback_client.h"
#include "tests/server/plist_test_util.h"
#include "tests/server/sender_test_util.h"
#include "tests/server/server_worker.h"
#include "tests/server/stream_key_test_util.h"
#include "tests/support/temp_dir.h"

namespace mv_airplay_mirror_server_test {

using namespace miravon::test;
using client = loopback_client;
using bytes = std::vector<uint8_t>;

const uint8_t kTestKek[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const key_bytes kSessionKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const key_bytes kIv = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                       0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

// The media session of the sender's record: the items it is given, waited for by the test.
class recording_media final : public liveplay_it {
public:
    struct item {
        int32_t media_type;
        int32_t sequence;
        int64_t timestamp;
        bytes data;
    };
    int32_t open(liveplay_config*) override { return 0; }
    int32_t push(const liveplay_item* i) override {
        std::lock_guard hold(lock_);
        items_.push_back({i->media_type, i->info ? i->info->sequence : 0, i->info ? i->info->timestamp : 0,
                          bytes(i->data, i->data + i->length)});
        changed_.notify_all();
        return 0;
    }
    int32_t set_property(int32_t, const double*) override { return 0; }
    int32_t get_property(int32_t, double*) override { return 0; }
    int32_t control(int32_t, void*) override { return 0; }
    int32_t close() override { return 0; }

    // The items once there are `n`; what there is after the bound otherwise.
    std::vector<item> wait_for(size_t n) {
        std::unique_lock hold(lock_);
        changed_.wait_for(hold, net_test::kBound, [&] { return items_.size() >= n; });
        return items_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<item> items_;
};

// ---- what a sender sends

std::string request(const std::string& line, const std::string& body, int cseq) {
    return line + "\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

Plist::Data as_data(const key_bytes& b) {
    return Plist::Data(b.begin(), b.end());
}

std::string first_setup() {
    return plist_test::to_binary(
        Plist::Dictionary{{"ekey", as_data(test_envelope(kTestKek, kSessionKey))}, {"eiv", as_data(kIv)}});
}

std::string audio_setup() {
    return plist_test::to_binary(Plist::Dictionary{
        {"streams",
         Plist::Array{Plist::Dictionary{{"type", int64_t(96)}, {"ct", int64_t(8)}, {"spf", int64_t(480)}}}}});
}

// One audio RTP packet whose 16-byte payload is AES-128-CBC under the session key and IV.
std::string rtp_audio(uint16_t sequence, const bytes& plain) {
    uint8_t block[16], cipher[16];
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(plain[i] ^ kIv[i]);
    aes128_block(kSessionKey.data(), block, cipher);
    std::string p = {char(0x80), char(96), char(sequence >> 8), char(sequence & 0xff), 0, 0, 0x10, 0, 1, 2,
                     3,          4};
    return p + std::string(cipher, cipher + 16);
}

// Mirroring packets: a codec configuration and a video frame whose payload is enciphered by
// `cipher`, at 1.5 s.
std::string stream_packets(ctr_key_stream* cipher) {
    auto header = [](uint32_t size, uint8_t type) {
        std::string h(128, '\0');
        for (int i = 0; i < 4; ++i)
            h[i] = static_cast<char>(size >> (8 * i));
        h[4] = static_cast<char>(type);
        for (int i = 0; i < 4; ++i)  // one second past 1970 in NTP seconds
            h[12 + i] = static_cast<char>((2208988800u + 1) >> (8 * i));
        h[11] = char(0x80);  // and half of one
        return h;
    };
    const bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf};
    const bytes pps = {0x68, 0xce, 0x3c, 0x80};
    bytes config = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, static_cast<uint8_t>(sps.size())};
    config.insert(config.end(), sps.begin(), sps.end());
    config.insert(config.end(), {1, 0, static_cast<uint8_t>(pps.size())});
    config.insert(config.end(), pps.begin(), pps.end());
    const bytes frame = cipher->apply({0, 0, 0, 7, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x12});
    return header(static_cast<uint32_t>(config.size()), 1) + std::string(config.begin(), config.end()) +
           header(static_cast<uint32_t>(frame.size()), 0) + std::string(frame.begin(), frame.end());
}

// The Annex-B access unit the packets make.
bytes expected_frame() {
    return {0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0,    0,    0,   1,
            0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x12};
}

// A datagram from a loopback address of the sender's choosing.
bool send_datagram(const char* from, uint32_t port, const std::string& payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok = ok && ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                   static_cast<ssize_t>(payload.size());
    ::close(fd);
    return ok;
}

// Something listens on the port: binding it again is refused.
bool port_taken(uint32_t port, bool tcp) {
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// The control server with the transports it accepted, in order (on the worker).
class control_under_test final : public mv_airtune_server {
public:
    using mv_airtune_server::mv_airtune_server;
    void on_accept(int32_t error, tvn::async_socket_it* transport) override {
        mv_airtune_server::on_accept(error, transport);
        if (transport && find_connection(transport)) accepted.push_back(transport);
    }
    std::vector<tvn::async_socket_it*> accepted;
};

class session_media : public ::testing::Test {
protected:
    session_media() {
        registry_.clear(true);
        mv_pairing_state::instance().renew_code("");
        mv_code_guard::instance().reset();
        mv_code_guard::instance().set_clock([this] { return now_ms_.load(); });
        config_.sink = &events_;
        control_->set_port(control_port_);
        mirror_->set_port(mirror_port_);
        bonjour_t::instance()->set_retry_pause([](uint32_t) {});
        stream_key_install(make_stream_key_test_envelope(kTestKek));
        // Test processes that start within one second draw the same port offset: bases of
        // their own keep their listeners apart.
        mv_av_server::set_port_base(mv_av_server::kFirstPortBase +
                                    mv_av_server::kPortBaseStep * (::getpid() % 2500));
    }
    ~session_media() override {
        mirror_->stop();
        control_->stop();
        worker_.settle();
        worker_.sync_network();
        worker_.settle();
        registry_.clear(true);
        stream_key_install(nullptr);
        mv_code_guard::instance().reset();
    }

    // With a pairing code in force when one is given.
    void start(const char* code = nullptr) {
        ASSERT_TRUE(control_->start(code, "Vexo-test", &config_));
        ASSERT_TRUE(mirror_->start(&config_));
        worker_.settle();
        worker_.sync_network();
    }
    // The control connection's first request makes its protocol object, whose media session
    // becomes the recording one; the media ports it was given.
    air_media_ports open_session(client* c) {
        EXPECT_EQ(c->ask("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
        const air_media_ports ports = worker_.run([&] {
            air_negotiation* p =
                control_->accepted.empty() ? nullptr : registry_.find_protocol(control_->accepted.back());
            if (p && p->session()) p->session()->sink = &media_;
            return p ? p->media_ports() : air_media_ports{};
        });
        worker_.sync_network();  // the listeners are bound
        return ports;
    }

    util_library library_;
    temp_dir home_;
    scoped_env xdg_{"XDG_CONFIG_HOME", home_.path()};
    recording_media media_;  // reached from the worker: outlive it
    recording_media other_media_;
    event_sink events_;
    server_worker worker_;
    mv_server_config config_;
    mv_server_protocol& registry_ = mv_server_protocol::get_instance();
    const uint16_t control_port_ = net_test::free_tcp_port();
    const uint16_t mirror_port_ = net_test::free_tcp_port();
    std::atomic<int64_t> now_ms_{1000};
    tvn::ref_auto_ptr<control_under_test> control_{new control_under_test(worker_.get())};
    tvn::ref_auto_ptr<mv_airplay_mirror_server> mirror_{new mv_airplay_mirror_server(worker_.get())};
};

TEST_F(session_media, listeners_open_on_consecutive_ports_and_serve_only_the_sessions_sender) {
    start();
    const uint32_t base_before = mv_av_server::port_base();
    client c("127.0.0.1", control_port_);
    const air_media_ports p = open_session(&c);
    const uint32_t base = p[2];
    EXPECT_EQ(p, (air_media_ports{base + 1, base + 2, base, base + 4, base + 3}));
    EXPECT_GE(base, base_before);
    EXPECT_LT(base, base_before + mv_av_server::kRandomSpan);
    EXPECT_EQ(mv_av_server::port_base(), base_before + mv_av_server::kPortBaseStep);
    for (const uint32_t port : {base, base + 1, base + 2})
        EXPECT_TRUE(port_taken(port, false)) << "UDP " << port;
    for (const uint32_t port : {base + 1, base + 3, base + 4})
        EXPECT_TRUE(port_taken(port, true)) << "TCP " << port;

    // The session: mirroring (event and timing ports), then audio, keyed by the envelope.
    ASSERT_FALSE(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", first_setup(), 2)).empty());
    ASSERT_FALSE(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", audio_setup(), 3)).empty());
    ASSERT_TRUE(events_.wait_for("121/1")) << "the session started the media server";

    // Audio from another host is not taken; the sender's is, deciphered.
    const bytes plain = {'a', 'u', 'd', 'i', 'o', ' ', 'f', 'r', 'a', 'm', 'e', ' ', 'o', 'n', 'e', '!'};
    ASSERT_TRUE(send_datagram("127.0.0.2", base, rtp_audio(666, plain)));
    ASSERT_TRUE(send_datagram("127.0.0.1", base, rtp_audio(1, plain)));
    auto items = media_.wait_for(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sequence, 1) << "only the session's sender is heard";
    EXPECT_EQ(items[0].data, plain);
    EXPECT_TRUE(events_.wait_for("101/0"));

    // A stream connection from another host is closed at once; the sender's is served.
    client stranger("127.0.0.1", static_cast<uint16_t>(base + 3), "127.0.0.2");
    ASSERT_TRUE(stranger.connected());
    EXPECT_TRUE(stranger.closed_by_server());
    client stream("127.0.0.1", static_cast<uint16_t>(base + 3));
    ctr_key_stream cipher(kSessionKey.data(), kIv.data());
    ASSERT_TRUE(stream.send(stream_packets(&cipher)));
    items = media_.wait_for(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].media_type, 256);
    EXPECT_EQ(items[1].timestamp, 1500);
    EXPECT_EQ(items[1].data, expected_frame());
    EXPECT_TRUE(events_.wait_for("103/0"));
}

// The media server's flags live on its own thread, but datagrams reach it on the worker: a
// burst that arrives before that thread has caught up must still start the audio only once,
// or the session count never comes back to zero and the session never ends.
TEST_F(session_media, a_burst_of_audio_starts_the_audio_once_however_late_the_media_thread) {
    start();
    client c("127.0.0.1", control_port_);
    const uint32_t base = open_session(&c)[2];
    ASSERT_FALSE(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", first_setup(), 2)).empty());
    ASSERT_FALSE(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", audio_setup(), 3)).empty());
    ASSERT_TRUE(events_.wait_for("121/1"));
    mv_av_server* media = control_->media_server();
    ASSERT_NE(media, nullptr);

    // The media thread is held while the burst is taken. What the held call uses is shared
    // with it, so that it outlives the call however the test ends.
    struct latch {
        std::mutex m;
        std::condition_variable cv;
        bool held = false, release = false;
    };
    const auto gate = std::make_shared<latch>();
    auto hold = tvn::make_msg<net_test::call_msg>([gate] {
        std::unique_lock lock(gate->m);
        gate->held = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->release; });
    });
    ASSERT_EQ(media->thread()->post_to_inbox(hold.get()), 0);
    hold.release();
    auto let_go = [gate] {
        std::lock_guard lock(gate->m);
        gate->release = true;
        gate->cv.notify_all();
    };
    // Let go however the test ends: the server's stop waits for that thread.
    const std::unique_ptr<void, std::function<void(void*)>> let_go_at_end(gate.get(),
                                                                          [let_go](void*) { let_go(); });
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, net_test::kBound, [&] { return gate->held; }));
    }
    const bytes plain(16, 0x61);
    for (uint16_t sequence = 1; sequence <= 3; ++sequence)
        ASSERT_TRUE(send_datagram("127.0.0.1", base, rtp_audio(sequence, plain)));
    const auto items = media_.wait_for(3);
    let_go();
    ASSERT_GE(items.size(), 3u);
    worker_.settle();
    const auto lines = events_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "101/0"), 1) << testing::PrintToString(lines);
}

TEST_F(session_media, the_port_base_moves_by_five_and_returns_to_7200_past_20000) {
    start();
    mv_av_server* media = control_->media_server();
    ASSERT_NE(media, nullptr);
    for (const auto& [from, to] : {std::pair{19990u, 19995u}, {19995u, 20000u}, {20000u, 7200u}}) {
        SCOPED_TRACE(from);
        mv_av_server::set_port_base(from);
        const air_media_ports p = worker_.run([&] {
            mv_listen_slot_t slots[mv_connection_record::kMediaSlots];
            air_media_ports ports{};
            media->open_media_listeners(slots, &ports);
            for (auto& slot : slots)
                mv_close_acceptor(slot.acceptor.get());
            return ports;
        });
        EXPECT_GE(p[2], from);
        EXPECT_LT(p[2], from + mv_av_server::kRandomSpan);
        EXPECT_EQ(mv_av_server::port_base(), to);
    }
    worker_.sync_network();
}

TEST_F(session_media, the_mirroring_connection_streams_from_the_read_that_carries_its_request) {
    start();
    client c("127.0.0.1", control_port_);
    open_session(&c);

    client stranger("127.0.0.1", mirror_port_, "127.0.0.2");
    ASSERT_TRUE(stranger.connected());
    EXPECT_TRUE(stranger.closed_by_server()) << "another host cannot attach";

    // The stream request and the first packets in one write, so in one read.
    const std::string keys = plist_test::to_binary(Plist::Dictionary{
        {"param1", as_data(test_envelope(kTestKek, kSessionKey))}, {"param2", as_data(kIv)}});
    ctr_key_stream cipher(kSessionKey.data(), kIv.data());
    client m("127.0.0.1", mirror_port_);
    // A request that cannot be carried out is answered, and the connection may try again.
    EXPECT_EQ(m.ask("POST /stream HTTP/1.1\r\nContent-Length: 3\r\n\r\nkey"),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nServer: AirTunes/220.68\r\n\r\n");
    ASSERT_TRUE(m.send("POST /stream HTTP/1.1\r\nContent-Length: " + std::to_string(keys.size()) +
                       "\r\n\r\n" + keys + stream_packets(&cipher)));
    auto items = media_.wait_for(1);
    ASSERT_EQ(items.size(), 1u) << "the packets behind the request were taken";
    EXPECT_EQ(items[0].data, expected_frame());
    EXPECT_EQ(items[0].timestamp, 1500);
    EXPECT_TRUE(events_.wait_for("103/0"));

    // From now on every byte is stream, keyed on from where the first frame left off.
    const bytes slice = cipher.apply({0, 0, 0, 3, 0x41, 0x9a, 0x02});
    std::string frame(128, '\0');
    frame[0] = static_cast<char>(slice.size());
    ASSERT_TRUE(m.send(frame + std::string(slice.begin(), slice.end())));
    items = media_.wait_for(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].data, (bytes{0, 0, 0, 1, 0x41, 0x9a, 0x02}));

    EXPECT_EQ(mirror_->connection_count(), 1u);
}

// The SETUP of a mirroring stream with its stream connection id.
std::string mirroring_setup(int64_t id) {
    return plist_test::to_binary(Plist::Dictionary{
        {"streams", Plist::Array{Plist::Dictionary{{"type", int64_t(110)}, {"streamConnectionID", id}}}}});
}

// The "/stream" request of a mirroring connection, naming a stream connection id unless 0.
std::string stream_request(int64_t id) {
    Plist::Dictionary keys{{"param1", as_data(test_envelope(kTestKek, kSessionKey))},
                           {"param2", as_data(kIv)}};
    if (id != 0) keys["streamConnectionID"] = id;
    const std::string body = plist_test::to_binary(keys);
    return "POST /stream HTTP/1.1\r\nCSeq: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The key or IV of a stream bound to its connection id: the first 16 bytes of
// SHA-512(label | id in decimal | session key).
key_bytes bound_to(const std::string& label, int64_t id) {
    const std::string text = label + std::to_string(id) + std::string(kSessionKey.begin(), kSessionKey.end());
    uint8_t h[64];
    SHA512(reinterpret_cast<const uint8_t*>(text.data()), text.size(), h);
    return key_bytes(h, h + 16);
}

// A sender that never proved the code in force: it answers /info and pair-verify with a key
// of its own, then offers a stream by both roads. Nothing reaches the media session.
TEST_F(session_media, a_sender_that_never_proved_the_code_gets_no_picture_by_either_road) {
    start("1234");
    client c("127.0.0.1", control_port_);
    ASSERT_EQ(c.ask("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    air_negotiation* protocol =
        worker_.run([&] { return registry_.find_protocol(control_->accepted.at(0)); });
    worker_.run([&] { return protocol->session()->sink = &media_; });
    int cseq = 1;
    EXPECT_EQ(test_sender(9).verify(over(&c, &cseq)), 470) << "a key that never paired proves nothing";

    // The control connection's road: the stream request and SETUP are challenged, and the
    // session's media listeners never open.
    EXPECT_EQ(c.ask(stream_request(0)).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", mirroring_setup(5), 9))
                  .rfind("RTSP/1.0 401 Unauthorized\r\n", 0),
              0u);
    EXPECT_EQ(worker_.run([&] { return protocol->media_ports(); }), air_media_ports{});

    // The mirroring connection's road, with and without an id: challenged, and the stream
    // behind the request is not taken.
    for (const int64_t id : {int64_t(0), int64_t(5)}) {
        SCOPED_TRACE(id);
        client m("127.0.0.1", mirror_port_);
        ctr_key_stream cipher(kSessionKey.data(), kIv.data());
        ASSERT_TRUE(m.send(stream_request(id) + stream_packets(&cipher)));
        EXPECT_EQ(m.reply().rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    }
    worker_.sync_network();
    worker_.settle();
    EXPECT_TRUE(media_.wait_for(0).empty());
    EXPECT_EQ(control_->media_server()->active_connection(), nullptr);
}

// Two senders' control connections on one address: the mirroring connection goes to the one
// whose SETUP named the stream connection id its request names, not to the latest.
TEST_F(session_media, a_mirroring_connection_belongs_to_the_setup_that_named_its_id) {
    start();
    client first("127.0.0.1", control_port_);
    open_session(&first);
    ASSERT_FALSE(first.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", first_setup(), 2)).empty());
    ASSERT_FALSE(first.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", mirroring_setup(77), 3)).empty());
    client latest("127.0.0.1", control_port_);
    ASSERT_EQ(latest.ask("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    worker_.run(
        [&] { return registry_.find_protocol(control_->accepted.back())->session()->sink = &other_media_; });

    client m("127.0.0.1", mirror_port_);
    ctr_key_stream cipher(bound_to("AirPlayStreamKey", 77).data(), bound_to("AirPlayStreamIV", 77).data());
    ASSERT_TRUE(m.send(stream_request(77) + stream_packets(&cipher)));
    const auto items = media_.wait_for(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, expected_frame());
    EXPECT_TRUE(other_media_.wait_for(0).empty());
}

// While a code is in force, a mirroring connection that names no stream id reaches its
// sender's control connection by address alone: it must prove the code itself, even though
// the control connection has.
TEST_F(session_media, with_a_code_a_stream_request_found_by_address_proves_the_code_itself) {
    start("1234");
    client c("127.0.0.1", control_port_);
    const std::string challenge = c.ask("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    const std::string nonce = nonce_of(challenge);
    ASSERT_EQ(
        c.ask("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nAuthorization: " +
              authorization(nonce, digest_response("iPhone", "airplay", "1234", "OPTIONS", "*", nonce)) +
              "\r\n\r\n")
            .rfind("RTSP/1.0 200 OK\r\n", 0),
        0u);
    worker_.run([&] { return registry_.find_protocol(control_->accepted.at(0))->session()->sink = &media_; });

    // Nothing else it asks is served either: no pairing step reaches the sender's session.
    for (const char* target : {"/pair-verify", "/pair-setup-pin"}) {
        client other("127.0.0.1", mirror_port_);
        EXPECT_EQ(other.ask(request(std::string("POST ") + target + " HTTP/1.1", std::string(68, 'v'), 1))
                      .rfind("HTTP/1.1 401 Unauthorized\r\n", 0),
                  0u)
            << target;
    }
    EXPECT_EQ(worker_.run([&] { return registry_.find_protocol(control_->accepted.at(0))->verify_step(); }), 0);

    client m("127.0.0.1", mirror_port_);
    const std::string refused = m.ask(stream_request(0));
    ASSERT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused;
    const std::string again = nonce_of(refused);
    std::string proved = stream_request(0);
    proved.insert(
        proved.find("\r\n") + 2,
        "Authorization: " +
            authorization(again, digest_response("iPhone", "airplay", "1234", "POST", "/stream", again),
                          "/stream") +
            "\r\n");
    ctr_key_stream cipher(kSessionKey.data(), kIv.data());
    ASSERT_TRUE(m.send(proved + stream_packets(&cipher)));
    const auto items = media_.wait_for(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, expected_frame());
}

// The digest answer for `code` to the challenge in `reply`, for `method` and `target`.
std::string digest_for(const std::string& reply, const std::string& code, const std::string& method,
                       const std::string& target) {
    const std::string nonce = nonce_of(reply);
    return "Authorization: " +
           authorization(nonce, digest_response("iPhone", "airplay", code, method, target, nonce), target) +
           "\r\n";
}

// `request` with a header line added after its request line.
std::string with_header(std::string request, const std::string& line) {
    return request.insert(request.find("\r\n") + 2, line);
}

// Guesses at the code from the address of a sender that proved it: the guessing connections
// go, by either road, and the sender's control and mirroring connections stay.
TEST_F(session_media, a_stranger_guessing_on_the_senders_address_leaves_its_session_be) {
    start("1234");
    client c("127.0.0.1", control_port_);
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(c.ask(with_header(options, digest_for(c.ask(options), "1234", "OPTIONS", "*")))
                  .rfind("RTSP/1.0 200 OK\r\n", 0),
              0u);
    worker_.run([&] { return registry_.find_protocol(control_->accepted.at(0))->session()->sink = &media_; });
    ASSERT_EQ(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", first_setup(), 2)).rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_EQ(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", mirroring_setup(77), 3)).rfind("RTSP/1.0 200", 0),
              0u);
    const auto feedback = [&](int cseq) {
        return c.ask("POST /feedback RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    };

    // Five wrong digests on a stream request that names no stream id, before the sender's own
    // mirroring connection comes: charged to the mirroring connection that sent them.
    client stray("127.0.0.1", mirror_port_);
    std::string reply = stray.ask(stream_request(0));
    for (int guess = 0; guess < 5; ++guess) {
        SCOPED_TRACE(guess);
        ASSERT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
        reply = stray.ask(
            with_header(stream_request(0), digest_for(reply, "000" + std::to_string(guess), "POST", "/stream")));
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << "the last guess is answered";
    EXPECT_TRUE(stray.closed_by_server());
    EXPECT_TRUE(events_.wait_for("123/0")) << "a new code is asked for";
    EXPECT_EQ(feedback(4).rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << "the sender is served";
    EXPECT_TRUE(client("127.0.0.1", control_port_).closed_by_server()) << "new connections wait";
    EXPECT_TRUE(client("127.0.0.1", mirror_port_).closed_by_server());

    // Once the back-off is over the sender mirrors.
    now_ms_ += mv_code_guard::kBackoffMs;
    client m("127.0.0.1", mirror_port_);
    ctr_key_stream cipher(bound_to("AirPlayStreamKey", 77).data(), bound_to("AirPlayStreamIV", 77).data());
    ASSERT_TRUE(m.send(stream_request(77) + stream_packets(&cipher)));
    ASSERT_EQ(media_.wait_for(1).size(), 1u);

    // Five wrong pair-setup proofs on a control connection of its own.
    events_.clear();
    client guesser("127.0.0.1", control_port_);
    int cseq = 0;
    for (int guess = 0; guess < 5; ++guess) {
        now_ms_ += mv_code_guard::kMaxDelayMs;  // the receiver-wide delay after the guesses before
        EXPECT_FALSE(test_sender(12).pair(over(&guesser, &cseq), "99" + std::to_string(10 + guess)));
    }
    EXPECT_TRUE(events_.wait_for("123/0"));
    EXPECT_TRUE(guesser.closed_by_server());
    EXPECT_EQ(feedback(5).rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << "the sender is served";
    ASSERT_TRUE(m.send(stream_packets(&cipher)));
    EXPECT_EQ(media_.wait_for(2).size(), 2u) << "and its stream goes on";
}

// The older stream request names no stream id. A paired sender that verified on its control
// connection and set up there needs no digest for it when it names the session id of that
// pair-verify; a session id given by other means, or none, ties nothing.
TEST_F(session_media, an_older_stream_request_belongs_to_the_pair_verify_whose_session_id_it_names) {
    start("1234");
    const test_sender sender(13);
    client c("127.0.0.1", control_port_);
    int cseq = 0;
    ASSERT_TRUE(sender.pair(over(&c, &cseq), "1234"));
    byte_string shared;
    ASSERT_EQ(sender.verify(over(&c, &cseq, "X-Apple-Session-ID: 7F3A-verified\r\n"), &shared), 200);
    ASSERT_EQ(c.ask("GET /server-info HTTP/1.1\r\nCSeq: 20\r\nX-Apple-Session-ID: 7F3A-info\r\n\r\n")
                  .rfind("HTTP/1.1 200 OK\r\n", 0),
              0u);
    worker_.run([&] { return registry_.find_protocol(control_->accepted.at(0))->session()->sink = &media_; });
    // The session key is wrapped under the key of the pair-verify's secret.
    const byte_string kek = derived("TKW1-KEK", shared);
    const key_bytes envelope = test_envelope(kek.data(), kSessionKey);
    ASSERT_EQ(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0",
                            plist_test::to_binary(Plist::Dictionary{{"ekey", as_data(envelope)}, {"eiv", as_data(kIv)}}),
                            21))
                  .rfind("RTSP/1.0 200 OK\r\n", 0),
              0u);
    const std::string body = plist_test::to_binary(
        Plist::Dictionary{{"param1", as_data(envelope)}, {"param2", as_data(kIv)}, {"sessionID", int64_t(77)}});
    const auto older_request = [&](const std::string& session_line) {
        return "POST /stream HTTP/1.1\r\n" + session_line + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    for (const char* line : {"", "X-Apple-Session-ID: 7F3A-info\r\n", "X-Apple-Session-ID: 7F3A-other\r\n"}) {
        SCOPED_TRACE(line);
        client m("127.0.0.1", mirror_port_);
        EXPECT_EQ(m.ask(older_request(line)).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << "tied to nothing";
    }
    client m("127.0.0.1", mirror_port_);
    ctr_key_stream cipher(kSessionKey.data(), kIv.data());
    ASSERT_TRUE(m.send(older_request("X-Apple-Session-ID: 7F3A-verified\r\n") + stream_packets(&cipher)));
    const auto items = media_.wait_for(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, expected_frame());
}

TEST_F(session_media, without_a_stream_key_module_the_user_hears_why_once_per_sender) {
    stream_key_install(nullptr);
    start();
    client c("127.0.0.1", control_port_);
    open_session(&c);
    // A set-up that fails is answered so.
    for (int cseq : {2, 3}) {
        EXPECT_EQ(c.ask(request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", first_setup(), cseq))
                      .rfind("RTSP/1.0 400 Bad Request\r\nCSeq: " + std::to_string(cseq) + "\r\n", 0),
                  0u);
    }
    const auto lines = events_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "116/1 512"), 1) << "told once, as an error";
}

}  // namespace
