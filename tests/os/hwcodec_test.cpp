// The video-decoding layer's own facts: render nodes from a sysfs tree built here, adapter
// names from a pci.ids file written here (and from the system's where pci.ids is
// installed), and the run-time libraries where the machine has them.
#include "os/hwcodec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace hwcodec_test {

using miravon::test::temp_dir;
using miravon::test::write_file;
namespace fs = std::filesystem;

TEST(hwcodec, render_nodes_follow_the_card_numbers) {
    temp_dir root;
    const auto card = [&](const std::string& name, const char* node) {
        const std::string device = root / ("devices/" + name);
        fs::create_directories(device + "/drm/" + name);
        if (node) fs::create_directories(device + "/drm/" + node);
        fs::create_directories(root / ("class/drm/" + name));
        fs::create_directory_symlink(device, root / ("class/drm/" + name + "/device"));
    };
    card("card10", "renderD129");
    card("card2", "renderD128");
    card("card3", nullptr);  // a display-only card
    fs::create_directories(root / "class/drm/card2-HDMI-A-1");
    const auto nodes = os::hwcodec::render_nodes(root.path());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0], "/dev/dri/renderD128");
    EXPECT_EQ(nodes[1], "");
    EXPECT_EQ(nodes[2], "/dev/dri/renderD129");
    EXPECT_TRUE(os::hwcodec::render_nodes(root / "missing").empty());
}

TEST(hwcodec, pci_names_come_from_the_vendor_section) {
    temp_dir root;
    const std::string ids = root / "pci.ids";
    write_file(ids,
               "# comment\n"
               "10de  NVIDIA Corporation\n"
               "\t0166  Not this one\n"
               "8086  Intel Corporation\n"
               "\t0162  Xeon E3-1200 v2/3rd Gen Core processor Graphics Controller\n"
               "\t0166  3rd Gen Core processor Graphics Controller\n"
               "\t\t1043 1517  Zenbook UX32VD\n"
               "C 03  Display controller\n");
    EXPECT_EQ(os::hwcodec::pci_device_name(0x8086, 0x166, ids), "Intel Corporation 3rd Gen Core processor Graphics Controller");
    EXPECT_EQ(os::hwcodec::pci_device_name(0x10de, 0x166, ids), "NVIDIA Corporation Not this one");
    EXPECT_EQ(os::hwcodec::pci_device_name(0x8086, 0x1517, ids), "");  // a subsystem line
    EXPECT_EQ(os::hwcodec::pci_device_name(0x1234, 0x166, ids), "");
    EXPECT_EQ(os::hwcodec::pci_device_name(0x8086, 0x166, root / "none"), "");
}

TEST(hwcodec, system_pci_ids_name_a_known_adapter) {
    if (!fs::exists("/usr/share/misc/pci.ids")) GTEST_SKIP() << "pci.ids is not installed here";
    EXPECT_NE(os::hwcodec::pci_device_name(0x8086, 0x0166), "");
}

TEST(hwcodec, libraries_load_by_role_and_unload) {
    using os::hwcodec::library;
    for (const library l : {library::va, library::va_drm, library::drm}) {
        if (!os::hwcodec::load(l)) {
            EXPECT_FALSE(os::hwcodec::loaded(l));
            continue;  // not installed here: the check then reports the library missing
        }
        EXPECT_TRUE(os::hwcodec::loaded(l));
        EXPECT_TRUE(os::hwcodec::load(l));  // loading a loaded one does nothing
        os::hwcodec::unload(l);
        EXPECT_FALSE(os::hwcodec::loaded(l));
    }
    // No node: nothing opens, whatever is loaded.
    EXPECT_FALSE(os::hwcodec::display_opens(""));
    EXPECT_EQ(os::hwcodec::va_vendor(""), "");
    uint16_t version[4];
    EXPECT_FALSE(os::hwcodec::driver_version("", version));
}

}  // namespace
