#include "common/platform/net/async_socket.h"

#include "common/platform/util/log.h"

namespace tvn {

void async_socket_sink_it::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    TVN_LOG(WARNING, "async_socket_sink_it::on_error"
                         << ", sys_err = " << sys_err << ", user_err = " << user_err
                         << ", socket = " << static_cast<const void*>(socket)
                         << ", this = " << static_cast<const void*>(this));
}

}  // namespace tvn
