// Bound share data connections take their messages on without the servers' lock, which every
// server of the process shares: two servers, each on its own thread, stream a session's media
// into real receive pipelines (whose channel threads decode and ask for recovery on their own,
// sending on the data connections), an application thread keeps calling both servers
// meanwhile, and midway one session ends and its client binds again. Under ThreadSanitizer
// (`make tsan`) this shows that the data path shares nothing unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asproxy/asp_command.h"
#include "asproxy/asproxy_cmd_adaptor.h"
#include "asproxy/asproxy_data_adaptor.h"
#include "asproxy/asproxy_receive_pipeline.h"
#include "asproxy/asproxy_server.h"
#include "asproxy/qos_pdu.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "source/content.h"
#include "source/global_context.h"
#include "tests/asproxy/share_packets.h"
#include "tests/asproxy/share_socket_double.h"

namespace {

using share_test::bytes;

// One client's command and data connections, bound.
struct session {
    session(asproxy_server* server, const char* peer)
        : command(tvn::make_ref<share_test::socket_double>(peer)),
          cmd(tvn::make_ref<asproxy_cmd_adaptor>(server)),
          data_socket(tvn::make_ref<share_test::socket_double>(peer)),
          data(tvn::make_ref<asproxy_data_adaptor>(server)) {
        cmd->on_accept(0, command.get(), nullptr);
        send_command(asp_command_writer("negotiate").ele("ext ver", uint64_t{1}).payload());
        const std::string welcome_text = command->sent.empty() ? std::string() : command->sent.back();
        const auto welcome =
            asp_command::parse(reinterpret_cast<const uint8_t*>(welcome_text.data()), welcome_text.size());
        EXPECT_TRUE(welcome && welcome->cmd() == "welcome");
        data->on_accept(0, data_socket.get(), nullptr);
        const std::string bind =
            std::string(1, '\0') + (welcome ? welcome->ele("bind token").value_or("") : "");
        data->receive(reinterpret_cast<const uint8_t*>(bind.data()), bind.size());
    }
    ~session() {
        cmd->on_close(0, command.get());
        data->on_close(0, data_socket.get());
    }
    void send_command(const std::string& text) {
        cmd->receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // Channel 1: a loss-controlled QoS header, then a media packet of one whole frame.
    void send_media(uint16_t sequence) {
        tvn::qos_packet_header_t header;
        header.byte0 = 2 << 5 | 2 << 2;
        header.flags = 2;
        header.sequence = sequence;
        header.timestamp = sequence;
        uint8_t head[tvn::qos_packet_header_t::kSize];
        header.write(head);
        share_test::media m;
        m.sequence = sequence;
        m.timestamp = sequence * 3000u;
        m.frame_id = static_cast<uint16_t>(sequence + 1);
        m.reference_id = sequence;
        m.payload = bytes(300, static_cast<uint8_t>(sequence));
        const bytes rtp = share_test::media_packet(m);
        bytes message = {asproxy_data_adaptor::kMediaChannel};
        message.insert(message.end(), head, head + sizeof head);
        message.insert(message.end(), rtp.begin(), rtp.end());
        data->receive(message.data(), message.size());
    }

    tvn::ref_auto_ptr<share_test::socket_double> command;
    tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd;
    tvn::ref_auto_ptr<share_test::socket_double> data_socket;
    tvn::ref_auto_ptr<asproxy_data_adaptor> data;
};

TEST(share_data_path, two_sessions_and_a_rebind_beside_the_applications_calls) {
    // As the program does at start-up.
    Corvane::CGlobalContext::Instance().SetExternalSlotMakers(Corvane::CGlobalContext::BuiltInSlotMakers());
    ns_vpp::krv_vpp_install_loader();
    Corvane::RegisterDSSessionMaker(true);
    ASSERT_EQ(Corvane::GetContent(0)->Init(), Corvane::CORVANE_OK);
    std::atomic<int> pipelines{0};
    asproxy_server_options options;
    options.make_pipeline = [&](asproxy_pipeline_host_it* host, bool,
                                bool) -> std::unique_ptr<asproxy_receive_pipeline_it> {
        ++pipelines;
        return asproxy_receive_pipeline::create(host);
    };
    const tvn::ref_auto_ptr<asproxy_server> servers[2] = {new asproxy_server(nullptr, options),
                                                          new asproxy_server(nullptr, options)};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> calls{0};
    std::thread application([&] {
        while (!done.load()) {
            for (const auto& server : servers) {
                server->set_screen_size(1280, 720);
                server->set_access_code("");
                calls += server->pair_count() + server->closing_count() + 1;
            }
        }
    });
    // Each server's thread plays the network's: its connections' events come on it.
    constexpr uint16_t kPackets = 300;
    const auto stream = [&](asproxy_server* server, bool rebind) {
        auto one = std::make_unique<session>(server, "192.0.2.7");
        EXPECT_EQ(server->pair_count(), 1u);
        for (uint16_t i = 0; i < kPackets; ++i) {
            if (rebind && i == kPackets / 2) {
                one->send_command(asp_command_writer("bye").payload());
                EXPECT_EQ(server->pair_count(), 0u);
                one = std::make_unique<session>(server, "192.0.2.7");
                EXPECT_EQ(server->pair_count(), 1u);
            }
            one->send_media(i);
        }
    };
    std::thread first(stream, servers[0].get(), true);
    std::thread second(stream, servers[1].get(), false);
    first.join();
    second.join();
    done = true;
    application.join();
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(pipelines.load(), 3);
    // The framework's own threads end with it, as at the program's end.
    EXPECT_EQ(Corvane::GetContent(0)->Uninit(), Corvane::CORVANE_OK);
}

}  // namespace
