#include "source/tvn_unknown.h"

#include "source/interface_ids.h"

namespace Corvane {

namespace {

std::atomic<int32_t> g_liveObjects{0};

// The answer of both bases: ITvnUnknown is the object's identity, every other id unknown.
int32_t AnswerIdentity(const TVNGUID& iid, ITvnUnknown* identity, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_ITvnUnknown)) return CTvnUnknown::CopyOut(identity, out);
    *out = nullptr;
    return CORVANE_E_NOINTERFACE;
}

uint32_t AddReference(std::atomic<int32_t>& count) {
    return static_cast<uint32_t>(count.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Drops one reference; true when it was the last, and the count then stays at 1 for the
// final release, so that references taken and given back during it end at 1 again.
bool DropLastReference(std::atomic<int32_t>& count, uint32_t* left) {
    const int32_t before = count.fetch_sub(1, std::memory_order_acq_rel);
    *left = static_cast<uint32_t>(before - 1);
    if (before != 1) return false;
    count.store(1, std::memory_order_relaxed);
    return true;
}

}  // namespace

int32_t GetLiveObjectCount() {
    return g_liveObjects.load(std::memory_order_relaxed);
}

// --- CTvnUnknown --------------------------------------------------------------------------

CTvnUnknown::CTvnUnknown() {
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
}

CTvnUnknown::~CTvnUnknown() {
    g_liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

int32_t CTvnUnknown::QueryInterface(const TVNGUID& iid, void** out) {
    return AnswerIdentity(iid, static_cast<ITvnUnknown*>(this), out);
}

uint32_t CTvnUnknown::AddRef() {
    return AddReference(m_refCount);
}

uint32_t CTvnUnknown::Release() {
    uint32_t left = 0;
    if (!DropLastReference(m_refCount, &left)) return left;
    OnFinalRelease();
    delete this;
    return 0;
}

// --- CTvnUnknown2 -------------------------------------------------------------------------

CTvnUnknown2::CTvnUnknown2(ITvnUnknown* owner) : m_pOwner(owner != nullptr ? owner : &m_identity) {
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
}

CTvnUnknown2::~CTvnUnknown2() {
    g_liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

int32_t CTvnUnknown2::NonDelegatingQueryInterface(const TVNGUID& iid, void** out) {
    return AnswerIdentity(iid, &m_identity, out);
}

uint32_t CTvnUnknown2::NonDelegatingAddRef() {
    return AddReference(m_refCount);
}

uint32_t CTvnUnknown2::NonDelegatingRelease() {
    uint32_t left = 0;
    if (!DropLastReference(m_refCount, &left)) return left;
    OnFinalRelease();
    delete this;
    return 0;
}

}  // namespace Corvane
