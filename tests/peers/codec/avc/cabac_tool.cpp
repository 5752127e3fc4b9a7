// The CABAC syntax object as the peer encoder drives it.
//
//   cabac_tool table          the 95,680-byte table of initial context states, raw
//   cabac_tool run            a script on stdin, results on stdout
//   cabac_tool encode         the tests' C++ encoder: "states HEX" then "d CTX BIN", "b BIN"
//                             and "t BIN" lines; prints the bytes and the bit count
//   cabac_tool decide         the encoder's decision kernels, portable then branch-light:
//                             "states HEX" then "d CTX BIN" lines; prints, per kernel, the
//                             complete words written after the starting pending word (zero)
//                             and the final context states
//
// Script lines: "data HEX" (the slice data, decoding starts at its first byte), "routine c"
// or "routine asm", "class plain" or "class sc", "states HEX" (460 working states, after
// the start), then one operation per line. The macroblock has no neighbours. Operations and
// what they print:
//   d CTX | b | t          one decision, bypass or terminate bin
//   mbtype I | sub | cbp | chroma | prev | rem | t8 | skip | eos | ref | mvd
//   qpd F                  mb_qp_delta after a previous macroblock whose flag was F
//   res CAT IDX INTRA      a residual block (element 11 cleared first): count, last, and
//                          the coefficients in storage order
//   scres PLANE IDX        a text residual block
//   textflag | icflag | nvflag | rawbin | rawbits N | rawse
//   pcm N                  N sample bytes after I_PCM, then the engine restarts
// After the last line: "states HEX" and "consumed BITS".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/cabac_test_encoder.h"
#include "codec/avc/krv_cabac_encode.h"
#include "codec/avc/krv_dec_cabac_syntax.h"

namespace {

using namespace ns_avc;

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string to_hex(const uint8_t* data, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// One macroblock's elements of the record.
struct one_mb {
    int32_t slice_num = 1;
    uint8_t mb_type = 0;
    uint8_t intra_modes[16] = {};
    uint8_t intra_edge[8] = {};
    uint8_t qp = 0, qp_chroma = 0;
    uint32_t mv[16] = {};
    int8_t ref[4] = {};
    uint8_t total_coeff[24] = {};
    uint32_t neighbour_value = 0, cbp = 0, cbf = 0;
    uint32_t mvd[16] = {};
    uint8_t chroma_pred_mode = 0, i16_mode = 0;
    int8_t ref_pic[4] = {};

    krvMbInfoCursor cursor() {
        return {&slice_num, &mb_type,  &intra_modes, &intra_edge, &qp,  &qp_chroma,        &mv,       &ref,
                &total_coeff, &neighbour_value, &cbp, &cbf, &mvd, &chroma_pred_mode, &i16_mode, &ref_pic};
    }
};

int run() {
    std::vector<uint8_t> data;
    uint32_t flags = 0;
    int kind = 0;
    krvMbContext context{};
    context.width_mbs = 1;
    one_mb mb;
    krvMbInfoCursor cursor = mb.cursor();
    krvMbInfoCursor* cursor_ptr = &cursor;
    krvCDecBitstream reader;
    std::unique_ptr<krvCABACDecMBSyntax> syntax;
    const auto ensure = [&] {
        if (syntax) return;
        uint32_t rc = 0;
        syntax = krvCABACDecMBSyntax::Create(0, &rc, &context, &cursor_ptr, flags, kind);
        if (!syntax) {
            std::printf("create %08x\n", rc);
            std::exit(1);
        }
        syntax->bits = &reader;
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        syntax->InitSlice(kCabacModelI, 26);
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op.empty()) continue;
        if (op == "data") {
            std::string hex;
            in >> hex;
            data = from_hex(hex);
            continue;
        }
        if (op == "routine") {
            std::string r;
            in >> r;
            flags = r == "asm" ? 1u : 0u;
            continue;
        }
        if (op == "class") {
            std::string c;
            in >> c;
            kind = c == "sc" ? 1 : 0;
            continue;
        }
        ensure();
        krvCABACDecMBSyntax& s = *syntax;
        if (op == "states") {
            std::string hex;
            in >> hex;
            const auto states = from_hex(hex);
            std::memcpy(s.States(), states.data(), kCabacContexts);
        } else if (op == "d") {
            int ctx = 0;
            in >> ctx;
            std::printf("%u\n", s.decision()(&s.engine(), &s.States()[ctx]));
        } else if (op == "b") {
            std::printf("%u\n", s.engine().Bypass());
        } else if (op == "t" || op == "eos") {
            std::printf("%u\n", s.engine().Terminate());
        } else if (op == "mbtype") {
            std::string slice;
            in >> slice;
            std::printf("%u\n", s.ReadMbType(slice == "I"));
        } else if (op == "sub") {
            uint8_t four[4];
            s.ReadSubMbTypes(four);
            std::printf("%u %u %u %u\n", four[0], four[1], four[2], four[3]);
        } else if (op == "cbp") {
            std::printf("%u\n", s.ReadCodedBlockPattern());
        } else if (op == "chroma") {
            std::printf("%u\n", s.ReadIntraChromaPredMode());
        } else if (op == "prev") {
            std::printf("%u\n", s.ReadPrevIntraPredModeFlag());
        } else if (op == "rem") {
            std::printf("%u\n", s.ReadRemIntraPredMode());
        } else if (op == "t8") {
            std::printf("%u\n", s.ReadTransformSize8x8Flag());
        } else if (op == "skip") {
            std::printf("%u\n", s.ReadMbSkipFlag());
        } else if (op == "ref") {
            std::printf("%u\n", s.ReadRefIdx(31, 0));
        } else if (op == "mvd") {
            int16_t pair[2];
            s.ReadMvd(0, pair);
            std::printf("%d %d\n", pair[0], pair[1]);
        } else if (op == "qpd") {
            int flag = 0;
            in >> flag;
            context.prev_qp_delta_nonzero = static_cast<uint8_t>(flag);
            std::printf("%d\n", s.ReadMbQpDelta());
        } else if (op == "res" || op == "scres") {
            int a = 0, b = 0, c = 0;
            in >> a >> b >> c;
            int16_t coefficients[64] = {};
            krvCoeffBlock block{coefficients, 0, 0};
            mb.cbf = 0;
            const bool sc = op == "scres";
            if (sc)
                s.ReadScResidualBlockCabac(&block, a, b);
            else
                s.ReadResidualBlockCabac(&block, a, b, c);
            const int n = sc ? 16 : a == 5 ? 64 : a == 3 ? 4 : 16;
            std::printf("%u %u", block.count, block.count ? block.last : 0u);
            for (int i = 0; i < n; ++i)
                std::printf(" %d", coefficients[i]);
            std::printf("\n");
        } else if (op == "textflag") {
            std::printf("%u\n", s.ReadTextResidualFlag());
        } else if (op == "icflag") {
            std::printf("%u\n", s.ReadIntraCopyFlag());
        } else if (op == "nvflag") {
            std::printf("%u\n", s.ReadNeighbourVectorFlag());
        } else if (op == "rawbin") {
            std::printf("%u\n", s.ReadRawBin());
        } else if (op == "rawbits") {
            int n = 0;
            in >> n;
            std::printf("%u\n", s.ReadRawBits(n));
        } else if (op == "rawse") {
            std::printf("%d\n", s.ReadRawSe());
        } else if (op == "pcm") {
            int n = 0;
            in >> n;
            s.HandBackToReader();
            std::string bytes;
            for (int i = 0; i < n; ++i) {
                const uint8_t v = static_cast<uint8_t>(reader.ReadBits(8));
                bytes += to_hex(&v, 1);
            }
            s.RestartEngine();
            std::printf("%s\n", bytes.c_str());
        } else {
            std::printf("unknown %s\n", op.c_str());
        }
    }
    std::printf("states %s\n", to_hex(syntax ? syntax->States() : nullptr, syntax ? kCabacContexts : 0).c_str());
    std::printf("consumed %lld\n", syntax ? static_cast<long long>(syntax->BitsConsumed()) : 0LL);
    return 0;
}

int encode() {
    std::unique_ptr<miravon::test::cabac_test_encoder> enc;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, hex;
        int a = 0, b = 0;
        in >> op;
        if (op == "states") {
            in >> hex;
            const auto states = from_hex(hex);
            enc = std::make_unique<miravon::test::cabac_test_encoder>(states.data(), states.size());
            continue;
        }
        if (!enc) return 1;
        if (op == "d") {
            in >> a >> b;
            enc->decision(a, b);
        } else if (op == "b") {
            in >> a;
            enc->bypass(a);
        } else if (op == "t") {
            in >> a;
            enc->terminate(a);
        }
    }
    if (!enc) return 1;
    const auto bytes = enc->bytes();
    std::printf("%s %zu\n", to_hex(bytes.data(), bytes.size()).c_str(), enc->bit_count());
    return 0;
}

}  // namespace

