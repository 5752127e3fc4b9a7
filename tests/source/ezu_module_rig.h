// A test fixture over the effects agent's test module (plugins/ezuagent.so, which logs every
// call and answers what the test programs), for the nodes built on the agent's adapters.
// Skipped when the module was not built.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "os/byte_order.h"
#include "os/module.h"
#include "source/dynamic_loaders.h"
#include "source/global_context.h"
#include "tests/source/fake_plugins.h"

namespace miravon::test {

// IEZUProcessor's slots as the test module logs them.
constexpr int kEzuSetParam = 1;
constexpr int kEzuGetParam = 2;
constexpr int kEzuSetInputs = 5;

class ezu_module_rig : public testing::Test {
protected:
    void SetUp() override {
        folder() = MIRAVON_FAKE_PLUGINS;
        Corvane::SetTrustedModuleLoader(&Load);
        probe_ = os::module::load(folder() + "/ezuagent.so");
        if (probe_ == nullptr) GTEST_SKIP() << "the test module " << folder() << "/ezuagent.so is not built";
        ezu_ = static_cast<fake_ezu_state*>(probe_->symbol("fake_ezu"));
        ASSERT_NE(ezu_, nullptr);
        ezu_->program = {};
        ezu_->calls = 0;
    }
    void TearDown() override {
        if (ezu_ != nullptr) {
            EXPECT_EQ(ezu_->live_objects, 0) << "every object was destroyed";
        }
        Corvane::CGlobalContext::Instance().Uninit();
        Corvane::SetTrustedModuleLoader(nullptr);
    }

    // The number of logged calls of a slot and code.
    int Count(int slot, uint32_t code) const {
        int n = 0;
        for (int i = 0; i < ezu_->calls; ++i)
            n += ezu_->call[i].slot == slot && ezu_->call[i].code == code;
        return n;
    }
    // The n-th logged call of a slot and code; null when there is none.
    const fake_ezu_call* Nth(int slot, uint32_t code, int n) const {
        for (int i = 0; i < ezu_->calls; ++i)
            if (ezu_->call[i].slot == slot && ezu_->call[i].code == code && n-- == 0) return &ezu_->call[i];
        return nullptr;
    }
    static uint32_t Word(const fake_ezu_call* call, int word) {
        return os::load_le32(call->record + 4 * word);
    }

    std::unique_ptr<os::module> probe_;  // keeps the module's record readable
    fake_ezu_state* ezu_ = nullptr;

private:
    static std::string& folder() {
        static std::string path;
        return path;
    }
    static std::unique_ptr<os::module> Load(const char* fileName) {
        return os::module::load(folder() + "/" + fileName);
    }
};

}  // namespace miravon::test
