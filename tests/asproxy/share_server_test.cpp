// The share server's command form and the checks that do not need a network: which commands
// are read at all, the password compare, the limits of what the application may hand over,
// the screen size in "welcome", the access code's lock-out, replayed connections, whom a
// bind token binds and where a bound connection's media packets are decrypted to. The protocol itself runs
// against the share client over loopback (peer test asproxy.share_server_client).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "asproxy/asp_command.h"
#include "asproxy/asproxy_cmd_adaptor.h"
#include "asproxy/asproxy_data_adaptor.h"
#include "asproxy/asproxy_server.h"
#include "asproxy/share_cipher.h"
#include "common/platform/util/check.h"
#include "share_socket_double.h"
#include "source/buffer_pool.h"

namespace share_server_test {

std::unique_ptr<asp_command> parse(const std::string& text) {
    return asp_command::parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(share_commands, only_asp_commands_with_a_version_are_read) {
    struct row {
        const char* what;
        std::string text;
        bool read;
    };
    const std::vector<row> rows = {
        {"plain", R"(<protocol name="asp" ver="1" cmd="bye"/>)", true},
        {"text after the NUL ignored", std::string(R"(<protocol name="asp" ver="2" cmd="bye"/>)") + '\0' + "<junk", true},
        {"ver 0", R"(<protocol name="asp" ver="0" cmd="bye"/>)", false},
        {"no ver", R"(<protocol name="asp" cmd="bye"/>)", false},
        {"ver not a number", R"(<protocol name="asp" ver="x" cmd="bye"/>)", false},
        {"name xsp", R"(<protocol name="xsp" ver="1" cmd="bye"/>)", false},
        {"name ASP", R"(<protocol name="ASP" ver="1" cmd="bye"/>)", false},
        {"no name", R"(<protocol ver="1" cmd="bye"/>)", false},
        {"other root", R"(<protocols name="asp" ver="1" cmd="bye"/>)", false},
        {"unclosed", R"(<protocol name="asp" ver="1" cmd="bye">)", false},
        {"empty", "", false},
        {"only a NUL", std::string(1, '\0'), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(parse(r.text) != nullptr, r.read) << r.what;
}

TEST(share_commands, element_values_bodies_and_numbers) {
    const auto c = parse(R"(<protocol name="asp" ver="1" cmd="negotiate">)"
                         R"(<node name="device info"><ele name="share audio" value="7"/></node>)"
                         R"(<ele name="share audio" value="1"/><ele name="as profile" value="-3"/>)"
                         R"(<ele name="ext ver" value="4294967296"/><ele name="data"><![CDATA[aGk=]]></ele>)"
                         R"(<ele name="empty"/></protocol>)");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cmd(), "negotiate");
    EXPECT_EQ(c->ele_unsigned("share audio"), 1u);  // the node's element is not the command's
    EXPECT_EQ(c->ele_unsigned("as profile"), 0u);   // unreadable counts as 0
    EXPECT_EQ(c->ele_unsigned("ext ver"), 0u);      // beyond 32 bits
    EXPECT_EQ(c->ele_unsigned("missing"), 0u);
    EXPECT_EQ(c->ele("data"), "aGk=");
    EXPECT_EQ(c->ele("empty"), "");
    EXPECT_EQ(c->ele("missing"), std::nullopt);
}

TEST(share_commands, written_compact_with_the_permit_only_when_asked) {
    EXPECT_EQ(asp_command_writer("bye").attribute("reason", "a<b").text(),
              R"(<protocol name="asp" ver="1" cmd="bye" reason="a&lt;b"/>)");
    const std::string payload =
        asp_command_writer("message").ele_bytes("data", reinterpret_cast<const uint8_t*>("hi"), 2).payload();
    EXPECT_EQ(payload, std::string(R"(<protocol name="asp" ver="1" cmd="message"><ele name="data"><![CDATA[aGk=]]></ele></protocol>)") + '\0');
}

TEST(share_server, password_matches_only_the_whole_code_of_six_or_more) {
    const std::string abc = "abcdefgh";
    const std::string six = "abcdef";
    const std::string five = "abcde";
    const std::string empty;
    struct row {
        const std::string& expected;
        const char* answer;  // null: no "pwd"
        bool match;
    };
    const std::vector<row> rows = {
        {abc, "abcdefgh", true},   {abc, "abcdef", false}, {abc, "bcdefgh", false}, {abc, "abcdefghi", false},
        {abc, "ABCDEFGH", false},  {abc, nullptr, false},  {abc, "", false},        {six, "abcdef", true},
        {five, "abcde", false},    {empty, "", false},     {empty, nullptr, false},
    };
    for (const row& r : rows) {
        const std::string answer = r.answer ? r.answer : "";
        EXPECT_EQ(asproxy_server::password_matches(r.expected, r.answer ? &answer : nullptr), r.match)
            << r.expected << " / " << (r.answer ? r.answer : "(none)");
    }
}

TEST(share_server, refuses_what_would_not_fit_a_command) {
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr));
    const std::vector<uint8_t> key(asproxy_server::kMaxKeyBytes + 1, 1);
    EXPECT_TRUE(server->set_share_key(key.data(), key.size() - 1, key.data(), 12));
    EXPECT_FALSE(server->set_share_key(key.data(), key.size(), nullptr, 0));
    EXPECT_FALSE(server->set_share_key(key.data(), 32, key.data(), key.size()));
    const std::vector<uint8_t> data(asproxy_server::kMaxDataBytes + 1, 2);
    EXPECT_TRUE(server->set_data_block(data.data(), data.size() - 1));
    EXPECT_FALSE(server->set_data_block(data.data(), data.size()));
    EXPECT_FALSE(server->broadcast_data(data.data(), data.size()));
}

// The server's handlers run on its thread, where its tables change without another thread in
// between: a debug build stops at a handler run on another. A server made without a thread
// belongs to the first that runs one.
TEST(share_server, a_handler_off_the_server_thread_stops_a_debug_build) {
    if (!TVN_DCHECK_IS_ON()) GTEST_SKIP() << "this build compiles the checks out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr));
    server->run_sweep();
    EXPECT_DEATH(std::thread([&] { server->run_sweep(); }).join(), "TVN_DCHECK failed: server_thread_");
    EXPECT_DEATH(std::thread([&] { server->client_message({1, 2}); }).join(),
                 "TVN_DCHECK failed: server_thread_");
}

// "welcome" through a command adaptor on a socket double: the screen size keeps its old value
// for 0 or a negative one, and the profile is capped at 3.
TEST(share_server, welcome_keeps_the_last_positive_screen_size) {
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr));
    server->set_screen_size(1920, 1080);
    server->set_screen_size(0, -5);
    const tvn::ref_auto_ptr<share_test::socket_double> socket(new share_test::socket_double);
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd(new asproxy_cmd_adaptor(server.get()));
    cmd->on_accept(0, socket.get(), nullptr);
    ASSERT_EQ(socket->sent.size(), 1u);  // negotiate at once without a key
    const std::string negotiate =
        asp_command_writer("negotiate").ele("as profile", uint64_t{9}).ele("ext ver", uint64_t{1}).payload();
    cmd->receive(reinterpret_cast<const uint8_t*>(negotiate.data()), negotiate.size());
    ASSERT_EQ(socket->sent.size(), 2u);
    const auto welcome = parse(socket->sent[1]);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->cmd(), "welcome");
    EXPECT_EQ(welcome->ele("srn rsln"), "1920,1080,");
    EXPECT_EQ(welcome->ele("as profile"), "3");
    cmd->on_close(0, socket.get());
    EXPECT_TRUE(socket->closed);
    EXPECT_EQ(server->unbound_command_count(), 0u);
}

