// Video nodes for framework tests: frames that carry an id and the marks the routing nodes
// look at, and a node whose input records what it receives and whose single-sink output can
// be chained. Its input can carry a guard (that may refuse), answer the hint and
// acceleration queries, and hold a delivery until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/pins.h"

namespace miravon::test {

// A locked frame whose timestamp is `id`, with the repeat and region-jump marks as asked.
inline Corvane::CTvnPtr<Corvane::IContainer> make_frame(uint32_t id, bool repeated = false,
                                                        bool region_jump = false) {
    Corvane::IContainer* frame = nullptr;
    EXPECT_TRUE(Corvane::CreateFrameContainer(&frame));
    Corvane::SetVideoFrameTimestamp(frame, id);
    if (repeated) frame->SetBool(Corvane::VFKEY_REPEATED, 1);
    if (region_jump) frame->SetBool(Corvane::VFKEY_REGION_JUMP, 1);
    frame->Lock();
    return Corvane::CTvnPtr<Corvane::IContainer>(frame);
}

struct received_frame {
    uint32_t id;
    bool repeated;
    bool region_jump;
    Corvane::IContainer* frame;  // for identity only: no reference is kept
};

class test_node final : public Corvane::CTvnUnknown,
                        public Corvane::IVideoInput,
                        public Corvane::IVideoInputGuard,
                        public Corvane::IVideoInputQuery,
                        public Corvane::IVideoAccelInput,
                        public Corvane::IVideoOutput,
                        public Corvane::CVideoInputGuard,
                        public Corvane::CVideoOutput {
public:
    // A node with one reference; deliveries append `name` to `log` when one is given.
    static Corvane::CTvnPtr<test_node> make(std::string name = {}, std::vector<std::string>* log = nullptr) {
        auto* node = new test_node(std::move(name), log);
        node->AddRef();
        return Corvane::CTvnPtr<test_node>(node);
    }

    bool has_output = true;
    bool has_guard = true;
    int32_t start_result = Corvane::CORVANE_OK;
    bool answers_hint = false;
    uint32_t hint[2] = {0, 0};
    bool answers_accel = false;
    int32_t accel_result = Corvane::CORVANE_OK;
    uint32_t accel_mode = 1;
    uint32_t accel_device[2] = {0, 0};
    std::atomic<int> starts{0}, stops{0};
    bool keep_frames = false;  // keep a reference to every frame received (see kept())

    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        using namespace Corvane;
        if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IVideoInputGuard) && has_guard)
            return CopyOut(static_cast<IVideoInputGuard*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IVideoInputQuery) && answers_hint)
            return CopyOut(static_cast<IVideoInputQuery*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IVideoAccelInput) && answers_accel)
            return CopyOut(static_cast<IVideoAccelInput*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IVideoOutput) && has_output)
            return CopyOut(static_cast<IVideoOutput*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    int32_t Deliver(Corvane::IContainer* frame) override {
        std::unique_lock hold(lock_);
        uint8_t repeated = 0, jump = 0;
        frame->GetBool(Corvane::VFKEY_REPEATED, &repeated);
        frame->GetBool(Corvane::VFKEY_REGION_JUMP, &jump);
        received_.push_back({Corvane::GetVideoFrameTimestamp(frame), repeated != 0, jump != 0, frame});
        if (keep_frames) {
            frame->AddRef();
            kept_.emplace_back(frame);
        }
        if (log_ != nullptr) log_->push_back(name_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(hold, std::chrono::seconds(20), [this] { return !holding_; });
        return Corvane::CORVANE_E_FAIL;  // a failing input must not stop the others
    }

    int32_t Start() override {
        if (start_result != Corvane::CORVANE_OK) return start_result;
        return Corvane::CVideoInputGuard::Start();
    }
    int32_t Stop() override { return Corvane::CVideoInputGuard::Stop(); }
    int32_t QueryInputHint(uint32_t out[2]) override {
        out[0] = hint[0];
        out[1] = hint[1];
        return Corvane::CORVANE_OK;
    }
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override {
        *mode = accel_mode;
        device[0] = accel_device[0];
        device[1] = accel_device[1];
        return accel_result;
    }

    int32_t Connect(Corvane::IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(Corvane::IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // Deliveries stay inside Deliver until release().
    void hold() {
        std::lock_guard l(lock_);
        holding_ = true;
    }
    void release() {
        std::lock_guard l(lock_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits (at most 20 s) until `n` deliveries have entered.
    bool wait_for(size_t n) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, std::chrono::seconds(20), [&] { return entered_ >= n; });
    }
    std::vector<received_frame> received() {
        std::lock_guard l(lock_);
        return received_;
    }
    std::vector<Corvane::CTvnPtr<Corvane::IContainer>> kept() {
        std::lock_guard l(lock_);
        return kept_;
    }

private:
    test_node(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    int32_t OnStart() override { return ++starts, Corvane::CORVANE_OK; }
    int32_t OnStop() override { return ++stops, Corvane::CORVANE_OK; }

    std::string name_;
    std::vector<std::string>* log_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<received_frame> received_;
    std::vector<Corvane::CTvnPtr<Corvane::IContainer>> kept_;
    size_t entered_ = 0;
    bool holding_ = false;
};

// The screen-share twin of test_node: an input that keeps every picture and cursor frame it
// receives (with a reference), with a guard, a hint and a hold gate, and an output through
// which a test feeds the node under test.
class test_as_node final : public Corvane::CTvnUnknown,
                           public Corvane::IASInput,
                           public Corvane::IASInputGuard,
                           public Corvane::IASInputQuery,
                           public Corvane::IASOutput,
                           public Corvane::CASInputGuard,
                           public Corvane::CASOutput {
public:
    static Corvane::CTvnPtr<test_as_node> make() {
        auto* node = new test_as_node;
        node->AddRef();
        return Corvane::CTvnPtr<test_as_node>(node);
    }

    bool has_guard = true;
    bool answers_hint = false;
    int32_t hint_result = Corvane::CORVANE_OK;
    uint32_t hint[2] = {0, 0};
    std::atomic<int> starts{0}, stops{0};

    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        using namespace Corvane;
        if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IASInputGuard) && has_guard)
            return CopyOut(static_cast<IASInputGuard*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IASInputQuery) && answers_hint)
            return CopyOut(static_cast<IASInputQuery*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IASOutput)) return CopyOut(static_cast<IASOutput*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    int32_t Deliver(Corvane::IContainer* frame) override { return record(frame, &frames_); }
    int32_t DeliverCursor(Corvane::IContainer* cursor) override { return record(cursor, &cursors_); }
    int32_t Start() override { return Corvane::CASInputGuard::Start(); }
    int32_t Stop() override { return Corvane::CASInputGuard::Stop(); }
    int32_t QueryInputHint(uint32_t out[2]) override {
        out[0] = hint[0];
        out[1] = hint[1];
        return hint_result;
    }

    int32_t Connect(Corvane::IASInput* sink) override { return CASOutput::Connect(sink); }
    int32_t Disconnect() override { return CASOutput::Disconnect(); }
    int32_t GetConnected(Corvane::IASInput** out) override { return CASOutput::GetConnected(out); }
    // What the node feeds downstream, as a producer would.
    void send(Corvane::IContainer* frame) { CASOutput::Deliver(frame); }
    void send_cursor(Corvane::IContainer* cursor) { CASOutput::DeliverCursor(cursor); }

    void hold() {
        std::lock_guard l(lock_);
        holding_ = true;
    }
    void release() {
        std::lock_guard l(lock_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits (at most 20 s) until `n` pictures and cursors together have entered.
    bool wait_for(size_t n) {
        std::unique_lock l(lock_);
        return changed_.wait_for(l, std::chrono::seconds(20),
                                 [&] { return frames_.size() + cursors_.size() >= n; });
    }
    std::vector<Corvane::CTvnPtr<Corvane::IContainer>> frames() {
        std::lock_guard l(lock_);
        return frames_;
    }
    std::vector<Corvane::CTvnPtr<Corvane::IContainer>> cursors() {
        std::lock_guard l(lock_);
        return cursors_;
    }
    // Whether a picture delivery and a cursor delivery ever ran at the same time.
    bool overlapped() const { return overlapped_; }

private:
    test_as_node() = default;
    int32_t OnStart() override { return ++starts, Corvane::CORVANE_OK; }
    int32_t OnStop() override { return ++stops, Corvane::CORVANE_OK; }

    int32_t record(Corvane::IContainer* frame, std::vector<Corvane::CTvnPtr<Corvane::IContainer>>* into) {
        if (inside_.fetch_add(1) != 0) overlapped_ = true;
        {
            std::unique_lock l(lock_);
            frame->AddRef();
            into->emplace_back(frame);
            changed_.notify_all();
            changed_.wait_for(l, std::chrono::seconds(20), [this] { return !holding_; });
        }
        inside_.fetch_sub(1);
        return Corvane::CORVANE_OK;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Corvane::CTvnPtr<Corvane::IContainer>> frames_, cursors_;
    bool holding_ = false;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

// An interface of a framework object, with its reference.
template <class I>
Corvane::CTvnPtr<I> query(Corvane::ITvnUnknown* object, const Corvane::TVNGUID& iid) {
    Corvane::CTvnPtr<I> p;
    EXPECT_EQ(p.Query(object, iid), Corvane::CORVANE_OK);
    return p;
}

}  // namespace miravon::test
