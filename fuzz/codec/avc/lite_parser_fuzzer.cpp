// Fuzzed access units, split into NAL slots as the decoder wrapper does, through the lite
// parser: the request it fills describes a picture (a cropped size inside the coded one)
// whenever an SPS was accepted, and any mask it points at is there to read.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/avc/krv_lite_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::vector<std::unique_ptr<uint8_t[]>> units;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers;
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers;
    std::vector<ns_avc::krvNalSlot> slots;
    std::vector<uint8_t> rbsp(size + 1);
    size_t at = 0;
    while (at < size && slots.size() < 64) {
        int32_t length = 0;
        int32_t consumed = 0;
        if (ns_avc::krvExtractNalRbsp(data + at, rbsp.data(), &length, &consumed, static_cast<int32_t>(size - at), 2) != 0)
            break;
        at += static_cast<size_t>(consumed);
        if (length <= 0) continue;
        units.push_back(std::make_unique<uint8_t[]>(static_cast<size_t>(length)));  // exact size
        std::copy(rbsp.data(), rbsp.data() + length, units.back().get());
        readers.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
        readers.back()->Init(units.back().get(), length);
        headers.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
        slots.push_back({headers.back().get(), readers.back().get()});
    }
    ns_avc::krvCLiteParse lite;
    if (lite.Init() != 0) std::abort();
    for (int round = 0; round < 2; ++round) {
        ns_avc::krvHwDecRequest request = {};
        if (lite.Parse(slots.data(), static_cast<int>(slots.size()), &request) != 0) continue;
        if (request.newSequence &&
            (request.cropWidth <= 0 || request.cropHeight <= 0 || request.cropWidth > request.width ||
             request.cropHeight > request.height))
            std::abort();
        if (request.roiData) {
            const size_t cells = static_cast<size_t>(request.roiData->dim1) * static_cast<size_t>(request.roiData->dim2);
            volatile uint8_t last = cells ? request.roiData->elements[cells - 1] : 0;
            (void)last;
        }
    }
    return 0;
}
