/*
 * Turns a block into flat or ramped lines plus a small palette and writes the matching
 * reconstruction. Quantise settles the tolerance and threshold, has the range kernels choose rows
 * or columns, then reduces the samples of the remaining lines to a few colours. With a large
 * threshold, lines that became one colour join the flat ones before anything is rebuilt. Flat
 * lines are reconstructed first, because mapping the others may read the finished line before
 * them. The line mode set by luma persists in the object, so luma has to be quantised before the
 * chroma of its macroblock.
 */
#include "codec/avc/krv_enc_text_quant.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_avc {

namespace {

// The range kernels compare in 8 bits and the sums clamp at threshold + 1: the analysis
// never looks at more than this.
constexpr uint32_t kAnalysisThresholdLimit = 24;
// Larger than any flat cost, which is at most 16 x 255 = 4080, so a line that reverses direction
// never codes as a ramp.
constexpr int kNotMonotonic = 1 << 30;
// A colour merges only while distance x count stays below this.
constexpr int kMergeLimit = 192;

}  // namespace

// Clustering depends on this order: strong colours become representatives before weak ones, and
// equal counts form one ascending run. Comparing the value too makes the result deterministic, as
// std::sort does not preserve ties.
void krvTextSortColours(krvTextColourCount* pairs, int n) {
    std::sort(pairs, pairs + n, [](const krvTextColourCount& a, const krvTextColourCount& b) {
        return a.count != b.count ? a.count > b.count : a.value < b.value;
    });
}

// Greedy pass: each pair still holding a count becomes a representative r and absorbs later pairs
// by zeroing their counts, so the palette comes out in descending order of the representatives'
// own counts.
int krvTextClusterColours(krvTextColourCount* pairs, int n, int t, uint8_t* palette) {
    int colours = 0;
    for (int p = 0; p < n; ++p) {
        const int count = pairs[p].count;
        if (count == 0) continue;
        int r = pairs[p].value;
        int pending = -1;
        // Equal-count joins are averaged in once, using only the last and so highest one. With t =
        // 4 and 20 samples each at 100, 106 and 108, both others join within 2t of 100 and r
        // becomes (108 + 100) / 2 = 104, at most t from all three.
        const auto settle = [&] {
            if (pending >= 0) r = (pending + r) / 2;
            pending = -1;
        };
        bool pass_equal = false;
        for (int q = p + 1; q < n; ++q) {
            const int g = pairs[q].count, c = pairs[q].value;
            if (g == 0) continue;
            if (g == count) {
                if (pass_equal) continue;
                // Only colours above the representative join it at equal counts.
                const int d = static_cast<uint16_t>(c - r);
                if (d <= 2 * t && d * g < kMergeLimit) {
                    pairs[q].count = 0;
                    pending = c;
                } else {
                    // One equal-count colour out of reach ends the run, since the values ascend
                    // and the rest lie further away.
                    settle();
                    pass_equal = true;
                }
                continue;
            }
            // Counts are below the representative's from here on, and the average must be final
            // before distances are measured against it.
            settle();
            const int d = std::abs(c - r);
            // At distance 4 a colour with 47 samples can merge (188), while one with 48 stays
            // separate (192).
            if (d <= t && d * g < kMergeLimit) pairs[q].count = 0;
        }
        settle();
        palette[colours++] = static_cast<uint8_t>(r);
    }
    return colours;
}

void krvTextAssignColours(const uint16_t* histogram, const uint8_t* palette, int palette_size, int t, uint8_t* map,
                          int* colour_counts) {
    std::memset(map, kTextNoIndex, 256);
    std::fill(colour_counts, colour_counts + palette_size, 0);
    for (int k = 0; k < palette_size; ++k) {
        const int g = palette[k];
        for (int v = std::max(g - t, 0); v <= std::min(g + t, 255); ++v) {
            if (histogram[v] == 0) continue;
            // A later colour takes a value over only when strictly nearer. With colours 100 and
            // 106 and t = 4, value 103 is 3 from both and stays with the first, while 104 moves to
            // the second and takes its samples along.
            if (map[v] != kTextNoIndex) {
                if (std::abs(v - g) >= std::abs(v - palette[map[v]])) continue;
                colour_counts[map[v]] -= histogram[v];
            }
            map[v] = static_cast<uint8_t>(k);
            colour_counts[k] += histogram[v];
        }
    }
    // A value the averaging left further than t from every colour still needs one.
    for (int v = 0; v < 256; ++v) {
        if (histogram[v] == 0 || map[v] != kTextNoIndex) continue;
        int best = 0;
        for (int k = 1; k < palette_size; ++k)
            if (std::abs(v - palette[k]) < std::abs(v - palette[best])) best = k;
        map[v] = static_cast<uint8_t>(best);
        colour_counts[best] += histogram[v];
    }
}

