#include "os/mdns_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace os {

// ---- the publisher: state shared with other threads, and the services on the loop thread

struct mdns_publisher::impl {
    // One published service: its own entry group, so that it is withdrawn on its own.
    struct entry {
        int id = 0;
        std::string name;  // the name in use (changed by conflicts)
        std::string type;
        uint16_t port = 0;
        AvahiStringList* txt = nullptr;
        mdns_service_state on_state;
        AvahiSEntryGroup* group = nullptr;
        impl* owner = nullptr;

        entry() = default;
        entry(const entry&) = delete;
        entry& operator=(const entry&) = delete;
        // Freeing the group withdraws its records with goodbyes.
        ~entry() {
            if (group != nullptr) avahi_s_entry_group_free(group);
            avahi_string_list_free(txt);
        }
    };

    // A name taken on the link gives way to the next one ("name #2", ...); a few hundred in a
    // row means something other than a name is wrong.
    static constexpr int kMaxRenames = 100;

    // Shared with other threads, under `lock`.
    std::mutex lock;
    std::deque<std::function<void()>> tasks;
    bool open = false;
    std::thread::id loop_thread;
    auto_event wake{false};  // watched by the loop: tasks are waiting

    // The loop thread's own.
    AvahiServer* server = nullptr;
    bool server_running = false;
    std::map<int, std::unique_ptr<entry>> entries;
    int next_id = 1;

    // Runs `task` on the loop thread and waits for its result; AVAHI_ERR_BAD_STATE when the
    // responder does not run. A closing responder runs every task it took, so the wait ends.
    int run(std::function<int()> task) {
        auto done = std::make_shared<std::promise<int>>();
        std::future<int> result = done->get_future();
        {
            std::unique_lock hold(lock);
            if (!open) return AVAHI_ERR_BAD_STATE;
            if (std::this_thread::get_id() == loop_thread) {
                hold.unlock();
                return task();
            }
            tasks.emplace_back([task = std::move(task), done] { done->set_value(task()); });
        }
        wake.set();
        return result.get();
    }

    void drain() {
        wake.acquire();  // before taking the tasks, so a later one wakes the loop again
        std::deque<std::function<void()>> now;
        {
            std::lock_guard hold(lock);
            now.swap(tasks);
        }
        for (auto& task : now)
            task();
    }

    void open_on(AvahiServer* s) {
        server = s;
        std::lock_guard hold(lock);
        loop_thread = std::this_thread::get_id();
        open = true;
    }

    // The loop has ended: every service is told and withdrawn, and tasks that came meanwhile
    // find no server.
    void close() {
        std::deque<std::function<void()>> left;
        {
            std::lock_guard hold(lock);
            open = false;
            left.swap(tasks);
        }
        for (auto& [id, e] : entries)
            if (e->on_state) e->on_state(AVAHI_ERR_DISCONNECTED, e->name);
        entries.clear();
        server = nullptr;
        server_running = false;
        for (auto& task : left)
            task();
    }

    // The host's own records go through probing again (start, or a new host name after a
    // conflict): the services point at the host, so they wait and are published anew once it
    // runs.
    void on_server_state(AvahiServer* s, AvahiServerState state) {
        server = s;
        server_running = state == AVAHI_SERVER_RUNNING;
        switch (state) {
            case AVAHI_SERVER_RUNNING: {
                std::vector<int> failed;
                for (auto& [id, e] : entries) {
                    if (e->group != nullptr && !avahi_s_entry_group_is_empty(e->group)) continue;
                    if (const int r = add(*e); r < 0) failed.push_back(id);
                }
                for (const int id : failed)
                    give_up(id, avahi_server_errno(s));
                break;
            }
            case AVAHI_SERVER_COLLISION: {
                reset_all();
                // Another host on the link already uses our host name: take the next one.
                char* other = avahi_alternative_host_name(avahi_server_get_host_name(s));
                if (other != nullptr) avahi_server_set_host_name(s, other);
                avahi_free(other);
                break;
            }
            case AVAHI_SERVER_REGISTERING:
                reset_all();
                break;
            default:
                break;
        }
    }

