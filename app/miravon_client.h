// The callback client: everything this process tells the meeting client goes through the
// interface that the meeting client serves at "gmvhostsink<session><pid>" — a data procedure
// (frame sizes and small records of the shared-memory channel) and a notification procedure
// (a code, a value and optional bytes). One client exists per RPC connection, bound to the
// process that connected.
//
// Results, the same for every caller: -9999 the call could not be made (endpoint gone,
// server refused, transfer failed or timed out); 1 the call was not made because the client
// is not bound or has no cookie yet; anything else is the meeting client's answer. No call
// ever raises.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/rpc_object_proxy.h"
#include "os/rpc_types.h"

inline constexpr int32_t kCallbackCallFailed = -9999;
inline constexpr int32_t kCallbackNotDelivered = 1;

// The application core's view of its client.
class if_miravon_sink {
public:
    virtual int32_t on_data(const uint8_t* data, uint32_t length) = 0;
    virtual int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) = 0;

protected:
    ~if_miravon_sink() = default;
};

class miravon_client : public if_miravon_sink {
public:
    virtual ~miravon_client() = default;

    // The value the meeting client passed to connect; every callback carries it back so the
    // meeting client can tell its connections apart. 0 until connect stores it.
    int32_t cookie = 0;
};

// The callback interface id and its procedure numbers.
const os::rpc_syntax_id& miravon_callback_interface_id();  // b8a6bc21-… v1.0
inline constexpr uint16_t kCallbackOpData = 0;
inline constexpr uint16_t kCallbackOpNotify = 1;

class rpc_miravon_client final : public miravon_client,
                                 public rpc_object_proxy<rpc_miravon_client>,
                                 public rpc_object {
public:
    // Binds to "gmvhostsink<session of pid><pid>". Stays unbound for pid 0 or a process whose
    // session cannot be read.
    explicit rpc_miravon_client(pid_t pid);

    // Procedure 0: (cookie, data, length) → the meeting client's answer. `data` is a
    // reference argument: null with a non-zero length cannot be sent (-9999).
    int32_t on_data(const uint8_t* data, uint32_t length) override;
    // Procedure 1: (cookie, code, value, data or null, length) → the meeting client's answer.
    int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) override;

    const std::string& endpoint() const { return rpc_.endpoint(); }

private:
    int32_t call(uint16_t opnum, const std::vector<uint8_t>& request);
};
