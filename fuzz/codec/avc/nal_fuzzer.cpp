// Byte-stream units through the NAL-header parser and the NAL manager (parameter sets and
// slice headers, records replaced and slice entries reused and cleared), and each unit
// through the light SPS size reader from a buffer of exactly its size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/krv_nal_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    const int mode = (data[0] & 1) ? ns_avc::krvCNalHdrParser::kLenient : ns_avc::krvCNalHdrParser::kStrict;
    ++data;
    --size;
    ns_avc::krvCNalManager manager;
    ns_avc::krvCNalHdrParser header;
    header.mode = mode;
    ns_util::krv_result code = 0;
    auto size_parser = ns_avc::CSpsSizeParser::Create(&code);
    std::vector<uint8_t> rbsp(size + 1);
    int slice_index = 0;
    size_t at = 0;
    while (at < size) {
        int32_t length = 0;
        int32_t consumed = 0;
        if (ns_avc::krvExtractNalRbsp(data + at, rbsp.data(), &length, &consumed, static_cast<int32_t>(size - at), 2) != 0)
            break;
        at += static_cast<size_t>(consumed);
        if (length <= 0) continue;
        auto unit = std::make_unique<uint8_t[]>(static_cast<size_t>(length));  // exact size
        std::memcpy(unit.get(), rbsp.data(), static_cast<size_t>(length));

        const ns_avc::CSpsSizeParser::Result* result = nullptr;
        if (size_parser) size_parser->ParseSize(unit.get(), length, &result);

        ns_avc::krvCDecBitstream reader;
        reader.Init(unit.get(), length);
        if (header.Process(&reader) != 0) continue;
        if (header.nal_unit_type == 9) slice_index = 0;
        // Sometimes an index beyond the next entry, which must clear them all.
        const int index = (length & 15) == 15 ? slice_index + 2 : slice_index;
        const bool slice = header.nal_unit_type == 1 || header.nal_unit_type == 5;
        if (manager.ParseNal(&reader, header, slice ? index : 0) == 0 && slice) ++slice_index;
        if (const ns_avc::krvCSpsNal* sps = manager.GetFirstRecord()) {
            ns_avc::krvFrameSize coded;
            ns_avc::krvCropRect crop;
            sps->GetFrameSize(&coded, &crop);
            if (crop.width <= 0 || crop.height <= 0) __builtin_trap();  // an accepted SPS leaves a picture
        }
    }
    return 0;
}
