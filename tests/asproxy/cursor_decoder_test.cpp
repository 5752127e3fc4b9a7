// Cursor payloads into cursor frames, and the Huffman code they may be compressed with: the
// table and bit layout, its refusals, the file and buffer forms, and its optimality beside
// a heapq Huffman in Python.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "asproxy/cursor_decoder.h"
#include "asproxy/huffman_codec.h"
#include "common/platform/util/byte_order.h"
#include "source/global_context.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace cursor_decoder_test {

using namespace Corvane;
using bytes = std::vector<uint8_t>;

// ---- Huffman ---------------------------------------------------------------------------------

bytes encode(const bytes& plain) {
    bytes coded;
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this helper,
    // returning bytes, can't do.
    EXPECT_EQ(HuffEncodeBuffer(plain.data(), static_cast<uint32_t>(plain.size()), &coded), 0);
    return coded;
}

TEST(huffman, abc_gives_a_header_three_entries_and_one_data_byte) {
    const bytes coded = encode({'a', 'b', 'c'});
    // A big-endian entry count and plain size take 8 bytes. Each entry is the symbol, its code
    // length in bits and the code rounded up to whole bytes, so 3 bytes here. The 5 coded bits fit
    // in one data byte.
    ASSERT_EQ(coded.size(), 8u + 3 * 3 + 1);
    EXPECT_EQ(tvn::load_be32(coded.data()), 3u);
    EXPECT_EQ(tvn::load_be32(coded.data() + 4), 3u);
    unsigned total = 0;
    std::vector<unsigned> lengths;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(coded[8 + i * 3], 'a' + i) << "ascending symbols";
        lengths.push_back(coded[8 + i * 3 + 1]);
        total += coded[8 + i * 3 + 1];
    }
    // With three equal counts, any of the symbols may end up with the short code. Sorting the
    // lengths pins the shape of the tree without pinning that choice.
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths, (std::vector<unsigned>{1, 2, 2}));
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(coded.back() >> 5, 0) << "the last byte's unused high bits are 0";
    bytes plain;
    ASSERT_EQ(HuffDecodeBuffer(coded.data(), static_cast<uint32_t>(coded.size()), &plain), 0);
    EXPECT_EQ(plain, (bytes{'a', 'b', 'c'}));
}

TEST(huffman, one_repeated_value_has_a_0_bit_code_which_only_the_file_form_decodes) {
    const bytes coded = encode(bytes(100, 'z'));
    // The entry is just 'z' and length 0: a 0-bit code has no code bytes, and 100 symbols of 0
    // bits leave no data bytes. The buffer form therefore finds nothing after the table and
    // refuses, while the file form repeats the symbol 100 times.
    EXPECT_EQ(coded, (bytes{0, 0, 0, 1, 0, 0, 0, 100, 'z', 0}));
    bytes plain{1};
    EXPECT_EQ(HuffDecodeBuffer(coded.data(), static_cast<uint32_t>(coded.size()), &plain), 1)
        << "the table ends at the input's end";
    EXPECT_TRUE(plain.empty());

    miravon::test::temp_dir dir;
    std::FILE* in = std::fopen((dir / "in").c_str(), "w+b");
    std::FILE* out = std::fopen((dir / "out").c_str(), "w+b");
    ASSERT_TRUE(in && out);
    std::fwrite(coded.data(), 1, coded.size(), in);
    // The stream was just written, and C requires a reposition before the same FILE is read. It
    // also puts the decoder at the first header byte.
    std::rewind(in);
    EXPECT_EQ(HuffDecodeFile(in, out), 0);
    // Closing flushes what stdio still buffers. Reading the output by its path before this could
    // see a short file.
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(miravon::test::read_file(dir / "out"), std::string(100, 'z'));
}

