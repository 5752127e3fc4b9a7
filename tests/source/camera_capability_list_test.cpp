// The camera capability table over descriptions that Python's XML writer made
// (tests/peers/source/camera_list_fixtures.py): which descriptions it takes, which element
// wins, the list text's items and fields, and loads racing queries.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "source/camera_capability_list.h"
#include "support/temp_dir.h"

namespace camera_capability_list_test {

using namespace Corvane;
using Entry = CCameraCapabilityList::Entry;

// Descriptions are read from the source tree through MIRAVON_SOURCE_DIR, so the tests do not
// depend on the working directory. The name is given without folder or extension.
std::string Fixture(const char* name) {
    return miravon::test::read_file(std::string(MIRAVON_SOURCE_DIR) + "/tests/source/camera_lists/" + name + ".xml");
}

// The four answers for one camera: preset, intelligent framing, people count, whiteboard.
std::string Answers(uint32_t first, uint32_t second) {
    // The table is one instance shared by the whole process, so a description loaded by one test
    // is still there in the next. Each test that queries it therefore loads its own first.
    CCameraCapabilityList& list = CCameraCapabilityList::Instance();
    std::string out;
    out += list.SupportsPreset(first, second) ? 'P' : '-';
    out += list.SupportsIntelligentVexo(first, second) ? 'V' : '-';
    out += list.SupportsPeopleCount(first, second) ? 'C' : '-';
    out += list.SupportsWhiteboard(first, second) ? 'W' : '-';
    return out;
}

TEST(camera_capability_list, loads_our_descriptions_and_answers_per_feature) {
    CCameraCapabilityList& list = CCameraCapabilityList::Instance();
    const std::string all = Fixture("all_four");
    ASSERT_FALSE(all.empty());
    const struct {
        const char* name;
        std::string text;  // loaded after all_four
        uint32_t first, second;
        const char* answers;
    } cases[] = {
        {"all four, a known camera", all, 0x1A2B, 0x3C4D, "P-C-"},
        {"all four, any first with 1234", all, 0x9999, 0x1234, "-VC-"},
        {"all four, another camera", all, 0x1A2B, 0x3C4E, "--C-"},
        {"all four, a hexadecimal with blanks and a field without digits", all, 0x1A2B, 0, "--CW"},
        {"version 0 changes nothing", Fixture("version_0"), 0x1A2B, 0x3C4D, "P-C-"},
        {"no version changes nothing", Fixture("no_version"), 0x1A2B, 0x3C4D, "P-C-"},
        {"another protocol name changes nothing", Fixture("wrong_name"), 0x1A2B, 0x3C4D, "P-C-"},
        {"a parse error changes nothing", "<config><protocol name=\"corvane description\" ver=\"1\">", 0x1A2B,
         0x3C4D, "P-C-"},
        {"only the preset named", Fixture("only_preset"), 0x1A2B, 0x3C4D, "P---"},
        {"the second element wins", Fixture("second_wins"), 0x3333, 0x4444, "-V--"},
        {"the first element lost", Fixture("second_wins"), 0x1111, 0x2222, "----"},
        {"an empty list", Fixture("empty_list"), 0x1A2B, 0x3C4D, "----"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading all_four first gives each row the same known table. A refused description then
        // shows as all_four's answers (P-C- for 1A2B:3C4D), while an accepted one replaces the
        // whole table: only_preset gives P---, with all_four's people count gone.
        list.Load(all.c_str());
        list.Load(c.text.c_str());
        EXPECT_EQ(Answers(c.first, c.second), c.answers);
    }
    list.Load(Fixture("all_four").c_str());
    EXPECT_EQ(Answers(0, 0), "--C-") << "any first and any second match everything";
}

// An item counts only with exactly one colon: in "abc:1;2;3:4:5;*:*" both "2" and "3:4:5" are
// dropped. Fields are hexadecimal with an optional 0x, end at the first other character ("12g4" is
// 0x12), give 0 without digits, and stop at 0xFFFFFFFF when too long. A lone ":" is still an
// entry, 0 and 0.
TEST(camera_capability_list, list_text_items_and_fields) {
    const struct {
        const char* text;
        std::vector<Entry> want;
    } cases[] = {
        {"abc:1;2;3:4:5;*:*", {{true, 0xABC, true, 1}, {false, 0, false, 0}}},
        {"46d:85e;*:1234", {{true, 0x46D, true, 0x85E}, {false, 0, true, 0x1234}}},
        {" 0x1A2B:zz", {{true, 0x1A2B, true, 0}}},
        {"12g4:0X", {{true, 0x12, true, 0}}},
        {";;:;", {{true, 0, true, 0}}},
        {"123456789:1", {{true, 0xFFFFFFFFu, true, 1}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CCameraCapabilityList::List got;
        CCameraCapabilityList::ParseList(c.text, &got);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // A field of "*" must leave its flag false and its value 0, so the values are compared
            // even where the flag says they do not matter.
            EXPECT_EQ(got[i].hasFirst, c.want[i].hasFirst) << i;
            EXPECT_EQ(got[i].first, c.want[i].first) << i;
            EXPECT_EQ(got[i].hasSecond, c.want[i].hasSecond) << i;
            EXPECT_EQ(got[i].second, c.want[i].second) << i;
        }
    }
}

TEST(camera_capability_list, loads_and_queries_from_two_threads) {
    CCameraCapabilityList& list = CCameraCapabilityList::Instance();
    const std::string a = Fixture("all_four"), b = Fixture("only_preset");
    // The table must list the camera before the thread starts, or early queries could miss it and
    // lower the count.
    list.Load(b.c_str());
    std::thread loader([&] {
        for (int i = 0; i < 200; ++i) list.Load((i % 2 ? a : b).c_str());
    });
    int seen = 0;
    // Both descriptions give this camera the preset, so a single miss would mean that a query saw
    // a table half replaced or emptied during a load.
    for (int i = 0; i < 200; ++i) seen += list.SupportsPreset(0x1A2B, 0x3C4D) ? 1 : 0;
    loader.join();
    EXPECT_EQ(seen, 200) << "both descriptions list the camera";
    // The last round is i = 199, which is odd and loads all_four. The people count in the answer
    // tells it from only_preset.
    EXPECT_EQ(Answers(0x1A2B, 0x3C4D), "P-C-") << "the last load stands";
}

}  // namespace
