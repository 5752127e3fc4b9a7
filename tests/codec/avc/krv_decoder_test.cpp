// The decoder wrapper over its stand-in neighbours: Init, options and parameters, one access
// unit's way through DecodeFrame (splitting, failures and their codes, statistics lines),
// post-processing decisions and the hardware path.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <tuple>
#include <vector>

#include "codec/avc/decoder_fakes.h"
#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_trc_core.h"
#include "codec/avc/syntax_builder.h"
#include "os/hwcodec.h"

namespace krv_decoder_test {

using namespace ns_avc;
using avc_fake::g_core;
using avc_fake::g_hw;
using avc_fake::g_post;

uint32_t error_of(krv_result rc) {
    return ns_util::krv_error_number(rc);
}
int32_t signed_of(krv_result rc) {
    return static_cast<int32_t>(rc);
}

// One Annex B access unit (kind 0 unless said), as a caller hands it over.
struct access_unit {
    std::vector<uint8_t> bytes;
    ns_util::krvBitstreamDesc desc = {};
    ns_util::krvDecodeInput input = {};
    explicit access_unit(std::vector<uint8_t> b, int kind = 0) : bytes(std::move(b)) {
        desc.kind = kind;
        desc.data = bytes.data();
        desc.length = desc.length2 = static_cast<int32_t>(bytes.size());
        input.descriptors = &desc;
        input.descriptorCount = input.unitCount = 1;
    }
};

const std::vector<uint8_t> kThreeUnits = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x68, 0xCE,
                                          0, 0, 1, 0x65, 0x88, 0, 0, 3, 1, 0x42};

ns_util::krvPicture i420_output() {
    ns_util::krvPicture p = {};
    p.format = kVideoFormatI420;
    return p;
}

struct decoder {
    avc_fake::event_log events;
    krvDecoderInitParam param = {0, nullptr, &events, 0};
    std::unique_ptr<krvCDecoderWrapper> wrapper;
    decoder(int kind, int mode, krvDecodeOption option = {0x0300, 0, 0, 0, 0, 0}) {
        wrapper = krvCDecoderWrapper::Create(kind);
        EXPECT_EQ(wrapper->Init(&param, mode), 0u);
        option.ppLevel = kind == 0 ? 2 : 0;
        wrapper->SetOption(7, &option);
    }
    krv_result decode(access_unit& unit) {
        ns_util::krvPicture out = i420_output();
        return wrapper->DecodeFrame(&unit.input, &out);
    }
};

TEST(decoder_wrapper, init_checks_kind_and_mode_and_creates_the_core) {
    avc_fake::installed fakes;
    avc_fake::event_log events;
    const krvDecoderInitParam param = {0, nullptr, &events, 0};
    const struct {
        const char* name;
        int kind, mode;
        krv_result raw;  // the raw code, or 0 when Init passes
    } kRefused[] = {{"kind 6", 6, 1, 71}, {"mode 4", 0, 4, 104}, {"mode 3 with kind 2", 2, 3, 104}};
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.name);
        auto w = krvCDecoderWrapper::Create(c.kind);
        const krv_result rc = w->Init(&param, c.mode);
        EXPECT_EQ(error_of(rc), c.raw);
        EXPECT_LT(signed_of(rc), -65536);  // raw: the location is in it
        EXPECT_EQ(g_core.made, 0);
    }
    // Mode 3 makes the transcoder, which takes options 11 and 14 itself: the geometry
    // record whole, and a transcode request whose raw code comes back as it is.
    auto transcoder = krvCDecoderWrapper::Create(5);
    ASSERT_EQ(transcoder->Init(&param, 3), 0u);
    EXPECT_TRUE(g_core.transcoder);
    krvTrcGeometry geometry{0, 640, 360, 0, 0, 0, 0, 3};
    EXPECT_EQ(transcoder->SetOption(11, &geometry), 0u);
    geometry.width = 641;
    EXPECT_NE(transcoder->SetOption(11, &geometry), 0u);
    krvTrcOutput output{};
    krvTrcTranscodeArgs request{&output, 0};
    EXPECT_EQ(transcoder->SetOption(14, &request), krv_trc_error::kNothingToTranscode);

    // Mode 0 probes the pool once and registers; another mode keeps the registration.
    auto pooled = krvCDecoderWrapper::Create(4);
    ASSERT_EQ(pooled->Init(&param, 0), 0u);
    EXPECT_EQ(g_hw.probes, 1);
    ASSERT_EQ(g_hw.registered.size(), 1u);
    const int made = g_core.made;
    ASSERT_EQ(pooled->Init(&param, 1), 0u);
    EXPECT_EQ(g_core.made, made + 1);
    EXPECT_EQ(g_core.kind_word, 1 << 4 | 1);
    EXPECT_EQ(g_hw.registered.size(), 1u);
    pooled.reset();
    EXPECT_TRUE(g_hw.registered.empty());  // destruction unregisters

    // No core to be made: everything is released, -16.
    ns_avc::krvDecoderFactory no_core = avc_fake::kFactory;
    no_core.create_core = [](int, ns_util::krvCThreadMgrWrapper*, uint32_t) {
        return std::unique_ptr<ns_avc::krvIDecoderCore>();
    };
    ns_avc::krv_set_decoder_factory(&no_core);
    auto none = krvCDecoderWrapper::Create(0);
    EXPECT_EQ(signed_of(none->Init(&param, 1)), -16);
    EXPECT_EQ(none->Config(), nullptr);
    access_unit unit(kThreeUnits);
    ns_util::krvPicture out = i420_output();
    EXPECT_EQ(error_of(none->DecodeFrame(&unit.input, &out)), 8u);  // not initialised
}

