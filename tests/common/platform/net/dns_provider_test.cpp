/*
 * Drives the DNS provider through its synchronous and asynchronous paths, mostly with a
 * substituted lookup and a clock moved by hand, so that cache age and thread overlap are decided
 * by the test. A request goes in from the test thread or from an asking_thread; on a cache miss
 * the provider calls fake_lookup, which records the call in g_lookups and may hold it at a gate.
 * Asynchronous answers come back on the asking thread and land in a recording_observer, which the
 * test thread waits on before checking the context. The fixture resets the shared log before a
 * test and opens the gate before stopping the provider. The tests outside the fixture use the
 * system's lookup or the process-wide provider instead.
 */
#include "common/platform/net/dns_provider.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/msg_test_support.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"
#include "net_loop_support.h"
#include "net_test_support.h"

namespace dns_provider_test {

using net_test::count_of;
using net_test::kBound;
using tvn::dns_provider_t;
using tvn::ref_auto_ptr;
using tvn::socket_ctx_t;
using tvn::thread_wrapper_t;

// ---- a name lookup that never leaves the machine

// Names of the fake zone and the numeric hosts behind them; each numeric lookup without
// hints answers once per socket type, as a real one does.
struct zone_entry {
    const char* name;
    std::vector<const char*> addresses;
};
// both.test puts the IPv6 address between two IPv4 ones, so a chain that kept lookup order,
// reversed it or grouped it by family gives a different sequence.
const zone_entry kZone[] = {
    {"v4.test", {"10.1.2.3"}},
    {"v6.test", {"2001:db8::5"}},
    {"both.test", {"10.1.2.3", "2001:db8::5", "10.1.2.4"}},
};

// What the fake lookup saw, and a gate that holds every lookup until `needed` of them have
// arrived and the gate is open (so that a test can prove they run at the same time).
struct lookup_log {
    // Guards the fields below, which worker threads write while the test thread reads them or
    // waits on cv.
    std::mutex m;
    std::condition_variable cv;
    // Grows until SetUp clears it, so a gate that was passed once stays passed: with needed at 9,
    // the tenth and eleventh lookups do not wait.
    int arrived = 0;
    int needed = 0;
    bool open = true;
    bool gate_timed_out = false;
    // The three vectors are filled under one lock, so the same index in each describes the same
    // lookup, in order of arrival.
    std::vector<uint32_t> thread_ids;
    std::vector<std::string> thread_names;
    std::vector<std::string> hosts;
};
// Global because the lookup has getaddrinfo's signature, which leaves no parameter for handing in
// a test's own state.
lookup_log g_lookups;
// Moved by the tests instead of sleeping; atomic so that another thread can read it while the test
// thread advances it.
std::atomic<uint32_t> g_now{1000};

uint32_t fake_clock() {
    return g_now.load();
}

// Keeps getaddrinfo's contract: 0 with a list the caller must free, or an EAI code with *result
// left untouched. The call is logged before the name is checked, so lookups that fail are counted
// too.
int fake_lookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    {
        std::unique_lock<std::mutex> lock(g_lookups.m);
        thread_wrapper_t* t = tvn::current_thread();
        g_lookups.thread_ids.push_back(t ? t->get_thread_id() : 0);
        g_lookups.thread_names.push_back(t ? t->name() : "unmanaged");
        g_lookups.hosts.push_back(node ? node : "");
        ++g_lookups.arrived;
        // Wakes both the lookups already held at the gate, whose arrival count may now suffice,
        // and a test blocked in wait_arrived.
        g_lookups.cv.notify_all();
        // Waiting gives up the mutex, which is what lets further lookups register while this one
        // is held. After the bound the lookup carries on and leaves a flag for TearDown, so a
        // missing partner shows up as a failed test and not as a hang.
        if (!g_lookups.cv.wait_for(lock, kBound,
                                   [] { return g_lookups.arrived >= g_lookups.needed && g_lookups.open; })) {
            g_lookups.gate_timed_out = true;
        }
    }
    // Runs after the mutex is released; kZone is constant, so lookups let through together also
    // finish side by side.
    for (const auto& entry : kZone) {
        if (std::strcmp(node, entry.name) != 0) continue;
        addrinfo* head = nullptr;
        // Points at the null link that ends the list, so each part is appended without a special
        // case for the first. For v4.test without hints, one numeric call adds three nodes, one
        // per socket type.
        addrinfo** tail = &head;
        for (const char* address : entry.addresses) {
            addrinfo* part = nullptr;
            const int rv = ::getaddrinfo(address, service, hints, &part);
            // Frees the parts joined so far, since the caller gets no list on failure; head is
            // still null if the first address fails.
            if (rv != 0) {
                if (head) freeaddrinfo(head);
                return rv;
            }
            *tail = part;
            while (*tail)
                tail = &(*tail)->ai_next;
        }
        *result = head;
        return 0;
    }
    return EAI_NONAME;
}

