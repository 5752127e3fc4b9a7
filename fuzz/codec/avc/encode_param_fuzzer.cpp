// A parameter block read from a fuzzed test-configuration file goes through the encode
// configuration's take-in and, when taken, the derivation. The first byte picks the encode
// mode, the second the extra inputs (test mode, a direct-bitstream input, the source's
// rotation and width).
// A block that was taken must lie inside every range the checks promise, and the derived
// records inside theirs.
#include <iniparser/iniparser.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_codec_parse_config.h"

namespace {

int silent(const char*, ...) {
    return 0;
}

void require(bool condition) {
    if (!condition) std::abort();
}

void check_taken(const ns_util::krvEncodeParam& p, int mode) {
    const ns_avc::krvEncodeModeLimits& limits = ns_avc::kEncodeModeLimits[mode];
    require(p.nSpatialLayerNum >= 1 && p.nSpatialLayerNum <= limits.spatial_layers);
    require((p.nConnectMode & 0xff) <= 3 && p.nSourceLevel >= 0 && p.nSourceLevel <= 2);
    require(p.nActualFrameRate <= p.nInputFrameRate);
    for (int l = 0; l < p.nSpatialLayerNum; ++l) {
        const ns_util::krvEncodeLayerParam& x = p.pSpatialLayer[l];
        require(x.nWidth > 0 && x.nHeight > 0 && x.nWidth % 2 == 0 && x.nHeight % 2 == 0);
        require(x.nFrameRate > 0 && x.nFrameRate <= p.nInputFrameRate);
        require(x.nCodecMode <= 4 && x.nProfileIdx <= 2 && x.nLevelIdx >= -1 && x.nLevelIdx <= 16);
        require(x.nTemporalLayerNum >= 1 && x.nTemporalLayerNum <= limits.temporal_layers);
        require(x.nLayerQosLevel >= 0 && x.nLayerQosLevel <= 2);
        require(x.nLayerComplexityLevel >= 0 && x.nLayerComplexityLevel <= 2);
        require(x.nEntropyCodingMode == 0 || x.nEntropyCodingMode == 1);
        require(x.nBitrate > 0 ? x.nFixQp == -1 : x.nBitrate == 0 && x.nFixQp >= 0 && x.nFixQp <= 51);
        require(x.stReferenceFrameCtrl.nRefFrameNum >= 1 && x.stReferenceFrameCtrl.nRefFrameNum <= 16);
        require(x.stRandomAccessCtrl.nPeriod >= 0 && x.stRandomAccessCtrl.nType <= 1);
        require(x.stRandomAccessCtrl.nFixQp >= -1 && x.stRandomAccessCtrl.nFixQp <= 51);
        require(x.stSliceThreadInfoCtrl.nSliceBytes >= 0 && x.stSliceThreadInfoCtrl.nSliceNum >= 0);
        require(x.stSliceThreadInfoCtrl.nThreadNum >= 0 && x.stSliceThreadInfoCtrl.nThreadNum <= 8);
    }
}

void check_derived(const ns_avc::krvCEncodeConfig& config) {
    for (int l = 0; l < config.current().nSpatialLayerNum; ++l) {
        const ns_avc::krvLayerEncodeConfig& c = config.layer(l);
        require(c.md >= 1 && c.md <= 5 && c.me >= 1 && c.me <= 5);
        require(c.ref_frames >= 1 && c.ref_frames <= 16);
        require(c.thread.threads >= 1 && c.thread.threads <= 8 && c.slice.count >= 1);
        require(c.slice.mode >= 0 && c.slice.mode <= 2 && c.trans >= 1 && c.trans <= 2);
        require(c.profile_idc == 66 || c.profile_idc == 77 || c.profile_idc == 100);
        require(config.level_row(l) < ns_avc::kLevelCount);
        require(c.ltr ? c.ltr_interval >= 8 : c.ltr_slots_minus1 == -1);
        require(c.rc_mode >= 0 && c.rc_mode <= 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int fd = [] {
        iniparser_set_error_callback(&silent);
        return memfd_create("cfg", MFD_CLOEXEC);
    }();
    const int mode = data[0] % 6;
    const uint8_t options = data[1];
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data + 2, size - 2, 0) != static_cast<ssize_t>(size - 2))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    using namespace ns_util;
    krvEncodeParam param{};
    if (param.Init() != 0) return 0;
    krvCEncParseConfig parser;
    parser.ParseFile(&param, path.c_str());

    // One configuration per mode for the whole run (building the lookup tables costs more
    // than a take-in), so blocks also meet the state the previous ones left.
    static std::unique_ptr<ns_avc::krvCEncodeConfig> configs[6];
    if (!configs[mode]) {
        ns_avc::krv_result rc = 0;
        configs[mode].reset(ns_avc::krvCEncodeConfig::Create(mode, nullptr, 0, 0, nullptr, &rc));
    }
    ns_avc::krvCEncodeConfig* config = configs[mode].get();
    ns_avc::krvDirectInputFrame frame{};
    if (config) {
        config->SetTestMode(options & 1);
        if (options & 2) config->SetDirectInput(&frame);
        config->input().rotation = (options >> 2) & 3;
        config->input().crop_width = 16 * (1 + (options >> 4));
        config->input().crop_height = 720;
        if (config->UpdateParams(param) == 0) {
            check_taken(config->current(), mode);
            if (config->Derive() == 0) check_derived(*config);
        }
        config->SetDirectInput(nullptr);
    }
    param.Free();
    return 0;
}
