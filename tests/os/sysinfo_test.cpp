// Machine facts: the processor's brand as other tools of the system report it, and the
// display adapters as the kernel lists them.
#include "os/sysinfo.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using miravon::test::temp_dir;
using miravon::test::write_file;

// What util-linux's lscpu calls the model name, or nullopt when it does not run here.
std::optional<std::string> lscpu_model_name() {
    FILE* pipe = popen("LC_ALL=C lscpu 2>/dev/null", "r");
    if (pipe == nullptr) return std::nullopt;
    std::optional<std::string> name;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        if (text.rfind("Model name:", 0) != 0) continue;
        text = text.substr(text.find(':') + 1);
        text.erase(0, text.find_first_not_of(" \t"));
        text.erase(text.find_last_not_of(" \t\n") + 1);
        name = text;
        break;
    }
    pclose(pipe);
    return name;
}

TEST(sysinfo, processor_brand_is_what_lscpu_reports) {
    const auto expected = lscpu_model_name();
    if (!expected) GTEST_SKIP() << "lscpu reports no model name on this machine";
    EXPECT_EQ(os::cpu_brand_name(), *expected);
}

TEST(sysinfo, display_adapters_come_from_the_drm_cards_in_card_order) {
    temp_dir root;
    namespace fs = std::filesystem;
    const auto card = [&](const std::string& name, const std::string& driver) {
        const std::string device = root / ("devices/" + name);
        fs::create_directories(device);
        fs::create_directories(root / "class/drm/" + name);
        fs::create_directory_symlink(device, root / ("class/drm/" + name + "/device"));
        if (!driver.empty()) {
            fs::create_directories(root / ("bus/drivers/" + driver));
            fs::create_directory_symlink(root / ("bus/drivers/" + driver), device + "/driver");
        }
        return device;
    };
    // Listed after card2 on purpose: the order is the cards' numbers, not the folder's.
    const std::string c10 = card("card10", "nvidia");
    write_file(c10 + "/vendor", "0x10de\n");
    write_file(c10 + "/device", "0x2504\n");
    write_file(c10 + "/subsystem_vendor", "0x1462\n");
    write_file(c10 + "/subsystem_device", "0x397d\n");
    write_file(c10 + "/revision", "0xa1\n");
    fs::create_directories(root / "module/nvidia");
    write_file(root / "module/nvidia/version", "535.54.03\n");
    const std::string c2 = card("card2", "i915");
    write_file(c2 + "/vendor", "0x8086\n");
    write_file(c2 + "/device", "0x9a49\n");
    card("card3", "vkms");  // not on PCI
    card("card4", "");      // no driver bound
    fs::create_directories(root / "class/drm/card2-HDMI-A-1");
    fs::create_directories(root / "class/drm/renderD128");
    fs::create_directories(root / "class/drm/cardX");

    const auto adapters = os::gpu_adapters(root.path());
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[0].description, "i915");
    EXPECT_EQ(adapters[0].vendor_id, 0x8086u);
    EXPECT_EQ(adapters[0].device_id, 0x9a49u);
    EXPECT_EQ(adapters[0].subsystem_id, 0u);
    EXPECT_EQ(adapters[0].driver_version, os::kernel_release()) << "a driver of the kernel's tree";
    EXPECT_EQ(adapters[1].description, "vkms");
    EXPECT_EQ(adapters[1].vendor_id, 0u);
    EXPECT_EQ(adapters[2].description, "");
    EXPECT_EQ(adapters[3].description, "nvidia");
    EXPECT_EQ(adapters[3].subsystem_id, 0x397d1462u);
    EXPECT_EQ(adapters[3].revision_id, 0xa1u);
    EXPECT_EQ(adapters[3].driver_version, "535.54.03");

    EXPECT_TRUE(os::gpu_adapters(root / "nothing").empty()) << "a machine without DRM";
}

}  // namespace
