// The Direct3D 11 context's permissions for enhanced pictures: the configuration decides when
// set; otherwise systems before Windows 8 refuse the costly modes on the listed adapters,
// drivers and processors. Then the requested kind becomes a mode the shaders allow.
#include <gtest/gtest.h>

#include "source/config.h"
#include "source/windows/draw_d3d11_features.h"
#include "source/windows/draw_interfaces.h"

using namespace Corvane;

namespace draw_d3d11_features_test {

// Checks, through tables of cases, how the Direct3D 11 context arrives at a picture mode. Stubbed
// system facts (Windows version, processor name, an adapter reader) go into
// LoadD3d11FeatureSettings, which returns the permissions. MapKindToMode narrows a requested kind
// by those permissions, and ResolvePictureMode narrows the result again by the shaders that exist.
// The adapter comes from a callback filled with records built here, so the rules can be tried for
// hardware the machine does not have.
D3d11AdapterInfo Adapter(const char* name, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    D3d11AdapterInfo info;
    info.name = name;
    info.vendorId = 0x8086;
    info.driver.parts[0] = a, info.driver.parts[1] = b, info.driver.parts[2] = c, info.driver.parts[3] = d;
    return info;
}

TEST(d3d11_features, automatic_rules_refuse_the_listed_systems_only) {
    struct rule_case {
        const char* name;
        bool windows8;
        bool adapterKnown;
        D3d11AdapterInfo adapter;
        const char* cpu;
        bool dcc, scaling;
    };
    const rule_case cases[] = {
        {"Windows 8: everything", true, false, {}, "Intel(R) Core(TM) i3-4030U", true, true},
        {"Windows 7, adapter unknown", false, false, {}, "", false, false},
        {"HD Graphics 4000, old driver", false, true, Adapter("Intel(R) HD Graphics 4000", 8, 15, 10, 9999), "", false, true},
        {"HD Graphics, old driver", false, true, Adapter("Intel(R) HD Graphics", 7, 14, 9, 1), "", false, true},
        {"HD Graphics 4000, newer driver", false, true, Adapter("Intel(R) HD Graphics 4000", 9, 17, 10, 1), "", true, true},
        {"HD Graphics 4000, one part newer", false, true, Adapter("Intel(R) HD Graphics 4000", 8, 15, 11, 0), "", true, true},
        {"other Intel name, old driver", false, true, Adapter("Intel(R) HD Graphics 4600", 8, 15, 10, 1), "", true, true},
        {"slow processor", false, true, Adapter("Radeon", 1, 2, 3, 4), "Intel(R) Core(TM) i3-4330 CPU @ 3.50GHz", false, true},
        {"the slow scaling driver", false, true, Adapter("Intel(R) HD Graphics 3000", 8, 15, 10, 1749), "", true, false},
        {"the next driver", false, true, Adapter("Intel(R) HD Graphics 3000", 8, 15, 10, 1750), "", true, true},
        {"same driver, not Intel", false, true, Adapter("GeForce", 8, 15, 10, 1749), "", true, true},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        D3d11FeatureInputs in;
        in.windows8OrLater = c.windows8;
        in.cpuName = c.cpu;
        in.readAdapter = [&](D3d11AdapterInfo* out) {
            ++reads;
            if (c.adapterKnown) *out = c.adapter;
            return c.adapterKnown;
        };
        const D3d11FeaturePermissions p = LoadD3d11FeatureSettings(in);
        EXPECT_EQ(p.dccUpsample, c.dcc);
        EXPECT_EQ(p.mipmap, c.scaling);
        EXPECT_EQ(p.customScaler, c.scaling);
        // A reading that succeeded serves every rule; a failed one is tried by each rule.
        EXPECT_EQ(reads, c.windows8 ? 0 : c.adapterKnown ? 1 : 3);
    }
}

TEST(d3d11_features, settings_override_the_rules_and_shaders_decide_last) {
    D3d11FeatureInputs refused;  // Windows 7 on the listed processor: DCC refused, scaling unknown
    refused.windows8OrLater = false;
    refused.cpuName = "i3-4030U";
    refused.readAdapter = [](D3d11AdapterInfo* out) { return *out = Adapter("Radeon", 1, 0, 0, 0), true; };
    EXPECT_FALSE(LoadD3d11FeatureSettings(refused).dccUpsample);
    refused.dccUpsample = ConfigSwitch_Enable;
    refused.mipmap = ConfigSwitch_Disable;
    const D3d11FeaturePermissions forced = LoadD3d11FeatureSettings(refused);
    EXPECT_TRUE(forced.dccUpsample);
    EXPECT_FALSE(forced.mipmap);
    // This switch was left unset, so the automatic rule still decides, and it finds nothing
    // against the Radeon adapter.
    EXPECT_TRUE(forced.customScaler);

    // "dccupsample" enabled: a DCC picture wherever either DCC shader form exists.
    EXPECT_EQ(ResolvePictureMode(MapKindToMode(DrawPictureKind_Dcc, forced), true, false, true), 1u);
    EXPECT_EQ(ResolvePictureMode(MapKindToMode(DrawPictureKind_Dcc, forced), false, true, true), 1u);
    // With neither shader form there is nothing to run, so even a forced permission ends as mode
    // 0, a plain picture.
    EXPECT_EQ(ResolvePictureMode(MapKindToMode(DrawPictureKind_Dcc, forced), false, false, true), 0u);

    struct kind_case {
        uint32_t kind;
        bool mipmap, cubic, cubicShader;
        uint32_t mode;
    };
    // Losing one half of the combined kind leaves the other: without the mipmap permission it
    // becomes 3, without cubic 2, without both 0. A missing cubic shader acts one step later,
    // taking 4 to 2 and 3 to 0. An unknown kind such as 9 counts as plain.
    const kind_case kinds[] = {
        {DrawPictureKind_Plain, true, true, true, 0},
        {DrawPictureKind_Mipmap, true, true, true, 2},
        {DrawPictureKind_Mipmap, false, true, true, 0},
        {DrawPictureKind_Cubic, true, true, true, 3},
        {DrawPictureKind_Cubic, true, true, false, 0},  // no cubic shader: plain
        {DrawPictureKind_MipmapCubic, true, true, true, 4},
        {DrawPictureKind_MipmapCubic, true, true, false, 2},  // no cubic shader: mipmap only
        {DrawPictureKind_MipmapCubic, true, false, true, 2},
        {DrawPictureKind_MipmapCubic, false, true, true, 3},
        {DrawPictureKind_MipmapCubic, false, false, true, 0},
        {9, true, true, true, 0},
    };
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " mipmap " << k.mipmap << " cubic " << k.cubic
                                        << " shader " << k.cubicShader);
        // DCC stays permitted and both of its shader forms present, so only the three varied
        // fields can move the mode.
        const D3d11FeaturePermissions p{true, k.mipmap, k.cubic};
        EXPECT_EQ(ResolvePictureMode(MapKindToMode(k.kind, p), true, true, k.cubicShader), k.mode);
    }

    EXPECT_FALSE(IsUsableAdapter(0x1414, 0x8C)) << "the basic render adapter";
    EXPECT_FALSE(IsUsableAdapter(0x8086, 0x9A49));
    // The same vendor with another device number is usable, as in the next line: a refusal needs
    // both numbers to match.
    EXPECT_TRUE(IsUsableAdapter(0x8086, 0x9A40));
    EXPECT_TRUE(IsUsableAdapter(0x1414, 0x8D));
}

}  // namespace
