// Fuzzed Annex-B bytes through a decode core's DecodeNals, as the decoder wrapper drives it:
// up to 8 access units (cut at delimiters, at a picture's first slice after slices and at
// parameter sets after slices), slice input mode on or off by the first byte. A decoded
// picture is released before the next unit; the core answers a code without crashing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/krv_decode_core.h"

namespace fuzz_core {

using units = std::vector<std::vector<uint8_t>>;

// The slots of every unit stay alive for the whole input: in slice input mode a picture's
// slices span calls.
struct kept_slots {
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers;
};

// after_unit runs after every access unit, before its picture is released.
using hook = std::function<void()>;

inline void decode(ns_avc::krvCDecodeCore* core, const units& unit, kept_slots& kept, const hook& after_unit = {}) {
    auto& headers = kept.headers;
    auto& readers = kept.readers;
    std::vector<ns_avc::krvNalSlot> slots;
    for (const auto& u : unit) {
        headers.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
        readers.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
        readers.back()->Init(u.data(), static_cast<int32_t>(u.size()));
        slots.push_back({headers.back().get(), readers.back().get()});
    }
    ns_avc::krvCYuvPicture* picture = nullptr;
    const ns_avc::krv_result rc = core->DecodeNals(slots.data(), static_cast<int>(slots.size()), &picture);
    if (after_unit) after_unit();
    if (rc == 0 && picture != nullptr) core->ReleaseOutput();
}

}  // namespace fuzz_core

// The core of `kind`, with parse control (control 0x800003) from bits 1-2 of the first
// byte when `parse_controls` is set.
inline int fuzz_drive_core(ns_avc::krvCDecodeCore* core, const uint8_t* data, size_t size,
                           const fuzz_core::hook& after_unit = {});

inline int fuzz_decode_core(int kind, bool parse_controls, const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    std::unique_ptr<ns_avc::krvCDecodeCore> core(ns_avc::krvCreateDecoderCore(kind, nullptr, 0));
    if (parse_controls) {
        uint8_t parse_control = static_cast<uint8_t>((data[0] >> 1) % 3);
        core->Control(0x800003, &parse_control, nullptr);
    }
    return fuzz_drive_core(core.get(), data, size);
}

// The units of the input (after its control byte) through `core`.
inline int fuzz_drive_core(ns_avc::krvCDecodeCore* core, const uint8_t* data, size_t size,
                           const fuzz_core::hook& after_unit) {
    if (size < 1 || size > (1u << 16)) return 0;
    const uint8_t control = data[0];
    ns_avc::krvDecodeParams params = {};
    params.singleNal = control & 1;
    params.rbspMode = 1;
    params.tuning = 1;
    core->SetDecodeParam(&params);

    std::vector<uint8_t> rbsp(size + 16);
    std::vector<fuzz_core::units> all;  // every unit's bytes, alive as long as the core may read them
    all.reserve(9);
    fuzz_core::kept_slots kept;
    fuzz_core::units unit;
    bool slices = false;
    int access_units = 0;
    const auto total = static_cast<int32_t>(size - 1);
    for (int32_t at = 0; at < total && access_units < 8;) {
        int32_t length = 0, consumed = 0;
        if (ns_avc::krvExtractNalRbsp(data + 1 + at, rbsp.data(), &length, &consumed, total - at, 0) != 0) break;
        at += consumed;
        if (length <= 0) continue;
        std::vector<uint8_t> nal(rbsp.begin(), rbsp.begin() + length);
        const int type = nal[0] & 0x1F;
        bool starts = type == 9 || type == 6 || type == 7 || type == 8;
        if ((type == 1 || type == 5) && nal.size() > 1) starts = (nal[1] & 0x80) != 0;  // first_mb_in_slice 0
        if (starts && slices) {
            all.push_back(std::move(unit));
            fuzz_core::decode(core, all.back(), kept, after_unit);
            unit.clear();
            slices = false;
            ++access_units;
        }
        slices = slices || type == 1 || type == 5;
        unit.push_back(std::move(nal));
    }
    if (!unit.empty() && access_units < 8) {
        all.push_back(std::move(unit));
        fuzz_core::decode(core, all.back(), kept, after_unit);
    }
    return 0;
}
