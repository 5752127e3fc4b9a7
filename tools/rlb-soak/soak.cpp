/*
 * Sends numbered messages from a client to a server in one process, through a relay, and checks
 * what arrives. run_soak() starts the listener, learns its port, puts the relay in front of it and
 * connects the client to the relay; then it waits while the sinks send and check. Socket calls run
 * on one owner thread, reached through owner_thread::run(). The sinks report to the main thread
 * through progress_t under its mutex, which must not be held across run(), because the callbacks
 * take it.
 */
#include "tools/rlb-soak/soak.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"

namespace rlb_soak {

namespace {

using namespace tvn;
using clock_type = std::chrono::steady_clock;

// Carries a function through the owner thread's inbox, so that process() calls it over there.
class call_msg final : public msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

// The thread that owns the sockets: every socket call runs on it.
class owner_thread {
public:
    owner_thread() {
        thread_ = thread_mgr_t::instance()->spawn(thread_flag::event | thread_flag::coalesce, 8192, 1024, true,
                                                  "vexo.user");
    }
    ~owner_thread() {
        if (thread_) thread_->stop();
    }
    // Posts fn and blocks until it has run, so after a true result its effects can be read. False
    // means no thread, a refused post or no end within 10 s. It must not be called from the owner
    // thread, which would then wait for itself.
    bool run(std::function<void()> fn) {
        std::promise<void> done;
        auto msg = make_msg<call_msg>([&] {
            fn();
            done.set_value();
        });
        if (!thread_ || thread_->post_to_inbox(msg.get()) != 0) return false;
        msg.release();
        return done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

private:
    ref_auto_ptr<thread_wrapper_t> thread_;
};

// Shared by both sinks: what the main thread waits on.
struct progress_t {
    std::mutex m;
    std::condition_variable cv;
    uint64_t received = 0, misordered = 0, corrupt = 0;
    // The number due next. It rises only on a match, so it is also the count delivered in order:
    // after 0, 1 and 2 it is 3.
    uint32_t next_expected = 0;
    std::map<int32_t, uint32_t> client_events;  // on_send codes other than 0
    bool verbose = false;
    bool client_connected = false, server_accepted = false;
    // Stays at -1 until a connect fails or the channel closes; a value of 0 or more ends the wait
    // in run_soak().
    int32_t client_closed = -1;

    // Callers hold m, so the lines come out in the order in which the state changed.
    void note(const std::string& line) {
        if (!verbose) return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
};

// Each byte depends on the number and its position; the number itself then covers the first four,
// so the buffer needs at least that many. Byte 4 of message 9 is 9 * 31 + 4 = 283, stored as 27.
// Neighbouring messages differ in each pattern byte, so data mixed between them is noticed.
void stamp(std::vector<uint8_t>& buffer, uint32_t number) {
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(number * 31 + i);
    std::memcpy(buffer.data(), &number, sizeof(number));
}

class server_sink final : public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    server_sink(progress_t& p, size_t size) : p_(p), expected_(size) {}
    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }
    void on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t*) override {
        if (result != 0 || !socket) return;
        sockets.emplace_back(socket);
        std::lock_guard<std::mutex> lock(p_.m);
        p_.server_accepted = true;
        p_.note("server: channel accepted");
        p_.cv.notify_all();
    }
    int on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) override {
        // A message of the wrong length is not looked at further: it counts as corrupt but not as
        // received.
        if (chain->length() != expected_.size()) {
            std::lock_guard<std::mutex> lock(p_.m);
            ++p_.corrupt;
            p_.cv.notify_all();
            return 0;
        }
        std::vector<uint8_t> got(expected_.size());
        chain->read_at(got.data(), static_cast<uint32_t>(got.size()), 0);
        uint32_t number = 0;
        std::memcpy(&number, got.data(), sizeof(number));
        std::lock_guard<std::mutex> lock(p_.m);
        // A repeat and a gap both end up here: with 5 due, 4 and 6 each count as misordered, and
        // next_expected stays at 5.
        if (number != p_.next_expected) {
            ++p_.misordered;
        } else {
            stamp(expected_, number);
            // A damaged body under the right number still moves next_expected on, so delivered
            // alone does not show it; corrupt does.
            if (got != expected_) ++p_.corrupt;
            ++p_.next_expected;
        }
        ++p_.received;
        p_.cv.notify_all();
        return 0;
    }
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t reason, async_socket_it*) override {
        std::lock_guard<std::mutex> lock(p_.m);
        p_.note("server: closed " + std::to_string(reason));
    }
    std::vector<ref_auto_ptr<async_socket_it>> sockets;  // on the owner thread

private:
    progress_t& p_;
    std::vector<uint8_t> expected_;
};

