/*
 * Checks how proxy entries link into a chain and how an adaptor carries credentials between a
 * provider, the application and a waiting socket. The chain tests build entries with create, whose
 * last argument names a chain to join, and then look at states, links and reference counts. The
 * adaptor tests need a thread of the thread manager: library_thread runs a call there and blocks
 * until it is done, while waiting_socket records what reaches it. Notices arrive on that other
 * thread, so a test has to wait for them, and for the last reference to go, before the socket
 * leaves its stack.
 */
#include "common/platform/tp/proxy_ctx.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_mgr.h"

namespace tvn {
namespace proxy_ctx_test {

TEST(proxy_chain, reactivation_revives_only_used_up_entries_once) {
    auto head = proxy_ctx_t::create(proxy_type::http, "127.0.0.1", 3128, nullptr, nullptr);
    auto second = proxy_ctx_t::create(proxy_type::socks5, "127.0.0.1", 1080, nullptr, head.get());
    auto third = proxy_ctx_t::create(proxy_type::direct, "", 0, nullptr, head.get());
    // Both later entries were created with head as their chain, yet third follows second: joining
    // puts an entry at the end, not directly behind the entry that was named.
    ASSERT_EQ(head->next(), second.get());
    ASSERT_EQ(second->next(), third.get());
    EXPECT_EQ(head->to_string(), "127.0.0.1:3128");

    head->set_state(proxy_state::used_up);
    second->set_state(proxy_state::worked);
    third->set_state(proxy_state::used_up);
    EXPECT_FALSE(head->all_exhausted());
    second->set_state(proxy_state::used_up);
    EXPECT_TRUE(head->all_exhausted());
    // Back to worked, so that the reactivation below meets one entry that it must leave alone
    // between two that it must revive.
    second->set_state(proxy_state::worked);

    head->reactivate_all();
    EXPECT_EQ(head->state(), proxy_state::to_try);
    EXPECT_EQ(second->state(), proxy_state::worked);
    EXPECT_EQ(third->state(), proxy_state::to_try);
}

TEST(proxy_chain, an_entry_joins_a_chain_once) {
    auto head = proxy_ctx_t::create(proxy_type::http, "a", 1, nullptr, nullptr);
    auto tail = proxy_ctx_t::create(proxy_type::http, "b", 2, nullptr, head.get());
    EXPECT_EQ(head->append(tail.get()), 10);
    EXPECT_EQ(tail->append(head.get()), 10);  // seen from the other end
    EXPECT_EQ(head->append(nullptr), 2);
    // The refused appends changed no link. Had tail taken head as its next entry, the two would
    // form a ring and a walk along next() would not end.
    EXPECT_EQ(tail->next(), nullptr);
}

TEST(proxy_chain, reactivation_from_a_middle_entry_starts_at_the_head) {
    auto head = proxy_ctx_t::create(proxy_type::http, "a", 1, nullptr, nullptr);
    auto middle = proxy_ctx_t::create(proxy_type::http, "b", 2, nullptr, head.get());
    auto last = proxy_ctx_t::create(proxy_type::http, "c", 3, nullptr, head.get());
    for (proxy_ctx_t* e : {head.get(), middle.get(), last.get()})
        e->set_state(proxy_state::used_up);
    // All three are used up at this point, so a walk that began at the middle entry would show
    // itself by leaving head in used_up.
    middle->reactivate_all();
    EXPECT_EQ(head->state(), proxy_state::to_try);
    EXPECT_EQ(middle->state(), proxy_state::to_try);
    EXPECT_EQ(last->state(), proxy_state::to_try);
}

TEST(proxy_chain, queries_and_unlinking) {
    auto a = proxy_ctx_t::create(proxy_type::http, "a", 1, nullptr, nullptr);
    auto b = proxy_ctx_t::create(proxy_type::http, "b", 2, nullptr, a.get());
    auto c = proxy_ctx_t::create(proxy_type::http, "c", 3, nullptr, a.get());
    auto lone = proxy_ctx_t::create(proxy_type::http, "x", 9, nullptr, nullptr);

    // One entry with the answers expected from it: the head it reports, the length of the whole
    // chain seen from it, and whether it shares a chain with other. A lone entry is its own head
    // with length 1, and a null other gives false.
    struct query {
        const char* what;
        proxy_ctx_t* entry;
        proxy_ctx_t* head;
        size_t length;
        proxy_ctx_t* other;
        bool same;
    };
    const auto check = [](const query& q) {
        SCOPED_TRACE(q.what);
        EXPECT_EQ(q.entry->head(), q.head);
        EXPECT_EQ(q.entry->chain_length(), q.length);
        EXPECT_EQ(q.entry->in_same_chain(q.other), q.same);
    };
    for (const query& q : {
             query{"head", a.get(), a.get(), 3, c.get(), true},
             query{"middle", b.get(), a.get(), 3, a.get(), true},
             query{"tail", c.get(), a.get(), 3, b.get(), true},
             query{"alone", lone.get(), lone.get(), 1, a.get(), false},
             query{"null", a.get(), a.get(), 3, nullptr, false},
         })
        check(q);

    // Taking out the middle entry joins its neighbours both ways.
    EXPECT_EQ(b->unlink().get(), c.get());
    EXPECT_EQ(a->next(), c.get());
    EXPECT_EQ(c->previous(), a.get());
    for (const query& q : {
             query{"tail after unlink", c.get(), a.get(), 2, a.get(), true},
             query{"unlinked", b.get(), b.get(), 1, a.get(), false},
         })
        check(q);
    // The head's unlink makes the next entry a head; an unlinked entry may join a chain again.
    EXPECT_EQ(a->unlink().get(), c.get());
    // With a gone, c has neither neighbour left: it is its own head and the chain has shrunk from
    // 2 entries to 1.
    EXPECT_EQ(c->head(), c.get());
    EXPECT_EQ(c->chain_length(), 1u);
    EXPECT_EQ(c->append(b.get()), 0);
    EXPECT_EQ(b->head(), c.get());
    // unlink returns the entry that followed; b is the tail here, so that is null.
    EXPECT_EQ(b->unlink().get(), nullptr);
    EXPECT_EQ(c->next(), nullptr);
}

TEST(proxy_chain, an_entry_of_another_chain_is_not_linked_twice) {
    auto a = proxy_ctx_t::create(proxy_type::http, "a", 1, nullptr, nullptr);
    auto b = proxy_ctx_t::create(proxy_type::http, "b", 2, nullptr, a.get());
    auto x = proxy_ctx_t::create(proxy_type::http, "x", 3, nullptr, nullptr);
    EXPECT_EQ(x->append(b.get()), 10);
    // A refused append has to leave both chains as they were. If x had taken b, b would be the
    // next entry of both a and x while having room for one previous entry.
    EXPECT_EQ(x->next(), nullptr);
    EXPECT_EQ(b->previous(), a.get());
}

TEST(proxy_chain, a_chain_is_freed_with_its_head) {
    // The back links hold no reference: a chain whose entries held each other would never go.
    auto head = proxy_ctx_t::create(proxy_type::http, "a", 1, nullptr, nullptr);
    ref_auto_ptr<proxy_ctx_t> tail = proxy_ctx_t::create(proxy_type::http, "b", 2, nullptr, head.get());
    EXPECT_EQ(tail->add_ref(), 3);  // ours, the head's link and this call's
    // Gives back the reference taken just to read the count. Without it the count would be one too
    // high in the check further down.
    tail->release();
    // Frees the head, which drops its reference to tail and clears the link back. As that link
    // holds no reference, it would otherwise point at a freed entry.
    head = nullptr;
    EXPECT_EQ(tail->previous(), nullptr);
    EXPECT_EQ(tail->add_ref(), 2);
    tail->release();
}

TEST(proxy_chain, credentials_are_kept_cut_to_1023_characters) {
    auto entry = proxy_ctx_t::create(proxy_type::http, "p", 8080, "u:p", nullptr);
    EXPECT_EQ(entry->credentials(), "u:p");
    // A null password leaves out the colon as well, so a name alone is stored as it is.
    entry->set_authentication("alice", nullptr);
    EXPECT_EQ(entry->credentials(), "alice");
    entry->set_authentication("alice", "secret");
    EXPECT_EQ(entry->credentials(), "alice:secret");
    entry->set_credentials(std::string(2000, 'x'));
    EXPECT_EQ(entry->credentials().size(), 1023u);
}

struct provider_call {
    std::string user = "<none>";
    std::string password = "<none>";
    int64_t flags = 0;
    void* connector = nullptr;
};

// Finds its provider_call through argument, the second value given to set_auth_provider. The 42 is
// there to be recognised: require_proxy_auth has to hand back the provider's own result.
int record_provider(const char* host, uint16_t port, const char* user, const char* password, void* connector,
                    int64_t flags, void* argument) {
    auto* call = static_cast<provider_call*>(argument);
    call->user = user ? user : "<null>";
    call->password = password ? password : "<null>";
    call->flags = flags;
    call->connector = connector;
    return 42;
}

// A library thread of the test, running what it is given and answering once it ran.
class library_thread {
public:
    library_thread() : thread_(thread_mgr_t::instance()->spawn(thread_flag::event, 0, thread_type::user, false, "proxy test")) {}
    ~library_thread() {
        if (thread_) thread_->stop();
    }
    thread_wrapper_t* get() const { return thread_.get(); }
    // Must be called from another thread, since the caller sleeps until the library thread has
    // worked off the message. That wait also keeps alive what fn and the message refer to, all of
    // which lives in the stack frames of the callers.
    void run(std::function<void()> fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto msg = make_msg<call_msg>([&] {
            fn();
            // The flag is set and the notice given under the lock, so the waiting caller cannot
            // leave run and destroy cv while notify_all is still using it.
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        // A failed ASSERT leaves run but not the test that called it. The callers therefore preset
        // their result to -1, which their own check then catches.
        ASSERT_EQ(thread_->post_to_inbox(msg.get()), 0);
        msg.release();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }

private:
    class call_msg final : public msg_it {
    public:
        explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
        void process() override { fn_(); }

    private:
        std::function<void()> fn_;
    };
    ref_auto_ptr<thread_wrapper_t> thread_;
};

TEST(proxy_adaptor, passes_the_credentials_split_at_the_first_colon) {
    proxy_adaptor_t adaptor;
    EXPECT_EQ(adaptor.require_proxy_auth("p", 1, "u:p", 0, nullptr), 9);  // no provider yet

    struct split_case {
        const char* credentials;
        const char* user;
        const char* password;
    };
    // Empty parts arrive as null, so ":" gives two nulls. A text without a colon is all user name,
    // and further colons belong to the password: "a:b:c" becomes "a" and "b:c".
    const split_case cases[] = {
        {"alice:secret", "alice", "secret"}, {"alice", "alice", "<null>"},
        {":", "<null>", "<null>"},           {"a:b:c", "a", "b:c"},
        {nullptr, "<null>", "<null>"},
    };
    provider_call call;
    // Only a library thread may register the provider; a plain thread is none.
    int refused = -1;
    std::thread([&] { refused = adaptor.set_auth_provider(&record_provider, &call); }).join();
    EXPECT_EQ(refused, 12);
    library_thread thread;
    int registered = -1;
    thread.run([&] { registered = adaptor.set_auth_provider(&record_provider, &call); });
    ASSERT_EQ(registered, 0);
    // Its value is of no interest; the address is passed as the connector and has to reach the
    // provider unchanged.
    int connector = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials ? c.credentials : "null");
        EXPECT_EQ(adaptor.require_proxy_auth("proxy", 3128, c.credentials, 4, &connector), 42);
        EXPECT_EQ(call.user, c.user);
        EXPECT_EQ(call.password, c.password);
        EXPECT_EQ(call.flags, 4);
        EXPECT_EQ(call.connector, &connector);
    }
}

// A socket waiting for credentials: keeps the text it is given and counts the notices on
// its bound thread.
class waiting_socket final : public counted_interfaces_t<ref_count_t<null_lock>, proxy_auth_socket_it> {
public:
    int set_opt(int32_t option, void* value) override {
        if (option != kOptCredentials) return 2;
        credentials = static_cast<const char*>(value);
        return 0;
    }
    // Answers which thread the socket is bound to, by filling the caller's smart pointer. For a
    // socket without a thread set_auth has nowhere to deliver the notice and returns 12.
    int get_opt(int32_t option, void* out) override {
        return get_thread(option, static_cast<ref_auto_ptr<thread_wrapper_t>*>(out));
    }
    // A notice on any other thread is stored as "AUTH_SET elsewhere", so comparing with the plain
    // name checks the thread as well.
    void on_notify(const char* name, intptr_t) override {
        std::lock_guard<std::mutex> lock(m);
        notices.push_back(std::string(name) + (current_thread() == expected_thread ? "" : " elsewhere"));
        cv.notify_all();
    }
    // Lives on the test's stack; a delivered notice lets go of it on the socket's thread.
    void on_final_release() override {
        std::lock_guard<std::mutex> lock(m);
        cv.notify_all();
    }
    void wait_released() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return count() == 0; });
    }
    // n counts from the socket's creation, as the list is not emptied between calls. The result is
    // a copy made under the lock, because the other thread may add to the list.
    std::vector<std::string> wait_notices(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return notices.size() >= n; });
        return notices;
    }

    std::string credentials = "<none>";
    thread_wrapper_t* expected_thread = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> notices;
};

