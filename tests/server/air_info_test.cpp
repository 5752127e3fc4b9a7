// The device information replies: the fixed XML lists of older senders, byte for byte (one
// without any white space between elements, one with an element to a line), and the three
// replies as the protocol object answers them. plistlib reads the bodies in the peer checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/air_handlers.h"
#include "server/air_session.h"
#include "server/mv_app_hooks.h"
#include "tests/server/protocol_test_util.h"
#include "tests/support/temp_dir.h"

namespace air_info_test {

using namespace miravon::test;

// Checks how the device describes itself, first the XML builders against literal text and then
// whole replies from the protocol object. The reply tests put the expected headers in front of a
// body from the same builders, so the literal tests vouch for the XML and the later ones for
// headers, result codes and side effects on the record and the session id. Objects made without a
// record show which replies depend on one. The last test covers helpers that write a file's bytes
// as text.
TEST(device_info, server_info_is_one_line_of_xml) {
    EXPECT_EQ(build_server_info_body("A1:B2:C3:D4:E5:F6:00:00"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
              "<plist version=\"1.0\"><dict>"
              "<key>deviceid</key><string>A1:B2:C3:D4:E5:F6:00:00</string>"
              "<key>features</key><integer>10743</integer>"
              "<key>macAddress</key><string>A1:B2:C3:D4:E5:F6:00:00</string>"
              "<key>model</key><string>AppleTV3,2</string>"
              "<key>osBuildVersion</key><string>12H523</string>"
              "<key>protovers</key><string>1.0</string>"
              "<key>srcvers</key><string>220.68</string>"
              "<key>vv</key><integer>2</integer>"
              "</dict></plist>");
}

TEST(device_info, stream_xml_has_an_element_to_a_line) {
    // Width and height differ, so exchanging the two arguments would show in the text.
    EXPECT_EQ(build_stream_xml_body(2560, 1440),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>width</key>\n\t<integer>2560</integer>\n"
              "\t<key>height</key>\n\t<integer>1440</integer>\n"
              "\t<key>overscanned</key>\n\t<false/>\n"
              "\t<key>refreshRate</key>\n\t<real>59.999999</real>\n"
              "\t<key>version</key>\n\t<string>220.68</string>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(device_info, info_is_a_binary_list_with_the_display_size_for_the_sender) {
    negotiation_ptr p = make_protocol();
    p->set_info_pair_a(1170, 2532);
    p->set_info_pair_b(1920, 1080);
    air_session* record = p->session();
    record->sender_model = "iPhone10,1";
    const answer a = ask(p.get(), "GET /info RTSP/1.0", {{"CSeq", "3"}});
    EXPECT_EQ(a.result, 19) << "answered before any SETUP: the media listeners are due";
    // The request copies the sizes into the record: pair a fills the first two places and pair b
    // the last two.
    EXPECT_EQ(std::vector<int32_t>(record->display_sizes, record->display_sizes + 4),
              (std::vector<int32_t>{1170, 2532, 1920, 1080}));

    uint8_t* plist = nullptr;
    uint32_t length = 0;
    // The body is built a second time from the same record and compared with the one sent, which
    // avoids a binary literal. It relies on the record giving the same bytes both times.
    ASSERT_EQ(record->build_info_reply(&plist, &length), 0);
    const std::string body(reinterpret_cast<const char*>(plist), length);
    // The caller owns the returned bytes and releases them with free. The string above has already
    // copied them.
    std::free(plist);
    EXPECT_EQ(body.substr(0, 8), "bplist00");
    EXPECT_EQ(a.reply, "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
                           std::to_string(length) + "\r\n" + kServer + "CSeq: 3\r\n\r\n" + body);

    // The temporary object lives until the end of the full expression, so the raw pointer stays
    // valid while ask runs.
    const answer bare = ask(make_protocol(false).get(), "GET /info RTSP/1.0");
    EXPECT_EQ(bare.result, 10) << "no record, nothing to describe";
    EXPECT_EQ(bare.reply, std::string("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n") + kServer + "\r\n");
}

TEST(device_info, server_info_keeps_the_session_id_and_carries_the_date) {
    // There is no record here, and the request still succeeds, unlike "/info" and "/stream.xml".
    negotiation_ptr p = make_protocol(false);
    const std::string body = build_server_info_body(air_mac_address_text());
    // This reply has a Date line but no server line. The date can be compared exactly because
    // kDate is fixed.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nDate: " + kDate + "\r\n\r\n";
    answer a = ask(p.get(), "GET /server-info HTTP/1.1", {{"X-Apple-Session-ID", "1bd6ceeb-fffd-456c"}});
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.reply, head + body);
    std::string id;
    p->get_session_id_a(&id);
    EXPECT_EQ(id, "1bd6ceeb-fffd-456c");

    a = ask(p.get(), "GET /server-info HTTP/1.1");
    EXPECT_EQ(a.reply, head + body);
    // id still holds the earlier text, so the getter must actually write the empty string and not
    // leave its argument alone.
    p->get_session_id_a(&id);
    EXPECT_EQ(id, "") << "a request without one empties it";
}

TEST(device_info, stream_xml_reports_the_screen_and_marks_an_older_sender) {
    mv_app_hooks hooks;
    // The hook supplies a known screen size, so the expected body does not depend on the machine
    // running the test.
    hooks.get_primary_screen_size = [](int* width, int* height) {
        *width = 2560;
        *height = 1440;
    };
    mv_install_app_hooks(hooks);
    negotiation_ptr p = make_protocol();
    const answer a = ask(p.get(), "GET /stream.xml HTTP/1.1", {{"CSeq", "2"}});
    const answer bare = ask(make_protocol(false).get(), "GET /stream.xml HTTP/1.1");
    // The hooks are shared by all protocol objects, so they are reset as soon as both requests are
    // answered; otherwise later tests would see this screen size.
    mv_install_app_hooks({});

    const std::string body = build_stream_xml_body(2560, 1440);
    EXPECT_EQ(a.result, 19);
    // The successful reply leaves out the CSeq that the request carried.
    EXPECT_EQ(a.reply, "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    // The request itself sets this mark on the record; nothing else in the test touches it.
    EXPECT_EQ(p->session()->legacy_sender, 1);
    // The screen size was available to this request too, so the refusal comes from the missing
    // record.
    EXPECT_EQ(bare.result, 10);
    EXPECT_EQ(bare.reply, std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n") + kServer + "\r\n");
}

std::string read_text(const std::string& path) {
    // Binary mode keeps line ends as they were written. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The developer dumps: 16 values to a line, each followed by a comma; a missing file fails.
TEST(device_info, byte_dumps_write_sixteen_values_to_a_line) {
    miravon::test::temp_dir dir;
    const std::string from = dir.path() + "/edid.bin", hex = dir.path() + "/edid.txt",
                      decimal = dir.path() + "/data.txt";
    std::string bytes;
    // The bytes go from 0 to 17 * 15 = 255. Eighteen of them fill one line and leave two for the
    // next, and the top value shows that bytes count as unsigned, 0xff or 255 and not -1.
    for (int i = 0; i < 18; ++i)
        bytes += static_cast<char>(i * 15);
    std::ofstream(from, std::ios::binary) << bytes;
    ASSERT_TRUE(air_dump_display_identification(from.c_str(), hex.c_str()));
    // A line break follows the sixteenth value only; the shorter last line ends with its comma.
    EXPECT_EQ(read_text(hex),
              "0x00,0x0f,0x1e,0x2d,0x3c,0x4b,0x5a,0x69,0x78,0x87,0x96,0xa5,0xb4,0xc3,0xd2,0xe1,\n0xf0,0xff,");
    ASSERT_TRUE(air_dump_bytes_as_text(from.c_str(), decimal.c_str(), false));
    EXPECT_EQ(read_text(decimal), "0,15,30,45,60,75,90,105,120,135,150,165,180,195,210,225,\n240,255,");
    // The first call fails on a missing source, the second on a target whose folder does not
    // exist.
    EXPECT_FALSE(air_dump_bytes_as_text((dir.path() + "/none").c_str(), decimal.c_str(), false));
    EXPECT_FALSE(air_dump_bytes_as_text(from.c_str(), (dir.path() + "/no/such/folder").c_str(), true));
}

}  // namespace