// Counts calls that reached the fake lookup. Tests recognise a cache hit by this number staying
// the same.
int lookups() {
    std::lock_guard<std::mutex> lock(g_lookups.m);
    return static_cast<int>(g_lookups.hosts.size());
}

// Sends no wake-up, so it has to be called before the requests it is meant to hold.
void hold_lookups(int needed, bool open) {
    std::lock_guard<std::mutex> lock(g_lookups.m);
    g_lookups.needed = needed;
    g_lookups.open = open;
}

// Lifts only the open condition. A lookup still short of `needed` arrivals goes on waiting.
void open_gate() {
    std::lock_guard<std::mutex> lock(g_lookups.m);
    g_lookups.open = true;
    g_lookups.cv.notify_all();
}

// With the gate closed, true means that n lookups have started and are still held, unless their
// own bound ran out.
bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lock(g_lookups.m);
    return g_lookups.cv.wait_for(lock, kBound, [&] { return g_lookups.arrived >= n; });
}

// ---- the asking side

struct notification {
    // Copied, so the record does not depend on how long the caller's string lives.
    std::string name;
    // Kept for comparing identities; it holds no reference. It is null when the name did not
    // resolve.
    socket_ctx_t* ctx;
    thread_wrapper_t* thread;
};

class recording_observer final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::observer_it> {
public:
    // Notes the thread it runs on, which lets a test check that the answer came to the asking
    // thread and not to the DNS worker.
    void on_notify(const char* name, intptr_t value) override {
        std::lock_guard<std::mutex> lock(m_);
        told_.push_back({name, reinterpret_cast<socket_ctx_t*>(value), tvn::current_thread()});
        cv_.notify_all();
    }

    // Satisfied by n or more notifications. A test that must rule out extra ones drains the asking
    // thread afterwards and checks the exact size of told().
    bool wait_told(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, [&] { return told_.size() >= n; });
    }
    // Returns a copy, so the caller can inspect it while notifications may still arrive.
    std::vector<notification> told() {
        std::lock_guard<std::mutex> lock(m_);
        return told_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<notification> told_;
};

// A managed worker thread that asks for resolutions; its inbox is where answers arrive.
class asking_thread {
public:
    asking_thread() {
        thread_ = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event, 0, tvn::thread_type::user,
                                                       true, "vexo.user");
    }
    ~asking_thread() {
        if (thread_) thread_->stop();
    }
    thread_wrapper_t* thread() const { return thread_.get(); }

    // Runs fn there and returns once it has run, after everything posted there before.
    void run(std::function<void()> fn) { net_test::run_on(thread_.get(), std::move(fn)); }

    // async_resolve has to be called on a managed thread, whose inbox then receives the answer, so
    // the call is made there. Capturing rv by reference works because run returns only after the
    // function has run; -1 would mean it was never set.
    int resolve(dns_provider_t* provider, socket_ctx_t* ctx, tvn::observer_it* observer) {
        int rv = -1;
        run([&] { rv = provider->async_resolve(ctx, observer); });
        return rv;
    }

private:
    ref_auto_ptr<thread_wrapper_t> thread_;
};