TEST(huffman, refuses_broken_streams_and_decodes_short_data_to_a_shorter_output) {
    // Codes: 'a' = 0, 'b' = 10, 'c' = 11 (bit 0 first).
    const bytes table = {0, 0, 0, 3, 0, 0, 0, 4, 'a', 1, 0x00, 'b', 2, 0x01, 'c', 2, 0x03};
    // Each case edits its own copy of the table, so no change leaks into the next one.
    const auto with = [&](std::function<void(bytes*)> change) {
        bytes stream = table;
        change(&stream);
        return stream;
    };
    struct stream_case {
        const char* what;
        bytes stream;
        int result;
        bytes plain;
    };
    // Offsets used by the edits: 0-3 the entry count, 4-7 the plain size S, 13 the code of 'b', 16
    // the code of 'c'. With S = 9 the byte 0x1a still holds only 8 bits, which read as a b c a a
    // a, so 6 bytes come out. Setting 'b' to 00 makes its path run through 'a', whose code is 0.
    // Setting byte 2 to 1 claims 0x103 = 259 entries.
    const stream_case kCases[] = {
        // a b c a: 0 | 1 0 | 1 1 | 0 -> bits 0,1,0,1,1,0 -> 0b011010
        {"whole", with([](bytes* s) { s->push_back(0x1a); }), 0, {'a', 'b', 'c', 'a'}},
        {"data ends early", with([](bytes* s) { (*s)[7] = 9; s->push_back(0x1a); }), 0,
         {'a', 'b', 'c', 'a', 'a', 'a'}},
        {"a missing branch", with([](bytes* s) { (*s)[16] = 0x01; s->push_back(0x1a); }), 1, {}},
        {"a code through a leaf", with([](bytes* s) { (*s)[13] = 0x00; s->push_back(0); }), 1, {}},
        {"header cut", bytes(table.begin(), table.begin() + 7), 1, {}},
        {"table ends at the input's end", table, 1, {}},
        {"table cut", bytes(table.begin(), table.begin() + 12), 1, {}},
        {"more than 256 entries", with([](bytes* s) { (*s)[2] = 1; s->push_back(0); }), 1, {}},
        {"S above 1 MiB", with([](bytes* s) { (*s)[5] = 0x10; (*s)[7] = 1; s->push_back(0); }), 1, {}},
    };
    for (const stream_case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Starts with a stale byte, so the refused cases also prove that the output is emptied and
        // not left as it was.
        bytes plain{7};
        EXPECT_EQ(HuffDecodeBuffer(c.stream.data(), static_cast<uint32_t>(c.stream.size()), &plain), c.result);
        EXPECT_EQ(plain, c.plain);
    }
}

TEST(huffman, a_one_leaf_tree_emits_at_most_1_mib_whatever_s_claims) {
    // A lone leaf consumes no bits, so the length of the data can't bound the output and S is the
    // only limit. The trailing data byte is needed because the buffer form refuses a table that
    // ends at the input's end.
    bytes stream = {0, 0, 0, 1, 0, 0x10, 0, 0, 'q', 0, 0};  // S = 1 MiB exactly, then one data byte
    bytes plain;
    ASSERT_EQ(HuffDecodeBuffer(stream.data(), static_cast<uint32_t>(stream.size()), &plain), 0);
    EXPECT_EQ(plain.size(), kHuffMaxDecodedBytes);
    stream[7] = 1;  // one more
    EXPECT_EQ(HuffDecodeBuffer(stream.data(), static_cast<uint32_t>(stream.size()), &plain), 1);
}

