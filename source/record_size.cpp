/*
 * Picks the frame sizes for recording an H.264 stream from a level, custom limits above it and an
 * optional list of candidate sizes. A level word becomes a row of the level table, the custom
 * limits can only raise that row's limits, and the result bounds the size. The camera path tests
 * whole sizes with SizeFits, while the screen-share path boils the limits down to one budget of
 * macroblocks a frame and fits a size into it. The Params functions pack the outcome into a format
 * record; the Size functions return the level's size together with the size to encode. Nothing is
 * kept between calls.
 */
#include "source/record_size.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace Corvane {

namespace {

// Level 4.2 keeps the limits of level 4.1's frame size (8192 macroblocks) at twice its rate.
constexpr H264LevelRow kLevelRows[kH264LevelRows] = {
    {1485, 10, 99, 396, 64},
    {1485, 9, 99, 396, 128},
    {3000, 11, 396, 900, 192},
    {6000, 12, 396, 2376, 384},
    {11880, 13, 396, 2376, 768},
    {11880, 20, 396, 2376, 2000},
    {19800, 21, 792, 4752, 4000},
    {20250, 22, 1620, 8100, 4000},
    {40500, 30, 1620, 8100, 10000},
    {108000, 31, 3600, 18000, 14000},
    {216000, 32, 5120, 20480, 20000},
    {245760, 40, 8192, 32768, 20000},
    {245760, 41, 8192, 32768, 50000},
    {491520, 42, 8192, 34816, 50000},
    {589824, 50, 22080, 110400, 135000},
    {983040, 51, 36864, 184320, 240000},
};
// Runs parallel to kLevelRows: the index FindLevelRow returns serves both tables, so a row added
// to one needs its code at the same place in the other.
constexpr uint32_t kLevelCodes[kH264LevelRows] = {15, 19, 22, 29, 36, 43, 50,  57,
                                                  64, 71, 78, 85, 92, 99, 106, 113};

constexpr TvnSize kCif{352, 288};
constexpr TvnSize k360p{640, 360};
constexpr TvnSize k720p{1280, 720};
constexpr TvnSize k1080p{1920, 1080};

// The camera's fixed 16:9 sizes with the rate each is planned at (the bitrate stays unread).
struct FixedSize {
    TvnSize size;
    uint32_t bitrate;
    float frameRate;
};
constexpr FixedSize kFixedSizes[] = {
    {kCif, 100000, 15},  {kCif, 200000, 15},   {kCif, 360000, 15},
    {k360p, 640000, 24}, {k720p, 1800000, 30}, {k1080p, 3000000, 30},
};
// Counts the leading entries of kFixedSizes, so the 1080-line entry has to stay last.
constexpr int kFixedSizesWithout1080 = 5;

constexpr float kCandidateRate = 30;
// Budgets (macroblocks) at which the share family stops fitting and takes a fixed size.
constexpr uint64_t kBudgetFor360p = 920;
// 80 x 45 macroblocks, just as 920 is 40 x 23 (360 lines round up to 368) and 8160 is 120 x 68.
constexpr uint64_t kBudgetFor720p = 3600;
constexpr uint64_t kBudgetFor1080p = 8160;
constexpr uint64_t kRateFor1080p = 8099;  // macroblocks a frame, above which 1080 lines may run
// One pixel less than 640 x 360, so an area above it is at least that of 360p.
constexpr uint64_t kLargestMidArea = 230399;
constexpr uint32_t kMinWidthMbs = 40;
constexpr uint32_t kMinHeightMbs = 23;

constexpr uint64_t Mbs(uint64_t pixels) {
    return (pixels + 15) / 16;
}
constexpr uint64_t Ceil16(uint64_t v) {
    return (v + 15) & ~uint64_t{15};
}
constexpr uint64_t Even(uint64_t v) {
    return (v + 1) & ~uint64_t{1};
}
// Saturates instead of wrapping, so a huge side cannot turn into a small one.
uint32_t Narrow(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu));
}

bool HasCandidates(const TvnSignedSize* candidates, uint32_t count) {
    return candidates != nullptr && count > 0;
}

