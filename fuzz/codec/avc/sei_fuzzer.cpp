// Fuzzed SEI units through the step that finds a codec message and the video-assist and
// picture-ROI parsers (published mask included), the bits-info search over fuzzed frames,
// and the ROI writer's sizing against what it writes for the mask that was parsed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/krv_pic_roi_sei.h"
#include "codec/avc/krv_sei.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    auto exact = std::make_unique<uint8_t[]>(size);  // nothing after it
    std::memcpy(exact.get(), data, size);

    ns_avc::krvCPicRoiInfoSEIParser roi;
    ns_avc::krvCVideoAssistInfoSEIParser assist;
    ns_avc::krvCDecBitstream reader;
    reader.Init(exact.get(), static_cast<int32_t>(size));
    reader.SkipBits(8);  // the NAL header
    ns_avc::krvParseCodecSei(&reader, &roi, &assist);
    roi.EndFrame();
    if (roi.region_count > ns_avc::krvCPicRoiInfoSEI::kMaxRegions) std::abort();
    if (const ns_avc::krvRoiMaskInfo* mask = roi.mask_info) {
        const size_t cells = static_cast<size_t>(mask->dim1) * static_cast<size_t>(mask->dim2);
        uint32_t sum = 0;
        for (size_t i = 0; i < cells; ++i)
            sum += mask->elements[i];  // every published cell is there to read
        if (sum > 3 * cells) std::abort();
        // Written again, the parsed mask sizes exactly as it writes.
        ns_avc::krvCPicRoiInfoSEIWriter writer;
        ns_avc::krvRoiMaskInfo copy = *mask;
        writer.mask_info = &copy;
        std::vector<uint8_t> buffer(cells / 2 + 4096);
        ns_avc::krvCEncBitstream w;
        w.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (writer.Process(&w) != 0) std::abort();
        const uint32_t after_tag = 8 * (1 + static_cast<uint32_t>(writer.payload_size / 255 + 1) + 4);
        if ((w.GetBitPos() - after_tag + 7) / 8 + 4 != static_cast<uint32_t>(writer.payload_size)) std::abort();
    }

    ns_avc::krvCBitsInfoSEIParser bits;
    bits.FindInFrame(exact.get(), static_cast<int32_t>(size));
    return 0;
}