ref_auto_ptr<socket_ctx_t> ctx_for(const std::string& host, uint16_t port = 80) {
    return net_test::ctx("tcp://" + host + ":" + std::to_string(port));
}

// The addresses of a resolved chain as text, in chain order.
std::vector<std::string> chain_addresses(const socket_ctx_t* ctx) {
    std::vector<std::string> out;
    for (const socket_ctx_t* c = ctx; c; c = c->get_next()) {
        // A placeholder keeps the link's position, so comparing two chains also catches an
        // unresolved link.
        out.push_back(c->m_resolved ? c->get_display_addr() : "unresolved");
    }
    return out;
}

// The address bytes a literal has, read independently of the lookup (inet_pton).
std::string literal_bytes(const char* literal) {
    // Sixteen bytes hold either family. The result is 4 bytes long for IPv4 and 16 for IPv6, so
    // comparing strings also catches a mix-up of families.
    uint8_t raw[16];
    if (inet_pton(AF_INET, literal, raw) == 1) return std::string(reinterpret_cast<char*>(raw), 4);
    EXPECT_EQ(inet_pton(AF_INET6, literal, raw), 1) << literal;
    return std::string(reinterpret_cast<char*>(raw), 16);
}

// m_addr is laid out as a socket address: two bytes of family, two of port, then the IPv4 address
// at offset 4. IPv6 has four bytes of flow information first, which puts its address at offset 8.
std::string stored_bytes(const socket_ctx_t* ctx) {
    const uint8_t* a = ctx->m_addr;
    return ctx->is_ipv4() ? std::string(reinterpret_cast<const char*>(a + 4), 4)
                          : std::string(reinterpret_cast<const char*>(a + 8), 16);
}

class dns_provider_test : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The log is global and outlives a test, so leftovers would upset the arrival counts
            // of the next one.
            std::lock_guard<std::mutex> lock(g_lookups.m);
            g_lookups.arrived = 0;
            g_lookups.needed = 0;
            g_lookups.open = true;
            g_lookups.gate_timed_out = false;
            g_lookups.thread_ids.clear();
            g_lookups.thread_names.clear();
            g_lookups.hosts.clear();
        }
        g_now = 1000;
        // A new provider for each test starts with an empty cache and no idle workers.
        provider_ = tvn::make_ref<dns_provider_t>(&fake_lookup, &fake_clock);
    }
    void TearDown() override {
        // Must come before stop: a test that left early on a failed assertion may have a worker
        // still held at the closed gate.
        open_gate();
        provider_->stop();
        EXPECT_FALSE(g_lookups.gate_timed_out) << "lookups that should have run together did not";
    }

    ref_auto_ptr<dns_provider_t> provider_;
};

// ---- synchronous resolution

