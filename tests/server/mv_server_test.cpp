// The server base over loopback: a small server built on it the way the control and
// mirroring servers are (a protocol object made by a connection's first request, a second
// connection attached on accept) listens, serves, closes one and all connections, refuses a
// connection over its limit, and stays unstarted on a port in use.
#include "server/mv_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/mem_log_file.h"
#include "common/platform/util/thread_mgr.h"
#include "server/mv_server_protocol.h"
#include "tests/common/platform/net/net_loop_support.h"
#include "tests/common/platform/net/net_test_support.h"
#include "tests/server/loopback_client.h"
#include "tests/server/server_worker.h"

namespace mv_server_test {

using client = miravon::test::loopback_client;
using net_test::kBound;
using net_test::run_on;

// Returns the value of one header of a reply, or an empty string if it is absent. The search
// includes the line break before the name, so the status line cannot match. The 4 skips that break
// and the ": ", two characters each: for X-Protocol the value starts 10 + 4 = 14 characters after
// the match. Names are compared with their case.
std::string header(const std::string& reply, const std::string& name) {
    const size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
}

// ---- the server under test

// Made by its connection's first request ("control"), or attached on accept as the second
// connection of the last sender ("second"). Each request is answered with the address of
// the protocol object that serves the connection.
class test_server final : public mv_server {
public:
    test_server(tvn::thread_wrapper_t* thread, uint16_t port, bool second)
        : mv_server(thread), port_(port), second_(second) {}

    // The code argument is not used. A port of 0 is passed on as it is, and the server then does
    // not listen.
    bool start(const char* code, const char* name, const mv_server_config* config) override {
        auto* info = new mv_start_server_info;
        info->port = port_;
        info->sink = new mv_airtune_server_adaptor(this);
        info->set_name(name);
        return start_with(info, config);
    }
    // The stop is only posted, so a caller has to let the worker settle before it looks at the
    // result.
    bool stop() override { return post_stop(false); }

    // A failed listen also arrives here, with an error and no transport. The note is therefore
    // taken before the null check, or wait_for() would never see "accept 501".
    void on_accept(int32_t error, tvn::async_socket_it* transport) override {
        note("accept " + std::to_string(error));
        if (!transport) return;
        // Held until the end, so that a thread taking the same lock finds the connection both in
        // the map and attached to its sender, or neither. The mutex is recursive, so a call made
        // below may take it again.
        tvn::lock_guard_t<tvn::thread_mutex_recursive> hold(servers_lock());
        mv_connection_record record;
        record.registry = &mv_server_protocol::get_instance();
        // A refused connection does not get into the accepted list, so the indices there count
        // only the kept ones.
        if (!add_connection(transport, record)) return;
        accepted.push_back(transport);
        // Attached before any request is read, so the sender's entry must already exist. The
        // result is ignored: without an entry the lookup in on_receive() gives null.
        if (second_) record.registry->add_control_connection(transport, nullptr, nullptr, false);
    }
    // The note comes last, so whoever waits for "close" finds the connection already dropped.
    void on_close(int32_t reason, tvn::async_socket_it* transport) override {
        close_connection(transport);
        note("close");
    }
    // Collects data until the request is complete and then answers it. Data for a transport that
    // is not in the map is ignored.
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {
        mv_connection_record* record = find_connection(transport);
        if (!record) return;
        record->receive_buffer.append(reinterpret_cast<const char*>(data), length);
        if (!content_complete(transport, record->receive_buffer.size())) return;
        // The flag keeps later requests on the same connection from adding another entry. The
        // second server never makes one, since its connections were attached on accept.
        if (!record->protocol_opened && !second_) {
            record->protocol_opened = 1;
            record->registry->add_control_connection(transport, nullptr, config().media_target, true);
        }
        // Emptied for each answered request, or the bytes of this one would count towards the
        // content length of the next.
        record->receive_buffer.clear();
        std::ostringstream protocol;
        protocol << static_cast<const void*>(record->registry->find_protocol(transport));
        auto* t = static_cast<tvn::protocol_transport_t*>(transport);
        // Without this the headers of the previous reply would go out again with this one.
        t->header_store().outgoing.clear();
        t->header_store().add_header("RTSP/1.0 200 OK\r\n", "");
        t->header_store().add_header("X-Protocol", protocol.str().c_str());
        t->send_message(nullptr, 0);
        t->reset();
    }

