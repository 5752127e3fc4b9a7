// What the encoder core's tests check with: FFmpeg's test sources as I420 frames, FFmpeg's
// decoder against the reconstructions, its header trace, and the unit types of a stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "enc_core_harness.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace enc_test::checks {


inline bool have_ffmpeg() {
    static const bool have = miravon::test::run_command("ffmpeg -hide_banner -version");
    return have;
}

// n frames of an FFmpeg source (testsrc2, mandelbrot, ...) with optional filters after it,
// as I420, one vector per frame; each clip is made once per run.
inline std::vector<std::vector<uint8_t>> lavfi_frames(const std::string& source, int w, int h, int n,
                                                      const std::string& filters = "") {
    static std::map<std::string, std::vector<std::vector<uint8_t>>> made;
    constexpr int kMade = 8;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    auto& frames = made[source + "@" + size + "," + filters + "@" + std::to_string(n)];
    if (frames.empty()) {
        std::string raw;
        if (!miravon::test::run_command("ffmpeg -v error -f lavfi -i '" + source + "=size=" + size +
                                            ":rate=30" + (filters.empty() ? "" : "," + filters) +
                                            "' -frames:v " + std::to_string(std::max(n, kMade)) +
                                            " -pix_fmt yuv420p -f rawvideo -",
                                        &raw))
            return {};
        const size_t frame = size_t(w) * h * 3 / 2;
        for (size_t at = 0; at + frame <= raw.size(); at += frame)
            frames.emplace_back(raw.begin() + ptrdiff_t(at), raw.begin() + ptrdiff_t(at + frame));
    }
    if (int(frames.size()) < n) return {};
    return {frames.begin(), frames.begin() + n};
}

// The nal_unit_type of every unit of an Annex-B stream, in order.
inline std::vector<int> unit_types(const std::string& s) {
    std::vector<int> types;
    for (size_t at = s.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = s.find(std::string("\0\0\1", 3), at + 3))
        if (at + 3 < s.size()) types.push_back(s[at + 3] & 0x1f);
    return types;
}

// One structure of `ffmpeg -bsf:v trace_headers`: its title and its elements by name (the
// first value of a repeated name, and all of them in order).
struct traced {
    std::string kind;
    std::map<std::string, int> v;
    std::map<std::string, std::vector<int>> all;
    bool has(const std::string& name, int value) const {
        const auto at = all.find(name);
        return at != all.end() && std::find(at->second.begin(), at->second.end(), value) != at->second.end();
    }
    int get(const std::string& name, int otherwise = -1) const {
        const auto at = v.find(name);
        return at == v.end() ? otherwise : at->second;
    }
};

inline std::vector<traced> trace(const std::string& path) {
    std::string text;
    if (!miravon::test::run_command("(ffmpeg -hide_banner -nostdin -i '" + path +
                                        "' -c:v copy -bsf:v trace_headers -f null - 2>&1)",
                                    &text))
        return {};
    static const std::regex element(R"(\] (\d+)\s+(\S+)\s+([01]+) = (-?\d+)$)");
    static const std::regex title(R"(\] ([A-Z][A-Za-z ]+)$)");
    std::vector<traced> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, element) && !out.empty()) {
            out.back().v.emplace(m[2], std::stoi(m[4]));
            out.back().all[m[2]].push_back(std::stoi(m[4]));
        } else if (std::regex_search(line, m, title)) {
            out.push_back({m[1], {}, {}});
        }
    }
    return out;
}

inline std::vector<traced> only(const std::vector<traced>& all, const std::string& kind) {
    std::vector<traced> out;
    for (const traced& t : all)
        if (t.kind == kind) out.push_back(t);
    return out;
}

// The picture as FFmpeg shows it: the reconstruction of whole macroblocks cropped to w x h.
inline std::vector<uint8_t> shown(const i420_record& r, int w, int h) {
    const uint32_t stride = uint32_t(r.p.stride[0]);
    return miravon::test::visible_planes(r.bytes(), stride, uint32_t(r.y.size() / stride), uint32_t(w), uint32_t(h));
}

// FFmpeg decodes `stream` without a message, picture by picture to `md5s` (one run: the frame
// MD5s on standard output, the complaints in a file). FFmpeg refuses user-data messages
// shorter than the standard's 16-byte identifier when told to fail on every error; a stream
// carrying the codec's own messages (a 4-byte tag in its place) is decoded without that, and
// then not even a warning may appear.
inline void expect_ffmpeg_decodes_to(const std::string& stream, const std::vector<std::string>& md5s,
                                     bool explode = true) {
    miravon::test::temp_dir dir;
    const std::string path = dir / "core.264", errors = dir / "errors.txt";
    miravon::test::write_file(path, stream);
    std::string text;
    const bool decoded = miravon::test::run_command(std::string("{ ffmpeg ") +
                                                        (explode ? "-v error -err_detect explode -xerror " : "-v warning ") +
                                                        "-i '" + path + "' -f framemd5 -pix_fmt yuv420p - 2>'" + errors +
                                                        "'; }",
                                                    &text);
    std::string complaints;
    miravon::test::run_command("cat '" + errors + "'", &complaints);
    EXPECT_TRUE(decoded && complaints.empty()) << complaints;
    std::vector<std::string> theirs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') theirs.push_back(line.substr(line.find_last_of(", ") + 1));
    ASSERT_EQ(theirs.size(), md5s.size());
    for (size_t i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(theirs[i], md5s[i]) << "frame " << i;
}

// The session's stream decodes to the reconstructions the core handed back, cropped to w x h.
inline void expect_ffmpeg_decodes(const core_session& s, int w, int h, bool explode = true) {
    std::vector<std::string> md5s;
    for (const i420_record& r : s.recons)
        md5s.push_back(miravon::test::md5_hex(shown(r, w, h)));
    expect_ffmpeg_decodes_to(s.stream, md5s, explode);
}

// Codes the clip with long-term references every fourth base picture (two long-term slots)
// and, at picture `report`, a receiver's report that picture report - 2 was lost.
inline void code_with_loss_report(core_session& s, const std::vector<std::vector<uint8_t>>& frames, int report) {
    ASSERT_EQ(s.created, 0u);
    krvLayerEncodeConfig& l = s.layer();
    l.ltr = 1;
    l.ltr_slots_minus1 = 1;
    l.ltr_interval = 4;
    for (size_t i = 0; i < frames.size(); ++i) {
        l.recovery.state = int(i) == report ? 1 : 0;
        if (int(i) == report) l.recovery.lost_frame_num = uint16_t(3 * (report - 2));  // that picture's time
        ASSERT_EQ(s.code(frames[i].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
    }
}

inline std::string write_temp(const miravon::test::temp_dir& dir, const std::string& stream) {
    const std::string path = dir / "units.264";
    miravon::test::write_file(path, stream);
    return path;
}


}  // namespace enc_test::checks
