// Which cameras are known to support the framework's standard control of four features
// (preset, intelligent framing, people count, whiteboard): a process-wide table loaded from
// an XML description and asked with a camera's two identifiers. Loads and queries may come
// from any thread; parsing happens outside the lock, only the swap of the lists inside it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "source/locks.h"

namespace Corvane {

class CCameraCapabilityList {
public:
    // A pair of identifiers; a field that is not given matches any value.
    struct Entry {
        bool hasFirst = false;
        uint32_t first = 0;
        bool hasSecond = false;
        uint32_t second = 0;
    };
    using List = std::vector<Entry>;

    static CCameraCapabilityList& Instance();

    // Replaces all four lists from the description (a zero-terminated XML text whose root
    // holds a <protocol name="corvane description" ver="1 or more"> with <node name=feature>
    // children and their <ele name="corvane standard whitelist" value=list> elements, the
    // last of a feature winning). A description that does not parse or is not one of ours
    // changes nothing; a feature it does not name ends up empty.
    void Load(const char* xml);

    bool SupportsPreset(uint32_t first, uint32_t second);
    bool SupportsIntelligentVexo(uint32_t first, uint32_t second);
    bool SupportsPeopleCount(uint32_t first, uint32_t second);
    bool SupportsWhiteboard(uint32_t first, uint32_t second);

    // Appends the entries of a list text: items "first:second" separated by ';', each field
    // "*" for any value or a hexadecimal number (leading blanks and "0x" allowed, read up to
    // the first other character, 0 without digits). Items without exactly two fields are
    // skipped.
    static void ParseList(std::string_view text, List* out);

private:
    enum Feature { kPreset, kIntelligentVexo, kPeopleCount, kWhiteboard, kFeatures };

    CCameraCapabilityList() = default;
    bool Supports(Feature feature, uint32_t first, uint32_t second);

    CCriticalSection m_lock{0};
    List m_lists[kFeatures];
};

}  // namespace Corvane