// Equal neighbours are skipped, so 10, 10, 12, 12, 15 passes and 10, 12, 11 fails at its last
// sample; a constant line passes.
bool krvTextIsMonotonic(const uint8_t* line, ptrdiff_t step, int n) {
    int direction = 0;
    for (int k = 1; k < n; ++k) {
        const int d = line[k * step] - line[(k - 1) * step];
        if (d == 0) continue;
        const int sign = d > 0 ? 1 : -1;
        if (direction == 0)
            direction = sign;
        else if (sign != direction)
            return false;
    }
    return true;
}

std::unique_ptr<krvCEncTextQuantRecon> krvCEncTextQuantRecon::Create(krv_result* result, uintptr_t owner,
                                                                     uint32_t cpu_flags) {
    // The constructor is not public; `q` owns the object, then the caller.
    std::unique_ptr<krvCEncTextQuantRecon> q(new (std::nothrow) krvCEncTextQuantRecon(owner, cpu_flags));
    if (result) *result = q ? 0 : kTextQuantNoScratch;
    return q;
}

krvCEncTextQuantRecon::krvCEncTextQuantRecon(uintptr_t owner, uint32_t cpu_flags)
    : owner_(owner), kernels_(krvChooseTextLineKernels(cpu_flags)) {}

krv_result krvCEncTextQuantRecon::Quantise(krvTextRecord* r, uint8_t* recon, const uint8_t* source, int plane,
                                           int tolerance) {
    int t = tolerance;
    uint32_t threshold = static_cast<uint32_t>(2 * t) & 0xff;
    if (plane == 0) {
        // The mode decision's findings, which the results below overwrite.
        const int a = r->line_value[0], content_class = r->line_value[1], a2 = r->line_value_count;
        // A positive a pulls the threshold below itself: tolerance 10 gives 20, and with a = 12
        // that becomes 11 and t becomes 5.
        if (threshold >= static_cast<uint32_t>(a)) {
            threshold = static_cast<uint32_t>(a - 1) & 0xff;
            t = static_cast<int>(threshold / 2);
        }
        const bool sparse = a2 <= 8 && a <= (a2 <= 4 ? 80 : 64);
        // This member is separate from the record's line_mode, which holds the row or column
        // choice. When it is 1, luma uses t = 1 and threshold 2 whatever tolerance was passed, and
        // the chroma calls that follow use 8 and 16.
        line_mode_ = content_class > 1 || sparse ? 1 : 0;
        if (line_mode_) t = 1, threshold = 2;
    } else if (line_mode_ == 1) {
        threshold = 16, t = 8;
    }
    log2_size_ = plane == 0 ? 4 : 3;
    size_ = 1 << log2_size_;
    stride_ = plane == 0 ? luma_stride_ : luma_stride_ / 2;
    const int n = size_;

    AnalyseLines(r, source, std::min(threshold, kAnalysisThresholdLimit));

    uint8_t colour_of[256];  // source value -> reconstructed colour
    palette_size_ = 0;
    // With every line flat the palette stays empty and colour_of stays unset; Reconstruct returns
    // before it would read the table.
    if (r->flat_count < n) {
        uint16_t histogram[256] = {};
        uint8_t seen[256];
        const int distinct = CountColours(r, source, histogram, seen);
        uint8_t palette[256];
        uint8_t map[256];
        if (distinct <= 2) {
            // Two colours code as a bitmap; a single one pairs with itself.
            palette[0] = seen[0];
            palette[1] = seen[distinct - 1];
            palette_size_ = 2;
            std::memset(map, kTextNoIndex, sizeof map);
            map[palette[1]] = 1;
            // Written last so that a single colour, which fills both palette slots, ends up with
            // index 0.
            map[palette[0]] = 0;
        } else {
            krvTextColourCount pairs[256];
            for (int i = 0; i < distinct; ++i)
                pairs[i] = {seen[i], histogram[seen[i]]};
            krvTextSortColours(pairs, distinct);
            palette_size_ = krvTextClusterColours(pairs, distinct, t, palette);
            int colour_counts[256];
            krvTextAssignColours(histogram, palette, palette_size_, t, map, colour_counts);
            // The line analysis stopped at 24, so under a larger threshold the colour map is used
            // to find further uniform lines.
            if (threshold > kAnalysisThresholdLimit) {
                Collapse(r, source, map, colour_counts);
                // Colours whose samples all went into flat lines leave the palette.
                uint8_t renumber[256];
                int kept = 0;
                // kept never passes k, so the palette can be compacted in place. Counts of 40, 0
                // and 8 give renumber 0, 255, 1 and a palette of two.
                for (int k = 0; k < palette_size_; ++k) {
                    renumber[k] = colour_counts[k] > 0 ? static_cast<uint8_t>(kept) : kTextNoIndex;
                    if (colour_counts[k] > 0) palette[kept++] = palette[k];
                }
                palette_size_ = kept;
                for (uint8_t& m : map)
                    if (m != kTextNoIndex) m = renumber[m];
            }
        }
        for (int v = 0; v < 256; ++v)
            colour_of[v] = map[v] != kTextNoIndex ? palette[map[v]] : static_cast<uint8_t>(v);
        if (palette_size_ > 0) r->colour[0] = palette[0];
        if (palette_size_ > 1) r->colour[1] = palette[1];
    }
    r->palette_size = palette_size_;
    Reconstruct(r, recon, source, colour_of);
    return 0;
}

