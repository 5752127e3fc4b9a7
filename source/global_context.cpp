/*
 * Builds the 21 shared-object slots and connects each one to the function that makes its object
 * and to the public acquire and release pair that reaches it. An acquisition goes from the
 * macro-made method to its slot, which runs its maker under its own lock only while it holds no
 * object, then counts the user. The makers report every failure as an empty pointer, which leaves
 * the slot empty for a later try. Init and Uninit handle the system information, settings and
 * clock apart from the slots, and Uninit also empties every slot. Makers can be replaced at run
 * time, which affects only objects made afterwards.
 */
#include "source/global_context.h"

#include "source/config.h"
#include "source/dynamic_loaders.h"
#include "source/ezu_sub_host.h"
#include "source/frame_attributes.h"
#include "source/gpu_loaders.h"
#include "source/krv_wrapper.h"
#include "source/message_images.h"
#include "source/systeminfo.h"

namespace Corvane {

namespace {

constexpr bool kKept = true;
constexpr bool kDestroyed = false;
constexpr const char* kFrameAllocatorName = "CFrameMemoryBufferAllocatorWrapper::m_pFrameMemoryBufferAllocator";

// Ownership passes from the default deleter to the function pointer that a slot stores with its
// object. Nothing between release and the new owner can throw, so the object is not lost.
template <class T>
SharedObject<T> Share(std::unique_ptr<T> object) {
    return SharedObject<T>(object.release(), &DeleteSharedObject<T>);
}

// A unique_ptr whose deleter is a function pointer has no default constructor, so even an empty
// result must name its deleter.
template <class T>
SharedObject<T> None() {
    return SharedObject<T>(nullptr, &DeleteSharedObject<T>);
}

// A holder of the interface that `create` hands out with one reference.
template <class I, class Create>
SharedObject<SlotObjectHolder<I>> MakeHolder(Create create) {
    I* object = nullptr;
    // Success needs both a true result and an object, so a holder made here is never empty.
    if (!create(&object) || object == nullptr) return None<SlotObjectHolder<I>>();
    // The holder adopts the reference without adding one, and its destructor gives back exactly
    // that one.
    return Share(std::make_unique<SlotObjectHolder<I>>(object));
}

SharedObject<SlotObjectHolder<IMemoryBufferAllocator>> MakePlainAllocator() {
    return MakeHolder<IMemoryBufferAllocator>(&CreatePlainFrameAllocator);
}

SharedObject<CFrameMemoryBufferAllocatorWrapper> MakeFrameAllocator() {
    return MakeHolder<IMemoryBufferAllocator>(
        [](IMemoryBufferAllocator** out) { return CreateRecyclableFrameAllocator(kFrameAllocatorName, out); });
}

SharedObject<SlotObjectHolder<ITimeSchedule>> MakeTimeSchedule() {
    // MakeHolder tests its result for truth, so the status code is compared here instead of being
    // passed on as it is.
    return MakeHolder<ITimeSchedule>([](ITimeSchedule** out) { return CreateTimeSchedule(out) == CORVANE_OK; });
}

SharedObject<SlotObjectHolder<ITaskWorker>> MakeTaskWorker() {
    return MakeHolder<ITaskWorker>([](ITaskWorker** out) { return CreateTaskWorker(out) == CORVANE_OK; });
}

template <class Loader>
constexpr SharedObjectMaker<Loader> MakeLoaded = &MakeReadyObject<Loader, &Loader::Load>;

// A sub-host that does not open is closed again as it goes.
template <bool (CEzuSubHost::*Open)()>
constexpr SharedObjectMaker<CEzuSubHost> MakeSubHost = &MakeReadyObject<CEzuSubHost, Open>;

}  // namespace

// The count may be out of date once the lock is released. The call also waits while a maker runs,
// because Acquire holds the same lock during the making.
uint32_t CSharedSlotBase::GetUsers() {
    CAutoLock hold(&m_lock);
    return m_users;
}

// The Media Foundation and Direct3D 9 makers stay null here, so those two slots answer null until
// makers are registered.
ExternalSlotMakers CGlobalContext::BuiltInSlotMakers() {
    ExternalSlotMakers makers;
    makers.krvRhqWrapper = &CKrvRhqWrapper::Make;
    makers.krvWrapper = &CKrvWrapper::Make;
    makers.d3d11Loader = &CD3d11Loader::Make;
    makers.dxgiLoader = &CDxgiLoader::Make;
    makers.messageImages = &MakeReadyObject<CMessageImages, &CMessageImages::Load>;
    return makers;
}

// The slots in their numbered order.
struct CGlobalContext::Slots {
    CSharedSlot<SlotObjectHolder<IMemoryBufferAllocator>> memoryBufferAllocator{kKept, &MakePlainAllocator};
    CSharedSlot<CFrameMemoryBufferAllocatorWrapper> frameBufferAllocator{kKept, &MakeFrameAllocator};
    CSharedSlot<SlotObjectHolder<ITimeSchedule>> timeSchedule{kKept, &MakeTimeSchedule};
    CSharedSlot<SlotObjectHolder<ITaskWorker>> taskWorker{kKept, &MakeTaskWorker};
    CSharedSlot<CKrvRhqWrapper> krvRhqWrapper{kKept, BuiltInSlotMakers().krvRhqWrapper};
    // With two users, the first release lowers the count from 2 to 1 and the second to 0, which
    // destroys the object; the next acquisition runs the maker again. A kept slot would hold on to
    // its object at 0.
    CSharedSlot<CKrvWrapper> krvWrapper{kDestroyed, BuiltInSlotMakers().krvWrapper};
    CSharedSlot<CWyqWrapper> wyqWrapper{kDestroyed, MakeLoaded<CWyqWrapper>};
    // Slots 7 to 9 use the same maker, yet each holds a sub-host of its own with a separate count.
    CSharedSlot<CEzuSubHost> ezuFilterHost{kKept, MakeSubHost<&CEzuSubHost::OpenVideoHost>};
    CSharedSlot<CEzuSubHost> ezuBgrHost{kKept, MakeSubHost<&CEzuSubHost::OpenVideoHost>};
    CSharedSlot<CEzuSubHost> ezuFdHost{kDestroyed, MakeSubHost<&CEzuSubHost::OpenVideoHost>};
    CSharedSlot<CEzuSubHost> ezuPlayerHost{kKept, MakeSubHost<&CEzuSubHost::OpenPlayerHost>};
    CSharedSlot<CEzuSubHost> ezuHost3{kKept, MakeSubHost<&CEzuSubHost::OpenType3Host>};
    CSharedSlot<CEzuWrapper> ezuWrapper{kKept, MakeLoaded<CEzuWrapper>};
    CSharedSlot<CMessageImages> messageImages{kKept, BuiltInSlotMakers().messageImages};
    CSharedSlot<CGmvShareLoader> gmvShareLoader{kDestroyed, MakeLoaded<CGmvShareLoader>};
    CSharedSlot<CTurboJpegLoader> turboJpegLoader{kDestroyed, MakeLoaded<CTurboJpegLoader>};
    CSharedSlot<CLibPngLoader> libPngLoader{kDestroyed, MakeLoaded<CLibPngLoader>};
    CSharedSlot<CMediaFoundationLoader> mediaFoundationLoader{kKept, BuiltInSlotMakers().mediaFoundationLoader};
    CSharedSlot<CD3d9Loader> d3d9Loader{kKept, BuiltInSlotMakers().d3d9Loader};
    CSharedSlot<CD3d11Loader> d3d11Loader{kKept, BuiltInSlotMakers().d3d11Loader};
    CSharedSlot<CDxgiLoader> dxgiLoader{kKept, BuiltInSlotMakers().dxgiLoader};