    // Borrowed pointers. Closing a connection does not take it out, so the indices stay stable,
    // but the entry of a closed connection must not be used again.
    std::vector<tvn::async_socket_it*> accepted;  // in accept order; on the worker

    // Waits until `line` has been noted `n` times.
    bool wait_for(const std::string& line, int n = 1) {
        // Notes are never cleared, so a line noted before this call counts as well and the wait
        // returns at once. After kBound without enough of them the result is false.
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kBound,
                                 [&] { return std::count(notes_.begin(), notes_.end(), line) >= n; });
    }

private:
    // Called on the server's thread while the test's thread may be waiting, hence the lock around
    // the list.
    void note(const std::string& line) {
        std::lock_guard hold(lock_);
        notes_.push_back(line);
        changed_.notify_all();
    }

    uint16_t port_;
    bool second_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> notes_;
};

// Joins the pieces the in-memory log hands out, each given with its length. Empty if there is no
// log. The log belongs to the process, so callers search it for a line instead of comparing the
// whole text.
std::string log_contents() {
    std::string text;
    if (auto* sink = tvn::mem_log_file::instance()) {
        sink->dump(&text,
                   [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
    }
    return text;
}

class server_test : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so each test starts by emptying it and
    // destroying its media session.
    server_test() { registry_.clear(true); }
    ~server_test() override {
        // Each stop is only posted, so the worker settles after every one. Only then are the
        // references dropped, and the registry is cleared last, when the servers are done with it.
        for (auto& s : servers_) {
            s->stop();
            settle();
        }
        servers_.clear();
        // The sockets' last references come back to the worker from the network thread.
        sync_network();
        settle();
        registry_.clear(true);
    }

    test_server* make_server(uint16_t port, bool second = false) {
        // The vector keeps the reference; the returned pointer is borrowed and good until the
        // fixture is destroyed, also when the vector grows.
        servers_.emplace_back(new test_server(worker_.get(), port, second));
        return servers_.back().get();
    }
    // Starts the server and returns once the network thread has its listen request.
    void start(test_server* server) {
        ASSERT_TRUE(server->start(nullptr, "Vexo-test", &config_));
        // The order matters: the worker handles the start first and passes the listen request on.
        // Synchronising with the network thread before that could find nothing to wait for.
        settle();
        sync_network();
    }
    void settle() { worker_.settle(); }
    void sync_network() { worker_.sync_network(); }
    template <class F>
    auto on_worker(F f) {
        // Runs f on the servers' thread and hands back its result. Tests read server state this
        // way, as that thread is the one changing it, and f may capture locals by reference.
        return worker_.run(f);
    }

    // The first member, so the library is set up before the worker and the servers exist and shut
    // down after they are gone.
    struct library {
        library() { tvn::util_init(); }
        ~library() { tvn::util_uninit(); }
    } library_;
    miravon::test::server_worker worker_;
    mv_server_config config_;
    mv_server_protocol& registry_ = mv_server_protocol::get_instance();
    std::vector<tvn::ref_auto_ptr<test_server>> servers_;
};

// It has no Content-Length, so the server takes it as complete without any body.
const std::string kRequest = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";

TEST_F(server_test, serves_each_connection_with_its_own_protocol_object_and_a_second_one_attached) {
    const uint16_t control_port = net_test::free_tcp_port();
    test_server* control = make_server(control_port);
    start(control);
    EXPECT_TRUE(on_worker([&] { return control->is_started(); }));
    EXPECT_EQ(control->listen_slot().port, control_port);

    // "0.0.0.0": reached on another loopback address than 127.0.0.1.
    client a("127.0.0.2", control_port);
    ASSERT_TRUE(a.connected());
    const std::string first = header(a.ask(kRequest), "X-Protocol");
    EXPECT_NE(first, "") << "one protocol object on the first request";
    EXPECT_EQ(header(a.ask(kRequest), "X-Protocol"), first) << "the same one for the next";
    EXPECT_EQ(registry_.control_entry_count(), 1u);

    client b("127.0.0.1", control_port);
    // This request makes the second entry, which is now the last one and so the one the mirroring
    // connection below attaches to.
    const std::string second = header(b.ask(kRequest), "X-Protocol");
    EXPECT_NE(second, first);
    EXPECT_EQ(registry_.control_entry_count(), 2u);

    // The sender's second connection on the other server is served by its protocol object.
    const uint16_t mirror_port = net_test::free_tcp_port();
    test_server* mirror = make_server(mirror_port, true);
    start(mirror);
    client c("127.0.0.1", mirror_port);
    // The answer names b's protocol object, not a's: the attach took the last entry when the
    // connection was accepted.
    EXPECT_EQ(header(c.ask(kRequest), "X-Protocol"), second);
    EXPECT_EQ(registry_.control_entry_count(), 2u);
    EXPECT_EQ(on_worker([&] { return control->connection_count(); }), 2u);

    // Closing the first of the pair keeps the entry for the second; closing that one ends it.
    EXPECT_TRUE(on_worker([&] { return control->close_connection(control->accepted.at(1)); }));
    EXPECT_TRUE(b.closed_by_server());
    // The entry has lost its first connection but still has c, so a's entry and this one both
    // count.
    EXPECT_EQ(registry_.control_entry_count(), 2u);
    EXPECT_EQ(header(c.ask(kRequest), "X-Protocol"), second);
    EXPECT_TRUE(on_worker([&] { return mirror->close_connection(mirror->accepted.at(0)); }));
    EXPECT_EQ(registry_.control_entry_count(), 1u);
    // Created with this server as its argument but never accepted by it, so it is missing from the
    // map and closing it reports false.
    tvn::ref_auto_ptr<tvn::protocol_transport_t> stranger(tvn::protocol_transport_t::create(mirror));
    EXPECT_FALSE(on_worker([&] { return mirror->close_connection(stranger.get()); })) << "not in the map";

    // Closing all pauses once, without holding the servers' lock that other threads (the
    // media thread) take meanwhile; an empty map returns at once.
    std::vector<uint32_t> pauses;
    // Starts at a value that is not 0, so a pause that never ran cannot pass for a successful try.
    int lock_in_pause = -1;
    control->set_close_pause([&](uint32_t ms) {
        pauses.push_back(ms);
        std::thread other([&] {
            // The try has to come from another thread: the mutex is recursive, so the thread that
            // holds it could take it again and would prove nothing. A result of 0 means taken, and
            // the same thread then gives it back.
            lock_in_pause = mv_server::servers_lock().try_lock();
            if (lock_in_pause == 0) mv_server::servers_lock().unlock();
        });
        other.join();
    });
    EXPECT_TRUE(on_worker([&] { return control->close_all_connections(); }));
    EXPECT_EQ(pauses, std::vector<uint32_t>{50});
    EXPECT_EQ(lock_in_pause, 0) << "another thread takes the servers' lock during the pause";
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_EQ(registry_.control_entry_count(), 0u);
    EXPECT_EQ(on_worker([&] { return control->connection_count(); }), 0u);
    EXPECT_FALSE(on_worker([&] { return control->close_all_connections(); }));
    // Still one: the call on the empty map returned false without pausing.
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(server_test, listens_on_every_address_with_a_backlog_of_5) {
    const uint16_t port = net_test::free_tcp_port();
    start(make_server(port));
    // iproute2's view of the listening socket: its backlog is the Send-Q of the listener.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    // Skipped only when the command failed and printed nothing. If ss ran but found no listener,
    // the fields stay empty and the checks below fail.
    if (::pclose(pipe) != 0 && out.empty()) GTEST_SKIP() << "ss (iproute2) is not available";
    std::istringstream fields(out);
    std::string state, recv_q, send_q, local;
    fields >> state >> recv_q >> send_q >> local;
    EXPECT_EQ(state, "LISTEN") << out;
    EXPECT_EQ(send_q, "5") << out;
    EXPECT_EQ(local, "0.0.0.0:" + std::to_string(port)) << out;
}

TEST_F(server_test, a_connection_over_the_limit_is_closed_at_once) {
    const uint16_t port = net_test::free_tcp_port();
    test_server* server = make_server(port);
    EXPECT_EQ(server->connection_limit(), 8u) << "the default";
    server->set_connection_limit(2);
    start(server);
    client a("127.0.0.1", port), b("127.0.0.1", port);
    // Both connections are answered before the third is opened. A connect alone succeeds in the
    // kernel, so without the replies it would not be certain that the two places are taken.
    ASSERT_FALSE(header(a.ask(kRequest), "X-Protocol").empty());
    ASSERT_FALSE(header(b.ask(kRequest), "X-Protocol").empty());
    client over("127.0.0.1", port);
    ASSERT_TRUE(over.connected()) << "the kernel takes it; the server closes it";
    EXPECT_TRUE(over.closed_by_server());
    EXPECT_EQ(on_worker([&] { return server->connection_count(); }), 2u);
    EXPECT_NE(log_contents().find("mv_server::add_connection refused, connections = 2, limit = 2"),
              std::string::npos);
    // The kept ones are still served, and a place freed is taken again.
    EXPECT_FALSE(header(a.ask(kRequest), "X-Protocol").empty());
    // The refused connection is not in the list, so index 1 is the second of the two kept ones.
    // Its place is the one the next client takes.
    EXPECT_TRUE(on_worker([&] { return server->close_connection(server->accepted.at(1)); }));
    client again("127.0.0.1", port);
    EXPECT_FALSE(header(again.ask(kRequest), "X-Protocol").empty());
}

TEST_F(server_test, a_port_in_use_leaves_the_server_unstarted_and_reports_it) {
    const uint16_t port = net_test::free_tcp_port();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address was zero-initialised, which means every local address, so the port is taken for
    // the server's own listen on 0.0.0.0.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    test_server* server = make_server(port);
    start(server);
    // The failure comes back after start() has returned, so the test waits for the note before it
    // looks at the server's state.
    ASSERT_TRUE(server->wait_for("accept 501")) << "the failure reaches the server without a transport";
    EXPECT_FALSE(on_worker([&] { return server->is_started(); }));
    EXPECT_FALSE(on_worker([&] { return static_cast<bool>(server->listen_slot().acceptor); }));
    // Unlike after a stop, which sets the port to 0.
    EXPECT_EQ(server->listen_slot().port, port) << "kept for a reopen";
    EXPECT_NE(log_contents().find("mv_server::on_listen_failed the port cannot be listened on, port = " +
                                  std::to_string(port)),
              std::string::npos);
    ::close(holder);
}

TEST_F(server_test, start_needs_a_port_and_stop_forgets_the_listener_the_connections_and_the_sink) {
    struct events final : mv_server_sink {
        int32_t on_server_event(mv_server_event, int32_t, void*, int32_t) override { return 0; }
    } sink;
    // Set before the first start, as the configuration is handed over there.
    config_.sink = &sink;
    test_server* idle = make_server(0);
    // Starting reports success even so; only is_started() tells that there is no listener.
    start(idle);
    EXPECT_FALSE(on_worker([&] { return idle->is_started(); })) << "port 0: no listening";

    const uint16_t port = net_test::free_tcp_port();
    test_server* server = make_server(port);
    start(server);
    EXPECT_EQ(server->config().sink, &sink);
    client a("127.0.0.1", port);
    ASSERT_FALSE(header(a.ask(kRequest), "X-Protocol").empty());
    ASSERT_TRUE(server->stop());
    settle();
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_FALSE(on_worker([&] { return server->is_started(); }));
    EXPECT_EQ(server->listen_slot().port, 0u);
    EXPECT_EQ(server->config().sink, nullptr);
    EXPECT_EQ(registry_.control_entry_count(), 0u);
    // Until the network thread has caught up, a connect could still reach the old listener.
    sync_network();
    EXPECT_FALSE(client("127.0.0.1", port).connected()) << "nobody listens any more";
}

TEST_F(server_test, messages_reach_the_servers_thread_and_a_send_there_is_refused) {
    test_server* server = make_server(0);
    // The message passed in is a stop, and post_start() does not take it.
    EXPECT_FALSE(server->post_start(mv_msg_param(mv_server::kMsgStop, nullptr))) << "1000 only";
    EXPECT_TRUE(server->post_stop(true)) << "from another thread";
    // The argument chooses between sending and posting. A send is refused on the server's own
    // thread, while a post works from there as well.
    EXPECT_FALSE(on_worker([&] { return server->post_stop(true); })) << "on its own thread";
    EXPECT_TRUE(on_worker([&] { return server->post_stop(false); }));
    // Made without a thread, it has nowhere to post to, so the call reports false.
    tvn::ref_auto_ptr<test_server> orphan(new test_server(nullptr, 0, false));
    EXPECT_FALSE(orphan->post_stop(false));
}

TEST(server_requests, are_complete_once_their_content_length_is_buffered) {
    tvn::ref_auto_ptr<tvn::protocol_transport_t> transport(tvn::protocol_transport_t::create(nullptr));
    struct length_case {
        const char* name;
        const char* content_length;  // null: no header
        size_t buffered;
        bool complete;
    };
    // The buffer must hold at least the stated length: 9 of 10 bytes is not enough, while 10 and
    // 11 are. Without the header nothing is awaited.
    const length_case cases[] = {
        {"no header", nullptr, 0, true}, {"all bytes", "10", 10, true}, {"more bytes", "10", 11, true},
        {"one short", "10", 9, false},   {"empty body", "0", 0, true},
    };
    // No thread and no port are needed, as the check is called directly.
    tvn::ref_auto_ptr<test_server> server(new test_server(nullptr, 0, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One transport serves all cases, so a length left from the previous one would spoil "no
        // header".
        transport->header_store().headers.clear();
        if (c.content_length) transport->header_store().headers["Content-Length"] = c.content_length;
        EXPECT_EQ(server->content_complete(transport.get(), c.buffered), c.complete);
    }
    EXPECT_TRUE(server->content_complete(nullptr, 0)) << "no header map";
}

TEST(server_start_payload, cuts_name_and_code_to_their_fields) {
    mv_start_server_info info;
    // The name is 62 + 2 = 64 bytes, which leaves no room for the terminating zero. Cutting after
    // 63 would split the last character, so it is dropped whole and 62 bytes remain.
    info.set_name((std::string(62, 'n') + "\xc3\xa9").c_str());  // the last character would need byte 64
    EXPECT_EQ(std::string(info.name), std::string(62, 'n'));
    info.set_name("Vexo-\xc3\xa9");
    // A short name after a long one shows that nothing of the old text is left behind it.
    EXPECT_EQ(std::string(info.name), "Vexo-\xc3\xa9");
    // Setting a name does not touch the flags; the code does, below.
    EXPECT_EQ(info.flags, 0u);
    info.set_pairing_code("01234567890123456789");
    // Of the 20 digits the first 15 are kept, and the flag is set although the code was cut.
    EXPECT_EQ(std::string(info.pairing_code), "012345678901234");
    EXPECT_EQ(info.flags, mv_start_server_info::kFlagCodeGiven);
}

}  // namespace
