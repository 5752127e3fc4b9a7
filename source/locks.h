// The framework's locks: a critical section with its scoped lock, a condition variable that
// uses the kernel's where the system offers them and a two-event substitute where it does
// not, and a manual-reset event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "os/sync.h"
#include "source/os_helpers.h"

namespace Corvane {

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;

// A lock the owning thread may enter again. Entering spins up to `spinCount` tries before
// it blocks (nodes pass 0; pools, whose lock is held only for a few instructions, more).
class CCriticalSection {
public:
    explicit CCriticalSection(uint32_t spinCount = 0) : m_spinCount(spinCount) {}
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock();
    void Unlock() { m_mutex.unlock(); }

private:
    friend class CConditionVariable;
    std::recursive_mutex m_mutex;
    uint32_t m_spinCount;
};

// Enters a critical section for its own lifetime, so every return path leaves it.
class CAutoLock {
public:
    explicit CAutoLock(CCriticalSection* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCriticalSection* m_lock;
};

class ILockable {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~ILockable() = default;
};

// The classic two-event condition variable: an auto-reset event releases one waiter, a
// manual-reset event releases all of them and is reset by the last waiter to leave. Wakes
// are sent only while someone waits, so a wake without waiters is lost; callers re-test
// their condition in a loop around the wait.
class CEventConditionVariable {
public:
    CEventConditionVariable();

    // Unlocks `lock`, waits for a wake or the time limit, locks it again. False on time-out
    // or failure.
    bool Wait(ILockable& lock, uint32_t milliseconds);
    void Wake();
    void WakeAll();

private:
    os::auto_event m_wakeOne;
    os::manual_event m_wakeAll;
    CCriticalSection m_lock;
    uint32_t m_waiters = 0;
};

class CConditionVariable {
public:
    // The kernel's condition variable when `api` offers it, else the two-event substitute.
    explicit CConditionVariable(const OsApiTable& api = GetOsApiTable());
    CConditionVariable(const CConditionVariable&) = delete;
    CConditionVariable& operator=(const CConditionVariable&) = delete;

    // Called with `lock` entered once; returns with it entered again. False on time-out
    // (kWaitInfinite waits without limit); a true return may still be spurious.
    bool SleepCS(CCriticalSection& lock, uint32_t milliseconds);
    bool SleepCS(CCriticalSection& lock) { return SleepCS(lock, kWaitInfinite); }
    void Wake();
    void WakeAll();

    bool UsesKernel() const { return m_useKernel != 0; }

private:
    uint32_t m_useKernel;
    std::condition_variable_any m_kernel;
    std::unique_ptr<CEventConditionVariable> m_substitute;
};

// A manual-reset event without a reset: once set, every wait passes for the rest of its
// life. Its signal is an os/sync event descriptor.
class CEvent {
public:
    CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    // True when set within `milliseconds` (0 tests and returns at once).
    bool Wait(uint32_t milliseconds);
    bool Wait() { return Wait(kWaitInfinite); }

private:
    os::manual_event m_event{false};
};

}  // namespace Corvane