void krvCEncTextQuantRecon::AnalyseLines(krvTextRecord* r, const uint8_t* source, uint32_t threshold) {
    uint16_t zero[2] = {0, 0};  // rows, columns of range 0
    const uint32_t masks = size_ == 16 ? kernels_.LineRanges16x16(source, 16, threshold, zero, ranges_)
                                       : kernels_.LineRanges8x8(source, 8, threshold, zero, ranges_);
    const uint32_t rows = masks & 0xffff, columns = masks >> 16;
    // Returning here also keeps an empty mask away from the bit scan below.
    if (rows == 0 && columns == 0) {
        r->line_mode = 2;
        r->flat_mask = 0;
        r->flat_count = 0;
        r->first_flat = 0;
        return;
    }
    bool by_rows;
    // More lines of range 0 win; a block whose rows are all flat takes rows even if its columns
    // are too.
    if (zero[0] == size_ || zero[0] != zero[1]) {
        by_rows = zero[0] >= zero[1];
    } else {
        // On equal counts the smaller clamped sum wins, rows on a tie. The chosen mask cannot be
        // empty: for n = 8 and threshold 4, a direction with no line in range sums to 8 x 5 = 40,
        // while the other, having at least one, sums to less.
        const uint32_t sums = size_ == 16 ? kernels_.ClampedRangeSums16(ranges_, threshold)
                                          : kernels_.ClampedRangeSums8(ranges_, threshold);
        by_rows = (sums & 0xffff) <= (sums >> 16);
    }
    const uint32_t mask = by_rows ? rows : columns;
    r->line_mode = by_rows ? 0 : 1;
    r->flat_mask = static_cast<uint16_t>(mask);
    r->flat_count = static_cast<uint8_t>(kernels_.PopCount16(mask));
    r->first_flat = static_cast<uint8_t>(kernels_.LowestSetBit16(mask));
}

