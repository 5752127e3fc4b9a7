// One text-macroblock plane per input line, decoded as the peer writer asks:
//
//   MODE PLANE LEFT TOP PREV DATA LEFTSAMPLES TOPSAMPLES
//
// MODE cavlc or cabac; PLANE 0 (16x16) or 1 (8x8); LEFT and TOP 1 when that neighbour is a
// text macroblock; PREV the previous record as "line_mode,mask,flat,copy,shared,length,
// COLOURS,count,LINECOLOURS" (hex lists, "-" when empty); DATA the plane's bytes in hex
// (CABAC: ending in a terminate bin of 1); LEFTSAMPLES and TOPSAMPLES the samples beside
// the macroblock in hex ("-" when absent). Prints per line:
//
//   RC CONSUMED END SAMPLES LENGTH COLOURS LINECOLOURS STEP
//
// CONSUMED the bits read (CAVLC), END the terminate bin read after the plane (CABAC).
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_text.h"

namespace {

using namespace ns_avc;

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    if (hex == "-") return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string to_hex(const uint8_t* p, size_t n) {
    if (n == 0) return "-";
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

krvTextPlaneRecord previous_record(const std::string& text) {
    std::vector<std::string> f;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        f.push_back(item);
    krvTextPlaneRecord r{};
    r.line_mode = static_cast<uint8_t>(std::stoi(f.at(0)));
    r.line_mask = static_cast<uint16_t>(std::stoi(f.at(1)));
    r.flat = static_cast<uint8_t>(std::stoi(f.at(2)));
    r.neighbour_copy = static_cast<uint8_t>(std::stoi(f.at(3)));
    r.shared_colour = static_cast<uint8_t>(std::stoi(f.at(4)));
    r.list_length = std::stoi(f.at(5));
    const std::vector<uint8_t> colours = from_hex(f.at(6));
    std::copy(colours.begin(), colours.end(), r.colours);
    r.line_colour_count = static_cast<uint8_t>(std::stoi(f.at(7)));
    const std::vector<uint8_t> line = from_hex(f.at(8));
    std::copy(line.begin(), line.end(), r.line_colours);
    return r;
}

}  // namespace

int main() {
    constexpr int kLumaStride = 64;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string mode, prev, data_hex, left_hex, top_hex;
        int plane = 0, left = 0, top = 0;
        in >> mode >> plane >> left >> top >> prev >> data_hex >> left_hex >> top_hex;
        const int n = plane ? 8 : 16, stride = plane ? kLumaStride / 2 : kLumaStride;
        std::vector<uint8_t> picture(static_cast<size_t>(stride) * 32, 0);
        uint8_t* mb = picture.data() + 8 * stride + 8;
        const std::vector<uint8_t> left_samples = from_hex(left_hex), top_samples = from_hex(top_hex);
        for (size_t i = 0; i < left_samples.size(); ++i)
            mb[static_cast<int>(i) * stride - 1] = left_samples[i];
        for (size_t i = 0; i < top_samples.size(); ++i)
            mb[static_cast<int>(i) - stride] = top_samples[i];

        const std::vector<uint8_t> data = from_hex(data_hex);
        krvCDecBitstream reader;
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        krvTextPlaneRecord current{};
        current.left = left ? mb - 1 : nullptr;
        current.top = top ? mb - stride : nullptr;
        krvTextPlaneRecord previous = previous_record(prev);
        uint32_t rc = 0, made = 0;
        int64_t consumed = 0;
        uint32_t end = 0;
        uint32_t step = 0;
        if (mode == "cavlc") {
            auto syntax = krvCAVLCDecMBSyntax::Create(1);
            syntax->bits = &reader;
            auto text = krvCDecTextParseReconCavlc::Create(&made, syntax.get());
            text->SetLumaStride(kLumaStride);
            rc = text->DecodePlane(&current, &previous, mb, plane);
            consumed = reader.BitsConsumed();
            step = text->largest_step[plane];
        } else {
            krvMbContext context{};
            krvMbInfoCursor* cursor = nullptr;
            auto syntax = krvCABACDecMBSyntax::Create(0, &made, &context, &cursor, 0, 1);
            syntax->bits = &reader;
            syntax->InitSlice(2, 26);
            auto text = krvCDecTextParseReconCabac::Create(0, &made, syntax.get());
            text->SetLumaStride(kLumaStride);
            rc = text->DecodePlane(&current, &previous, mb, plane);
            end = rc == 0 ? syntax->ReadEndOfSlice() : 0;
            step = text->largest_step[plane];
        }
        std::vector<uint8_t> samples;
        for (int y = 0; y < n; ++y)
            samples.insert(samples.end(), mb + y * stride, mb + y * stride + n);
        std::printf("%08x %lld %u %s %d %s %s %u\n", rc, static_cast<long long>(consumed), end,
                    to_hex(samples.data(), samples.size()).c_str(), current.list_length,
                    to_hex(current.colours, static_cast<size_t>(current.list_length)).c_str(),
                    to_hex(current.line_colours, current.line_colour_count).c_str(), step);
    }
    return 0;
}
