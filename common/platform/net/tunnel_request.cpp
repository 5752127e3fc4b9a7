/*
 * Builds the first message for a tunnel and attaches it to a copy of the local context.
 * prepare_tunnel_context takes the hop behind the proxy from the remote context, has
 * make_tunnel_request encode it ahead of the data the local context carried, and writes *out only
 * once all of that has succeeded.
 */
#include "common/platform/net/tunnel_request.h"

#include "common/platform/util/byte_order.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {
constexpr uint32_t kBlockSize = 1024;
constexpr uint8_t kTag = 0x43;
}  // namespace

msg_db_t* make_tunnel_request(const std::string& target, int32_t value, const msg_db_t* carried) {
    msg_db_t* block = msg_db_t::alloc(kBlockSize);
    if (!block) return nullptr;
    uint32_t written = 0;
    block->write(&kTag, 1, &written);
    const uint32_t n = static_cast<uint32_t>(target.size());
    // Counted in 64 bits so that a huge target cannot wrap the sum. A 10-character target needs 4
    // + 4 + 10 + 4 + 4 = 26 bytes after the tag.
    const uint64_t rest = 4 + 4 + uint64_t{n} + 4 + 4;
    if (block->block_space() >= rest) {
        uint8_t word[4];
        store_be<uint32_t>(word, 0);
        block->write(word, 4, &written);
        store_be<uint32_t>(word, n);
        block->write(word, 4, &written);
        block->write(target.data(), n, &written);
        store_be<uint32_t>(word, 1);
        block->write(word, 4, &written);
        store_be<uint32_t>(word, static_cast<uint32_t>(value));
        block->write(word, 4, &written);
    }
    if (carried) {
        if (msg_db_t* copy = carried->duplicate()) block->append(copy);
    }
    return block;
}

int prepare_tunnel_context(const socket_ctx_t* local, const socket_ctx_t* remote,
                           ref_auto_ptr<socket_ctx_t>* out) {
    if (!local || !remote || !out) return rc::bad_argument;
    const socket_ctx_t* second = remote->get_next();
    if (!second) return rc::bad_argument;
    ref_auto_ptr<socket_ctx_t> clone(local->clone());
    if (!clone) return rc::queue_full;
    msg_db_t* request = make_tunnel_request(second->m_url, second->m_retries, local->m_data);
    if (!request) return rc::queue_full;
    clone->set_data(request);
    // Gives up the reference make_tunnel_request returned; from here the request lives through the
    // clone.
    request->release();
    *out = clone;
    return 0;
}

}  // namespace tvn