int krvCEncTextQuantRecon::CountColours(const krvTextRecord* r, const uint8_t* source, uint16_t* histogram,
                                        uint8_t* seen) const {
    const int n = size_;
    const ptrdiff_t line_step = r->line_mode == 1 ? 1 : n, sample_step = r->line_mode == 1 ? n : 1;
    int distinct = 0;
    for (int i = 0; i < n; ++i) {
        if ((r->flat_mask >> i) & 1) continue;
        const uint8_t* line = source + i * line_step;
        for (int k = 0; k < n; ++k) {
            const uint8_t v = line[k * sample_step];
            // First-seen order matters to the caller: it decides which of two colours becomes
            // palette entry 0.
            if (histogram[v]++ == 0) seen[distinct++] = v;
        }
    }
    return distinct;
}

void krvCEncTextQuantRecon::Collapse(krvTextRecord* r, const uint8_t* source, const uint8_t* map,
                                     int* colour_counts) const {
    const int n = size_;
    const bool from_none = r->line_mode == 2;
    const ptrdiff_t line_step = r->line_mode == 1 ? 1 : n, sample_step = r->line_mode == 1 ? n : 1;
    int first = from_none ? 16 : r->first_flat;
    for (int i = 0; i < n; ++i) {
        if ((r->flat_mask >> i) & 1) continue;
        const uint8_t* line = source + i * line_step;
        // Uniformity is judged on palette indices, not samples: 100 and 103 count as equal when
        // both map to one colour. The index can address colour_counts because every value in these
        // lines was assigned a colour.
        const uint8_t colour = map[line[0]];
        bool one = true;
        for (int k = 1; k < n && one; ++k)
            one = map[line[k * sample_step]] == colour;
        if (!one) continue;
        r->flat_mask = static_cast<uint16_t>(r->flat_mask | 1u << i);
        ++r->flat_count;
        first = std::min(first, i);
        // PredictLines will now code this line from its source samples, so they no longer need the
        // colour; Quantise drops a colour whose count reaches 0.
        colour_counts[colour] -= n;
        // The steps above already treat mode 2 as rows, so switching midway does not change which
        // line i means.
        if (r->line_mode == 2) r->line_mode = 0;
    }
    if (r->line_mode != 2) r->first_flat = static_cast<uint8_t>(first);
}

void krvCEncTextQuantRecon::Reconstruct(krvTextRecord* r, uint8_t* recon, const uint8_t* source,
                                        const uint8_t* colour_of) const {
    r->line_value_count = 0;
    r->all_diff_zero = r->no_ramp = r->one_value = 0;
    if (r->flat_mask != 0) PredictLines(r, recon, source);
    const int n = size_;
    if (r->flat_count >= n) return;
    const bool columns = r->line_mode == 1;
    const ptrdiff_t s_line = columns ? 1 : n, s_step = columns ? n : 1;
    const ptrdiff_t d_line = columns ? 1 : stride_, d_step = columns ? stride_ : 1;
    // Both neighbours are needed because mapping looks one sample back along the line and one line
    // back, which for the first sample are both outside the block.
    const bool neighbours = r->row_neighbour && r->column_neighbour;
    for (int i = 0; i < n; ++i) {
        if ((r->flat_mask >> i) & 1) continue;
        if (neighbours)
            MapLineWithNeighbours(recon + i * d_line, d_step, d_line, source + i * s_line, s_step, colour_of);
        else
            MapLine(recon + i * d_line, d_step, source + i * s_line, s_step, colour_of);
    }
}

