// FEC receive: the field and the code, then groups of media and FEC packets through the
// processor. (zfec, an independent implementation of the same code, is checked in the peer
// tests and makes the packets of the end-to-end stream test.)
#include "asproxy/rtp_fec.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/util/krv_cpu.h"
#include "share_packets.h"

namespace rtp_fec_test {

using namespace Corvane;
using namespace share_test;

// Carry-less multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t slow_mul(uint8_t a, uint8_t b) {
    // The unreduced product of two 8-bit polynomials has at most 15 bits, so 32 bits hold it
    // without loss. Addition in this field is XOR, which is why no carry has to be handled.
    uint32_t product = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (b & (1 << bit)) product ^= uint32_t{a} << bit;
    // Reduction runs from the highest bit down, because each XOR clears its own bit and may set
    // lower ones that later turns still have to clear. For example 0x80 times 2 gives 0x100; bit 8
    // is set, so 0x11D is XORed in and 0x1D remains.
    for (int bit = 15; bit >= 8; --bit)
        if (product & (1u << bit)) product ^= 0x11Du << (bit - 8);
    return static_cast<uint8_t>(product);
}

TEST(fec_field, tables_come_from_the_polynomial_text) {
    // The text lists the coefficients from x^0 upwards: ones at positions 0, 2, 3, 4 and 8, which
    // is the 0x11D that slow_mul reduces by.
    EXPECT_STREQ(fec_field::kPolynomial, "101110001");
    EXPECT_EQ(fec_field::Exp(0), 1);
    // x^8 is the first power that needs reducing, so it equals the low part of the polynomial,
    // 0x1d. A table built from the text read in the wrong direction would fail here.
    EXPECT_EQ(fec_field::Exp(8), 0x1d);
    EXPECT_EQ(fec_field::Exp(255), 1);  // the second copy
    // Zero has no logarithm and no inverse. The tables answer 255 and 0 for it, so code that
    // multiplies through logarithms has to treat a zero factor separately.
    EXPECT_EQ(fec_field::Log(0), 255);
    EXPECT_EQ(fec_field::Inverse(0), 0);
    // The field is small enough to check all 65536 products, zero operands included, against the
    // bit-by-bit version.
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t b = 0; b < 256; ++b)
            ASSERT_EQ(fec_field::Mul(uint8_t(a), uint8_t(b)), slow_mul(uint8_t(a), uint8_t(b))) << a << " " << b;
        if (a != 0) {
            EXPECT_EQ(fec_field::Exp(fec_field::Log(uint8_t(a))), a);
            EXPECT_EQ(slow_mul(uint8_t(a), fec_field::Inverse(uint8_t(a))), 1) << a;
        }
    }
}