TEST_F(dns_provider_test, sync_resolve_fills_the_context_and_chains_further_addresses) {
    struct {
        const char* host;
        std::vector<const char*> addresses;  // chain order: the head, then later ones first
    } cases[] = {
        {"v4.test", {"10.1.2.3"}},
        {"v6.test", {"2001:db8::5"}},
        {"both.test", {"10.1.2.3", "10.1.2.4", "2001:db8::5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto ctx = ctx_for(c.host, 8080);
        ASSERT_FALSE(ctx->m_resolved);
        ASSERT_EQ(provider_->sync_resolve(ctx), 0);
        ASSERT_EQ(ctx->chain_length(), static_cast<int32_t>(c.addresses.size()));
        const socket_ctx_t* link = ctx.get();
        for (const char* expected : c.addresses) {
            SCOPED_TRACE(expected);
            const bool v4 = std::strchr(expected, ':') == nullptr;
            EXPECT_TRUE(link->m_resolved);
            EXPECT_EQ(link->m_addr_ver, v4 ? 1 : 2);
            EXPECT_EQ(link->m_family, v4 ? tvn::family_inet : tvn::family_inet6);
            // The sizes of sockaddr_in and sockaddr_in6.
            EXPECT_EQ(link->m_addr_len, v4 ? 16 : 28);
            EXPECT_EQ(stored_bytes(link), literal_bytes(expected));
            // The port is stored in network order, high byte first: 8080 is 31 * 256 + 144.
            EXPECT_EQ(link->m_addr[2] * 256 + link->m_addr[3], 8080) << "the port must survive the lookup";
            EXPECT_EQ(link->m_canon_name, c.host);
            EXPECT_EQ(link->m_host, c.host);
            link = link->get_next();
        }
    }
    EXPECT_EQ(provider_->sync_resolve(nullptr), 2);
}

TEST_F(dns_provider_test, each_address_answered_once_per_socket_type_is_kept_once_with_a_warning) {
    auto ctx = ctx_for("v4.test");
    const std::string logged = msg_test::logged_during([&] { ASSERT_EQ(provider_->sync_resolve(ctx), 0); });
    EXPECT_EQ(ctx->chain_length(), 1);
    EXPECT_EQ(count_of(logged, "dns_provider_t::sync_resolve duplicate item"), 2u);
}

TEST_F(dns_provider_test, a_name_that_does_not_resolve_fails_and_leaves_the_context_unresolved) {
    auto ctx = ctx_for("missing.test");
    const std::string logged = msg_test::logged_during([&] { EXPECT_EQ(provider_->sync_resolve(ctx), 504); });
    EXPECT_FALSE(ctx->m_resolved);
    EXPECT_EQ(count_of(logged, "dns_provider_t::sync_resolve failed"), 1u);
    EXPECT_EQ(provider_->cache_size(), 0u);
    // The second attempt must reach the lookup again; an answer from a stored failure would leave
    // the count at 1.
    EXPECT_EQ(provider_->sync_resolve(ctx), 504);
    EXPECT_EQ(lookups(), 2) << "failures are not cached";
}

// The system's own lookup, for names that never leave the machine.
TEST(dns_provider_system, numeric_and_loopback_names_resolve_through_the_system) {
    auto provider = tvn::make_ref<dns_provider_t>();
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto ctx = ctx_for(host);
        // A literal host could already have its address filled in. Clearing the bytes and the flag
        // makes the comparison below depend on what sync_resolve writes.
        std::memset(ctx->m_addr, 0, sizeof(ctx->m_addr));
        ctx->m_resolved = false;
        ASSERT_EQ(provider->sync_resolve(ctx), 0);
        EXPECT_EQ(ctx->chain_length(), 1);
        EXPECT_EQ(stored_bytes(ctx), literal_bytes(host));
    }
    auto local = ctx_for("localhost");
    ASSERT_EQ(provider->sync_resolve(local), 0);
    // Machines differ in whether localhost gives IPv4, IPv6 or both, so each link may be either
    // loopback form. The display address writes IPv6 out in full, hence the long spelling of ::1.
    for (const socket_ctx_t* c = local.get(); c; c = c->get_next()) {
        const std::string a = c->get_display_addr();
        EXPECT_TRUE(a.rfind("127.", 0) == 0 || a == "0000:0000:0000:0000:0000:0000:0000:0001") << a;
    }
    provider->stop();
}

// The machine's own name, checked against what the C library's resolver (getent) answers
// for it.
TEST(dns_provider_system, the_local_host_context_is_this_machines_name_and_one_of_its_addresses) {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it.
    char name[1024] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::set<std::string> expected;
    std::unique_ptr<FILE, decltype(&pclose)> getent(popen(("getent ahosts '" + std::string(name) + "'").c_str(), "r"),
                                                    &pclose);
    ASSERT_TRUE(getent);
    char line[512];
    while (std::fgets(line, sizeof line, getent.get())) {
        const std::string text(line);
        // The address is the first column. getent ahosts repeats it for each socket type, and the
        // set folds the repeats together.
        expected.insert(literal_bytes(text.substr(0, text.find_first_of(" \t")).c_str()));
    }
    if (expected.empty()) GTEST_SKIP() << "getent does not resolve this machine's name " << name;

    auto provider = tvn::make_ref<dns_provider_t>();
    ref_auto_ptr<socket_ctx_t> local = tvn::get_local_host_ctx(provider.get());
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->m_resolved);
    // Host names do not depend on case, so the context may spell the name differently from
    // gethostname.
    EXPECT_EQ(strcasecmp(local->m_host.c_str(), name), 0) << local->m_host;
    EXPECT_EQ(expected.count(stored_bytes(local.get())), 1u) << local->get_display_addr();
    provider->stop();

    // With a lookup that always fails, the result is null and not an unresolved context.
    auto refusing = tvn::make_ref<dns_provider_t>(
        [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; });
    EXPECT_FALSE(tvn::get_local_host_ctx(refusing.get()));
    refusing->stop();
}

