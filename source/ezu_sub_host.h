// One sub-host of the effects agent (the maker's optional effects plug-in, loaded by
// CEzuWrapper). The framework keeps one per role in the global context, so that every
// effects node of a role shares it: type 1 for the filter, background-replace and
// face-detect roles, 2 for the media player, 3 without a user.
#pragma once

#include <cstdint>

namespace Corvane {

class CEzuWrapper;

// A sub-host as the agent hands it out. Every result is the agent's 16-bit status, 0 for
// success. The operations after Uninit belong to the effects nodes that create objects on
// a sub-host.
class IEZUSubHost {
public:
    virtual void Reserved0() = 0;
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual uint16_t Init(uint32_t first, uint32_t second) = 0;
    virtual uint16_t Uninit() = 0;

protected:
    ~IEZUSubHost() = default;
};

class CEzuSubHost {
public:
    CEzuSubHost() = default;
    ~CEzuSubHost() { Close(); }
    CEzuSubHost(const CEzuSubHost&) = delete;
    CEzuSubHost& operator=(const CEzuSubHost&) = delete;

    // Takes the agent from the global context, has it create a sub-host of the type and
    // starts it (Init(0, 0)); false when any step fails. A sub-host that does not start is
    // destroyed again; the agent stays taken until Close.
    bool OpenVideoHost() { return Open(1); }
    bool OpenPlayerHost() { return Open(2); }
    bool OpenType3Host() { return Open(3); }
    // Stops and destroys the sub-host and gives the agent back; safe on a closed or
    // half-open object.
    void Close();

    IEZUSubHost* GetHost() const { return m_pHost; }
    CEzuWrapper* GetLoader() const { return m_pLoader; }

private:
    bool Open(uint32_t type);

    CEzuWrapper* m_pLoader = nullptr;
    IEZUSubHost* m_pHost = nullptr;
};

}  // namespace Corvane