    void reset_all() {
        for (auto& [id, e] : entries)
            if (e->group != nullptr) avahi_s_entry_group_reset(e->group);
    }

    // Adds the service's records to its group and commits it: 0 or Avahi's error.
    int add(entry& e) {
        if (e.group == nullptr) e.group = avahi_s_entry_group_new(server, on_group, &e);
        if (e.group == nullptr) return avahi_server_errno(server);
        int r = AVAHI_ERR_COLLISION;
        for (int tries = 0; r == AVAHI_ERR_COLLISION && tries < kMaxRenames; ++tries) {
            // A name this responder already publishes collides at once.
            if (tries > 0) rename(e);
            r = avahi_server_add_service_strlst(server, e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiPublishFlags>(0), e.name.c_str(),
                                                e.type.c_str(), nullptr, nullptr, e.port, e.txt);
        }
        return r < 0 ? r : avahi_s_entry_group_commit(e.group);
    }

    static void rename(entry& e) {
        char* other = avahi_alternative_service_name(e.name.c_str());
        if (other != nullptr) e.name = other;
        avahi_free(other);
    }

    // The service cannot be published: its owner hears the error, and it is dropped.
    void give_up(int id, int error) {
        const auto it = entries.find(id);
        if (it == entries.end()) return;
        const std::unique_ptr<entry> e = std::move(it->second);
        entries.erase(it);
        if (e->on_state) e->on_state(error < 0 ? error : AVAHI_ERR_FAILURE, e->name);
    }

    static void on_tasks(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
        static_cast<impl*>(userdata)->drain();
    }

    static void on_server_state_changed(AvahiServer* s, AvahiServerState state, void* userdata) {
        static_cast<impl*>(userdata)->on_server_state(s, state);
    }

    static void on_group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* e = static_cast<entry*>(userdata);
        impl* self = e->owner;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                if (e->on_state) e->on_state(0, e->name);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host answers for our name: withdraw, take the next name, probe again.
                avahi_s_entry_group_reset(g);
                rename(*e);
                if (const int r = self->add(*e); r < 0) self->give_up(e->id, r);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->give_up(e->id, avahi_server_errno(s));
                break;
            default:
                break;
        }
    }
};

mdns_publisher::mdns_publisher() : impl_(std::make_unique<impl>()) {}

mdns_publisher::~mdns_publisher() = default;

int mdns_publisher::publish(const mdns_service& service, mdns_service_state on_state) {
    if (!avahi_is_valid_service_name(service.name.c_str())) return AVAHI_ERR_INVALID_SERVICE_NAME;
    if (!avahi_is_valid_service_type_strict(service.type.c_str())) return AVAHI_ERR_INVALID_SERVICE_TYPE;
    auto e = std::make_unique<impl::entry>();
    if (!service.txt.empty() && avahi_string_list_parse(service.txt.data(), service.txt.size(), &e->txt) < 0)
        return AVAHI_ERR_INVALID_RECORD;
    e->name = service.name;
    e->type = service.type;
    e->port = service.port;
    e->on_state = std::move(on_state);
    e->owner = impl_.get();
    impl& self = *impl_;
    return self.run([&self, &e]() -> int {
        if (self.server == nullptr) return AVAHI_ERR_BAD_STATE;
        const int id = self.next_id++;
        e->id = id;
        impl::entry& added = *e;
        self.entries.emplace(id, std::move(e));
        if (!self.server_running) return id;  // published once the host's records are
        if (const int r = self.add(added); r < 0) {
            self.entries.erase(id);
            return r;
        }
        return id;
    });
}

void mdns_publisher::withdraw(int id) {
    impl& self = *impl_;
    self.run([&self, id] {
        self.entries.erase(id);
        return 0;
    });
}

// ---- the responder

