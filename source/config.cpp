/*
 * Turns the texts of the settings file into small numeric codes and back, with 0 standing for a
 * text that is absent or not recognised. Load fetches single keys through ReadIniString and whole
 * sections through ReadIniSection, then decodes them into the fields of CConfig. The format lists
 * take a longer path: a section line gives a device name and a value, the value is split into
 * rules, and a rule into four fields. The writers run the other way, from code to text, and touch
 * only the file, so a written choice shows in the fields after another Load.
 */
#include "source/config.h"

#include <strings.h>

#include <cstdio>

#include "asproxy/common/app_data_path.h"
#include "os/profile.h"
#include "source/frame_keys.h"

namespace Corvane {

namespace {

constexpr const char* kNotSet = "not set";
constexpr size_t kIniStringChars = 255;
// A section is read into 16384 UTF-16 characters: a terminator after each line and one
// after the last. A section that fills the room would come back cut, so it is ignored
// whole instead.
constexpr size_t kSectionRoom = 16384;
// The count compared with this includes the last terminator, so 16382 units still pass. One line
// of 16380 units makes 1 + 16380 + 1 = 16382 and is read; one unit more and the section is
// dropped.
constexpr size_t kSectionTooLarge = kSectionRoom - 2;

// The sizes are compared first, which bounds strncasecmp for views without a terminator and keeps
// "bgr24" from matching "bgr24vflip".
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(blanks);
    // A text of blanks alone ends here, so the search from the back below always finds a
    // character.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool ConfigFilePath(std::string* path) {
    return GetAppDataFilePath("data", "corvane.ini", path);
}

// The UTF-16 length of a UTF-8 line; false when the line is not UTF-8.
bool Utf16Length(std::string_view text, size_t* units) {
    // Counted in a local, so *units keeps the caller's value when the line turns out not to be
    // UTF-8; ReadIniSection relies on that.
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        if (lead < 0x80) {
            // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
            // characters.
            extra = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // The last continuation byte, at i + extra, must lie inside the text, or the loop below
        // would read past its end.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        // A four-byte sequence lies above U+FFFF and takes a surrogate pair in UTF-16; shorter
        // ones take one unit.
        count += extra == 3 ? 2 : 1;
        i += extra + 1;
    }
    *units = count;
    return true;
}

// "text" → 1, "other" → 2, anything else → 0.
uint32_t Decode(const std::string& value, const char* first, const char* second) {
    if (SameText(value, first)) return 1;
    if (SameText(value, second)) return 2;
    return 0;
}

// The results match ConfigSwitch: 1 enable, 2 disable, 0 not set.
uint32_t ReadSwitch(const char* section, const char* key) {
    return Decode(ReadIniString(section, key), "enable", "disable");
}

// Splits at every `separator`: an empty text gives nothing and a separator at the very end
// no empty last part; two separators in a row give an empty part between them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    // The parts are views into `text`, which must outlive them. "a;;b;" gives "a", "" and "b":
    // after "b" the position is 5, the size of the text, and the loop ends.
    std::vector<std::string_view> parts;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(separator, at);
        if (end == std::string_view::npos) end = text.size();
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// "*" sets `any`; otherwise only digits, read in decimal (none gives 0).
bool ParseDimension(std::string_view field, uint32_t* any, uint32_t* value) {
    // `any` is written only for "*" and `value` only for a number, so the other one keeps its
    // initial 0.
    if (field == "*") {
        *any = 1;
        return true;
    }
    uint32_t number = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        number = number * 10u + static_cast<uint32_t>(c - '0');
    }
    *value = number;
    return true;
}

