// A render-node double for framework tests: a video input that records what every frame it
// is given brought (timestamp, pixel format and range flag, size, visible rectangle and the
// MD5 of the visible I420 picture), read while the frame is delivered. Tests wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "source/frame_attributes.h"
#include "source/pins.h"
#include "support/media_clips.h"

namespace miravon::test {

struct picture {
    uint32_t timestamp, format, flag;
    Corvane::TvnSize size;
    Corvane::TvnRect rect;
    std::string md5;  // empty when the frame holds no whole I420 picture
};

class picture_sink final : public Corvane::CTvnUnknown, public Corvane::IVideoInput {
public:
    // A sink with one reference.
    static Corvane::CTvnPtr<picture_sink> make() {
        auto* sink = new picture_sink;
        sink->AddRef();
        return Corvane::CTvnPtr<picture_sink>(sink);
    }

    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput))
            return CopyOut(static_cast<Corvane::IVideoInput*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    int32_t Deliver(Corvane::IContainer* frame) override {
        using namespace Corvane;
        picture p{GetVideoFrameTimestamp(frame),  GetVideoFrameFormat(frame),
                  GetVideoFrameFormatFlag(frame), GetVideoFrameSize(frame),
                  GetVideoFrameValidRect(frame),  {}};
        const uint8_t* data = GetVideoFrameData(frame);
        if (data != nullptr && GetVideoFrameDataSize(frame) >= uint64_t{p.size.width} * p.size.height * 3 / 2)
            p.md5 = md5_hex(visible_planes(data, p.size.width, p.size.height, p.rect.width, p.rect.height));
        std::lock_guard hold(lock_);
        pictures_.push_back(p);
        changed_.notify_all();
        return CORVANE_OK;
    }

    // The sink as the pin-chain helpers take it.
    Corvane::IVideoInput* input() { return this; }

    // Wait (at most 20 s) until `n` frames came, or until the newest has the MD5.
    bool wait_for(size_t n) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kLongWait, [&] { return pictures_.size() >= n; });
    }
    bool wait_for_md5(const std::string& md5) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, kLongWait,
                                 [&] { return !pictures_.empty() && pictures_.back().md5 == md5; });
    }
    std::vector<picture> pictures() {
        std::lock_guard hold(lock_);
        return pictures_;
    }

private:
    static constexpr auto kLongWait = std::chrono::seconds(20);

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<picture> pictures_;
};

}  // namespace miravon::test
