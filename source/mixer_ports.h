// What the two mixers share: the stacking list of their input ports and the port itself,
// which holds the latest frame of its stream and where to draw it.
//
// A port keeps its mixer alive (one reference) and tells it, after leaving its own lock,
// whatever changes the composition: a frame, a layout, a cleared frame, its place in the
// stack, its end. The mixer keeps plain pointers to its ports: a port takes itself out of the
// stack before its destruction goes further, so a composition that holds the stack's lock
// only ever meets living ports. Lock order: the stack, then a port.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "source/container.h"
#include "source/frame_keys.h"
#include "source/interface_ids.h"
#include "source/locks.h"
#include "source/pins.h"

namespace Corvane {

// Input ports bottom first, guarded by their own lock.
template <class Port>
class CPortStack {
public:
    CCriticalSection& Lock() { return m_lock; }
    // Under Lock().
    const std::vector<Port*>& BottomFirst() const { return m_ports; }

    void AddOnTop(Port* port) {
        CAutoLock hold(&m_lock);
        m_ports.push_back(port);
    }
    void Remove(Port* port) {
        CAutoLock hold(&m_lock);
        m_ports.erase(std::remove(m_ports.begin(), m_ports.end(), port), m_ports.end());
    }
    // To the top of the stack, or to the bottom.
    void Move(Port* port, bool top) {
        CAutoLock hold(&m_lock);
        const auto at = std::find(m_ports.begin(), m_ports.end(), port);
        if (at == m_ports.end()) return;
        m_ports.erase(at);
        if (top)
            m_ports.push_back(port);
        else
            m_ports.insert(m_ports.begin(), port);
    }

private:
    CCriticalSection m_lock{0};
    std::vector<Port*> m_ports;
};

// The port of a mixer. `Traits` gives the port interface and its id, the layout record, the
// mixer and the two checks that differ between the mixers:
//   static bool AcceptsFrame(IContainer*);          // the frame check of Deliver
//   static bool IsValidLayout(const Layout&);
// The mixer offers OnPortChanged(), OnPortFrame(Port*), RemovePort(Port*) and
// MovePort(Port*, bool top), and ITvnUnknown's AddRef and Release.
template <class Traits>
class CMixerInputPort final : public CTvnUnknown,
                              public Traits::Interface,
                              public IVideoInputGuard,
                              public CVideoInputGuard {
public:
    using Layout = typename Traits::Layout;
    using Mixer = typename Traits::Mixer;

    explicit CMixerInputPort(Mixer* mixer) : m_pMixer(mixer) { m_pMixer->AddRef(); }

    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (IsEqualTvnGuid(iid, Traits::kInterfaceId))
            return CopyOut(static_cast<typename Traits::Interface*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    // The frame becomes the port's picture: CORVANE_E_INVALIDARG when the mixer's check
    // refuses it; a repeated frame is ignored (CORVANE_OK) while the port holds one.
    int32_t Deliver(IContainer* frame) override {
        if (!Traits::AcceptsFrame(frame)) return CORVANE_E_INVALIDARG;
        {
            CAutoLock hold(&m_lock);
            uint8_t repeated = 0;
            if (m_frame && frame->GetBool(VFKEY_REPEATED, &repeated) == CORVANE_OK && repeated != 0)
                return CORVANE_OK;
            frame->AddRef();
            m_frame = CTvnPtr<IContainer>(frame);
        }
        m_pMixer->OnPortFrame(this);
        return CORVANE_OK;
    }
    int32_t SetLayout(const Layout* layout) override {
        if (layout == nullptr || !Traits::IsValidLayout(*layout)) return CORVANE_E_INVALIDARG;
        {
            CAutoLock hold(&m_lock);
            m_layout = *layout;
        }
        m_pMixer->OnPortChanged();
        return CORVANE_OK;
    }
    int32_t GetLayout(Layout* out) override {
        if (out == nullptr) return CORVANE_E_INVALIDARG;
        CAutoLock hold(&m_lock);
        *out = m_layout;
        return CORVANE_OK;
    }
    int32_t ClearFrame() override {
        {
            CAutoLock hold(&m_lock);
            m_frame.Reset();
        }
        m_pMixer->OnPortChanged();
        return CORVANE_OK;
    }
    // 0 to the top of the stack, 1 to the bottom.
    int32_t SetZOrder(uint32_t order) override {
        if (order > 1) return CORVANE_E_INVALIDARG;
        m_pMixer->MovePort(this, order == 0);
        return CORVANE_OK;
    }
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

    // What the composition draws, taken together.
    void GetFrameAndLayout(CTvnPtr<IContainer>* frame, Layout* layout) {
        CAutoLock hold(&m_lock);
        *frame = m_frame;
        *layout = m_layout;
    }
    // Under the port's lock: whatever the mixer reads of the layout alone.
    Layout GetLayoutCopy() {
        CAutoLock hold(&m_lock);
        return m_layout;
    }

private:
    ~CMixerInputPort() override {
        m_pMixer->RemovePort(this);
        {
            CAutoLock hold(&m_lock);
            m_frame.Reset();
            m_layout = Layout{};
        }
        m_pMixer->Release();
    }

    Mixer* m_pMixer;  // one reference
    CCriticalSection m_lock{0};
    CTvnPtr<IContainer> m_frame;
    Layout m_layout{};
};

}  // namespace Corvane
