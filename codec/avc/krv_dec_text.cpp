/*
 * Decodes one plane of a text macroblock straight into the picture, parsing and reconstructing in
 * a single pass. DecodePlane settles which way the lines run, ParseLines paints the lines sent
 * whole, and DecodeRemainder fills the others from two colours or a growing palette, predicting
 * from samples already painted. These shared steps ask the CAVLC or CABAC subclass for each syntax
 * element, so the order of the Read calls is the order of the stream and must not change. The
 * plane record filled on the way then supplies colours and contexts to the next macroblock, which
 * relies on the caller setting left and top beforehand.
 */
#include "codec/avc/krv_dec_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Marks a sample value without a palette entry in map_. Index 255 would look the same, but each
// entry costs one sample, so a 256th entry can only come with the last sample of a 16x16 plane,
// after which map_ is not consulted again.
constexpr uint8_t kAbsent = 255;

}  // namespace

// ---- lines

void krvCDecTextParseRecon::FillRow(uint8_t* dst, int value) {
    std::memset(dst, value, static_cast<size_t>(size_));
}

void krvCDecTextParseRecon::FillColumn(uint8_t* dst, int value) {
    for (int i = 0; i < size_; ++i)
        dst[i * stride_] = static_cast<uint8_t>(value);
}

namespace {

// Wraps modulo 256 rather than clipping; the slope may be any value the stream holds.
uint8_t ramp_sample(int start, int slope, int i, int log2_size) {
    // The added half rounds to nearest before the shift: with log2_size 4 it is 8, so slope 0
    // gives a step of 8 >> 4 = 0 and a flat line. The product is taken in 64 bits because an
    // out-of-range slope still gets here; ReadSignedValue only records the error.
    const int64_t step = ((int64_t{1} << (log2_size - 1)) + int64_t{slope} * kTextRampWeight[i]) >> log2_size;
    return static_cast<uint8_t>((start + step) & 0xff);
}

}  // namespace

void krvCDecTextParseRecon::RampRow(uint8_t* dst, int start, int slope) {
    for (int i = 0; i < size_; ++i)
        dst[i] = ramp_sample(start, slope, i, log2_size_);
}

void krvCDecTextParseRecon::RampColumn(uint8_t* dst, int start, int slope) {
    for (int i = 0; i < size_; ++i)
        dst[i * stride_] = ramp_sample(start, slope, i, log2_size_);
}

void krvCDecTextParseRecon::FillLine(int i, int colour) {
    if (cur_->line_mode == 1)
        FillColumn(Line(i), colour);
    else
        FillRow(Line(i), colour);
}

// Keeps the colours distinct and in order of first use, since ReadColour later picks from this
// list by position. At most 16 lines add one each, so the array cannot overflow.
void krvCDecTextParseRecon::AddLineColour(int colour) {
    uint8_t& count = cur_->line_colour_count;
    for (int k = 0; k < count; ++k)
        if (cur_->line_colours[k] == colour) return;
    cur_->line_colours[count++] = static_cast<uint8_t>(colour);
}

// ---- the plane

