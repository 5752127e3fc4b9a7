/*
 * Publishes services and runs lookups over multicast DNS with an Avahi server embedded in the
 * process. The responder's start() builds the server and stays in its poll loop until stop(); the
 * thread it is called on becomes the loop thread. Calls on the publisher from other threads become
 * tasks that wait in a locked queue, wake the loop through an event and hand their result back to
 * the waiting caller. Services and lookups are kept by id and touched only on the loop thread, so
 * they need no lock. Avahi's callbacks arrive there too and pass results to the owners' functions.
 * When the loop ends, close() tells all owners and refuses further calls.
 */
#include "os/mdns_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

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
        // Avahi holds the address of an entry as callback data, so entries live on the heap, are
        // not copied and keep their address while the map owns them.
        int id = 0;
        std::string name;  // the name in use (changed by conflicts)
        std::string type;
        uint16_t port = 0;
        // Owned by the entry and freed with it; null when the service was published without TXT
        // data.
        AvahiStringList* txt = nullptr;
        mdns_service_state on_state;
        // Null until add() runs for the first time; afterwards it is reset and filled again rather
        // than replaced.
        AvahiSEntryGroup* group = nullptr;
        impl* owner = nullptr;

        entry() = default;
        entry(const entry&) = delete;
        entry& operator=(const entry&) = delete;
        // Freeing the group withdraws its records with goodbyes.
        ~entry() {
            // Must happen while the server still exists, which is why close() empties the entries
            // before the server is freed.
            if (group != nullptr) avahi_s_entry_group_free(group);
            avahi_string_list_free(txt);
        }
    };

    // A name taken on the link gives way to the next one ("name #2", ...); a few hundred in a
    // row means something other than a name is wrong.
    static constexpr int kMaxRenames = 100;

    // One lookup: the Avahi object that runs it, freed with it.
    struct lookup {
        // Called on the loop thread for each result, and once more with an error if the responder
        // ends first.
        mdns_lookup_reply reply;
        std::function<void()> free_browser;
        lookup() = default;
        lookup(const lookup&) = delete;
        lookup& operator=(const lookup&) = delete;
        ~lookup() {
            // Empty when the Avahi object could not be made, and then there is nothing to free.
            if (free_browser) free_browser();
        }
    };

    // Shared with other threads, under `lock`.
    std::mutex lock;
    // Filled by run() on any thread, emptied by drain() or, at the end, by close().
    std::deque<std::function<void()>> tasks;
    // True between open_on() and close(); run() takes tasks only while it is set.
    bool open = false;
    std::thread::id loop_thread;
    auto_event wake{false};  // watched by the loop: tasks are waiting

    // The loop thread's own.
    AvahiServer* server = nullptr;
    // False while the host's own records are still being probed. Services accepted in that time
    // stay in the map and are added on the change to running.
    bool server_running = false;
    std::map<int, std::unique_ptr<entry>> entries;
    std::map<int, std::unique_ptr<lookup>> lookups;
    // One counter serves services and lookups, so an id names just one of them. Ids start at 1 and
    // Avahi's errors are negative, so one int can return either.
    int next_id = 1;

    // Starts a lookup on the loop thread: `make` creates its Avahi object for the lookup
    // (null on failure) and gives the call that frees it.
    int start_lookup(mdns_lookup_reply reply, std::function<std::function<void()>(lookup*)> make) {
        // The lookup exists before its Avahi object because its address is that object's callback
        // data. Moving the pointer into the map does not move the lookup. The task may capture
        // locals by reference, as run() does not return before the task is done.
        auto l = std::make_unique<lookup>();
        l->reply = std::move(reply);
        return run([this, &l, &make]() -> int {
            if (server == nullptr) return AVAHI_ERR_BAD_STATE;
            std::function<void()> free_browser = make(l.get());
            // Avahi's own error is used if it is negative, so that the caller is never given 0 or
            // a positive number that looks like an id.
            if (!free_browser) return avahi_server_errno(server) < 0 ? avahi_server_errno(server) : AVAHI_ERR_FAILURE;
            l->free_browser = std::move(free_browser);
            const int id = next_id++;
            lookups.emplace(id, std::move(l));
            return id;
        });
    }

    static void on_service(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                           const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                           void* userdata) {
        // Other browser events, such as the end of the cached results, carry no service and are
        // dropped. A removal is reported with added false and error 0, a failure with an error.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE && event != AVAHI_BROWSER_FAILURE) return;
        mdns_found found;
        found.added = event == AVAHI_BROWSER_NEW;
        found.error = event == AVAHI_BROWSER_FAILURE ? AVAHI_ERR_FAILURE : 0;
        found.interface_index = interface;
        // The strings can be null, on a failure for instance, and a std::string must not be built
        // from null.
        found.name = name != nullptr ? name : "";
        found.type = type != nullptr ? type : "";
        found.domain = domain != nullptr ? domain : "";
        static_cast<lookup*>(userdata)->reply(found);
    }

    static void on_resolved(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                            const char* name, const char* type, const char* domain, const char* host_name,
                            const AvahiAddress*, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                            void* userdata) {
        mdns_found found;
        found.interface_index = interface;
        // Any outcome but a found service is reported as a timeout, with the names and port left
        // empty.
        if (event != AVAHI_RESOLVER_FOUND) {
            found.error = AVAHI_ERR_TIMEOUT;
        } else {
            found.name = name != nullptr ? name : "";
            found.type = type != nullptr ? type : "";
            found.domain = domain != nullptr ? domain : "";
            // Avahi gives the host name without a closing dot and the reply wants one:
            // "host.local" becomes "host.local.".
            found.host_name = host_name != nullptr ? std::string(host_name) + "." : "";
            found.port = port;
            // The first call, without memory, only returns the size needed; the second writes the
            // TXT data in its wire form.
            found.txt.resize(avahi_string_list_serialize(txt, nullptr, 0));
            avahi_string_list_serialize(txt, found.txt.data(), found.txt.size());
        }
        static_cast<lookup*>(userdata)->reply(found);
    }

    static void on_record(AvahiSRecordBrowser*, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                          AvahiRecord* record, AvahiLookupResultFlags, void* userdata) {
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE && event != AVAHI_BROWSER_FAILURE) return;
        mdns_found found;
        found.interface_index = interface;
        found.added = event == AVAHI_BROWSER_NEW;
        // A failure brings no record, so the record is read only in the other branch.
        if (event == AVAHI_BROWSER_FAILURE || record == nullptr) {
            found.error = AVAHI_ERR_FAILURE;
        } else {
            found.record_type = record->key->type;
            found.record_class = record->key->clazz;
            found.ttl = record->ttl;
            found.rdata.resize(0xFFFF);  // the most record data a message can hold
            const size_t n = avahi_rdata_serialize(record, found.rdata.data(), found.rdata.size());
            // Record data that cannot be written out is dropped without a reply; otherwise the
            // buffer is cut to the bytes used.
            if (n == static_cast<size_t>(-1)) return;
            found.rdata.resize(n);
        }
        static_cast<lookup*>(userdata)->reply(found);
    }

    // Runs `task` on the loop thread and waits for its result; AVAHI_ERR_BAD_STATE when the
    // responder does not run. A closing responder runs every task it took, so the wait ends.
    int run(std::function<int()> task) {
        // The promise is shared because std::function needs something it can copy and a promise
        // cannot be copied. The share in the task also keeps it alive while set_value() returns,
        // even if the waiting caller has already gone on.
        auto done = std::make_shared<std::promise<int>>();
        std::future<int> result = done->get_future();
        {
            std::unique_lock hold(lock);
            if (!open) return AVAHI_ERR_BAD_STATE;
            // A call from the loop thread, for example out of a callback, runs at once, since
            // waiting for itself would never end. The lock is released first because the task may
            // come back into run().
            if (std::this_thread::get_id() == loop_thread) {
                hold.unlock();
                return task();
            }
            tasks.emplace_back([task = std::move(task), done] { done->set_value(task()); });
        }
        // Set after the task is queued, so the loop finds the task when it wakes.
        wake.set();
        return result.get();
    }

    void drain() {
        wake.acquire();  // before taking the tasks, so a later one wakes the loop again
        std::deque<std::function<void()>> now;
        {
            std::lock_guard hold(lock);
            // The tasks are taken out in one step and run without the lock, so other threads can
            // queue more meanwhile; those are handled on the next wake.
            now.swap(tasks);
        }
        for (auto& task : now)
            task();
    }

    void open_on(AvahiServer* s) {
        // From here on run() accepts work. The thread id is stored under the same lock as the
        // flag, so a caller that sees the responder open also sees the right thread.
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
            // Closing comes first: a callback below that calls publish() or withdraw() gets an
            // error at once and cannot change the maps while they are walked.
            open = false;
            left.swap(tasks);
        }
        for (auto& [id, e] : entries)
            if (e->on_state) e->on_state(AVAHI_ERR_DISCONNECTED, e->name);
        // Groups and lookups are freed here while the server still exists, as their destructors
        // call into Avahi.
        entries.clear();
        for (auto& [id, l] : lookups) {
            mdns_found ended;
            ended.error = AVAHI_ERR_DISCONNECTED;
            l->reply(ended);
        }
        lookups.clear();
        server = nullptr;
        server_running = false;
        // Run last, with the server already null: waiting publishers and lookups get
        // AVAHI_ERR_BAD_STATE and none of them is left blocked on its result.
        for (auto& task : left)
            task();
    }

    // The host's own records go through probing again (start, or a new host name after a
    // conflict): the services point at the host, so they wait and are published anew once it
    // runs.
    void on_server_state(AvahiServer* s, AvahiServerState state) {
        // Avahi may report a state from inside avahi_server_new, before open_on() ran. The pointer
        // is therefore taken from the callback; no service can exist yet, as run() still refuses
        // calls.
        server = s;
        server_running = state == AVAHI_SERVER_RUNNING;
        switch (state) {
            case AVAHI_SERVER_RUNNING: {
                std::vector<int> failed;
                for (auto& [id, e] : entries) {
                    // A group that holds records is already on its way and is not filled twice.
                    // New services have no group and reset ones have an empty group, so both are
                    // added.
                    if (e->group != nullptr && !avahi_s_entry_group_is_empty(e->group)) continue;
                    if (const int r = add(*e); r < 0) failed.push_back(id);
                }
                // Done after the walk because give_up() erases from the map being walked.
                for (const int id : failed)
                    give_up(id, avahi_server_errno(s));
                break;
            }
            case AVAHI_SERVER_COLLISION: {
                // The service records name the host, so they are taken out before its name
                // changes. The groups stay, empty, and are filled when the server runs again under
                // the new name.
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

    // A reset withdraws the records but keeps the group, and being empty is what marks the service
    // for adding again.
    void reset_all() {
        for (auto& [id, e] : entries)
            if (e->group != nullptr) avahi_s_entry_group_reset(e->group);
    }

    // Adds the service's records to its group and commits it: 0 or Avahi's error.
    int add(entry& e) {
        if (e.group == nullptr) e.group = avahi_s_entry_group_new(server, on_group, &e);
        if (e.group == nullptr) return avahi_server_errno(server);
        // Starting with the collision error makes the loop run at least once; any other result
        // ends it.
        int r = AVAHI_ERR_COLLISION;
        // The first try keeps the name, so 100 tries allow at most 99 renames. If all collide, the
        // collision error is returned and the group is not committed.
        for (int tries = 0; r == AVAHI_ERR_COLLISION && tries < kMaxRenames; ++tries) {
            // A name this responder already publishes collides at once.
            if (tries > 0) rename(e);
            r = avahi_server_add_service_strlst(server, e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiPublishFlags>(0), e.name.c_str(),
                                                e.type.c_str(), nullptr, nullptr, e.port, e.txt);
        }
        // Committing starts the probing on the link. Success here does not yet mean the name is
        // free; on_group() hears that later.
        return r < 0 ? r : avahi_s_entry_group_commit(e.group);
    }

    static void rename(entry& e) {
        char* other = avahi_alternative_service_name(e.name.c_str());
        // If no new name could be made the old one is kept, and the next try collides again.
        if (other != nullptr) e.name = other;
        avahi_free(other);
    }

    // The service cannot be published: its owner hears the error, and it is dropped.
    void give_up(int id, int error) {
        const auto it = entries.find(id);
        if (it == entries.end()) return;
        // The entry leaves the map before its owner is told, so a callback that withdraws the same
        // id finds nothing to erase. The entry lives until this method returns, which keeps the
        // function and name valid during the call.
        const std::unique_ptr<entry> e = std::move(it->second);
        entries.erase(it);
        // The owner takes 0 for success, so an error value that is not negative is replaced by the
        // general failure.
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
                // The name passed is the one really in use, perhaps "name #2". This can come again
                // for the same service after the host's records were probed anew.
                if (e->on_state) e->on_state(0, e->name);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host answers for our name: withdraw, take the next name, probe again.
                avahi_s_entry_group_reset(g);
                rename(*e);
                // If this gives up, the entry is destroyed, so nothing after it may use e.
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

// Defined here, like the destructor, because the unique_ptr needs the complete impl type, which
// only this source has.
mdns_publisher::mdns_publisher() : impl_(std::make_unique<impl>()) {}

mdns_publisher::~mdns_publisher() = default;

// Returns a positive id or a negative Avahi error. The name and TXT data are checked on the
// calling thread, before anything is queued. Success means the service was accepted; whether it is
// on the link is told through on_state.
int mdns_publisher::publish(const mdns_service& service, mdns_service_state on_state) {
    if (!avahi_is_valid_service_name(service.name.c_str())) return AVAHI_ERR_INVALID_SERVICE_NAME;
    // The strict test admits no subtypes, while browse() and resolve() use the generic test, which
    // also lets forms like "_x._sub._http._tcp" through.
    if (!avahi_is_valid_service_type_strict(service.type.c_str())) return AVAHI_ERR_INVALID_SERVICE_TYPE;
    auto e = std::make_unique<impl::entry>();
    // The parsed list goes straight into the entry, whose destructor frees it on the error paths
    // as well.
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
        // The reference is taken before the pointer moves into the map; the entry itself stays
        // where it is.
        impl::entry& added = *e;
        self.entries.emplace(id, std::move(e));
        if (!self.server_running) return id;  // published once the host's records are
        if (const int r = self.add(added); r < 0) {
            // The caller learns of this failure from the return value, so the entry is dropped
            // without a call to on_state.
            self.entries.erase(id);
            return r;
        }
        return id;
    });
}

// Takes the id of a service or a lookup and frees its Avahi object; an unknown id does nothing. It
// waits for the loop thread, so when called from elsewhere no callback for that id follows its
// return.
void mdns_publisher::withdraw(int id) {
    impl& self = *impl_;
    self.run([&self, id] {
        self.entries.erase(id);
        self.lookups.erase(id);
        return 0;
    });
}

// The type is checked first, then the browser is made on the loop thread. Replies keep coming, for
// services that appear and that go, until the id is withdrawn or the responder ends.
int mdns_publisher::browse(int interface_index, const std::string& type, mdns_lookup_reply reply) {
    if (!avahi_is_valid_service_type_generic(type.c_str())) return AVAHI_ERR_INVALID_SERVICE_TYPE;
    impl& self = *impl_;
    return self.start_lookup(std::move(reply), [&self, interface_index, &type](impl::lookup* l) {
        AvahiSServiceBrowser* b =
            avahi_s_service_browser_new(self.server, interface_index, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                        static_cast<AvahiLookupFlags>(0), impl::on_service, l);
        return b != nullptr ? std::function<void()>([b] { avahi_s_service_browser_free(b); }) : nullptr;
    });
}

// Finds the host, port and TXT data of one named service. An empty domain is passed as null, which
// lets Avahi use its default domain.
int mdns_publisher::resolve(int interface_index, const std::string& name, const std::string& type,
                            const std::string& domain, mdns_lookup_reply reply) {
    if (!avahi_is_valid_service_name(name.c_str())) return AVAHI_ERR_INVALID_SERVICE_NAME;
    if (!avahi_is_valid_service_type_generic(type.c_str())) return AVAHI_ERR_INVALID_SERVICE_TYPE;
    impl& self = *impl_;
    return self.start_lookup(std::move(reply), [&](impl::lookup* l) {
        AvahiSServiceResolver* r = avahi_s_service_resolver_new(
            self.server, interface_index, AVAHI_PROTO_UNSPEC, name.c_str(), type.c_str(),
            domain.empty() ? nullptr : domain.c_str(), AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
            impl::on_resolved, l);
        return r != nullptr ? std::function<void()>([r] { avahi_s_service_resolver_free(r); }) : nullptr;
    });
}

int mdns_publisher::query_record(int interface_index, const std::string& full_name, uint16_t record_type,
                                 uint16_t record_class, mdns_lookup_reply reply) {
    if (!avahi_is_valid_domain_name(full_name.c_str())) return AVAHI_ERR_INVALID_DOMAIN_NAME;
    impl& self = *impl_;
    return self.start_lookup(std::move(reply), [&](impl::lookup* l) -> std::function<void()> {
        // Avahi takes the class before the type, the reverse of this method's own parameters; both
        // are 16-bit numbers, so the compiler would not notice a swap.
        AvahiKey* key = avahi_key_new(full_name.c_str(), record_class, record_type);
        if (key == nullptr) return nullptr;
        AvahiSRecordBrowser* b = avahi_s_record_browser_new(self.server, interface_index, AVAHI_PROTO_UNSPEC, key,
                                                            AVAHI_LOOKUP_USE_MULTICAST, impl::on_record, l);
        // The browser holds a reference of its own, so ours is dropped whether or not the browser
        // was made.
        avahi_key_unref(key);
        return b != nullptr ? std::function<void()>([b] { avahi_s_record_browser_free(b); }) : nullptr;
    });
}

// ---- the responder

namespace {

// Avahi's own messages: warnings and errors go to standard error, the rest is dropped.
void log_avahi(AvahiLogLevel level, const char* text) {
    // Avahi's levels count upwards from error to debug, so the lower numbers are the graver ones.
    if (level <= AVAHI_LOG_WARN) std::fprintf(stderr, "miravon: mdns: %s\n", text);
}

// Runs on the loop thread, where quitting the loop needs no lock.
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

// A static local is built on first use and its construction is guarded by the language, so any
// thread may be the first to ask.
running_slot& running_now() {
    static running_slot slot;
    return slot;
}

}  // namespace

mdns_responder::mdns_responder(std::vector<std::string> allow_interfaces)
    : allow_interfaces_(std::move(allow_interfaces)), publisher_(std::make_shared<mdns_publisher>()) {}

mdns_responder::~mdns_responder() = default;

// Splits the variable at commas and skips empty parts: "eth0,,wlan0" gives eth0 and wlan0. Blanks
// around a name are not removed. An unset variable gives an empty list, which leaves Avahi's
// choice of interfaces unrestricted.
std::vector<std::string> mdns_responder::interfaces_from_environment() {
    std::vector<std::string> names;
    const char* list = std::getenv("MIRAVON_MDNS_INTERFACES");
    if (list == nullptr) return names;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!name.empty()) names.emplace_back(name);
        // The last name has no comma after it, and adding 1 to npos would wrap to 0 and never
        // finish.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

// The shared pointer keeps the publisher alive even if the responder ends meanwhile; calls on it
// then return AVAHI_ERR_BAD_STATE. Null when no responder runs.
std::shared_ptr<mdns_publisher> mdns_responder::running() {
    running_slot& slot = running_now();
    std::lock_guard hold(slot.lock);
    return slot.publisher;
}

// Blocks for as long as the responder runs. It works once per object: a further call returns the
// stored result without starting anything.
int mdns_responder::start() {
    if (entered_.exchange(true)) return result_;
    avahi_set_log_function(log_avahi);

    // The result and state are set before the event, so a thread waiting for the start is released
    // on failure too and finds both in place.
    auto fail = [this](int error) {
        result_ = error;
        state_ = state::failed;
        started_.set();
        return error;
    };
    mdns_publisher::impl* publisher = publisher_->impl_.get();
    // Declared before the server so that it is destroyed after it, since the server and both
    // watches hang on this poll object.
    std::unique_ptr<AvahiSimplePoll, poll_deleter> poll(avahi_simple_poll_new());
    if (!poll || !stop_.valid() || !publisher->wake.valid()) return fail(AVAHI_ERR_NO_MEMORY);
    const AvahiPoll* api = avahi_simple_poll_get(poll.get());
    // stop() only signals the event, from any thread; the loop quits on its own thread.
    AvahiWatch* stop_watch = api->watch_new(api, stop_.fd(), AVAHI_WATCH_IN, on_stop, poll.get());
    AvahiWatch* task_watch =
        api->watch_new(api, publisher->wake.fd(), AVAHI_WATCH_IN, mdns_publisher::impl::on_tasks, publisher);
    // Called by hand on each way out after this point, while the poll object is still alive; null
    // watches are skipped, as one of the two may have failed.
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
    // Only what the publisher is asked for goes out: no hardware record, workstation service or
    // domain announcement. With wide-area lookups off, queries stay on multicast.
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    for (const auto& name : allow_interfaces_)
        config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    int error = 0;
    std::unique_ptr<AvahiServer, server_deleter> server(
        avahi_server_new(api, &config, mdns_publisher::impl::on_server_state_changed, publisher, &error));
    // The server keeps its own copy of the configuration, so this one is freed whether or not the
    // server was made.
    avahi_server_config_free(&config);
    if (!server) {
        free_watches();
        return fail(error != 0 ? error : AVAHI_ERR_FAILURE);
    }

    // The publisher is opened before it is put in the slot, so whoever gets it from running() can
    // use it at once.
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
        // Cleared only if it is still ours, because another responder started later may have put
        // its own publisher there.
        if (slot.publisher == publisher_) slot.publisher.reset();
    }
    // Comes before the server is freed, since the groups and lookups released here belong to it.
    publisher->close();
    // Freeing the server sends what is queued, the goodbyes of the services among it.
    server.reset();
    free_watches();
    // A loop ended by stop() returns no negative value, so a negative one means that polling
    // itself failed.
    result_ = r < 0 ? AVAHI_ERR_FAILURE : 0;
    state_ = r < 0 ? state::failed : state::stopped;
    return result_;
}

void mdns_responder::stop() {
    // Returns without waiting; the end of the responder is seen when start() returns.
    stop_.set();
}

}  // namespace os