// Whole macroblocks, a side under 16 pixels being one, up to a side shrinking to 16.
TvnSize RoundAndShrink(TvnSize s, uint64_t budget) {
    uint64_t w = Ceil16(s.width), h = Ceil16(s.height);
    const uint64_t limit = 256 * budget;
    const auto tooLarge = [&] { return w * h > limit && w * h > 256; };
    while (tooLarge()) {
        w = w <= 32 ? 16 : w - 16;
        if (!tooLarge()) break;
        h = h <= 32 ? 16 : h - 16;
    }
    return {Narrow(w), Narrow(h)};
}

// The candidate of the largest area among those with pixels that `fits` admits, a later one
// winning a tie; -1 for none.
template <typename Fits>
int LargestCandidate(const TvnSignedSize* candidates, uint32_t count, Fits fits) {
    int best = -1;
    uint64_t bestArea = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const TvnSignedSize& c = candidates[i];
        if (c.width <= 0 || c.height <= 0) continue;
        const uint64_t w = static_cast<uint64_t>(c.width), h = static_cast<uint64_t>(c.height);
        if (!fits(w, h)) continue;
        if (best < 0 || w * h >= bestArea) {
            best = static_cast<int>(i);
            bestArea = w * h;
        }
    }
    return best;
}

// The casts rely on positive sides, which holds for an index from LargestCandidate because it
// skips the others.
TvnSize SizeOf(const TvnSignedSize& c) {
    return {static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height)};
}

}  // namespace

// The clamp turns the -1 of FindLevelRow into row 0, the lowest limits, whereas ResolveLevelRow
// turns it into the highest row. Resolve a level word first when an unknown level should not
// restrict the size.
const H264LevelRow& LevelRow(int row) {
    return kLevelRows[std::clamp(row, 0, kLevelRow51)];
}

uint32_t LevelCode(int row) {
    return kLevelCodes[std::clamp(row, 0, kLevelRow51)];
}

// The low half of the word is a level code and wins when it is not zero; otherwise the high half
// is compared with levelIdc. Both 71 and 31 << 16 give row 9. A word of zero matches nothing.
int FindLevelRow(uint32_t levelWord) {
    const uint32_t code = levelWord & 0xFFFF, idc = levelWord >> 16;
    for (int i = 0; i < kH264LevelRows; ++i)
        if (code != 0 ? kLevelCodes[i] == code : kLevelRows[i].levelIdc == idc) return i;
    return -1;
}

int ResolveLevelRow(uint32_t levelWord) {
    const int row = FindLevelRow(levelWord);
    return row >= 0 ? row : kLevelRow51;
}

// With no bits in the low half, the high half is returned unchecked as the profile. Otherwise the
// first match in table order wins, not the highest profile: 0x48 gives 66, not 100. Low bits that
// match no entry give 100.
uint32_t ResolveProfile(uint32_t profileWord) {
    if ((profileWord & 0xFFFF) == 0) return profileWord >> 16;
    static constexpr struct {
        uint32_t bit, profileIdc;
    } kBits[] = {{0x40, 66}, {0x20, 77}, {0x10, 88}, {0x08, 100}, {0x04, 110}, {0x02, 122}, {0x01, 244}};
    for (const auto& b : kBits)
        if ((profileWord & b.bit) != 0) return b.profileIdc;
    return 100;
}

uint64_t CustomMbps(uint32_t units) {
    return uint64_t{units} * 500;
}
uint64_t CustomFs(uint32_t units) {
    return uint64_t{units} * 256;
}
// Multiplies before dividing, so only the final fraction is lost: 1 unit gives 85 and 3 units give
// 256. The 64-bit operand keeps the product from overflowing.
uint64_t CustomDpb(uint32_t units) {
    return uint64_t{units} * 256 / 3;
}

// A custom limit below the level's own has no effect, so zero means none was given. The flags can
// lift the rate and the picture buffer limits but not the frame size, which therefore still bounds
// every choice.
LevelLimits CameraLimits(int row, uint64_t mbps, uint64_t fs, uint64_t dpb, uint32_t flags) {
    const H264LevelRow& r = LevelRow(row);
    LevelLimits l;
    l.mbps = (flags & kIgnoreMbps) != 0 ? kUnlimited : std::max<uint64_t>(mbps, r.maxMbps);
    l.fs = std::max<uint64_t>(fs, r.maxFs);
    l.dpb = (flags & kIgnoreDpb) != 0 ? kUnlimited : std::max<uint64_t>(dpb, r.maxDpbMbs);
    return l;
}