TEST(proxy_adaptor, set_auth_hands_the_credentials_and_wakes_the_socket_on_its_thread) {
    proxy_adaptor_t adaptor;
    EXPECT_EQ(adaptor.set_auth("u", "p", nullptr), 2);

    waiting_socket unbound;  // never registered anywhere: no thread to tell it on
    EXPECT_EQ(adaptor.set_auth("alice", "secret", &unbound), 12);

    // The application answers from its provider, on the connector's thread, to which the
    // registration binds the socket.
    library_thread thread;
    waiting_socket socket;
    socket.expected_thread = thread.get();
    ASSERT_EQ(socket.set_thread(observer_it::kBindThread, thread.get()), 0);
    const auto set_auth_there = [&](const std::string& user, const char* password) {
        int r = -1;
        thread.run([&] { r = adaptor.set_auth(user.c_str(), password, &socket); });
        return r;
    };
    EXPECT_EQ(set_auth_there("alice", "secret"), 0);
    EXPECT_EQ(socket.credentials, "alice:secret");
    EXPECT_EQ(socket.wait_notices(1), std::vector<std::string>{"AUTH_SET"});
    EXPECT_EQ(adaptor.size(), 0u);  // told once and forgotten

    EXPECT_EQ(set_auth_there("bob", nullptr), 0);
    EXPECT_EQ(socket.credentials, "bob");
    EXPECT_EQ(socket.wait_notices(2), (std::vector<std::string>{"AUTH_SET", "AUTH_SET"}));
    EXPECT_EQ(set_auth_there(std::string(600, 'u'), "p"), 0);
    // The text is 600 characters of name, a colon and "p". It is cut to 511 characters, so here
    // the colon and the password are lost entirely.
    EXPECT_EQ(socket.credentials, std::string(511, 'u'));
    socket.wait_notices(3);

    // A socket that is registered already is refused.
    ASSERT_EQ(adaptor.add_observer(&socket, 0, "AUTH_SET", thread.get()), 0);
    EXPECT_EQ(adaptor.set_auth("carol", "x", &socket), 999);
    adaptor.remove_observer(&socket);
    // The thread may still hold a reference from a delivered notice. The socket is declared after
    // the thread and so is destroyed before it, which makes this wait necessary.
    socket.wait_released();
}

}  // namespace
}  // namespace tvn
