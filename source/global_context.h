// The framework's one holder of shared services. It owns three fixed members that live
// from Init to Uninit (the system information, the settings file and the framework clock)
// and 21 shared objects, each in a slot with its own lock and count of users: allocators,
// the time schedule, the task worker, the codec and GPU wrappers, the effects agent and its
// sub-hosts, the message images and the loaders of optional libraries. Users take an object
// with its acquire operation and give it back with the matching release; nobody else makes
// these objects, so each exists at most once per process.
//
// An object is made on its slot's first acquisition; a failure answers null and leaves the
// slot empty, so that a later acquisition tries again (a library installed meanwhile). When
// the last user gives it back, a kept object stays, with a count of 0, for the next one; a
// destroyed one goes (its library unloaded, its sub-host closed) and is made anew next
// time. Uninit destroys every object whatever its count: users give theirs back before the
// framework's last Uninit.
//
// Slots 0 to 3 and the clock keep a holder of one counted interface: the holder's
// reference keeps the object alive; a user reads the interface from it, may take a
// reference of its own, and never releases the holder's.
//
// Locks nest in fixed directions only: slot 4 takes slot 5 and slots 7 to 11 take slot 12
// while holding their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "source/clock.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/task_worker.h"
#include "source/time_schedule.h"

namespace Corvane {

class CConfig;
class CSystemInfo;
class CEzuSubHost;
class CEzuWrapper;
class CGmvShareLoader;
class CLibPngLoader;
class CTurboJpegLoader;
class CWyqWrapper;
// Shared objects whose classes come with the codec and its GPU processing layer, the
// picture resources and the rendering back-ends (see ExternalSlotMakers).
class CKrvRhqWrapper;
class CKrvWrapper;
class CMessageImages;
class CMediaFoundationLoader;
class CD3d9Loader;
class CD3d11Loader;
class CDxgiLoader;

// A heap cell holding one counted interface of a shared object.
template <class I>
class SlotObjectHolder {
public:
    explicit SlotObjectHolder(I* adopted) : m_pObject(adopted) {}
    ~SlotObjectHolder() { Reset(); }
    SlotObjectHolder(const SlotObjectHolder&) = delete;
    SlotObjectHolder& operator=(const SlotObjectHolder&) = delete;

    I* Get() const { return m_pObject; }
    // Gives the reference back.
    void Reset() {
        if (m_pObject != nullptr) m_pObject->Release();
        m_pObject = nullptr;
    }

private:
    I* m_pObject;
};

// The holder of the pooled frame buffer allocator (slot 1); slot 0's has the same form.
using CFrameMemoryBufferAllocatorWrapper = SlotObjectHolder<IMemoryBufferAllocator>;

// A shared object as a slot keeps it: the object and how it is destroyed.
template <class T>
using SharedObject = std::unique_ptr<T, void (*)(T*)>;

// Makes a shared object ready for use (its library loaded, its platform made), or null.
template <class T>
using SharedObjectMaker = SharedObject<T> (*)();

// The deleter of every shared object the framework makes.
template <class T>
void DeleteSharedObject(T* object) {
    delete object;
}

// A maker for objects that are ready once `Ready` (their Load, Init or Open) succeeds; one
// that is not is destroyed again and the slot answers null.
template <class T, bool (T::*Ready)()>
SharedObject<T> MakeReadyObject() {
    auto object = std::make_unique<T>();
    if (!(object.get()->*Ready)()) return SharedObject<T>(nullptr, &DeleteSharedObject<T>);
    return SharedObject<T>(object.release(), &DeleteSharedObject<T>);
}

// The makers of the objects whose classes this framework does not contain; the component
// that brings a class registers its maker at start-up. Until then its slot answers null, as
// for a missing library. Slots 4 and 5 start with the framework's own codec and GPU
// wrappers (krv_wrapper.h), slots 19 and 20 with the Direct3D 11 and DXGI loaders
// (gpu_loaders.h); registering makers replaces those too (BuiltInSlotMakers keeps them).
struct ExternalSlotMakers {
    SharedObjectMaker<CKrvRhqWrapper> krvRhqWrapper = nullptr;  // slot 4
    SharedObjectMaker<CKrvWrapper> krvWrapper = nullptr;        // slot 5
    SharedObjectMaker<CMessageImages> messageImages = nullptr;  // slot 13
    SharedObjectMaker<CMediaFoundationLoader> mediaFoundationLoader = nullptr;  // slot 17
    SharedObjectMaker<CD3d9Loader> d3d9Loader = nullptr;                        // slot 18
    SharedObjectMaker<CD3d11Loader> d3d11Loader = nullptr;                      // slot 19
    SharedObjectMaker<CDxgiLoader> dxgiLoader = nullptr;                        // slot 20
};

// What every slot shares: its lock, its users, and the end of its object.
class CSharedSlotBase {
public:
    explicit CSharedSlotBase(bool keptAtZero) : m_keptAtZero(keptAtZero) {}
    virtual ~CSharedSlotBase() = default;
    CSharedSlotBase(const CSharedSlotBase&) = delete;
    CSharedSlotBase& operator=(const CSharedSlotBase&) = delete;

