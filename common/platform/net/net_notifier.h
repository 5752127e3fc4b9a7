// Watches the machine's adapter set and tells a callback which devices came up (or changed
// their addresses) and which went down. Either the system reports changes (one rtnetlink
// subscription, whose own thread runs the check and the callback) or a timer on the starting
// thread polls. One process-wide notifier exists; a process-wide recursive lock guards it and
// is held while the callback runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/timer.h"

namespace os {
class net_change_subscription;
}

namespace tvn {

class thread_wrapper_t;

// One adapter in a snapshot.
struct net_device_t {
    std::string name;
    uint32_t type = 0;  // IANA interface type
    std::string ipv4;
    std::string ipv6;
    std::string description;
    std::string mac;
    bool up = false;

    // "{name,description,IPv4,IPv6,type name};"
    std::string to_string() const;
};

namespace net_change {
inline constexpr uint32_t some_down = 1u << 2;
inline constexpr uint32_t some_up = 1u << 4;  // came up, or an up device changed addresses
}  // namespace net_change

using net_change_fn = void (*)(const net_device_t* up, uint32_t up_count, const net_device_t* down,
                               uint32_t down_count, int32_t value, uint32_t flags);

class net_notifier_t final : public timer_sink_it {
public:
    static constexpr int32_t kSystemNotifications = -1;
    static constexpr uint32_t kFallbackPollMs = 5000;

    // The process-wide notifier, created on first use.
    static net_notifier_t* instance();

    // interval −1: system notifications (polling every 5000 ms when they cannot be had);
    // otherwise poll every interval ms on the calling managed thread. 0; 2 interval 0;
    // 12 already subscribed to notifications; a timer's refusal (9 not a managed thread).
    int start_auto_detect(int32_t interval, net_change_fn callback, int32_t value);
    // Stops the timer and the subscription, then releases the process-wide notifier. From the
    // thread that started polling, and never from inside the callback.
    static void stop_auto_detect();
    // Takes a new snapshot, compares it with the last one and reports. A null callback and a
    // zero value mean the stored ones. 0.
    int check_device_changes(net_change_fn callback, int32_t value);

    void on_timer(timer_it* timer) override;
    ~net_notifier_t() override;

private:
    net_notifier_t();
    static std::vector<net_device_t> snapshot();

    std::vector<net_device_t> previous_;
    std::vector<net_device_t> current_;
    timer_elem_t poll_timer_;
    std::unique_ptr<os::net_change_subscription> subscription_;
    net_change_fn callback_ = nullptr;
    int32_t value_ = 0;
};

}  // namespace tvn
