// A fuzzed frame input with its side information (regions, rectangle table, region-of-interest
// descriptor and mask) goes through the encode configuration's frame preparation and update.
// The first byte picks the encode mode; the rest fills the frame's values. Every block map
// the update makes is written whole, so that a map smaller than its size shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/avc/krv_encode_config.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct reader {
    const uint8_t* p;
    size_t n;
    template <class T>
    T get() {
        T v{};
        const size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

// A valid single-layer block of the mode: usage 2, 640x360 at 30 fps.
void fill_block(ns_util::krvEncodeParam& b, int mode) {
    b.nInputFrameRate = 30;
    b.nActualFrameRate = 15;
    b.nConnectMode = 2;
    b.nSourceLevel = 1;
    b.nPreprocLevel = 2;
    b.nSpatialLayerNum = 1;
    ns_util::krvEncodeLayerParam& l = b.pSpatialLayer[0];
    l.nWidth = 640;
    l.nHeight = 360;
    l.nFrameRate = 30;
    l.nProfileIdx = 1;
    l.nLevelIdx = -1;
    l.nTemporalLayerNum = 1;
    l.nFixQp = 26;
    l.nLayerQosLevel = 1;
    l.nLayerComplexityLevel = mode >= 4 ? 2 : 1;
    l.stRandomAccessCtrl.nFixQp = -1;
    l.stReferenceFrameCtrl.nRefFrameNum = mode >= 4 ? 4 : 2;
    l.stReferenceFrameCtrl.nSingleRefUsed = 1;
    l.stReferenceFrameCtrl.nLongTermRefEnabled = mode >= 4;
    if (mode >= 2) l.pTemporalFrameRate[0] = 30;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    reader in{data, size};
    const int mode = in.get<uint8_t>() % 6;
    // One configuration per mode for the whole run (building the lookup tables costs more
    // than a frame), so frames also meet the state the previous inputs left.
    static std::unique_ptr<ns_avc::krvCEncodeConfig> configs[6];
    if (!configs[mode]) {
        ns_util::krv_result rc = 1;
        configs[mode].reset(ns_avc::krvCEncodeConfig::Create(mode, nullptr, 0, 0, nullptr, &rc));
        require(configs[mode] && rc == 0);
        ns_util::krvEncodeParam block{};
        require(block.Init() == 0);
        fill_block(block, mode);
        require(configs[mode]->UpdateParams(block) == 0);
        block.Free();
    }
    ns_avc::krvCEncodeConfig* config = configs[mode].get();

    ns_avc::krvEncRegion regions[4];
    ns_avc::krvEncRectTable rects{};
    ns_avc::krvEncRoiDescriptor roi{};
    uint8_t mask[64] = {};
    ns_avc::krvEncFrameSideInfo side{};
    ns_avc::krvEncFrameInput frame{};
    for (int round = 0; round < 3 && in.n > 0; ++round) {
        frame.width = in.get<int16_t>();
        frame.height = in.get<int16_t>();
        frame.crop_x = in.get<int16_t>();
        frame.crop_y = in.get<int16_t>();
        frame.crop_width = in.get<int16_t>();
        frame.crop_height = in.get<int16_t>();
        frame.color_format = in.get<int16_t>();
        const uint8_t flags = in.get<uint8_t>();
        frame.side = flags & 1 ? nullptr : &side;
        side.region_mode = in.get<int8_t>();
        side.region_count = in.get<int8_t>() % 5;
        side.regions = flags & 2 ? nullptr : regions;
        for (auto& r : regions)
            r = {in.get<int16_t>(), in.get<int16_t>(), in.get<int16_t>(), in.get<int16_t>()};
        side.rotation = in.get<int8_t>();
        side.color_range = in.get<uint8_t>();
        side.rect_table = flags & 4 ? &rects : nullptr;
        rects.count = in.get<int8_t>();
        for (int i = 0; i < 4; ++i)
            rects.rects[i] = {in.get<float>(), in.get<float>(), in.get<float>(), in.get<float>(), 0.0f};
        side.roi = flags & 8 ? &roi : nullptr;
        roi.x = in.get<int16_t>();
        roi.y = in.get<int16_t>();
        // Sides of 16 bits keep the maps small enough for many runs a second.
        roi.width = in.get<int16_t>();
        roi.height = in.get<int16_t>();
        roi.ref_width = in.get<int16_t>();
        roi.ref_height = in.get<int16_t>();
        roi.strength = in.get<int32_t>();
        roi.map_kind = in.get<int32_t>();
        roi.type = in.get<int8_t>();
        roi.absolute = in.get<int8_t>();
        roi.mask = flags & 16 ? nullptr : mask;
        if (config->PrepareFrame(&frame) != 0) continue;
        if (side.roi) require(roi.map_kind >= 0 && roi.map_kind <= 3);
        if (config->Update() != 0) continue;
        for (int l = 0; l < config->current().nSpatialLayerNum; ++l) {
            const ns_avc::krvEncRoiMap* m = config->roi_map(l);
            if (!m || m->block_width <= 0) continue;
            require(m->columns >= 0 && m->rows >= 0);
            const size_t bytes = size_t(m->columns) * size_t(m->rows);
            if (bytes == 0) continue;  // an empty rectangle needs no map
            require(m->map != nullptr);
            std::memset(m->map, 0, bytes);
        }
        config->EndFrame();
    }
    return 0;
}
