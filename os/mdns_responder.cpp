#include "os/mdns_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace os {

namespace {

// Avahi's own messages: warnings and errors go to standard error, the rest is dropped.
void log_avahi(AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_WARN) std::fprintf(stderr, "miravon: mdns: %s\n", text);
}

void on_stop(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    avahi_simple_poll_quit(static_cast<AvahiSimplePoll*>(userdata));
}

// Another host on the link already uses our host name: take the next one ("name-2", ...).
void on_server_state(AvahiServer* server, AvahiServerState state, void*) {
    if (state != AVAHI_SERVER_COLLISION) return;
    char* other = avahi_alternative_host_name(avahi_server_get_host_name(server));
    if (other != nullptr) avahi_server_set_host_name(server, other);
    avahi_free(other);
}

struct poll_deleter {
    void operator()(AvahiSimplePoll* p) const { avahi_simple_poll_free(p); }
};
struct server_deleter {
    void operator()(AvahiServer* s) const { avahi_server_free(s); }
};

}  // namespace

mdns_responder::mdns_responder(std::vector<std::string> allow_interfaces)
    : allow_interfaces_(std::move(allow_interfaces)) {}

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

int mdns_responder::start() {
    if (entered_.exchange(true)) return result_;
    avahi_set_log_function(log_avahi);

    auto fail = [this](int error) {
        result_ = error;
        state_ = state::failed;
        started_.set();
        return error;
    };
    std::unique_ptr<AvahiSimplePoll, poll_deleter> poll(avahi_simple_poll_new());
    if (!poll || !stop_.valid()) return fail(AVAHI_ERR_NO_MEMORY);
    const AvahiPoll* api = avahi_simple_poll_get(poll.get());
    // stop() only signals the event, from any thread; the loop quits on its own thread.
    AvahiWatch* stop_watch = api->watch_new(api, stop_.fd(), AVAHI_WATCH_IN, on_stop, poll.get());
    if (stop_watch == nullptr) return fail(AVAHI_ERR_NO_MEMORY);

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
        avahi_server_new(api, &config, on_server_state, nullptr, &error));
    avahi_server_config_free(&config);
    if (!server) {
        api->watch_free(stop_watch);
        return fail(error != 0 ? error : AVAHI_ERR_FAILURE);
    }

    state_ = state::running;
    started_.set();
    const int r = avahi_simple_poll_loop(poll.get());
    server.reset();
    api->watch_free(stop_watch);
    result_ = r < 0 ? AVAHI_ERR_FAILURE : 0;
    state_ = r < 0 ? state::failed : state::stopped;
    return result_;
}

void mdns_responder::stop() {
    stop_.set();
}

}  // namespace os
