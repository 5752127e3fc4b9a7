// Shared by the configuration tests: a command line as a program gets it, and the text a
// reader dumps.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/util/krv_cfg_parser.h"

namespace ns_util::test {

// The program name, then the words given.
struct command_line {
    std::vector<std::string> words;
    std::vector<const char*> argv;
    explicit command_line(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "codec_test");
        for (const auto& s : words)
            argv.push_back(s.c_str());
    }
    int argc() const { return static_cast<int>(argv.size()); }
};

// What Dump writes; empty for a null reader.
inline std::string dump_text(const krvCCfgParserBasic* cfg) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    if (f == nullptr) return {};
    if (cfg) cfg->Dump(f);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

}  // namespace ns_util::test
