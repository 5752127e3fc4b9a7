/*
 * Finds built-in texts and pictures by numeric id and derives the user's language id from the
 * environment. A picture takes two steps: its id gives a name in the table for its kind, and
 * embedded_image turns that name into bytes. The tables are constant, so the lookups share no
 * changing state and may come in any order.
 */
#include "os/resources/resources.h"

#include <cstdlib>
#include <string>

namespace os::resources {

// Generated from images/ by the build (resource_images.cpp).
std::span<const uint8_t> embedded_image(std::string_view name);

namespace {

struct text_entry {
    uint32_t id;
    const char* text;
};

// The ids have gaps (63011 and 63012 have no row), so a row's position says nothing about its id
// and text() compares ids.
constexpr text_entry kTexts[] = {
    {63004,
     "Screen sharing failed to start because TCP port 7100 is in use. Close other applications and try "
     "again."},
    {63005,
     "There is no sound. Screen sharing failed to initialize PC audio device. Select another audio device "
     "and try "
     "again."},
    {63006, "Screen sharing failed due to rendering. Stop share and try again."},
    {63007, "Please connect to the same network as this PC."},
    {63008, "Screen Mirroring"},
    {63009, "Mirroring"},
    {63010, "Don't see it? Restart your device"},
    {63013, "On your iPhone or iPad:"},
    {63014, "Password"},
    {63015, "Share iPhone/iPad/Mac Screen"},
    {63016, "Connect to the same network as this room"},
    {63017, "1.  Connect to Wi-Fi network"},
    {63018, "2.  Tap"},
    {63019, "3.  Choose"},
    {63020, "4.  Password"},
    {63021, "How to find it: swipe down from the top right corner of the screen"},
    {63022, "On iOS 11 or earlier, swipe up from the bottom of the screen"},
};

struct image_entry {
    uint32_t id;
    const char* name;
};

constexpr image_entry kPngs[] = {
    {201, "panel_normal"},
    {204, "code_background"},
    {205, "panel_room"},
    {206, "icon_mirroring"},
};

constexpr image_entry kJpgs[] = {
    {200, "notice_unsupported"},
};

constexpr image_entry kIcons[] = {
    {128, "icon_program"},
};

// Each kind of picture has its own table and id space: png(200) is empty although jpg(200) has a
// row.
template <size_t N>
std::span<const uint8_t> find_image(const image_entry (&table)[N], uint32_t id) {
    for (const auto& e : table)
        if (e.id == id) return embedded_image(e.name);
    return {};
}

// Language identifiers of the locales the program is most often run in (primary language
// and region, as Windows numbers them).
struct language_entry {
    const char* locale;  // language, or language_REGION
    uint16_t id;
};

// An id holds the primary language in its low ten bits and the region variant above them: 2057 is
// 2 * 1024 + 9.
constexpr language_entry kLanguages[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en", 1033},    {"zh_CN", 2052},
    {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh", 2052},    {"ja", 1041},    {"ko", 1042},    {"de_AT", 3079},
    {"de_CH", 2055}, {"de", 1031},    {"fr_CA", 3084}, {"fr_BE", 2060}, {"fr_CH", 4108}, {"fr", 1036},
    {"es_MX", 2058}, {"es", 3082},    {"it", 1040},    {"pt_BR", 1046}, {"pt", 2070},    {"ru", 1049},
    {"nl", 1043},    {"sv", 1053},    {"da", 1030},    {"nb", 1044},    {"fi", 1035},    {"pl", 1045},
    {"cs", 1029},    {"hu", 1038},    {"tr", 1055},    {"el", 1032},    {"he", 1037},    {"ar", 1025},
    {"th", 1054},    {"vi", 1066},    {"id", 1057},    {"uk", 1058},
};

}  // namespace

std::string_view text(uint32_t id) {
    for (const auto& e : kTexts)
        if (e.id == id) return e.text;
    return {};
}

std::span<const uint8_t> png(uint32_t id) {
    return find_image(kPngs, id);
}

std::span<const uint8_t> jpg(uint32_t id) {
    return find_image(kJpgs, id);
}

std::span<const uint8_t> icon(uint32_t id) {
    return find_image(kIcons, id);
}

uint16_t user_ui_language() {
    const char* value = nullptr;
    // LC_ALL overrides LC_MESSAGES, which overrides LANG. An empty variable counts as unset; an
    // empty LANG leaves a non-null pointer after the loop, hence the second test below.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(name);
        if (value != nullptr && *value != 0) break;
    }
    if (value == nullptr || *value == 0) return 1033;
    // "ll_RR.charset@modifier": the language and region decide.
    std::string locale(value);
    // "de_CH.UTF-8" becomes "de_CH" here and "de" in the next step; without a separator the whole
    // string is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    const std::string language = locale.substr(0, locale.find('_'));
    // The full name goes first so that a region with its own row wins: "de_CH" gives 2055, while
    // "de_LU" matches only in the second pass, as "de", and gives 1031.
    for (const auto& e : kLanguages)
        if (locale == e.locale) return e.id;
    for (const auto& e : kLanguages)
        if (language == e.locale) return e.id;
    return 1033;
}

}  // namespace os::resources