uint32_t krvCDecTextParseRecon::DecodePlane(krvTextPlaneRecord* current, const krvTextPlaneRecord* previous,
                                            uint8_t* dst, int plane) {
    cur_ = current;
    prev_ = previous;
    dst_ = dst;
    plane_ = plane;
    size_ = plane ? 8 : 16;
    log2_size_ = plane ? 3 : 4;
    stride_ = plane ? luma_stride_ / 2 : luma_stride_;
    // Errors noted by ReadSignedValue collect here without stopping the parse and are returned at
    // the end, unless a step fails outright first.
    error_ = 0;
    largest_step[plane] = 0;

    if (ReadModeFlagA())
        cur_->line_mode = 0;
    else
        cur_->line_mode = ReadModeFlagB() ? 1 : 2;
    // From here on a line is abstract: for columns, neighbouring lines lie 1 apart and samples
    // stride_ apart; for rows, and for mode 2, it is the reverse. Line() and sample_step_ depend
    // on both being set before any painting.
    line_step_ = cur_->line_mode == 1 ? 1 : stride_;
    sample_step_ = cur_->line_mode == 1 ? stride_ : 1;
    cur_->line_colour_count = 0;
    if (cur_->line_mode == 2) {
        cur_->line_mask = 0;
        cur_->coded_lines = cur_->first_line = 0;
        cur_->neighbour_copy = cur_->flat = cur_->shared_colour = 0;
    } else if (const uint32_t rc = ParseLines(); rc != 0) {
        return rc;
    }
    cur_->list_length = 0;
    // One bit per line: 0xffff for luma, 0xff for chroma. If every line was coded whole, nothing
    // remains to be read and list_length stays 0, which tells the next macroblock to take its
    // colours from line_colours instead.
    const uint32_t all = (1u << size_) - 1;
    if (cur_->line_mask != all) {
        cur_->list_length = ReadTwoColourFlag() ? 2 : 1;
        if (const uint32_t rc = DecodeRemainder(); rc != 0) return rc;
    }
    return error_;
}

uint32_t krvCDecTextParseRecon::ParseLines() {
    krvTextPlaneRecord& r = *cur_;
    const uint32_t all = (1u << size_) - 1;
    uint32_t mask = ReadAllLinesFlag() ? all : ReadLineMask() & all;
    // An empty mask must stop here: __builtin_ctz is undefined for 0, and DecodeRemainder needs a
    // first coded line to grow from.
    if (mask == 0) return kTextEmptyLineMask;
    r.line_mask = static_cast<uint16_t>(mask);
    r.coded_lines = static_cast<uint8_t>(__builtin_popcount(mask));
    r.first_line = static_cast<uint8_t>(__builtin_ctz(mask));
    r.neighbour_copy = r.flat = r.shared_colour = 0;
    // The flags are nested: a lone coded line carries none of them and so has a slope, and the
    // copy and shared flags exist only for flat lines, the shared one only without copying.
    if (r.coded_lines > 1) {
        r.flat = static_cast<uint8_t>(ReadFlatFlag());
        if (r.flat) {
            r.neighbour_copy = static_cast<uint8_t>(ReadNeighbourCopyFlag());
            if (!r.neighbour_copy) r.shared_colour = static_cast<uint8_t>(ReadSharedColourFlag());
        }
    }

    // The neighbour line: the column left of the rows, or the row above the columns.
    const uint8_t* neighbour = r.line_mode == 1 ? r.top : r.left;
    const ptrdiff_t neighbour_step = r.line_mode == 1 ? 1 : stride_;
    const auto beside = [&](int i) { return static_cast<int>(neighbour[i * neighbour_step]); };
    const auto coded = [&](int i) { return (mask >> i) & 1; };

    // One colour source for all coded lines. With a neighbour, copying gives each line the sample
    // beside it and reads nothing more, while sharing reads one delta against the sample beside
    // the first coded line: 200 with delta 60 gives 260 & 0xff = 4. Without a neighbour, both read
    // a single raw byte.
    if (r.neighbour_copy || r.shared_colour) {
        int colour = 0;
        if (r.shared_colour && neighbour) {
            colour = beside(r.first_line);
            ReadColourDelta(&colour);
            colour &= 0xff;
        } else if (!neighbour) {
            uint8_t byte;
            ReadColourByte(&byte);
            colour = byte;
        }
        for (int i = 0; i < size_; ++i)
            if (coded(i)) {
                const int c = r.neighbour_copy && neighbour ? beside(i) : colour;
                FillLine(i, c);
                AddLineColour(c);
            }
        return 0;
    }
    // Each line has its own colour, a delta from the sample beside it. Without a neighbour, the
    // first coded line sends a raw byte and later ones a delta from the coded line before, even if
    // uncoded lines lie between.
    int previous = 0;
    bool first = true;
    for (int i = 0; i < size_; ++i) {
        if (!coded(i)) continue;
        int colour;
        if (neighbour) {
            colour = beside(i);
            ReadColourDelta(&colour);
        } else if (first) {
            uint8_t byte;
            ReadColourByte(&byte);
            colour = byte;
        } else {
            colour = previous;
            ReadColourDelta(&colour);
        }
        colour &= 0xff;
        first = false;
        previous = colour;
        if (r.flat) {
            FillLine(i, colour);
        } else {
            const int slope = ReadSignedValue();
            if (r.line_mode == 1)
                RampColumn(Line(i), colour, slope);
            else
                RampRow(Line(i), colour, slope);
        }
        // For a ramp, only the start colour is listed, not the samples along it.
        AddLineColour(colour);
    }
    return 0;
}

