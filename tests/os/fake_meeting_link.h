// Test stand-ins for the two interfaces of the meeting-client link, with the wire shapes the
// application carries: the server interface with a fake application core behind it, and the
// callback interface with a fake meeting client's sink behind it. Each call is written to a
// log as one text line, so that C++ tests and peer scripts can see what arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/rpc_association.h"
#include "os/rpc_client.h"
#include "os/rpc_ndr.h"

namespace miravon::test {

const os::rpc_syntax_id& server_interface_id();    // 738f55c6-0607-41ad-a00e-1ffd721e8588 v1.0
const os::rpc_syntax_id& callback_interface_id();  // b8a6bc21-bbb7-4070-8965-c96324d25e80 v1.0

// Procedure numbers of the server interface.
enum server_op : uint16_t {
    op_connect = 0,
    op_start = 1,
    op_stop = 2,
    op_set_flag = 3,
    op_set_display_mode = 4,
    op_set_params = 5,
    op_command = 6,
    op_send_data = 7,
    op_disconnect = 8,
};
enum callback_op : uint16_t { op_data = 0, op_notify = 1 };

// Thread-safe lines, with a wait for a line to appear.
class call_log {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    // True once `line` is in the log, false after `bound` without it.
    bool wait_for(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    std::function<void(const std::string&)> echo;  // also told each line (the peer program prints them)

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string hex(const uint8_t* data, size_t size);

// The arguments of the procedures that carry bytes, read as their stubs read them: false for a
// stub that does not decode or whose array count differs from its length argument.
struct notify_args {
    int32_t cookie = 0, code = 0, value = 0;
    bool present = false;  // the unique pointer was not null
    std::span<const uint8_t> data;
    uint32_t len = 0;
};
struct data_args {
    int32_t cookie = 0;
    std::span<const uint8_t> data;
    uint32_t len = 0;
};
struct keyed_data_args {  // set_params and send_data
    os::rpc_context_handle context;
    int32_t key = 0;
    bool present = false;
    std::span<const uint8_t> data;
    int32_t len = 0;
};
struct command_args {
    os::rpc_context_handle context;
    std::span<const uint8_t> record;
    int32_t len = 0;
};
bool read_args(os::ndr_reader& in, notify_args* a);
bool read_args(os::ndr_reader& in, data_args* a);
bool read_args(os::ndr_reader& in, keyed_data_args* a);
bool read_args(os::ndr_reader& in, command_args* a);

// Server interface over a fake core. A cookie of 0 makes connect fail (null context); a
// context's value is its cookie, and each line names it. Rundown writes "rundown cookie=N".
os::rpc_interface make_fake_core_interface(call_log* log);
// Callback interface over a fake sink: data answers cookie + len, notify answers code + value.
os::rpc_interface make_fake_sink_interface(call_log* log);

// What the meeting client sends on the server interface. Each returns the call's status.
int call_connect(os::rpc_client& client, int32_t cookie, os::rpc_context_handle* context);
int call_with_int(os::rpc_client& client, uint16_t opnum, const os::rpc_context_handle& context,
                  int32_t value,
                  bool* result);  // start, set_flag, set_display_mode
int call_stop(os::rpc_client& client, const os::rpc_context_handle& context, bool* result);
int call_with_data(os::rpc_client& client, uint16_t opnum, const os::rpc_context_handle& context, int32_t key,
                   const uint8_t* data, int32_t len, bool* result);  // set_params, send_data
int call_command(os::rpc_client& client, const os::rpc_context_handle& context, std::vector<uint8_t>* record,
                 bool* result);
int call_disconnect(os::rpc_client& client, os::rpc_context_handle* context, bool* result);

// What this process sends on the callback interface.
int call_sink_data(os::rpc_client& client, int32_t cookie, const std::vector<uint8_t>& data, int32_t* result);
int call_sink_notify(os::rpc_client& client, int32_t cookie, int32_t code, int32_t value, const uint8_t* data,
                     uint32_t len, int32_t* result);

}  // namespace miravon::test