// ---- the access code's guesses and replayed messages, on socket doubles

// A share client's command connection from `peer`; with `key` its messages are sealed and the
// server's opened as a client's would be.
class client {
public:
    client(asproxy_server* server, const char* peer, const share_key_material_t* key = nullptr)
        : socket(new share_test::socket_double(peer)), cmd(new asproxy_cmd_adaptor(server)) {
        if (key) {
            uint8_t k[32];
            share_derive_key(share_connection_cipher_t::connection::command, *key, k);
            seal_ = share_aead_encryptor_t::create(k);
            open_ = share_aead_decryptor_t::create(k);
        }
        cmd->on_accept(0, socket.get(), nullptr);
    }
    // As the client goes away: the server lets go of the connection.
    ~client() { cmd->on_close(0, socket.get()); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // The bytes it sends (sealed under the key), as an onlooker would record them.
    std::string send(const std::string& payload) {
        std::string wire = payload;
        if (seal_) {
            const uint8_t* out = nullptr;
            size_t n = 0;
            EXPECT_TRUE(seal_->encrypt(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &out, &n));
            wire.assign(reinterpret_cast<const char*>(out), n);
        }
        send_raw(wire);
        return wire;
    }
    void send_raw(const std::string& wire) { cmd->receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()); }
    std::string negotiate() { return send(asp_command_writer("negotiate").ele("ext ver", uint64_t{1}).payload()); }
    std::string authenticate(const std::string& code) {
        return send(asp_command_writer("authenticate").attribute("pwd", code).payload());
    }
    // The "cmd" of every command the server sent, and the reason of the last "bye".
    std::vector<std::string> received() {
        std::vector<std::string> cmds;
        for (const std::string& wire : socket->sent) {
            std::string text = wire;
            if (open_) {
                const uint8_t* out = nullptr;
                size_t n = 0;
                if (!open_->decrypt(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &out, &n)) {
                    cmds.push_back("(sealed wrongly)");
                    continue;
                }
                text.assign(reinterpret_cast<const char*>(out), n);
            }
            const auto c = parse(text);
            cmds.push_back(c ? std::string(c->cmd()) : "(not a command)");
            if (c && c->cmd() == "bye") bye_reason = c->attribute("reason").value_or("(none)");
        }
        return cmds;
    }
    std::string last() {
        const auto cmds = received();
        return cmds.empty() ? "" : cmds.back();
    }