// Takes a colour from the source list or, if the list is empty or the flag is clear, as a raw
// byte. A list of one needs no index.
uint32_t krvCDecTextParseRecon::ReadColour(uint8_t* out) {
    if (source_count_ > 0 && ReadListColourFlag()) {
        if (source_count_ == 1) {
            *out = source_[0];
            return 0;
        }
        const uint32_t index = ReadBits(krvTextIndexBits(source_count_));
        // The bits read may spell a number past the list, such as 3 with 3 colours, so it is
        // refused before it indexes source_.
        if (index >= static_cast<uint32_t>(source_count_)) return kTextColourIndexBeyondSource;
        *out = source_[index];
        return 0;
    }
    ReadColourByte(out);
    return 0;
}

uint32_t krvCDecTextParseRecon::DecodeRemainder() {
    krvTextPlaneRecord& r = *cur_;
    // Colours are offered from the previous text macroblock when it lies on the left: its palette,
    // or its line colours if its list is empty. Otherwise this plane's own line colours serve,
    // which are complete by now; in mode 2 there are none, so each new colour is a raw byte.
    if (LeftIsText()) {
        const bool list = Prev().list_length != 0;
        source_ = list ? Prev().colours : Prev().line_colours;
        source_count_ = list ? Prev().list_length : Prev().line_colour_count;
    } else {
        source_ = r.line_colours;
        source_count_ = r.line_colour_count;
    }

    if (r.list_length == 2) {
        // The reuse flag is in the stream only when the source holds exactly two colours; reading
        // it at any other count would shift all that follows.
        if (source_count_ == 2 && ReadReuseColoursFlag()) {
            r.colour0 = source_[0];
            r.colour1 = source_[1];
        } else {
            if (const uint32_t rc = ReadColour(&r.colour0); rc != 0) return rc;
            if (const uint32_t rc = ReadColour(&r.colour1); rc != 0) return rc;
        }
        r.colours[0] = r.colour0;
        r.colours[1] = r.colour1;
        largest_step[plane_] = std::max<uint32_t>(largest_step[plane_], std::abs(r.colour0 - r.colour1));
        return DecodeBitmap();
    }

    std::memset(map_, kAbsent, sizeof map_);
    // The 1 set by DecodePlane only meant "palette"; the real length counts up from 0 as colours
    // appear. It can stay 0 if every sample repeats a neighbour.
    r.list_length = 0;
    // No line is painted yet, so the first row is built alone: one explicit colour, then each
    // sample predicted from its left. Every later row can then use the row above.
    if (r.line_mode == 2) {
        uint8_t first;
        if (const uint32_t rc = ReadColour(&first); rc != 0) return rc;
        r.colours[0] = first;
        map_[first] = 0;
        r.list_length = 1;
        uint8_t* line = Line(0);
        line[0] = first;
        ResetRun();
        for (int j = 1; j < size_; ++j) {
            const int left = line[(j - 1) * sample_step_];
            if (const uint32_t rc = DecodeIndexOneNeighbour(left, -2, &line[j * sample_step_]); rc != 0) return rc;
            UpdateRun(line[j * sample_step_], left);
        }
        for (int i = 1; i < size_; ++i)
            if (const uint32_t rc = DecodeIndexLine(i, i - 1); rc != 0) return rc;
        return 0;
    }
    // Lines before the first coded one grow outwards from it; later ones follow the line
    // before them.
    for (int i = r.first_line - 1; i >= 0; --i)
        if (const uint32_t rc = DecodeIndexLine(i, i + 1); rc != 0) return rc;
    for (int i = r.first_line + 1; i < size_; ++i)
        if (!((r.line_mask >> i) & 1))
            if (const uint32_t rc = DecodeIndexLine(i, i - 1); rc != 0) return rc;
    return 0;
}