TEST(decoder_wrapper, options_and_parameters) {
    avc_fake::installed fakes;
    auto bare = krvCDecoderWrapper::Create(0);
    int32_t value = 1;
    EXPECT_EQ(error_of(bare->SetOption(7, nullptr)), 64u);
    EXPECT_LT(signed_of(bare->SetOption(7, nullptr)), -65536);  // raw, not -64
    EXPECT_EQ(error_of(bare->SetOption(7, &value)), 8u);       // no configuration yet
    EXPECT_EQ(bare->SetParam(0x70000004, &value, nullptr), 0u);  // no core: nothing at all
    EXPECT_EQ(error_of(krvCreateDecoder(nullptr, 0)), 65u);
    krvIDecoder* created = nullptr;
    EXPECT_EQ(krvCreateDecoder(&created, 3), 0);
    EXPECT_EQ(krvDestroyInterface(created), 0);

    g_hw.set_up = true;
    decoder d(0, 0);
    int32_t active = 0;
    EXPECT_EQ(d.wrapper->SetOption(8, &active), 0u);
    active = 1;
    EXPECT_EQ(d.wrapper->SetOption(8, &active), 0u);
    ASSERT_EQ(g_hw.recycles.size(), 2u);
    EXPECT_EQ(g_hw.recycles[0].second, 0);  // mark every entry
    EXPECT_EQ(g_hw.recycles[1].second, 1);  // cancel the first
    EXPECT_EQ(d.wrapper->Config()->option.ppFlag, 1);

    EXPECT_EQ(d.wrapper->SetOption(9, &value), 0u);
    EXPECT_TRUE(g_core.sent(0x800002, 1));
    const uint32_t luid[2] = {0x1234, 7};
    EXPECT_EQ(d.wrapper->SetOption(19, luid), 0u);
    EXPECT_EQ(d.wrapper->SetOption(15, "any text"), 0u);

    int32_t memory[2] = {-1, -1};
    EXPECT_EQ(d.wrapper->GetOption(10, memory), 0u);
    EXPECT_EQ(memory[0], 0);
    void* info = nullptr;
    EXPECT_EQ(d.wrapper->GetOption(16, &info), 0u);
    EXPECT_EQ(info, &g_core);  // the core's macroblock information (0x810009)
    int32_t level = 0;
    EXPECT_EQ(d.wrapper->GetOption(18, &level), 0u);
    EXPECT_EQ(level, 2);
    decoder screen(4, 1, {2, 0, 0, 0, 0, 0});
    EXPECT_EQ(screen.wrapper->GetOption(18, &level), 0u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(error_of(d.wrapper->GetOption(10, nullptr)), 64u);

    const uint8_t selector[2] = {9, 5};
    EXPECT_EQ(d.wrapper->SetParam(0x800003, const_cast<uint8_t*>(selector), nullptr), 0u);
    EXPECT_EQ(d.wrapper->Config()->rbspSelector, 5);
    EXPECT_EQ(d.wrapper->SetParam(0x7000000c, nullptr, nullptr), 0u);  // never used hardware
    EXPECT_EQ(g_hw.waits, 0);
    EXPECT_EQ(d.wrapper->SetParam(0x70000022, &value, nullptr), 0u);
    EXPECT_TRUE(g_core.sent(0x70000022));  // unknown ids go to the core
    EXPECT_EQ(error_of(d.wrapper->SetParam(0x70000008, nullptr, nullptr)), 64u);
}

TEST(decoder_wrapper, splits_an_access_unit_into_rbsp_slots) {
    avc_fake::installed fakes;
    decoder d(0, 1);
    access_unit unit(kThreeUnits);
    ASSERT_EQ(d.decode(unit), 0u);
    ASSERT_EQ(g_core.units.size(), 3u);
    EXPECT_EQ(g_core.units[0], (std::vector<uint8_t>{0x67, 0x42, 0x00, 0x1E}));
    EXPECT_EQ(g_core.units[1], (std::vector<uint8_t>{0x68, 0xCE}));
    EXPECT_EQ(g_core.units[2], (std::vector<uint8_t>{0x65, 0x88, 0, 0, 1, 0x42}));  // escaped, not split

    // The same units as a NAL array.
    std::vector<std::vector<uint8_t>> nals = {{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE}, {0x65, 0x88, 0, 0, 3, 1, 0x42}};
    ns_util::krvNalEntry entries[3] = {};
    for (int i = 0; i < 3; ++i)
        entries[i] = {nals[i].data(), static_cast<int32_t>(nals[i].size()), 0, nullptr, 0};
    access_unit array({}, 2);
    array.desc.entries = entries;
    array.desc.capacity = array.desc.count = 3;
    ASSERT_EQ(d.decode(array), 0u);
    EXPECT_EQ(g_core.units[2], (std::vector<uint8_t>{0x65, 0x88, 0, 0, 1, 0x42}));

    const struct {
        const char* name;
        int kind, length2, single, count;
        int32_t expect;
    } kInputs[] = {
        {"kind 1, lengths differ", 1, 5, 0, 0, -64},
        {"kind 9", 9, 0, 0, 0, -64},
        {"single NAL, two units", 2, 0, 1, 2, -64},
        {"single NAL, Annex B", 0, 0, 1, 0, -64},
    };
    g_core.last_nal_type = -1;  // nothing parsed: the core names no unit
    g_core.last_nal_ref = 0;
    for (const auto& c : kInputs) {
        SCOPED_TRACE(c.name);
        decoder e(0, 1, {0x0300, c.single, 0, 2, 0, 0});
        access_unit bad(kThreeUnits, c.kind);
        if (c.kind == 1) bad.desc.length2 = c.length2;
        if (c.kind == 2) {
            bad.desc.entries = entries;
            bad.desc.capacity = 3;
            bad.desc.count = c.count;
        }
        EXPECT_EQ(signed_of(e.decode(bad)), c.expect);
    }
    access_unit two_descriptors(kThreeUnits);
    two_descriptors.input.descriptorCount = 2;
    EXPECT_EQ(error_of(d.decode(two_descriptors)), 1u);
    ns_util::krvPicture rgb = i420_output();
    rgb.format = 7;
    EXPECT_EQ(signed_of(d.wrapper->DecodeFrame(&unit.input, &rgb)), -64);
}

TEST(decoder_wrapper, pictures_and_failures_by_kind) {
    avc_fake::installed fakes;
    {  // No picture completed: 0, the output untouched.
        decoder d(0, 1);
        access_unit unit(kThreeUnits);
        ns_util::krvPicture out = i420_output();
        out.width = 77;
        ASSERT_EQ(d.wrapper->DecodeFrame(&unit.input, &out), 0u);
        EXPECT_EQ(out.width, 77);
        g_core.picture = true;
        ASSERT_EQ(d.wrapper->DecodeFrame(&unit.input, &out), 0u);
        EXPECT_EQ(out.width, 640);
        EXPECT_EQ(g_core.finished, 1);
        int32_t memory[2];
        d.wrapper->GetOption(10, memory);
        EXPECT_EQ(memory[0], 1234);
    }
    g_core.picture = false;
    const struct {
        const char* name;
        int kind;
        int ref_idc;
        bool key;  // below -511
    } kFailures[] = {
        {"reference P picture, kind 0", 0, 2, true},
        {"non-reference picture, kind 0", 0, 0, false},
        {"screen content, reference", 4, 2, false},
        {"screen content, non-reference", 5, 0, false},
    };
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        decoder d(c.kind, 1, c.kind >= 4 ? krvDecodeOption{2, 0, 0, 0, 0, 0} : krvDecodeOption{0x0300, 0, 0, 2, 0, 0});
        g_core.controls.clear();
        g_core.decode_result = KRV_ERROR(130);
        g_core.last_nal_ref = c.ref_idc;
        access_unit unit(kThreeUnits);
        const int32_t rc = signed_of(d.decode(unit));
        EXPECT_EQ(rc, c.key ? -128 - 512 : -128);
        // The core waits for an IDR after a key-picture failure, and screen content always.
        EXPECT_EQ(g_core.sent(0x800002, 1), c.key || c.kind >= 4);
        EXPECT_GE(g_core.resets, 1);
    }
    g_core.decode_result = 0;
}

