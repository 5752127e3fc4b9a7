/*
 * Runs the socket and event loops, the socket notifier, whole loop threads and the per-thread
 * value slots against real descriptors and threads. The loop tests register a recording receiver,
 * run single passes by hand and compare the recorded strings, so both the choice of callback and
 * the order are checked. The thread tests instead send a closure through the thread's inbox, so
 * that loop and timer calls happen on the thread that owns them, and wait on an event for the
 * outcome. Values written by a loop thread are read by the test only after such a send or wait has
 * returned.
 */
#include "common/platform/util/io_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/notifier.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/tls_slots.h"
#include "msg_test_support.h"

namespace io_loop_test {

using tvn::ref_auto_ptr;
using tvn::thread_wrapper_t;

constexpr uint32_t kGenerous = 20000;  // ms: a bound that only a hang reaches

// A connected pair of local stream sockets, closed at the end.
struct socket_pair {
    // Stays -1 when socketpair fails, which tells the destructor that there is nothing to close.
    int fd[2] = {-1, -1};
    // Non-blocking, so that a receiver can read until nothing is left without hanging its loop.
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // The byte has to be sent from the opposite end. MSG_NOSIGNAL turns a closed peer into a
    // failed expectation instead of a SIGPIPE that ends the test program.
    void make_readable(int side) const { EXPECT_EQ(send(fd[1 - side], "x", 1, MSG_NOSIGNAL), 1); }
};

// Records every event as "kind:handle".
struct recording_io : tvn::io_t {
    std::vector<std::string> seen;
    // Called after the event is recorded and still inside the loop's walk, which lets a test
    // change the registrations in the middle of a pass.
    std::function<void(int)> on_any;
    int note(const char* kind, int h) {
        seen.push_back(std::string(kind) + ":" + std::to_string(h));
        if (on_any) on_any(h);
        return 0;
    }
    int on_read(int h) override { return note("read", h); }
    int on_write(int h) override { return note("write", h); }
    int on_except(int h) override { return note("except", h); }
    // Event 4 gets a name of its own, so a test can tell a close reported with that code from one
    // reported with another.
    int on_close(int h, uint32_t event) override { return note(event == 4 ? "close4" : "close", h); }
};

TEST(select_loop, registration_revival_and_deferred_removal) {
    tvn::select_t repo(nullptr);
    recording_io io;
    socket_pair a;
    EXPECT_EQ(repo.add(a.fd[0], tvn::IO_READ, &io), 0);
    EXPECT_EQ(repo.add(a.fd[0], tvn::IO_READ, &io), 2) << "already registered";
    repo.remove(a.fd[0]);
    // A handle that was never registered is ignored, and the count stays right.
    repo.remove(-1);
    EXPECT_EQ(repo.count(), 0);
    EXPECT_EQ(repo.add(a.fd[0], tvn::IO_WRITE, &io), 0) << "revived before the purge";
    EXPECT_EQ(repo.entries(), 1u);
    // A fresh local socket has room to send, so it is ready for writing at once and the long
    // time-out is not used up.
    EXPECT_EQ(repo.poll_once(kGenerous), 1);
    EXPECT_EQ(io.seen, std::vector<std::string>{"write:" + std::to_string(a.fd[0])}) << "with its new mask";

    // A receiver that removes a later entry during the walk: that one is not dispatched.
    socket_pair b;
    io.seen.clear();
    // Without the switch to reading, this socket would be ready for writing anyway and the pass
    // would not depend on the byte sent to it.
    repo.modify(a.fd[0], tvn::IO_READ);
    repo.add(b.fd[0], tvn::IO_READ, &io);
    a.make_readable(0);
    b.make_readable(0);
    io.on_any = [&](int) { repo.remove(b.fd[0]); };
    // The result counts the sockets found ready, not the callbacks made: both are ready, but the
    // callback for the first removes the second before its turn.
    EXPECT_EQ(repo.poll_once(kGenerous), 2);
    EXPECT_EQ(io.seen, std::vector<std::string>{"read:" + std::to_string(a.fd[0])});
    EXPECT_EQ(repo.entries(), 2u) << "removed entries wait for the next pass";
    io.on_any = nullptr;
    // The purge happens in a pass, so one that does not wait is enough to drop the removed entry.
    repo.poll_once(0);
    EXPECT_EQ(repo.entries(), 1u);
}

// Far more sockets than the 64 a select set holds, every one ready: each is dispatched once
// in one pass, the last registered among them.
TEST(select_loop, every_registered_socket_is_watched_however_many) {
    constexpr int kSockets = 300;
    tvn::select_t repo(nullptr);
    ASSERT_TRUE(repo.usable());
    recording_io io;
    // Held by pointer because a socket_pair closes its descriptors when destroyed: if the vector
    // grew by copying pairs, the destroyed old copies would close sockets still in use.
    std::vector<std::unique_ptr<socket_pair>> pairs;
    for (int i = 0; i < kSockets; ++i) {
        pairs.push_back(std::make_unique<socket_pair>());
        // Each socket is ready both ways, yet gets one callback, so 300 sockets give 300 events
        // and not 600.
        ASSERT_EQ(repo.add(pairs.back()->fd[0], tvn::IO_READ | tvn::IO_WRITE, &io), 0);
        pairs.back()->make_readable(0);
    }
    EXPECT_EQ(repo.count(), kSockets);
    EXPECT_EQ(repo.poll_once(kGenerous), kSockets);
    std::vector<std::string> expect;
    for (const auto& p : pairs)
        expect.push_back("read:" + std::to_string(p->fd[0]));  // the read class wins
    EXPECT_EQ(io.seen, expect);

    // Only reading asked for, and only the last one readable: it is heard.
    for (const auto& p : pairs)
        repo.modify(p->fd[0], tvn::IO_READ);
    // Empties all but the last socket. The two-byte buffer with an expected length of 1 also
    // proves that just one byte was waiting. Writing i + 1 on the left keeps the unsigned size
    // from wrapping below zero.
    for (size_t i = 0; i + 1 < pairs.size(); ++i) {
        char c[2];
        ASSERT_EQ(recv(pairs[i]->fd[0], c, sizeof c, 0), 1);
    }
    io.seen.clear();
    EXPECT_EQ(repo.poll_once(kGenerous), 1);
    EXPECT_EQ(io.seen, std::vector<std::string>{"read:" + std::to_string(pairs.back()->fd[0])});
}

// Whatever order the sockets became ready in, one pass hands their events out in the order the
// sockets were registered; a socket removed and added again keeps its place.
TEST(select_loop, the_events_of_a_pass_come_in_registration_order) {
    tvn::select_t repo(nullptr);
    recording_io io;
    socket_pair a, b, c;
    for (const socket_pair* p : {&a, &b, &c})
        ASSERT_EQ(repo.add(p->fd[0], tvn::IO_READ, &io), 0);
    // Removed and added again with no pass between, so the old entry is still there to be revived
    // and b stays between a and c.
    repo.remove(b.fd[0]);
    ASSERT_EQ(repo.add(b.fd[0], tvn::IO_READ, &io), 0);
    for (const socket_pair* p : {&c, &b, &a})
        p->make_readable(0);
    EXPECT_EQ(repo.poll_once(kGenerous), 3);
    EXPECT_EQ(io.seen,
              (std::vector<std::string>{"read:" + std::to_string(a.fd[0]), "read:" + std::to_string(b.fd[0]),
                                        "read:" + std::to_string(c.fd[0])}));
}

// Descriptors the kernel cannot watch still get an answer on every pass until they are
// removed: a plain file is always ready, as select has it; a closed one is reported broken.
TEST(select_loop, descriptors_the_kernel_cannot_watch_are_reported_each_pass) {
    // mkstemp writes the chosen name into this buffer, so it must be an array and not a pointer to
    // a literal.
    char path[] = "/tmp/io_loop_test_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The file lives on through its open descriptor and vanishes when that is closed, even if a
    // later assertion ends the test early.
    unlink(path);
    const int gone = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(gone, 0);
    close(gone);
    struct case_t {
        const char* name;
        int fd;
        uint32_t mask;
        std::string expect;
    } cases[] = {
        {"plain file", file, tvn::IO_READ | tvn::IO_CLOSE, "read:" + std::to_string(file)},
        {"closed descriptor", gone, tvn::IO_READ | tvn::IO_CLOSE, "close4:" + std::to_string(gone)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvn::select_t repo(nullptr);
        recording_io io;
        ASSERT_EQ(repo.add(c.fd, c.mask, &io), 0);
        EXPECT_EQ(repo.poll_once(kGenerous), 1);
        EXPECT_EQ(repo.poll_once(kGenerous), 1);
        EXPECT_EQ(io.seen, (std::vector<std::string>{c.expect, c.expect}));
        repo.remove(c.fd);
        io.seen.clear();
        EXPECT_EQ(repo.poll_once(0), 0);
        EXPECT_TRUE(io.seen.empty());
    }
    close(file);
}

TEST(select_loop, dispatch_follows_the_registered_mask) {
    struct dispatch_case {
        uint32_t event, mask;
        const char* expect;
    };
    // An event whose bit is in the mask goes to its own callback: 1 on 13 (8 + 4 + 1) is a read, 4
    // on 23 (16 + 4 + 2 + 1) a close. One whose bit is missing goes to on_except, as 2 on 1 or 4
    // on 16.
    const dispatch_case cases[] = {
        {1, 5, "read"},   {1, 13, "read"},  {2, 3, "write"},   {4, 23, "close4"}, {4, 0x80000005, "close4"},
        {2, 1, "except"}, {1, 2, "except"}, {4, 16, "except"},
    };
    tvn::select_t repo(nullptr);
    for (const auto& c : cases) {
        recording_io io;
        // Handle 9 was not registered: dispatch works from its arguments alone, which lets the
        // table be tested without sockets.
        repo.dispatch(9, c.event, &io, c.mask);
        ASSERT_EQ(io.seen.size(), 1u);
        EXPECT_EQ(io.seen[0], std::string(c.expect) + ":9") << c.event << " on " << c.mask;
    }
}

// A non-blocking TCP socket connecting to 127.0.0.1:port.
int connecting_socket(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is dropped on purpose: a non-blocking connect normally returns before it is
    // settled, and the loop has to report how it ended. The caller closes the socket.
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

TEST(select_loop, a_connect_ends_in_write_on_success_and_close_on_failure) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 5), 0);
    // Binding to port 0 let the kernel choose a free port; this reads back which one.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t open_port = ntohs(a.sin_port);
    // A port with nobody listening: bound, never listened on.
    const int idle = socket(AF_INET, SOCK_STREAM, 0);
    // getsockname has just put the listener's port in here, and binding to that again would fail.
    a.sin_port = 0;
    ASSERT_EQ(bind(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The idle socket stays open until the end, so its port remains taken and a connect to it is
    // refused.
    ASSERT_EQ(getsockname(idle, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t closed_port = ntohs(a.sin_port);

    tvn::select_t repo(nullptr);
    recording_io io;
    const int good = connecting_socket(open_port);
    const int bad = connecting_socket(closed_port);
    repo.add(good, 23, &io);
    repo.add(bad, 23, &io);
    // The two outcomes may arrive in different passes, hence the loop; the bound of ten keeps a
    // missing event from turning into an endless test.
    for (int i = 0; i < 10 && io.seen.size() < 2; ++i)
        repo.poll_once(kGenerous);
    // Searched for rather than compared as a whole, because neither the order of the two outcomes
    // nor a repeated write event matters here.
    EXPECT_NE(std::find(io.seen.begin(), io.seen.end(), "write:" + std::to_string(good)), io.seen.end());
    EXPECT_NE(std::find(io.seen.begin(), io.seen.end(), "close4:" + std::to_string(bad)), io.seen.end());
    for (int f : {listener, idle, good, bad})
        close(f);
}

TEST(event_loop, sixty_four_handles_in_order) {
    tvn::events_t repo(nullptr);
    recording_io io;
    tvn::event_t e[3];
    for (auto& ev : e)
        ASSERT_EQ(repo.add(ev.handle(), tvn::IO_READ, &io), 0);
    repo.remove(e[1].handle());
    repo.remove(12345);
    ASSERT_EQ(repo.handle_count(), 2u);
    EXPECT_EQ(repo.handle_at(0), e[0].handle());
    EXPECT_EQ(repo.handle_at(1), e[2].handle()) << "the later ones moved down in order";
    // Two handles are left, so these 62 additions fill the loop to exactly 64 and the next one is
    // refused with 8.
    for (int i = 2; i < 64; ++i)
        ASSERT_EQ(repo.add(e[0].handle(), tvn::IO_READ, &io), 0) << "the same handle may come twice";
    EXPECT_EQ(repo.add(e[1].handle(), tvn::IO_READ, &io), 8);
    EXPECT_EQ(repo.count(), 64);

    // A second loop, because the first is full and holds the same handle many times over.
    tvn::events_t two(nullptr);
    two.add(e[0].handle(), tvn::IO_READ, &io);
    two.add(e[2].handle(), tvn::IO_WRITE, &io);
    e[0].set();
    e[2].set();
    io.seen.clear();
    // The result is the position of the handle served, not a count: 0 here, and 1 once the first
    // event is quiet.
    EXPECT_EQ(two.wait_once(kGenerous), 0) << "the first signalled one per wait";
    EXPECT_EQ(io.seen, std::vector<std::string>{"read:" + std::to_string(e[0].handle())});
    // The loop's own wait did not consume the signal. Taking it here is what lets the next wait
    // get past position 0.
    EXPECT_EQ(e[0].wait(0), 0);
    EXPECT_EQ(two.wait_once(kGenerous), 1);
    EXPECT_EQ(io.seen.back(), "write:" + std::to_string(e[2].handle())) << "write class only";
    EXPECT_EQ(two.wait_once(0, true), 1) << "still signalled: nobody consumed it";
}

TEST(socket_notifier, one_byte_per_notify_and_the_loop_wakes_on_it) {
    tvn::notifier_sock_t n(1);
    ASSERT_TRUE(n.is_valid());
    EXPECT_EQ(n.open(), 10);
    EXPECT_EQ(n.notify(), 0);
    // Unlike an event, where a second set adds nothing, every notify here is counted: the two are
    // taken by two separate waits below.
    EXPECT_EQ(n.notify(), 0);
    EXPECT_EQ(n.wait(0, true), 0) << "peek leaves it";
    EXPECT_EQ(n.wait(0, false), 0);
    EXPECT_EQ(n.wait(0, false), 0) << "two notifies, two wake-ups";
    EXPECT_EQ(n.wait(0, false), 16);
    EXPECT_EQ(n.signal(true), 0);
    EXPECT_EQ(n.wait(0, false), 16) << "a pulse leaves nothing behind";

    // A loop blocked without a time-out wakes from a notify made on another thread.
    tvn::select_t repo(nullptr);
    repo.watch_notifier(&n);
    EXPECT_EQ(repo.count(), 1);
    std::thread poster([&] { n.notify(); });
    // Works whether the notify comes before or after the loop blocks, since the byte stays in the
    // socket until it is read. A lost wake-up would hang here for good.
    EXPECT_EQ(repo.poll_once(-1), 1);
    poster.join();
    EXPECT_EQ(n.wait(0, false), 16) << "the handler consumed the byte";
    // Taken out of the loop before it is closed, so that the loop is not left watching a dead
    // descriptor.
    repo.unwatch_notifier();
    EXPECT_EQ(repo.count(), 0);

    n.close();
    EXPECT_FALSE(n.is_valid());
    EXPECT_EQ(n.notify(), 9);
    EXPECT_EQ(n.wait(0, false), 9);
}

// Runs fn on thread t (through its inbox) and waits until it has run.
void run_on(thread_wrapper_t* t, std::function<void()> fn) {
    msg_test::counters c;
    auto m = tvn::make_msg<msg_test::counted_msg>(&c, std::move(fn));
    // release gives up ownership, so this function does not free the message after the send.
    ASSERT_EQ(t->send_to_inbox(m.release()), 0);
}

class loop_threads : public testing::Test {
protected:
    void SetUp() override {
        // The previous test's TearDown shut the manager down. That state lasts across tests in one
        // process and has to be lifted before the instance is asked for.
        tvn::thread_mgr_t::clear_shutdown();
        mgr_ = tvn::thread_mgr_t::instance();
        ASSERT_NE(mgr_, nullptr);
    }
    void TearDown() override { tvn::thread_mgr_t::shutdown(); }
    tvn::thread_mgr_t* mgr_ = nullptr;
};

TEST_F(loop_threads, a_socket_thread_serves_its_sockets_and_messages_on_its_own_thread) {
    auto io_thread =
        mgr_->spawn(tvn::thread_flag::io | tvn::thread_flag::coalesce, 64, 4, true, "vexo.network", 0);
    ASSERT_TRUE(io_thread);
    ASSERT_TRUE(io_thread->is_running());
    EXPECT_EQ(io_thread->idle_wait(), 10u);
    ASSERT_EQ(io_thread->set_idle_wait(1000), 0);  // only a wake-up serves a post quickly
    socket_pair s;
    tvn::event_t got(false);
    uint32_t read_on = 0;
    struct reader : tvn::io_t {
        std::function<void()> fn;
        int on_read(int) override {
            fn();
            return 0;
        }
    } r;
    r.fn = [&] {
        char c;
        // Reads until the socket is empty; a byte left behind would make it ready again in the
        // next pass.
        while (recv(s.fd[0], &c, 1, 0) == 1) {
        }
        // Stored before the event is set, so the test thread, which reads it after its wait, sees
        // the finished value.
        read_on = tvn::calling_thread_id();
        got.set();
    };
    int added = -1;
    // Registration happens on the loop's own thread, so the loop is not changed from outside while
    // it is walking its entries.
    run_on(io_thread,
           [&] { added = io_thread->get_select()->add(s.fd[0], tvn::IO_READ | tvn::IO_CLOSE, &r); });
    EXPECT_EQ(added, 0);
    s.make_readable(0);
    ASSERT_EQ(got.wait(kGenerous), 0);
    EXPECT_EQ(read_on, io_thread->get_thread_id());
    // The receiver and the sockets are locals of this test, so the loop must let go of them before
    // they are destroyed.
    run_on(io_thread, [&] { io_thread->get_select()->remove(s.fd[0]); });
    EXPECT_EQ(io_thread->stop(), 0);
    EXPECT_FALSE(io_thread->is_running());
}

// Fires once on the thread that armed it and reports where it ran.
struct probe_sink : tvn::timer_sink_it {
    tvn::event_t fired{false};
    uint32_t on_thread = 0;
    void on_timer(tvn::timer_it*) override {
        on_thread = tvn::calling_thread_id();
        fired.set();
    }
};

TEST_F(loop_threads, timers_fire_from_the_pump_of_the_thread_that_armed_them) {
    // Both kinds of loop have to run due timers between their waits, so the same steps are done
    // once for each.
    for (uint32_t flags : {tvn::thread_flag::event, tvn::thread_flag::io}) {
        auto t = mgr_->spawn(flags | tvn::thread_flag::coalesce, 64, 1024, true, "timed", 0);
        ASSERT_TRUE(t);
        probe_sink sink;
        tvn::timer_elem_t timer;
        int armed = -1;
        // Armed from inside the thread, because the timer belongs to the thread that schedules it;
        // armed here directly, it would belong to the test thread, which runs no loop.
        run_on(t, [&] { armed = timer.schedule(&sink, 20, 1, true); });
        EXPECT_EQ(armed, 0);
        ASSERT_EQ(sink.fired.wait(kGenerous), 0);
        EXPECT_EQ(sink.on_thread, t->get_thread_id());
        EXPECT_EQ(t->stop(), 0);
    }
}

TEST_F(loop_threads, an_event_thread_whose_last_handle_goes_ends_its_loop) {
    auto t = mgr_->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce, 0, 1024, false, "lonely", 0);
    ASSERT_TRUE(t);
    tvn::io_repo_t* repo = nullptr;
    run_on(t, [&] {
        repo = t->get_select();
        // The notifier's handle is the only one this loop has. Once it is gone there is nothing
        // left to wait on, and nothing that could wake the thread for a new message.
        repo->remove(t->notifier()->get_handle());
    });
    ASSERT_NE(repo, nullptr);
    EXPECT_EQ(t->join(kGenerous), 0) << "the operating-system thread ended by itself";
    msg_test::counters c;
    EXPECT_EQ(msg_test::post_new(&c, [&](tvn::msg_it* m) { return t->post_to_inbox(m); }), 2)
        << "closed: posts are refused, not left for nobody";
    EXPECT_EQ(mgr_->find_thread(t->get_thread_id()).get(), nullptr);
}

TEST_F(loop_threads, the_timer_thread_publishes_the_clock_from_cpu_0) {
    auto t =
        mgr_->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce, 64, 2, false, "vexo.timer.do", 0);
    ASSERT_TRUE(t);
    bool is_driver = false;
    cpu_set_t set;
    CPU_ZERO(&set);
    // sched_getaffinity with 0 asks about the calling thread, so it has to be called on the
    // driver's thread to show the driver's mask.
    run_on(t, [&] {
        is_driver = dynamic_cast<tvn::timer_drv_t*>(t->get_select()) != nullptr;
        sched_getaffinity(0, sizeof set, &set);
    });
    EXPECT_TRUE(is_driver);
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    // On a machine or in a container where the test may not use CPU 0, pinning to it cannot work,
    // so the two checks are left out.
    if (CPU_ISSET(0, &allowed)) {
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(0, &set));
    }
    EXPECT_TRUE(tvn::clocks_published()) << "readers take the driver's values";
    EXPECT_EQ(t->stop(), 0);
    EXPECT_FALSE(tvn::clocks_published()) << "withdrawn when the driver leaves";
}

// Polls a flag the code sets (no clock of the library is read while waiting).
bool becomes(const std::function<bool()>& condition) {
    // Measured with the standard clock because a call to now_ms would itself count as a reader and
    // wake the driver whose rest is being waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerous);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Nobody reads the published tick: the driver lets the clocks rest and sleeps. The first
// reader takes the precise tick and wakes the driver, which publishes again; the tick never
// goes back across the change.
TEST_F(loop_threads, the_clock_driver_rests_while_unread_and_the_first_reader_wakes_it) {
    auto t =
        mgr_->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce, 64, 2, false, "vexo.timer.do", 0);
    ASSERT_TRUE(t);
    ASSERT_TRUE(becomes([] { return tvn::clocks_resting(); }));
    EXPECT_TRUE(tvn::clocks_published()) << "resting is not withdrawn";
    const uint32_t precise_before = tvn::precise_ms();
    const uint32_t read_resting = tvn::now_ms();
    // The signed difference stays right when the 32-bit tick wraps: from 4294967291 to 5 it gives
    // 10, where a plain comparison would see a step back.
    EXPECT_GE(int32_t(read_resting - precise_before), 0) << "a resting clock reads the precise tick";
    ASSERT_TRUE(becomes([] { return !tvn::clocks_resting(); })) << "the reader woke the driver";
    EXPECT_GE(int32_t(tvn::now_ms() - read_resting), 0);
    EXPECT_EQ(t->stop(), 0);
    EXPECT_FALSE(tvn::clocks_resting());
}

TEST(value_slots, per_thread_values_with_their_clean_ups) {
    uint32_t slot = 0, other = 0;
    ASSERT_EQ(tvn::alloc_slot(&slot), 0);
    ASSERT_EQ(tvn::alloc_slot(&other), 0);
    EXPECT_NE(slot, other);
    // Static, so that the clean-up can use it without capturing: only a lambda that captures
    // nothing converts to a plain function pointer. It is cleared because it would keep its
    // contents if the test were repeated in one process.
    static std::vector<intptr_t> cleaned;
    cleaned.clear();
    auto cleanup = [](void* v) { cleaned.push_back(reinterpret_cast<intptr_t>(v)); };
    void* value = nullptr;
    std::thread([&] {
        EXPECT_EQ(tvn::get_slot(slot, &value), 9) << "no table yet";
        // Storing null still creates this thread's table, which is why the answer changes from 9
        // to 5.
        EXPECT_EQ(tvn::set_slot(slot, nullptr, cleanup), 0);
        EXPECT_EQ(tvn::get_slot(slot, &value), 5) << "null value";
        EXPECT_EQ(tvn::set_slot(slot, reinterpret_cast<void*>(1), cleanup), 0);
        EXPECT_EQ(tvn::set_slot(slot, reinterpret_cast<void*>(2), cleanup), 0);
        EXPECT_EQ(cleaned, std::vector<intptr_t>{1}) << "replacing cleans the old value";
        EXPECT_EQ(tvn::get_slot(slot, &value), 0);
        EXPECT_EQ(value, reinterpret_cast<void*>(2));
        // Storing checks the number against those handed out, while reading an unused one nearby
        // just finds it empty and answers 5.
        EXPECT_EQ(tvn::set_slot(other + 300, nullptr, nullptr), 8) << "above the numbers handed out";
        EXPECT_EQ(tvn::get_slot(other + 1, &value), 5) << "within the first page";
    }).join();
    EXPECT_EQ(cleaned, (std::vector<intptr_t>{1, 2})) << "the thread's exit cleaned what it held";
    EXPECT_EQ(tvn::get_slot(slot, &value), 9) << "this thread holds nothing";

    EXPECT_EQ(tvn::set_slot(slot, reinterpret_cast<void*>(3), cleanup), 0);
    // Does for a living thread what its exit would do; the list grows from 1, 2 to 1, 2, 3.
    tvn::release_thread_slots();
    EXPECT_EQ(cleaned, (std::vector<intptr_t>{1, 2, 3}));
    tvn::free_slot(other);
    uint32_t again = 0;
    ASSERT_EQ(tvn::alloc_slot(&again), 0);
    EXPECT_EQ(again, other) << "freed numbers come back first";
}

// Another thread that releases its values (which runs and clears the slot's shared clean-up)
// must not cost this thread the clean-up of its own.
TEST(value_slots, a_thread_releases_its_own_values_whatever_other_threads_released) {
    uint32_t slot = 0;
    ASSERT_EQ(tvn::alloc_slot(&slot), 0);
    static std::vector<intptr_t> cleaned;
    cleaned.clear();
    auto cleanup = [](void* v) { cleaned.push_back(reinterpret_cast<intptr_t>(v)); };
    ASSERT_EQ(tvn::set_slot(slot, reinterpret_cast<void*>(1), cleanup), 0);
    std::thread([&] {
        // Same slot, different value: each thread has its own entry, so this does not replace the
        // 1 stored by the test thread and no clean-up runs yet.
        EXPECT_EQ(tvn::set_slot(slot, reinterpret_cast<void*>(2), cleanup), 0);
        tvn::release_thread_slots();
    }).join();
    EXPECT_EQ(cleaned, std::vector<intptr_t>{2});
    tvn::release_thread_slots();
    // The order shows who cleaned what: 2 went with the other thread, and 1 waited for this
    // thread's own release.
    EXPECT_EQ(cleaned, (std::vector<intptr_t>{2, 1}));
    void* value = nullptr;
    EXPECT_EQ(tvn::get_slot(slot, &value), 9) << "the table went with its values";
    tvn::free_slot(slot);
}

}  // namespace
