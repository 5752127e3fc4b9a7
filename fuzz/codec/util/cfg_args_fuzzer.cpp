// Splits arbitrary bytes at NUL bytes into a command line (at most 64 words) and gives it to
// every test-configuration parser, then reads the records and getters over the result.
#include <cstdint>
#include <string>
#include <vector>

#include "codec/util/krv_codec_parse_config.h"
#include "codec/util/krv_parse_config.h"

namespace {

template <typename Parser>
Parser* parsed(Parser* parser, const std::vector<const char*>& argv) {
    parser->ParseArgs(static_cast<int>(argv.size()), argv.data());
    return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1, "codec_test");
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() < 64) words.push_back(word);
    // A first word naming a configuration file would read from the file system.
    if (words.size() > 1 && words[1].find(".cfg") != std::string::npos) return 0;
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());

    using namespace ns_util;
    krvCComParseConfig common;
    parsed(&common, argv)->GetSourceRotateAngle(0);
    krvCTrcParseConfig transcoder;
    parsed(&transcoder, argv)->GetProfile(0);
    krvCVppParseConfig vpp;
    for (int pass = 0; pass < parsed(&vpp, argv)->GetPassNum(0) && pass < 8; ++pass)
        vpp.GetPassMethod(pass);

    krvEncodeLayerParam layers[kKrvMaxSpatialLayers]{};
    float rates[kKrvMaxSpatialLayers][kKrvMaxTemporalLayers]{};
    krvEncodeParam param{};
    param.pSpatialLayer = layers;
    for (int l = 0; l < kKrvMaxSpatialLayers; ++l)
        layers[l].pTemporalFrameRate = rates[l];
    krvCEncParseConfig encoder;
    parsed(&encoder, argv)->FillEncodeParam(&param);

    krvDecodeOption option{};
    krvCDecParseConfig decoder;
    parsed(&decoder, argv)->FillDecodeOption(&option);
    return 0;
}