TEST(huffman, buffer_and_file_forms_round_trip) {
    // A fixed seed makes each run use the same inputs.
    std::mt19937 random(7);
    std::vector<bytes> inputs = {{'x', 'y'}, bytes(5000, 0)};
    for (int n : {1, 300, 70000}) {
        bytes input(static_cast<size_t>(n));
        // Values 255 to 299 all fold to 255, which takes 45 of the 300 outcomes against 1 for each
        // other value. Uneven counts like these give codes of different lengths.
        for (auto& b : input)
            b = static_cast<uint8_t>(std::min<unsigned>(random() % 300, 255));  // skewed
        inputs.push_back(input);
    }
    miravon::test::temp_dir dir;
    for (const bytes& input : inputs) {
        SCOPED_TRACE(input.size());
        const bytes coded = encode(input);
        bytes plain;
        // True for the 5000 zeros and for the 1-byte input. Their code has 0 bits, so the buffer
        // form would refuse them and only the file form is checked. Reading input[0] relies on no
        // input being empty.
        const bool one_value = std::all_of(input.begin(), input.end(), [&](uint8_t b) { return b == input[0]; });
        if (!one_value) {
            ASSERT_EQ(HuffDecodeBuffer(coded.data(), static_cast<uint32_t>(coded.size()), &plain), 0);
            EXPECT_EQ(plain, input);
        }
        // Mode w+b truncates, so a longer file from the previous input leaves no tail behind.
        std::FILE* in = std::fopen((dir / "plain").c_str(), "w+b");
        std::FILE* mid = std::fopen((dir / "coded").c_str(), "w+b");
        std::FILE* out = std::fopen((dir / "back").c_str(), "w+b");
        ASSERT_TRUE(in && mid && out);
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
        EXPECT_EQ(HuffEncodeFile(in, mid), 0);
        // The encoder leaves the stream at its end, so the decoder would otherwise find no header.
        std::rewind(mid);
        EXPECT_EQ(HuffDecodeFile(mid, out), 0);
        for (std::FILE* f : {in, mid, out})
            std::fclose(f);
        // Both forms must produce the same bytes, so a stream written by one can be read by the
        // other, apart from the single-value case above.
        EXPECT_EQ(miravon::test::read_file(dir / "coded"), std::string(coded.begin(), coded.end()));
        EXPECT_EQ(miravon::test::read_file(dir / "back"), std::string(input.begin(), input.end()));
    }
    std::FILE* bad = std::fopen((dir / "bad").c_str(), "w+b");
    // Three bytes can't hold the 8-byte header.
    std::fwrite("\0\0\0", 1, 3, bad);
    std::rewind(bad);
    std::FILE* out = std::fopen((dir / "out").c_str(), "w+b");
    EXPECT_EQ(HuffDecodeFile(bad, out), 1) << "a bad header";
    std::fclose(bad);
    std::fclose(out);
}

// Ties between equal counts allow several optimal trees with different code lengths, but they all
// share one minimal total. The totals are therefore compared, not the codes.
TEST(huffman, coded_bits_equal_the_optimal_weighted_path_length_of_pythons_heapq) {
    std::mt19937 random(11);
    std::vector<uint64_t> ours;
    std::string lists;
    for (int round = 0; round < 5; ++round) {
        bytes input(2000 + round * 500);
        // The parameter rises from 0.05 to 0.25 over the rounds, so the counts go from fairly
        // spread to steeply falling. Both sides work from the same counts, so the exact values
        // drawn don't matter.
        std::geometric_distribution<int> skew(0.05 + round * 0.05);
        for (auto& b : input)
            b = static_cast<uint8_t>(skew(random) % 256);
        uint32_t counts[256] = {};
        for (uint8_t b : input)
            ++counts[b];
        HuffCode codes[256];
        bool present[256];
        ASSERT_TRUE(HuffBuildCodes(counts, codes, present));
        uint64_t bits = 0;
        lists += "[";
        for (int v = 0; v < 256; ++v) {
            bits += uint64_t{counts[v]} * codes[v].length;
            // Absent values must stay out of the list, as a zero weight would still be merged and
            // inflate the sum. For 3 and 5 the total is 8; with an added 0 it would be 3 + 8 = 11.
            // Python accepts the trailing comma.
            if (counts[v] != 0) lists += std::to_string(counts[v]) + ",";
        }
        lists += "],";
        ours.push_back(bits);
    }
    // Each merge adds its two weights: the sum is the optimal weighted path length.
    const std::string script = "import heapq\nfor h in [" + lists +
                               "]:\n heapq.heapify(h);t=0\n while len(h)>1:\n  a=heapq.heappop(h);b=heapq.heappop(h);t+=a+b;"
                               "heapq.heappush(h,a+b)\n print(t)\n";
    std::string printed;
    // The script is wrapped in single quotes for the shell, so it must contain none itself.
    if (!miravon::test::run_command("python3 -c '" + script + "'", &printed)) MIRAVON_SKIP_NOT_INSTALLED("python3");
    std::vector<uint64_t> theirs;
    // Reads one total per line, in the order of the rounds. After the final newline the position
    // equals the size and the loop ends, so no empty string reaches stoull, which would throw.
    for (size_t at = 0; at < printed.size();) {
        const size_t end = printed.find('\n', at);
        theirs.push_back(std::stoull(printed.substr(at, end - at)));
        at = end == std::string::npos ? printed.size() : end + 1;
    }
    EXPECT_EQ(ours, theirs);
}

