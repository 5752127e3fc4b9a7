// Moves the calling thread into the network namespace the "netns" fixture created, and back
// at the end of the scope. Threads the code under test starts meanwhile inherit it, so the
// adapters they see and the link changes they hear are the namespace's, never the machine's.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace miravon::test {

class netns_scope {
public:
    explicit netns_scope(const std::string& name) : name_(name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~netns_scope() {
        if (entered_) (void)!::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    bool entered() const { return entered_; }
    // Runs "ip -n <namespace> <args>" → its exit status.
    int ip(const std::string& args) const {
        return std::system(("ip -n " + name_ + " " + args + " >/dev/null 2>&1").c_str());
    }

private:
    std::string name_;
    int home_ = -1;
    bool entered_ = false;
};

}  // namespace miravon::test