namespace {

// Avahi's own messages: warnings and errors go to standard error, the rest is dropped.
void log_avahi(AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_WARN) std::fprintf(stderr, "miravon: mdns: %s\n", text);
}

void on_stop(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    avahi_simple_poll_quit(static_cast<AvahiSimplePoll*>(userdata));
}

struct poll_deleter {
    void operator()(AvahiSimplePoll* p) const { avahi_simple_poll_free(p); }
};
struct server_deleter {
    void operator()(AvahiServer* s) const { avahi_server_free(s); }
};

// The responder that runs now, for running().
struct running_slot {
    std::mutex lock;
    std::shared_ptr<mdns_publisher> publisher;
};

running_slot& running_now() {
    static running_slot slot;
    return slot;
}

}  // namespace

mdns_responder::mdns_responder(std::vector<std::string> allow_interfaces)
    : allow_interfaces_(std::move(allow_interfaces)), publisher_(std::make_shared<mdns_publisher>()) {}

mdns_responder::~mdns_responder() = default;

std::vector<std::string> mdns_responder::interfaces_from_environment() {
    std::vector<std::string> names;
    const char* list = std::getenv("MIRAVON_MDNS_INTERFACES");
    if (list == nullptr) return names;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!name.empty()) names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

std::shared_ptr<mdns_publisher> mdns_responder::running() {
    running_slot& slot = running_now();
    std::lock_guard hold(slot.lock);
    return slot.publisher;
}

int mdns_responder::start() {
    if (entered_.exchange(true)) return result_;
    avahi_set_log_function(log_avahi);

    auto fail = [this](int error) {
        result_ = error;
        state_ = state::failed;
        started_.set();
        return error;
    };
    mdns_publisher::impl* publisher = publisher_->impl_.get();
    std::unique_ptr<AvahiSimplePoll, poll_deleter> poll(avahi_simple_poll_new());
    if (!poll || !stop_.valid() || !publisher->wake.valid()) return fail(AVAHI_ERR_NO_MEMORY);
    const AvahiPoll* api = avahi_simple_poll_get(poll.get());
    // stop() only signals the event, from any thread; the loop quits on its own thread.
    AvahiWatch* stop_watch = api->watch_new(api, stop_.fd(), AVAHI_WATCH_IN, on_stop, poll.get());
    AvahiWatch* task_watch =
        api->watch_new(api, publisher->wake.fd(), AVAHI_WATCH_IN, mdns_publisher::impl::on_tasks, publisher);
    auto free_watches = [&] {
        if (stop_watch != nullptr) api->watch_free(stop_watch);
        if (task_watch != nullptr) api->watch_free(task_watch);
    };
    if (stop_watch == nullptr || task_watch == nullptr) {
        free_watches();
        return fail(AVAHI_ERR_NO_MEMORY);
    }

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    for (const auto& name : allow_interfaces_)
        config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    int error = 0;
    std::unique_ptr<AvahiServer, server_deleter> server(
        avahi_server_new(api, &config, mdns_publisher::impl::on_server_state_changed, publisher, &error));
    avahi_server_config_free(&config);
    if (!server) {
        free_watches();
        return fail(error != 0 ? error : AVAHI_ERR_FAILURE);
    }

    publisher->open_on(server.get());
    {
        running_slot& slot = running_now();
        std::lock_guard hold(slot.lock);
        slot.publisher = publisher_;
    }
    state_ = state::running;
    started_.set();
    const int r = avahi_simple_poll_loop(poll.get());
    {
        running_slot& slot = running_now();
        std::lock_guard hold(slot.lock);
        if (slot.publisher == publisher_) slot.publisher.reset();
    }
    publisher->close();
    // Freeing the server sends what is queued, the goodbyes of the services among it.
    server.reset();
    free_watches();
    result_ = r < 0 ? AVAHI_ERR_FAILURE : 0;
    state_ = r < 0 ? state::failed : state::stopped;
    return result_;
}

void mdns_responder::stop() {
    stop_.set();
}

}  // namespace os
