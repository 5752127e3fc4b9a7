// The server end of one share client's command connection (TCP 8888 inside the package
// transport). It speaks the XML command protocol "asp" (asp_command.h):
//
//   server                                client
//   "negotiate" (device info, as profile 3,
//     audio codec "opus;silk;", client ver,
//     ext ver 1)                     →
//                                    ←    "negotiate" (share audio, as profile, audio codec,
//                                          ext ver)
//   codec check: "bye" "unsupport audio codec" when the client wants audio in no codec we have
//   "authenticate" pwd=""            →    (only with an access code)
//                                    ←    "authenticate" pwd="..."
//   "reauthenticate" pwd="" on a wrong answer; the wrong answer that locks the client's address
//     out (asproxy_server::wrong_code) is answered "bye" with the lock-out reason instead, and
//     so is every connection of that address that is not yet welcomed, at once, as long as
//     the lock-out lasts; such a connection is closed
//   admission by the server: "welcome" (data ip, data port, bind token, ssrcs, as profile,
//     screen size, the data block) or "bye" "server full up"
//   "message" both ways (base64 bytes); "monitor" with the CPU load while paired;
//   "bye" from the client is answered "bye" "echo".
//
// With a share key the client's first message fixes the cipher (share_cipher.h) and the
// server's "negotiate" follows it; without one "negotiate" goes out at once. Commands that do
// not decrypt or parse, or that name another protocol or version 0, are dropped and change
// nothing; one whose IV the share key carried before is a replay and closes the connection.
// A closing connection ignores everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asproxy/asproxy_connection_adaptor.h"

class asp_command;

class asproxy_cmd_adaptor final : public asproxy_connection_adaptor {
public:
    explicit asproxy_cmd_adaptor(asproxy_server* server);
    ~asproxy_cmd_adaptor() override;

    // ---- what the server sends (each: the socket's result, or kFailedEncryption)
    int send_welcome(const std::string& token, uint32_t data_port, int32_t width, int32_t height,
                     const std::vector<uint8_t>& data_block);
    int send_bye(int32_t code, std::string_view reason, std::string_view permit);
    int send_monitor(int32_t load);
    int send_message(const uint8_t* bytes, size_t length);
    int send_command(const std::string& payload);
    // Closes the socket (reason 0) and lets it go.
    void close();

    // ---- the connection's state, kept by the server
    bool welcomed() const { return welcomed_; }
    void set_welcomed(const std::string& token) {
        welcomed_ = true;
        token_ = token;
    }
    const std::string& token() const { return token_; }
    // Welcomed: the listener's limits for connections not yet welcomed no longer count it.
    void release_admission() {
        if (socket_) socket_->set_opt(tvn::sock_opt::admitted, nullptr);
    }
    void spend_token() { token_.clear(); }
    bool share_audio() const { return share_audio_; }
    uint32_t ext_ver() const { return ext_ver_; }
    const std::string& local() const { return local_; }  // the address the client reached

private:
    void accepted(tvn::async_socket_it* socket) override;
    void handle(const clear_message& message) override;
    void report_closed() override;
    void dispatch(const uint8_t* text, size_t length);
    void on_negotiate(const asp_command& c);
    void on_authenticate(const asp_command& c);
    void on_message(const asp_command& c);
    void send_negotiate();

    std::string token_;
    bool share_audio_ = false;
    uint32_t as_profile_ = 0;
    uint32_t ext_ver_ = 0;
    bool welcomed_ = false;
    bool negotiated_ = false;
    std::string expected_code_;
    std::string local_;
};
