#include "source/video_tee.h"

#include <algorithm>

namespace Corvane {

int32_t CVideoTee::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInputQuery)) return CopyOut(static_cast<IVideoInputQuery*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoTeeOutput)) return CopyOut(static_cast<IVideoTeeOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CVideoTee::~CVideoTee() {
    CAutoLock hold(&m_lock);
    for (IVideoInput* sink : m_sinks) {
        CTvnPtr<IVideoInputGuard> guard;
        if (guard.Query(sink, IID_IVideoInputGuard) == CORVANE_OK) guard->Stop();
        guard.Reset();
        sink->Release();
    }
    m_sinks.clear();
}

int32_t CVideoTee::Connect(IVideoInput* sink) {
    if (sink == nullptr) return CORVANE_OK;
    CAutoLock hold(&m_lock);
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) != m_sinks.end()) return CORVANE_FALSE;
    CTvnPtr<IVideoInputGuard> guard;
    if (guard.Query(sink, IID_IVideoInputGuard) == CORVANE_OK) {
        const int32_t started = guard->Start();
        if (started != CORVANE_OK) return started;
    }
    sink->AddRef();
    m_sinks.push_back(sink);
    return CORVANE_OK;
}

int32_t CVideoTee::Disconnect(IVideoInput* sink) {
    CAutoLock hold(&m_lock);
    const auto found = std::find(m_sinks.begin(), m_sinks.end(), sink);
    if (found == m_sinks.end()) return CORVANE_OK;
    CTvnPtr<IVideoInputGuard> guard;
    if (guard.Query(sink, IID_IVideoInputGuard) == CORVANE_OK) guard->Stop();
    guard.Reset();
    m_sinks.erase(found);
    sink->Release();
    return CORVANE_OK;
}

int32_t CVideoTee::GetConnected(uint32_t index, IVideoInput** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (index >= m_sinks.size()) return CORVANE_FALSE;
    *out = m_sinks[index];
    (*out)->AddRef();
    return CORVANE_OK;
}

int32_t CVideoTee::IsConnected(IVideoInput* sink) {
    if (sink == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return std::find(m_sinks.begin(), m_sinks.end(), sink) != m_sinks.end() ? CORVANE_OK : CORVANE_FALSE;
}

int32_t CVideoTee::Deliver(IContainer* frame) {
    CAutoLock hold(&m_lock);
    // By index: an input may disconnect itself (on this thread) from inside its Deliver.
    for (size_t i = 0; i < m_sinks.size(); ++i)
        m_sinks[i]->Deliver(frame);
    return CORVANE_OK;
}

int32_t CVideoTee::QueryInputHint(uint32_t hint[2]) {
    CAutoLock hold(&m_lock);
    hint[0] = 0xFFFFFFFF;
    hint[1] = 0xFFFFFFFF;
    for (IVideoInput* sink : m_sinks) {
        CTvnPtr<IVideoInputQuery> query;
        if (query.Query(sink, IID_IVideoInputQuery) != CORVANE_OK) continue;
        uint32_t theirs[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        if (query->QueryInputHint(theirs) < 0) continue;
        for (int word = 0; word < 2; ++word)
            hint[word] = std::min(hint[word], theirs[word] == 0 ? 0xFFFFFFFF : theirs[word]);
    }
    return CORVANE_OK;
}

int32_t CVideoTee::QueryAccelSupport(uint32_t* mode, uint32_t device[2]) {
    CAutoLock hold(&m_lock);
    if (m_sinks.empty()) {
        *mode = 1;
        return CORVANE_OK;
    }
    size_t first = 0;
    CTvnPtr<IVideoAccelInput> accel;
    while (first < m_sinks.size() && accel.Query(m_sinks[first], IID_IVideoAccelInput) != CORVANE_OK)
        ++first;
    if (!accel) return CORVANE_OK;
    if (accel->QueryAccelSupport(mode, device) != CORVANE_OK) {
        *mode = 0;
        return CORVANE_OK;
    }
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

}  // namespace Corvane