    // The position here is the slot number that GetSlotUsers takes and the order in which Uninit
    // clears. A forgotten entry still compiles and leaves a null pointer at the end, which Uninit
    // would call through.
    CSharedSlotBase* const all[kSlotCount] = {
        &memoryBufferAllocator, &frameBufferAllocator, &timeSchedule, &taskWorker, &krvRhqWrapper,
        &krvWrapper, &wyqWrapper, &ezuFilterHost, &ezuBgrHost, &ezuFdHost, &ezuPlayerHost,
        &ezuHost3, &ezuWrapper, &messageImages, &gmvShareLoader, &turboJpegLoader, &libPngLoader,
        &mediaFoundationLoader, &d3d9Loader, &d3d11Loader, &dxgiLoader,
    };
};

CGlobalContext& CGlobalContext::Instance() {
    // Never destroyed: shared objects and their users may still reach it while the
    // process ends.
    static CGlobalContext* const context = new CGlobalContext();  // never deleted
    return *context;
}

// Makes the slots but none of their objects, which is why acquiring works before Init.
CGlobalContext::CGlobalContext() : m_slots(std::make_unique<Slots>()) {}

bool CGlobalContext::Init() {
    m_systemInfo = std::make_unique<CSystemInfo>();
    if (!m_systemInfo->Start()) {
        // Uninit copes with a partial start because it skips or resets members that are still
        // null. Stop therefore also runs after a Start that failed, and the slots are emptied as
        // well.
        Uninit();
        return false;
    }
    m_config = std::make_unique<CConfig>();
    m_config->Load();
    IClock* clock = nullptr;
    if (CreateClock(&clock) != CORVANE_OK) {
        Uninit();
        return false;
    }
    // Takes over the one reference from CreateClock; resetting the member releases it.
    m_clock = std::make_unique<SlotObjectHolder<IClock>>(clock);
    return true;
}

void CGlobalContext::Uninit() {
    // The fixed members go before the slots, so an object destroyed in the loop below already gets
    // null from GetSystemInfo, GetConfig and GetClock.
    if (m_systemInfo) m_systemInfo->Stop();
    m_systemInfo.reset();
    m_config.reset();
    m_clock.reset();
    // In slot order: a sub-host gives the effects agent back before the agent goes.
    for (CSharedSlotBase* slot : m_slots->all)
        slot->Clear();
}

// All seven makers are replaced at once, so a fresh struct with only d3d9Loader set would clear
// the other six, including the built-in ones. A slot that already holds an object goes on handing
// it out even when its maker becomes null.
void CGlobalContext::SetExternalSlotMakers(const ExternalSlotMakers& makers) {
    m_slots->krvRhqWrapper.SetMaker(makers.krvRhqWrapper);
    m_slots->krvWrapper.SetMaker(makers.krvWrapper);
    m_slots->messageImages.SetMaker(makers.messageImages);
    m_slots->mediaFoundationLoader.SetMaker(makers.mediaFoundationLoader);
    m_slots->d3d9Loader.SetMaker(makers.d3d9Loader);
    m_slots->d3d11Loader.SetMaker(makers.d3d11Loader);
    m_slots->dxgiLoader.SetMaker(makers.dxgiLoader);
}

uint32_t CGlobalContext::GetSlotUsers(uint32_t slot) {
    // Slot 20 is the last valid index; 21 would read past the array and answers 0 instead.
    return slot < kSlotCount ? m_slots->all[slot]->GetUsers() : 0;
}

// --- the acquire and release pairs ----------------------------------------------------------

#define CORVANE_SHARED_SLOT(Name, Type, member)              \
    Type* CGlobalContext::Acquire##Name() {                 \
        return m_slots->member.Acquire();                   \
    }                                                       \
    void CGlobalContext::Release##Name(Type* object) {      \
        m_slots->member.Release(object);                    \
    }

