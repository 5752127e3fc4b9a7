// Drives a decode core from krvCreateDecoderCore as the decoder wrapper does: the NAL units
// of one access unit per DecodeNals call, each picture handed to the test (its displayed
// region as I420 and its MD5) before it is released.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_decode_core.h"
#include "support/media_clips.h"

namespace miravon::test {

using unit_list = std::vector<std::vector<uint8_t>>;

// The NAL units of an Annex-B byte stream, emulation prevention removed.
inline unit_list nal_units(const std::vector<uint8_t>& stream) {
    unit_list units;
    std::vector<uint8_t> rbsp(stream.size() + 16);
    const auto total = static_cast<int32_t>(stream.size());
    for (int32_t at = 0; at < total;) {
        int32_t length = 0, consumed = 0;
        if (ns_avc::krvExtractNalRbsp(stream.data() + at, rbsp.data(), &length, &consumed, total - at, 0) != 0) break;
        at += consumed;
        if (length > 0) units.emplace_back(rbsp.begin(), rbsp.begin() + length);
    }
    return units;
}

// The displayed region of an I420 picture, packed as ffmpeg's raw frames.
inline std::vector<uint8_t> displayed_i420(const ns_util::krvPicture& p) {
    std::vector<uint8_t> bytes;
    const auto take = [&](const uint8_t* plane, int stride, int x, int y, int w, int h) {
        for (int r = 0; r < h; ++r) {
            const uint8_t* row = plane + static_cast<ptrdiff_t>(y + r) * stride + x;
            bytes.insert(bytes.end(), row, row + w);
        }
    };
    take(p.plane[0], p.stride[0], p.region_x, p.region_y, p.region_width, p.region_height);
    for (int c = 1; c < 3; ++c)
        take(p.plane[c], p.stride[c], p.region_x / 2, p.region_y / 2, (p.region_width + 1) / 2,
             (p.region_height + 1) / 2);
    return bytes;
}

class core_driver {
public:
    using sink = std::function<void(const std::vector<uint8_t>& i420)>;

    // tuning: the requested thread count (0: one per processor); row_parallel: a one-slice
    // picture may be pipelined.
    // kind: the core's (0x20 parses only: pictures have no samples, so nothing is hashed).
    explicit core_driver(int tuning = 1, int row_parallel = 0, uint32_t cpu_flags = 0, int kind = 0)
        : core_(ns_avc::krvCreateDecoderCore(kind, nullptr, cpu_flags)) {
        hash = kind >> 4 != 2;
        params.tuning = static_cast<uint8_t>(tuning);
        params.rbspMode = 1;
        params.threadMode = row_parallel;
        if (core_) core_->SetDecodeParam(&params);
    }

    // A core made elsewhere (a transcoder, say), Init already run.
    explicit core_driver(std::unique_ptr<ns_avc::krvCDecodeCore> core, int tuning = 1) : core_(std::move(core)) {
        params.tuning = static_cast<uint8_t>(tuning);
        params.rbspMode = 1;
        if (core_) core_->SetDecodeParam(&params);
    }

    // One access unit.
    ns_avc::krv_result Decode(const unit_list& units) {
        std::vector<ns_avc::krvNalSlot> slots;
        for (const auto& u : units) {
            kept_.push_back(u);
            headers_.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
            readers_.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
            readers_.back()->Init(kept_.back().data(), static_cast<int32_t>(kept_.back().size()));
            slots.push_back({headers_.back().get(), readers_.back().get()});
        }
        ns_avc::krvCYuvPicture* picture = nullptr;
        const ns_avc::krv_result rc = core_->DecodeNals(slots.data(), static_cast<int>(slots.size()), &picture);
        pipelined = params.perPicture;
        params.perPicture = 0;
        if (picture != nullptr) ++pictures;
        if (picture != nullptr && after_picture) after_picture();
        if (picture != nullptr && hash) {
            ns_util::krvPicture p = {};
            ns_avc::krvFillPictureInfo(&p, *picture);
            const std::vector<uint8_t> i420 = displayed_i420(p);
            md5s.push_back(md5_hex(i420));
            core_->Control(ns_avc::krv_core_control::kFrameInfo, &summary, nullptr);
            kinds.push_back(summary.kind);
            core_->Control(ns_avc::krv_core_control::kPictureExt, &stream, nullptr);
            if (on_picture) on_picture(i420);
        }
        if (picture != nullptr && pictures - 1 == reset_at)
            core_->ResetPicture();  // as the wrapper does when a picture cannot be delivered
        else if (picture != nullptr)
            core_->ReleaseOutput();
        return rc;
    }

    // A whole stream, cut into access units at delimiters and where a picture's first slice
    // or a parameter set follows slices: the first failure, else 0.
    ns_avc::krv_result DecodeStream(const std::vector<uint8_t>& stream) {
        unit_list unit;
        bool slices = false;
        for (auto& nal : nal_units(stream)) {
            const int type = nal[0] & 0x1F;
            bool starts = type == 9 || type == 6 || type == 7 || type == 8;
            if (type == 1 || type == 5) {
                ns_avc::krvCDecBitstream r;
                r.Init(nal.data() + 1, static_cast<int32_t>(nal.size() - 1));
                starts = r.ReadUe() == 0;
            }
            if (starts && slices) {
                if (const ns_avc::krv_result rc = Decode(unit); rc != 0) return rc;
                unit.clear();
                slices = false;
            }
            slices = slices || type == 1 || type == 5;
            if (type != 9) unit.push_back(std::move(nal));
        }
        return slices ? Decode(unit) : 0;
    }
    ns_avc::krv_result DecodeStream(const std::string& bytes) {
        return DecodeStream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }

    // Statistics with per-macroblock records from the next sequence on.
    void EnableStats(int32_t on = 1) { core_->Control(0x800005, &on, nullptr); }
    const ns_avc::krvDecStats& stats() {
        ns_avc::krvDecStats* s = nullptr;
        core_->Control(0x810005, nullptr, &s);
        return *s;
    }

    ns_avc::krvCDecodeCore* operator->() { return core_.get(); }
    ns_avc::krvCDecodeCore* get() { return core_.get(); }

    ns_avc::krvDecodeParams params = {};
    sink on_picture;
    std::function<void()> after_picture;  // every picture, hashed or not, before its release
    bool hash = true;   // off: pictures are only counted (benchmarks)
    int reset_at = -1;  // the picture given back by ResetPicture instead of ReleaseOutput
    int pictures = 0;
    std::vector<std::string> md5s;
    ns_avc::krvPictureSummary summary = {};  // of the last picture
    ns_avc::krvStreamDescription stream = {};
    std::vector<int> kinds;  // of every picture
    int32_t pipelined = 0;  // of the last access unit

private:
    std::unique_ptr<ns_avc::krvCDecodeCore> core_;
    std::deque<std::vector<uint8_t>> kept_;  // slices stay readable across calls
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers_;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers_;
};

}  // namespace miravon::test
