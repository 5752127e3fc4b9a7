// Reads arbitrary bytes as a test-configuration file through the encoder's and the
// decoder's file entries, into arrays of the size the codec gives them; every record and
// rate behind those arrays must stay as it was.
#include <iniparser/iniparser.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/util/krv_codec_parse_config.h"

namespace {

int silent(const char*, ...) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = [] {
        iniparser_set_error_callback(&silent);
        return memfd_create("cfg", MFD_CLOEXEC);
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    using namespace ns_util;
    constexpr uint8_t kGuard = 0xa5;
    krvEncodeLayerParam layers[kKrvMaxSpatialLayers + 1];
    float rates[kKrvMaxSpatialLayers + 1][kKrvMaxTemporalLayers + 1];
    std::memset(layers, kGuard, sizeof layers);
    std::memset(rates, kGuard, sizeof rates);
    krvEncodeParam param{};
    param.pSpatialLayer = layers;
    for (int l = 0; l <= kKrvMaxSpatialLayers; ++l)
        layers[l].pTemporalFrameRate = rates[l];
    uint8_t guard_layer[sizeof(krvEncodeLayerParam)];
    std::memcpy(guard_layer, &layers[kKrvMaxSpatialLayers], sizeof guard_layer);
    krvCEncParseConfig encoder;
    encoder.ParseFile(&param, path.c_str());
    if (std::memcmp(guard_layer, &layers[kKrvMaxSpatialLayers], sizeof guard_layer) != 0) std::abort();
    for (int l = 0; l <= kKrvMaxSpatialLayers; ++l) {
        uint8_t rate[sizeof(float)];
        std::memcpy(rate, &rates[l][kKrvMaxTemporalLayers], sizeof rate);
        for (uint8_t b : rate)
            if (b != kGuard) std::abort();
    }

    krvDecodeOption option{};
    krvCDecParseConfig decoder;
    decoder.ParseFile(&option, path.c_str());

    // The dump of whatever was read.
    if (std::FILE* sink = std::fopen("/dev/null", "w")) {
        if (encoder.GetCfgParser()) encoder.GetCfgParser()->Dump(sink);
        std::fclose(sink);
    }
    return 0;
}
