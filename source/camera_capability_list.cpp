/*
 * Keeps four whitelists of camera identifier pairs and answers whether a camera is on one of them.
 * Load picks one text per feature out of the XML, parses the texts into local lists and then
 * replaces the four members under a single lock, so a query never meets a half-made list. The
 * public tests differ only in the list they pass to Supports. Until a description has been
 * accepted the lists are empty and the answers are false.
 */
#include "source/camera_capability_list.h"

#include <tinyxml2.h>

#include <cstring>
#include <string>
#include <utility>

namespace Corvane {

namespace {

// The order must follow the Feature enum: the same index picks the name here and the list in
// m_lists.
constexpr const char* kFeatureNames[] = {"camera preset", "camera intelligent vexo", "camera people count",
                                         "camera whiteboard"};

// Hexadecimal as formatted input reads it: blanks, an optional 0x, digits up to the first
// other character; no digits give 0 and a value beyond 32 bits gives the largest one.
uint32_t ReadHex(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    // Needs two characters, so a lone "0" is still read as a digit. "0x46D" skips the prefix and
    // gives 4, then 70, then 1133.
    if (i + 1 < field.size() && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X')) i += 2;
    uint64_t value = 0;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<uint64_t>(digit);
        // Tested after each digit, so the value is below 2^32 before the next multiplication and
        // cannot overflow 64 bits.
        if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(value);
}

bool Matches(const char* attribute, const char* wanted) {
    return attribute != nullptr && std::strcmp(attribute, wanted) == 0;
}

// Built before the program's threads start.
[[maybe_unused]] CCameraCapabilityList& g_builtAtStart = CCameraCapabilityList::Instance();

}  // namespace

CCameraCapabilityList& CCameraCapabilityList::Instance() {
    static CCameraCapabilityList instance;
    return instance;
}

void CCameraCapabilityList::Load(const char* xml) {
    if (xml == nullptr) return;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(xml) != tinyxml2::XML_SUCCESS) return;
    const tinyxml2::XMLElement* root = doc.RootElement();
    // The root's own name is not tested, and only its first protocol child is considered.
    const tinyxml2::XMLElement* protocol = root != nullptr ? root->FirstChildElement("protocol") : nullptr;
    if (protocol == nullptr || !Matches(protocol->Attribute("name"), "corvane description") ||
        protocol->IntAttribute("ver", 0) < 1)
        return;

    // A feature without a matching element keeps an empty text, which parses to an empty list and
    // so clears the former one.
    std::string texts[kFeatures];
    for (const auto* node = protocol->FirstChildElement("node"); node != nullptr;
         node = node->NextSiblingElement("node")) {
        for (int f = 0; f < kFeatures; ++f) {
            if (!Matches(node->Attribute("name"), kFeatureNames[f])) continue;
            for (const auto* ele = node->FirstChildElement("ele"); ele != nullptr; ele = ele->NextSiblingElement("ele"))
                if (Matches(ele->Attribute("name"), "corvane standard whitelist") && ele->Attribute("value") != nullptr)
                    texts[f] = ele->Attribute("value");
        }
    }
    List lists[kFeatures];
    for (int f = 0; f < kFeatures; ++f) ParseList(texts[f], &lists[f]);

    CAutoLock hold(&m_lock);
    for (int f = 0; f < kFeatures; ++f) m_lists[f] = std::move(lists[f]);
}

void CCameraCapabilityList::ParseList(std::string_view text, List* out) {
    while (!text.empty()) {
        const size_t end = text.find(';');
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t colon = item.find(':');
        // Exactly one colon is required: "12", "1:2:3" and the empty item between two semicolons
        // are passed over without ending the parse.
        if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) continue;
        const std::string_view first = item.substr(0, colon), second = item.substr(colon + 1);
        Entry e;
        // Only the bare "*" is the wildcard; with a blank before it the field goes to ReadHex and
        // becomes the number 0. "46D:*" matches first 1133 with any second.
        e.hasFirst = first != "*";
        e.first = e.hasFirst ? ReadHex(first) : 0;
        e.hasSecond = second != "*";
        e.second = e.hasSecond ? ReadHex(second) : 0;
        out->push_back(e);
    }
}

bool CCameraCapabilityList::SupportsPreset(uint32_t first, uint32_t second) {
    return Supports(kPreset, first, second);
}

bool CCameraCapabilityList::SupportsIntelligentVexo(uint32_t first, uint32_t second) {
    return Supports(kIntelligentVexo, first, second);
}

bool CCameraCapabilityList::SupportsPeopleCount(uint32_t first, uint32_t second) {
    return Supports(kPeopleCount, first, second);
}

bool CCameraCapabilityList::SupportsWhiteboard(uint32_t first, uint32_t second) {
    return Supports(kWhiteboard, first, second);
}

bool CCameraCapabilityList::Supports(Feature feature, uint32_t first, uint32_t second) {
    CAutoLock hold(&m_lock);
    // One matching entry is enough, so "*:*" admits any camera.
    for (const Entry& e : m_lists[feature])
        if ((!e.hasFirst || e.first == first) && (!e.hasSecond || e.second == second)) return true;
    return false;
}

}  // namespace Corvane