    tvn::ref_auto_ptr<share_test::socket_double> socket;
    tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd;
    std::string bye_reason;

private:
    std::unique_ptr<share_aead_encryptor_t> seal_;
    std::unique_ptr<share_aead_decryptor_t> open_;
};

using commands = std::vector<std::string>;

// Wrong codes counted per address over fresh connections, with the default settings and others.
TEST(share_server, wrong_codes_lock_the_address_out_over_all_its_connections) {
    const char* const code = "harbour-42";
    const struct {
        int tries;
        int64_t lockout_ms;
        const char* reason;
    } cases[] = {{5, 30000, "too many attempts"}, {3, 5000, "wait a little"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        int64_t now = 1000000;
        asproxy_server_options options;
        options.clock = [&now] { return now; };
        if (c.tries != 5) {
            options.code_tries = c.tries;
            options.lockout_ms = c.lockout_ms;
            options.lockout_reason = c.reason;
        }
        const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr, options));
        server->set_access_code(code);
        client early(server.get(), "192.0.2.7");  // asked for the code before the lock-out
        early.negotiate();
        ASSERT_EQ(early.received(), (commands{"negotiate", "authenticate"}));

        int asked_again = 0, locked_on_guess = 0, refused_at_once = 0;
        for (int i = 0; i < 1000; ++i) {
            client guess(server.get(), "192.0.2.7");
            if (guess.received() == commands{"bye"}) {
                ++refused_at_once;
                EXPECT_EQ(guess.bye_reason, c.reason);
                EXPECT_TRUE(guess.socket->closed);
                continue;
            }
            guess.negotiate();
            guess.authenticate("wrong-" + std::to_string(i));
            const std::string answer = guess.last();
            if (answer == "reauthenticate") {
                ++asked_again;
            } else {
                ASSERT_EQ(answer, "bye");
                EXPECT_EQ(guess.bye_reason, c.reason);
                EXPECT_TRUE(guess.socket->closed);
                ++locked_on_guess;
            }
        }
        EXPECT_EQ(asked_again, c.tries - 1);
        EXPECT_EQ(locked_on_guess, 1);
        EXPECT_EQ(refused_at_once, 1000 - c.tries);
        EXPECT_EQ(server->unbound_command_count(), 1u);  // only the early one: the refused are gone

        // The connection opened before cannot guess, even the right code.
        early.authenticate(code);
        EXPECT_EQ(early.last(), "bye");
        EXPECT_EQ(early.bye_reason, c.reason);
        EXPECT_TRUE(early.socket->closed);

        // Another address is asked as before.
        client neighbour(server.get(), "192.0.2.8");
        neighbour.negotiate();
        neighbour.authenticate(code);
        EXPECT_EQ(neighbour.received(), (commands{"negotiate", "authenticate", "welcome"}));
        neighbour.cmd->on_close(0, neighbour.socket.get());  // gone before the next is welcomed

        now += c.lockout_ms - 1;
        client still(server.get(), "192.0.2.7");
        EXPECT_EQ(still.received(), commands{"bye"});
        now += 1;
        client after(server.get(), "192.0.2.7");
        after.negotiate();
        after.authenticate(code);
        EXPECT_EQ(after.received(), (commands{"negotiate", "authenticate", "welcome"}));
    }
}

