// The list of graphics chips and processors that may decode on the GPU, on descriptor
// strings as the first adapter's identifier gives them.
#include <gtest/gtest.h>

#include <string>

#include "codec/avc/krv_hw_eligibility.h"

namespace krv_hw_eligibility_test {

using namespace ns_avc;

// A descriptor for a description, with a driver and ids after it as the adapter gives them.
std::string descriptor(const std::string& description) {
    return krv_gpu_descriptor({description, {10, 18, 10, 4358}, 0x8086, 0x166, 0, 9});
}

TEST(hw_eligibility, descriptor_string) {
    EXPECT_EQ(descriptor("Intel(R) HD Graphics 4000"), "intel(r) hd graphics 4000;10.18.10.4358;v-8086;d-166;s-0;r-9");
    EXPECT_EQ(krv_gpu_descriptor({std::string(300, 'A'), {1, 2, 3, 4}, 0x10DE, 0x1C03, 0x11223344, 0xA1}).size(), 255u);
    EXPECT_EQ(krv_gpu_descriptor({"X", {0, 0, 0, 0}, 0x10DE, 0x1C03, 0x11223344, 0xA1}), "x;0.0.0.0;v-10de;d-1c03;s-11223344;r-a1");
}

TEST(hw_eligibility, block_list_table) {
    const char* kIntelCpu = "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz";
    const struct {
        const char* gpu;
        const char* cpu;
        bool allowed;
    } kCases[] = {
        {"Intel(R) HD Graphics", kIntelCpu, false},
        {"Intel(R) HD Graphics 3000", kIntelCpu, false},
        {"Intel(R) HD Graphics 2500", kIntelCpu, false},
        {"Intel(R) HD Graphics 3999", kIntelCpu, false},
        {"Intel(R) HD Graphics 4000", kIntelCpu, true},
        {"Intel(R) HD Graphics 4600", kIntelCpu, true},
        {"Intel(R) HD Graphics 1000", kIntelCpu, true},  // outside 1001..3999
        {"Intel(R) HD Graphics 620", kIntelCpu, true},
        {"Intel(R) UHD Graphics 630", kIntelCpu, true},
        {"Intel(R) Iris(R) Xe Graphics", kIntelCpu, true},  // no "hd graphics": allowed
        {"NVIDIA GeForce GT 520", kIntelCpu, false},
        {"NVIDIA GeForce 210", kIntelCpu, false},
        {"NVIDIA GeForce GT 430", kIntelCpu, false},
        {"NVIDIA GeForce GTX 1060", kIntelCpu, true},
        {"NVIDIA GeForce 9800 GT", kIntelCpu, true},
        {"NVIDIA Quadro P2000", kIntelCpu, true},
        {"AMD Radeon(TM) Graphics", kIntelCpu, false},
        {"AMD Radeon(TM) Graphics", "AMD Ryzen 7 5800U", false},
        {"AMD Radeon(TM) R5E Graphics", "AMD GX-420CA SOC with Radeon(tm) HD Graphics", true},
        {"Intel(R) HD Graphics 3000", "AMD GX-217GA SOC", true},
        // Passing the Intel rule does not end it: the NVIDIA rule judges too.
        {"NVIDIA GeForce GT 520 + Intel(R) HD Graphics 4000", kIntelCpu, false},
        {"Intel(R) HD Graphics 4000 NVIDIA GeForce GTX 960", kIntelCpu, true},
        {"Microsoft Basic Render Driver", kIntelCpu, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.gpu) + " / " + c.cpu);
        const krv_result rc = krv_gpu_block_list_verdict(descriptor(c.gpu), c.cpu);
        EXPECT_EQ(ns_util::krv_error_number(rc), c.allowed ? 0u : 1u);
    }
    // The exact string the adapter identifier gives.
    EXPECT_EQ(krv_gpu_block_list_verdict("intel(r) hd graphics 4000;10.18.10.4358;v-8086;d-166;s-0;r-9", kIntelCpu),
              0u);
}

}  // namespace