// Each line defines one pair; this one gives AcquireMemoryBufferAllocator and
// ReleaseMemoryBufferAllocator, both bound to the same slot. The five sub-host pairs share one
// type, so the compiler accepts a host given to the wrong release. That slot ignores the foreign
// pointer, and the count of the right slot stays one too high.
CORVANE_SHARED_SLOT(MemoryBufferAllocator, SlotObjectHolder<IMemoryBufferAllocator>, memoryBufferAllocator)
CORVANE_SHARED_SLOT(FrameBufferAllocator, CFrameMemoryBufferAllocatorWrapper, frameBufferAllocator)
CORVANE_SHARED_SLOT(TimeSchedule, SlotObjectHolder<ITimeSchedule>, timeSchedule)
CORVANE_SHARED_SLOT(TaskWorker, SlotObjectHolder<ITaskWorker>, taskWorker)
CORVANE_SHARED_SLOT(KrvRhqWrapper, CKrvRhqWrapper, krvRhqWrapper)
CORVANE_SHARED_SLOT(KrvWrapper, CKrvWrapper, krvWrapper)
CORVANE_SHARED_SLOT(WyqWrapper, CWyqWrapper, wyqWrapper)
CORVANE_SHARED_SLOT(EzuFilterHost, CEzuSubHost, ezuFilterHost)
CORVANE_SHARED_SLOT(EzuBgrHost, CEzuSubHost, ezuBgrHost)
CORVANE_SHARED_SLOT(EzuFdHost, CEzuSubHost, ezuFdHost)
CORVANE_SHARED_SLOT(EzuPlayerHost, CEzuSubHost, ezuPlayerHost)
CORVANE_SHARED_SLOT(EzuHost3, CEzuSubHost, ezuHost3)
CORVANE_SHARED_SLOT(EzuWrapper, CEzuWrapper, ezuWrapper)
CORVANE_SHARED_SLOT(MessageImages, CMessageImages, messageImages)
CORVANE_SHARED_SLOT(GmvShareLoader, CGmvShareLoader, gmvShareLoader)
CORVANE_SHARED_SLOT(TurboJpegLoader, CTurboJpegLoader, turboJpegLoader)
CORVANE_SHARED_SLOT(LibPngLoader, CLibPngLoader, libPngLoader)
CORVANE_SHARED_SLOT(MediaFoundationLoader, CMediaFoundationLoader, mediaFoundationLoader)
CORVANE_SHARED_SLOT(D3d9Loader, CD3d9Loader, d3d9Loader)
CORVANE_SHARED_SLOT(D3d11Loader, CD3d11Loader, d3d11Loader)
CORVANE_SHARED_SLOT(DxgiLoader, CDxgiLoader, dxgiLoader)

#undef CORVANE_SHARED_SLOT

}  // namespace Corvane