void krvCDecTextParseRecon::Step(int sample, int neighbour) {
    largest_step[plane_] = std::max<uint32_t>(largest_step[plane_], std::abs(sample - neighbour));
}

// An index among `alternatives`, raised past the palette positions of the neighbours
// (smaller first), names a palette colour or, one past the palette, a new colour. An index
// the alternatives do not reach names nothing.
uint32_t krvCDecTextParseRecon::TakeIndex(int alternatives, int raise_a, int raise_b, uint8_t* out) {
    krvTextPlaneRecord& r = *cur_;
    uint32_t index = alternatives > 1 ? ReadBits(krvTextIndexBits(alternatives)) : 0;
    if (index >= static_cast<uint32_t>(alternatives)) return kTextColourIndexBeyondSource;
    // The stream leaves out the neighbours' colours, already ruled out by the flags. With 4
    // colours and neighbours at 1 and 3 there are 3 alternatives: 0 stays 0, 1 becomes 2, and 2
    // becomes 3, then 4, a new colour. Raising past 3 first would turn 2 into 3, a colour that was
    // ruled out.
    if (raise_a > raise_b) std::swap(raise_a, raise_b);
    for (const int past : {raise_a, raise_b})
        if (past != kAbsent && index >= static_cast<uint32_t>(past)) ++index;
    if (index < static_cast<uint32_t>(r.list_length)) {
        *out = r.colours[index];
        return 0;
    }
    if (r.list_length >= 256) return kTextColourIndexBeyondSource;
    if (const uint32_t rc = ReadColour(out); rc != 0) return rc;
    r.colours[r.list_length] = *out;
    map_[*out] = static_cast<uint8_t>(r.list_length);
    ++r.list_length;
    return 0;
}

// A set flag repeats `a`. Otherwise `a` is excluded from the choices if the palette has it, plus
// one choice for a new colour: with an empty palette that leaves a single alternative, so no index
// bits are read.
uint32_t krvCDecTextParseRecon::DecodeIndexOneNeighbour(int a, int kind, uint8_t* out) {
    if (ReadSameAsNeighbourFlag(kind)) {
        *out = static_cast<uint8_t>(a);
        return 0;
    }
    const int at = map_[a];
    const int alternatives = cur_->list_length + 1 - (at != kAbsent ? 1 : 0);
    if (const uint32_t rc = TakeIndex(alternatives, at, kAbsent, out); rc != 0) return rc;
    Step(*out, a);
    return 0;
}

// Called only when left and above differ, so their palette positions differ too and each can be
// excluded separately.
uint32_t krvCDecTextParseRecon::DecodeIndexTwoNeighbours(int left, int above, uint8_t* out) {
    if (ReadSameAsLeftFlag()) {
        *out = static_cast<uint8_t>(left);
        return 0;
    }
    if (ReadSameAsAboveFlag()) {
        *out = static_cast<uint8_t>(above);
        Step(above, left);
        return 0;
    }
    const int at_left = map_[left], at_above = map_[above];
    const int alternatives =
        cur_->list_length + 1 - (at_left != kAbsent ? 1 : 0) - (at_above != kAbsent ? 1 : 0);
    if (alternatives < 0) return kTextNoAlternative;
    if (const uint32_t rc = TakeIndex(alternatives, at_left, at_above, out); rc != 0) return rc;
    Step(*out, left);
    return 0;
}

