#include "app/mv_server_protocol.h"

mv_server_protocol& mv_server_protocol::get_instance() {
    static mv_server_protocol registry;
    return registry;
}

void mv_server_protocol::set_handler(mv_protocol_handler* handler) {
    std::lock_guard hold(lock_);
    handler_ = handler;
}

bool mv_server_protocol::notify_handler(int32_t event, void* record) {
    std::lock_guard hold(lock_);
    return handler_ != nullptr && handler_->on_event(event, record) == 0;
}
