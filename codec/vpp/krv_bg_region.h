// How the background extraction judges colours, and the records of its colour regions.
//
// The colour measures are integer rules shared by every stage: the chroma of a colour (about
// a third of its distance from the grey axis), two luma rules (one for region colours, one
// for block colours), a hue turned by 60° so that red is 60 and magenta about 0 (grey 360),
// the luma and chroma differences by which two colours count as the same, a purity against
// the gamut's luma at the colour's hue, and the circular hue distance with the side of one
// hue relative to another.
//
// krvBgRegion is one colour region of the block grid (the segmentation builds it, later
// stages label it); krvBgRegionGroup gathers undecided regions that are judged together.
// Both live in codec memory, so that a failed allocation gives a null record.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/krv_memory.h"

namespace ns_vpp {

// ---- colour measures (channels 0..255, arithmetic in signed integers)

// Channel indices (0 R, 1 G, 2 B) of the largest and the smallest channel with the tie rules
// every stage shares: the largest is R unless G is above it, and B only when strictly above
// both; the smallest is G when R ≥ G, else R, and B only when strictly below both.
struct krv_bg_channels {
    int32_t largest;
    int32_t smallest;
    int32_t middle;
};
krv_bg_channels krv_bg_channel_order(int32_t r, int32_t g, int32_t b);

// Hue in degrees 0..359, turned by 60° from the usual hexagonal hue (red 60, yellow 120,
// green 180, cyan 240, blue 300, magenta 1); 360 for grey.
int32_t krv_bg_hue(int32_t r, int32_t g, int32_t b);

// Chroma from the 10-bit square-root table: (sqrt10((2R − G − B)² + (2G − R − B)² + (2B − R −
// G)²) · 341 + 512) >> 10, 0..208.
int32_t krv_bg_chroma(const uint16_t* sqrt10, int32_t r, int32_t g, int32_t b);

// Luma of a region's colour and of a block's colour.
constexpr int32_t krv_bg_region_luma(int32_t r, int32_t g, int32_t b) {
    return (r + g + b + 1) / 3;
}
constexpr int32_t krv_bg_block_luma(int32_t r, int32_t g, int32_t b) {
    return ((r + g + b) * 341 + 512) >> 10;
}

// The difference of two colours, given componentwise: the signed luma difference (dR + dG +
// dB + 2) >> 2 (callers compare its magnitude) and the squared chroma difference, the sum of
// the squares of (2dG − dB − dR + 2) >> 2 and its two rotations, at most 65535.
constexpr int32_t krv_bg_luma_difference(int32_t dr, int32_t dg, int32_t db) {
    return (dr + dg + db + 2) >> 2;
}
int32_t krv_bg_chroma_difference(int32_t dr, int32_t dg, int32_t db);

// The gamut table: for each hue 0..359, the luma of the fully saturated colour of that hue
// (channels 255, 0 and the hue's middle value, rounded up) and its chroma. A colour whose
// channel sum reaches three times the luma lies on the white side of the gamut.
struct krv_bg_gamut_row {
    int16_t luma;
    int16_t chroma;
};
const krv_bg_gamut_row* krv_bg_gamut_table();  // 360 rows

// Purity 0..1000 of a chromatic colour of hue `hue` (0..359): towards white, (3·max − S) ·
// 1000 / (765 − S); towards black, (S − 3·min) · 1000 / S, S the channel sum, both rounded.
// 0 for hue 360 (grey).
int32_t krv_colour_purity(int32_t r, int32_t g, int32_t b, int32_t hue);

// The circular distance of two hues, 0..180, and the side of a relative to b: 0 when a lies
// counter-clockwise of b along the short way (above), 1 otherwise. `side` may be null.
int32_t krv_hue_distance(int32_t a, int32_t b, int32_t* side);
// side × 16384 + distance, the packed form later stages keep.
int32_t krv_hue_side_code(int32_t a, int32_t reference);

// Region labels.
enum krv_bg_label : int32_t {
    kBgLabelBackground = 0,
    kBgLabelForeground = 1,
    kBgLabelOffKey = 2,     // member of an off-key colour cluster (or a blend, general backdrops)
    kBgLabelUndecided = 3,  // a colour region still to be judged
    kBgLabelExcluded = 4,   // a textured region, never keyed by its colour
};

// A region's blocks as runs: length in bits 0..9, first column in 10..19, row in 20..29.
constexpr uint32_t krv_bg_run(int32_t row, int32_t column, int32_t length) {
    return (uint32_t(row & 1023) << 20) | (uint32_t(column & 1023) << 10) | uint32_t(length & 1023);
}
constexpr int32_t krv_bg_run_row(uint32_t run) {
    return int32_t((run >> 20) & 1023);
}
constexpr int32_t krv_bg_run_column(uint32_t run) {
    return int32_t((run >> 10) & 1023);
}
constexpr int32_t krv_bg_run_length(uint32_t run) {
    return int32_t(run & 1023);
}

inline constexpr uint16_t kBgNoRegion = 0xFFFF;

// One colour region. Reset clears what the constructor sets and keeps the vectors' room.
struct krvBgRegion : ns_util::krv_aligned_object {
    krvBgRegion();
    void Reset();

