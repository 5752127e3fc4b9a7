/*
 * Checks how tvn::queriable_ptr counts references on an object it knows just through its sink
 * interface, and what the sink interface does by default. A small counted sink reports its own
 * destruction through an int of the test, so object lifetime can be checked after the object is
 * gone.
 */
#include "common/platform/net/async_socket.h"

#include <gtest/gtest.h>

#include "common/platform/net/queriable_ptr.h"
#include "common/platform/util/msg_test_support.h"

namespace async_socket_test {

// A sink whose interface is not the counted part of the object, as in the socket classes.
class counted_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    explicit counted_sink(int* destroyed) : destroyed_(destroyed) {}
    ~counted_sink() override { ++*destroyed_; }
    // Passes the interface's query on to the counted base, so a holder of the bare interface can
    // still reach the part that keeps the count.
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    int on_data_indicate(tvn::msg_db_t*, tvn::async_socket_it*, tvn::socket_ctx_t*) override { return 0; }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}

private:
    // Points at a counter owned by the test, which must outlive the sink because the destructor
    // writes to it.
    int* destroyed_;
};

TEST(queriable_ptr, holds_one_reference_through_the_objects_counted_part) {
    int destroyed = 0;
    auto* a = new counted_sink(&destroyed);
    auto* b = new counted_sink(&destroyed);
    {
        tvn::queriable_ptr<tvn::async_socket_sink_it> p(a);
        EXPECT_EQ(a->count(), 1);
        tvn::queriable_ptr<tvn::async_socket_sink_it> q(p);
        EXPECT_EQ(a->count(), 2);
        q = a;  // the same pointer changes nothing
        EXPECT_EQ(a->count(), 2);
        // Reassigning moves one reference: a drops from 2 to 1 and b rises to 1. Nothing is
        // destroyed yet, since p still holds a.
        q = b;
        EXPECT_EQ(a->count(), 1);
        EXPECT_EQ(b->count(), 1);
        p.reset();
        EXPECT_EQ(destroyed, 1);  // a went with its last reference
        EXPECT_FALSE(p);
        EXPECT_EQ(q.get(), b);
    }
    // Leaving the block ended q, the last holder of b, so the counter goes from 1 to 2.
    EXPECT_EQ(destroyed, 2);
}

TEST(async_socket_sink, the_default_error_handler_logs_a_warning_with_its_fields) {
    int destroyed = 0;
    tvn::ref_auto_ptr<counted_sink> sink(new counted_sink(&destroyed));
    sink->on_error(10054, 7, nullptr);
    const std::string log = msg_test::log_contents();
    EXPECT_NE(log.find("WARNING\tasync_socket_sink_it::on_error, sys_err = 10054, user_err = 7, socket = "
                       "0x0000000000000000"),
              std::string::npos)
        << log;
    // The sink overrides neither get_opt nor is_ready, so these are the interface's default
    // answers.
    EXPECT_EQ(sink->get_opt(1, nullptr), 0);
    EXPECT_TRUE(sink->is_ready());
}

}  // namespace