// ---- cursor payloads ---------------------------------------------------------------------------

void put32(bytes* out, uint32_t v) {
    uint8_t b[4];
    tvn::store_be(b, v);
    out->insert(out->end(), b, b + 4);
}

// A 32 x 2 colour shape (kind 0) or one with a display size (kind 2), uncompressed.
bytes shape_payload(uint8_t kind, int32_t x, int32_t y, uint32_t maskLength = 8, uint32_t colorLength = 256) {
    // The first byte tells whether the message is compressed, the second is its kind. The default
    // lengths match the shape: a 1-bit mask row is 32 / 8 = 4 bytes, so 2 rows take 8, and a
    // colour row is 32 × 4 = 128 bytes, so 2 rows take 256.
    bytes p = {0, kind};
    put32(&p, static_cast<uint32_t>(x));
    put32(&p, static_cast<uint32_t>(y));
    put32(&p, 77);  // id
    if (kind == 2) {
        put32(&p, 2560);
        put32(&p, 1440);
    }
    put32(&p, 3);   // hotspot
    put32(&p, 4);
    put32(&p, 32);  // width
    put32(&p, 2);   // height
    put32(&p, 128); // stride
    // These two bytes come back as visible = 1 and bitsPerPixel = 32.
    p.push_back(1);
    p.push_back(32);
    put32(&p, maskLength);
    // The mask counts up from 0xf0 and the colours from 0, so a bitmap read from a wrong offset or
    // cut short shows in its last byte: 0xf7 and 255 with the default lengths.
    for (uint32_t i = 0; i < maskLength; ++i)
        p.push_back(static_cast<uint8_t>(0xf0 + i));
    put32(&p, colorLength);
    for (uint32_t i = 0; i < colorLength; ++i)
        p.push_back(static_cast<uint8_t>(i));
    return p;
}

// The message after the compression byte is 13 bytes: the kind, x, y and four more bytes, set to 0
// here. One byte fewer is refused.
bytes position_payload(uint8_t kind, int32_t x, int32_t y) {
    bytes p = {0, kind};
    put32(&p, static_cast<uint32_t>(x));
    put32(&p, static_cast<uint32_t>(y));
    put32(&p, 0);
    return p;
}

