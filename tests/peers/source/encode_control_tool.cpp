// The temporal-layer model and its protection tables, for the Python peer.
//   encode_control_tool    then lines on stdin:
//     tables                          every table cell: "<d|e> <row> <class> <64 entries>"
//     stall <fps> <rtt ms>            "stall <frames>"
//     model <bitrate> <fps> <loss class> <fec 0|1> <stall> <mode> <b0> <b1> <b2> <b3>
//                                     "cand <t> <packets x3> <repair x3> <decodable x3> <overhead> <rate>"
//                                     for t = 1..3, then "decide <t> <overhead %> <rate>" or "decide none"
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "source/temporal_fec_model.h"

using namespace Corvane;

namespace {

void PrintTable(char tag, const ProtectionTable& table) {
    for (int row = 0; row < table.rows; ++row)
        for (int level = 0; level < kLossLevels; ++level) {
            std::printf("%c %d %d", tag, row, level);
            for (int m = 0; m < kLevelTableColumns; ++m)
                std::printf(" %u", table.cells[row * kLevelTablePlane + level * kLevelTableColumns + m]);
            std::printf("\n");
        }
}

}  // namespace

int main() {
    char command[32];
    while (std::scanf("%31s", command) == 1) {
        if (std::strcmp(command, "tables") == 0) {
            PrintTable('d', DefaultProtectionTable());
            PrintTable('e', ExplicitProtectionTable());
        } else if (std::strcmp(command, "stall") == 0) {
            float fps = 0;
            unsigned rtt = 0;
            if (std::scanf("%f %u", &fps, &rtt) != 2) return 2;
            std::printf("stall %u\n", TemporalFecModel::StallFramesFor(fps, rtt));
        } else if (std::strcmp(command, "model") == 0) {
            unsigned bitrate = 0, lossClass = 0, fec = 0, stall = 0, mode = 0, b[4] = {};
            double fps = 0;
            if (std::scanf("%u %lf %u %u %u %u %u %u %u %u", &bitrate, &fps, &lossClass, &fec, &stall, &mode,
                           &b[0], &b[1], &b[2], &b[3]) != 10)
                return 2;
            uint8_t bytes[4];
            for (int i = 0; i < 4; ++i)
                bytes[i] = static_cast<uint8_t>(b[i]);
            TemporalFecModel model;
            model.Reset();
            model.SetProtectionBytes(bytes);
            model.SetBitrate(bitrate);
            model.SetFrameRate(fps);
            model.SetLossClass(static_cast<uint16_t>(lossClass));
            model.SetFecEnabled(fec != 0);
            model.SetStallFrames(stall);
            model.SetProtectionMode(mode);
            for (int t = 1; t <= 3; ++t) {
                TemporalCandidate c;
                model.Evaluate(t, &c);
                std::printf("cand %d", t);
                for (const uint32_t p : c.packets)
                    std::printf(" %u", p);
                for (const uint32_t r : c.repair)
                    std::printf(" %u", r);
                for (const double d : c.decodable)
                    std::printf(" %.17g", d);
                std::printf(" %.17g %.17g\n", c.overhead, c.rate);
            }
            int candidate = 0;
            uint8_t overhead = 0;
            if (model.Decide(&candidate, &overhead))
                std::printf("decide %d %u %.17g\n", candidate, overhead, model.GetResult());
            else
                std::printf("decide none\n");
        } else {
            std::fprintf(stderr, "unknown command %s\n", command);
            return 2;
        }
    }
    return 0;
}