int decide() {
    std::vector<uint8_t> states;
    std::vector<std::pair<int, uint32_t>> bins;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "states") {
            std::string hex;
            in >> hex;
            states = from_hex(hex);
        } else if (op == "d") {
            int ctx = 0;
            uint32_t bin = 0;
            in >> ctx >> bin;
            bins.emplace_back(ctx, bin);
        }
    }
    for (const krv_encode_decision_fn kernel : {EncodeDecision, krv_encode_decision_cmov}) {
        std::vector<uint8_t> contexts = states, buffer(2 * bins.size() + 8, 0);
        krvCabacEncState st{510, 0, 9, 0, 0};
        uint8_t* out = buffer.data();
        for (const auto& [ctx, bin] : bins)
            kernel(bin, &st, &out, &contexts[ctx]);
        // The first word written is the starting pending word; nothing may be out yet.
        const size_t words = out > buffer.data() + 2 ? static_cast<size_t>(out - buffer.data() - 2) : 0;
        std::printf("%s %s\n", words ? to_hex(buffer.data() + 2, words).c_str() : "-",
                    to_hex(contexts.data(), contexts.size()).c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "table") {
        krvMbContext context{};
        krvMbInfoCursor* cursor = nullptr;
        uint32_t rc = 0;
        auto syntax = krvCABACDecMBSyntax::Create(0, &rc, &context, &cursor, 0, 0);
        if (!syntax) return 1;
        std::fwrite(syntax->ContextTable(), 1, kCabacContextTableBytes, stdout);
        return 0;
    }
    if (mode == "run") return run();
    if (mode == "encode") return encode();
    if (mode == "decide") return decide();
    std::fprintf(stderr, "usage: cabac_tool table | run < script | encode < script | decide < script\n");
    return 2;
}
