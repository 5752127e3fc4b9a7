// The program keeps the base library running for its whole life, so an engine's Init and
// Terminate only add and remove a user. The test programs do the same: otherwise the first
// engine to terminate would shut the library down under the tests that follow it.
#include <gtest/gtest.h>

#include "common/platform/util/thread_mgr.h"

namespace base_library_environment {

class base_library_environment final : public ::testing::Environment {
public:
    void SetUp() override { tvn::util_init(); }
    void TearDown() override { tvn::util_uninit(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(std::make_unique<base_library_environment>().release());

}  // namespace