// Gives each test a fresh decoder and a private runtime directory, so neither the stored shape nor
// the one-time dump carries over from another test.
class cursor_decoder : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
        ASSERT_TRUE(decoder.Init());
    }
    // Runs one payload through the decoder and checks that the answer and the pointer agree: a
    // frame exactly when it says true. A refused payload gives an empty pointer, which callers
    // test with get().
    CTvnPtr<IContainer> decode(const bytes& payload) {
        IContainer* made = nullptr;
        const bool ok = decoder.Decode(payload.data(), static_cast<uint32_t>(payload.size()), &made);
        EXPECT_EQ(ok, made != nullptr);
        if (made != nullptr) {
            EXPECT_TRUE(SetCursorFrameTimestamp(made, 0)) << "the channel stamps it";
        }
        return CTvnPtr<IContainer>(made);
    }

    // Order matters: xdg is built from the path of runtime, and the decoder comes last so that it
    // is constructed under both environment settings and destroyed before they are undone.
    miravon::test::temp_dir runtime;
    miravon::test::scoped_env xdg{"XDG_RUNTIME_DIR", runtime.path()};
    miravon::test::scoped_env dumps{"MIRAVON_SHARE_DEBUG_DUMPS", std::nullopt};
    CASCursorDecoder decoder;
};

TEST_F(cursor_decoder, a_position_before_any_shape_gives_the_default_arrow_there) {
    const CTvnPtr<IContainer> frame = decode(position_payload(1, 300, -5));
    ASSERT_TRUE(frame.get());
    CursorFrameFields f;
    ASSERT_TRUE(ReadCursorFrame(frame.get(), &f));
    EXPECT_EQ(f.id, 0xFFFFFFFFu);
    EXPECT_EQ(f.size.width, 32);
    EXPECT_EQ(f.bitsPerPixel, 1);
    EXPECT_EQ(f.maskData[0], 0x3F);
    // At 1 bit per pixel a 32-pixel row is 4 bytes, so this is the first byte of the third row.
    EXPECT_EQ(f.colorData[2 * 4], 0x40);
    EXPECT_EQ(f.position.x, 300);
    EXPECT_EQ(f.position.y, -5);
    EXPECT_EQ(f.displaySize.width, 32u);
}

TEST_F(cursor_decoder, shapes_are_stored_and_positions_move_copies_of_them) {
    const CTvnPtr<IContainer> shape = decode(shape_payload(0, 10, 20));
    ASSERT_TRUE(shape.get());
    CursorFrameFields f;
    ASSERT_TRUE(ReadCursorFrame(shape.get(), &f));
    EXPECT_EQ(f.id, 77u);
    EXPECT_EQ(f.hotspot.x, 3);
    EXPECT_EQ(f.hotspot.y, 4);
    EXPECT_EQ(f.stride, 128u);
    EXPECT_EQ(f.bitsPerPixel, 32);
    EXPECT_EQ(f.visible, 1);
    EXPECT_EQ(f.maskLength, 8u);
    EXPECT_EQ(f.maskData[7], 0xf7);
    EXPECT_EQ(f.colorLength, 256u);
    EXPECT_EQ(f.colorData[255], 255);
    EXPECT_EQ(f.displaySize.width, 32u) << "kind 0: the image size";
    EXPECT_EQ(f.displaySize.height, 2u);
    EXPECT_EQ(f.position.x, 10);

    // Both position kinds must act on the stored shape alike: its id stays 77 and only the place
    // changes.
    for (const uint8_t kind : {1, 3}) {
        const CTvnPtr<IContainer> moved = decode(position_payload(kind, 7, 8));
        ASSERT_TRUE(moved.get());
        CursorFrameFields m;
        ASSERT_TRUE(ReadCursorFrame(moved.get(), &m));
        EXPECT_EQ(m.id, 77u);
        EXPECT_EQ(m.position.x, 7);
        EXPECT_EQ(m.position.y, 8);
    }
    const CTvnPtr<IContainer> again = decode(position_payload(1, 1, 1));
    CursorFrameFields a;
    ASSERT_TRUE(ReadCursorFrame(again.get(), &a));
    EXPECT_EQ(a.position.x, 1);
    // Reads the first frame again after three moves. If positions were written into the stored
    // frame itself, x would now be 1.
    ASSERT_TRUE(ReadCursorFrame(shape.get(), &f));
    EXPECT_EQ(f.position.x, 10) << "positions never change a frame handed out";

    // The image is still 32 x 2; only the display size sent with it differs.
    const CTvnPtr<IContainer> sized = decode(shape_payload(2, 0, 0));
    ASSERT_TRUE(ReadCursorFrame(sized.get(), &f));
    EXPECT_EQ(f.displaySize.width, 2560u) << "kind 2 keeps its display size";
    EXPECT_EQ(f.displaySize.height, 1440u);
}