TEST(decoder_wrapper, statistics_lines_of_failures) {
    avc_fake::installed fakes;
    g_core.decode_result = KRV_ERROR(17);
    g_core.info.size = 640 | 480 << 16;
    {
        decoder d(0, 1);
        access_unit unit(kThreeUnits);
        d.decode(unit);
        d.decode(unit);
        EXPECT_EQ(d.events.count("[D]="), 1);  // only the first failure after Init
        EXPECT_EQ(d.events.count("[hwD-is]="), 1);
        char expect[64];
        std::snprintf(expect, sizeof expect, ",1,2,640x480");
        EXPECT_NE(d.events.lines.back().find(expect), std::string::npos) << d.events.lines.back();
    }
    {
        decoder collect(0, 2, {0x0000, 0, 0, 2, 0, 0});
        access_unit unit(kThreeUnits);
        collect.decode(unit);
        EXPECT_EQ(collect.events.count("[C]="), 1);
    }
    {  // Source 3 with a bitstream error: quiet.
        g_core.decode_result = KRV_ERROR(130);
        decoder quiet(0, 1, {0x0300, 0, 0, 2, 0, 0});
        access_unit unit(kThreeUnits);
        quiet.decode(unit);
        EXPECT_EQ(quiet.events.count("[D]="), 0);
        g_core.decode_result = KRV_ERROR(17);
        decoder loud(0, 1, {0x0300, 0, 0, 2, 0, 0});
        loud.decode(unit);
        EXPECT_EQ(loud.events.count("[D]="), 1);
    }
    g_core.decode_result = 0;
}

