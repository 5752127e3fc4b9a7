// The video filter nodes: CVideoFilter runs the pre-processing library's filter,
// CVideoFilter_EZU the effects module's. Each call on a node's IVideoFilter only queues a
// command under the node's command lock; the commands run, in call order, at the start of
// the next valid frame, the only place where the filter is also used. While neither a
// filter nor an effect is on, frames pass unchanged and the filter is not touched.
//
// A node with something switched on turns a frame's valid rectangle into a new I420 frame
// of the rectangle's size, guided by the face record face detection attached (a record of
// any other length than 1004 bytes is not read: zeros go instead). A frame it cannot
// process (a rotation it does not know, RGBA32, a 24-bit frame whose memory does not hold
// its padded rows, a failing allocation or filter) goes on as it came.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "source/ezu_process.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"
#include "source/video_process.h"

namespace Corvane {

// An ordered list of commands that owns them. `Cmd` has a virtual destructor and Execute().
template <class Cmd>
class CCmdList {
public:
    CCmdList() = default;
    ~CCmdList() { DeleteAll(); }
    CCmdList(const CCmdList&) = delete;
    CCmdList& operator=(const CCmdList&) = delete;

    // Takes over a non-null command; null is not queued.
    void Append(Cmd* cmd) {
        if (cmd != nullptr) m_cmds.emplace_back(cmd);
    }
    // Runs every command in list order (results are not looked at), then deletes them all.
    void ReleaseAll() {
        for (const auto& cmd : m_cmds)
            cmd->Execute();
        DeleteAll();
    }
    // Deletes every command in list order and empties the list.
    void DeleteAll() {
        while (!m_cmds.empty())
            m_cmds.pop_front();
    }
    // Moves every command of `other` to the end of this list, in order.
    void TakeAll(CCmdList& other) { m_cmds.splice(m_cmds.end(), other.m_cmds); }
    bool IsEmpty() const { return m_cmds.empty(); }
    size_t Size() const { return m_cmds.size(); }

private:
    std::list<std::unique_ptr<Cmd>> m_cmds;
};

// The effect state a filter node tests before doing work on a frame: its filter and its
// three effect slots, each non-zero when switched on.
struct FilterEffectSettings {
    uint32_t filter = 0;
    uint32_t effects[3] = {};

    bool HasEffect() const { return filter != 0 || effects[0] != 0 || effects[1] != 0 || effects[2] != 0; }
};

// The command types of one filter node; each node has its own.
template <class Node>
class FilterNodeCommands {
public:
    class ICmd {
    public:
        virtual ~ICmd() = default;
        // Applies one change to the node's state when the node flushes its list.
        virtual bool Execute() = 0;
    };
    class CBaseCmd : public ICmd {
    public:
        explicit CBaseCmd(uint32_t value) : m_value(value) {}
        uint32_t GetValue() const { return m_value; }