// ---- the cache

TEST_F(dns_provider_test, answers_come_from_the_cache_for_thirty_seconds) {
    auto first = ctx_for("both.test", 80);
    ASSERT_EQ(provider_->sync_resolve(first), 0);
    ASSERT_EQ(lookups(), 1);

    // Another context of the same host takes the cached addresses on its own port.
    g_now += dns_provider_t::kCacheLifetimeMs - 1;
    auto second = ctx_for("both.test", 443);
    ASSERT_EQ(provider_->sync_resolve(second), 0);
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(chain_addresses(second), chain_addresses(first));
    for (const socket_ctx_t* c = second.get(); c; c = c->get_next()) {
        EXPECT_EQ(c->m_addr[2] * 256 + c->m_addr[3], 443);
    }

    asking_thread asker;
    auto observer = tvn::make_ref<recording_observer>();
    auto third = ctx_for("both.test");
    // 0 means the context was filled before the call returned. The observer is not told, which the
    // count at the end of the test confirms.
    EXPECT_EQ(asker.resolve(provider_, third, observer), 0);
    EXPECT_TRUE(third->m_resolved);
    EXPECT_EQ(lookups(), 1);

    // At the lifetime the entry is gone: the sweep drops it and the name is looked up again.
    g_now += 1;
    // Called directly, so the sweep happens at exactly this clock value: age equal to the lifetime
    // already counts as expired.
    std::string logged = msg_test::logged_during([&] { provider_->timer_work(); });
    EXPECT_EQ(provider_->cache_size(), 0u);
    EXPECT_EQ(count_of(logged, "dns_provider_t::timer_work release dns item"), 1u);
    auto fourth = ctx_for("both.test");
    // 17 means the request is pending. Its answer is cached again, which gives the next step an
    // entry to outlive.
    EXPECT_EQ(asker.resolve(provider_, fourth, observer), 17);
    ASSERT_TRUE(observer->wait_told(1));
    EXPECT_EQ(lookups(), 2);

    // An entry past its lifetime never answers, even before a sweep has run.
    g_now += dns_provider_t::kCacheLifetimeMs;
    auto fifth = ctx_for("both.test");
    EXPECT_EQ(provider_->sync_resolve(fifth), 0);
    EXPECT_EQ(lookups(), 3);
    // An empty task flushes the asking thread's inbox, so a stray notification would be counted
    // below.
    asker.run([] {});
    EXPECT_EQ(observer->told().size(), 1u) << "a cached answer is not notified";
}

// ---- asynchronous resolution

TEST_F(dns_provider_test, a_request_is_pending_and_answered_on_the_asking_thread) {
    struct {
        const char* host;
        bool resolves;
    } cases[] = {{"v6.test", true}, {"missing.test", false}};
    asking_thread asker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto observer = tvn::make_ref<recording_observer>();
        auto ctx = ctx_for(c.host);
        EXPECT_EQ(asker.resolve(provider_, ctx, observer), 17);
        ASSERT_TRUE(observer->wait_told(1));
        // The first notification is enough to get here; this turn gives a second one the chance to
        // show up before the exact count is checked.
        asker.run([] {});
        const auto told = observer->told();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].name, "dns_provider");
        EXPECT_EQ(told[0].thread, asker.thread());
        EXPECT_EQ(told[0].ctx, c.resolves ? ctx.get() : nullptr);
        EXPECT_EQ(ctx->m_resolved, c.resolves);
    }
    std::lock_guard<std::mutex> lock(g_lookups.m);
    for (const auto& name : g_lookups.thread_names)
        EXPECT_EQ(name, "vexo.dns");
}

