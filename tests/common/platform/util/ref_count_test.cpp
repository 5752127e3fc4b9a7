/*
 * Checks the reference counts that keep shared objects alive, the smart pointer that moves those
 * counts, the locks and the per-thread pointer slot. Objects start with a count of 0, add_ref and
 * release move it, and the release that reaches 0 destroys the object. The small test types add
 * one to an int owned by the test when they are destroyed, so the result can still be read after
 * the object is gone. Tests with several threads join them before they read what the threads
 * changed.
 */
#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/tls_ptr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ref_count_test {

// Counts how often objects were destroyed, so a test sees "exactly once".
struct tracked : tvn::ref_count_t<tvn::null_lock> {
    // The int belongs to the test and must outlive the object, since the destructor writes to it.
    explicit tracked(int* destroyed) : destroyed_(destroyed) {}
    ~tracked() override { ++*destroyed_; }
    int* destroyed_;
};

// The same probe with the other lock policy; the test uses it from one thread only.
struct tracked_single : tvn::ref_count_t<tvn::null_lock_checker> {
    explicit tracked_single(int* destroyed) : destroyed_(destroyed) {}
    ~tracked_single() override { ++*destroyed_; }
    int* destroyed_;
};

template <class T>
void check_protocol() {
    int destroyed = 0;
    // A plain pointer, because a smart pointer would take a reference and hide the initial count
    // of 0. After the last release o points to freed memory, so only destroyed is read from then
    // on.
    auto* o = new T(&destroyed);
    EXPECT_EQ(o->count(), 0) << "born with count 0";
    EXPECT_EQ(o->add_ref(), 1);
    EXPECT_EQ(o->add_ref(), 2);
    EXPECT_EQ(o->release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(o->release(), 0) << "the last release answers 0";
    EXPECT_EQ(destroyed, 1) << "and destroys exactly once";
}

TEST(ref_count, last_release_destroys_once_multi_thread_kind) { check_protocol<tracked>(); }
TEST(ref_count, last_release_destroys_once_single_thread_kind) { check_protocol<tracked_single>(); }

TEST(ref_count, query_answers_both_identifiers_with_matching_version) {
    int destroyed = 0;
    tvn::ref_auto_ptr<tracked> o(new tracked(&destroyed));
    // Each identifier goes with one version, iid_queriable with 0 and iid_ref_count with 1, and
    // both lead to the same address.
    void* self = o->query(tvn::iid_queriable, 0);
    EXPECT_NE(self, nullptr);
    EXPECT_EQ(self, o->query(tvn::iid_ref_count, 1));
    EXPECT_EQ(o->query(tvn::iid_ref_count, 0), nullptr) << "version word must match";
    EXPECT_EQ(o->query(0x12345678, 0), nullptr);
    EXPECT_EQ(o->count(), 1) << "query takes no reference";
}

// Faces as the sockets have them: two that carry the reference slots, and one that only
// answers query, with nothing by default (as a timer sink does). Whoever holds the object
// through any of them must reach the same count, or a timer or a sink pointer would keep
// nothing alive.
struct face_a : tvn::ref_count_it {};
struct face_b : tvn::ref_count_it {};
struct query_only : tvn::queriable_it {
    void* query(uint32_t, uint32_t) override { return nullptr; }
    virtual ~query_only() = default;
};
// face_a and face_b each bring their own ref_count_it base; their counting calls must all end in
// the one count of the ref_count_t base.
struct joined final : tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, face_a, face_b, query_only> {
    explicit joined(int* destroyed) : destroyed_(destroyed) {}
    ~joined() override { ++*destroyed_; }
    int* destroyed_;
};

TEST(counted_interfaces, every_face_shares_one_count_and_query_answers_it) {
    int destroyed = 0;
    auto* o = new joined(&destroyed);
    face_a* a = o;
    face_b* b = o;
    query_only* q = o;
    // joined contains several ref_count_it bases, so a direct cast would be ambiguous; going
    // through ref_count_t picks the one that holds the count. As void pointers, only the address
    // of that very base compares equal.
    void* count = static_cast<tvn::ref_count_it*>(static_cast<tvn::ref_count_t<tvn::null_lock>*>(o));
    EXPECT_EQ(a->add_ref(), 1);
    EXPECT_EQ(b->add_ref(), 2);
    EXPECT_EQ(a->count(), 2);
    for (void* answer : {a->query(tvn::iid_ref_count, 1), b->query(tvn::iid_ref_count, 1),
                         q->query(tvn::iid_ref_count, 1)})
        EXPECT_EQ(answer, count);
    EXPECT_EQ(a->release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(destroyed, 1) << "the last release through any face destroys once";
}

TEST(ref_count, no_increment_is_lost_across_threads) {
    int destroyed = 0;
    auto* o = new tracked(&destroyed);
    // The test's own reference keeps the count at 1 or more, so no release in a thread can reach 0
    // and destroy the object during the run.
    o->add_ref();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([o] {
            for (int i = 0; i < 20000; ++i) {
                o->add_ref();
                o->release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(o->count(), 1);
    o->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(ref_auto_ptr, assignment_keeps_counts_right) {
    int destroyed = 0;
    auto* a = new tracked(&destroyed);
    auto* b = new tracked(&destroyed);
    tvn::ref_auto_ptr<tracked> p(a);
    EXPECT_EQ(a->count(), 1);
    p = a;
    EXPECT_EQ(a->count(), 1) << "assigning the held pointer changes nothing";
    {
        // The copy takes a second reference and gives it back at the end of the scope.
        tvn::ref_auto_ptr<tracked> q = p;
        EXPECT_EQ(a->count(), 2);
    }
    EXPECT_EQ(a->count(), 1);
    // b goes from 0 to 1 while a loses its only reference and is destroyed.
    p = b;
    EXPECT_EQ(destroyed, 1) << "the old object went with its last reference";
    EXPECT_EQ(b->count(), 1);
    p = nullptr;
    EXPECT_EQ(destroyed, 2) << "assigning null releases the held object";
}

// An object whose only holder is the object being replaced must survive until the new
// reference is taken.
struct node : tvn::ref_count_t<tvn::null_lock> {
    explicit node(int* destroyed) : destroyed_(destroyed) {}
    ~node() override { ++*destroyed_; }
    // An owning link: destroying a node also releases the next one.
    tvn::ref_auto_ptr<node> next;
    int* destroyed_;
};

TEST(ref_auto_ptr, assigning_a_pointer_kept_alive_only_by_the_old_one) {
    int destroyed = 0;
    tvn::ref_auto_ptr<node> head(new node(&destroyed));
    head->next = new node(&destroyed);
    // The second node's only reference sits in the first. Releasing the first before adding the
    // new reference would destroy both and leave head with a dangling pointer; in the right order
    // just one node dies.
    head = head->next.get();
    EXPECT_EQ(destroyed, 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->count(), 1);
}

TEST(locks, try_lock_reports_busy_only_for_other_threads) {
    tvn::thread_mutex_recursive cs;
    tvn::thread_mutex m;
    cs.lock();
    m.lock();
    EXPECT_EQ(cs.try_lock(), 0) << "the owner may re-enter";
    // Undoes only the re-entry; cs stays held by the first lock, which is why the other thread
    // still gets 16.
    cs.unlock();
    int other_cs = -1, other_m = -1;
    // Joined within the same statement, so both results are written before they are read, and the
    // -1 values show if a call never happened.
    std::thread([&] {
        other_cs = cs.try_lock();
        other_m = m.try_lock();
    }).join();
    EXPECT_EQ(other_cs, 16);
    EXPECT_EQ(other_m, 16);
    cs.unlock();
    m.unlock();
}

struct guarded : tvn::safe_class<guarded> {
    // A plain int on purpose: increments from several threads would get lost without the class
    // lock, and the total would miss 4 times 10000.
    static int counter;
};
int guarded::counter = 0;

TEST(locks, class_lock_serialises_all_objects) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) {
                tvn::lock_guard_t<tvn::thread_mutex_recursive> g(guarded::class_lock());
                ++guarded::counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(guarded::counter, 40000);
}

TEST(tls_ptr, each_thread_sees_its_own_value) {
    tvn::tls_ptr_t slot;
    ASSERT_TRUE(slot.valid());
    int a = 1, b = 2;
    EXPECT_EQ(slot.set(&a), nullptr);
    EXPECT_EQ(slot.set(&b), &a) << "set returns what this thread stored before";
    // Starts as a non-null pointer, so the null found afterwards must have come from the other
    // thread's get.
    void* seen_elsewhere = &a;
    std::thread([&] { seen_elsewhere = slot.get(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_EQ(slot.get(), &b);
}

// Threads storing into one slot at once, as every thread does with the allocator's cache slot:
// each keeps its own value, and storing leaves nothing shared for the others to trip over
// (a race here shows under ThreadSanitizer).
TEST(tls_ptr, threads_store_side_by_side) {
    tvn::tls_ptr_t slot;
    ASSERT_TRUE(slot.valid());
    // One entry for each thread, so the threads share no counter while they run.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&slot, &wrong, t] {
            int mine[2] = {};
            for (int i = 0; i < 2000; ++i) {
                void* const before = slot.set(&mine[i & 1]);
                // The stored pointer alternates between the two elements, so the value handed back
                // must be the other one. The first round has no earlier value to compare.
                if (i > 0 && before != &mine[(i - 1) & 1]) ++wrong[t];
                if (slot.get() != &mine[i & 1]) ++wrong[t];
            }
            // mine goes away with the thread, so the slot must not keep pointing into its stack.
            slot.set(nullptr);
        });
    }
    for (auto& t : threads)
        t.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
}

TEST(tls_ptr, reset_hands_the_value_to_the_cleanup_once) {
    // Statics, because the cleanup lambda captures nothing and can reach them without a capture.
    static void* cleaned = nullptr;
    static int calls = 0;
    tvn::tls_ptr_t slot;
    int v = 0;
    slot.set(&v);
    slot.set_cleanup([](void* p) {
        cleaned = p;
        ++calls;
    });
    slot.reset();
    // The first reset has emptied the slot, so the second finds no value to hand over and calls
    // stays at 1.
    slot.reset();
    EXPECT_EQ(cleaned, &v);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
