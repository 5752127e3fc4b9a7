/*
 * Checks the crash reporter in this process, through install, uninstall and manual reports, and in
 * a spawned child that really dies by a signal. Each case gets a scratch configuration folder, so
 * the reporter writes under its Vexo/logs and the checks read back what is there. Signal handlers
 * belong to the whole process, so an installed reporter has to be uninstalled before the next case
 * compares handlers. Fatal signals are left to the child, since they would end the test run
 * itself.
 */
#include "app/crash_report.h"
#include "os/crash.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace crash_report_test {

using miravon::test::read_file;
using miravon::test::scoped_env;
using miravon::test::temp_dir;
using miravon::test::write_file;

// The handler now in place for a signal.
void* handler_of(int sig) {
    struct sigaction now {};
    // A null new action makes this a pure query: the handler stays as it is.
    sigaction(sig, nullptr, &now);
    // SA_SIGINFO tells which of the two members is valid; they may share storage, so the other one
    // must not be read.
    return (now.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(now.sa_sigaction)
                                       : reinterpret_cast<void*>(now.sa_handler);
}

// Looks only at the top level, in no particular order. A missing folder gives an empty list,
// because the error_code form of the iterator starts at the end instead of throwing.
std::vector<std::string> report_folders(const std::string& logs) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
        if (e.is_directory() && e.path().filename().string().rfind("crash-", 0) == 0)
            found.push_back(e.path());
    return found;
}

// A user whose configuration folder is a scratch one.
struct scratch_user {
    scratch_user() : env("XDG_CONFIG_HOME", home.path()) {}
    // Runs before the members are destroyed, so the reporter is taken down while its folder and
    // the environment variable are still there, even when an ASSERT leaves the test early.
    ~scratch_user() { crash_report_uninstall(); }
    // Has to be called before crash_report_install() for the settings to count in that install.
    void settings(const std::string& content) {
        std::filesystem::create_directories(home / "Vexo/data");
        write_file(home / "Vexo/data/Vexoapp.ini", content);
    }
    std::string logs() const { return home / "Vexo/logs"; }
    // Declared before env: the folder must exist when env takes its path, and it is destroyed
    // after env.
    temp_dir home;
    scoped_env env;
};

// Each row installs under its own settings and must leave the process as it found it. In the
// 7-character row "yes please" is cut to "yes ple", which is not "yes", so reporting stays on.
TEST(crash_report, the_opt_out_key_switches_reporting_off) {
    const struct {
        const char* name;
        const char* settings;  // null: no settings file
        bool expect_installed;
    } cases[] = {
        {"no settings file", nullptr, true},
        {"yes", "[VexoChat]\ncom.vexo.test.disable_crash_handler=yes\n", false},
        {"YES in any case", "[VexoChat]\ncom.vexo.test.disable_crash_handler=YES\n", false},
        {"only 7 characters are read", "[VexoChat]\ncom.vexo.test.disable_crash_handler=yes please\n", true},
        {"no", "[VexoChat]\ncom.vexo.test.disable_crash_handler=no\n", true},
        {"another section", "[AS]\ncom.vexo.test.disable_crash_handler=yes\n", true},
    };
    // Taken once, before the first install, so that a handler left behind by one row also fails
    // the rows after it. It need not be the default handler: a sanitizer may have set its own.
    const void* before = handler_of(SIGSEGV);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_user user;
        if (c.settings != nullptr) user.settings(c.settings);
        EXPECT_EQ(crash_report_install(), c.expect_installed);
        EXPECT_EQ(crash_report_installed(), c.expect_installed);
        EXPECT_EQ(os::crash_installed(), c.expect_installed);
        EXPECT_EQ(handler_of(SIGSEGV) != before, c.expect_installed);
        // The folder is required only where the reporter is on; a switched-off row passes whether
        // or not it exists.
        EXPECT_TRUE(std::filesystem::is_directory(user.logs()) || !c.expect_installed);
        // Called here, ahead of the destructor's own call, so that the restored handler can be
        // checked while the row is still traced.
        crash_report_uninstall();
        EXPECT_FALSE(crash_report_installed());
        EXPECT_EQ(handler_of(SIGSEGV), before) << "uninstall restores the previous handler";
    }
}

