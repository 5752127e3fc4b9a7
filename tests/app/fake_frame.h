// Video frames for tests: a frame record holding the values a decoder would set, over an
// I420 picture in memory, and a renderer that records what it is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/corvane_interfaces.h"

namespace miravon::test {

// Counts references like a framework object; lives on the test's stack, so the count only
// shows that every reference taken was given back.
class counted {
public:
    uint32_t add() { return ++refs_; }
    uint32_t drop() { return --refs_; }
    int32_t refs() const { return refs_.load(); }

private:
    std::atomic<int32_t> refs_{0};
};

class fake_buffer final : public Corvane::IMemoryBuffer {
public:
    std::vector<uint8_t> bytes;
    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        if (!Corvane::IsEqualTvnGuid(iid, Corvane::IID_IMemoryBuffer) &&
            !Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown)) {
            *out = nullptr;
            return Corvane::CORVANE_E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return Corvane::CORVANE_OK;
    }
    uint32_t AddRef() override { return refs.add(); }
    uint32_t Release() override { return refs.drop(); }
    int32_t GetData(uint8_t** out) override {
        *out = bytes.data();
        return Corvane::CORVANE_OK;
    }
    int32_t GetLength(uint32_t* out) override {
        *out = static_cast<uint32_t>(bytes.size());
        return Corvane::CORVANE_OK;
    }
    counted refs;
};

class fake_frame final : public Corvane::IContainer {
public:
    std::optional<uint32_t> format = Corvane::VideoPixelFormat_I420;
    std::optional<std::pair<uint32_t, uint32_t>> size;
    std::optional<std::vector<uint8_t>> valid_rect;  // the blob as stored
    fake_buffer buffer;
    bool has_buffer = true;

    // A w × h picture of one colour (Y, U, V), with its size pair.
    static void fill(fake_frame& f, uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
        f.size = {w, h};
        f.buffer.bytes.assign(size_t(w) * h, y);
        f.buffer.bytes.resize(size_t(w) * h * 5 / 4, u);
        f.buffer.bytes.resize(size_t(w) * h * 3 / 2, v);
    }
    void set_valid_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
        const int32_t v[4] = {x, y, w, h};
        valid_rect = std::vector<uint8_t>(sizeof v);
        std::memcpy(valid_rect->data(), v, sizeof v);
    }

    int32_t QueryInterface(const Corvane::TVNGUID&, void** out) override {
        *out = nullptr;
        return Corvane::CORVANE_E_NOINTERFACE;
    }
    uint32_t AddRef() override { return refs.add(); }
    uint32_t Release() override { return refs.drop(); }
    int32_t GetUInt32(const Corvane::TVNGUID& key, uint32_t* out) override {
        if (!Corvane::IsEqualTvnGuid(key, Corvane::VFKEY_FORMAT) || !format)
            return Corvane::CORVANE_E_KEYNOTFOUND;
        *out = *format;
        return Corvane::CORVANE_OK;
    }
    int32_t GetPair(const Corvane::TVNGUID& key, uint32_t out[2]) override {
        if (!Corvane::IsEqualTvnGuid(key, Corvane::VFKEY_SIZE) || !size)
            return Corvane::CORVANE_E_KEYNOTFOUND;
        out[0] = size->first;
        out[1] = size->second;
        return Corvane::CORVANE_OK;
    }
    int32_t GetBlob(const Corvane::TVNGUID& key, void* buffer_out, uint32_t capacity,
                    uint32_t* out_size) override {
        if (!Corvane::IsEqualTvnGuid(key, Corvane::VFKEY_VALID_RECT) || !valid_rect)
            return Corvane::CORVANE_E_KEYNOTFOUND;
        if (valid_rect->size() > capacity) return Corvane::CORVANE_E_BUFFERTOOSMALL;
        std::memcpy(buffer_out, valid_rect->data(), valid_rect->size());
        if (out_size) *out_size = static_cast<uint32_t>(valid_rect->size());
        return Corvane::CORVANE_OK;
    }
    int32_t GetUnknown(const Corvane::TVNGUID& key, const Corvane::TVNGUID& iid, void** out) override {
        if (!Corvane::IsEqualTvnGuid(key, Corvane::VFKEY_BUFFER) || !has_buffer)
            return Corvane::CORVANE_E_KEYNOTFOUND;
        return buffer.QueryInterface(iid, out);
    }
    counted refs;
};

// A renderer that records the calls it gets, in order.
class recording_renderer final : public Corvane::IVideoRenderer,
                                 public Corvane::IVideoRendererWin,
                                 public Corvane::IVideoInputQuery {
public:
    bool answers_win = true;
    bool answers_query = false;
    uint32_t hint[2] = {0, 0};
    int32_t deliver_result = Corvane::CORVANE_OK;

    std::vector<std::string> calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    uint32_t background = 0;
    uint32_t fit_mode = 99;

    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoRendererWin) && answers_win) {
            *out = static_cast<Corvane::IVideoRendererWin*>(this);
        } else if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInputQuery) && answers_query) {
            *out = static_cast<Corvane::IVideoInputQuery*>(this);
        } else if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoRenderer)) {
            *out = static_cast<Corvane::IVideoRenderer*>(this);
        } else {
            *out = nullptr;
            return Corvane::CORVANE_E_NOINTERFACE;
        }
        AddRef();
        return Corvane::CORVANE_OK;
    }
    uint32_t AddRef() override { return refs.add(); }
    uint32_t Release() override { return refs.drop(); }
    int32_t DeliverFrame(Corvane::IContainer*) override {
        record("DeliverFrame");
        return deliver_result;
    }
    int32_t ClearFrame() override { return record("ClearFrame"); }
    int32_t Repaint() override { return record("Repaint"); }
    int32_t SetBkColor(const uint32_t* argb) override {
        background = *argb;
        return record("SetBkColor");
    }
    int32_t SetFitMode(uint32_t mode) override {
        fit_mode = mode;
        return record("SetFitMode");
    }
    int32_t OnDisplayChange() override { return record("OnDisplayChange"); }
    int32_t OnSize() override { return record("OnSize"); }
    int32_t QueryInputHint(uint32_t out[2]) override {
        out[0] = hint[0];
        out[1] = hint[1];
        return Corvane::CORVANE_OK;
    }
    counted refs;

private:
    int32_t record(const char* call) {
        std::lock_guard hold(lock_);
        calls_.emplace_back(call);
        return Corvane::CORVANE_OK;
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace miravon::test
