/*
 * Turns one plane of a text record into syntax elements. WriteBlock sets the geometry and the
 * current record, sends the line part, picks the colour reference, then sends the remaining lines
 * as a two-colour map or pixel by pixel. The palette is rebuilt in the record as colours are
 * written, so the writing order also fixes the indices the next block refers to. The two
 * subclasses supply the flag, mask, map and run hooks. The luma stride must be set before
 * WriteBlock, and the CABAC contexts allocated before the first flag.
 */
#include "codec/avc/krv_enc_text_writer.h"

#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Context indices of the text syntax's flags; the odd one of each pair follows the same flag
// of the previous text macroblock on the left.
enum : int {
    // Indices 17 to 31 belong to RunContext, which returns 17 plus the run: a 16-sample line tests
    // samples 1 to 15, so the run before a test is at most 14 and the last such context is 31,
    // just below kCtxAbove.
    kCtxRows = 0,
    kCtxColumns = 2,
    kCtxAllFlat = 3,
    kCtxMask = 5,
    kCtxNoRamp = 7,
    kCtxAllDiffZero = 9,
    kCtxOneValue = 11,
    kCtxTwoColours = 13,
    kCtxReuseColours = 15,
    kCtxFoundColour = 16,
    kCtxAbove = 32,  // also the start of a line against its reference line
    kCtxLikeAbove = 33,
};

// Kinds of WritePixel's predictor besides a sample value (both neighbours equal).
constexpr int kAlongLine = -2;
constexpr int kFromReference = -1;

}  // namespace

krv_result krvCEncTextWriter::WriteBlock(krvTextRecord* record, const krvTextRecord* previous, const uint8_t* recon,
                                         int plane) {
    size_ = plane == 0 ? 16 : 8;
    stride_ = plane == 0 ? luma_stride_ : luma_stride_ / 2;
    plane_ = plane;
    cur_ = record;
    prev_ = previous;
    recon_ = recon;
    const int mode = record->line_mode;
    // Sample() treats columns as lines in mode 1, so the code after this handles both directions
    // alike. With a stride of 64, Sample(2, 3) reads offset 2 + 3 * 64 in mode 1 and 2 * 64 + 3
    // otherwise.
    line_step_ = mode == 1 ? 1 : stride_;
    sample_step_ = mode == 1 ? stride_ : 1;

    Flag(mode == 0, kCtxRows + (RowNeighbour() && prev_->line_mode == 0 ? 1 : 0));
    if (mode != 0) Flag(mode == 1, kCtxColumns);
    if (mode != 2) WriteLinePart();

    const uint32_t full = (1u << size_) - 1;
    // When the whole mask is set no pixels are left to send, and the record's colour table and
    // count stay as they came in.
    if (mode != 2 && record->flat_mask == full) return 0;
    const bool two = record->palette_size == 2;
    Flag(two, kCtxTwoColours + (RowNeighbour() && prev_->palette_size == 2 ? 1 : 0));
    // Colours may come from the previous block on the left: its palette, or its line values
    // when it had none; else from this block's own line values.
    if (RowNeighbour()) {
        const bool palette = prev_->palette_size > 0;
        reference_ = palette ? prev_->colour_index : prev_->value_index;
        reference_size_ = palette ? prev_->palette_size : prev_->line_value_count;
    } else {
        reference_ = record->value_index;
        reference_size_ = record->flat_count > 0 ? record->line_value_count : 0;
    }
    if (two)
        WriteTwoColours();
    else
        WritePalette();
    return 0;
}

void krvCEncTextWriter::WriteLinePart() {
    krvTextRecord& r = *cur_;
    const uint32_t full = (1u << size_) - 1;
    // The previous mask predicts only when both blocks use rows; otherwise it is 0 and each mask
    // bit takes the context of a clear neighbour bit.
    const bool previous_counts = r.line_mode == 0 && RowNeighbour() && prev_->line_mode == 0;
    const uint32_t previous_mask = previous_counts ? prev_->flat_mask : 0;
    const bool all = r.flat_mask == full;
    Flag(all, kCtxAllFlat + ((previous_mask & full) == full ? 1 : 0));
    if (!all) FlatMask(r.flat_mask, previous_mask);

    const bool left = RowNeighbour();
    if (r.flat_count > 1) {
        Flag(r.no_ramp, kCtxNoRamp + (left ? prev_->no_ramp : 0));
        if (r.no_ramp) {
            Flag(r.all_diff_zero, kCtxAllDiffZero + (left ? prev_->all_diff_zero : 0));
            if (!r.all_diff_zero) Flag(r.one_value, kCtxOneValue + (left ? prev_->one_value : 0));
        }
    }

    const bool beside = (r.line_mode == 1 ? r.column_neighbour : r.row_neighbour) != nullptr;
    const int first = r.first_flat;
    if (r.all_diff_zero) {
        // Every line repeats its neighbour; without one they are all 0.
        if (!beside) WriteValue(static_cast<uint8_t>(r.neighbour_diff[first]), 8);
        return;
    }
    if (r.one_value) {
        if (beside)
            WriteSigned(r.neighbour_diff[first]);
        else
            WriteValue(r.line_value[first], 8);
        return;
    }
    for (int i = first; i < size_; ++i) {
        if (!((r.flat_mask >> i) & 1)) continue;
        if (i == first && !beside)
            WriteValue(static_cast<uint8_t>(r.neighbour_diff[i]), 8);
        else
            WriteSigned(r.neighbour_diff[i]);
        if (!r.no_ramp) WriteSigned(r.ramp_delta[i]);
    }
}