TEST(share_server, the_right_code_clears_the_count_and_a_welcomed_client_outlasts_a_lock_out) {
    int64_t now = 1000000;
    asproxy_server_options options;
    options.clock = [&now] { return now; };
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr, options));
    server->set_access_code("harbour-42");
    const auto guess = [&](const std::string& code) {
        client c(server.get(), "192.0.2.7");
        c.negotiate();
        c.authenticate(code);
        return c.last();
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(guess("wrong"), "reauthenticate");
    client welcomed(server.get(), "192.0.2.7");
    welcomed.negotiate();
    welcomed.authenticate("harbour-42");
    ASSERT_EQ(welcomed.last(), "welcome");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(guess("wrong"), "reauthenticate") << "the count began again after the right code";
    EXPECT_EQ(guess("wrong"), "bye");
    EXPECT_TRUE(server->locked_out("192.0.2.7"));
    // The welcomed client of that address is not ended by it.
    welcomed.send(asp_command_writer("message").ele_bytes("data", reinterpret_cast<const uint8_t*>("hi"), 2).payload());
    EXPECT_FALSE(welcomed.socket->closed);
    EXPECT_EQ(welcomed.received(), (commands{"negotiate", "authenticate", "welcome"}));
    // Wrong codes far apart never add up to a lock-out.
    now += 60000;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(guess("wrong"), "reauthenticate") << i;
        now += 30000;
    }
}