uint32_t krvCDecTextParseRecon::DecodeIndexLine(int line, int reference) {
    uint8_t* l = Line(line);
    const uint8_t* ref = Line(reference);
    // The first sample has no left neighbour in the line, so it is predicted from the reference
    // line alone, and the run starts afresh after it.
    if (const uint32_t rc = DecodeIndexOneNeighbour(ref[0], -1, &l[0]); rc != 0) return rc;
    ResetRun();
    for (int j = 1; j < size_; ++j) {
        const int left = l[(j - 1) * sample_step_], above = ref[j * sample_step_];
        uint8_t* at = &l[j * sample_step_];
        // When both neighbours agree, their colour is passed as the kind; being 0 to 255, it
        // cannot be mistaken for -1 or -2.
        const uint32_t rc =
            left == above ? DecodeIndexOneNeighbour(left, above, at) : DecodeIndexTwoNeighbours(left, above, at);
        if (rc != 0) return rc;
        UpdateRun(*at, left);
    }
    return 0;
}

// ---- CAVLC

std::unique_ptr<krvCDecTextParseReconCavlc> krvCDecTextParseReconCavlc::Create(uint32_t* result,
                                                                               krvCAVLCDecMBSyntax* syntax) {
    // The constructor is not public; `t` owns the object, then the caller.
    std::unique_ptr<krvCDecTextParseReconCavlc> t(new (std::nothrow) krvCDecTextParseReconCavlc(syntax));
    if (result) *result = t ? 0 : kTextNoContexts;
    return t;
}

int32_t krvCDecTextParseReconCavlc::ReadSignedValue() {
    const int32_t v = syntax_->ReadSe();
    // Valid values are -255 to 255. The value is returned even when out of range, and DecodePlane
    // reports the error once the plane is parsed.
    if (v <= -256 || v >= 256) error_ = kTextSignedTooLargeCavlc;
    return v;
}

uint32_t krvCDecTextParseReconCavlc::DecodeBitmap() {
    const krvTextPlaneRecord& r = *cur_;
    for (int i = 0; i < size_; ++i) {
        if ((r.line_mask >> i) & 1) continue;
        // One read covers a whole line, lowest bit first: bits 0 and 2 set give colour1 to samples
        // 0 and 2 and colour0 to the rest.
        const uint32_t bits = ReadBits(size_);
        uint8_t* line = Line(i);
        for (int j = 0; j < size_; ++j)
            line[j * sample_step_] = (bits >> j) & 1 ? r.colour1 : r.colour0;
    }
    return 0;
}

// ---- CABAC

std::unique_ptr<krvCDecTextParseReconCabac> krvCDecTextParseReconCabac::Create(uintptr_t alloc_context,
                                                                               uint32_t* result,
                                                                               krvCABACDecMBSyntax* syntax) {
    // The constructor is not public; `t` owns the object, then the caller.
    std::unique_ptr<krvCDecTextParseReconCabac> t(new (std::nothrow) krvCDecTextParseReconCabac(syntax));
    if (t) t->contexts_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kTextContexts, alloc_context, 0));
    // Both allocations share one failure path, so the caller gets either a decoder with contexts
    // set up or null with kTextNoContexts.
    if (!t || !t->contexts_) {
        t.reset();
        if (result) *result = kTextNoContexts;
        return t;
    }
    t->InitContexts();
    if (result) *result = 0;
    return t;
}

krvCDecTextParseReconCabac::~krvCDecTextParseReconCabac() {
    ns_util::krv_aligned_free(contexts_);
}

