// The per-user registry store: typed values, the file it keeps and its permissions, and
// writers in several processes.
#include "os/registry.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace registry_test {

using os::reg_result::access_denied;
using os::reg_result::bad_argument;
using os::reg_result::invalid_data;
using os::reg_result::not_found;
using os::reg_result::ok;

// Each test runs in a config folder of its own (the real user's is never touched).
class registry : public ::testing::Test {
protected:
    // The path follows from XDG_CONFIG_HOME, which xdg_ points at home_'s config folder. Each hive
    // has a file of its own below miravon/registry.
    std::string file(const char* hive = "HKEY_CURRENT_USER.reg") const {
        return home_.path() + "/config/miravon/registry/" + hive;
    }
    std::string contents(const char* hive = "HKEY_CURRENT_USER.reg") const {
        return miravon::test::read_file(file(hive));
    }

    // home_ must be declared before xdg_, because members are initialised in that order and xdg_
    // is built from home_.path().
    miravon::test::temp_dir home_;
    miravon::test::scoped_env xdg_{"XDG_CONFIG_HOME", home_.path() + "/config"};
};

// One key object is opened again and again here, so a failed open must leave it closed and a later
// one must still work on it.
TEST_F(registry, keys_exist_once_created) {
    os::registry_key key;
    bool created = true;
    EXPECT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Sharing", false, &created), not_found);
    EXPECT_FALSE(key.is_open());
    ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Sharing", true, &created), ok);
    EXPECT_TRUE(created);
    ASSERT_EQ(key.open(os::reg_root::current_user, "software\\VEXO\\sharing", true, &created), ok);
    EXPECT_FALSE(created) << "key names ignore case";
    // Only the three-part path was created, yet its two-part parent can be opened without the
    // create flag.
    EXPECT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo", false), ok) << "parents exist";
    EXPECT_EQ(key.open(os::reg_root::local_machine, "Software\\Vexo", false), not_found) << "hives are apart";
    // A leading, trailing or doubled backslash would make an empty name in the path. A line break
    // would split the header line that names the key in the file.
    for (const char* bad : {"\\Software", "Software\\", "Software\\\\Vexo", "Soft\nware"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(key.open(os::reg_root::current_user, bad, true), bad_argument);
    }
}

// Values are written through one key object and read through another. Type and form are checked on
// reading: write_value takes malformed bytes under any of the types tried here, and the typed
// reads then answer invalid_data.
TEST_F(registry, typed_values_round_trip_and_refuse_other_types) {
    os::registry_key key;
    ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Chat", true), ok);
    ASSERT_EQ(key.write_dword("RhqEnable", 0xdeadbeef), ok);
    // Quotes and backslashes have a meaning of their own in the stored text, so they come back
    // intact only if they are escaped on writing and unescaped on reading.
    ASSERT_EQ(key.write_text("Language", "zh-CN \"quoted\" \\ back\xc3\xa9"), ok);
    ASSERT_EQ(key.write_text("Empty", ""), ok);
    const uint8_t blob[] = {0, 1, 0xfe, 0xff};
    ASSERT_EQ(key.write_binary("Blob", blob, sizeof(blob)), ok);
    const uint8_t no_nul[] = {'a', 'b'};
    // Stored text is expected to end in a NUL, and these two bytes have none. The write succeeds
    // all the same, and read_text refuses the value later.
    ASSERT_EQ(key.write_value("NoNul", os::reg_type::text, no_nul, sizeof(no_nul)), ok);
    const uint8_t inner_nul[] = {'a', 0, 'b', 0};
    ASSERT_EQ(key.write_value("InnerNul", os::reg_type::expand_text, inner_nul, sizeof(inner_nul)), ok);
    const uint8_t short_dword[] = {1, 2};
    ASSERT_EQ(key.write_value("Short", os::reg_type::dword, short_dword, sizeof(short_dword)), ok);

    // A new key object reads the file anew, as another process would.
    os::registry_key again;
    ASSERT_EQ(again.open(os::reg_root::current_user, "Software\\Vexo\\Chat", false), ok);
    uint32_t d = 0;
    std::string t;
    std::vector<uint8_t> b;
    // Value names ignore case, as key names do: this was written as "RhqEnable".
    EXPECT_EQ(again.read_dword("rhqenable", &d), ok);
    EXPECT_EQ(d, 0xdeadbeefu);
    EXPECT_EQ(again.read_text("Language", &t), ok);
    EXPECT_EQ(t, "zh-CN \"quoted\" \\ back\xc3\xa9");
    EXPECT_EQ(again.read_text("Empty", &t), ok);
    EXPECT_EQ(t, "");
    EXPECT_EQ(again.read_binary("Blob", &b), ok);
    EXPECT_EQ(b, std::vector<uint8_t>(blob, blob + 4));

    // One read that must fail. The lambdas capture nothing, so they convert to this plain function
    // pointer; each reads into a local of the right type and returns only the result code.
    struct refusal {
        const char* name;
        int (*read)(const os::registry_key&);
        int expect;
    };
    const refusal kCases[] = {
        {"text read as DWORD",
         [](const os::registry_key& k) {
             uint32_t v;
             return k.read_dword("Language", &v);
         },
         invalid_data},
        {"DWORD read as text",
         [](const os::registry_key& k) {
             std::string v;
             return k.read_text("RhqEnable", &v);
         },
         invalid_data},
        {"binary read as text",
         [](const os::registry_key& k) {
             std::string v;
             return k.read_text("Blob", &v);
         },
         invalid_data},
        {"text read as binary",
         [](const os::registry_key& k) {
             std::vector<uint8_t> v;
             return k.read_binary("Language", &v);
         },
         invalid_data},
        {"text without its NUL",
         [](const os::registry_key& k) {
             std::string v;
             return k.read_text("NoNul", &v);
         },
         invalid_data},
        {"text with a NUL inside",
         [](const os::registry_key& k) {
             std::string v;
             return k.read_text("InnerNul", &v);
         },
         invalid_data},
        {"DWORD of two bytes",
         [](const os::registry_key& k) {
             uint32_t v;
             return k.read_dword("Short", &v);
         },
         invalid_data},
        {"missing value",
         [](const os::registry_key& k) {
             uint32_t v;
             return k.read_dword("Nothing", &v);
         },
         not_found},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(again), c.expect);
    }

    EXPECT_EQ(again.delete_value("Blob"), ok);
    EXPECT_EQ(again.read_binary("Blob", &b), not_found);
    // Deleting a value that is already gone is reported, unlike a delete that finds it.
    EXPECT_EQ(again.delete_value("Blob"), not_found);
    // The explicit length 3 keeps the NUL and the 'b' in the string. write_text refuses such text
    // at once, where write_value let the same kind of bytes through.
    EXPECT_EQ(again.write_text("Bad", std::string("a\0b", 3)), bad_argument);
}