    uint32_t GetUsers();
    // Users 0, the object destroyed.
    virtual void Clear() = 0;

protected:
    CCriticalSection m_lock{0};
    uint32_t m_users = 0;
    const bool m_keptAtZero;
};

template <class T>
class CSharedSlot final : public CSharedSlotBase {
public:
    CSharedSlot(bool keptAtZero, SharedObjectMaker<T> make) : CSharedSlotBase(keptAtZero), m_make(make) {}

    // The object, made on first use, with one more user; null when it cannot be made.
    T* Acquire() {
        CAutoLock hold(&m_lock);
        if (!m_object) {
            if (m_make == nullptr) return nullptr;
            m_object = m_make();
            if (!m_object) return nullptr;
        }
        ++m_users;
        return m_object.get();
    }
    // One user less; anything but the held object, or a count already at 0, changes
    // nothing.
    void Release(T* object) {
        CAutoLock hold(&m_lock);
        if (!m_object || object != m_object.get() || m_users == 0) return;
        if (--m_users == 0 && !m_keptAtZero) m_object.reset();
    }
    void Clear() override {
        CAutoLock hold(&m_lock);
        m_users = 0;
        m_object.reset();
    }
    void SetMaker(SharedObjectMaker<T> make) {
        CAutoLock hold(&m_lock);
        m_make = make;
    }

private:
    SharedObjectMaker<T> m_make;
    SharedObject<T> m_object{nullptr, nullptr};
};

class CGlobalContext {
public:
    static constexpr uint32_t kSlotCount = 21;

    // The process's one context; any thread, any time, also before Init.
    static CGlobalContext& Instance();

    // Starts the system information (reading the processor's name and gathering the
    // display adapters on a thread), loads the settings file and makes the clock. False,
    // with everything undone, when a step fails. Called by the content factory's first Init.
    bool Init();
    // Ends the three members, then destroys every slot's object whatever its users.
    void Uninit();

    // The fixed members between Init and Uninit, null otherwise. Only Init and Uninit
    // change them, under the content factory's lock; readers read them without a lock.
    CSystemInfo* GetSystemInfo() const { return m_systemInfo.get(); }
    CConfig* GetConfig() const { return m_config.get(); }
    SlotObjectHolder<IClock>* GetClock() const { return m_clock.get(); }

    // The face detector nodes that are running detection, zero at start; only those nodes
    // change it, atomically.
    std::atomic<int32_t>& FaceDetectorCount() { return m_faceDetectors; }

    // Slot 0, kept: a plain allocator of 64-byte aligned buffers.
    SlotObjectHolder<IMemoryBufferAllocator>* AcquireMemoryBufferAllocator();
    void ReleaseMemoryBufferAllocator(SlotObjectHolder<IMemoryBufferAllocator>* holder);
    // Slot 1, kept: the pooled allocator of the frames' pixel memory.
    CFrameMemoryBufferAllocatorWrapper* AcquireFrameBufferAllocator();
    void ReleaseFrameBufferAllocator(CFrameMemoryBufferAllocatorWrapper* holder);
    // Slot 2, kept.
    SlotObjectHolder<ITimeSchedule>* AcquireTimeSchedule();
    void ReleaseTimeSchedule(SlotObjectHolder<ITimeSchedule>* holder);
    // Slot 3, kept.
    SlotObjectHolder<ITaskWorker>* AcquireTaskWorker();
    void ReleaseTaskWorker(SlotObjectHolder<ITaskWorker>* holder);
    // Slot 4, kept; slot 5, destroyed at zero.
    CKrvRhqWrapper* AcquireKrvRhqWrapper();
    void ReleaseKrvRhqWrapper(CKrvRhqWrapper* wrapper);
    CKrvWrapper* AcquireKrvWrapper();
    void ReleaseKrvWrapper(CKrvWrapper* wrapper);
    // Slot 6, destroyed at zero: the codec loader plug-in.
    CWyqWrapper* AcquireWyqWrapper();
    void ReleaseWyqWrapper(CWyqWrapper* wrapper);
    // Slots 7 to 11: the effects agent's sub-hosts by role, all kept but the face-detect one.
    CEzuSubHost* AcquireEzuFilterHost();
    void ReleaseEzuFilterHost(CEzuSubHost* host);
    CEzuSubHost* AcquireEzuBgrHost();
    void ReleaseEzuBgrHost(CEzuSubHost* host);
    CEzuSubHost* AcquireEzuFdHost();
    void ReleaseEzuFdHost(CEzuSubHost* host);
    CEzuSubHost* AcquireEzuPlayerHost();
    void ReleaseEzuPlayerHost(CEzuSubHost* host);
    CEzuSubHost* AcquireEzuHost3();
    void ReleaseEzuHost3(CEzuSubHost* host);
    // Slot 12, kept: the effects agent plug-in.
    CEzuWrapper* AcquireEzuWrapper();
    void ReleaseEzuWrapper(CEzuWrapper* wrapper);
    // Slot 13, kept.
    CMessageImages* AcquireMessageImages();
    void ReleaseMessageImages(CMessageImages* images);
    // Slots 14 to 16, destroyed at zero: the capture/share plug-in, the JPEG and PNG
    // libraries.
    CGmvShareLoader* AcquireGmvShareLoader();
    void ReleaseGmvShareLoader(CGmvShareLoader* loader);
    CTurboJpegLoader* AcquireTurboJpegLoader();
    void ReleaseTurboJpegLoader(CTurboJpegLoader* loader);
    CLibPngLoader* AcquireLibPngLoader();
    void ReleaseLibPngLoader(CLibPngLoader* loader);
    // Slots 17 to 20, kept.
    CMediaFoundationLoader* AcquireMediaFoundationLoader();
    void ReleaseMediaFoundationLoader(CMediaFoundationLoader* loader);
    CD3d9Loader* AcquireD3d9Loader();
    void ReleaseD3d9Loader(CD3d9Loader* loader);
    CD3d11Loader* AcquireD3d11Loader();
    void ReleaseD3d11Loader(CD3d11Loader* loader);
    CDxgiLoader* AcquireDxgiLoader();
    void ReleaseDxgiLoader(CDxgiLoader* loader);

