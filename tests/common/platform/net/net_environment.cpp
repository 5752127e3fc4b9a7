// The library is started once for the test program and torn down at its end, so that no
// managed thread (the timer thread among them) outlives the program's own objects.
#include <gtest/gtest.h>

#include "common/platform/util/thread_mgr.h"

namespace net_environment {

class library_environment final : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(tvn::util_init(), 0); }
    void TearDown() override { tvn::util_uninit(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new library_environment);

}  // namespace