// Returns false with the rule possibly half filled, so the caller must throw it away then.
bool ParseRule(std::string_view text, CaptureFormatRule* rule) {
    const std::vector<std::string_view> fields = Split(text, ',');
    // Split drops an empty last part, so "ds,nv12,640," has three fields and fails, while
    // "ds,nv12,,480" has four and gets width 0.
    if (fields.size() != 4) return false;
    if (SameText(fields[0], "ds")) {
        // Methods count from 0 in a rule, so 0 is DirectShow here and not "not set"; anyMethod has
        // to be looked at before method.
        rule->method = 0;
    } else if (SameText(fields[0], "mf")) {
        rule->method = 1;
    } else if (fields[0] == "*") {
        rule->anyMethod = 1;
    } else {
        return false;
    }
    if (fields[1] == "*") {
        // The assignment inside the condition stores the format and rejects the 0 that
        // ParseFormatName returns for an unknown name.
        rule->anyFormat = 1;
    } else if ((rule->format = ParseFormatName(fields[1])) == 0) {
        return false;
    }
    return ParseDimension(fields[2], &rule->anyWidth, &rule->width) &&
           ParseDimension(fields[3], &rule->anyHeight, &rule->height);
}

// Appends to the list, which is why Load clears it first. A device whose rules all fail to parse
// still gets an entry, with no rules.
void ReadFormatList(const char* section, std::vector<CaptureFormatList>* list) {
    std::vector<std::pair<std::string, std::string>> lines;
    ReadIniSection(section, &lines);
    for (auto& [name, value] : lines) {
        CaptureFormatList entry;
        entry.deviceName = std::move(name);
        ParseFormatRules(value, &entry.rules);
        list->push_back(std::move(entry));
    }
}

// A value other than 1 or 2 becomes a null text, which makes WriteIniString delete the key and so
// returns the setting to not set.
bool WriteDecoded(const char* section, const char* key, uint32_t value, const char* first,
                  const char* second) {
    return WriteIniString(section, key, value == 1 ? first : value == 2 ? second : nullptr);
}

}  // namespace

bool CConfig::Load() {
    captureMethod = Decode(ReadIniString("video capture", "method"), "ds", "mf");
    mjpgDecoder = Decode(ReadIniString("video capture", "mjpg decode"), "tj", "ms");

    // The lists are emptied before reading, so a repeated Load replaces the entries instead of
    // adding to them.
    captureMethodList.clear();
    std::vector<std::pair<std::string, std::string>> methods;
    ReadIniSection("video capture method", &methods);
    for (auto& [name, value] : methods) {
        const uint32_t method = Decode(value, "ds", "mf");
        // Decode counts from 1 and this list from 0, so "mf" goes from 2 to 1. Unknown texts are
        // skipped first, as 0 - 1 would wrap to a huge unsigned number.
        if (method != 0) captureMethodList.push_back({std::move(name), method - 1});
    }
    formatWhiteList.clear();
    ReadFormatList("video capture format white list", &formatWhiteList);
    formatBlackList.clear();
    ReadFormatList("video capture format black list", &formatBlackList);

    renderMethod = Decode(ReadIniString("render", "method"), "d3d", "gdi");
    int api = 0;
    // "not set" holds no number, so sscanf does not return 1 and the choice stays open.
    if (std::sscanf(ReadIniString("render", "d3dapi").c_str(), "%d", &api) != 1) api = 0;
    // The file holds the version number and the field a code: 9 becomes 1, 11 becomes 2, and
    // another number 0.
    d3dApi = api == 9 ? 1 : api == 11 ? 2 : 0;
    dccUpsample = ReadSwitch("render", "dccupsample");
    mipmap = ReadSwitch("render", "mipmap");
    customBlt = ReadSwitch("render", "customblt");
    flipRender = ReadSwitch("render", "fliprender");
    lightCursorMode = ReadSwitch("as view", "lightcursormode");
    forceStdPreset = ReadSwitch("camera control", "forcecorvanestdpreset");
    forceStdIz = ReadSwitch("camera control", "forcecorvanestdiz");
    forceStdPc = ReadSwitch("camera control", "forcecorvanestdpc");
    forceStdWb = ReadSwitch("camera control", "forcecorvanestdwb");
    return true;
}

