// Runs the rate controller's model functions on cases from stdin, one per line, for a script
// that computes the same with numpy. Doubles are printed with 17 digits.
//
//   U alpha beta bits pixels lambda factor alpha_rate beta_rate  -> alpha beta (the re-fit)
//   M bits pixels alpha beta factor previous_lambda              -> qp lambda
//   A slices total activity alpha beta lambda n mbs[n] acts[n]   -> n targets
//   W n t[n]                                                     -> frames per second
//   F mb_width mb_height bitrate fps_q10                          -> first intra QP
//   C activity                                                    -> factor factor8 class
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_video_rate_ctrl.h"

int main() {
    using namespace ns_avc;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        char op = 0;
        in >> op;
        if (op == 'U') {
            double alpha, beta, lambda, factor, ar, br;
            long long bits, pixels;
            in >> alpha >> beta >> bits >> pixels >> lambda >> factor >> ar >> br;
            krvCParamEstMethods est;
            est.SetRates(ar, br);
            krvRLambdaModel m = {alpha, beta};
            est.Update(&m, bits, pixels, 0, lambda, factor);
            std::printf("%.17g %.17g\n", m.alpha, m.beta);
        } else if (op == 'M') {
            long long bits, pixels;
            double alpha, beta, factor, previous, lambda = 0;
            in >> bits >> pixels >> alpha >> beta >> factor >> previous;
            const int qp = krvModelQp(bits, pixels, &lambda, alpha, beta, factor, previous);
            std::printf("%d %.17g\n", qp, lambda);
        } else if (op == 'A') {
            int slices, activity, n;
            long long total;
            double alpha, beta, lambda;
            in >> slices >> total >> activity >> alpha >> beta >> lambda >> n;
            std::vector<krvBuRecord> records(static_cast<size_t>(n));
            std::vector<uint32_t> acts(static_cast<size_t>(n));
            for (auto& r : records)
                in >> r.mbs;
            for (auto& a : acts)
                in >> a;
            krvAllocateTargets(slices, records.data(), acts.data(), n, total, activity, alpha, beta, lambda);
            for (const auto& r : records)
                std::printf("%.17g ", r.target);
            std::printf("\n");
        } else if (op == 'W') {
            int n;
            in >> n;
            std::vector<uint64_t> t(static_cast<size_t>(n));
            for (auto& v : t)
                in >> v;
            std::printf("%.17g\n", krvCVideoRateCtrl::CalcWeightedInterval(t));
        } else if (op == 'F') {
            int w, h;
            unsigned bitrate, fps;
            in >> w >> h >> bitrate >> fps;
            std::printf("%d\n", krvFixedTableQp(w, h, bitrate, fps));
        } else if (op == 'C') {
            long long a;
            in >> a;
            std::printf("%.17g %.17g %d\n", krvComplexityFactor(a), krvComplexityFactor8(a),
                        krvClassifyActivity(static_cast<int>(a)));
        }
        std::fflush(stdout);
    }
    return 0;
}
