#include "common/platform/util/singleton_life.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_calls;
void f() {
    g_calls += 'f';
}
void g() {
    g_calls += 'g';
}
void h() {
    g_calls += 'h';
}
void late() {
    g_calls += 'l';
}
// Registers another function while the run goes on: it runs in the same run.
void adds_late() {
    g_calls += 'a';
    tvn::singleton_life_t::add(&late);
}
// A clean-up that removes itself first, as every singleton's clean-up does.
void removes_itself() {
    tvn::singleton_life_t::remove(&removes_itself);
    g_calls += 'r';
}

TEST(singleton_life, runs_newest_first_each_once) {
    struct run_case {
        const char* name;
        std::vector<tvn::singleton_life_t::cleanup_fn> added;
        std::vector<tvn::singleton_life_t::cleanup_fn> removed;
        const char* expect;
    };
    const run_case cases[] = {
        {"reverse order", {&f, &g, &h}, {}, "hgf"},
        {"duplicate registers once", {&f, &f, &g}, {}, "gf"},
        {"removed is not called", {&f, &g, &h}, {&g, &late}, "hf"},
        {"added during the run", {&f, &adds_late}, {}, "alf"},
        {"self-removing clean-up", {&removes_itself, &g}, {}, "gr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        for (auto fn : c.added)
            tvn::singleton_life_t::add(fn);
        for (auto fn : c.removed)
            tvn::singleton_life_t::remove(fn);
        tvn::singleton_life_t::run_all();
        EXPECT_EQ(g_calls, c.expect);
        EXPECT_EQ(tvn::singleton_life_t::count(), 0u);
    }
}

TEST(singleton_life, count_reports_registered_functions) {
    tvn::singleton_life_t::add(&f);
    tvn::singleton_life_t::add(&g);
    tvn::singleton_life_t::add(&f);
    EXPECT_EQ(tvn::singleton_life_t::count(), 2u);
    tvn::singleton_life_t::remove(&f);
    EXPECT_EQ(tvn::singleton_life_t::count(), 1u);
    tvn::singleton_life_t::run_all();
}

}  // namespace