// Drops the capabilities that let root write anywhere, so that permission bits hold.
bool drop_file_override() {
    // Version 3 of this interface carries 64 capability bits in two 32-bit records, hence the
    // array of two; pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // The quotient picks the record and the remainder the bit: CAP_FOWNER is 3, so record 0, bit
    // 3. The permitted bit goes as well as the effective one, so the capability cannot be raised
    // again.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(crash_report, a_logs_folder_that_cannot_be_written_switches_reporting_off) {
    {
        SCOPED_TRACE("logs is a file");
        scratch_user user;
        std::filesystem::create_directories(user.home / "Vexo");
        // A plain file takes the name the folder needs, so the folder can be neither created nor
        // used, whatever the user's rights.
        write_file(user.logs(), "not a folder");
        EXPECT_FALSE(crash_report_install());
        EXPECT_FALSE(os::crash_installed());
    }
    {
        SCOPED_TRACE("read-only folder");
        scratch_user user;
        std::filesystem::create_directories(user.logs());
        // Read and search remain for the owner, but no new entry can be made inside.
        chmod(user.logs().c_str(), 0500);
        // In a child process, so that dropping root's overrides touches no other test.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it runs no destructors and no test teardown;
        // otherwise it would delete the scratch folder the parent still uses.
        if (child == 0) {
            if (geteuid() == 0 && !drop_file_override()) _exit(2);
            _exit(crash_report_install() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: installed anyway; 2: could not drop root's overrides";
        chmod(user.logs().c_str(), 0700);
        // Refusing is not enough: the failed install must not have left a report folder either.
        EXPECT_TRUE(report_folders(user.logs()).empty());
    }
}

TEST(crash_report, a_manual_report_carries_the_install_record_and_the_files) {
    scratch_user user;
    ASSERT_TRUE(crash_report_install());
    const std::string attached = user.home / "process.log";
    write_file(attached, "line one\nline two\n");
    // Starts from an empty list, so that the copies looked for below come from the registrations
    // that follow.
    os::crash_clear_files();
    EXPECT_EQ(add_log_to_crash_report(attached, "process-copy.log"), 0);
    // The odd name is accepted, not refused; the copy then goes by the source's own name,
    // process.log, as checked further down.
    EXPECT_EQ(add_log_to_crash_report(attached, "../escape.log"), 0) << "a name that is no plain name";
    EXPECT_EQ(add_log_to_crash_report("", "empty.log"), -1);
    ASSERT_EQ(crash_report_manual(true, 7), 0);

    const std::vector<std::string> folders = report_folders(user.logs());
    // An ASSERT, because folders[0] is read right after.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(os::crash_last_report_folder(), folders[0]);
    const std::string report = read_file(folders[0] + "/report.txt");
    for (const char* line :
         {"Miravon error report (manual)\n", "application: Vexoapp\n",
          "subject: Vexoapp Video Meeting 0.9.2 Error Report\n", "flags: 0x1807fff\n",
          "minidump type: 924533\n", "signal: none\n", "request: code 14, no flag 0, value 7\n",
          "backtrace:\n", "memory map:\n", "attached files:\n"}) {
        // Every entry ends in its newline, so a longer value does not pass: "value 7" would also
        // be found in "value 70".
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    }
    EXPECT_NE(report.find("report folder: " + user.logs() + "\n"), std::string::npos);
    EXPECT_NE(report.find("process: " + std::to_string(getpid()) + "\n"), std::string::npos);
    EXPECT_EQ(read_file(folders[0] + "/process-copy.log"), "line one\nline two\n");
    EXPECT_EQ(read_file(folders[0] + "/process.log"), "line one\nline two\n")
        << "the file's own name instead";
    // From inside the report folder, "../escape.log" would land in the logs folder, so that is
    // where a stray copy would show.
    EXPECT_FALSE(std::filesystem::exists(user.logs() + "/escape.log"));
    ASSERT_EQ(crash_report_manual(false, 9), 0);
    EXPECT_EQ(report_folders(user.logs()).size(), 2u)
        << "a second report in the same second gets its own folder";
    os::crash_clear_files();
    crash_report_uninstall();
    EXPECT_EQ(crash_report_manual(true, 7), -1) << "not installed";
}

// Runs the crashing child; its first output line is the address it touched.
struct child_run {
    // The raw waitpid status, to be read with the W macros. It stays 0 when no child ran, which
    // reads as a normal exit and so fails a check for death by signal.
    int status = 0;
    std::string out;
};

// Spawns the child with its standard output on a pipe, collects the output until the pipe closes
// and only then reaps it.
child_run run_crash_child(const std::string& how, const std::string& home, const std::string& attach) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // This is the child's whole environment; nothing is inherited from the test process.
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + home,
        // The sanitizer build would take these signals itself; here they go to the reporter.
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_"
        "leaks=0",
    };
    std::vector<char*> envp;
    // envp points into these strings, so env must not change from here until the spawn.
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = MIRAVON_CRASH_CHILD;
    std::string mode = how;
    std::string file = attach;
    char* argv[] = {program.data(), mode.data(), file.data(), nullptr};
    pid_t pid = -1;
    child_run run;
    // After a failure the pid's value is unspecified, so it is reset to keep waitpid from waiting
    // for some other process.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go first: while it is open, read never reports the
    // end and the loop below would hang.
    close(out[1]);
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    if (pid > 0) waitpid(pid, &run.status, 0);
    return run;
}

