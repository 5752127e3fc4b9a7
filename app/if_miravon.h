// The application core as the meeting client's RPC connection sees it: one object per
// connection, reference-counted, created through a small object factory and queried for its
// interface by id. The RPC server holds it as the connection's context until the client
// disconnects or disappears.
#pragma once

#include <cstdint>

class if_miravon_sink;

// Ids that the core's query answers to.
inline constexpr uint32_t kMiravonHolderId = 0x10000;     // the holder object itself
inline constexpr uint32_t kMiravonObjectId = 0x71000000;  // if_miravon; also the factory's id

// Results of query.
inline constexpr int32_t kQueryOk = 0;
inline constexpr int32_t kQueryNoInterface = -1;

// The three operations every reference-counted object of the core answers. An object is
// destroyed by its last release, never through this interface.
class iunknown {
public:
    virtual int32_t add_ref() = 0;  // → the new count
    virtual int32_t release() = 0;  // → the new count; 0 destroyed the object
    // 0 with *out set and one reference added, or -1 for an id the object does not answer.
    virtual int32_t query(uint32_t id, void** out) = 0;

protected:
    ~iunknown() = default;
};

// What a command record asks of the core's extra video windows (its `kind`).
enum class mv_command_kind : int32_t {
    create_window = 1,   // writes the new window's id into the record
    show_window = 3,     // and hands its render node to the share server
    hide_window = 4,     // and takes its render node from the share server
    destroy_window = 5,  // the window goes
    move_window = 6,     // to the record's rectangle
};

// What send_data does with its block (its `type`).
enum class mv_data_type : int32_t {
    keep_block = 1,      // the share server keeps it for the clients it welcomes
    send_to_shares = 2,  // sent to the client of every share session
};

// The record of the command procedure: 28 bytes in and out, little-endian signed 32-bit
// fields in this order. `reserved` is carried but never read.
struct mv_command_record {
    static constexpr uint32_t kBytes = 28;

    int32_t kind = 0;  // an mv_command_kind, as the client sent it
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t reserved = 0;
    int32_t window_id = 0;  // written by kind 1, read by the others
};

// The operations of the core that the meeting client drives (in the order of its table).
class if_miravon : public iunknown {
public:
    virtual ~if_miravon() = default;

    // Binds the core to its client (null in standalone mode) and prepares its servers. true.
    virtual bool init(if_miravon_sink* client) = 0;
    // Ends what init prepared and forgets the client. 1.
    virtual int32_t uninit() = 0;
    virtual bool start(int32_t flags) = 0;
    virtual bool stop() = 0;
    virtual bool set_flag(bool announce) = 0;
    virtual bool set_display_mode(int32_t mode) = 0;  // 1, 2 or 3
    virtual bool command(mv_command_record* record) = 0;
    // Keys 48 to 63; `data` may be null. `length` is the caller's and may be anything.
    virtual bool set_params(int32_t key, const uint8_t* data, int32_t length) = 0;
    // `type` an mv_data_type (others are refused); `data` may be null.
    virtual bool send_data(int32_t type, const uint8_t* data, int32_t length) = 0;
};