// What a client with the key sent, recorded and sent again by a connection that knows neither
// the key nor the code, while the recorded one is still open and after it ended.
TEST(share_server, a_replayed_connection_is_closed_unanswered_and_binds_nothing) {
    const share_key_material_t key{std::vector<uint8_t>(32, 0x5a), {}};
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "after the recorded connection ended" : "while it is open");
        const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr));
        server->set_share_key(key.key.data(), key.key.size(), nullptr, 0);
        server->set_access_code("harbour-42");
        client real(server.get(), "192.0.2.7", &key);
        std::vector<std::string> recorded = {real.negotiate(), real.authenticate("harbour-42")};
        ASSERT_EQ(real.received(), (commands{"negotiate", "authenticate", "welcome"}));

        // Its data connection binds; the bind datagram is recorded too.
        uint8_t data_key[32];
        share_derive_key(share_connection_cipher_t::connection::data, key, data_key);
        auto data_seal = share_aead_encryptor_t::create(data_key);
        uint8_t open_key[32];
        share_derive_key(share_connection_cipher_t::connection::command, key, open_key);
        auto open = share_aead_decryptor_t::create(open_key);
        const uint8_t* out = nullptr;
        size_t n = 0;
        ASSERT_TRUE(open->decrypt(reinterpret_cast<const uint8_t*>(real.socket->sent[2].data()),
                                  real.socket->sent[2].size(), &out, &n));
        const auto welcome = parse(std::string(reinterpret_cast<const char*>(out), n));
        ASSERT_NE(welcome, nullptr);
        const std::string bind = std::string(1, '\0') + *welcome->ele("bind token");
        ASSERT_TRUE(data_seal->encrypt(reinterpret_cast<const uint8_t*>(bind.data()), bind.size(), &out, &n));
        const std::string bind_wire(reinterpret_cast<const char*>(out), n);
        const auto data_socket = tvn::make_ref<share_test::socket_double>("192.0.2.7");
        const auto data = tvn::make_ref<asproxy_data_adaptor>(server.get());
        data->on_accept(0, data_socket.get(), nullptr);
        data->receive(reinterpret_cast<const uint8_t*>(bind_wire.data()), bind_wire.size());
        ASSERT_EQ(server->pair_count(), 1u);
        recorded.push_back(
            real.send(asp_command_writer("message").ele_bytes("data", reinterpret_cast<const uint8_t*>("hi"), 2).payload()));
        if (ended) {
            real.cmd->on_close(0, real.socket.get());
            data->on_close(0, data_socket.get());
        }

        client replay(server.get(), "192.0.2.99");
        for (const std::string& wire : recorded)
            replay.send_raw(wire);
        EXPECT_TRUE(replay.socket->closed);
        EXPECT_TRUE(replay.socket->sent.empty());
        const auto replay_data_socket = tvn::make_ref<share_test::socket_double>("192.0.2.99");
        const auto replay_data = tvn::make_ref<asproxy_data_adaptor>(server.get());
        replay_data->on_accept(0, replay_data_socket.get(), nullptr);
        replay_data->receive(reinterpret_cast<const uint8_t*>(bind_wire.data()), bind_wire.size());
        EXPECT_TRUE(replay_data_socket->closed);
        EXPECT_TRUE(replay_data_socket->sent.empty());
        EXPECT_EQ(server->pair_count(), ended ? 0u : 1u);
        EXPECT_EQ(server->unbound_command_count(), 0u);

        // A client with the key is served as before.
        if (!ended) {
            real.cmd->on_close(0, real.socket.get());
            data->on_close(0, data_socket.get());
        }
        client next(server.get(), "192.0.2.7", &key);
        next.negotiate();
        next.authenticate("harbour-42");
        EXPECT_EQ(next.received(), (commands{"negotiate", "authenticate", "welcome"}));
    }
}

