// Who the server interface lets in: only the admitted process, whose executable carries the
// publisher's signature and a version newer than the minimum, running as this user in this
// session. A refused caller runs no procedure at all. The callers are copies of the peer
// program, signed (or not) under a throwaway authority made with the openssl command.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/mv_rpc_server.h"
#include "app/verify_signature_helper.h"
#include "fake_meeting_link.h"
#include "fake_miravon_core.h"
#include "os/process.h"
#include "os/rpc_socket.h"
#include "private_runtime.h"
#include "support/code_signing.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"

namespace rpc_admission_test {

using namespace miravon::test;
using os::rpc_status::access_denied;
using os::rpc_status::ok;

constexpr const char* kPublisher = "Miravon Test Publisher";

class admission_test : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(kit_.ok()) << "the openssl command could not make the test authority";
        ASSERT_TRUE(kit_.make_signer("publisher", std::string("/CN=") + kPublisher));
        ASSERT_TRUE(kit_.make_signer("someone", "/CN=Someone Else"));
        // The peer program carries version 1.2.3.4.
        verify_signature_helper::instance().set_settings({kPublisher, "", "1.2.3.3", {kit_.anchors()}});
        std::filesystem::create_directory(dir_.path() + "/program");
        signed_ = copy_peer("signed", "publisher");
        unsigned_ = copy_peer("unsigned", "");
        other_signer_ = copy_peer("other-signer", "someone");
    }
    void TearDown() override {
        rpc_.unregister_all();
        verify_signature_helper::instance().set_settings(trust_settings::build_defaults());
    }

    // A copy of the peer program, with `tail` after it to give it bytes of its own; signed when
    // `signer` is not empty.
    std::string copy_peer(const std::string& name, const std::string& signer, const std::string& tail = {}) {
        const std::string path = dir_.path() + "/program/" + name;
        std::filesystem::copy_file(MIRAVON_APP_RPC_PEER, path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        if (!tail.empty()) std::ofstream(path, std::ios::app) << tail;
        if (!signer.empty()) {
            EXPECT_TRUE(kit_.sign(path, signer));
        }
        return path;
    }

    void serve() {
        uint32_t session = 0;
        ASSERT_TRUE(os::process_session_id(getpid(), &session));
        private_runtime();
        endpoint_ = make_endpoint_name("miravon", session, getpid());
        ASSERT_EQ(rpc_.register_endpoint(mv_rpc_server_interface({cores_.as_hook(), {}}), endpoint_, true),
                  ok);
    }

    // This process posing as a caller that runs the image at `executable` (empty: unknown).
    os::rpc_caller self_as(const std::string& executable) {
        int image = -1;
        if (!executable.empty()) {
            images_.emplace_back(open(executable.c_str(), O_RDONLY | O_CLOEXEC));
            image = images_.back().get();
            EXPECT_GE(image, 0) << executable;
        }
        return {getpid(), static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid()), -1, executable,
                image};
    }

    // Puts another build of the peer program at `path` in place of the file there, the way an
    // update does (a running image cannot be written); signed when `signer` is not empty.
    void replace(const std::string& path, const std::string& signer) {
        const std::string fresh = copy_peer("fresh", signer, "another build");
        std::filesystem::rename(fresh, path);
        if (!signer.empty()) std::filesystem::rename(fresh + ".p7s", path + ".p7s");
    }

    temp_dir dir_;
    temp_dir kit_dir_;
    signing_kit kit_{kit_dir_.path()};
    std::string signed_, unsigned_, other_signer_;
    call_log log_;
    fake_core_factory cores_{&log_};
    gmv_rpc_object rpc_;
    std::string endpoint_;
    std::vector<os::unique_fd> images_;
};

// The answer a client peer printed for its connect, after it ended.
std::string connect_answer(const std::vector<std::string>& lines) {
    const auto answer = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("context=") || l.starts_with("error=");
    });
    return answer != lines.end() ? *answer : "(nothing)";
}

std::vector<std::string> lines_until_end(piped_process& peer) {
    std::vector<std::string> lines;
    while (auto line = peer.next_line())
        lines.push_back(*line);
    return lines;
}

struct policy_case {
    const char* name;
    bool admitted;
    std::string executable;
    uint32_t uid_offset;
    uint32_t expect;
};

using admission_policy = admission_test;

