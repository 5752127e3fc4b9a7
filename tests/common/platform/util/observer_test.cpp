// The observer list gives back the references of the observers still registered.
#include <gtest/gtest.h>

#include "common/platform/util/observer.h"

namespace {

struct counted : tvn::ref_count_t<tvn::null_lock> {};

// Fills the list the way registration does: one reference per entry.
struct filled_holder : tvn::observer_holder_t {
    void add(counted* o) {
        o->add_ref();
        observers_.push_back({nullptr, o, 0, "AUTH_SET", nullptr});
    }
};

TEST(observer_holder, destruction_releases_the_registered_observers) {
    tvn::ref_auto_ptr<counted> a(new counted), b(new counted);
    {
        filled_holder holder;
        holder.add(a);
        holder.add(b);
        holder.add(a);
        EXPECT_EQ(a->count(), 3);
        EXPECT_EQ(b->count(), 2);
    }
    EXPECT_EQ(a->count(), 1);
    EXPECT_EQ(b->count(), 1);
}

}  // namespace
