// A stand-in for the video-meeting client: it starts the receiver from its own folder in client
// mode, serves the callback endpoint "gmvhostsink<session><pid>" that the receiver reports to,
// connects to the receiver's endpoint and starts it, prints what arrives, and stops the
// receiver through its exit event when the user presses Enter or Ctrl-C (or its input ends).
//
// It prints one line per event (flushed at once), for people and for tests:
//   started pid=<pid> endpoint=<endpoint>    the receiver set its start event
//   connected | connect failed status=<n> | connect refused (null context)
//   start result=<0|1> | start failed status=<n>
//   notify cookie=<c> code=<n> value=<v> len=<n>      a notification from the receiver
//   data cookie=<c> len=<n>
//   receiver ended                            it ended by itself
//   exited status=<n> | exited signal=<n>     how it ended
#pragma once

#include <cstdint>
#include <string>

#include "app/rpc_object_proxy.h"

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

// The program: parses `argv`, runs, and answers the exit code (0 after a clean stop).
int meeting_client_main(int argc, char** argv);