TEST(fec_code, is_systematic_and_any_k_blocks_rebuild_the_rest) {
    // The arguments are n, the number of blocks in total, and k, the number of source blocks. More
    // than 256 blocks, or fewer blocks than sources, gives a null code that callers must check
    // for.
    EXPECT_EQ(NewFecCode(257, 4), nullptr);
    EXPECT_EQ(NewFecCode(3, 4), nullptr);
    EXPECT_EQ(NewFecCode(6, 4), NewFecCode(6, 4));  // cached
    const FecCode* code = NewFecCode(256, 200);
    ASSERT_NE(code, nullptr);
    // The first k rows form the identity matrix, so source blocks travel unchanged and a receiver
    // that lost nothing has nothing to compute.
    for (uint32_t r = 0; r < code->k; ++r)
        for (uint32_t c = 0; c < code->k; ++c)
            ASSERT_EQ(code->Row(r)[c], r == c ? 1 : 0);

    // k = 5, m = 3: every set of 3 lost source blocks comes back from the other 5 blocks.
    std::mt19937 rng(5);
    std::vector<bytes> source(5);
    std::vector<uint32_t> lengths;
    for (auto& s : source) {
        // Lengths run from 20 to 49, so blocks of one group normally differ in size. That makes
        // the code treat the missing tail of a shorter block as zeros.
        s.resize(20 + rng() % 30);
        for (auto& b : s)
            b = uint8_t(rng());
        lengths.push_back(uint32_t(s.size()));
    }
    const FecCode* c53 = NewFecCode(8, 5);
    // 49 is the longest source block the draw can give (20 + 29), and a FEC block has to be as
    // long as the longest source it covers.
    std::vector<bytes> fec(3, bytes(49));
    const uint8_t* in[5] = {source[0].data(), source[1].data(), source[2].data(), source[3].data(), source[4].data()};
    uint8_t* out[3] = {fec[0].data(), fec[1].data(), fec[2].data()};
    ASSERT_EQ(FecEncode(c53, in, lengths.data(), 0, out), 0);
    // Each bit of the mask marks a lost source block. Of the 32 masks, the ten with exactly three
    // bits set are run.
    for (uint32_t lost = 0; lost < 32; ++lost) {
        if (__builtin_popcount(lost) != 3) continue;
        std::vector<const uint8_t*> blocks;
        std::vector<uint32_t> sizes, received, missing;
        for (uint32_t i = 0; i < 5; ++i) {
            if (lost & (1u << i)) {
                missing.push_back(i);
                continue;
            }
            blocks.push_back(source[i].data());
            sizes.push_back(lengths[i]);
            received.push_back(i);
        }
        // FEC blocks fill the places of the lost ones until there are k again, under indexes that
        // continue after the sources. With mask 22 the missing blocks are 1, 2 and 4, and the
        // received indexes become 0, 3, 5, 6, 7.
        for (uint32_t j = 0; blocks.size() < 5; ++j) {
            blocks.push_back(fec[j].data());
            sizes.push_back(49);
            received.push_back(5 + j);
        }
        std::vector<bytes> rebuilt(3, bytes(49));
        uint8_t* rebuilt_out[3] = {rebuilt[0].data(), rebuilt[1].data(), rebuilt[2].data()};
        ASSERT_EQ(FecDecodeBlocks(c53, blocks.data(), sizes.data(), received.data(), missing.data(), 3, rebuilt_out,
                                  49),
                  0);
        for (size_t q = 0; q < 3; ++q) {
            bytes expect = source[missing[q]];
            // The decoder rebuilds 49 bytes whatever the block's real length was, so the expected
            // source is extended with zeros. The true length has to reach the receiver by another
            // way.
            expect.resize(49, 0);
            EXPECT_EQ(rebuilt[q], expect) << lost << " " << q;
        }
    }
    // An index of n or more cannot be received.
    const uint32_t bad[5] = {0, 1, 2, 3, 8};
    uint8_t* one[1] = {fec[0].data()};
    const uint32_t missing4 = 4;
    // The code has 8 blocks, numbered 0 to 7, so index 8 has no row in the matrix. The call
    // reports 1 where a successful decode reports 0.
    EXPECT_EQ(FecDecodeBlocks(c53, in, lengths.data(), bad, &missing4, 1, one, 49), 1);
}