    // Registers the makers of the external classes (null ones leave their slot answering
    // null). Objects already made stay until their slot lets them go.
    void SetExternalSlotMakers(const ExternalSlotMakers& makers);
    // The makers the slots start with: a component that adds its own starts from these.
    static ExternalSlotMakers BuiltInSlotMakers();

    // The users a slot counts now (0 to kSlotCount - 1); 0 for any other number.
    uint32_t GetSlotUsers(uint32_t slot);

private:
    CGlobalContext();
    ~CGlobalContext() = delete;  // lives for the rest of the process
    CGlobalContext(const CGlobalContext&) = delete;
    CGlobalContext& operator=(const CGlobalContext&) = delete;

    struct Slots;

    std::unique_ptr<CSystemInfo> m_systemInfo;
    std::unique_ptr<CConfig> m_config;
    std::unique_ptr<SlotObjectHolder<IClock>> m_clock;
    std::atomic<int32_t> m_faceDetectors{0};
    std::unique_ptr<Slots> m_slots;
};

// A shared service held for a scope: acquired from the context on construction and given
// back on destruction, so that every return path gives it back. Get() is the service's
// interface, or null when it could not be had; a user that keeps it takes a reference of
// its own.
template <class I, SlotObjectHolder<I>* (CGlobalContext::*Acquire)(),
          void (CGlobalContext::*Release)(SlotObjectHolder<I>*)>
class CSharedServiceGuard {
public:
    CSharedServiceGuard() : m_pHolder((CGlobalContext::Instance().*Acquire)()) {}
    ~CSharedServiceGuard() {
        if (m_pHolder != nullptr) (CGlobalContext::Instance().*Release)(m_pHolder);
    }
    CSharedServiceGuard(const CSharedServiceGuard&) = delete;
    CSharedServiceGuard& operator=(const CSharedServiceGuard&) = delete;

    I* Get() const { return m_pHolder != nullptr ? m_pHolder->Get() : nullptr; }

private:
    SlotObjectHolder<I>* m_pHolder;
};

using CFrameBufferAllocatorGuard =
    CSharedServiceGuard<IMemoryBufferAllocator, &CGlobalContext::AcquireFrameBufferAllocator,
                        &CGlobalContext::ReleaseFrameBufferAllocator>;
using CMemoryBufferAllocatorGuard =
    CSharedServiceGuard<IMemoryBufferAllocator, &CGlobalContext::AcquireMemoryBufferAllocator,
                        &CGlobalContext::ReleaseMemoryBufferAllocator>;
using CTimeScheduleGuard = CSharedServiceGuard<ITimeSchedule, &CGlobalContext::AcquireTimeSchedule,
                                               &CGlobalContext::ReleaseTimeSchedule>;

// The clock is a fixed member: nothing to give back.
class CClockGuard {
public:
    CClockGuard() : m_pHolder(CGlobalContext::Instance().GetClock()) {}
    IClock* Get() const { return m_pHolder != nullptr ? m_pHolder->Get() : nullptr; }

private:
    SlotObjectHolder<IClock>* m_pHolder;
};

}  // namespace Corvane
