#include "source/ezu_sub_host.h"

#include "source/dynamic_loaders.h"
#include "source/global_context.h"

namespace Corvane {

bool CEzuSubHost::Open(uint32_t type) {
    m_pLoader = CGlobalContext::Instance().AcquireEzuWrapper();
    if (m_pLoader == nullptr) return false;
    void* host = nullptr;
    if (m_pLoader->EZUCreateSubHost(type, &host) != 0 || host == nullptr) return false;
    auto* subHost = static_cast<IEZUSubHost*>(host);
    if (subHost->Init(0, 0) != 0) {
        m_pLoader->EZUDestroySubHost(&host);
        return false;
    }
    m_pHost = subHost;
    return true;
}

void CEzuSubHost::Close() {
    if (m_pHost != nullptr) {
        m_pHost->Uninit();
        void* host = m_pHost;
        m_pLoader->EZUDestroySubHost(&host);
        m_pHost = nullptr;
    }
    if (m_pLoader != nullptr) {
        CGlobalContext::Instance().ReleaseEzuWrapper(m_pLoader);
        m_pLoader = nullptr;
    }
}

}  // namespace Corvane