TEST_F(cursor_decoder, refuses_short_inconsistent_and_unknown_payloads_and_keeps_the_last_shape) {
    // Stores shape 77 first, so that the check after the loop can tell a kept shape from the
    // default arrow.
    ASSERT_TRUE(decode(shape_payload(0, 0, 0)).get());
    const bytes exact = shape_payload(0, 0, 0);
    // The compression byte, 43 bytes of fixed fields including both length words, then the mask
    // and the colours: 308 in all.
    ASSERT_EQ(exact.size(), 1u + 43 + 8 + 256);
    const auto cut = [](bytes p, size_t n) {
        p.resize(p.size() - n);
        return p;
    };
    // Overwrites one 32-bit field. The offsets passed in are 1 for the compression byte plus the
    // field's place in the message: 29 the stride, 35 the mask length, 39 + 8 the colour length
    // after an 8-byte mask.
    const auto patched = [](bytes p, size_t at, uint32_t v) {
        tvn::store_be(p.data() + at, v);
        return p;
    };
    struct refused_case {
        const char* what;
        bytes payload;
    };
    // The lengths near 2^32 catch sums that wrap: 43 + 0xFFFFFFF0 is 27 in 32 bits, which would
    // seem to fit in the 307 bytes present. A colour length of 255 is one short of 2 rows of 128,
    // and a stride of 64 is half of the 128 bytes a 32-pixel row needs.
    const refused_case kCases[] = {
        {"empty", {}},
        {"compression byte 2", [&] { bytes p = exact; p[0] = 2; return p; }()},
        {"kind 0 one byte short", cut(exact, 1)},
        {"kind 2 one byte short", cut(shape_payload(2, 0, 0), 1)},
        {"fixed part short", bytes(exact.begin(), exact.begin() + 43)},
        {"mask length near 2^32", patched(exact, 1 + 35, 0xFFFFFFF0u)},
        {"colour length near 2^32", patched(exact, 1 + 39 + 8, 0xFFFFFFFCu)},
        {"colour rows that do not fit", shape_payload(0, 0, 0, 8, 255)},
        {"stride below the width", patched(exact, 1 + 29, 64)},
        {"kind 4", [&] { bytes p = exact; p[1] = 4; return p; }()},
        {"position of 12 bytes", cut(position_payload(1, 0, 0), 1)},
        {"an empty message", {0}},
    };
    for (const refused_case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decode(c.payload).get());
    }
    const CTvnPtr<IContainer> moved = decode(position_payload(1, 5, 5));
    EXPECT_EQ(GetCursorFrameId(moved.get()), 77u) << "the last good shape stays";
    EXPECT_TRUE(decode(exact).get()) << "exactly 43 + L1 + L2 bytes";
    bytes longer = exact;
    longer.push_back(9);
    EXPECT_TRUE(decode(longer).get()) << "bytes beyond the fields are ignored";
    EXPECT_FALSE(decoder.Dumped());
}

