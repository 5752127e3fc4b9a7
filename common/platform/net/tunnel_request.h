// The request a TUNNEL connection sends first (both asynchronous sockets write it), big-endian:
//
//   0x43 | 0 (4 bytes) | n (4) | target text (n) | k = 1 (4) | the k values (4 each)
//
// followed by whatever data the local context already carried. The target is the text form
// of the second context, the one hop behind the tunnel.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class msg_db_t;

// A new 1024-byte block holding the request for target with one value, then a copy of
// carried (may be null). A request that does not fit leaves only its first byte. Null when
// out of memory.
msg_db_t* make_tunnel_request(const std::string& target, int32_t value, const msg_db_t* carried);

// For a local context of kind TUNNEL: a clone of it whose data is the request for the remote
// context's second context (its m_url and m_retries) → 0; 2 when the remote has no second
// context; 3 out of memory.
int prepare_tunnel_context(const socket_ctx_t* local, const socket_ctx_t* remote,
                           ref_auto_ptr<socket_ctx_t>* out);

}  // namespace tvn
