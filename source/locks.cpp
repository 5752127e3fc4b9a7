/*
 * Blocks and wakes threads through a spinning recursive lock, a condition variable and an event.
 * The condition variable chooses its way of waiting at construction and keeps it: the standard
 * library's, or two events with a count of waiters. Either way the caller's lock is left for the
 * wait and entered again before the call returns.
 */
#include "source/locks.h"

#include <chrono>
#include <climits>

namespace Corvane {

namespace {

// os/sync's time limit: negative waits without one.
int WaitLimit(uint32_t milliseconds) {
    // Tested first, because 0xFFFFFFFF is above INT_MAX and would otherwise become a finite limit
    // of 2147483647 ms, about 24.8 days.
    if (milliseconds == kWaitInfinite) return -1;
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

// The lock a caller of SleepCS holds, as the substitute sees it.
class CLock final : public ILockable {
public:
    explicit CLock(CCriticalSection& lock) : m_lock(lock) {}
    void Lock() override { m_lock.Lock(); }
    void Unlock() override { m_lock.Unlock(); }

private:
    CCriticalSection& m_lock;
};

}  // namespace

void CCriticalSection::Lock() {
    // With a spin count of 0 the loop is skipped and the thread goes straight to the blocking
    // lock.
    for (uint32_t i = 0; i < m_spinCount; ++i) {
        if (m_mutex.try_lock()) return;
    }
    m_mutex.lock();
}

// --- CEventConditionVariable --------------------------------------------------------------

CEventConditionVariable::CEventConditionVariable() : m_wakeOne(false), m_wakeAll(false) {}

bool CEventConditionVariable::Wait(ILockable& lock, uint32_t milliseconds) {
    {
        CAutoLock hold(&m_lock);
        // Counted before the caller's lock is left, so a thread that then enters it, changes the
        // condition and calls Wake finds a waiter and sets the event, even if the wait has not
        // begun.
        ++m_waiters;
    }
    lock.Unlock();
    os::waitable* const events[] = {&m_wakeOne, &m_wakeAll};
    // The result is the index in events: 0 for m_wakeOne, 1 for m_wakeAll, negative when neither
    // was signalled.
    const int woken = os::wait_any(events, WaitLimit(milliseconds));
    {
        CAutoLock hold(&m_lock);
        const bool last = m_waiters == 1;
        --m_waiters;
        if (woken == 1 && last) m_wakeAll.reset();
    }
    // m_lock is already left here. A thread may call Wake while holding the caller's lock, so
    // waiting for that lock with m_lock held could deadlock.
    lock.Lock();
    return woken >= 0;
}

void CEventConditionVariable::Wake() {
    CAutoLock hold(&m_lock);
    if (m_waiters > 0) m_wakeOne.set();
}

void CEventConditionVariable::WakeAll() {
    CAutoLock hold(&m_lock);
    if (m_waiters > 0) m_wakeAll.set();
}

// --- CConditionVariable -------------------------------------------------------------------

CConditionVariable::CConditionVariable(const OsApiTable& api) : m_useKernel(api.conditionVariables ? 1 : 0) {
    // Made exactly when the kernel's is not used, which is why the other methods use the pointer
    // without a null test.
    if (!m_useKernel) m_substitute = std::make_unique<CEventConditionVariable>();
}

bool CConditionVariable::SleepCS(CCriticalSection& lock, uint32_t milliseconds) {
    if (!m_useKernel) {
        CLock lockable(lock);
        return m_substitute->Wait(lockable, milliseconds);
    }
    if (milliseconds == kWaitInfinite) {
        // wait unlocks the recursive mutex once. Entered twice, it would stay held during the
        // sleep and keep out a waker that needs it.
        m_kernel.wait(lock.m_mutex);
        return true;
    }
    return m_kernel.wait_for(lock.m_mutex, std::chrono::milliseconds(milliseconds)) ==
           std::cv_status::no_timeout;
}

void CConditionVariable::Wake() {
    if (m_useKernel) {
        m_kernel.notify_one();
    } else {
        m_substitute->Wake();
    }
}

void CConditionVariable::WakeAll() {
    if (m_useKernel) {
        m_kernel.notify_all();
    } else {
        m_substitute->WakeAll();
    }
}

// --- CEvent -------------------------------------------------------------------------------

void CEvent::Set() {
    m_event.set();
}

bool CEvent::Wait(uint32_t milliseconds) {
    return m_event.wait(WaitLimit(milliseconds)) == os::wait_result::signalled;
}

}  // namespace Corvane
