// Two pins a node embeds to run frames through something it owns.
//
// CVideoInnerInput is a second video input of a node: another chain delivers to it (a
// background picture stream, for instance) while the node's own count keeps it alive. Its
// AddRef, Release and frames go to the owner through the callback.
//
// CVideoInnerChain lets a node run its frames through a chain of other nodes and send what
// leaves the chain's last node out of the node's own output. The chain's lock is held while
// a frame runs through the whole chain, so Teardown waits for a running frame to leave it.
// It lives inside its owner and is not counted: its AddRef and Release answer 1.
#pragma once

#include <cstdint>

#include "source/locks.h"
#include "source/pins.h"

namespace Corvane {

class CVideoInnerInput final : public IVideoInput, public IVideoInputGuard, public CVideoInputGuard {
public:
    // What the owning node offers its inner input, in this order.
    class CCallback {
    public:
        virtual uint32_t AddRef() = 0;
        virtual uint32_t Release() = 0;
        virtual int32_t OnInnerDeliver(IContainer* frame) = 0;

    protected:
        ~CCallback() = default;
    };

    // `callback` (not counted) outlives the input.
    explicit CVideoInnerInput(CCallback* callback) : m_pCallback(callback) {}
    ~CVideoInnerInput() override = default;
    CVideoInnerInput(const CVideoInnerInput&) = delete;
    CVideoInnerInput& operator=(const CVideoInnerInput&) = delete;

    // ITvnUnknown and IVideoInput give the input, IVideoInputGuard its guard; anything else
    // null and CORVANE_E_NOINTERFACE.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return m_pCallback->AddRef(); }
    uint32_t Release() override { return m_pCallback->Release(); }
    int32_t Deliver(IContainer* frame) override { return m_pCallback->OnInnerDeliver(frame); }
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

private:
    CCallback* m_pCallback;
};

class CVideoInnerChain final : public IVideoInput, public IVideoInputGuard, public CVideoInputGuard {
public:
    // `ownerOutput` (the owning node's) receives what leaves the chain.
    explicit CVideoInnerChain(CVideoOutput* ownerOutput) : m_pOwnerOutput(ownerOutput) {}
    ~CVideoInnerChain() override;
    CVideoInnerChain(const CVideoInnerChain&) = delete;
    CVideoInnerChain& operator=(const CVideoInnerChain&) = delete;

    // Feeds `head`'s input and takes what `tail`'s output sends. False, with nothing
    // stored, when the head has no video input or the tail cannot be connected to the chain
    // (another tail is connected: the chain's guard is started already). The same tail
    // again counts as connected, and the head is replaced.
    bool Setup(ITvnUnknown* head, ITvnUnknown* tail);
    // Lets the head go and disconnects and lets the tail go; waits for a running frame.
    void Teardown();
    // Runs the frame through the chain, on this thread; nothing without a head.
    void DeliverToChain(IContainer* frame);

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // From the tail: out of the owner's output. CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

private:
    CVideoOutput* m_pOwnerOutput;
    CCriticalSection m_lock{0};
    IVideoInput* m_pHeadInput = nullptr;  // one reference
    ITvnUnknown* m_pTailNode = nullptr;   // one reference
};

}  // namespace Corvane