    private:
        uint32_t m_value;
    };
    using CFilterSettings = FilterEffectSettings;
};

// Red, green, blue and a fourth byte that is kept but not used.
struct CorvaneColor {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t reserved = 0;
};

// Filters are of types 0-4, effects of types 0-2. Every operation answers CORVANE_OK once
// its command is queued, CORVANE_E_INVALIDARG (nothing queued) for a type out of range or,
// where data is taken, null data or a length of 0. The data is copied.
class IVideoFilter : public ITvnUnknown {
public:
    // Switches the filter of `type` on with its data, the one on before off.
    virtual int32_t SetFilter(uint32_t type, int32_t id, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t DelFilter() = 0;
    // Switches the effect of `type` on with its data, level (0-255) and colour.
    virtual int32_t AddEffect(uint32_t type, int32_t id, const uint8_t* data, uint32_t length, uint8_t level,
                              const CorvaneColor& colour) = 0;
    // A new level and colour for an effect that is on; nothing for one that is off.
    virtual int32_t SetEffect(uint32_t type, uint8_t level, const CorvaneColor& colour) = 0;
    virtual int32_t DelEffect(uint32_t type) = 0;

protected:
    ~IVideoFilter() = default;
};

// What the two nodes share; `Process` is the filter they drive (CVideoProcess or
// CEzuProcess_Filter).
template <class Node, class Process>
class CVideoFilterNode : public FilterNodeCommands<Node>,
                         public CTvnUnknown,
                         public IVideoFilter,
                         public IVideoInput,
                         public IVideoInputGuard,
                         public IVideoOutput,
                         public CVideoInputGuard,
                         public CVideoOutput,
                         public Process {
public:
    using typename FilterNodeCommands<Node>::ICmd;

    TVN_DECLARE_UNKNOWN
    int32_t SetFilter(uint32_t type, int32_t id, const uint8_t* data, uint32_t length) override;
    int32_t DelFilter() override;
    int32_t AddEffect(uint32_t type, int32_t id, const uint8_t* data, uint32_t length, uint8_t level,
                      const CorvaneColor& colour) override;
    int32_t SetEffect(uint32_t type, uint8_t level, const CorvaneColor& colour) override;
    int32_t DelEffect(uint32_t type) override;

    // CORVANE_E_INVALIDARG, nothing delivered and the commands kept, for a frame that fails
    // validation; else CORVANE_OK, the processed frame or the input delivered.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // The commands waiting for the next frame.
    size_t QueuedCommands();
    // Whether the filter, or the effect of `type`, is on as far as the node knows.
    bool IsFilterActive() const { return m_bFilterActive; }
    bool IsEffectActive(uint32_t type) const { return type < 3 && m_effects[type].active; }

    class CNodeCmd : public ICmd {
    public:
        explicit CNodeCmd(CVideoFilterNode* node) : m_pNode(node) {}

    protected:
        CVideoFilterNode* m_pNode;  // commands never outlive their node
    };
    class CCmd_SetFilter;
    class CCmd_DelFilter;
    class CCmd_AddEffect;
    class CCmd_SetEffect;
    class CCmd_DelEffect;

protected:
    explicit CVideoFilterNode(const char* allocatorName) : m_allocatorName(allocatorName) {}
    ~CVideoFilterNode() override;

private:
    struct EffectSlot {
        bool active = false;
        int32_t id = 0;
        uint8_t level = 0;
        CorvaneColor colour;
    };

    int32_t Queue(ICmd* cmd);
    // The filter's or the effect's switch, off with null data.
    bool SwitchFilter(uint32_t type, int32_t id, const void* data, uint32_t length);
    bool SwitchEffect(uint32_t type, int32_t id, const void* data, uint32_t length);
    bool SetEffectValues(uint32_t type, int32_t id, uint8_t level, const CorvaneColor& colour);
    // Switches the active filter off; false leaves it on.
    bool ClearFilter();
    bool ClearEffect(uint32_t type);
    // The processed frame; null when the frame cannot be processed.
    CTvnPtr<IContainer> FilterFrame(IContainer* frame);

    const char* m_allocatorName;
    CTvnPtr<IMemoryBufferAllocator> m_allocator;  // made on first use
    CCmdList<ICmd> m_cmds;
    CCriticalSection m_cmdLock{0};
    // Used on the frame path only.
    bool m_bFilterActive = false;
    uint32_t m_filterType = 0;
    int32_t m_filterId = 0;
    EffectSlot m_effects[3];
};

// The filter node over the pre-processing library's filter.
class CVideoFilter : public CVideoFilterNode<CVideoFilter, CVideoProcess> {
public:
    CVideoFilter() : CVideoFilterNode("CVideoFilter::m_pAllocator") {}
    // A new node handing out IVideoFilter.
    static int32_t Create(IVideoFilter** out);

protected:
    ~CVideoFilter() override = default;
};

// The filter node over the effects module's filter.
class CVideoFilter_EZU : public CVideoFilterNode<CVideoFilter_EZU, CEzuProcess_Filter> {
public:
    CVideoFilter_EZU() : CVideoFilterNode("CVideoFilter_EZU::m_pAllocator") {}
    static int32_t Create(IVideoFilter** out);

protected:
    ~CVideoFilter_EZU() override = default;
};

}  // namespace Corvane
