// Test configurations of the codec: a run (files, picture sizes and formats, transcoder and
// pre-processing settings) described as keys of an INI configuration, read from a file and
// from command-line options that replace what the file says. Each parser owns one reader,
// made by its parse entry; the getters read through it and give their defaults without one.
//
// Command-line options come in pairs, an option word and its value: "-sw 1280". A word is
// looked up in the parser's option table; a word "-dsection:key" names any key. Parsing
// stops at the first word without a hyphen; options it cannot place (unknown, no value,
// no colon, a text over 255 characters) are skipped and the others still apply.
//
// Named values match the whole value text, case-sensitively; any other text gives the
// getter's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/util/krv_cfg_parser.h"

namespace ns_util {

// A named value of a configuration key and its code.
struct krvCfgName {
    const char* name;
    int32_t code;
};

// An option word (without its hyphen) and where its value goes.
struct krvCfgOption {
    const char* word;
    const char* section;
    const char* key;
};

// One option ready to apply, in the parsers' buffers of 256 bytes.
struct krvCfgEntry {
    char section[krvCCfgParserBasic::kTextBuffer];
    char key[krvCCfgParserBasic::kTextBuffer];
    char value[krvCCfgParserBasic::kTextBuffer];
};

// The profile names that the transcoder, encoder and decoder sections share.
extern const krvCfgName kKrvProfileNames[6];

class krvCComParseConfig {
public:
    krvCComParseConfig() = default;
    krvCComParseConfig(const krvCComParseConfig&) = delete;
    krvCComParseConfig& operator=(const krvCComParseConfig&) = delete;
    virtual ~krvCComParseConfig();

    // 0 without options (argc below 2). Otherwise 1: a first argument containing ".cfg" is
    // the file to read, with the options after it; else the reader starts empty.
    int ParseArgs(int argc, const char* const* argv);
    // Writes the options after argv[0] into the reader: 0 when argc is below 2, else 1.
    virtual int Parse(int argc, const char* const* argv);

    krvCCfgParserBasic* GetCfgParser() const { return cfg_.get(); }

    // "section_basic"
    const char* GetWorkDir() const;
    const char* GetInputFileName() const;
    int GetSourceWidth() const;   // 0
    int GetSourceHeight() const;  // 0
    float GetSourceFrameRate(float default_value) const;
    int32_t GetSourceFormat() const;  // VIDEOFMT_I420
    int GetSourceRotateAngle(int default_value) const;
    const char* GetOutputFileName() const;
    int GetTargetWidth(int default_value) const;
    int GetTargetHeight(int default_value) const;
    int32_t GetTargetFormat(int32_t default_value) const;
    int GetStartFrameNum(int default_value) const;
    int GetMaxFrameNumLimit(int default_value) const;
    int GetCpuNum(int default_value) const;
    int GetGpuFlag(int default_value) const;

protected:
    // Fills `entry` for an option word and its value; false when the word is not one of
    // the parser's or does not fit.
    using OptionLookup = bool (*)(const char* word, const char* value, krvCfgEntry* entry);

    void LoadFile(const char* path);  // a reader over the file, replacing any other
    // The option loop shared by every parser.
    void ParseOptions(int argc, const char* const* argv, OptionLookup lookup);
    static bool FindOption(const krvCfgOption* table, size_t count, const char* word, const char* value,
                           krvCfgEntry* entry);
    // The common table and the general "-dsection:key" form.
    static bool CommonOption(const char* word, const char* value, krvCfgEntry* entry);

    const char* ReadString(const char* key) const;
    int ReadInt(const char* key, int default_value, int key_size = krvCCfgParserBasic::kTextBuffer) const;
    double ReadDouble(const char* key, double default_value) const;
    int32_t ReadFormat(const char* key, int32_t default_value,
                       int key_size = krvCCfgParserBasic::kTextBuffer) const;
    int32_t ReadName(const char* key, const krvCfgName* names, size_t count, int32_t default_value,
                     int key_size = krvCCfgParserBasic::kTextBuffer) const;
    template <size_t N>
    int32_t ReadName(const char* key, const krvCfgName (&names)[N], int32_t default_value) const {
        return ReadName(key, names, N, default_value);
    }
    // Base-2 bit fields: signed ones clamp at 0x7FFFFFFF, unsigned ones at 0xFFFFFFFF.
    int32_t ReadSignedBits(const char* key) const;
    uint32_t ReadUnsignedBits(const char* key) const;

private:
    bool ApplyEntry(const krvCfgEntry& entry);

    std::unique_ptr<krvCCfgParserBasic> cfg_;
};

// The screen-content transcoder's keys ("section_trc_common").
class krvCTrcParseConfig : public krvCComParseConfig {
public:
    int Parse(int argc, const char* const* argv) override;

    const char* GetInputSubPicFileName() const;
    int GetSourceSubPicWidth(int default_value) const;
    int GetSourceSubPicHeight(int default_value) const;
    int GetSourceSubPicPositionX(int default_value) const;
    int GetSourceSubPicPositionY(int default_value) const;
    const char* GetDecFileName() const;
    const char* GetRecFileName() const;
    int32_t GetProfile(int32_t default_value) const;
    int32_t GetTranscodeMode(int32_t default_value) const;

private:
    static bool TrcOption(const char* word, const char* value, krvCfgEntry* entry);
};

// The pre-processing passes ("section_vpp_common", "section_vpp_pass_%d"); the options are
// the common ones.
class krvCVppParseConfig : public krvCComParseConfig {
public:
    int GetPassNum(int default_value) const;
    int32_t GetPassMethod(int pass) const;  // the library's method id, 0 when unknown
    int GetPassTargetWidth(int pass, int default_value) const;
    int GetPassTargetHeight(int pass, int default_value) const;
    int32_t GetPassTargetFormat(int pass, int32_t default_value) const;
};

}  // namespace ns_util
