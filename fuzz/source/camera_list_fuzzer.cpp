// The camera capability table over arbitrary text, as a description and as a list text; a
// query after each load walks whatever lists came out.
#include <cstdint>
#include <string>
#include <string_view>

#include "source/camera_capability_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Corvane::CCameraCapabilityList& list = Corvane::CCameraCapabilityList::Instance();
    list.Load(text.c_str());
    list.SupportsPreset(0x1A2B, 0x3C4D);
    list.SupportsWhiteboard(0, 0);
    Corvane::CCameraCapabilityList::List entries;
    Corvane::CCameraCapabilityList::ParseList(std::string_view(text), &entries);
    return 0;
}