TEST_F(dns_provider_test, requests_are_refused_without_a_context_or_from_an_unmanaged_thread) {
    asking_thread asker;
    EXPECT_EQ(asker.resolve(provider_, nullptr, nullptr), 2);
    int from_plain_thread = -1;
    auto ctx = ctx_for("v4.test");
    // A plain std::thread has no managed thread object and so no inbox for the answer. Joining it
    // first makes its result readable here.
    std::thread([&] { from_plain_thread = provider_->async_resolve(ctx, nullptr); }).join();
    EXPECT_EQ(from_plain_thread, 9);
    // Both refusals happen before a lookup is started.
    EXPECT_EQ(lookups(), 0);
}

TEST_F(dns_provider_test, requests_issued_back_to_back_run_at_once_on_different_workers) {
    // If the provider ran requests one after another, the first lookup would wait out its bound
    // alone and TearDown would report it.
    hold_lookups(2, true);  // neither lookup finishes before both have started
    asking_thread asker;
    auto observer = tvn::make_ref<recording_observer>();
    auto a = ctx_for("v4.test");
    auto b = ctx_for("v6.test");
    EXPECT_EQ(asker.resolve(provider_, a, observer), 17);
    EXPECT_EQ(asker.resolve(provider_, b, observer), 17);
    ASSERT_TRUE(observer->wait_told(2));
    EXPECT_TRUE(a->m_resolved);
    EXPECT_TRUE(b->m_resolved);
    std::lock_guard<std::mutex> lock(g_lookups.m);
    ASSERT_EQ(g_lookups.thread_ids.size(), 2u);
    EXPECT_NE(g_lookups.thread_ids[0], g_lookups.thread_ids[1]);
}

TEST_F(dns_provider_test, eight_finished_workers_stay_idle_and_the_ninth_is_stopped) {
    constexpr int kRequests = 9;
    // Holding the lookups until nine have arrived forces nine workers to exist at once; otherwise
    // an early finisher could be reused for a later request. None is cached yet, so asking for the
    // same name nine times still gives nine lookups.
    hold_lookups(kRequests, true);
    asking_thread asker;
    auto observer = tvn::make_ref<recording_observer>();
    std::vector<ref_auto_ptr<socket_ctx_t>> contexts;
    for (int i = 0; i < kRequests; ++i) {
        contexts.push_back(ctx_for("v4.test"));
        EXPECT_EQ(asker.resolve(provider_, contexts.back(), observer), 17);
    }
    ASSERT_TRUE(observer->wait_told(kRequests));
    asker.run([] {});  // every answer, and the return of its worker, has been processed
    EXPECT_EQ(provider_->idle_count(), dns_provider_t::kMaxIdleThreads);

    std::vector<uint32_t> workers;
    {
        std::lock_guard<std::mutex> lock(g_lookups.m);
        workers = g_lookups.thread_ids;
    }
    ASSERT_EQ(std::set<uint32_t>(workers.begin(), workers.end()).size(), static_cast<size_t>(kRequests));
    int alive = 0;
    // find_thread yields nothing for a worker that was stopped, so this counts the survivors among
    // the nine.
    for (uint32_t id : workers)
        alive += tvn::thread_mgr_t::instance()->find_thread(id) ? 1 : 0;
    EXPECT_EQ(alive, 8);

    // The thread spawned as the next worker takes the next request and, with eight idle,
    // is stopped after it; the request after that takes an idle worker.
    for (int i = 1; i <= 2; ++i) {
        // Neither name is in the cache. Asking for v4.test again would be answered without using a
        // worker at all.
        auto again = ctx_for(i == 1 ? "v6.test" : "both.test");
        EXPECT_EQ(asker.resolve(provider_, again, observer), 17);
        ASSERT_TRUE(observer->wait_told(kRequests + i));
        asker.run([] {});
    }
    EXPECT_EQ(provider_->idle_count(), dns_provider_t::kMaxIdleThreads);
    std::lock_guard<std::mutex> lock(g_lookups.m);
    ASSERT_EQ(g_lookups.thread_ids.size(), static_cast<size_t>(kRequests + 2));
    const auto was_worker = [&](uint32_t id) {
        return std::find(workers.begin(), workers.end(), id) != workers.end();
    };
    // Index 9 is the tenth lookup, run by the spare thread, and index 10 the eleventh, run by one
    // of the first nine.
    EXPECT_FALSE(was_worker(g_lookups.thread_ids[kRequests]));
    EXPECT_FALSE(tvn::thread_mgr_t::instance()->find_thread(g_lookups.thread_ids[kRequests]));
    EXPECT_TRUE(was_worker(g_lookups.thread_ids[kRequests + 1]));
}

