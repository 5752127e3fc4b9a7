// A small solid-backdrop graph for the key model's stages: a green backdrop over the whole
// grid with a foreground patch, the frame key measured.
#pragma once

#include <memory>

#include "codec/vpp/bgx_region_graph.h"

namespace ns_vpp::bgx_test {

// A green backdrop over the whole 20 × 10 grid with a foreground patch of 4 × 4 blocks at
// (8, 3); the key (60, 170, 70) with its frame measures.
struct sample_fixture {
    std::unique_ptr<krvCBackgroundExtraction> x = NewExtraction();
    region_graph g{x.get()};
    krvBgRegion* bg;
    krvBgRegion* fg;
    sample_fixture() {
        g.Key({60, 170, 70}, 20, 20, 10, 10);
        bg = &g.Add({60, 170, 70}, 184, kBgLabelBackground);
        fg = &g.Add({200, 150, 120}, 16, kBgLabelForeground);
        g.Paint(*bg, 0, 0, 20, 10);
        g.Paint(*fg, 8, 3, 4, 4);
        x->ResetFrameStats();
        x->MeasureFrameKey();
    }
};

}  // namespace ns_vpp::bgx_test