// Sends while the channel takes messages, and again when it says there is room.
class client_sink final : public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    client_sink(progress_t& p, uint32_t messages, size_t size) : p_(p), total_(messages), buffer_(size) {}
    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }
    void on_accept(int32_t result, async_socket_it*, thread_wrapper_t*) override {
        {
            std::lock_guard<std::mutex> lock(p_.m);
            p_.note("client: connected " + std::to_string(result));
            if (result == 0) p_.client_connected = true;
            else p_.client_closed = result;
            p_.cv.notify_all();
        }
        // pump() runs after the lock is released, as callbacks raised by sending would need the
        // same mutex.
        if (result == 0) {
            connected = true;
            pump();
        }
    }
    int on_data_indicate(msg_db_t*, async_socket_it*, socket_ctx_t*) override { return 0; }
    void on_send(int32_t code, async_socket_it*) override {
        if (code != 0) {
            std::lock_guard<std::mutex> lock(p_.m);
            ++p_.client_events[code];
            p_.note("client: event " + std::to_string(code) + " after " + std::to_string(sent) + " sent");
            p_.cv.notify_all();
        }
        // Runs before pump(), so a cut requested for this event is asked for before more messages
        // are offered.
        if (on_event) on_event(code);
        pump();
    }
    void on_close(int32_t reason, async_socket_it*) override {
        std::lock_guard<std::mutex> lock(p_.m);
        p_.client_closed = reason;
        p_.note("client: closed " + std::to_string(reason));
        p_.cv.notify_all();
    }
    // On the owner thread.
    void pump() {
        // socket is assigned once create_connect_socket() has returned, so a connect result that
        // came earlier would find it null. The repeated pump() from run_soak() then starts the
        // sending.
        if (!socket || !connected) return;
        while (sent < total_) {
            // sent is the number of the next message and rises only when the channel took one. A
            // refused number is stamped and offered again later, so refusals leave no gap.
            stamp(buffer_, sent);
            msg_db_t* chain = msg_db_t::alloc(static_cast<int32_t>(buffer_.size()));
            chain->write(buffer_.data(), static_cast<uint32_t>(buffer_.size()), nullptr);
            async_socket_param_t param;
            param.m_send_len = static_cast<int32_t>(buffer_.size());
            const int r = socket->send_post(chain, nullptr, &param);
            chain->release();
            // 19 counts as taken, just like 0. Other codes end this round and leave the message to
            // a later pump().
            if (r != 0 && r != 19) {
                last_refusal = r;
                return;
            }
            ++sent;
        }
    }

    ref_auto_ptr<async_socket_it> socket;
    std::function<void(int32_t)> on_event;
    bool connected = false;
    uint32_t sent = 0;
    int last_refusal = 0;

private:
    progress_t& p_;
    uint32_t total_;
    std::vector<uint8_t> buffer_;
};

}  // namespace

soak_result run_soak(const soak_options& o) {
    soak_result out;
    register_pkg_sockets();
    const std::string scheme = o.tcp ? "rlb_tcp" : "rlb";
    progress_t p;
    p.verbose = o.verbose;
    owner_thread owner;
    const auto server = make_ref<server_sink>(p, o.size);
    const auto client = make_ref<client_sink>(p, o.messages, o.size);
    ref_auto_ptr<async_socket_it> listener;
    owner.run([&] {
        listener = create_listen_socket((scheme + "://127.0.0.1:0").c_str(), server.get(), 8, nullptr);
    });
    // The listener binds on the network thread: ask until it has its port.
    const auto start = clock_type::now();
    // Counted from before the listener has its port, so the setup uses up part of the timeout.
    const auto deadline = start + std::chrono::seconds(o.timeout_s);
    while (listener && out.server_port == 0 && clock_type::now() < start + std::chrono::seconds(10)) {
        owner.run([&] {
            socket_ctx_t* local = nullptr;
            listener->get_opt(sock_opt::local_ctx, &local);
            out.server_port = local ? local->m_port : 0;
        });
        if (out.server_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // started is still false here, and likewise when the relay has no port; main() reports both as
    // a failed start.
    if (out.server_port == 0) return out;
    relay_options ro;
    ro.tcp = o.tcp;
    ro.server_port = out.server_port;
    ro.seed = o.seed;
    if (!o.tcp) {
        ro.loss = o.loss;
        ro.dup = o.dup;
        ro.reorder = o.reorder;
    }
    relay_t relay(ro);
    out.relay_port = relay.port();
    if (out.relay_port == 0) return out;
    out.started = true;

    uint32_t cuts_done = 0;
    // Each reconnection is cut again until the cuts are spent.
    client->on_event = [&](int32_t code) {
        // With cuts at 3, the wait loop makes the first cut and sets cuts_done to 1. The next 510
        // raises it to 2, the one after to 3, and later ones leave the path alone.
        if (code == 510 && cuts_done > 0 && cuts_done < o.cuts) {
            ++cuts_done;
            relay.cut();
        }
    };
    owner.run([&] {
        client->socket = create_connect_socket((scheme + "://127.0.0.1:" + std::to_string(relay.port())).c_str(),
                                               client.get(), 5000, nullptr, nullptr, nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(p.m);
        while (clock_type::now() < deadline) {
            // One misordered or corrupt message already decides the run, so the wait does not go
            // on to the deadline.
            if (p.next_expected >= o.messages || p.misordered || p.corrupt || p.client_closed >= 0) break;
            // Looked at on each wake-up, so the cut can come some messages after cut_at. If cut_at
            // equals the message count, a run in good order ends above before any cut.
            if (o.cut_at && cuts_done == 0 && p.received >= o.cut_at) {
                cuts_done = 1;
                p.note("relay: cut after " + std::to_string(p.received) + " received");
                relay.cut();
            }
            p.cv.wait_for(lock, std::chrono::milliseconds(100));
            // Released for run(): an owner thread blocked on this mutex in a callback could not
            // get to pump().
            lock.unlock();
            // A refused send waits for the channel's on_send; this only guards against a lost one.
            owner.run([&] { client->pump(); });
            lock.lock();
        }
    }
    out.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // Closing and dropping the references happens on the owner thread, like the other socket
    // calls. With client->socket null, a late pump() returns at once.
    owner.run([&] {
        if (client->socket) client->socket->close(0);
        client->socket = nullptr;
        for (auto& s : server->sockets)
            s->close(0);
        server->sockets.clear();
        if (listener) listener->close(0);
        listener = nullptr;
    });
    out.relay = relay.counts();
    std::lock_guard<std::mutex> lock(p.m);
    out.sent = client->sent;
    out.delivered = p.next_expected;
    out.misordered = p.misordered;
    out.corrupt = p.corrupt;
    out.events = p.client_events;
    return out;
}

}  // namespace rlb_soak