TEST_F(dns_provider_test, a_cancelled_observer_gets_nothing_but_its_worker_returns) {
    // The closed gate keeps the answer from overtaking the detach below.
    hold_lookups(1, false);
    asking_thread asker;
    auto observer = tvn::make_ref<recording_observer>();
    auto ctx = ctx_for("v4.test");
    EXPECT_EQ(asker.resolve(provider_, ctx, observer), 17);
    ASSERT_TRUE(wait_arrived(1));
    // Done while the lookup is known to be in progress, so the answer finds its observer already
    // cancelled.
    observer->detach();
    const std::string logged = msg_test::logged_during([&] {
        open_gate();
        // The answer reaches the asking thread after the lookup; wait for it there, bounded by
        // time rather than by a count of turns, which a loaded machine can use up first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // No notification will come to wait for, so the worker's return to the idle list is the
        // sign that the answer has been processed.
        while (provider_->idle_count() == 0 && std::chrono::steady_clock::now() < until)
            asker.run([] {});
    });
    EXPECT_EQ(provider_->idle_count(), 1u);
    EXPECT_TRUE(observer->told().empty());
    EXPECT_EQ(count_of(logged, "has been canceled"), 1u);
}

TEST_F(dns_provider_test, workers_stopped_from_elsewhere_are_replaced) {
    asking_thread asker;
    auto observer = tvn::make_ref<recording_observer>();
    auto first = ctx_for("v4.test");
    EXPECT_EQ(asker.resolve(provider_, first, observer), 17);
    ASSERT_TRUE(observer->wait_told(1));
    asker.run([] {});
    ASSERT_EQ(provider_->idle_count(), 1u);
    // Both the idle worker and the next one are gone without the provider knowing.
    tvn::thread_mgr_t::instance()->stop_threads_of_type(tvn::thread_type::dns);
    // A name not yet cached, so the request needs a live worker and cannot be met from the first
    // answer.
    auto second = ctx_for("v6.test");
    EXPECT_EQ(asker.resolve(provider_, second, observer), 17);
    ASSERT_TRUE(observer->wait_told(2));
    EXPECT_TRUE(second->m_resolved);
}

TEST_F(dns_provider_test, after_stop_requests_are_refused_and_no_worker_is_left) {
    asking_thread asker;
    auto observer = tvn::make_ref<recording_observer>();
    auto ctx = ctx_for("v4.test");
    EXPECT_EQ(asker.resolve(provider_, ctx, observer), 17);
    ASSERT_TRUE(observer->wait_told(1));
    EXPECT_EQ(provider_->cache_size(), 1u);
    provider_->stop();
    EXPECT_TRUE(provider_->stopped());
    EXPECT_EQ(provider_->cache_size(), 0u);
    EXPECT_EQ(provider_->idle_count(), 0u);
    EXPECT_FALSE(tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::dns));
    auto later = ctx_for("v6.test");
    // The refusal comes back as the return value, the same 504 as for a name that does not
    // resolve, and not as a pending request.
    EXPECT_EQ(asker.resolve(provider_, later, observer), 504);
}

// ---- the process-wide provider