// All limits are inclusive: 1280x720 is 3600 macroblocks and at 30 frames needs exactly the 108000
// a second of level 3.1, so it fits.
bool SizeFits(const LevelLimits& limits, uint64_t width, uint64_t height, double rate) {
    const uint64_t mw = Mbs(width), mh = Mbs(height), mbs = mw * mh;
    if (limits.mbps != kUnlimited && static_cast<double>(mbs) * rate > static_cast<double>(limits.mbps))
        return false;
    if (mbs > limits.fs || mbs > limits.dpb) return false;
    // The standard bounds each side by sqrt(8 x MaxFS) macroblocks.
    const uint64_t bound = limits.fs > kUnlimited / 8 ? kUnlimited : 8 * limits.fs;
    return mw * mw <= bound && mh * mh <= bound;
}

CameraSizeChoice SelectCameraSize(int row, uint64_t mbps, uint64_t fs, uint64_t dpb, float rateCap,
                                  uint32_t flags, bool allow1080, const TvnSignedSize* candidates,
                                  uint32_t count) {
    const LevelLimits limits = CameraLimits(row, mbps, fs, dpb, flags);
    // The one-frame flag replaces the size's own rate before the cap is applied; a cap of zero or
    // less means no cap.
    const auto planned = [&](float own) {
        const float rate = (flags & kPlanOneFps) != 0 ? 1.0f : own;
        return static_cast<double>(rateCap > 0 ? std::min(rate, rateCap) : rate);
    };
    if (HasCandidates(candidates, count)) {
        const double rate = planned(kCandidateRate);
        const int best = LargestCandidate(
            candidates, count, [&](uint64_t w, uint64_t h) { return SizeFits(limits, w, h, rate); });
        // The index is -1 only here, where candidates were given and none fits; the size is then
        // CIF although that was not tested against the limits.
        if (best < 0) return {kCif, -1};
        const TvnSize s = SizeOf(candidates[best]);
        // The index still names the chosen candidate even when its size is replaced by a standard
        // one: 1440x900 comes back as 1280x720, and with 1080 allowed 1920x1200 comes back as
        // 1920x1080.
        if (allow1080 && s.width > 1919) return {s.height > 1079 ? k1080p : k720p, best};
        if (s.width <= 1280 && s.height <= 768) return {s, best};
        return {k720p, best};
    }
    const int looked = allow1080 ? static_cast<int>(std::size(kFixedSizes)) : kFixedSizesWithout1080;
    // Counts the entries that fit from the start and stops at the first that does not, so the
    // table must stay in rising order of demand. Plain level 3.1 passes five entries and yields
    // 720p at index 4.
    int fitting = 0;
    while (fitting < looked &&
           SizeFits(limits, kFixedSizes[fitting].size.width, kFixedSizes[fitting].size.height,
                    planned(kFixedSizes[fitting].frameRate)))
        ++fitting;
    // When not even the first entry fits, CIF at index 0 is still returned.
    const int index = std::max(fitting - 1, 0);
    return {kFixedSizes[index].size, index};
}

ShareSizeChoice SelectShareSize(double rate, int row, TvnSize source, uint64_t mbps, uint64_t fs,
                                uint64_t dpb, float rateCap, const TvnSignedSize* candidates, uint32_t count,
                                TvnSize previous) {
    const H264LevelRow& r = LevelRow(row);
    const double planned = rateCap > 0 ? std::min(rate, static_cast<double>(rateCap)) : rate;
    const double perFrame = static_cast<double>(std::max<uint64_t>(mbps, r.maxMbps)) / planned;
    // Converting a double beyond the 64-bit range is undefined, so a quotient near 2^64, or the
    // infinity from a rate of zero, becomes kUnlimited.
    const uint64_t byRate = perFrame >= 1.8e19 ? kUnlimited : static_cast<uint64_t>(perFrame);
    const uint64_t byDpb = dpb == kUnlimited ? kUnlimited : std::max<uint64_t>(dpb, r.maxDpbMbs);
    ShareSizeChoice choice;
    // The tightest limit decides. Level 3.1 at 10 frames a second would allow 10800 macroblocks by
    // rate, but its frame size holds the budget at 3600.
    choice.budget = std::min({byRate, std::max<uint64_t>(fs, r.maxFs), byDpb});
    const uint64_t budget = choice.budget;

    TvnSize s;
    if (HasCandidates(candidates, count)) {
        // Candidates are tested against the budget alone, not the bound on each side that SizeFits
        // applies, and the winner is not rounded to macroblocks.
        const int best = LargestCandidate(candidates, count,
                                          [&](uint64_t w, uint64_t h) { return Mbs(w) * Mbs(h) <= budget; });
        s = best < 0 ? kCif : SizeOf(candidates[best]);
        if (s.width > 1920 || s.height > 1080) s = k1080p;
    } else {
        if (source.width > 0 && source.height > 0)
            s = FitAspect(source.width, source.height, budget);
        else if (budget < kBudgetFor360p)
            s = kCif;
        else if (budget >= kBudgetFor720p)
            s = budget < kBudgetFor1080p ? k720p : TvnSize{1920, 1088};
        else
            s = FitAspect(16, 9, budget);
        // Brings the fixed sizes under the budget as well: with 99 macroblocks, CIF shrinks to
        // 192x128.
        s = RoundAndShrink(s, budget);
    }
    choice.size = s;
    choice.changed = s.width != previous.width || s.height != previous.height;
    return choice;
}