TEST_F(admission_policy, admits_only_the_signed_admitted_process_of_this_user) {
    // The signed program again behind a path of 260 characters (extra slashes).
    const size_t cut = signed_.rfind('/');
    std::string long_path = signed_.substr(0, cut);
    while (long_path.size() + (signed_.size() - cut) < kMaxCallerImagePath)
        long_path += '/';
    long_path += signed_.substr(cut);
    ASSERT_EQ(long_path.size(), kMaxCallerImagePath);
    std::string shorter = long_path;
    shorter.erase(shorter.find("//"), 1);

    const policy_case cases[] = {
        {"admitted, signed", true, signed_, 0, ok},
        {"not admitted, signed", false, signed_, 0, access_denied},
        {"admitted, unsigned", true, unsigned_, 0, access_denied},
        {"admitted, signed by someone else", true, other_signer_, 0, access_denied},
        {"admitted, executable unknown", true, "", 0, access_denied},
        {"admitted, signed, path of 260 characters", true, long_path, 0, access_denied},
        {"admitted, signed, path of 259 characters", true, shorter, 0, ok},
        {"admitted, signed, another user", true, signed_, 1, access_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admitted_processes::clear();
        if (c.admitted) admitted_processes::add(getpid());
        auto caller = self_as(c.executable);
        caller.uid += c.uid_offset;
        EXPECT_EQ(rpc_security_callback(miravon_server_interface_id(), caller), c.expect);
    }
    admitted_processes::clear();
}

TEST_F(admission_policy, a_verified_process_is_checked_again_only_with_another_image) {
    admitted_processes::clear();
    admitted_processes::add(getpid());
    ASSERT_EQ(rpc_security_callback(miravon_server_interface_id(), self_as(signed_)), ok);
    // The signature is not read again for the same image...
    std::filesystem::remove(signed_ + ".p7s");
    EXPECT_EQ(rpc_security_callback(miravon_server_interface_id(), self_as(signed_)), ok);
    // ...but the same pid running another program is checked afresh, also one that now lies at
    // the same path, and the user always.
    EXPECT_EQ(rpc_security_callback(miravon_server_interface_id(), self_as(unsigned_)), access_denied);
    replace(signed_, "");
    EXPECT_EQ(rpc_security_callback(miravon_server_interface_id(), self_as(signed_)), access_denied);
    auto other_user = self_as(signed_);
    other_user.uid += 1;
    EXPECT_EQ(rpc_security_callback(miravon_server_interface_id(), other_user), access_denied);
    admitted_processes::clear();
}

struct caller_case {
    const char* name;
    std::string admission_test::*exe;
    bool admit_child;
    bool own_session;
    const char* answer;
};

TEST_F(admission_test, a_refused_caller_runs_no_procedure) {
    serve();
    const caller_case cases[] = {
        {"signed and admitted", &admission_test::signed_, true, true, "context=yes"},
        {"unsigned", &admission_test::unsigned_, true, true, "error=5"},
        {"not the admitted process", &admission_test::signed_, false, true, "error=5"},
        // Last: where no login session can be started, it skips the test.
        {"another session", &admission_test::signed_, true, false, "error=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int cores_before = cores_.created();
        std::vector<std::string> args = {this->*c.exe, "client", endpoint_};
        if (!c.own_session) args.push_back("new-login");
        args.insert(args.end(), {"wait", "connect:5"});
        piped_process peer(args);
        ASSERT_TRUE(peer.running());
        rpc_.admit_process(c.admit_child ? peer.pid() : getpid());
        peer.send_line("go");
        const std::vector<std::string> lines = lines_until_end(peer);  // after its last op
        peer.wait();
        if (std::find(lines.begin(), lines.end(), "login refused") != lines.end())
            GTEST_SKIP() << c.name << ": this process may not start a login session";
        EXPECT_EQ(connect_answer(lines), c.answer);
        const bool admitted = std::string(c.answer) == "context=yes";
        EXPECT_EQ(cores_.created() - cores_before, admitted ? 1 : 0);
        // Its own sink endpoint heard from this process only when it was let in.
        const std::string notify =
            "notify cookie=5 code=769 value=" + std::to_string(getpid()) + " data=null len=0";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), notify), admitted ? 1 : 0);
    }
}

struct running_image_case {
    const char* name;
    bool runs_signed;  // the program it was started from
    const char* answer;
};

TEST_F(admission_test, a_caller_is_judged_by_the_image_it_runs_not_by_the_file_at_its_path_now) {
    serve();
    const std::string path = dir_.path() + "/program/caller";
    // The kernel names an image removed from disk by its old path and this mark.
    const std::string deleted_name = path + " (deleted)";
    const running_image_case cases[] = {
        // Its signature still lies beside the path it was started from.
        {"runs the signed program, since replaced on disk by an unsigned one", true, "context=yes"},
        // A signed program with its signature waits at its path, and at the name of its image.
        {"runs an unsigned program, since replaced on disk by a signed one", false, "error=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : {path, path + ".p7s", deleted_name, deleted_name + ".p7s"})
            std::filesystem::remove(stale);
        copy_peer("caller", c.runs_signed ? "publisher" : "", "the build it runs");
        piped_process peer({path, "client", endpoint_, "wait", "connect:5"});
        ASSERT_TRUE(peer.running());
        if (c.runs_signed) {
            replace(path, "");
        } else {
            replace(path, "publisher");
            copy_peer("caller (deleted)", "publisher");
        }
        rpc_.admit_process(peer.pid());
        peer.send_line("go");
        const std::vector<std::string> lines = lines_until_end(peer);
        peer.wait();
        EXPECT_EQ(connect_answer(lines), c.answer);
    }
}

TEST_F(admission_test, a_process_that_replaced_its_program_is_checked_again) {
    serve();
    piped_process peer(
        {signed_, "client", endpoint_, "wait", "connect:5", "disconnect", "exec:" + unsigned_, "connect:6"});
    ASSERT_TRUE(peer.running());
    rpc_.admit_process(peer.pid());
    peer.send_line("go");
    std::vector<std::string> answers;
    while (auto line = peer.next_line())
        if (line->starts_with("context=") || line->starts_with("error=") || line->starts_with("result="))
            answers.push_back(*line);
    EXPECT_EQ(answers, (std::vector<std::string>{"context=yes", "result=1", "error=5"}));
    EXPECT_EQ(cores_.created(), 1);
}

}  // namespace