// The split-table kernels against the plain product, at every level the processor has: random
// bytes and coefficients with 0, 1 and 255 among them, lengths around every register width.
TEST(fec_kernels, every_level_gives_the_plain_bytes) {
    // Level 0 selects the kernel without vector instructions, whose output serves as the reference
    // for the others.
    const FecKernels plain = SelectFecKernels(0);
    std::mt19937 rng(11);
    const uint32_t levels[] = {
        ns_util::krv_cpu::sse2 | ns_util::krv_cpu::ssse3,
        ns_util::krv_cpu::sse2 | ns_util::krv_cpu::ssse3 | ns_util::krv_cpu::avx | ns_util::krv_cpu::avx2};
    for (const uint32_t level : levels) {
        // The skip leaves the whole test and not just this turn, so the levels have to stay
        // ordered from the weakest to the strongest.
        if ((ns_util::g_krvCpuFlags & level) != level) GTEST_SKIP() << "this processor lacks level " << level;
        SCOPED_TRACE(level);
        const FecKernels simd = SelectFecKernels(level);
        // Without this check a selector that fell back to the plain kernel would compare it with
        // itself and pass.
        EXPECT_NE(simd.dot, plain.dot);
        for (const uint32_t k : {1u, 2u, 10u, 17u}) {
            for (const size_t n :
                 {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32},
                  size_t{33}, size_t{63}, size_t{64}, size_t{65}, size_t{97}, size_t{1400}}) {
                SCOPED_TRACE(testing::Message() << "k " << k << " n " << n);
                // The extra byte keeps the data pointers valid when n is 0 and gives the sources
                // the same size as the outputs with their guard byte.
                std::vector<bytes> src(k, bytes(n + 1));
                std::vector<const uint8_t*> in;
                std::vector<uint8_t> coefficients(k);
                for (uint32_t j = 0; j < k; ++j) {
                    for (auto& b : src[j])
                        b = j == 1 ? 255 : uint8_t(rng());  // a row of extremes
                    in.push_back(src[j].data());
                    // Coefficient 0 must add nothing and 1 must copy, cases a kernel may handle on
                    // their own paths; 255 uses both nibbles of a split table at their highest.
                    // The larger values of k reach all of these, k = 1 just the first.
                    coefficients[j] = j == 0 ? 1 : j == 2 ? 0 : j == 3 ? 255 : uint8_t(rng());
                }
                // Both outputs start from the same filler, so equality of the full vectors also
                // compares byte n. As the plain kernel leaves it at 0x77, a vector store that runs
                // past the end shows up as a difference.
                bytes a(n + 1, 0x77), b(n + 1, 0x77);
                plain.dot(coefficients.data(), k, in.data(), a.data(), n);
                simd.dot(coefficients.data(), k, in.data(), b.data(), n);
                EXPECT_EQ(a, b);  // the byte after the end untouched by both
            }
        }
    }
}

class fec_processor : public ::testing::Test {
protected:
    // A test that fails early can leave packets in the list. They are released here, before the
    // members are destroyed, while the pool they came from still exists.
    ~fec_processor() override { ReleaseBufferList(out); }

    // A group of k media packets of different lengths from `base`, marked first and last.
    std::vector<bytes> group(uint16_t base, uint8_t k, uint32_t timestamp = 9000) {
        std::vector<bytes> g;
        for (uint8_t i = 0; i < k; ++i) {
            media m;
            m.sequence = static_cast<uint16_t>(base + i);
            m.timestamp = timestamp;
            // Size and fill both depend on the index: 100 bytes of 0x40, 137 of 0x41, 174 of 0x42
            // and so on. A packet rebuilt in the wrong place or with a neighbour's length
            // therefore cannot compare equal.
            m.payload = bytes(100 + 37 * i, uint8_t(0x40 + i));
            m.group_start = i == 0;
            m.group_end = i == k - 1;
            g.push_back(media_packet(m));
        }
        return g;
    }

    // Runs one packet through the fixture's processor and returns its code, 0 for taken and 1 for
    // refused. The test drops its own reference at once, so whatever the processor still needs
    // must be held by its own.
    int feed(const bytes& packet) {
        CSimpleBuffer* buffer = buffer_of(pool, packet);
        const int rc = fec.ProcessPacket(buffer, &pool, &out);
        buffer->Release();
        return rc;
    }

    // Copies the packets handed out so far and releases them, which also empties the list, so each
    // check sees just what came out since the last one.
    std::vector<bytes> rebuilt() {
        std::vector<bytes> r;
        for (CSimpleBuffer* b : out)
            r.push_back(bytes_of(b));
        ReleaseBufferList(out);
        return r;
    }

    // Declared before the processor and the list so that it is destroyed after them; the processor
    // may still hold buffers from this pool.
    CSimpleBufferPoolMostSharing pool{"fec test", 0};
    ClientRtpPacketProcess fec;
    std::vector<CSimpleBuffer*> out;
};

