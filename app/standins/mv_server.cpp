/*
 * Accepts start and stop requests, keeps the configuration and a started flag, and closes a
 * connection that is handed to it instead of serving it. A concrete server records its own start
 * and then passes through start_common(), which does the shared checks.
 */
#include "app/standins/mv_server.h"

#include "common/platform/util/log.h"

bool mv_server_standin::start_common(const char* what, const mv_server_config* config) {
    if (!config || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    {
        // Guards the copy of the configuration, which is complete before started_ turns true.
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
    // Nothing here would serve an accepted transport, so it is closed at once, whatever the error
    // value; a null one is ignored.
    if (transport) close_connection(transport);
}

void mv_server_standin::on_close(int32_t reason, tvn::async_socket_it* transport) {
    close_connection(transport);
}

bool mv_airplay_mirror_server::start(const char* code, const char* name, const mv_server_config* config) {
    // Recorded before start_common() can refuse; a null config shows as flags=0.
    calls.add("start flags=" + std::to_string(config ? config->flags : 0));
    return start_common("mv_airplay_mirror_server", config);
}
