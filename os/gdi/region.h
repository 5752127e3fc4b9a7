// Areas made of rectangles, as GDI regions are: built from a list of rectangles, united with
// another area, and read back as the disjoint rectangles that cover the same pixels, in rows
// from the top and left to right inside a row (pixman's banded form, which is GDI's too).
// Rectangles are edges: left and top inclusive, right and bottom exclusive.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace os::gdi {

struct edges {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    bool operator==(const edges&) const = default;
};

class region {
public:
    // The union of `rects` (empty ones add nothing), inside `bounds` when it is given and not
    // empty, as ExtCreateRegion clips to its header's bounding rectangle. Null when memory
    // runs out.
    static std::unique_ptr<region> create(const edges* rects, uint32_t count, const edges* bounds = nullptr);
    ~region();
    region(const region&) = delete;
    region& operator=(const region&) = delete;

    // This area becomes its union with `other` (CombineRgn with RGN_OR); false when memory
    // runs out, the area then unchanged.
    bool unite(const region& other);
    // The disjoint rectangles in banded order.
    std::vector<edges> rects() const;
    uint32_t count() const;
    // The smallest rectangle around the area; all zero for an empty area.
    edges extents() const;
    bool contains(int32_t x, int32_t y) const;

private:
    region();
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace os::gdi