void krvCEncTextQuantRecon::PredictLines(krvTextRecord* r, uint8_t* recon, const uint8_t* source) const {
    const int n = size_, log2 = log2_size_;
    const bool columns = r->line_mode == 1;
    const ptrdiff_t s_line = columns ? 1 : n, s_step = columns ? n : 1;
    const ptrdiff_t d_line = columns ? 1 : stride_, d_step = columns ? stride_ : 1;
    const uint8_t* beside = columns ? r->column_neighbour : r->row_neighbour;
    const ptrdiff_t beside_step = columns ? 1 : stride_;

    std::memset(r->value_index, kTextNoIndex, sizeof r->value_index);
    // A single flat line starts both flags false, which leaves all three summary flags of the
    // record at 0.
    bool no_ramp = r->flat_count > 1, all_zero = r->flat_count > 1;
    int next = 0;
    // Without a text neighbour each line value is coded against the one before it (the first
    // against 0), as the decoder adds it up.
    int previous_value = 0;
    for (int i = r->first_flat; i < n; ++i) {
        if (!((r->flat_mask >> i) & 1)) continue;
        const uint8_t* s = source + i * s_line;
        uint8_t* d = recon + i * d_line;
        int sum = 0;
        for (int k = 0; k < n; ++k)
            sum += s[k * s_step];
        // Adding n / 2 rounds to nearest: for n = 8 a sum of 84 gives 88 >> 3 = 11.
        const int mean = (sum + n / 2) >> log2;
        const int first = s[0], delta = s[(n - 1) * s_step] - first;
        int value = mean, ramp = 0;
        if (delta != 0) {
            int flat_cost = 0, ramp_cost = 0;
            const bool monotonic = krvTextIsMonotonic(s, s_step, n);
            for (int k = 0; k < n; ++k) {
                flat_cost += std::abs(mean - s[k * s_step]);
                ramp_cost += std::abs(first + ((delta * kTextRampWeight[k] + n / 2) >> log2) - s[k * s_step]);
            }
            if (!monotonic) ramp_cost = kNotMonotonic;
            // The ramp must be strictly cheaper, and the line's value is then its first sample
            // instead of the mean.
            if (ramp_cost < flat_cost) value = first, ramp = delta, no_ramp = false;
        }
        // One formula serves both cases: with ramp 0 the rounding term shifts out, as 8 >> 4 and 4
        // >> 3 are both 0.
        for (int k = 0; k < n; ++k)
            d[k * d_step] = static_cast<uint8_t>(value + ((ramp * kTextRampWeight[k] + n / 2) >> log2));
        r->line_value[i] = static_cast<uint8_t>(value);
        r->ramp_delta[i] = static_cast<int16_t>(ramp);
        const int neighbour = beside ? beside[i * beside_step] : previous_value;
        r->neighbour_diff[i] = static_cast<int16_t>(value - neighbour);
        if (value != neighbour) all_zero = false;
        // Line values 40, 200, 40 get indices 0, 1, 0 and leave next at 2, the number of distinct
        // values.
        if (r->value_index[value] == kTextNoIndex) r->value_index[value] = static_cast<uint8_t>(next++);
        previous_value = value;
    }
    r->no_ramp = no_ramp;
    r->all_diff_zero = no_ramp && all_zero;
    r->line_value_count = static_cast<uint8_t>(next);
    r->one_value = next == 1 && no_ramp && !all_zero;
}

void krvCEncTextQuantRecon::MapLine(uint8_t* d, ptrdiff_t d_step, const uint8_t* s, ptrdiff_t s_step,
                                    const uint8_t* colour_of) const {
    for (int k = 0; k < size_; ++k)
        d[k * d_step] = colour_of[s[k * s_step]];
}

void krvCEncTextQuantRecon::MapLineWithNeighbours(uint8_t* d, ptrdiff_t d_step, ptrdiff_t d_line, const uint8_t* s,
                                                  ptrdiff_t s_step, const uint8_t* colour_of) const {
    int left = d[-d_step];
    for (int k = 0; k < size_; ++k) {
        const int v = s[k * s_step], m = colour_of[v];
        int out = m;
        // A palette of two gets no substitution, so each sample stays one of the two colours.
        if (palette_size_ > 2) {
            // The sample beside it along the line or across, when nearer than its colour,
            // codes as a cheap repeat.
            const int above = d[k * d_step - d_line];
            const int preferred = std::abs(v - above) < std::abs(v - m) ? above : m;
            // Strict comparisons favour the colour, then the sample across, then the one along the
            // line. For v = 100, colour 106, above 103 and left 98, the distances 6, 3 and 2 give
            // 98, which need not be in the palette.
            out = std::abs(v - left) < std::abs(v - preferred) ? left : preferred;
        }
        d[k * d_step] = static_cast<uint8_t>(out);
        // Carries the reconstructed sample, not the source one, so the next comparison sees what
        // was written.
        left = out;
    }
}

}  // namespace ns_avc
