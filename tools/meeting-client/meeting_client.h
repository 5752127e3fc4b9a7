// A stand-in for the video-meeting client: it starts the receiver from its own folder in client
// mode, serves the callback endpoint "gmvhostsink<session><pid>" that the receiver reports to,
// connects to the receiver's endpoint and starts it, prints what arrives, and stops the
// receiver through its exit event when the user presses Enter or Ctrl-C (or its input ends).
//
// It prints one line per event (flushed at once), for people and for tests:
//   started pid=<pid> endpoint=<endpoint>    the receiver set its start event
//   connected | connect failed status=<n> | connect refused (null context)
//   set_params key=<k> result=<0|1> | set_params key=<k> failed status=<n>
//   start result=<0|1> | start failed status=<n>
//   send_data type=<t> result=<0|1> | send_data type=<t> failed status=<n>
//   notify cookie=<c> code=<n> value=<v> len=<n>[ name=<mapping>][ hex=<message>][ code <where it went>]
//                                             a notification from the receiver
//   data cookie=<c> len=<n>[ hex=<bytes>]     a record (its bytes when it is short)
//   frame not acknowledged                    no byte came on the frame pipe in time
//   receiver ended                            it ended by itself
//   exited status=<n> | exited signal=<n>     how it ended
// A pairing code, the share access code and the share key never go to standard output: the codes the receiver forwards (777) and
// renews (774) are written only to the file or pipe named with --code-to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/rpc_object_proxy.h"
#include "os/rpc_association.h"

// The meeting client's hold on one receiver it launched.
class meeting_client final : public rpc_object_proxy<meeting_client> {
public:
    explicit meeting_client(std::string executable = "miravon")
        : rpc_object_proxy<meeting_client>(std::move(executable), "meeting-client-") {}

    bool on_server_process_ended() override;
    // Set once the launched receiver has ended.
    os::auto_event& receiver_ended() { return ended_; }

private:
    os::auto_event ended_{false};
};

// What the callbacks do besides printing their line.
struct meeting_client_outputs {
    // Each code the receiver forwards or renews, as a line "pairing-code <code>"; -1: none.
    int code_fd = -1;
    // After each frame written to the video mapping (a 4-byte total), the answer to the
    // receiver waits for one byte from here, so that a reader can take the frame before the
    // next one overwrites it; -1: no waiting.
    int frame_ack_fd = -1;
    int frame_ack_timeout_ms = 2000;  // well inside the receiver's wait for the answer
};

// The callback interface that the receiver calls at "gmvhostsink<session><pid>"; `say` gets
// each line. The descriptors stay the caller's and must outlive the interface.
os::rpc_interface meeting_client_callbacks(const meeting_client_outputs& outputs,
                                           std::function<void(const std::string&)> say);

// The program: parses `argv`, runs, and answers the exit code (0 after a clean stop).
int meeting_client_main(int argc, char** argv);