TEST_F(registry, the_store_is_private_to_the_user) {
    os::registry_key key;
    ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Sharing", true), ok);
    const uint8_t seed[32] = {7};
    ASSERT_EQ(key.write_binary("sk", seed, sizeof(seed)), ok);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    // The mask leaves the permission bits alone, since st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(os::registry_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Loosened by someone else: the next access tightens folder and file again.
    chmod(os::registry_folder().c_str(), 0755);
    chmod(file().c_str(), 0644);
    std::vector<uint8_t> back;
    // This plain read is the access that has to restore both modes; nothing is written between the
    // chmod calls and the checks.
    ASSERT_EQ(key.read_binary("sk", &back), ok);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(os::registry_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A hive that is a link to somewhere else is not followed.
    std::filesystem::remove(file());
    { std::ofstream(home_.path() + "/elsewhere") << "[Software\\Vexo\\Sharing]\n"; }
    // The target names the same key but has no "sk", so following the link would end in not_found.
    // Only a refusal of the link itself gives access_denied.
    std::filesystem::create_symlink(home_.path() + "/elsewhere", file());
    EXPECT_EQ(key.read_binary("sk", &back), access_denied);
}

TEST_F(registry, the_file_reads_as_text_and_a_malformed_one_is_refused_untouched) {
    os::registry_key key;
    ASSERT_EQ(key.open(os::reg_root::local_machine, "Software\\Vexo", true), ok);
    ASSERT_EQ(key.write_dword("Level", 10), ok);
    ASSERT_EQ(key.write_text("Name", "Vexo"), ok);
    const std::string text = contents("HKEY_LOCAL_MACHINE.reg");
    // A DWORD is stored as eight lower-case hex digits, so 10 becomes 0000000a. Key and values
    // must stand on consecutive lines.
    EXPECT_NE(text.find("[Software\\Vexo]\n\"Level\"=dword:0000000a\n\"Name\"=\"Vexo\"\n"), std::string::npos)
        << text;

    // Two digits where eight are required make the file malformed, although the number could be
    // guessed.
    const std::string broken = "[Software\\Vexo]\n\"Level\"=dword:12\n";
    { std::ofstream(file("HKEY_LOCAL_MACHINE.reg")) << broken; }
    uint32_t v = 0;
    EXPECT_EQ(key.read_dword("Level", &v), invalid_data);
    // A write has to read the file first and fail there. Rewriting a file that was only partly
    // understood would lose the rest, which the byte comparison below would show.
    EXPECT_EQ(key.write_dword("Level", 11), invalid_data);
    EXPECT_EQ(contents("HKEY_LOCAL_MACHINE.reg"), broken);
}

// All values of a hive share one file, so two writers that read it at the same time and then each
// replaced it would lose one of the changes. Four writers with 25 values each must leave all 100.
TEST_F(registry, writers_in_several_processes_lose_nothing) {
    constexpr int kWriters = 4, kValues = 25;
    os::registry_key key;
    // The key is created before the fork because the children open it without the create flag.
    ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Load", true), ok);
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            os::registry_key k;
            int failures = k.open(os::reg_root::current_user, "Software\\Vexo\\Load", false) != ok;
            for (int i = 0; i < kValues; ++i) {
                failures +=
                    k.write_dword("w" + std::to_string(w) + "_" + std::to_string(i), w * 1000 + i) != ok;
            }
            // _exit ends the child without running destructors or exit handlers, so its copies of
            // the fixture and the test framework do no clean-up that belongs to the parent.
            _exit(failures == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal also counts as a failure, because WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            uint32_t v = 0;
            ASSERT_EQ(key.read_dword("w" + std::to_string(w) + "_" + std::to_string(i), &v), ok)
                << w << " " << i;
            // Writer and index are both in the number, for example 2007 in "w2_7", so a value
            // stored under another's name is noticed.
            EXPECT_EQ(v, static_cast<uint32_t>(w * 1000 + i));
        }
    }
}

}  // namespace
