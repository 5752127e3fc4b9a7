// Now playing, end to end under Xvfb: a sender's SET_PARAMETER with DMAP track metadata
// reaches the receiver's control server over loopback, the application core hands the texts
// to the main window, and the window's media band shows them: the title on the first line,
// the artist on the third, read back from the window.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/if_miravon_impl.h"
#include "app/main_window.h"
#include "common/platform/util/thread_mgr.h"
#include "core_test_support.h"
#include "server/mv_server_protocol.h"
#include "source/content.h"
#include "support/service_fixture.h"
#include "support/ui_thread.h"
#include "support/x_client.h"
#include "tests/common/platform/net/net_test_support.h"
#include "tests/server/loopback_client.h"

using miravon::test::loopback_client;
using miravon::test::recording_client;
using miravon::test::ui_thread;
using miravon::test::x_client;

namespace now_playing_test {

// The receiver's own servers, the control server on a port of the test's choosing.
class port_servers final : public mv_server_factory {
public:
    explicit port_servers(uint16_t port) : port_(port) {}
    tvn::ref_auto_ptr<mv_airtune_server> make_airtune_server(tvn::thread_wrapper_t* worker) override {
        tvn::ref_auto_ptr<mv_airtune_server> server = mv_server_factory::make_airtune_server(worker);
        server->set_port(port_);
        return server;
    }

private:
    uint16_t port_;
};

std::string field(const std::string& code, const std::string& value) {
    const uint32_t n = static_cast<uint32_t>(value.size());
    std::string out = code;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(n >> shift));
    return out + value;
}

class now_playing : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        ASSERT_EQ(tvn::util_init(), 0);
        mv_server_protocol::get_instance().clear(true);
        Corvane::GetContent(0)->Init();
        // The display is known once the service runs.
        ui = std::make_unique<ui_thread>();
        x = std::make_unique<x_client>();
        ASSERT_TRUE(ui->ok());
        ui->on_stop([this] { dlg.reset(); });
        handle = ui->call([this] { return dlg->create_window(); });
        ASSERT_NE(handle, 0u);
        x->keep_off_screen(handle);
        x->watch(handle);
        dlg->show_view(mv_view::picture, true);
        ASSERT_TRUE(x->wait_until([&] { return x->viewable(handle); }));

        core = create_miravon_object(dlg.get(), &servers);
        ASSERT_NE(core, nullptr);
        ASSERT_TRUE(core->init(&client));
        // 1: not announced (no DNS-SD registration, no discovery probes).
        ASSERT_TRUE(core->start(1));
    }
    void TearDown() override {
        // The core's servers and worker reach the window: they end first, then the window.
        if (core) {
            core->stop();
            core->uninit();
            core->release();
            core = nullptr;
        }
        if (ui) ui->stop();
        mv_server_protocol::get_instance().clear(true);
        tvn::util_uninit();
    }

    // The control server listens once its worker has started it and the network thread has
    // opened the socket: both are waited for, every message posted before having run.
    std::unique_ptr<loopback_client> connect() {
        struct idle final : mv_msg_sink {
            void on_msg(const mv_msg_param&) override {}
        } network_idle;
        // A message sent from the worker to the network thread returns once that thread has
        // done what the worker asked of it before.
        miravon::test::run_on(static_cast<if_miravon_impl*>(core)->worker(), [&] {
            if (auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network))
                mv_send_msg(network.get(), &network_idle, 0, nullptr);
        });
        auto c = std::make_unique<loopback_client>("127.0.0.1", port);
        return c->connected() ? std::move(c) : nullptr;
    }

    const uint16_t port = net_test::free_tcp_port();
    port_servers servers{port};
    recording_client client;
    std::unique_ptr<ui_thread> ui;
    std::unique_ptr<CMainDlg> dlg = std::make_unique<CMainDlg>();
    os::ui::window_handle handle = 0;
    std::unique_ptr<x_client> x;
    if_miravon* core = nullptr;
};

TEST_F(now_playing, dmap_title_and_artist_show_in_the_main_windows_media_band) {
    EXPECT_EQ(dlg->band_height(), 0);
    std::unique_ptr<loopback_client> sender = connect();
    ASSERT_NE(sender, nullptr) << "the control server did not listen";

    const std::string dmap =
        field("mlit", field("mikd", "\x02") + field("minm", "Clair de Lune") + field("asar", "Debussy"));
    const std::string head = sender->ask(
        "SET_PARAMETER rtsp://127.0.0.1/4711 RTSP/1.0\r\nCSeq: 9\r\n"
        "Content-Type: application/x-dmap-tagged\r\nContent-Length: " +
        std::to_string(dmap.size()) + "\r\n\r\n" + dmap);
    EXPECT_EQ(head, "RTSP/1.0 200 OK\r\nCSeq: 9\r\nServer: AirTunes/220.68\r\nContent-Length: 0\r\n\r\n");

    const auto shown = [&] {
        return ui->call(
            [&] { return dlg->media_line(1) == u"Clair de Lune" && dlg->media_line(3) == u"Debussy"; });
    };
    ASSERT_TRUE(x->wait_until(shown))
        << "line 1: " << std::string(dlg->media_line(1).begin(), dlg->media_line(1).end());
    EXPECT_EQ(ui->call([&] { return dlg->media_line(2); }), u"") << "no album was sent";
    EXPECT_EQ(dlg->band_height(), CMainDlg::kBandHeight);
    EXPECT_GT(dlg->media_text_width(), 0);

    // The album of a later body joins them on the second line; the others stay.
    const std::string album = field("mlit", field("asal", "Suite bergamasque"));
    sender->ask(
        "SET_PARAMETER rtsp://127.0.0.1/4711 RTSP/1.0\r\nCSeq: 10\r\n"
        "Content-Type: application/x-dmap-tagged\r\nContent-Length: " +
        std::to_string(album.size()) + "\r\n\r\n" + album);
    ASSERT_TRUE(
        x->wait_until([&] { return ui->call([&] { return dlg->media_line(2) == u"Suite bergamasque"; }); }));
    EXPECT_EQ(ui->call([&] { return dlg->media_line(1); }), u"Clair de Lune");
    EXPECT_EQ(ui->call([&] { return dlg->media_line(3); }), u"Debussy");
}

}  // namespace
