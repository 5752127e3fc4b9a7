/*
 * Keeps a locked list of counted inputs and runs the calls of both tees over it. Connecting starts
 * an input's guard before the input joins the list, delivery walks the list, and disconnecting
 * stops the guard and drops the reference. The list code is one template; the tees add interface
 * lookup, delivery and, for video, the merging of the inputs' answers about GPU frames.
 */
#include "source/video_tee.h"

#include <algorithm>

namespace Corvane {

// --- CTeeSinks -----------------------------------------------------------------------------------

template <class Family>
CTeeSinks<Family>::~CTeeSinks() {
    CAutoLock hold(&m_lock);
    for (Input* sink : m_sinks) {
        CTvnPtr<typename Family::Guard> guard;
        if (guard.Query(sink, Family::kGuardId) == CORVANE_OK) guard->Stop();
        // The guard pointer came from the input itself, so it is let go before the list's own
        // reference.
        guard.Reset();
        sink->Release();
    }
    m_sinks.clear();
}

template <class Family>
int32_t CTeeSinks<Family>::ConnectSink(Input* sink) {
    if (sink == nullptr) return CORVANE_OK;
    CAutoLock hold(&m_lock);
    // Refusing a duplicate keeps each frame to one delivery per input, and each guard start to one
    // stop.
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) != m_sinks.end()) return CORVANE_FALSE;
    CTvnPtr<typename Family::Guard> guard;
    if (guard.Query(sink, Family::kGuardId) == CORVANE_OK) {
        const int32_t started = guard->Start();
        if (started != CORVANE_OK) return started;
    }
    // The reference is taken only after the guard has started, so a refusal leaves nothing to
    // undo.
    sink->AddRef();
    m_sinks.push_back(sink);
    return CORVANE_OK;
}

template <class Family>
int32_t CTeeSinks<Family>::DisconnectSink(Input* sink) {
    // Null needs no check of its own: ConnectSink does not add it, so the search ends in the
    // not-found case.
    CAutoLock hold(&m_lock);
    const auto found = std::find(m_sinks.begin(), m_sinks.end(), sink);
    if (found == m_sinks.end()) return CORVANE_OK;
    CTvnPtr<typename Family::Guard> guard;
    if (guard.Query(sink, Family::kGuardId) == CORVANE_OK) guard->Stop();
    guard.Reset();
    // Erased before the release, so the list does not hold a pointer whose reference is already
    // given back.
    m_sinks.erase(found);
    sink->Release();
    return CORVANE_OK;
}

template <class Family>
int32_t CTeeSinks<Family>::GetConnectedSink(uint32_t index, Input** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    // Lookup and AddRef share this lock; otherwise a disconnect on another thread could release
    // the input between the two.
    CAutoLock hold(&m_lock);
    if (index >= m_sinks.size()) return CORVANE_FALSE;
    *out = m_sinks[index];
    (*out)->AddRef();
    return CORVANE_OK;
}

template <class Family>
int32_t CTeeSinks<Family>::IsSinkConnected(Input* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return std::find(m_sinks.begin(), m_sinks.end(), sink) != m_sinks.end() ? CORVANE_OK : CORVANE_FALSE;
}

template <class Family>
int32_t CTeeSinks<Family>::QuerySinkHint(uint32_t hint[2]) {
    CAutoLock hold(&m_lock);
    hint[0] = 0xFFFFFFFF;
    hint[1] = 0xFFFFFFFF;
    for (Input* sink : m_sinks) {
        CTvnPtr<typename Family::Query> query;
        if (query.Query(sink, Family::kQueryId) != CORVANE_OK) continue;
        uint32_t theirs[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        if (query->QueryInputHint(theirs) < 0) continue;
        // Inputs answering {640, 0} and {320, 180} give {320, 180}: the 0 is replaced by
        // 0xFFFFFFFF and so loses every comparison.
        for (int word = 0; word < 2; ++word)
            hint[word] = std::min(hint[word], theirs[word] == 0 ? 0xFFFFFFFF : theirs[word]);
    }
    return CORVANE_OK;
}

// The member definitions are in this source file, so each family in use needs its instantiation
// here.
template class CTeeSinks<VideoPinFamily>;
template class CTeeSinks<ASPinFamily>;

// --- CVideoTee -----------------------------------------------------------------------------------

int32_t CVideoTee::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInputQuery)) return CopyOut(static_cast<IVideoInputQuery*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoTeeOutput)) return CopyOut(static_cast<IVideoTeeOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CVideoTee::Deliver(IContainer* frame) {
    ForEachSink([frame](IVideoInput* sink) { sink->Deliver(frame); });
    return CORVANE_OK;
}

int32_t CVideoTee::QueryAccelSupport(uint32_t* mode, uint32_t device[2]) {
    CAutoLock hold(&m_lock);
    if (m_sinks.empty()) {
        *mode = 1;
        return CORVANE_OK;
    }
    // Inputs ahead of the first one with the interface do not count. From there on, an input
    // without it turns the mode to 0.
    size_t first = 0;
    CTvnPtr<IVideoAccelInput> accel;
    while (first < m_sinks.size() && accel.Query(m_sinks[first], IID_IVideoAccelInput) != CORVANE_OK)
        ++first;
    if (!accel) return CORVANE_OK;
    if (accel->QueryAccelSupport(mode, device) != CORVANE_OK) {
        *mode = 0;
        return CORVANE_OK;
    }
    // With modes 1, 3 and 1 the result starts at 1, becomes 3 with the second input's device, and
    // the last input changes nothing. A further mode 3 on another device would give 0, which ends
    // the loop because no later answer can raise it.
    for (size_t i = first + 1; i < m_sinks.size() && *mode != 0; ++i) {
        uint32_t theirMode = 0, theirDevice[2] = {0, 0};
        if (accel.Query(m_sinks[i], IID_IVideoAccelInput) != CORVANE_OK ||
            accel->QueryAccelSupport(&theirMode, theirDevice) != CORVANE_OK) {
            *mode = 0;
        } else if (*mode == 1) {
            *mode = theirMode;
            device[0] = theirDevice[0];
            device[1] = theirDevice[1];
        } else if (theirMode != 1 &&
                   (theirMode != *mode || theirDevice[0] != device[0] || theirDevice[1] != device[1])) {
            *mode = 0;
        }
    }
    return CORVANE_OK;
}

int32_t CreateVideoTee(ITvnUnknown** out) {
    return CreateTvnInterface<CVideoTee>(IID_ITvnUnknown, out, TvnNoInit{});
}

// --- CASTee --------------------------------------------------------------------------------------

int32_t CASTee::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASTeeOutput)) return CopyOut(static_cast<IASTeeOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputQuery)) return CopyOut(static_cast<IASInputQuery*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputGuard)) return CopyOut(static_cast<IASInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CASTee::DeliverCursor(IContainer* cursorFrame) {
    ForEachSink([cursorFrame](IASInput* sink) { sink->DeliverCursor(cursorFrame); });
    return CORVANE_OK;
}

int32_t CASTee::Deliver(IContainer* frame) {
    ForEachSink([frame](IASInput* sink) { sink->Deliver(frame); });
    return CORVANE_OK;
}

int32_t CreateASTee(ITvnUnknown** out) {
    return CreateTvnInterface<CASTee>(IID_ITvnUnknown, out, TvnNoInit{});
}

}  // namespace Corvane