TEST_F(fec_processor, any_two_lost_of_four_are_rebuilt_with_their_lengths_three_are_not) {
    for (uint16_t base : {100, 65534}) {  // the second group runs across the wrap
        for (uint32_t lost = 0; lost < 16; ++lost) {
            if (__builtin_popcount(lost) < 2 || __builtin_popcount(lost) > 3) continue;
            SCOPED_TRACE(testing::Message() << "base " << base << " lost " << lost);
            // A fresh processor for each loss pattern, because the same sequence numbers come
            // again and would otherwise count as duplicates or as a finished group.
            ClientRtpPacketProcess processor;
            const auto g = group(base, 4);
            const bytes f0 = fec_packet(0, base, 2, g), f1 = fec_packet(1, base, 2, g);
            std::vector<bytes> expect;
            for (uint32_t i = 0; i < 4; ++i) {
                if (lost & (1u << i))
                    expect.push_back(g[i]);
                else {
                    CSimpleBuffer* b = buffer_of(pool, g[i]);
                    EXPECT_EQ(processor.ProcessPacket(b, &pool, &out), 0);
                    b->Release();
                }
            }
            // The FEC packets arrive in reverse order. After the first there are at most three of
            // the four blocks needed, so nothing can come out before the second.
            for (const bytes& f : {f1, f0}) {
                CSimpleBuffer* b = buffer_of(pool, f);
                EXPECT_EQ(processor.ProcessPacket(b, &pool, &out), 0);
                b->Release();
            }
            // Two lost leaves 2 media + 2 FEC = 4 blocks, enough for k = 4. Three lost leaves 1 +
            // 2 = 3, so the group stays open and waits. The rebuilt packets must come in sequence
            // order, also where 65535 is followed by 0.
            if (expect.size() == 2) {
                EXPECT_EQ(rebuilt(), expect);
                EXPECT_TRUE(processor.IsFinished(base));
                EXPECT_EQ(processor.KeptPackets(), 0u);
            } else {
                EXPECT_TRUE(out.empty());
                EXPECT_EQ(processor.GroupCount(), 1u);
            }
        }
    }
}

TEST_F(fec_processor, a_group_that_arrives_whole_closes_and_ignores_its_fec_packets) {
    for (uint16_t base : {7, 65535}) {
        SCOPED_TRACE(base);
        const auto g = group(base, 3);
        for (const auto& p : g)
            EXPECT_EQ(feed(p), 0);
        EXPECT_TRUE(fec.IsFinished(base));
        EXPECT_EQ(fec.KeptPackets(), 0u);
        // FEC packets that follow a finished group are accepted with 0 but must not open it again,
        // which the group count confirms.
        EXPECT_EQ(feed(fec_packet(1, base, 2, g)), 0);
        EXPECT_EQ(feed(fec_packet(0, base, 2, g)), 0);
        EXPECT_EQ(fec.GroupCount(), 0u);
        EXPECT_TRUE(out.empty());
    }
    // With a middle packet missing the marks cannot close it: the FEC packet rebuilds it.
    const auto h = group(20, 3);
    // Both marks are now known, yet they span three numbers and two packets are there, so the gap
    // keeps the group open.
    feed(h[0]);
    feed(h[2]);
    EXPECT_FALSE(fec.IsFinished(20));
    EXPECT_EQ(feed(fec_packet(0, 20, 1, h)), 0);
    EXPECT_EQ(rebuilt(), std::vector<bytes>{h[1]});
}

TEST_F(fec_processor, refuses_bad_fec_headers_and_passes_unprotected_media) {
    const auto g = group(40, 4);
    bytes f = fec_packet(0, 40, 2, g);
    const size_t at = kRtpFixedHeader;
    bytes k65 = f, m129 = f;
    // In the FEC header byte 3 holds k and byte 4 holds m. Both altered packets are refused before
    // the intact one is fed, and its acceptance shows that they left nothing behind under the same
    // index.
    k65[at + 3] = 65;
    m129[at + 4] = 129;
    EXPECT_EQ(feed(k65), 1);
    EXPECT_EQ(feed(m129), 1);
    EXPECT_EQ(feed(f), 0);
    EXPECT_EQ(feed(f), 1);  // the same index twice
    EXPECT_EQ(feed(rtp_packet(100, 1, bytes(30, 1))), 1);  // neither media nor FEC
    EXPECT_EQ(feed(rtp_packet(110, 2, bytes(4, 0))), 1);  // 16 bytes

    media plain;
    plain.sequence = 300;
    plain.fec = false;
    plain.payload = bytes(50, 9);
    // Media without FEC is accepted but not kept, since no group will ever need it for rebuilding.
    EXPECT_EQ(feed(media_packet(plain)), 0);
    EXPECT_EQ(fec.KeptPackets(), 0u);
    EXPECT_EQ(feed(rtp_packet(99, 301, bytes(50, 9))), 1);  // no frame-info element
}