void krvCDecTextParseReconCabac::InitContexts() {
    // ReadBin works on these states in place, so the starting values are copied in again instead
    // of the table being used directly.
    std::memcpy(contexts_, kTextContextStates, kTextContexts);
    run_ = 0;
}

uint32_t krvCDecTextParseReconCabac::PreviousMask() const {
    // Masks compare only when both macroblocks code rows, as only then does bit i mean the same
    // picture row in each. Otherwise 0 selects the lower context of each pair.
    const bool counts = cur_->line_mode == 0 && LeftIsText() && Prev().line_mode == 0;
    return counts ? Prev().line_mask : 0;
}

uint32_t krvCDecTextParseReconCabac::ReadModeFlagA() {
    // Contexts are laid out by element: 0-1 here, 2 the second mode flag, 3-4 all lines, 5-6 the
    // mask, 7-8 flat, 9-10 copy, 11-12 shared, 13-14 two colours, 15 reuse, 16 list colour, 17-31
    // by run length, 32 and 33 the other sample predictions. A new element must not overlap these.
    return Bin(LeftIsText() && Prev().line_mode == 0 ? 1 : 0);
}

uint32_t krvCDecTextParseReconCabac::ReadAllLinesFlag() {
    const uint32_t all = (1u << size_) - 1;
    return Bin(3 + ((PreviousMask() & all) == all ? 1 : 0));
}

uint32_t krvCDecTextParseReconCabac::ReadLineMask() {
    const uint32_t previous = PreviousMask();
    uint32_t mask = 0;
    for (int i = 0; i < size_; ++i)
        mask |= Bin(5 + ((previous >> i) & 1)) << i;
    return mask;
}

uint32_t krvCDecTextParseReconCabac::ReadNeighbourCopyFlag() {
    return Bin(9 + (LeftIsText() ? Prev().neighbour_copy : 0));
}

uint32_t krvCDecTextParseReconCabac::ReadFlatFlag() {
    return Bin(7 + (LeftIsText() ? Prev().flat : 0));
}

uint32_t krvCDecTextParseReconCabac::ReadSharedColourFlag() {
    return Bin(11 + (LeftIsText() ? Prev().shared_colour : 0));
}

uint32_t krvCDecTextParseReconCabac::ReadTwoColourFlag() {
    return Bin(13 + (LeftIsText() && Prev().list_length == 2 ? 1 : 0));
}

int32_t krvCDecTextParseReconCabac::ReadSignedValue() {
    const int32_t v = syntax_->ReadRawSe();
    if (v <= -256 || v >= 256) error_ = kTextSignedTooLargeCabac;
    return v;
}

uint32_t krvCDecTextParseReconCabac::DecodeBitmap() {
    const krvTextPlaneRecord& r = *cur_;
    for (int i = 0; i < size_; ++i) {
        if ((r.line_mask >> i) & 1) continue;
        uint8_t* line = Line(i);
        // Line i - 1 is already painted, either just now or by ParseLines, so it may hold colours
        // other than the two.
        const uint8_t* before = i > 0 ? Line(i - 1) : nullptr;
        int index = static_cast<int>(syntax_->ReadRawBin());
        line[0] = index ? r.colour1 : r.colour0;
        ResetRun();
        for (int j = 1; j < size_; ++j) {
            const int previous = line[(j - 1) * sample_step_];
            const bool like_above = before && before[j * sample_step_] == previous;
            // A bin of 1 repeats the previous choice and 0 switches: a first bin of 0 followed by
            // 1, 1, 0 gives colour0 three times, then colour1. In a 16-sample line the run is at
            // most 14 when read, so 17 + run_ ends at 31 and stays below context 32.
            if (!Bin(like_above ? 33 : 17 + run_)) index ^= 1;
            line[j * sample_step_] = index ? r.colour1 : r.colour0;
            UpdateRun(line[j * sample_step_], previous);
        }
    }
    return 0;
}

}  // namespace ns_avc