    uint32_t blockCount;  // 16 × 16 blocks; the colour sums are sums of block means
    uint16_t index;       // in its list; 65535 while unset
    std::vector<uint32_t> blockRuns;
    int32_t label;
    int32_t sumR, sumG, sumB;
    uint8_t meanR, meanG, meanB;  // (sum + count / 2) / count
    uint8_t minChannel, maxChannel;
    uint8_t seedR, seedG, seedB;              // the colour of the block the region grew from
    uint16_t lumaVariation, chromaVariation;  // the largest of its blocks
    std::vector<krvBgRegion*> neighbours;
    uint8_t estR, estG, estB;  // the estimate colour, the mean colour at segmentation
    uint8_t mostlyBackdrop;    // of the seed block
    int16_t hue, chroma, luma, purity;
    int16_t firstColumn, lastColumn, firstRow, lastRow;  // 16384, -1, 16384, -1 while empty
    krvBgRegion* root;  // where the background label spread from (itself for a seed)
    int16_t hueTolerance;
    // Intrusive ordered lists.
    krvBgRegion *lumaPrev, *lumaNext;
    krvBgRegion *chromaPrev, *chromaNext;
    krvBgRegion *huePrev, *hueNext;
    krvBgRegion *weightPrev, *weightNext;
    krvBgRegion *distancePrev, *distanceNext;
    int16_t sideCode;  // side × 16384 + hue distance to the key hue
    // Offset from the key colour.
    int16_t offR, offG, offB;
    int32_t offSquared;
    int16_t offLength, offHue, offTilt;
    int32_t offWeight;                 // offLength × blockCount
    uint8_t chromaClass, purityClass;  // 255 while unset
    uint8_t queued;
    uint8_t neighbourKinds;
    uint8_t thin;  // a small or line-shaped patch
    uint32_t grouped, counted, inBand;
    // The general backdrop's view of the region.
    int32_t lumaDiff;             // to the backdrop colour, signed; its magnitude after the outlier pruning
    int32_t chromaDiff;           // squared chroma difference to it; the chroma distance after the pruning
    int16_t blendDistance;        // scaled squared distance to a foreground's colour line, 0x7FFF: none
    int16_t blendPosition;        // where along that line, 256 at the foreground's estimate colour
    uint8_t shadow;               // a shadow or highlight of the backdrop
    int16_t corrR, corrG, corrB;  // the mean colour with the shadow or highlight taken out
};

// One foreground colour of a general backdrop, gathered from regions and texture samples, with
// its offset from the backdrop colour and its best partner: the cluster whose colour line
// (from the backdrop through the partner's colour) it lies nearest to.
struct krvBgColourCluster : ns_util::krv_aligned_object {
    uint32_t weight = 0;  // blocks (or texture samples) gathered
    int32_t sumR = 0, sumG = 0, sumB = 0;
    uint8_t meanR = 0, meanG = 0, meanB = 0;  // (sum + weight / 2) / weight
    uint8_t fromTexture = 0;
    uint8_t onBlendLine = 0;
    int16_t offR = 0, offG = 0, offB = 0;  // mean − backdrop colour
    int32_t offSquared = 0;
    int32_t bestLineDistance = 0x40000000;
    int64_t crossSquared = 0;  // of the halved cross product with the partner's offset
    int32_t dotProduct = 0;
    int32_t partner = -1;
};

// Undecided regions judged as one: members, their background and foreground neighbours.
// Each push adds the region's blocks to its vector's sum, to allBlocks and to the 64-bit
// running total.
struct krvBgRegionGroup : ns_util::krv_aligned_object {
    krvBgRegionGroup();  // 8 entries of room in each vector
    void Reset();

