// Application messages: a numeric id and an optional reference-counted payload, delivered
// to a receiver (mv_msg_sink) on the managed thread they were posted to. The application
// core hands the work that must run on its worker thread over this way (ids 10 to 15), and
// the receiver servers use the same classes with their own ids.
//
//   mv_post_msg(worker, this, 13, tvn::make_ref<mv_msg_info_buf>(reason, 0).get());
//
// A message lives until the receiving thread has processed it (or dropped it when the
// thread ended); its payload lives as long as any parameter refers to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"

namespace tvn {
class thread_wrapper_t;
}

// The payload base: shared between threads, counted with atomic operations.
class mv_msg_info : public tvn::ref_count_t<tvn::null_lock> {
public:
    // The payload bytes, or null (the base carries none).
    virtual const uint8_t* payload() const { return nullptr; }
    virtual size_t payload_length() const { return 0; }
};

// Two signed 32-bit values {first, second}, the payload of every id the core uses.
class mv_msg_info_buf final : public mv_msg_info {
public:
    static constexpr size_t kLength = 8;

    mv_msg_info_buf(int32_t first, int32_t second);
    const uint8_t* payload() const override { return buffer_; }
    size_t payload_length() const override { return kLength; }

private:
    uint8_t buffer_[kLength];  // the two values in native order, read back by values()
};

// A message id and its payload (may be null). Copies share the payload.
class mv_msg_param {
public:
    mv_msg_param(int32_t id, mv_msg_info* info) : id_(id), info_(info) {}
    virtual ~mv_msg_param() = default;
    mv_msg_param(const mv_msg_param&) = default;
    mv_msg_param& operator=(const mv_msg_param&) = default;

    virtual int32_t id() const { return id_; }
    virtual mv_msg_info* info() const { return info_.get(); }

    // The two values of an mv_msg_info_buf payload; false (both 0) without one.
    bool values(int32_t* first, int32_t* second) const;

private:
    int32_t id_;
    tvn::ref_auto_ptr<mv_msg_info> info_;
};

// Receives application messages on the thread that processes them.
class mv_msg_sink {
public:
    virtual void on_msg(const mv_msg_param& param) = 0;

protected:
    ~mv_msg_sink() = default;
};

// The message itself: base-library message type 0, carrying a copy of the parameter and
// the receiver. The receiver must outlive the message.
class mv_msg final : public tvn::msg_it {
public:
    mv_msg(const mv_msg_param& param, mv_msg_sink* sink);

    void process() override;
    void release() override { delete this; }
    void on_expire() override {}
    void* query(uint32_t id, uint32_t version) override { return nullptr; }

private:
    mv_msg_param param_;
    mv_msg_sink* sink_;
};

// Posts {id, info} for `sink` to `thread`: the post's result (0 when taken). A message that
// could not be posted (no thread, thread not running, channel full) is released unprocessed.
int mv_post_msg(tvn::thread_wrapper_t* thread, mv_msg_sink* sink, int32_t id, mv_msg_info* info);
// The same, waiting until the thread has processed it: 0, or the send's refusal (12 when
// called on `thread` itself).
int mv_send_msg(tvn::thread_wrapper_t* thread, mv_msg_sink* sink, int32_t id, mv_msg_info* info);