void krvCEncTextWriter::WriteColour(int colour) {
    if (reference_size_ > 0) {
        const uint8_t index = reference_[colour];
        Flag(index != kTextNoIndex, kCtxFoundColour);
        if (index != kTextNoIndex) {
            WriteValue(index, krvTextIndexBits(reference_size_));
            return;
        }
    }
    WriteValue(static_cast<uint32_t>(colour), 8);
}

void krvCEncTextWriter::AddColour(int colour) {
    cur_->colour_index[colour] = static_cast<uint8_t>(cur_->palette_size++);
}

void krvCEncTextWriter::WriteTwoColours() {
    krvTextRecord& r = *cur_;
    bool taken = false;
    if (reference_size_ == 2) {
        taken = reference_[r.colour[0]] != kTextNoIndex && reference_[r.colour[1]] != kTextNoIndex;
        Flag(taken, kCtxReuseColours);
        // A reference mapping 200 to 0 and 30 to 1 turns colours {30, 200} into {200, 30}. This
        // must precede TwoColourMap, whose zero bits mean colour[0].
        if (taken) {
            // The reader takes both in the reference's order.
            for (int v = 0; v < 256; ++v)
                if (reference_[v] < 2) r.colour[reference_[v]] = static_cast<uint8_t>(v);
        }
    }
    if (!taken) {
        WriteColour(r.colour[0]);
        WriteColour(r.colour[1]);
    }
    std::memset(r.colour_index, kTextNoIndex, sizeof r.colour_index);
    r.colour_index[r.colour[1]] = 1;
    r.colour_index[r.colour[0]] = 0;
    TwoColourMap();
}

// Builds the palette from empty: a colour gets its index when it is first met, so a reader
// following the same order arrives at the same indices. Colours of flat lines are not entered
// beforehand, which is why a predictor can be absent from the palette.
void krvCEncTextWriter::WritePalette() {
    krvTextRecord& r = *cur_;
    std::memset(r.colour_index, kTextNoIndex, sizeof r.colour_index);
    r.palette_size = 0;
    if (r.line_mode == 2) {
        const int first = *Sample(0, 0);
        WriteColour(first);
        AddColour(first);
        ResetRun();
        for (int k = 1; k < size_; ++k) {
            const int sample = *Sample(0, k), left = *Sample(0, k - 1);
            WritePixel(sample, left, kAlongLine);
            UpdateRun(sample, left);
        }
        for (int i = 1; i < size_; ++i)
            WriteLine(i, i - 1);
        return;
    }
    // Lines before the first flat one grow outwards from it; later ones follow the line
    // before them.
    for (int i = r.first_flat - 1; i >= 0; --i)
        WriteLine(i, i + 1);
    for (int i = r.first_flat + 1; i < size_; ++i)
        if (!((r.flat_mask >> i) & 1)) WriteLine(i, i - 1);
}

void krvCEncTextWriter::WritePixel(int sample, int predictor, int kind) {
    const bool equal = sample == predictor;
    Flag(equal, kind == kAlongLine ? RunContext() : kind == kFromReference ? kCtxAbove : kCtxLikeAbove);
    if (equal) return;
    const int count = cur_->palette_size;
    const uint8_t q = cur_->colour_index[predictor], at = cur_->colour_index[sample];
    const bool fresh = at == kTextNoIndex;
    // The predictor's own index is left out; a new colour is the index past the palette.
    int index = fresh ? count : at;
    // With 3 colours known, the predictor at index 0 and the sample at 2, the choices are 1, 2 and
    // the new colour 3, so 1 is sent out of 3 choices. A predictor outside the palette removes
    // nothing and leaves count + 1 choices.
    if (q != kTextNoIndex && q < index) --index;
    WriteValue(static_cast<uint32_t>(index), krvTextIndexBits(count + (q == kTextNoIndex ? 1 : 0)));
    if (fresh) {
        WriteColour(sample);
        AddColour(sample);
    }
}