// The long side relative to 16:9 comes from the budget and the other follows from the ratio, 4:3
// in 3600 macroblocks giving 1088x816. A zero side in the ratio gives an empty size.
TvnSize FitAspect(uint64_t a, uint64_t b, uint64_t budget) {
    if (a == 0 || b == 0) return {};
    const double B = static_cast<double>(budget), da = static_cast<double>(a), db = static_cast<double>(b);
    uint64_t w, h;
    if (a * 1080 < b * 1920) {  // taller than 16:9
        h = std::min<uint64_t>(16 * static_cast<uint64_t>(std::sqrt(B * db / da)), 1080);
        w = std::min<uint64_t>(Ceil16(h * a / b), 1920);
    } else {
        w = std::min<uint64_t>(16 * static_cast<uint64_t>(std::sqrt(B * da / db)), 1920);
        h = std::min<uint64_t>(Even(w * b / a), 1080);
    }
    // Rounding the second side up can overrun the budget, so one macroblock column is given back.
    // For 16:9 in 3000, 1168x658 needs 3066 and becomes 1152x648, which needs 2952. The width test
    // keeps the unsigned subtraction from wrapping.
    if (Ceil16(h) * w / 256 > budget && w >= 16) {
        w -= 16;
        h = Even(w * b / a);
    }
    return {Narrow(w), Narrow(h)};
}

// With 1080 allowed the source also caps each side, so it must be known there: a zero source side
// gives a zero result. Without it the source only decides between 720 and 768 lines.
TvnSize ClampShareSize(TvnSize size, bool allow1080, bool fitToSource, TvnSize source) {
    if (!allow1080) {
        const bool covers = size.width >= source.width && size.height >= source.height;
        return {std::min(size.width, 1280u), std::min(size.height, fitToSource && covers ? 768u : 720u)};
    }
    return {std::min({size.width, 1920u, source.width}), std::min({size.height, 1080u, source.height})};
}

// Sizes up to 640x360 are all recorded as 40 x 23 macroblocks, so CIF is written larger than it
// was chosen; 1920x1080 gives 120 x 68.
EncodeFormatRecord MakeFormatRecord(uint32_t profileIdc, int row, TvnSize levelSize, uint16_t value) {
    EncodeFormatRecord r;
    r.profileIdc = static_cast<uint8_t>(profileIdc);
    r.levelRow = static_cast<uint8_t>(std::clamp(row, 0, kLevelRow51));
    r.widthMbs = static_cast<uint16_t>(levelSize.width <= 640 ? kMinWidthMbs : Mbs(levelSize.width));
    r.heightMbs = static_cast<uint16_t>(levelSize.height <= 360 ? kMinHeightMbs : Mbs(levelSize.height));
    r.one6 = 1;
    r.one7 = 1;
    r.value = value;
    return r;
}

// The one-frame flag beats both rates and the high rate beats the low one. The result is at least
// 1, which the divisions by it rely on.
double ShareRate(bool lowRate, bool highRate, uint32_t flags) {
    if ((flags & kPlanOneFps) != 0) return 1;
    return highRate ? 30 : lowRate ? 5 : 10;
}

void CalcVideoRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t customMaxMbps,
                           uint32_t customMaxFs, uint32_t customMaxDpb, uint16_t value,
                           const TvnSignedSize* candidates, uint32_t count, uint32_t flags, bool allow1080,
                           EncodeFormatRecord* out) {
    if (out == nullptr) return;
    const int row = ResolveLevelRow(levelWord);
    const CameraSizeChoice c =
        SelectCameraSize(row, CustomMbps(customMaxMbps), CustomFs(customMaxFs & 0xFFFFFF),
                         CustomDpb(customMaxDpb & 0xFFFFFF), 0, flags, allow1080, candidates, count);
    *out = MakeFormatRecord(ResolveProfile(profileWord), row, c.size, value);
}

// Passes no source and no previous size, so without candidates the budget alone sets the size and
// the choice's changed mark is not used.
void CalcShareRecordParams(uint32_t profileWord, uint32_t levelWord, uint32_t customMaxMbps,
                           uint32_t customMaxFs, uint32_t customMaxDpb, uint16_t value,
                           const TvnSignedSize* candidates, uint32_t count, bool lowRate, bool highRate,
                           uint32_t flags, EncodeFormatRecord* out) {
    if (out == nullptr) return;
    const int row = ResolveLevelRow(levelWord);
    const uint64_t dpb = (flags & kIgnoreDpb) != 0 ? kUnlimited : CustomDpb(customMaxDpb & 0xFFFFFF);
    const ShareSizeChoice c =
        SelectShareSize(ShareRate(lowRate, highRate, flags), row, {}, CustomMbps(customMaxMbps),
                        CustomFs(customMaxFs & 0xFFFFFF), dpb, 0, candidates, count, {});
    *out = MakeFormatRecord(ResolveProfile(profileWord), row, c.size, value);
}

RecordSizes CalcVideoRecordSize(const H241Capability& capability, const TvnSignedSize* candidates,
                                uint32_t count, uint32_t flags, bool allow1080) {
    const int row = ResolveLevelRow(capability.level);
    const CameraSizeChoice c =
        SelectCameraSize(row, CustomMbps(capability.customMaxMbps), CustomFs(capability.customMaxFs),
                         CustomDpb(capability.customMaxDpb), 0, flags, allow1080, candidates, count);
    RecordSizes r{c.size, c.size};
    // Without candidates the level may announce 720p or more while encoding stays within 640x360;
    // a candidate is encoded at the size chosen.
    if (!HasCandidates(candidates, count))
        r.encode = {std::min(c.size.width, 640u), std::min(c.size.height, 360u)};
    return r;
}

RecordSizes CalcShareRecordSize(const H241Capability& capability, const TvnSignedSize* candidates,
                                uint32_t count, bool lowRate, uint32_t flags, bool fitToSource, bool highRate,
                                TvnSize source) {
    const int row = ResolveLevelRow(capability.level);
    const double rate = ShareRate(lowRate, highRate, flags);
    const uint64_t dpb = (flags & kIgnoreDpb) != 0 ? kUnlimited : CustomDpb(capability.customMaxDpb);
    const uint64_t mbps = CustomMbps(capability.customMaxMbps);
    const ShareSizeChoice c = SelectShareSize(rate, row, source, mbps, CustomFs(capability.customMaxFs), dpb,
                                              0, candidates, count, {});
    RecordSizes r{c.size, c.size};
    if (HasCandidates(candidates, count)) return r;

    const uint64_t perFrame = std::max<uint64_t>(LevelRow(row).maxMbps, mbps) / static_cast<uint64_t>(rate);
    // Needs both the room for 8160 macroblocks and a source large enough to gain from it. Level 4
    // at 30 frames has a budget of 8192, so a 1920x1080 source gets a level size of 1920x1088 and
    // is encoded at 1920x1080.
    const bool allow1080 = c.budget >= kBudgetFor1080p && (source.width > 1440 || source.height >= 901) &&
                           perFrame > kRateFor1080p;
    TvnSize e = ClampShareSize(c.size, allow1080, fitToSource, source);
    if (fitToSource) {
        e = {std::min(e.width, source.width), std::min(e.height, source.height)};
    } else if ((e.width < 1280 || e.height < 720) && uint64_t{e.width} * e.height > kLargestMidArea) {
        e = k360p;
    }
    r.encode = e;
    return r;
}

}  // namespace Corvane