// A token binds the data connection only for a request that came from the connection's own
// address and port (a reliable channel may have moved to another one), and the bound connection
// tells its socket that it is taken on and pinned to its peer; the welcomed command connection
// is taken on too.
TEST(share_server, a_bind_counts_only_from_the_data_connections_own_address_and_port) {
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr));
    const tvn::ref_auto_ptr<share_test::socket_double> command(new share_test::socket_double);
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd(new asproxy_cmd_adaptor(server.get()));
    cmd->on_accept(0, command.get(), nullptr);
    const std::string negotiate = asp_command_writer("negotiate").ele("ext ver", uint64_t{1}).payload();
    cmd->receive(reinterpret_cast<const uint8_t*>(negotiate.data()), negotiate.size());
    ASSERT_EQ(command->sent.size(), 2u);
    const auto welcome = parse(command->sent[1]);
    ASSERT_NE(welcome, nullptr);
    ASSERT_EQ(welcome->cmd(), "welcome");
    EXPECT_EQ(command->options, std::vector<int32_t>{tvn::sock_opt::admitted});
    std::string bind(1, '\0');
    bind += welcome->ele("bind token").value_or("");

    const tvn::ref_auto_ptr<share_test::socket_double> data_socket(
        new share_test::socket_double("192.0.2.7", 50000));
    const tvn::ref_auto_ptr<asproxy_data_adaptor> data(new asproxy_data_adaptor(server.get()));
    data->on_accept(0, data_socket.get(), nullptr);
    const share_test::socket_double elsewhere("192.0.2.7", 50001);
    const auto* request = reinterpret_cast<const uint8_t*>(bind.data());
    data->receive(request, bind.size(), elsewhere.peer());
    ASSERT_EQ(data_socket->sent.size(), 1u);
    EXPECT_EQ(data_socket->sent[0], std::string("\0\0", 2)) << "refused from another port";
    EXPECT_TRUE(data_socket->options.empty());

    // A refused data connection is done with; a fresh one from its own sender binds.
    const tvn::ref_auto_ptr<share_test::socket_double> own_socket(
        new share_test::socket_double("192.0.2.7", 50002));
    const tvn::ref_auto_ptr<asproxy_data_adaptor> own(new asproxy_data_adaptor(server.get()));
    own->on_accept(0, own_socket.get(), nullptr);
    own->receive(request, bind.size(), own_socket->peer());
    ASSERT_EQ(own_socket->sent.size(), 1u);
    EXPECT_EQ(own_socket->sent[0], std::string("\0\1", 2)) << "bound from its own address and port";
    EXPECT_EQ(own_socket->options, (std::vector<int32_t>{tvn::sock_opt::admitted, tvn::sock_opt::pin_peer}));
    EXPECT_EQ(server->pair_count(), 1u);
    for (auto* adaptor : {static_cast<tvn::async_socket_sink_it*>(cmd.get()),
                          static_cast<tvn::async_socket_sink_it*>(data.get()),
                          static_cast<tvn::async_socket_sink_it*>(own.get())})
        adaptor->on_close(0, nullptr);
}

// What a bound data connection hands its pipeline, and the buffers it lent for media packets.
class recording_pipeline final : public asproxy_receive_pipeline_it {
public:
    struct media_t {
        std::string header;
        const Corvane::CSimpleBuffer* buffer;
        std::string packet;
    };
    void on_message(uint8_t channel, const uint8_t* payload, size_t length) override {
        messages.emplace_back(channel, std::string(reinterpret_cast<const char*>(payload), length));
        lock_free.push_back(server_lock_free());
    }
    // Whether another thread could take the servers' lock now.
    static bool server_lock_free() {
        bool free = false;
        std::thread([&] {
            free = asproxy_server::lock().try_lock() == 0;
            if (free) asproxy_server::lock().unlock();
        }).join();
        return free;
    }
    void attach_video_sink(Corvane::IVideoInput*) override {}
    void detach_video_sink(Corvane::IVideoInput*) override {}
    void set_playout_device(int32_t) override {}
    Corvane::PacketRef lend_media_buffer(size_t length) override {
        Corvane::CSimpleBuffer* buffer = pool.GetBuffer(2048);
        lent.push_back(buffer);
        lengths.push_back(length);
        return Corvane::PacketRef::Adopt(buffer);
    }
    void on_media(const uint8_t* header, size_t length, Corvane::PacketRef packet) override {
        media.push_back({std::string(reinterpret_cast<const char*>(header), length), packet.Get(),
                         std::string(reinterpret_cast<const char*>(packet.Data()), packet.Length())});
        lock_free.push_back(server_lock_free());
    }

    Corvane::CSimpleBufferPoolMostSharing pool{"recording_pipeline", 0};
    std::vector<std::pair<uint8_t, std::string>> messages;
    std::vector<const Corvane::CSimpleBuffer*> lent;
    std::vector<size_t> lengths;
    std::vector<media_t> media;
    std::vector<bool> lock_free;  // at each message or packet handed over
};