void krvCEncTextWriter::WritePixel3(int sample, int left, int above) {
    Flag(sample == left, RunContext());
    if (sample == left) return;
    Flag(sample == above, kCtxAbove);
    if (sample == above) return;
    const int count = cur_->palette_size;
    const uint8_t ql = cur_->colour_index[left], qa = cur_->colour_index[above], at = cur_->colour_index[sample];
    const bool fresh = at == kTextNoIndex;
    int index = fresh ? count : at;
    // Both comparisons use index as it was before the subtraction. With 4 colours, left at 0,
    // above at 2 and the sample at 3, the value is 3 - 2 = 1 among the choices 1, 3 and new.
    // WriteLine calls this only when left and above differ; equal ones would be subtracted twice.
    index -= (ql != kTextNoIndex && ql < index) + (qa != kTextNoIndex && qa < index);
    const int alternatives = count + 1 - (ql != kTextNoIndex) - (qa != kTextNoIndex);
    WriteValue(static_cast<uint32_t>(index), krvTextIndexBits(alternatives));
    if (fresh) {
        WriteColour(sample);
        AddColour(sample);
    }
}

void krvCEncTextWriter::WriteLine(int line, int reference) {
    WritePixel(*Sample(line, 0), *Sample(reference, 0), kFromReference);
    ResetRun();
    for (int k = 1; k < size_; ++k) {
        const int sample = *Sample(line, k), left = *Sample(line, k - 1), above = *Sample(reference, k);
        if (left == above)
            WritePixel(sample, left, above);
        else
            WritePixel3(sample, left, above);
        // The run is updated after the pixel is written, so a context rests only on samples the
        // reader already has.
        UpdateRun(sample, left);
    }
}

// ---- CAVLC

void krvCEncTextWriterCavlc::TwoColourMap() {
    const int c0 = cur_->colour[0];
    for (int i = 0; i < size_; ++i) {
        if ((cur_->flat_mask >> i) & 1) continue;
        // Sample k goes to bit k: with colour[0] = 10, a line of 10, 90, 90 and then only 10s
        // gives the value 6.
        uint32_t bits = 0;
        for (int k = 0; k < size_; ++k)
            bits |= static_cast<uint32_t>(*Sample(i, k) != c0) << k;
        WriteValue(bits, size_);
    }
}

// ---- CABAC

krvCEncTextWriterCabac::~krvCEncTextWriterCabac() {
    ns_util::krv_aligned_free(contexts_);
}

krv_result krvCEncTextWriterCabac::AllocContexts() {
    if (!contexts_) contexts_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kTextContexts, 0, 0));
    if (!contexts_) return kTextWriterNoContexts;
    InitTextContexts();
    return 0;
}

void krvCEncTextWriterCabac::InitTextContexts() {
    std::memcpy(contexts_, kTextContextStates, kTextContexts);
    run_ = 0;
}

void krvCEncTextWriterCabac::FlatMask(uint32_t mask, uint32_t previous_mask) {
    for (int i = 0; i < size_; ++i)
        Flag((mask >> i) & 1, kCtxMask + ((previous_mask >> i) & 1));
}

void krvCEncTextWriterCabac::TwoColourMap() {
    const int c0 = cur_->colour[0];
    for (int i = 0; i < size_; ++i) {
        if ((cur_->flat_mask >> i) & 1) continue;
        ResetRun();
        // Only the first sample of a line names its colour. With two colours, "same as before" or
        // "not" is enough for each later one.
        syntax_->WriteFlag(*Sample(i, 0) != c0);
        for (int k = 1; k < size_; ++k) {
            const int sample = *Sample(i, k), before = *Sample(i, k - 1);
            // True when the line above already has, at this position, the colour the current line
            // would carry on with.
            const bool like_above = i > 0 && *Sample(i - 1, k) == before;
            Flag(sample == before, like_above ? kCtxLikeAbove : RunContext());
            UpdateRun(sample, before);
        }
    }
}

std::unique_ptr<krvCEncTextWriter> krvCreateTextWriterCavlc(krv_result* result, krvIEncMBSyntax* syntax) {
    std::unique_ptr<krvCEncTextWriter> w = ns_util::krv_make_unique<krvCEncTextWriterCavlc>(syntax);
    if (result) *result = w ? 0 : kTextWriterNoContexts;
    return w;
}

std::unique_ptr<krvCEncTextWriter> krvCreateTextWriterCabac(krv_result* result, krvIEncMBSyntax* syntax) {
    auto w = ns_util::krv_make_unique<krvCEncTextWriterCabac>(syntax);
    krv_result rc = w ? w->AllocContexts() : kTextWriterNoContexts;
    // A writer whose contexts could not be allocated is destroyed here, so the caller gets either
    // null or a writer ready for its first flag.
    if (rc != 0) w.reset();
    if (result) *result = rc;
    return w;
}

}  // namespace ns_avc