// The fuzz target's finds: 32 x 2 shapes at 1 bpp with an 8-byte mask and a 12-byte colour
// bitmap whose rows, read at the stride, run past both. Each is refused, and the same bytes
// with rows 4 apart decode, so it is the stride alone that refuses them.
TEST_F(cursor_decoder, refuses_1_bit_shapes_whose_stride_runs_past_their_bitmaps) {
    const std::string corpus = std::string(MIRAVON_SOURCE_DIR) + "/fuzz/corpus/vx_asproxy_cursor_fuzzer/";
    const struct {
        const char* file;
        uint32_t stride;
    } kFinds[] = {{"mono_stride_2mib", 0x200000}, {"mono_stride_64", 64}, {"mono_stride_5", 5}};
    for (const auto& find : kFinds) {
        SCOPED_TRACE(find.file);
        const std::string input = miravon::test::read_file(corpus + find.file);
        // The payload is therefore 64 bytes: 1 + 43 + 8 + 12.
        ASSERT_EQ(input.size(), 65u) << "the fuzz target's mode byte, then the payload";
        bytes payload(input.begin() + 1, input.end());
        // The stride's place is 1 + 29. Checking it first ensures that the write below changes the
        // stride and nothing else.
        ASSERT_EQ(tvn::load_be32(payload.data() + 30), find.stride);
        EXPECT_FALSE(decode(payload).get());
        // Two rows of 4 bytes end at 8, inside both the 8-byte mask and the 12-byte colours. At a
        // stride of 5 the second row would end at 5 + 4 = 9, one byte past the mask, so that find
        // sits right at the limit.
        tvn::store_be(payload.data() + 30, uint32_t{4});
        EXPECT_TRUE(decode(payload).get());
    }
}

TEST_F(cursor_decoder, the_basic_form_takes_kinds_0_and_1_only) {
    for (const auto& [payload, accepted] : std::vector<std::pair<bytes, bool>>{
             {shape_payload(0, 0, 0), true},
             {position_payload(1, 0, 0), true},
             {shape_payload(2, 0, 0), false},
             {position_payload(3, 0, 0), false}}) {
        IContainer* made = nullptr;
        EXPECT_EQ(decoder.DecodeBasic(payload.data(), static_cast<uint32_t>(payload.size()), &made), accepted);
        // The caller owns the frame it receives. This test takes the raw pointer without a
        // CTvnPtr, so it must give the reference back itself.
        if (made != nullptr) made->Release();
    }
}

TEST_F(cursor_decoder, huffman_payloads_decode_and_broken_ones_are_dumped_only_when_asked) {
    const bytes plain = shape_payload(2, 40, 50);
    bytes payload = {1};
    // Only the message is compressed. The leading 0 of the plain payload is dropped, and the byte
    // 1 already in place announces the Huffman form.
    const bytes coded = encode(bytes(plain.begin() + 1, plain.end()));
    payload.insert(payload.end(), coded.begin(), coded.end());
    const CTvnPtr<IContainer> frame = decode(payload);
    ASSERT_TRUE(frame.get());
    EXPECT_EQ(GetCursorFramePosition(frame.get()).y, 50);

    bytes broken = payload;
    // After the compression byte come 4 bytes of entry count, so index 5 is the top byte of S,
    // which becomes at least 0xFF000000.
    broken[5] = 0xFF;  // S far above the limit
    EXPECT_FALSE(decode(broken).get());
    EXPECT_FALSE(decoder.Dumped());
    const std::string dump = runtime.path() + "/miravon/" + kHuffmanDumpName;
    struct stat st;
    EXPECT_NE(::stat(dump.c_str(), &st), 0) << "no dump without the setting";

    // The refusal above must not have used up the single dump, so this next one still writes the
    // file.
    decoder.SetDebugDumps(true);
    EXPECT_FALSE(decode(broken).get());
    EXPECT_TRUE(decoder.Dumped());
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    // Only the owner may read or write the dump, since it holds the received bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The dump is the Huffman stream alone, without the compression byte, so it starts at the
    // header.
    EXPECT_EQ(miravon::test::read_file(dump), std::string(broken.begin() + 1, broken.end()));
    ::unlink(dump.c_str());
    // The file has just been removed, so finding none afterwards shows that this refusal wrote
    // nothing.
    EXPECT_FALSE(decode(broken).get());
    EXPECT_NE(::stat(dump.c_str(), &st), 0) << "once per decoder";
}

