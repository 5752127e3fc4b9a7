// The framework's settings file "corvane.ini" in the per-user data folder, beside the
// program's own settings: it lets a user or support engineer force choices that the
// framework otherwise makes itself (how the renderer draws, the screen-share view's light
// cursor, and, for camera capture, methods, decoders, format lists and control presets).
//
// The file is optional and read once, when the framework initialises; every value has a
// not-set state (0, or an empty list) that leaves the choice to the component concerned.
// Section and key names, and every value text, compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Corvane {

// A value that forces a feature on or off.
enum ConfigSwitch : uint32_t {
    ConfigSwitch_NotSet = 0,
    ConfigSwitch_Enable = 1,
    ConfigSwitch_Disable = 2,
};

// A capture method per device. This list codes DirectShow as 0 and Media Foundation as 1,
// while CConfig::captureMethod codes them as 1 and 2.
struct CaptureMethodEntry {
    std::string deviceName;
    uint32_t method = 0;
};

// One rule of a capture format list: each field matches anything when its "any" word is set.
struct CaptureFormatRule {
    uint32_t anyMethod = 0;
    uint32_t method = 0;  // 0 DirectShow, 1 Media Foundation
    uint32_t anyFormat = 0;
    uint32_t format = 0;  // a VideoPixelFormat, or kVideoFormatMjpg
    uint32_t anyWidth = 0;
    uint32_t width = 0;
    uint32_t anyHeight = 0;
    uint32_t height = 0;
};

struct CaptureFormatList {
    std::string deviceName;
    std::vector<CaptureFormatRule> rules;
};

class CConfig {
public:
    CConfig() = default;

    // Reads every key and section of the file; a missing file leaves every value not set.
    // Always true.
    bool Load();

    // Each writes one key of the file from a decoded value; a value without a text deletes
    // the key. True only when the file was written. The loaded values do not change.
    static bool WriteCaptureMethod(uint32_t method);  // 1 "ds", 2 "mf"
    static bool WriteRenderMethod(uint32_t method);   // 1 "d3d", 2 "gdi"
    static bool WriteD3dApi(uint32_t api);            // 1 "9", 2 "11"
    static bool WriteFlipRender(uint32_t value);      // a ConfigSwitch: "enable", "disable"
    static bool WriteDccUpsample(uint32_t value);
    static bool WriteMipmap(uint32_t value);
    static bool WriteCustomBlt(uint32_t value);

    uint32_t captureMethod = 0;  // 1 DirectShow, 2 Media Foundation
    std::vector<CaptureMethodEntry> captureMethodList;
    std::vector<CaptureFormatList> formatWhiteList;
    std::vector<CaptureFormatList> formatBlackList;
    uint32_t mjpgDecoder = 0;   // 1 the JPEG library, 2 the system's decoder
    uint32_t renderMethod = 0;  // 1 Direct3D, 2 GDI
    uint32_t d3dApi = 0;        // 1 Direct3D 9, 2 Direct3D 11
    uint32_t dccUpsample = 0;   // ConfigSwitch values from here on
    uint32_t mipmap = 0;
    uint32_t customBlt = 0;
    uint32_t flipRender = 0;
    uint32_t lightCursorMode = 0;
    uint32_t forceStdPreset = 0;
    uint32_t forceStdIz = 0;
    uint32_t forceStdPc = 0;
    uint32_t forceStdWb = 0;
};

// The text of a key, at most 255 characters, or "not set" when the key is missing or empty
// or the file's path cannot be built.
std::string ReadIniString(const char* section, const char* key);
// Sets the key, or deletes it when `text` is null. False when the file cannot be written.
bool WriteIniString(const char* section, const char* key, const char* text);
// The {name, value} pairs of a section's lines, in file order, split at the first "=" and
// trimmed; lines without "=" and lines that are not text are skipped. Empty when the file,
// its path or the section is missing, or when the section is too large to read whole.
void ReadIniSection(const char* section, std::vector<std::pair<std::string, std::string>>* lines);
// A format name of capture format lists as a VideoPixelFormat, kVideoFormatMjpg for "mjpg",
// or 0 for any other text.
uint32_t ParseFormatName(std::string_view text);
// The rules of a format list's value, "method,format,width,height" separated by ";".
// Fields are not trimmed; a rule with a field that does not parse is dropped.
void ParseFormatRules(std::string_view text, std::vector<CaptureFormatRule>* rules);

}  // namespace Corvane
