// The encode size a receiver's H.264 capability allows. A far end describes its decoder in
// the terms of ITU-T H.241: a level (as an H.241 level code or as level_idc), optional custom
// limits above the level's (CustomMaxMBPS, CustomMaxFS, CustomMaxDPB) and optionally a list
// of sizes it prefers. These functions find the largest picture the level admits at the
// planned frame rate, together with a small negotiated-format record for the owner.
//
// Two families: the camera family picks from fixed 16:9 sizes (or the candidates) at 30 fps;
// the screen-share family fits the source's aspect ratio into the macroblock budget the
// level leaves at 30, 10, 5 or 1 fps.
//
// Every value here comes from the far end: limits and size products are computed in 64 bits
// so that no large value wraps into a small limit, and sizes under one macroblock still
// count as one. Pure functions; no failure: an unknown level falls back to level 5.1, no
// candidates to the fixed sizes, nothing fitting to 352 x 288.
#pragma once

#include <cstdint>

#include "source/frame_attributes.h"

namespace Corvane {

// One row of the H.264 level limits (Table A-1 of the standard).
struct H264LevelRow {
    uint32_t maxMbps;    // macroblocks per second
    uint8_t levelIdc;    // 9 for level 1b
    uint16_t maxFs;      // macroblocks per frame
    uint32_t maxDpbMbs;  // macroblocks of decoded-picture buffer
    uint32_t maxBr;      // units of 1000 bit/s
};

inline constexpr int kH264LevelRows = 16;
inline constexpr int kLevelRow51 = kH264LevelRows - 1;

// The rows in the standard's order: 1, 1b, 1.1, 1.2, 1.3, 2, 2.1, 2.2, 3, 3.1, 3.2, 4, 4.1,
// 4.2, 5, 5.1. Level 4.2 holds MaxMBPS 491520 and MaxFS 8192.
const H264LevelRow& LevelRow(int row);
// The H.241 level code of a row: 15, 19, 22, ... 113.
uint32_t LevelCode(int row);

// A level word: an H.241 level code in the low 16 bits, else level_idc in the high 16 bits.
// -1 when no row matches.
int FindLevelRow(uint32_t levelWord);
// As FindLevelRow, with level 5.1 where no row matches.
int ResolveLevelRow(uint32_t levelWord);
// A profile word: H.241 profile bits in the low 16 bits (0x40 Baseline ... 0x01; none of
// them: High), else profile_idc in the high 16 bits.
uint32_t ResolveProfile(uint32_t profileWord);

// The capability as the size functions read it (seven words; 0, 2 and 4 are not read).
struct H241Capability {
    uint32_t unread0 = 0;
    uint32_t level = 0;  // level word
    uint32_t unread2 = 0;
    uint32_t customMaxMbps = 0;  // units of 500 macroblocks/s
    uint32_t unread4 = 0;
    uint32_t customMaxFs = 0;   // units of 256 macroblocks
    uint32_t customMaxDpb = 0;  // units of 32768 bytes
};
static_assert(sizeof(H241Capability) == 7 * 4);

// A far end's preferred sizes are TvnSignedSize pairs (two 32-bit words each); a size
// without pixels is none.

// The negotiated format, 10 bytes as the owner passes them on.
struct EncodeFormatRecord {
    uint8_t profileIdc = 0;
    uint8_t levelRow = 0;    // 0-15
    uint16_t widthMbs = 0;   // at least 40
    uint16_t heightMbs = 0;  // at least 23
    uint8_t one6 = 0;        // 1
    uint8_t one7 = 0;        // 1
    uint16_t value = 0;      // the caller's, passed through
};
static_assert(sizeof(EncodeFormatRecord) == 10);

// Size flags.
enum RecordSizeFlags : uint32_t {
    kPlanOneFps = 1,  // plan for 1 fps instead of the family's rate
    kIgnoreDpb = 2,   // no decoded-picture-buffer limit
    kIgnoreMbps = 4,  // no macroblock-rate limit (camera family only)
};

// The custom limits in macroblock units.
uint64_t CustomMbps(uint32_t units);  // x 500
uint64_t CustomFs(uint32_t units);    // x 256
uint64_t CustomDpb(uint32_t units);   // x 256 / 3

inline constexpr uint64_t kUnlimited = ~uint64_t{0};

// The limits a size is tested against; each already raised to the level's own.
struct LevelLimits {
    uint64_t mbps = 0;
    uint64_t fs = 0;
    uint64_t dpb = 0;
};
// max(given, row's) for each; MBPS unlimited with kIgnoreMbps, DPB with kIgnoreDpb.
LevelLimits CameraLimits(int row, uint64_t mbps, uint64_t fs, uint64_t dpb, uint32_t flags);
// w x h fits: its macroblocks at `rate` within MBPS, within FS and DPB, each side within
// sqrt(8 x FS) macroblocks. A side under 16 pixels counts one macroblock; an empty side none.
bool SizeFits(const LevelLimits& limits, uint64_t width, uint64_t height, double rate);

struct CameraSizeChoice {
    TvnSize size;
    int index = -1;  // of the fixed size list, or of the winning candidate; -1 for none
};
// The camera family's size: the largest fitting candidate, mapped onto the sizes the camera
// encodes, or without candidates the largest leading entry of the fixed 16:9 list that fits.
// `rateCap` > 0 lowers every planned rate to it.
CameraSizeChoice SelectCameraSize(int row, uint64_t mbps, uint64_t fs, uint64_t dpb, float rateCap,
                                  uint32_t flags, bool allow1080, const TvnSignedSize* candidates,
                                  uint32_t count);

struct ShareSizeChoice {
    TvnSize size;
    uint64_t budget = 0;   // macroblocks a frame may take
    bool changed = false;  // the size differs from the one passed in
};
// The screen-share family's size for `rate`: the macroblock budget, then the largest fitting
// candidate or the source's aspect fitted into the budget, in whole macroblocks.
ShareSizeChoice SelectShareSize(double rate, int row, TvnSize source, uint64_t mbps, uint64_t fs,
                                uint64_t dpb, float rateCap, const TvnSignedSize* candidates, uint32_t count,
                                TvnSize previous);
// The largest size of aspect a : b within `budget` macroblocks and 1920 x 1080.
TvnSize FitAspect(uint64_t a, uint64_t b, uint64_t budget);
// The share encoder's size limits: 1280 x 720 (768 high when fitting to a source the level
// size covers) without 1080, else 1920 x 1080 and the source.
TvnSize ClampShareSize(TvnSize size, bool allow1080, bool fitToSource, TvnSize source);

// The format record of a level size.
EncodeFormatRecord MakeFormatRecord(uint32_t profileIdc, int row, TvnSize levelSize, uint16_t value);

// What the framework's helper interface publishes (each answers 0). The custom FS and DPB
// of the Params functions take their low 24 bits.
void CalcVideoRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t customMaxMbps,
                           uint32_t customMaxFs, uint32_t customMaxDpb, uint16_t value,
                           const TvnSignedSize* candidates, uint32_t count, uint32_t flags, bool allow1080,
                           EncodeFormatRecord* out);
void CalcShareRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t customMaxMbps,
                           uint32_t customMaxFs, uint32_t customMaxDpb, uint16_t value,
                           const TvnSignedSize* candidates, uint32_t count, bool lowRate, bool highRate,
                           uint32_t flags, EncodeFormatRecord* out);
struct RecordSizes {
    TvnSize level;
    TvnSize encode;
};
RecordSizes CalcVideoRecordSize(const H241Capability& capability, const TvnSignedSize* candidates,
                                uint32_t count, uint32_t flags, bool allow1080);
RecordSizes CalcShareRecordSize(const H241Capability& capability, const TvnSignedSize* candidates,
                                uint32_t count, bool lowRate, uint32_t flags, bool fitToSource, bool highRate,
                                TvnSize source);

// The planned rate of the share family: 30 high, else 5 low, else 10; 1 with kPlanOneFps.
double ShareRate(bool lowRate, bool highRate, uint32_t flags);

}  // namespace Corvane
