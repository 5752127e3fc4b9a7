// The events a DNS-SD browse posted, kept for a check to wait on (the discovery tests and the
// DNS-SD fuzz targets).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bonjour.h"

namespace miravon::test {

class event_inbox {
public:
    dnssd_browser::post_fn post() {
        return [this](dnssd_service_event* event) {
            std::lock_guard hold(lock_);
            events_.emplace_back(event);
            changed_.notify_all();
            return true;
        };
    }
    // The first event posted for `name` with the added flag `added` (within 10 s), or null.
    dnssd_service_event* wait_for(const std::string& name, bool added) {
        std::unique_lock hold(lock_);
        dnssd_service_event* found = nullptr;
        changed_.wait_for(hold, std::chrono::seconds(10), [&] {
            for (const auto& e : events_)
                if (e->name() == name && e->added() == added) found = e.get();
            return found != nullptr;
        });
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<dnssd_service_event>> events_;
};

}  // namespace miravon::test