TEST(dns_provider_instance, is_created_once_and_again_only_after_being_allowed) {
    dns_provider_t* p = dns_provider_t::instance();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dns_provider_t::instance(), p);
    EXPECT_TRUE(dns_provider_t::has_instance());
    dns_provider_t::destroy_instance();
    EXPECT_FALSE(dns_provider_t::has_instance());
    // After destroy_instance a call to instance() does not bring the provider back; it gives null
    // until allow_instance is called.
    EXPECT_EQ(dns_provider_t::instance(), nullptr);
    dns_provider_t::allow_instance();
    ASSERT_NE(dns_provider_t::instance(), nullptr);
    dns_provider_t::reset_instance();
    EXPECT_FALSE(dns_provider_t::has_instance());
    // Leaves creation permitted for later tests in the same process.
    dns_provider_t::allow_instance();
}

// ---- a lookup refused at once, as the connecting socket sees it

// Fires once on the thread that arms it; a later timer of that thread fires after an
// earlier one, so its firing shows that the earlier deadline has passed.
class fence_timer final : public tvn::timer_sink_it {
public:
    void arm(uint32_t ms) { EXPECT_EQ(timer_.schedule(this, ms, 1, true), 0); }
    void on_timer(tvn::timer_it*) override {
        // The timer fires on the thread that armed it while wait() blocks the test thread, so
        // fired_ needs the lock.
        std::lock_guard<std::mutex> lock(m_);
        fired_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, [&] { return fired_; });
    }

private:
    tvn::timer_elem_t timer_;
    std::mutex m_;
    std::condition_variable cv_;
    bool fired_ = false;
};

// When the process's provider refuses a name on the spot (stopped, or none at all), a
// connect to it answers 504 there and then, and no report follows, not even once its connect
// time-out has passed; the socket goes with its last reference. Both kinds of socket: owned by a
// worker (marshalled to the network thread) and owned by the network thread itself.
TEST(dns_provider_refusal, a_connect_to_a_name_answers_504_at_once_and_nothing_follows) {
    const struct {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*refuse)();
    } providers[] = {
        {"the provider stopped", [] { dns_provider_t::instance()->stop(); }},
        {"no provider", [] { dns_provider_t::destroy_instance(); }},
    };
    net_test::network_thread net;
    ASSERT_TRUE(net.ok());
    asking_thread worker;
    for (const auto& p : providers) {
        for (const bool on_network_thread : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (on_network_thread ? ", network thread" : ", worker"));
            // Clears what the previous round left behind, a stopped or destroyed provider, before
            // this round's refusal is set up.
            dns_provider_t::reset_instance();
            p.refuse();
            const auto run = [&](std::function<void()> fn) {
                if (on_network_thread) {
                    net.run(std::move(fn));
                } else {
                    worker.run(std::move(fn));
                }
            };
            auto sink = tvn::make_ref<net_test::recording_sink>();
            auto remote = ctx_for("refused.test");
            ref_auto_ptr<tvn::async_socket_it> socket;
            // Held by pointer so that it can be destroyed on the thread that armed it, before the
            // next round.
            auto fence = std::make_unique<fence_timer>();
            run([&] {
                socket = tvn::create_async_socket(ctx_for("0.0.0.0", 0), net.thread());
                ASSERT_TRUE(socket);
                // The connect time-out is 50 and the fence is armed for 100 on the same thread, so
                // once the fence has fired, a time-out report would already have been delivered.
                EXPECT_EQ(socket->connect(remote, sink, 50, nullptr), dns_provider_t::kNotResolved);
                fence->arm(100);
            });
            ASSERT_TRUE(fence->wait());
            // The events are read, and the socket and timer released, on the thread that owns
            // them, behind whatever was queued there earlier.
            run([&] {
                EXPECT_TRUE(sink->events().empty()) << ::testing::PrintToString(sink->events());
                EXPECT_FALSE(remote->m_resolved);
                socket = nullptr;
                fence.reset();
            });
        }
    }
    // Drops the refusing state so that later tests do not inherit it.
    dns_provider_t::reset_instance();
}

}  // namespace
