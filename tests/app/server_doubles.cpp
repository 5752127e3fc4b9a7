#include "server_doubles.h"

#include <string>

namespace miravon::test {

bool airtune_server_double::start(const char* code, const char* name, const mv_server_config* config) {
    calls.add(std::string("start code=") + (code ? code : "(none)") + " name=" + (name ? name : "") +
              " flags=" + std::to_string(config ? config->flags : 0));
    if (!config || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    {
        tvn::lock_guard_t<tvn::thread_mutex_recursive> hold(servers_lock());
        config_ = *config;
    }
    started_.store(true);
    return true;
}

bool airtune_server_double::stop() {
    calls.add("stop");
    started_.store(false);
    return true;
}

bool airtune_server_double::close_sessions(int32_t kind) {
    calls.add("close_sessions " + std::to_string(kind));
    return close_all_connections();
}

bool airtune_server_double::post_pairing_code(const char* code) {
    if (!thread() || !thread()->is_running()) return false;
    calls.add(std::string("post_pairing_code ") + (code ? code : ""));
    return true;
}

bool airtune_server_double::register_service(const char* name) {
    calls.add(std::string("register_service ") + (name ? name : ""));
    return started_.load();
}

bool airtune_server_double::unregister_service() {
    calls.add("unregister_service");
    return true;
}

bool mirror_server_double::start(const char*, const char*, const mv_server_config* config) {
    calls.add("start flags=" + std::to_string(config ? config->flags : 0));
    if (!config || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    tvn::lock_guard_t<tvn::thread_mutex_recursive> hold(servers_lock());
    config_ = *config;
    return true;
}

bool mirror_server_double::stop() {
    calls.add("stop");
    return true;
}

bool mirror_server_double::close_sessions(int32_t kind) {
    calls.add("close_sessions " + std::to_string(kind));
    return close_all_connections();
}

tvn::ref_auto_ptr<mv_airtune_server> server_doubles::make_airtune_server(tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<airtune_server_double>(worker);
}

tvn::ref_auto_ptr<mv_airplay_mirror_server> server_doubles::make_mirror_server(
    tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<mirror_server_double>(worker);
}

}  // namespace miravon::test