TEST_F(cursor_decoder, the_dump_replaces_a_file_and_never_writes_through_a_link) {
    std::string folder = runtime.path() + "/miravon";
    ::mkdir(folder.c_str(), 0700);
    const std::string target = runtime.path() + "/target";
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        std::fputs("keep", f);
        std::fclose(f);
    }
    const std::string dump = folder + "/" + kHuffmanDumpName;
    // The dump's own name is now a link to a file outside the folder. Opening it for writing in
    // the usual way would follow the link and overwrite "keep".
    ASSERT_EQ(::symlink(target.c_str(), dump.c_str()), 0);
    const uint8_t data[3] = {1, 2, 3};
    std::string path;
    EXPECT_EQ(DumpHuffmanDecodeError(data, 3, &path), 0);
    EXPECT_EQ(path, dump);
    EXPECT_EQ(miravon::test::read_file(target), "keep");
    // The name now reads back the three bytes while the target is unchanged, so the link was
    // replaced by a file of its own.
    EXPECT_EQ(miravon::test::read_file(dump), std::string("\1\2\3"));
    EXPECT_EQ(DumpHuffmanDecodeError(nullptr, 3), -1);
}

TEST(byte_stream, reads_and_writes_big_endian_unless_native) {
    uint8_t buffer[32] = {};
    ByteStream out(buffer);
    out.WriteUInt16(0x0102);
    out.WriteUInt32(0x03040506);
    out.WriteUInt64(0x0708090a0b0c0d0eull);
    out.WriteFloat(1.5f);
    out.WriteDouble(-2.25);
    out.WriteUInt8(0xee);
    // 2 + 4 + 8 + 4 + 8 + 1 = 27. The fields start at 0, 2, 6, 14, 18 and 26 with no padding, so
    // the 32-bit value ends at byte 5 and the 64-bit one at byte 13.
    EXPECT_EQ(out.Position(), 27u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[5], 6);
    EXPECT_EQ(buffer[13], 0x0e);
    EXPECT_EQ(buffer[14], 0x3f) << "1.5f big-endian: 3F C0 00 00";
    ByteStream in(static_cast<const uint8_t*>(buffer));
    EXPECT_EQ(in.ReadUInt16(), 0x0102);
    EXPECT_EQ(in.ReadUInt32(), 0x03040506u);
    EXPECT_EQ(in.ReadUInt64(), 0x0708090a0b0c0d0eull);
    // Exact comparison works because 1.5 and -2.25 have exact binary forms and the bytes are only
    // reordered.
    EXPECT_EQ(in.ReadFloat(), 1.5f);
    EXPECT_EQ(in.ReadDouble(), -2.25);
    EXPECT_EQ(in.ReadUInt8(), 0xee);
    // Setting the position answers the previous one, here the end of the 27 bytes just read.
    EXPECT_EQ(in.SetPosition(2), 27u);
    ByteStream native(static_cast<const uint8_t*>(buffer), true);
    native.SetPosition(2);
    // The bytes at 2 are 03 04 05 06. Read in the machine's own order they give this value on a
    // little-endian host, which the expectation assumes.
    EXPECT_EQ(native.ReadUInt32(), 0x06050403u);
    EXPECT_EQ(HuffSwap32(0x01020304), 0x04030201u);
    EXPECT_EQ(HuffBytesForBits(9), 2u);
    // Bits count from the lowest of each byte: bit 8 is bit 0 of byte 1 and bit 9 is bit 1, the
    // one set in 0x02. The codes in the Huffman tables use the same order.
    EXPECT_FALSE(HuffGetBit(buffer, 8)) << "byte 1 is 0x02";
    EXPECT_TRUE(HuffGetBit(buffer, 9));
}

}  // namespace
