/*
 * Builds and combines pixel areas on top of pixman's 32-bit regions, with the pixman record hidden
 * in the private state. A region holds one initialised record from construction on, and code that
 * replaces the record must leave a valid one behind, because the destructor finalises it. Creation
 * and union can fail for lack of memory; the queries only read.
 */
#include "os/gdi/region.h"

#include <pixman.h>

#include <new>

namespace os::gdi {

struct region::state {
    pixman_region32_t r;
    state() { pixman_region32_init(&r); }
    ~state() { pixman_region32_fini(&r); }
};

region::region() : s_(std::make_unique<state>()) {}
region::~region() = default;

std::unique_ptr<region> region::create(const edges* rects, uint32_t count, const edges* bounds) {
    // Private constructor; `out` owns it, null without memory.
    std::unique_ptr<region> out(new (std::nothrow) region());
    if (!out) return nullptr;
    std::vector<pixman_box32_t> boxes;
    boxes.reserve(count);
    for (uint32_t i = 0; rects != nullptr && i < count; ++i)
        if (!rects[i].empty())
            boxes.push_back({rects[i].left, rects[i].top, rects[i].right, rects[i].bottom});
    pixman_region32_t& r = out->s_->r;
    // The constructor has already initialised the record, and the next call overwrites it without
    // freeing it.
    pixman_region32_fini(&r);
    if (!pixman_region32_init_rects(&r, boxes.data(), int(boxes.size()))) {
        // `out` finalises its record when this return destroys it, so the record must be valid
        // again.
        pixman_region32_init(&r);
        return nullptr;
    }
    // pixman wants a size, not edges: bounds 10, 10, 30, 20 become 20 × 10 at (10, 10).
    if (bounds != nullptr && !bounds->empty()) {
        if (!pixman_region32_intersect_rect(&r, &r, bounds->left, bounds->top,
                                            unsigned(bounds->right - bounds->left),
                                            unsigned(bounds->bottom - bounds->top)))
            return nullptr;
    }
    return out;
}

bool region::unite(const region& other) {
    // Built in a separate record, so a failed union leaves this area as it was.
    pixman_region32_t sum;
    pixman_region32_init(&sum);
    if (!pixman_region32_union(&sum, &s_->r, &other.s_->r)) {
        pixman_region32_fini(&sum);
        return false;
    }
    pixman_region32_fini(&s_->r);
    s_->r = sum;  // pixman regions move by copying the record
    return true;
}

std::vector<edges> region::rects() const {
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&s_->r, &n);
    std::vector<edges> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    return out;
}

uint32_t region::count() const {
    return uint32_t(pixman_region32_n_rects(&s_->r));
}

edges region::extents() const {
    // Tested first, so an empty area gives zeros whatever box its record still carries.
    if (!pixman_region32_not_empty(&s_->r)) return {};
    const pixman_box32_t* e = pixman_region32_extents(&s_->r);
    return {e->x1, e->y1, e->x2, e->y2};
}

bool region::contains(int32_t x, int32_t y) const {
    return pixman_region32_contains_point(&s_->r, x, y, nullptr);
}

}  // namespace os::gdi
