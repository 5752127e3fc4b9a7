// The filter nodes' command lists (run in order, then deleted) and their effect test.
#include <gtest/gtest.h>

#include <string>

#include "source/video_filter.h"

namespace {

using namespace Corvane;

// Notes its value when it runs and when it goes.
class noting_cmd final : public CVideoFilter::CBaseCmd {
public:
    noting_cmd(uint32_t value, std::string* log) : CBaseCmd(value), log_(log) {}
    ~noting_cmd() override { *log_ += "~" + std::to_string(GetValue()); }
    bool Execute() override {
        *log_ += "run" + std::to_string(GetValue());
        return GetValue() % 2 == 0;
    }

private:
    std::string* log_;
};

TEST(filter_commands, flushing_runs_every_command_in_order_then_deletes_them) {
    std::string log;
    CCmdList<CVideoFilter::ICmd> list;
    list.ReleaseAll();
    EXPECT_TRUE(list.IsEmpty()) << "an empty list stays empty";
    for (uint32_t v : {1u, 2u, 3u}) list.Append(new noting_cmd(v, &log));
    list.Append(nullptr);
    EXPECT_EQ(list.Size(), 3u) << "null is not queued";
    list.ReleaseAll();
    EXPECT_EQ(log, "run1run2run3~1~2~3") << "a failing command does not stop the others";
    EXPECT_TRUE(list.IsEmpty());

    log.clear();
    {
        CCmdList<CVideoFilter::ICmd> dropped;
        dropped.Append(new noting_cmd(4, &log));
        dropped.Append(new noting_cmd(5, &log));
    }
    EXPECT_EQ(log, "~4~5") << "a list that goes deletes its commands unrun";
}

TEST(filter_commands, any_switched_on_effect_counts) {
    EXPECT_FALSE(CVideoFilter::CFilterSettings{}.HasEffect());
    EXPECT_FALSE(CVideoFilter_EZU::CFilterSettings{}.HasEffect());
    for (int i = 0; i < 4; ++i) {
        CVideoFilter::CFilterSettings s;
        (i == 0 ? s.filter : s.effects[i - 1]) = 1;
        EXPECT_TRUE(s.HasEffect()) << i;
        CVideoFilter_EZU::CFilterSettings e;
        (i == 0 ? e.filter : e.effects[i - 1]) = 0x80000000u;
        EXPECT_TRUE(e.HasEffect()) << i;
    }
}

}  // namespace
