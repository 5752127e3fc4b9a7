/*
 * Watches the machine's network adapters and tells a callback which went up or down or changed
 * address. Checks are triggered by a system change subscription, by a repeating timer or by a
 * direct call, and all of them end in check_device_changes, which compares a new snapshot with the
 * last one. The single instance and its state are guarded by one recursive lock, held while the
 * callback runs. stop_auto_detect destroys the instance, and the next call to instance() starts
 * afresh with new snapshots.
 */
#include "common/platform/net/net_notifier.h"

#include <mutex>

#include "common/platform/net/net_adaptors.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/singleton_life.h"
#include "os/net_change.h"

namespace tvn {
namespace {

// Recursive because the timer and subscription handlers already hold it when check_device_changes
// takes it again.
std::recursive_mutex& notifier_lock() {
    static std::recursive_mutex m;
    return m;
}
// Left alone at exit: the timer and change-watch threads of a program that exits without
// stopping detection still call into it. stop_auto_detect destroys it.
shutdown_owned<net_notifier_t> g_notifier;  // guarded by notifier_lock()

// The name is the adapter's identity between snapshots: a renamed adapter counts as one that
// vanished and one that appeared.
const net_device_t* find(const std::vector<net_device_t>& list, const std::string& name) {
    for (const auto& d : list) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

}  // namespace

std::string net_device_t::to_string() const {
    return "{" + name + "," + description + "," + ipv4 + "," + ipv6 + "," + net_adaptors_t::type_name(type) +
           "};";
}

// The pointer stays owned by g_notifier and is valid only until stop_auto_detect.
net_notifier_t* net_notifier_t::instance() {
    std::lock_guard<std::recursive_mutex> guard(notifier_lock());
    if (!g_notifier) g_notifier.reset(new net_notifier_t());  // private constructor; g_notifier owns it
    return g_notifier.get();
}

// Two snapshots, so that the first check reports only what really changed.
net_notifier_t::net_notifier_t() : previous_(snapshot()), current_(snapshot()) {}

net_notifier_t::~net_notifier_t() {
    poll_timer_.cancel();
}

// Copies what the comparison and the callback need, as the enumerated list is freed on return.
std::vector<net_device_t> net_notifier_t::snapshot() {
    std::vector<net_device_t> out;
    const auto list = net_adaptors_t::enum_netadaptors();
    for (const net_adaptors_t* a = list.get(); a; a = a->next.get())
        out.push_back({a->m_name, a->type, a->IP, a->IPV6, a->m_description, a->get_mac(), a->is_up()});
    return out;
}

int net_notifier_t::start_auto_detect(int32_t interval, net_change_fn callback, int32_t value) {
    std::lock_guard<std::recursive_mutex> guard(notifier_lock());
    if (interval == 0) return rc::bad_argument;
    if (interval == kSystemNotifications) {
        // A second subscription is refused before callback_ and value_ are touched, so the running
        // one keeps its callback.
        if (subscription_) return rc::not_allowed;
        callback_ = callback;
        value_ = value;
        subscription_ = os::net_change_subscription::start([this] {
            std::lock_guard<std::recursive_mutex> inner(notifier_lock());
            check_device_changes(nullptr, 0);
        });
        if (subscription_) return rc::ok;
        TVN_LOG(WARNING, "net_notifier_t::start_auto_detect failed to register callback"
                             << ", errno = " << errno);
        // Without system notifications detection falls back to polling, using the timer code below
        // with a fixed interval.
        interval = static_cast<int32_t>(kFallbackPollMs);
    }
    // Cancelling first lets a repeated call replace the interval, callback and value of a running
    // poll.
    poll_timer_.cancel();
    callback_ = callback;
    value_ = value;
    return poll_timer_.schedule(this, static_cast<uint32_t>(interval), 0, true);
}

void net_notifier_t::stop_auto_detect() {
    std::unique_ptr<os::net_change_subscription> subscription;
    std::unique_ptr<net_notifier_t> notifier;
    {
        std::lock_guard<std::recursive_mutex> guard(notifier_lock());
        if (!g_notifier) return;
        g_notifier->poll_timer_.cancel();
        // Ownership moves out under the lock but is released after it. The subscription goes
        // first, because its handler uses the notifier, which lives until the function returns.
        subscription = std::move(g_notifier->subscription_);
        notifier = g_notifier.take();
    }
    // Outside the lock: the subscription's thread may be waiting for it in a check.
    subscription.reset();
}

void net_notifier_t::on_timer(timer_it*) {
    std::lock_guard<std::recursive_mutex> guard(notifier_lock());
    check_device_changes(nullptr, 0);
}

int net_notifier_t::check_device_changes(net_change_fn callback, int32_t value) {
    std::lock_guard<std::recursive_mutex> guard(notifier_lock());
    // With neither argument given, the pair stored by start_auto_detect is used. A null callback
    // with a non-zero value still compares and logs but calls nobody.
    if (!callback && value == 0) {
        callback = callback_;
        value = value_;
    }
    // Each check moves the baseline forward, so a change is reported by one check only, whoever
    // asked for it.
    previous_ = std::move(current_);
    current_ = snapshot();

    std::vector<net_device_t> up;
    std::vector<net_device_t> down;
    for (const auto& now : current_) {
        const net_device_t* before = find(previous_, now.name);
        const bool changed = !before || before->up != now.up ||
                             (now.up && (before->ipv4 != now.ipv4 || before->ipv6 != now.ipv6));
        if (changed) (now.up ? up : down).push_back(now);
    }
    for (const auto& before : previous_) {
        // A vanished adapter has no current record, so its last known one is reported.
        if (!find(current_, before.name)) down.push_back(before);
    }
    if (!down.empty())
        TVN_LOG(INFO, "net_notifier_t::check_device_changes some devce down"
                          << ", _down_list.size() = " << down.size());
    if (!up.empty())
        TVN_LOG(INFO, "net_notifier_t::check_device_changes some device up"
                          << ", _up_list.size() = " << up.size());
    if (callback && (!up.empty() || !down.empty())) {
        const uint32_t flags =
            (up.empty() ? 0 : net_change::some_up) | (down.empty() ? 0 : net_change::some_down);
        // The arrays are local to this check, so the callback must copy whatever it wants to keep.
        // An empty list comes with count 0 and its flag unset.
        callback(up.data(), static_cast<uint32_t>(up.size()), down.data(), static_cast<uint32_t>(down.size()),
                 value, flags);
    }
    return rc::ok;
}

}  // namespace tvn
