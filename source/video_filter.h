// The command lists of the video filter nodes: each call on a node becomes a command queued
// under the node's lock and run later, in call order, on its frame path; and the test the
// nodes make before working on a frame, whether any of their effects is switched on. The
// nodes' other parts come with the filter nodes themselves.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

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
        for (const auto& cmd : m_cmds) cmd->Execute();
        DeleteAll();
    }
    // Deletes every command in list order and empties the list.
    void DeleteAll() {
        while (!m_cmds.empty()) m_cmds.pop_front();
    }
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

// The filter node over the pre-processing library's filter.
class CVideoFilter : public FilterNodeCommands<CVideoFilter> {};

// The filter node over the effects module's filter.
class CVideoFilter_EZU : public FilterNodeCommands<CVideoFilter_EZU> {};

}  // namespace Corvane
