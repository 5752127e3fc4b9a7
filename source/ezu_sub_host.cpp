/*
 * Creates and starts one sub-host of the agent through the wrapper from the global context; Close
 * stops it, destroys it and gives the wrapper back, in that order.
 */
#include "source/ezu_sub_host.h"

#include "source/dynamic_loaders.h"
#include "source/global_context.h"

namespace Corvane {

bool CEzuSubHost::Open(uint32_t type) {
    m_pLoader = CGlobalContext::Instance().AcquireEzuWrapper();
    if (m_pLoader == nullptr) return false;
    void* host = nullptr;
    // Failing here or later keeps the wrapper in m_pLoader until Close.
    if (m_pLoader->EZUCreateSubHost(type, &host) != 0 || host == nullptr) return false;
    m_pHost = host;
    // StartHost chooses the interface by m_type.
    m_type = type;
    if (StartHost() != 0) {
        m_pLoader->EZUDestroySubHost(&host);
        // Null makes Close skip Uninit and a second destroy.
        m_pHost = nullptr;
        return false;
    }
    return true;
}

uint16_t CEzuSubHost::StartHost() {
    if (m_type == 2) return static_cast<IEZUPlayerSubHost*>(m_pHost)->Init(0, 0);
    return static_cast<IEZUSubHost*>(m_pHost)->Init(0, 0);
}

void CEzuSubHost::StopHost() {
    // The cast from void* must match the one in StartHost.
    if (m_type == 2)
        static_cast<IEZUPlayerSubHost*>(m_pHost)->Uninit();
    else
        static_cast<IEZUSubHost*>(m_pHost)->Uninit();
}

void CEzuSubHost::Close() {
    if (m_pHost != nullptr) {
        StopHost();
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
