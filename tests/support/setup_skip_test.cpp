// The rule of setup_skip.h and its script twins: a missing tool that scripts/setup installs
// skips a test, and fails it where CI is set.
#include "support/setup_skip.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace setup_skip_test {

class scoped_ci {
public:
    explicit scoped_ci(const char* value) {
        if (const char* old = std::getenv("CI")) {
            old_ = old;
            had_ = true;
        }
        if (value)
            ::setenv("CI", value, 1);
        else
            ::unsetenv("CI");
    }
    ~scoped_ci() {
        if (had_)
            ::setenv("CI", old_.c_str(), 1);
        else
            ::unsetenv("CI");
    }

private:
    std::string old_;
    bool had_ = false;
};

void skip_for_a_missing_tool() {
    MIRAVON_SKIP_NOT_INSTALLED("a tool");
}

TEST(setup_skip, fails_where_ci_is_set) {
    scoped_ci ci("true");
    EXPECT_FATAL_FAILURE(skip_for_a_missing_tool(), "a tool is missing, though scripts/setup installs it");
}

// The exit status of a command run by the shell, -1 when it did not end normally.
int exit_status(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(setup_skip, scripts_exit_77_or_1_where_ci_is_set) {
    const std::string support = MIRAVON_SOURCE_DIR "/tests/support";
    struct script_case {
        const char* name;
        std::string command;  // ends through the helper, for "a tool"
    };
    const script_case cases[] = {
        {"shell", "sh -c '. " + support + "/setup_skip.sh; not_installed \"a tool\"'"},
        {"python", "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" + support +
                       "\"); from setup_skip import not_installed; not_installed(\"a tool\")'"},
        {"node", "node -e 'require(\"" + support + "/setup_skip.js\").notInstalled(\"a tool\")'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "node" && exit_status("command -v node >/dev/null") != 0)
            MIRAVON_SKIP_NOT_INSTALLED("node");
        {
            scoped_ci ci(nullptr);
            EXPECT_EQ(exit_status(c.command + " >/dev/null"), 77);
        }
        {
            scoped_ci ci("1");
            EXPECT_EQ(exit_status(c.command + " >/dev/null"), 1);
        }
        scoped_ci ci("");
        EXPECT_EQ(exit_status(c.command + " >/dev/null"), 77) << "an empty CI is no CI";
    }
}

}  // namespace