TEST(crash_report, a_crashing_process_leaves_a_report_with_a_backtrace_and_its_files) {
    const struct {
        const char* how;
        int signal;
        const char* name;
        bool fault_address;
    } cases[] = {
        {"segv", SIGSEGV, "SIGSEGV", true},
        {"bus", SIGBUS, "SIGBUS", true},
        {"abort", SIGABRT, "SIGABRT", false},
        {"fpe", SIGFPE, "SIGFPE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        temp_dir home;
        const std::string attach = home / "process.log";
        write_file(attach, std::string("last words of ") + c.how + "\n");
        const child_run run = run_crash_child(c.how, home.path(), attach);
        // The child's own failures, such as exit 3 for a reporter that is off, show up here as a
        // normal exit.
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << ", output " << run.out;
        EXPECT_EQ(WTERMSIG(run.status), c.signal) << "the previous handler got the signal after the report";

        const std::vector<std::string> folders = report_folders(home / "Vexo/logs");
        ASSERT_EQ(folders.size(), 1u);
        const std::string report = read_file(folders[0] + "/report.txt");
        EXPECT_NE(report.find("Miravon crash report\n"), std::string::npos) << report;
        EXPECT_NE(report.find("signal: " + std::to_string(c.signal) + " " + c.name + "\n"), std::string::npos)
            << report;
        if (c.fault_address) {
            unsigned long long touched = 0;
            // The child prints the address with %p, and %llx accepts the 0x in front. Output
            // "0x7f10a000" thus becomes the expected line "address: 0x7f10a000".
            ASSERT_EQ(std::sscanf(run.out.c_str(), "%llx", &touched), 1) << run.out;
            char expect[64];
            std::snprintf(expect, sizeof expect, "address: 0x%llx\n", touched);
            EXPECT_NE(report.find(expect), std::string::npos) << expect << report;
        }
        // Both headings are needed to cut out the part between them. The function's name must be
        // found there, not just anywhere in the report.
        const size_t trace = report.find("backtrace:\n");
        const size_t map = report.find("memory map:\n");
        ASSERT_NE(trace, std::string::npos);
        ASSERT_NE(map, std::string::npos);
        EXPECT_NE(report.substr(trace, map - trace).find("miravon_crash_child_fault"), std::string::npos)
            << report.substr(trace, map - trace);
        // The search starts at the map heading, so the program's name in the backtrace does not
        // count.
        EXPECT_NE(report.find("vx_app_crash_child", map), std::string::npos) << "the map lists the program";
        EXPECT_NE(report.find("attached.log <- " + attach + " (miravon log file, flags 3)\n"),
                  std::string::npos);
        EXPECT_EQ(read_file(folders[0] + "/attached.log"), std::string("last words of ") + c.how + "\n");
    }
}

}  // namespace
