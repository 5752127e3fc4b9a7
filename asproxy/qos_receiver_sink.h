// How the QoS receiver of a share data connection talks back: commands in both directions
// and encoded pdus to send on the connection.
#pragma once

#include <cstdint>

#include "common/platform/util/msg_db.h"

namespace tvn {

enum qos_command : uint32_t {
    kQosSetReportPeriod = 101,   // data: 32-bit ms
    kQosNetworkBlock = 201,      // 60 bytes, from the receiver
    kQosConfirmRequested = 210,  // the sender asked for a loss/congestion confirmation
    kQosSendConfirmation = 211,  // to the receiver: send the notification
};

struct qos_command_block_t {
    uint32_t command = 0;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
    uint32_t spare = 0;
};

class qos_receiver_sink_it {
public:
    virtual int on_command(uint8_t stream, const qos_command_block_t& block) = 0;
    // Sends the encoded pdu behind channel byte 8 and takes the message. kind 1: one pdu of a
    // stream; 2: the several-entry report and loss-control pdus; 0: monitor lines.
    virtual int send(int kind, uint8_t stream, msg_db_t* message) = 0;

protected:
    ~qos_receiver_sink_it() = default;
};

}  // namespace tvn