// Once bound, a media message's packet is decrypted (or, in the clear, copied) once, straight
// into a buffer its pipeline lends, with the channel byte and the QoS header kept apart; every
// other message, and one too short to hold a packet, reaches the pipeline whole. A media message
// that does not authenticate reaches it not at all. The servers' lock is not held meanwhile.
TEST(share_server, a_bound_connections_media_packets_are_decrypted_straight_into_the_lent_buffer) {
    const share_key_material_t key{std::vector<uint8_t>(32, 0x3c), {}};
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "under a share key" : "in the clear");
        recording_pipeline* pipeline = nullptr;
        asproxy_server_options options;
        options.make_pipeline = [&](asproxy_pipeline_host_it*, bool, bool) {
            auto made = std::make_unique<recording_pipeline>();
            pipeline = made.get();
            return made;
        };
        const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr, options));
        if (sealed) server->set_share_key(key.key.data(), key.key.size(), nullptr, 0);
        client sharer(server.get(), "192.0.2.7", sealed ? &key : nullptr);
        sharer.negotiate();
        ASSERT_EQ(sharer.received(), (commands{"negotiate", "welcome"}));
        std::string welcome_text = sharer.socket->sent[1];
        uint8_t data_key[32];
        share_derive_key(share_connection_cipher_t::connection::data, key, data_key);
        auto data_seal = share_aead_encryptor_t::create(data_key);
        const uint8_t* out = nullptr;
        size_t n = 0;
        if (sealed) {
            uint8_t command_key[32];
            share_derive_key(share_connection_cipher_t::connection::command, key, command_key);
            const auto open = share_aead_decryptor_t::create(command_key);
            ASSERT_TRUE(open->decrypt(reinterpret_cast<const uint8_t*>(welcome_text.data()),
                                      welcome_text.size(), &out, &n));
            welcome_text.assign(reinterpret_cast<const char*>(out), n);
        }
        const auto welcome = parse(welcome_text);
        ASSERT_NE(welcome, nullptr);
        const auto data_socket = tvn::make_ref<share_test::socket_double>("192.0.2.7");
        const auto data = tvn::make_ref<asproxy_data_adaptor>(server.get());
        data->on_accept(0, data_socket.get(), nullptr);
        const auto send = [&](const std::string& clear, bool tamper = false) {
            std::string wire = clear;
            if (sealed) {
                ASSERT_TRUE(data_seal->encrypt(reinterpret_cast<const uint8_t*>(clear.data()), clear.size(),
                                               &out, &n));
                wire.assign(reinterpret_cast<const char*>(out), n);
            }
            if (tamper) wire.back() ^= 1;
            data->receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        };
        send(std::string(1, '\0') + *welcome->ele("bind token"));
        ASSERT_EQ(server->pair_count(), 1u);
        ASSERT_NE(pipeline, nullptr);

        const std::string header = "QOSHEADER";  // nine bytes: the pipeline reads them, not the adaptor
        const std::string rtp = "\x80\x63rtp packet bytes";
        send("\x01" + header + rtp);
        send("\x01" + header);  // no packet after the header
        send("\x02rtcp");
        if (sealed) send("\x01" + header + rtp, true);
        send("\x01" + header + rtp + "second");

        ASSERT_EQ(pipeline->media.size(), 2u);
        ASSERT_EQ(pipeline->lent.size(), sealed ? 3u : 2u);
        EXPECT_EQ(pipeline->media[0].header, header);
        EXPECT_EQ(pipeline->media[0].packet, rtp);
        EXPECT_EQ(pipeline->media[0].buffer, pipeline->lent[0]) << "the lent buffer itself, no further copy";
        EXPECT_EQ(pipeline->lengths[0], rtp.size());
        EXPECT_EQ(pipeline->media[1].packet, rtp + "second");
        EXPECT_EQ(pipeline->media[1].buffer, pipeline->lent.back());
        const std::vector<std::pair<uint8_t, std::string>> whole = {{1, header}, {2, "rtcp"}};
        EXPECT_EQ(pipeline->messages, whole);
        EXPECT_EQ(pipeline->lock_free, std::vector<bool>(4, true));
        sharer.cmd->on_close(0, sharer.socket.get());
        data->on_close(0, data_socket.get());
    }
}

}  // namespace
