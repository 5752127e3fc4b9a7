/*
 * Carries a numeric id and its payload to a sink on another thread. Posting and sending share one
 * path, hand_over, which wraps both in a message and gives it to the thread; the message's
 * process() then passes the stored parameter to the sink.
 */
#include "server/mv_msg.h"

#include <cstring>

#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

mv_msg_info_buf::mv_msg_info_buf(int32_t first, int32_t second) {
    std::memcpy(buffer_, &first, sizeof first);
    std::memcpy(buffer_ + sizeof first, &second, sizeof second);
}

bool mv_msg_param::values(int32_t* first, int32_t* second) const {
    *first = 0;
    *second = 0;
    const mv_msg_info* info = info_.get();
    // The length is checked first because both copies below read eight bytes in total; a caller
    // that ignores false still finds zeros.
    if (!info || !info->payload() || info->payload_length() < mv_msg_info_buf::kLength) return false;
    std::memcpy(first, info->payload(), sizeof *first);
    std::memcpy(second, info->payload() + sizeof *first, sizeof *second);
    return true;
}

mv_msg::mv_msg(const mv_msg_param& param, mv_msg_sink* sink) : tvn::msg_it(0), param_(param), sink_(sink) {}

void mv_msg::process() {
    if (sink_) sink_->on_msg(param_);
}

namespace {

int hand_over(tvn::thread_wrapper_t* thread, mv_msg_sink* sink, int32_t id, mv_msg_info* info, bool wait) {
    if (!thread) return tvn::rc::bad_argument;
    tvn::msg_ptr<mv_msg> msg = tvn::make_msg<mv_msg>(mv_msg_param(id, info), sink);
    const int r = wait ? thread->send(msg.get()) : thread->post(msg.get());
    // After a refusal msg keeps the message and frees it on return, without the sink having been
    // called.
    if (r == tvn::rc::ok) msg.release();  // the thread owns it now
    return r;
}

}  // namespace

int mv_post_msg(tvn::thread_wrapper_t* thread, mv_msg_sink* sink, int32_t id, mv_msg_info* info) {
    return hand_over(thread, sink, id, info, false);
}

int mv_send_msg(tvn::thread_wrapper_t* thread, mv_msg_sink* sink, int32_t id, mv_msg_info* info) {
    return hand_over(thread, sink, id, info, true);
}