TEST_F(fec_processor, a_short_fec_payload_or_a_long_rebuilt_length_gives_nothing) {
    // A 6-byte FEC payload (no room for its blocks) completes the group but fails it.
    {
        const auto g = group(50, 2);
        feed(g[0]);
        bytes f = fec_packet(0, 50, 1, g);
        // The cut leaves the header bytes for k and m in place, so the packet still counts as the
        // second block of two. The group is thus judged complete and closes, although decoding
        // yields nothing.
        f.resize(kRtpFixedHeader + 6);
        EXPECT_EQ(feed(f), 0);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(fec.IsFinished(50));
        EXPECT_EQ(fec.KeptPackets(), 0u);
    }
    // Two lost of three, one of them declaring 1501 bytes: neither comes out.
    {
        const auto g = group(60, 3);
        feed(g[0]);
        // The last argument overrides the lengths that the FEC data protects. One media and two
        // FEC packets make the three blocks needed, so decoding runs, and the oversized length of
        // the third packet also holds back the second, whose own length is valid.
        feed(fec_packet(0, 60, 2, g, {uint16_t(g[0].size()), uint16_t(g[1].size()), 1501}));
        feed(fec_packet(1, 60, 2, g, {uint16_t(g[0].size()), uint16_t(g[1].size()), 1501}));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(fec.IsFinished(60));
        EXPECT_EQ(pool.GetInUseCount(), 0);
    }
}

// Every 1001st call prunes around its sequence number: groups 990 or more away, finished and
// seen numbers 1000 or more away.
TEST_F(fec_processor, prunes_far_groups_and_numbers) {
    struct row {
        uint16_t reference;
        bool group_kept, finished_kept;
    };
    // Finished group 0 is 999 away in the first row and 1000 in the second, where it is forgotten.
    // Open group 100 is 1089 - 100 = 989 away in the third row and 990 in the last, where it goes
    // too.
    for (const row r : {row{999, true, true}, row{1000, true, false}, row{1089, true, false},
                        row{1090, false, false}}) {
        SCOPED_TRACE(r.reference);
        ClientRtpPacketProcess processor;
        const auto run = [&](const bytes& p) {
            CSimpleBuffer* b = buffer_of(pool, p);
            processor.ProcessPacket(b, &pool, &out);
            b->Release();
        };
        for (const auto& p : group(0, 1))  // call 1: group 0 arrives whole
            run(p);
        run(fec_packet(0, 100, 1, group(100, 4)));  // call 2: group 100 is opened
        // 998 packets bring the count to exactly 1000 calls, so the next one prunes. Their
        // numbers, 30000 to 30997, lie far from each reference in the table.
        for (uint16_t i = 0; i < 998; ++i) {       // calls 3 to 1000, far away
            media m;
            m.sequence = static_cast<uint16_t>(30000 + i);
            m.payload = {1};
            run(media_packet(m));
        }
        ASSERT_EQ(processor.KeptPackets(), 998u);
        media last;
        last.sequence = r.reference;
        last.payload = {1};
        run(media_packet(last));  // call 1001
        EXPECT_EQ(processor.GroupCount(), r.group_kept ? 1u : 0u);
        EXPECT_EQ(processor.IsFinished(0), r.finished_kept);
        // The 998 distant packets are gone and the one that triggered the pruning remains.
        EXPECT_EQ(processor.KeptPackets(), 1u);
        // A pruned number is no longer a duplicate.
        media again;
        again.sequence = 30000;
        again.payload = {1};
        run(media_packet(again));
        EXPECT_EQ(processor.KeptPackets(), 2u);
    }
}

TEST(fec_processor_payload_type, is_settable_below_128) {
    ClientRtpPacketProcess fec;
    // An RTP payload type has seven bits, so 128 cannot occur. The refused value leaves the
    // default of 110 in force.
    EXPECT_FALSE(fec.SetFecPayloadType(128));
    EXPECT_EQ(fec.GetFecPayloadType(), 110);
    EXPECT_TRUE(fec.SetFecPayloadType(111));
    EXPECT_EQ(fec.GetFecPayloadType(), 111);
}

}  // namespace