TEST(decoder_wrapper, post_processing_decisions) {
    avc_fake::installed fakes;
    struct pcase {
        const char* name;
        int w, h, qp, type;
        uint32_t word1, word2;
        int roi;
        int deblock, dering, contrast, sharpen;
    };
    const pcase kCases[] = {
        {"640x360 QP 28", 640, 360, 28, 0, 0, 0, 0, 0, 1, 1, 0},
        {"640x360 QP 29", 640, 360, 29, 0, 0, 0, 0, 1, 1, 1, 0},
        {"320x240 QP 0", 320, 240, 0, 0, 0, 0, 0, 1, 1, 1, 0},
        {"1280x720 P picture", 1280, 720, 30, 0, 0, 0, 0, 0, 1, 1, 1},
        {"1920x1080", 1920, 1080, 30, 0, 0, 0, 0, 0, 0, 1, 1},
        {"1280x720 I picture", 1280, 720, 30, 2, 0, 0, 0, 0, 0, 1, 1},
        {"no contrast (word 1)", 640, 480, 30, 0, 0x200, 0, 0, 0, 1, 0, 1},
        {"no sharpening (word 2)", 640, 480, 30, 0, 0, 0x400, 0, 0, 1, 1, 0},
        {"sharpening at 640x480 only", 641, 480, 30, 0, 0, 0, 0, 0, 1, 1, 0},
        {"a picture ROI turns all off", 320, 240, 30, 0, 0, 0, 1, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        decoder d(0, 1, {0x0300, 0, 0, 2, 1, 0});
        g_core.picture = true;
        g_core.picture_width = c.w;
        g_core.picture_height = c.h;
        g_core.info = {};
        g_core.info.averageQp = c.qp;
        g_core.info.kind = static_cast<uint8_t>(c.type);
        g_core.info.assistValue[0] = static_cast<int32_t>(c.word1);
        g_core.info.assistValue[1] = static_cast<int32_t>(c.word2);
        g_core.roi_present = c.roi;
        access_unit unit(kThreeUnits);
        krvPictureExt ext = {};
        ns_util::krvPicture out = i420_output();
        out.side_info = &ext;
        out.side_info_size = kKrvPictureExtSize;
        ASSERT_EQ(d.wrapper->DecodeFrame(&unit.input, &out), 0u);
        EXPECT_EQ(g_post.seen.tools[kPostDeblock].apply, c.deblock);
        EXPECT_EQ(g_post.seen.tools[kDeringing].apply, c.dering);
        EXPECT_EQ(g_post.seen.tools[kContrastEnhance].apply, c.contrast);
        EXPECT_EQ(g_post.seen.tools[kSharpen].apply, c.sharpen);
        EXPECT_EQ(g_post.frame.averageQp, c.qp);
        EXPECT_EQ(ext.sarWidth, 1);  // the core filled the extension block
    }
    // I444 output goes through the chroma up-sampler, I420 never. Output other than I420 needs
    // test mode, which picks the up-sampler whatever the machine.
    for (const auto& [format, hq] : {std::pair{1536, 1}, std::pair{1280, 0}}) {
        decoder d(0, 1);
        int32_t on = 1;
        d.wrapper->SetParam(0x70000004, &on, nullptr);
        g_core.picture = true;
        access_unit unit(kThreeUnits);
        ns_util::krvPicture out = i420_output();
        out.format = format;
        ASSERT_EQ(d.wrapper->DecodeFrame(&unit.input, &out), 0u);
        EXPECT_EQ(g_post.seen.chromaHq, hq);
    }
    g_core = {};
}

TEST(decoder_wrapper, hardware_path) {
    avc_fake::installed fakes;
    // An access unit opening a sequence (an SPS the lite parser reads), and one continuing it.
    std::vector<uint8_t> opening = {0, 0, 0, 1};
    const auto sps = avc_test::sps_desc{}.unit();  // 1280 x 720
    opening.insert(opening.end(), sps.begin(), sps.end());
    opening.insert(opening.end(), {0, 0, 1, 0x65, 0x88, 0x84});
    const std::vector<uint8_t> continuing = {0, 0, 0, 1, 0x41, 0x9A, 0x21};
    const krvDecodeOption hw = {0x0400, 0, 2, 0, 0, 0};

    {  // Declined (no core to lend): software.
        decoder d(4, 0, hw);
        g_hw.lend = false;
        access_unit unit(opening);
        EXPECT_EQ(d.decode(unit), 0u);
        EXPECT_EQ(g_core.decodes, 1);
        EXPECT_EQ(d.events.count("[hwD-is]="), 1);
        EXPECT_EQ(d.events.count("[hwD-ws]="), 1);
        g_hw.lend = true;
    }
    {  // Copy-back: decoded in hardware, the core released at once.
        g_core = {};
        decoder d(4, 0, {0x0400, 0, 2, 0, 0, 1});
        const uint32_t luid[2] = {0xABCD, 3};
        d.wrapper->SetOption(19, luid);
        access_unit unit(opening);
        ns_util::krvPicture out = i420_output();
        ASSERT_EQ(d.wrapper->DecodeFrame(&unit.input, &out), 0u);
        EXPECT_EQ(g_hw.decodes, 1);
        EXPECT_EQ(g_core.decodes, 0);
        EXPECT_EQ(g_hw.released, 1);
        EXPECT_EQ(g_hw.last_request.adapterLuidLow, 0xABCDu);
        EXPECT_EQ(g_hw.last_request.flags, 1u);
        EXPECT_EQ(g_hw.last_request.newSequence, 1);
        EXPECT_EQ(g_hw.last_request.width, 1280);
        EXPECT_EQ(g_post.processed, 1);  // copied through the all-off settings
        EXPECT_EQ(d.events.count("[hwD-is]="), 0);  // once per pool lifetime
        EXPECT_EQ(d.wrapper->HwActive(), 1);

        // The sequence is the hardware's: a software path now is refused, with the key flag.
        krvDecodeOption software = {0x0000, 0, 0, 0, 0, 0};
        d.wrapper->SetOption(7, &software);
        access_unit next(continuing);
        EXPECT_EQ(signed_of(d.decode(next)), -128 - 512);
        EXPECT_EQ(d.wrapper->HwActive(), 0);
    }
    {  // Zero-copy: the geometry only; released through SetParam 0x7000000c.
        g_hw = {};
        g_hw.zero_copy = true;
        decoder d(4, 0, hw);
        access_unit unit(opening);
        ns_util::krvPicture out = i420_output();
        ASSERT_EQ(d.wrapper->DecodeFrame(&unit.input, &out), 0u);
        EXPECT_EQ(g_post.allocated, 1);
        EXPECT_EQ(out.width, 320);
        EXPECT_EQ(g_hw.released, 0);
        EXPECT_EQ(d.wrapper->SetParam(0x7000000c, nullptr, nullptr), 0u);
        EXPECT_EQ(g_hw.waits, 1);
        EXPECT_EQ(g_hw.released, 1);
        access_unit next(continuing);
        ASSERT_EQ(d.wrapper->DecodeFrame(&next.input, &out), 0u);  // the same core continues
        EXPECT_EQ(g_hw.decodes, 2);
    }
    const struct {
        uint32_t error;
        int32_t expect;
    } kGpuErrors[] = {{52, -52}, {52 | 0x200, -564}, {53 | 0x200 | 0x400, -565},
                      {53, -565}};  // a failed core (not a busy GPU) adds the key flag
    for (const auto& c : kGpuErrors) {
        SCOPED_TRACE(c.error);
        g_hw = {};
        decoder d(4, 0, hw);
        g_hw.decode_result = KRV_ERROR(c.error);
        access_unit unit(opening);
        EXPECT_EQ(signed_of(d.decode(unit)), c.expect);
        EXPECT_EQ(g_hw.released, 1);
        EXPECT_EQ(d.events.count("[hwD]="), (c.error & 0xFF) == 53 ? 1 : 0);  // 52 is a busy GPU: no report
    }
}

// The process's own pool on a machine without a render node (CI): the first wrapper's Init
// probes, the probe fails with "no usable interface", one "[hwD-is]" line is written however
// many wrappers decode, and each decodes in software. The pool is the process's: the test
// expects a process that has not probed yet (each test runs in its own under ctest).
TEST(decoder_wrapper, machine_pool_probes_once_and_every_wrapper_decodes_in_software) {
    for (const std::string& node : os::hwcodec::render_nodes())
        if (!node.empty()) GTEST_SKIP() << "this machine has the render node " << node;
    ns_vpp::krv_vpp_install_loader();
    const krvDecodeOption hardware = {0x0400, 0, 2, 0, 0, 0};
    decoder a(0, krv_decoder_mode::kHardwarePool, hardware), b(0, krv_decoder_mode::kHardwarePool, hardware),
        c(0, krv_decoder_mode::kHardwarePool, hardware);
    EXPECT_FALSE(krv_hw_dec_pool()->IsReady());
    access_unit unit(kThreeUnits);
    for (decoder* d : {&a, &b, &c, &a})
        d->decode(unit);
    const int lines = a.events.count("[hwD-is]=") + b.events.count("[hwD-is]=") + c.events.count("[hwD-is]=");
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(a.events.count("[hwD-is]="), 1);  // the first to decode
    for (const decoder* d : {&a, &b, &c})
        EXPECT_EQ(d->wrapper->HwActive(), 0);
}

}  // namespace
