// The RPC server interface that the meeting client drives: interface
// 738f55c6-0607-41ad-a00e-1ffd721e8588 v1.0 on the endpoint "miravon<session><pid>".
//
// Procedure 0 (connect) binds a callback client back to the caller, tells it 769 with this
// process's id, creates an application core and hands the core back as the connection's
// context; procedures 1 to 7 forward to that core; procedure 8 (disconnect) uninitialises
// and releases it. A client that disappears with contexts open has each of them stopped and
// disconnected, and when that leaves no client at all the process-wide exit event is set so
// that the process ends; a normal disconnect never ends the process.
//
// Only the admitted process (the meeting client named on the command line) is served, and
// only while the image it runs passes the code-signature check and it runs as this user in
// this process's session: anything else is refused before any procedure runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "app/if_miravon.h"
#include "os/rpc_association.h"

// Procedure numbers of the server interface.
enum mv_rpc_op : uint16_t {
    kOpConnect = 0,
    kOpStart = 1,
    kOpStop = 2,
    kOpSetFlag = 3,
    kOpSetDisplayMode = 4,
    kOpSetParams = 5,
    kOpCommand = 6,
    kOpSendData = 7,
    kOpDisconnect = 8,
};

inline constexpr int32_t kNotifyConnected = 769;
// The longest executable path the security callback takes (characters, terminator included).
inline constexpr size_t kMaxCallerImagePath = 260;

// What the server needs of the rest of the process.
struct mv_rpc_hooks {
    // The application core's object factory: a new core holding one reference, or null.
    std::function<if_miravon*()> create_core;
    // Sets the process-wide exit event; empty while there is none.
    std::function<void()> set_exit_event;
};

const os::rpc_syntax_id& miravon_server_interface_id();

// The interface to register: the nine procedures, the security callback and the rundown.
os::rpc_interface mv_rpc_server_interface(mv_rpc_hooks hooks);

// The procedures behind the stubs.
// A new core for the caller `caller_pid` that passed `cookie`, or null: the caller's
// callback endpoint did not answer 769, or no core could be made.
if_miravon* mv_rpc_connect(const mv_rpc_hooks& hooks, int32_t caller_pid, int32_t cookie);
// Uninitialises and releases the core, destroys its callback client and sets *context to
// null. False for a null context or one that is not connected.
bool mv_rpc_disconnect(if_miravon** context);
// The caller of `context` is gone: stop, disconnect, and set the exit event when no
// connection is left.
void mv_rpc_context_rundown(const mv_rpc_hooks& hooks, if_miravon* context);
// 0 admits the caller, rpc_status::access_denied refuses it.
uint32_t rpc_security_callback(const os::rpc_syntax_id& interface_id, const os::rpc_caller& caller);

// Connections that hold a core now.
size_t mv_rpc_connection_count();
