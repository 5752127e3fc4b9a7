/*
 * Gives messages pooled memory, an age and one way to end. The constructor stamps the creation
 * tick from which release and is_expired work out the age, and release deletes the message back
 * into the shared pool. sync_msg_t adds a reference count and an event, so a sender can wait until
 * the wrapped message is released.
 */
#include "common/platform/util/msg.h"

#include <new>

#include "common/platform/util/allocator.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"

namespace tvn {

namespace {

// Most messages (a function, a socket event) are of 64 to 127 bytes.
constexpr uint32_t kMessageSize = 100;

// Kept for the process: messages still in flight at exit are freed into it.
i8_allocator_it* message_pool() {
    static class_pool_t* const pool = new class_pool_t(kMessageSize, 4096);  // never deleted
    return pool;
}

}  // namespace

msg_it::msg_it(int32_t type, uint8_t user) : type_(type), ticks_(now_ms()), user_(user) {}

void* msg_it::operator new(size_t size) {
    // The pool takes a 32-bit size, so a larger request fails here instead of being cut short.
    void* p = size <= UINT32_MAX ? message_pool()->alloc(static_cast<uint32_t>(size)) : nullptr;
    if (!p) throw std::bad_alloc();
    return p;
}

void* msg_it::operator new(size_t size, const std::nothrow_t&) noexcept {
    return size <= UINT32_MAX ? message_pool()->alloc(static_cast<uint32_t>(size)) : nullptr;
}

void msg_it::operator delete(void* p, size_t size) {
    message_pool()->free(p, static_cast<uint32_t>(size));
}

void msg_it::release() {
    // Unsigned subtraction survives a tick wrap: created at 0xFFFFFF00 and read at 0x100, the age
    // is 0x200, or 512 ms.
    const uint32_t age = now_ms() - ticks_;
    if (age > 5000) {
        TVN_LOG(WARNING, "msg_it::release the message stay in message queue over 5s, used = "
                             << age << " m_ticks =" << ticks_ << ", now = " << precise_ms()
                             << ", type = " << type_ << ", this = " << static_cast<const void*>(this));
    }
    delete this;
}

bool msg_it::is_expired() {
    // No age can exceed 0xFFFFFFFF, so the default kNoTimeout makes this false at any tick.
    return now_ms() - ticks_ > timeout_;
}

sync_msg_t::sync_msg_t(msg_it* wrapped) : counted_msg_t(msg_type::sync), done_(false), wrapped_(wrapped) {
    add_ref();  // the queue's reference
}

void* sync_msg_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<msg_it*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

void sync_msg_t::release_msg() {
    if (msg_it* m = wrapped_) {
        wrapped_ = nullptr;
        m->release();
    }
    // The wrapped message is released before the sender wakes, and our own release comes last
    // because it may destroy this object and its event.
    done_.set();
    ref_count_t<null_lock>::release();
}

}  // namespace tvn