bool CConfig::WriteCaptureMethod(uint32_t method) {
    return WriteDecoded("video capture", "method", method, "ds", "mf");
}
bool CConfig::WriteRenderMethod(uint32_t method) {
    return WriteDecoded("render", "method", method, "d3d", "gdi");
}
bool CConfig::WriteD3dApi(uint32_t api) {
    return WriteDecoded("render", "d3dapi", api, "9", "11");
}
bool CConfig::WriteFlipRender(uint32_t value) {
    return WriteDecoded("render", "fliprender", value, "enable", "disable");
}
bool CConfig::WriteDccUpsample(uint32_t value) {
    return WriteDecoded("render", "dccupsample", value, "enable", "disable");
}
bool CConfig::WriteMipmap(uint32_t value) {
    return WriteDecoded("render", "mipmap", value, "enable", "disable");
}
bool CConfig::WriteCustomBlt(uint32_t value) {
    return WriteDecoded("render", "customblt", value, "enable", "disable");
}

std::string ReadIniString(const char* section, const char* key) {
    std::string path;
    // This text matches no name that Decode is given, so a missing path ends as 0 like a missing
    // key.
    if (!ConfigFilePath(&path)) return kNotSet;
    return os::profile::read_string(path, section, key, kNotSet, kIniStringChars);
}

bool WriteIniString(const char* section, const char* key, const char* text) {
    std::string path;
    if (!ConfigFilePath(&path)) return false;
    return text != nullptr ? os::profile::write_string(path, section, key, text)
                           : os::profile::delete_key(path, section, key);
}

void ReadIniSection(const char* section, std::vector<std::pair<std::string, std::string>>* lines) {
    lines->clear();
    std::string path;
    std::vector<std::string> raw;
    if (!ConfigFilePath(&path) || !os::profile::read_section(path, section, &raw)) return;
    size_t room = 1;  // the terminator after the last line
    for (const std::string& line : raw) {
        // Starts as the byte count, which stays in use for a line that is not UTF-8, so such a
        // line still takes up room in the total.
        size_t units = line.size();
        Utf16Length(line, &units);
        room += units + 1;
    }
    if (room > kSectionTooLarge) return;
    for (const std::string& line : raw) {
        size_t units = 0;
        // Only the first "=" splits, so "a = b=c" gives the name "a" and the value "b=c".
        const size_t equals = line.find('=');
        if (!Utf16Length(line, &units) || equals == std::string::npos) continue;
        lines->emplace_back(Trim(std::string_view(line).substr(0, equals)),
                            Trim(std::string_view(line).substr(equals + 1)));
    }
}

uint32_t ParseFormatName(std::string_view text) {
    static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
        {"i420", VideoPixelFormat_I420},
        {"iyuv", VideoPixelFormat_I420},
        {"yv12", VideoPixelFormat_YV12},
        {"yuy2", VideoPixelFormat_YUY2},
        {"uyvy", VideoPixelFormat_UYVY},
        {"bgr24", VideoPixelFormat_BGR24},
        {"bgr24vflip", VideoPixelFormat_BGR24VFlip},
        {"rgb24", VideoPixelFormat_RGB24},
        {"rgb24vflip", VideoPixelFormat_RGB24VFlip},
        {"rgba32", VideoPixelFormat_RGBA32},
        {"bgra32", VideoPixelFormat_BGRA32},
        {"nv12", VideoPixelFormat_NV12},
        {"nv21", VideoPixelFormat_NV21},
        {"mjpg", kVideoFormatMjpg},
    };
    // Two names may share a format, as "i420" and "iyuv" do, so a format cannot be turned back
    // into one certain name.
    for (const auto& [name, format] : kNames)
        if (SameText(text, name)) return format;
    return 0;
}

void ParseFormatRules(std::string_view text, std::vector<CaptureFormatRule>* rules) {
    for (const std::string_view part : Split(text, ';')) {
        CaptureFormatRule rule;
        // Good rules are appended in text order, behind those already in the vector; a bad one
        // does not stop the rest.
        if (ParseRule(part, &rule)) rules->push_back(rule);
    }
}

}  // namespace Corvane
