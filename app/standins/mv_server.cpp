#include "app/standins/mv_server.h"

#include "common/platform/util/log.h"

bool mv_server_standin::start_common(const char* what, const mv_server_config* config) {
    if (!config || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    {
        tvn::lock_guard_t<tvn::thread_mutex_recursive> hold(servers_lock());
        config_ = *config;
    }
    started_.store(true);
    TVN_LOG(WARNING, what << " start, the AirPlay receiver is not built into this program: not listening"
                          << ", this = " << static_cast<const void*>(this));
    return true;
}

bool mv_server_standin::stop() {
    calls.add("stop");
    started_.store(false);
    return true;
}

bool mv_server_standin::close_sessions(int32_t reason) {
    calls.add("close_sessions " + std::to_string(reason));
    return close_all_connections();
}

void mv_server_standin::on_accept(int32_t error, tvn::async_socket_it* transport) {
    if (transport) close_connection(transport);
}

void mv_server_standin::on_close(int32_t reason, tvn::async_socket_it* transport) {
    close_connection(transport);
}

bool mv_airtune_server::start(const char* code, const char* name, const mv_server_config* config) {
    calls.add(std::string("start code=") + (code ? code : "(none)") + " name=" + (name ? name : "") +
              " flags=" + std::to_string(config ? config->flags : 0));
    return start_common("mv_airtune_server", config);
}

bool mv_airtune_server::register_service(const char* name) {
    calls.add(std::string("register_service ") + (name ? name : ""));
    return started();
}

void mv_airtune_server::unregister_service() {
    calls.add("unregister_service");
}

void mv_airtune_server::set_display_size(int32_t width1, int32_t height1, int32_t width2, int32_t height2) {
    const int32_t v[4] = {width1, height1, width2, height2};
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 0) sizes_[i].store(v[i]);
    }
}

void mv_airtune_server::set_second_size(int32_t width, int32_t height) {
    set_display_size(0, 0, width, height);
}

void mv_airtune_server::get_sizes(int32_t out[4]) const {
    for (int i = 0; i < 4; ++i)
        out[i] = sizes_[i].load();
}

bool mv_airtune_server::post_pairing_code(const char* code) {
    if (!thread() || !thread()->is_running()) return false;
    calls.add(std::string("post_pairing_code ") + (code ? code : ""));
    return true;
}

bool mv_airplay_mirror_server::start(const char* code, const char* name, const mv_server_config* config) {
    calls.add("start flags=" + std::to_string(config ? config->flags : 0));
    return start_common("mv_airplay_mirror_server", config);
}