    void PushBgNeighbour(krvBgRegion* region);
    void PushFgNeighbour(krvBgRegion* region);
    void PushMember(krvBgRegion* region);

    std::vector<krvBgRegion*> bgNeighbours, fgNeighbours, members;
    krvBgRegion *memberFirst, *memberLast;  // chroma ascending, ties by luma ascending
    uint32_t bgNeighbourBlocks, fgNeighbourBlocks, memberBlocks, allBlocks;
    uint64_t blockTotal;
    uint32_t touchesOther;  // a neighbour labelled other than 0, 1 or 3 was met
    uint32_t small;
    uint8_t neighbourKinds;
    int32_t meanChroma;
    int32_t meanHue, meanLuma, meanChroma2;  // second pass
    int32_t chromaHigh, chromaLow;           // the bounds a list was decided with (its first group)
    int32_t decision;                        // the rule that decided the group; -1 none
    krvBgRegionGroup *prev, *next;           // by memberBlocks descending
};

// ---- a solid backdrop: hue bands, offsets from the key colour, their correlation

// The six coarse hue bands: 0 21..90, 1 91..140, 2 141..220, 3 221..250, 4 251..320 and 5
// every other hue (321..360 and 0..20, width 60; grey 360 falls in it).
struct krv_bg_hue_band {
    int32_t band;
    int32_t lower, upper, width;
};
krv_bg_hue_band krv_bg_fine_hue_band(int32_t hue);
// 1 when two hues count as close: the same band, or neighbouring bands (5 and 0 across red)
// with each hue within a third of its band's width of the border they share.
int32_t krv_bg_fine_hue_bands_close(int32_t hue1, int32_t hue2);

// The hue of an offset vector d (channel differences) by the hue's sector rule, without the
// wrap: 0..360, 60 when every offset is equal.
int32_t krv_bg_offset_hue(int32_t dr, int32_t dg, int32_t db);
// The angle in degrees between d and the grey axis through the arc-cosine table: 0 straight
// towards brighter grey, 180 towards darker grey, 90 for d = 0.
int32_t krv_bg_offset_tilt(int32_t dr, int32_t dg, int32_t db);
// The offset of a pixel colour from a reference colour: its hue, tilt and length (rounded).
void krv_bg_offset_features(int32_t* hue, int32_t* tilt, int32_t* length, const uint8_t pixel[3],
                            const uint8_t reference[3]);

// Where offset o lies against axis a (|a|² raised to 1 when 0): along, 256 at the axis's end
// ((o·a × 256 + |a|²/2) / |a|²), and perp, the rounded distance from the axis's line from the
// squared lengths (0 when o is on it).
struct krv_bg_line_position {
    int32_t along, perp;
};
krv_bg_line_position krv_bg_line_place(const int32_t o[3], const int32_t a[3]);

// r² × 1000 (rounded) of n value pairs, with the sign bit set when the slope is not positive.
// When either vector has no variance *result is left as it is.
void krv_correlation_permille(const int32_t* x, const int32_t* y, int32_t n, int32_t* result);

// Undecided regions' groups filed by the kinds of neighbour they touch (kinds & 3): 0
// neither close background nor close foreground, 1 close background only, 2 close
// foreground only, 3 both; each list by memberBlocks descending.
struct krvBgGroupLists {
    krvBgRegionGroup* first[4] = {};
    krvBgRegionGroup* last[4] = {};
};
// Inserts after the groups with equal or more member blocks.
void krv_bg_insert_group(krvBgGroupLists* lists, int32_t list, krvBgRegionGroup* group);
void krv_bg_free_groups(krvBgGroupLists* lists);
// Links a region into a group's member list (chroma ascending, luma ascending on a tie,
// after equal keys) through its chroma links.
void krv_bg_insert_member(krvBgRegionGroup* group, krvBgRegion* region);

// Neighbour kinds of an uncertain region.
inline constexpr uint8_t kBgKindCloseBackground = 0x01;
inline constexpr uint8_t kBgKindCloseForeground = 0x02;  // close, and hue within 15 degrees
inline constexpr uint8_t kBgKindOtherUndecided = 0x08;   // undecided, not uncertain, not close in both
inline constexpr uint8_t kBgKindOffKeyOrExcluded = 0x10;
inline constexpr uint8_t kBgKindCloseUndecided = 0x20;  // undecided, not uncertain, close in both
inline constexpr uint8_t kBgKindFarBackground = 0x40;
inline constexpr uint8_t kBgKindFarForeground = 0x80;

}  // namespace ns_vpp
