/*
 * Checks the registry helpers against a scratch configuration folder, so that reads and writes in
 * both hives stay away from the real user's settings. Each registry test builds its own
 * registry_values, which points XDG_CONFIG_HOME at the folder and then fills the keys the helpers
 * are asked for. The last test needs no registry and looks at the user token and impersonation
 * instead.
 */
#include "app/reg_helpers.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace reg_helpers_test {

constexpr const char* kKey = "Software\\Vexo\\Sharing";

// A scratch configuration folder with a few values of every kind in both hives.
struct registry_values {
    // The members declared below are initialised before this body runs, so the keys are already
    // created in the scratch folder.
    registry_values() {
        os::registry_key key;
        EXPECT_EQ(key.open(os::reg_root::current_user, kKey, true), 0);
        EXPECT_EQ(key.write_dword("RhqEnable", 5), 0);
        EXPECT_EQ(key.write_text("Name", "abc"), 0);
        const uint8_t expand[] = {'x', 0};
        EXPECT_EQ(key.write_value("Path", os::reg_type::expand_text, expand, sizeof expand), 0);
        EXPECT_EQ(key.write_value("Empty", os::reg_type::text, nullptr, 0), 0);
        // Three bytes with no closing NUL: stored without complaint, but refused when read as
        // text.
        const uint8_t unterminated[] = {'a', 'b', 'c'};
        EXPECT_EQ(key.write_value("Unterminated", os::reg_type::text, unterminated, sizeof unterminated), 0);
        const uint8_t inner_nul[] = {'a', 0, 'b', 0};
        EXPECT_EQ(key.write_value("InnerNul", os::reg_type::text, inner_nul, sizeof inner_nul), 0);
        // The same bytes as InnerNul under a binary type, so a refusal can be tied to the type as
        // well as to the content.
        EXPECT_EQ(key.write_binary("Blob", inner_nul, sizeof inner_nul), 0);
        os::registry_key machine;
        EXPECT_EQ(machine.open(os::reg_root::local_machine, kKey, true), 0);
        EXPECT_EQ(machine.write_dword("RhqEnable", 9), 0);
    }
    // Must stay declared before xdg, whose initialiser uses its path; destruction runs the other
    // way, so the folder outlives the variable that names it.
    miravon::test::temp_dir config;
    miravon::test::scoped_env xdg{"XDG_CONFIG_HOME", config.path()};
};

// Result 13 marks a value that exists with another type, and 2 a missing key or value. The second
// case shows that key and value names match without regard to case.
TEST(registry_helpers, dwords_are_read_only_as_dwords) {
    registry_values r;
    const struct {
        const char* key;
        const char* name;
        bool ok;
        int result;
        uint32_t value;
    } cases[] = {
        {kKey, "RhqEnable", true, 0, 5}, {"software\\VEXO\\sharing", "rhqenable", true, 0, 5},
        {kKey, "Name", false, 13, 0},    {kKey, "Blob", false, 13, 0},
        {kKey, "Missing", false, 2, 0},  {"Software\\Vexo\\Missing", "RhqEnable", false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        uint32_t value = 0;
        int result = -1;
        EXPECT_EQ(read_user_dword(c.key, c.name, &value, &result), c.ok);
        EXPECT_EQ(result, c.result);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    uint32_t machine = 0;
    EXPECT_TRUE(read_machine_dword(kKey, "RhqEnable", &machine));
    EXPECT_EQ(machine, 9u) << "the machine hive is another file";
    // The value exists, so the failure comes from the null destination alone.
    EXPECT_FALSE(read_user_dword(kKey, "RhqEnable", nullptr));
}

// An empty value of zero bytes still counts as text, while InnerNul fails although its last byte
// is a NUL, because another one comes earlier.
TEST(registry_helpers, texts_must_end_with_their_nul) {
    registry_values r;
    const struct {
        const char* name;
        bool ok;
        int result;
        const char* text;
    } cases[] = {
        {"Name", true, 0, "abc"},        {"Path", true, 0, "x"},      {"Empty", true, 0, ""},
        {"Unterminated", false, 13, ""}, {"InnerNul", false, 13, ""}, {"RhqEnable", false, 13, ""},
        {"Blob", false, 13, ""},         {"Missing", false, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A preset text shows that a failed read leaves the caller's string alone.
        std::string text = "unchanged";
        int result = -1;
        EXPECT_EQ(read_text(os::reg_root::current_user, kKey, c.name, &text, &result), c.ok);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(text, c.ok ? c.text : "unchanged");
    }
}

TEST(registry_helpers, writes_go_to_existing_keys_of_the_processs_own_user) {
    registry_values r;
    EXPECT_TRUE(write_user_dword(kKey, "Counter", 7));
    uint32_t value = 0;
    EXPECT_TRUE(read_dword(os::reg_root::current_user, kKey, "Counter", &value));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(write_user_dword(kKey, "Name", 1)) << "a write replaces a value of another type";
    EXPECT_TRUE(read_user_dword(kKey, "Name", &value));
    EXPECT_EQ(value, 1u);

    int result = -1;
    EXPECT_FALSE(write_user_dword("Software\\Vexo\\Missing", "Counter", 1, &result))
        << "keys are not created";
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(write_machine_dword(kKey, "Counter", 3));
    EXPECT_TRUE(read_machine_dword(kKey, "Counter", &value));
    EXPECT_EQ(value, 3u);
    // Both hives now hold a Counter, 7 for the user and 3 for the machine, so a write to the wrong
    // one would show here.
    EXPECT_TRUE(read_user_dword(kKey, "Counter", &value));
    EXPECT_EQ(value, 7u) << "the user's value is untouched";
}

TEST(user_token, the_process_already_runs_as_the_interactive_user) {
    const auto token = get_interactive_user_token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->uid, getuid());
    impersonation_guard guard;
    // False here means that no switch of user took place, not that the token could not be found;
    // the guard stays idle, and a null guard gets the same answer.
    EXPECT_FALSE(impersonate_interactive_user(&guard));
    EXPECT_FALSE(guard.impersonating());
    EXPECT_FALSE(impersonate_interactive_user(nullptr));
}

}  // namespace
