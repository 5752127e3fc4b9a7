// The X server the road benchmarks start for their receivers answers each receiver of a run,
// one after the other, while a server of another network namespace on the same display number
// takes the socket file /tmp/.X11-unix/X<n> with it when it ends. It all runs in a child with
// a mount namespace (a /tmp/.X11-unix of its own, so no X server of the machine is touched)
// and a network namespace of its own, which takes root.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/x_server.h"
#include "support/setup_skip.h"

namespace {

// How the child ended.
constexpr int kAllAnswered = 0;
constexpr int kNotAnswered = 1;
constexpr int kNoServer = 2;
constexpr int kNoNamespaces = 77;

// As a receiver in the namespace opens the display: its abstract socket, then the connection
// set-up (no authorisation). True when the server answers within `bound_ms`.
bool answers(const std::string& number, int bound_ms) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + number;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Little-endian, protocol 11.0, no authorisation name or data.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answered = false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::write(s, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup)) {
        pollfd p{s, POLLIN, 0};
        unsigned char reply;
        answered = ::poll(&p, 1, bound_ms) == 1 && ::read(s, &reply, 1) == 1;
    }
    ::close(s);
    return answered;
}

int run_in_namespaces() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return kNoNamespaces;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespaces;
    ::mkdir("/tmp/.X11-unix", 01777);
    if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0) return kNoNamespaces;
    std::string display;
    const pid_t server = miravon::road::start_x_server(&display);
    if (server <= 0) return kNoServer;
    const std::string number = display.substr(1);
    int result = kAllAnswered;
    // Each session's receiver connects and leaves; before each, the other namespace's server
    // ends and removes the socket file of the number.
    for (int receiver = 0; receiver < 3 && result == kAllAnswered; ++receiver) {
        ::unlink(("/tmp/.X11-unix/X" + number).c_str());
        if (!answers(number, 20000)) result = kNotAnswered;
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return result;
}

TEST(RoadXServer, AnswersEachReceiverWhenAnotherServerTookItsSocketFile) {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) MIRAVON_SKIP_NOT_INSTALLED("Xvfb");
    if (::geteuid() != 0) GTEST_SKIP() << "making a mount and a network namespace takes root";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(run_in_namespaces());
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespaces)
        GTEST_SKIP() << "cannot make a mount and a network namespace here";
    ASSERT_NE(WEXITSTATUS(status), kNoServer) << "Xvfb did not start";
    EXPECT_EQ(WEXITSTATUS(status), kAllAnswered)
        << "a receiver that came after the socket file had gone was accepted but never answered";
}

}  // namespace
