// A solid backdrop's candidates: undecided regions inside the hue window around the key.
// The plainly saturated ones are backdrop, the plainly grey ones foreground; the uncertain
// rest are joined into groups of neighbours that look alike, and each group is judged as a
// whole against two running chroma bounds: o, the highest chroma seen on the foreground
// side, and u, the lowest seen on the backdrop side. What stays mixed is split at its
// widest chroma gaps.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bg_region.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

// ---- group records

void krv_bg_insert_group(krvBgGroupLists* lists, int32_t list, krvBgRegionGroup* group) {
    krvBgRegionGroup* prev = nullptr;
    krvBgRegionGroup* at = lists->first[list];
    // Keeps the list in falling order of memberBlocks. The >= steps past groups of equal size, so
    // a new group goes behind those already there and equal ones keep the order they were built
    // in.
    while (at != nullptr && at->memberBlocks >= group->memberBlocks) {
        prev = at;
        at = at->next;
    }
    group->prev = prev;
    group->next = at;
    if (at != nullptr)
        at->prev = group;
    else
        lists->last[list] = group;
    if (prev != nullptr)
        prev->next = group;
    else
        lists->first[list] = group;
}

void krv_bg_free_groups(krvBgGroupLists* lists) {
    // Only the group records are owned here; the member regions live on. The next pointer is read
    // before the delete, and both list ends are cleared, so a second call finds nothing to free.
    for (int32_t k = 0; k < 4; ++k) {
        for (krvBgRegionGroup* g = lists->first[k]; g != nullptr;) {
            krvBgRegionGroup* next = g->next;
            delete g;
            g = next;
        }
        lists->first[k] = lists->last[k] = nullptr;
    }
}

void krv_bg_insert_member(krvBgRegionGroup* group, krvBgRegion* region) {
    krvBgRegion* prev = nullptr;
    krvBgRegion* at = group->memberFirst;
    // Members stand in rising chroma, ties in rising luma, and a full tie goes behind. The group
    // rules depend on this order: they read memberFirst and memberLast as the lowest and highest
    // chroma.
    while (at != nullptr &&
           (at->chroma < region->chroma || (at->chroma == region->chroma && at->luma <= region->luma))) {
        prev = at;
        at = at->chromaNext;
    }
    // The region's own chroma links are reused for the group's chain, so it must already be out of
    // any other chain; BuildUncertainGroups unlinks it first.
    region->chromaPrev = prev;
    region->chromaNext = at;
    if (at != nullptr)
        at->chromaPrev = region;
    else
        group->memberLast = region;
    if (prev != nullptr)
        prev->chromaNext = region;
    else
        group->memberFirst = region;
}

// ---- decisions

void krvCBackgroundExtraction::MakeForeground(krvBgRegion* region) {
    region->label = kBgLabelForeground;
    // fg_best_ follows the highest chroma made foreground in this resolution. DecideGroups reads
    // it to raise o, and it is not taken back if the region is labelled again later.
    if (fg_best_ == nullptr || region->chroma > fg_best_->chroma) fg_best_ = region;
}

void krvCBackgroundExtraction::MakeBackground(krvBgRegion* region) {
    region->label = kBgLabelBackground;
    // The mirror of fg_best_: the lowest chroma made background, from which u is lowered.
    if (bg_best_ == nullptr || region->chroma < bg_best_->chroma) bg_best_ = region;
}

int32_t krvCBackgroundExtraction::ForegroundCeiling() const {
    // Stays 0 when no slot is filled, the lowest bound there can be.
    int32_t ceiling = 0;
    for (const krvBgRegion* r : key_.mostSaturatedForeground)
        if (r != nullptr) ceiling = std::max<int32_t>(ceiling, r->chroma);
    return ceiling;
}

int32_t krvCBackgroundExtraction::BackgroundFloor() const {
    // With no slot filled the floor stays at 1 << 30, so the first background region found
    // replaces it through std::min.
    int32_t floor = 1 << 30;
    for (const krvBgRegion* r : key_.leastSaturated)
        if (r != nullptr) floor = std::min<int32_t>(floor, r->chroma);
    return floor;
}

namespace {

// The walks of the rules over a group's members in chroma order: a member that `skip` names
// is passed over; one that fails `test` stops the walk unless it is thin, when it is passed
// over too.
template <class Skip, class Test, class Act>
void WalkDown(const krvBgRegionGroup* g, Skip skip, Test test, Act act) {
    // Goes from the highest chroma down. The skip is asked before the test, so a skipped member
    // can never end the walk. Stopping at the first solid failure relies on the chroma order: the
    // members beyond it lie further from the bound.
    for (krvBgRegion* m = g->memberLast; m != nullptr; m = m->chromaPrev) {
        if (skip(m)) continue;
        if (!test(m)) {
            if (m->thin) continue;
            break;
        }
        act(m);
    }
}

template <class Skip, class Test, class Act>
void WalkUp(const krvBgRegionGroup* g, Skip skip, Test test, Act act) {
    for (krvBgRegion* m = g->memberFirst; m != nullptr; m = m->chromaNext) {
        if (skip(m)) continue;
        if (!test(m)) {
            if (m->thin) continue;
            break;
        }
        act(m);
    }
}

constexpr auto kNone = [](const krvBgRegion*) { return false; };

bool Thin(const krvBgRegion* r) {
    return r->thin != 0;
}

}  // namespace

// Sets a chroma bound d from which members become background, and for a group with mixed
// neighbours also a limit up to which they become foreground. v lies a third of the way from o to
// u and e halfway: o = 10 and u = 40 give v = 62 / 3 = 20 and e = 51 >> 1 = 25. Members that
// neither walk takes keep their label.
void krvCBackgroundExtraction::GroupRuleBackground(krvBgRegionGroup* g, int32_t o, int32_t u, int32_t mode) {
    const auto background = [this](krvBgRegion* m) { MakeBackground(m); };
    const int32_t mean = g->meanChroma;
    int32_t v = (u + 2 * o + 2) / 3, e = (u + o + 1) >> 1;
    krvBgRegion *split = nullptr, *p2 = nullptr, *p3 = nullptr;
    // Gaps matter only when the group reaches down into the third next to o. If no member at all
    // lies above o, the whole group is foreground.
    if (g->memberFirst->chroma < v) {
        krvBgRegion* a = g->memberFirst;
        while (a != nullptr && a->chroma <= o)
            a = a->chromaNext;
        if (a == nullptr) {
            for (krvBgRegion* m = g->memberFirst; m != nullptr; m = m->chromaNext)
                MakeForeground(m);
            return;
        }
        // The widest chroma gap among the members below e, the first one above o counting
        // its gap from o.
        int32_t largest = a->chroma - o;
        // split ends up above the first of the widest gaps, p2 above the last of them, p3 above
        // the last gap at least half as wide as its lower member's distance from o. With o = 10, e
        // = 25 and chromas 8, 14, 16, 24, 30, the search starts at 14 with a gap of 4; the gap of
        // 8 below 24 then wins, and all three point to 24.
        split = p2 = a;
        for (krvBgRegion* m = a; m->chroma < e && m->chromaNext != nullptr; m = m->chromaNext) {
            krvBgRegion* n = m->chromaNext;
            const int32_t gap = n->chroma - m->chroma;
            if (gap >= largest) {
                if (gap > largest) {
                    largest = gap;
                    split = n;
                }
                p2 = n;
            }
            if (2 * gap >= m->chroma - o) p3 = n;
        }
        // A widest gap under 5 is no real break, so the foreground walk below is dropped; p2 still
        // serves as a bound.
        if (largest < 5)
            split = nullptr;
        else if (p3 != nullptr && p3->chroma > p2->chroma)
            p2 = p3;
    }
    const int32_t key = key_.chroma;
    int32_t d = key - 70, f = o + 5;
    // Thin members are left out of the background walk when their chroma is under 23 or, outside
    // mode 0, when they have neighbours of the masked kinds.
    const auto keep_thin = [mode](const krvBgRegion* m) {
        return Thin(m) && (m->chroma < 23 || ((m->neighbourKinds & 0xBE) != 0 && mode != 0));
    };
    if (g->neighbourKinds & 0xAE) {
        if (g->small) return;
        // The mean is high enough to trust the halfway bound. With o = 10, u = 40, a key chroma of
        // 60 and p2 at 24, e becomes 24 and d = max(-10, 15, 24) = 24, so members from 24 up turn
        // to background. A key chroma of 100 would lift d to 30.
        if (mode != 1 && (2 * u + d + 1) / 3 < mean && v < mean) {
            if (p2 != nullptr) e = std::min<int32_t>(e, p2->chroma);
            v = std::max(v, e), f = std::max(f, v), d = std::max(d, f);
            WalkDown(
                g, keep_thin, [d](const krvBgRegion* m) { return m->chroma >= d; }, background);
            g->decision = 4;
        } else {
            if (p2 != nullptr) v = p2->chroma;
            f = std::max(f, std::max(23, v)), d = std::max(d, f);
            WalkDown(
                g, [](const krvBgRegion* m) { return Thin(m) && (m->neighbourKinds & 0xAE) != 0; },
                [d](const krvBgRegion* m) { return m->chroma >= d; }, background);
            g->decision = 6;
        }
        if (split != nullptr && split->chromaPrev != nullptr) {
            // The walk above may have found a background member lower than u, so the limit is
            // taken from the newer value. Continuing the example, u = 24 gives (24 + 20 + 1) / 3 =
            // 15; the member below the split has 16, so the limit is 15. 8 and 14 become
            // foreground and 16 stays open.
            if (bg_best_ != nullptr) u = std::min<int32_t>(u, bg_best_->chroma);
            const int32_t limit = std::min<int32_t>((u + 2 * o + 1) / 3, split->chromaPrev->chroma);
            WalkUp(
                g, kNone, [limit](const krvBgRegion* m) { return m->chroma <= limit; },
                [this](krvBgRegion* m) {
                    if (!(m->neighbourKinds & kBgKindCloseBackground) || !Thin(m)) MakeForeground(m);
                });
        }
        return;
    }
    // Without such neighbours only the background walk runs. Its bound is at least 5 above o, and
    // a gap can raise it no further than e; the higher split p2 is used when the mean is no more
    // than e or the mode is 1.
    int32_t bound = o + 5;
    if (p2 != nullptr) {
        if (e >= mean || mode == 1)
            bound = std::min<int32_t>(p2->chroma, e);
        else if (split != nullptr)
            bound = std::min<int32_t>(split->chroma, e);
    }
    f = std::max(f, bound), d = std::max(d, f);
    WalkDown(
        g, keep_thin, [d](const krvBgRegion* m) { return m->chroma >= d; }, background);
    g->decision = 2;
}

// The mirror of GroupRuleBackground: members become foreground from the lowest chroma upward, to a
// bound at least 5 below u. If the group reaches into the third next to u, its widest gap may
// lower that bound, though not below halfway.
void krvCBackgroundExtraction::GroupRuleForeground(krvBgRegionGroup* g, int32_t o, int32_t u, int32_t mode) {
    const int32_t mean = g->meanChroma;
    const int32_t e = (o + 2 * u + 1) / 3, half = (u + o + 1) >> 1;
    int32_t h = u - 5;
    if (g->memberLast->chroma > e) {
        krvBgRegion* a = g->memberLast;
        while (a != nullptr && a->chroma >= u)
            a = a->chromaPrev;
        if (a == nullptr) {
            for (krvBgRegion* m = g->memberFirst; m != nullptr; m = m->chromaNext)
                MakeBackground(m);
            return;
        }
        // The widest gap among the members above the half-way bound, mirrored: the first one
        // below u counts its gap from u.
        int32_t largest = u - a->chroma;
        // p3 ends below the first of the widest gaps and p2 below the last. With o = 10, u = 40
        // and chromas 12, 18, 22, 33, the search starts at 33 with a gap of 7; the gap of 11 down
        // to 22 wins. h = max(25, 22) = 25, so 12, 18 and 22 can become foreground and 33 cannot.
        krvBgRegion *p3 = a, *p2 = a, *s = nullptr;
        for (krvBgRegion* m = a; m->chroma > half && m->chromaPrev != nullptr; m = m->chromaPrev) {
            krvBgRegion* n = m->chromaPrev;
            const int32_t gap = m->chroma - n->chroma;
            if (gap >= largest) {
                if (gap > largest) {
                    largest = gap;
                    p3 = n;
                }
                p2 = n;
            }
            if (2 * gap >= u - m->chroma) s = n;
        }
        if (largest >= 5) {
            if (s != nullptr && s->chroma > p3->chroma) p3 = s;
            // When the mean is below halfway, modes other than 0 take the higher split and so give
            // more of the group to the foreground.
            const krvBgRegion* split = mean < half && mode != 0 ? p3 : p2;
            h = std::max<int32_t>(half, split->chroma);
        }
    }
    const int32_t key_half = (key_.chroma + 1) >> 1, top = std::min(h, u - 5);
    WalkUp(
        g, kNone,
        [key_half, o, top](const krvBgRegion* m) {
            // Members up to o pass unless they exceed half the key chroma. Above o, a thin member
            // close to the backdrop fails as well, but WalkUp passes over it instead of stopping.
            return !(m->chroma > key_half ||
                     (m->chroma > o &&
                      ((Thin(m) && (m->neighbourKinds & kBgKindCloseBackground)) || m->chroma >= top)));
        },
        [this](krvBgRegion* m) { MakeForeground(m); });
    g->decision = 3;
}

// Routes a group by its mean, then by its extremes, and handles the rest itself with narrower
// walks. With o = 10, u = 40 and a key chroma of 60, near_fg holds up to a mean of 71 / 3 = 23, l
// is 30 and t3 is 20: a mean of 32 goes to the background rule and one of 18 to the foreground
// rule.
void krvCBackgroundExtraction::GroupRuleGeneral(krvBgRegionGroup* g, int32_t o, int32_t u, int32_t mode) {
    const int32_t m = g->meanChroma, top = g->memberLast->chroma, bottom = g->memberFirst->chroma;
    const int32_t h = key_.chroma - 70;
    const bool near_fg = (2 * u + h + 1) / 3 >= m;
    const int32_t l = (o + 2 * u + 1) / 3;
    if (!near_fg && l < m) return GroupRuleBackground(g, o, u, mode);
    const int32_t t3 = (u + 2 * o + 2) / 3;
    if (m < t3) return GroupRuleForeground(g, o, u, mode);
    const int32_t mid = (u + o + 1) >> 1;
    const int32_t t = mode != 0 ? mid : t3;
    const int32_t u2 = mode == 1 ? l : mid;
    const bool low_bottom = bottom < t3;
    if (m < mid && low_bottom && top < u2) return GroupRuleForeground(g, o, u, mode);
    if (!near_fg && mid < m && l < top && t < bottom && u - 48 < bottom)
        return GroupRuleBackground(g, o, u, mode);

    const bool group_close_fg = (g->neighbourKinds & kBgKindCloseForeground) != 0;
    const bool group_close_bg = (g->neighbourKinds & kBgKindCloseBackground) != 0;
    const auto background = [this](krvBgRegion* r) { MakeBackground(r); };
    const auto foreground = [this](krvBgRegion* r) { MakeForeground(r); };
    // Leans to the backdrop with no member in the third next to o. Thin members below u that touch
    // other kinds are skipped, and the bound is never under 23 or o + 5.
    if (!near_fg && m >= mid && l < top && !low_bottom) {
        const int32_t above = std::max({o + 5, 23, u2});
        WalkDown(
            g,
            [u, group_close_fg](const krvBgRegion* r) {
                return Thin(r) && r->chroma < u && ((r->neighbourKinds & 0xAE) != 0 || group_close_fg);
            },
            [above](const krvBgRegion* r) { return r->chroma > above; }, background);
        g->decision = 8;
        return;
    }
    // A group that reaches into the third next to o gets no background here. Its low members
    // become foreground if the mean is at most mid or h; otherwise the group stays open.
    if (low_bottom) {
        if (mid >= m || h >= m) {
            const int32_t below = std::min((key_.chroma + 1) >> 1, std::min(std::max(h, t), u - 5));
            WalkUp(
                g,
                [o, group_close_bg](const krvBgRegion* r) {
                    return Thin(r) && r->chroma > o && ((r->neighbourKinds & 0x6D) != 0 || group_close_bg);
                },
                [below](const krvBgRegion* r) { return r->chroma < below; }, foreground);
            g->decision = 7;
        }
        return;
    }
    if (l < top || g->small) return;
    // The shift binds before the comparison, so the mean is held against the point midway between
    // t3 and mid: for 20 and 25 that is 46 >> 1 = 23.
    if (mode == 1 && (m < (t3 + mid + 1) >> 1 || m < h)) {
        const int32_t below = std::max(h, std::min({mid, t, u - 5}));
        WalkUp(
            g,
            [group_close_bg](const krvBgRegion* r) {
                return Thin(r) && ((r->neighbourKinds & 0x6D) != 0 || group_close_bg);
            },
            [below](const krvBgRegion* r) { return r->chroma < below; }, foreground);
        g->decision = 9;
    }
    if (mode == 0 && !near_fg && (l + mid + 1) >> 1 < m) {
        const int32_t above = std::max({o + 5, mid, 23});
        WalkDown(
            g,
            [group_close_fg](const krvBgRegion* r) {
                return Thin(r) && ((r->neighbourKinds & 0xAE) != 0 || group_close_fg);
            },
            [above](const krvBgRegion* r) { return r->chroma > above; }, background);
        g->decision = 10;
    }
}

// Runs from the clearest groups to the least clear, because each pass moves o and u for the next.
// Groups within a pass share the same o and u, which are refreshed only after the loop. Mode 0
// settles the backdrop's list before the foreground's, mode 1 applies the rules to the
// foreground's first, and other modes make both plain passes before either rule pass. Groups close
// to both sides follow, then those close to neither.
void krvCBackgroundExtraction::DecideGroups(krvBgGroupLists* lists, int32_t mode) {
    int32_t o = ForegroundCeiling(), u = BackgroundFloor();
    const int32_t key = key_.chroma;
    const auto refresh_u = [this, &u] {
        if (bg_best_ != nullptr) u = std::min<int32_t>(u, bg_best_->chroma);
    };
    const auto refresh_o = [this, &o] {
        if (fg_best_ != nullptr) o = std::max<int32_t>(o, fg_best_->chroma);
    };
    const auto refresh = [&] {
        refresh_u();
        refresh_o();
    };
    // The bounds are noted on the first group only, the largest of its list.
    const auto stamp = [lists, &o, &u](int32_t list) {
        if (krvBgRegionGroup* g = lists->first[list]) g->chromaHigh = o, g->chromaLow = u;
    };
    // The plain pass labels a whole group or none of it, so one end member tells whether the group
    // is settled.
    const auto background_of = [](const krvBgRegionGroup* g) {
        return g->memberFirst->label == kBgLabelBackground;
    };
    const auto foreground_of = [](const krvBgRegionGroup* g) {
        return g->memberLast->label == kBgLabelForeground;
    };

    // Close to the backdrop: background unless the group is grey enough to doubt.
    stamp(1);
    for (krvBgRegionGroup* g = lists->first[1]; g != nullptr; g = g->next) {
        const int32_t b = g->memberFirst->chroma;
        // Example with o = 10 and u = 40: a mean of 28 is doubted, being under 91 / 3 = 30. With a
        // mean of 34 and a lowest chroma of 24, mode 0 has no doubt, since 24 > max(22, 20), but
        // mode 1 does, since 24 <= max(22, 25).
        const bool doubt =
            (g->neighbourKinds & 0xBE) &&
            ((2 * u + o + 1) / 3 >= g->meanChroma || ((mode != 0 || b <= std::max(22, (u + 2 * o + 2) / 3)) &&
                                                      (g->small || b <= std::max(22, (o + u + 1) >> 1))));
        if (doubt) continue;
        for (krvBgRegion* m = g->memberFirst; m != nullptr; m = m->chromaNext)
            MakeBackground(m);
        g->decision = 0;
    }
    refresh_u();
    if (mode == 0) {
        for (krvBgRegionGroup* g = lists->first[1]; g != nullptr; g = g->next) {
            if (background_of(g)) continue;
            if (g->meanChroma < (2 * o + u + 2) / 3)
                GroupRuleGeneral(g, o, u, mode);
            else
                GroupRuleBackground(g, o, u, mode);
        }
        refresh();
    }

    // Close to the foreground: foreground unless the group is saturated enough to doubt.
    stamp(2);
    for (krvBgRegionGroup* g = lists->first[2]; g != nullptr; g = g->next) {
        const int32_t b = g->memberLast->chroma;
        // More than half the key's chroma is too saturated for a whole group to pass as
        // foreground, whatever its neighbours.
        if (b > (key + 1) >> 1) continue;
        const int32_t t = (u + 2 * o + 2) / 3;
        if (mode != 1) {
            if (g->small || g->meanChroma >= t || b > (o + u + 1) >> 1) continue;
        } else if (g->neighbourKinds & 0x7D) {
            if (g->meanChroma >= t || (b >= (2 * u + o + 1) / 3 && (g->small || b > (o + u + 1) >> 1)))
                continue;
        }
        for (krvBgRegion* m = g->memberLast; m != nullptr; m = m->chromaPrev)
            MakeForeground(m);
        g->decision = 1;
    }
    refresh_o();
    if (mode == 1) {
        for (krvBgRegionGroup* g = lists->first[2]; g != nullptr; g = g->next) {
            if (foreground_of(g)) continue;
            if (g->memberLast->chroma < u)
                GroupRuleForeground(g, o, u, mode);
            else
                GroupRuleGeneral(g, o, u, mode);
        }
        refresh();
    }

    if (mode != 0) {
        for (krvBgRegionGroup* g = lists->first[1]; g != nullptr; g = g->next) {
            if (background_of(g)) continue;
            if (g->meanChroma < (u + 2 * o + 2) / 3)
                GroupRuleGeneral(g, o, u, mode);
            else
                GroupRuleBackground(g, o, u, mode);
        }
        refresh();
    }
    if (mode != 1) {
        for (krvBgRegionGroup* g = lists->first[2]; g != nullptr; g = g->next) {
            if (foreground_of(g)) continue;
            const int32_t b = g->memberLast->chroma;
            if (b >= u)
                GroupRuleGeneral(g, o, u, mode);
            else if (g->meanChroma >= (2 * u + o + 1) / 3)
                GroupRuleGeneral(g, o, u, mode);
            else if (mode != 0 || g->meanChroma < (o + u + 1) >> 1)
                GroupRuleForeground(g, o, u, mode);
            else
                GroupRuleGeneral(g, o, u, mode);
        }
        refresh();
    }

    stamp(3);
    for (krvBgRegionGroup* g = lists->first[3]; g != nullptr; g = g->next)
        GroupRuleGeneral(g, o, u, mode);
    refresh();
    stamp(0);
    for (krvBgRegionGroup* g = lists->first[0]; g != nullptr; g = g->next)
        GroupRuleGeneral(g, o, u, mode);
}

// ---- grouping

krv_result krvCBackgroundExtraction::BuildUncertainGroups(krvBgGroupLists* lists, krvBgRegion** first,
                                                          krvBgRegion** last) {
    // Both limits have a lower bound, so a weak key does not break regions into single groups. The
    // chroma limit runs on smoothly: 8 below a key chroma of 24, 25 / 3 = 8 at 24, and 61 / 3 = 20
    // at 60.
    const int32_t luma_close = std::max(32, (key_.brightBound - key_.darkSpan + 2) / 3);
    const int32_t chroma_close = key_.chroma < 24 ? 8 : (key_.chroma + 1) / 3;
    // Takes a region out of the caller's chain and moves the caller's ends along, leaving its
    // links free for the group's chain.
    const auto unlink = [first, last](krvBgRegion* r) {
        if (r->chromaPrev != nullptr)
            r->chromaPrev->chromaNext = r->chromaNext;
        else if (*first == r)
            *first = r->chromaNext;
        if (r->chromaNext != nullptr)
            r->chromaNext->chromaPrev = r->chromaPrev;
        else if (*last == r)
            *last = r->chromaPrev;
        r->chromaPrev = r->chromaNext = nullptr;
    };
    for (krvBgRegion* s : uncertain_) {
        // On an uncertain region, grouped means still waiting for a group. take clears it, so
        // regions drawn into an earlier group are passed over.
        if (!s->grouped) continue;
        krvBgRegionGroup* g = new (std::nothrow) krvBgRegionGroup();
        // Groups already built stay in the lists; the caller frees them on failure.
        if (g == nullptr) return rc::bgx_no_group;
        int64_t chroma_blocks = 0;
        const auto take = [&](krvBgRegion* r) {
            unlink(r);
            g->PushMember(r);
            krv_bg_insert_member(g, r);
            r->grouped = 0;
            chroma_blocks += int64_t(r->chroma) * r->blockCount;
        };
        take(s);
        // take appends to members while this loop runs, so it goes by index and rereads the size.
        // The group thus spreads to neighbours of neighbours until none is close enough.
        for (size_t i = 0; i < g->members.size(); ++i) {
            krvBgRegion* m = g->members[i];
            uint8_t kinds = 0;
            for (krvBgRegion* n : m->neighbours) {
                const bool close = std::abs(n->luma - m->luma) < luma_close &&
                                   std::abs(n->chroma - m->chroma) < chroma_close;
                const bool hue_near = krv_hue_distance(n->hue, m->hue, nullptr) <= 15;
                switch (n->label) {
                    case kBgLabelBackground:
                        kinds |= close ? kBgKindCloseBackground : kBgKindFarBackground;
                        // For settled neighbours the same flag means already listed for this
                        // group, which keeps duplicates out. It is cleared after the loop so that
                        // the next group can list them too.
                        if (close && !n->grouped) {
                            n->grouped = 1;
                            g->PushBgNeighbour(n);
                        }
                        break;
                    case kBgLabelForeground:
                        if (close && hue_near) {
                            kinds |= kBgKindCloseForeground;
                            if (!n->grouped) {
                                n->grouped = 1;
                                g->PushFgNeighbour(n);
                            }
                        } else {
                            kinds |= kBgKindFarForeground;
                        }
                        break;
                    case kBgLabelUndecided:
                        // Joining needs close luma and chroma but not hue. An uncertain neighbour
                        // that is not taken adds no kind; only undecided regions outside the
                        // uncertain set do.
                        if (close && n->grouped)
                            take(n);
                        else if (!n->queued)
                            kinds |= close && hue_near ? kBgKindCloseUndecided : kBgKindOtherUndecided;
                        break;
                    default:
                        kinds |= kBgKindOffKeyOrExcluded;
                        break;
                }
            }
            m->neighbourKinds = kinds;
            g->neighbourKinds |= kinds;
        }
        for (krvBgRegion* n : g->bgNeighbours)
            n->grouped = 0;
        for (krvBgRegion* n : g->fgNeighbours)
            n->grouped = 0;
        g->small = SmallGroup(*g);
        // Mean weighted by block count and rounded: 3 blocks of chroma 20 and 1 of 30 give (90 +
        // 2) / 4 = 23.
        g->meanChroma = int32_t((chroma_blocks + g->memberBlocks / 2) / g->memberBlocks);
        // The low two bits of the kinds choose the list, which is why DecideGroups can treat lists
        // 1, 2, 3 and 0 as different cases.
        krv_bg_insert_group(lists, g->neighbourKinds & 3, g);
    }
    return 0;
}

// ---- the uncertain band

void krvCBackgroundExtraction::SplitUncertainBand(int32_t f, int32_t g) {
    // f is the highest foreground chroma and g the lowest background chroma so far, so the band
    // strictly between c and g holds only regions no rule has settled. A strong key lifts c: a key
    // chroma of 180 with f = 20 gives 80, and a region of chroma 50 becomes foreground at once.
    const int32_t c = std::max(key_.chroma - 100, f);
    std::vector<krvBgRegion*> band;
    int64_t chroma_blocks = 0, blocks = 0;
    for (krvBgRegion* r : uncertain_) {
        r->inBand = 0;
        r->chromaPrev = r->chromaNext = nullptr;
        if (r->chroma >= g) {
            MakeBackground(r);
        } else if (r->chroma > c) {
            r->inBand = 1;
            band.push_back(r);
            chroma_blocks += int64_t(r->chroma) * r->blockCount;
            blocks += r->blockCount;
        } else {
            MakeForeground(r);
            r->inBand = r->chroma > f;
        }
    }
    // A band of 15 or less is too narrow to split, and its regions keep their labels.
    if (g - c <= 15 || band.empty()) return;
    const int32_t n = int32_t(band.size());
    // The ends count as lowest and highest chroma, which needs uncertain_ in rising order, the
    // order of the chain it was filled from.
    const krvBgRegion* s = band.front();
    const krvBgRegion* r = band.back();
    const int32_t mid = (g + c + 1) >> 1, low_third = (2 * c + g + 1) / 3, high_third = (2 * g + c + 1) / 3;
    // Background from member i upward, past thin members close to the foreground at the
    // start; foreground from member i downward, past thin members close to the backdrop.
    const auto background_from = [&](int32_t i) {
        while (i < n && band[size_t(i)]->thin && (band[size_t(i)]->neighbourKinds & kBgKindCloseForeground))
            ++i;
        for (; i < n; ++i)
            MakeBackground(band[size_t(i)]);
    };
    const auto foreground_from = [&](int32_t i) {
        while (i >= 0 && band[size_t(i)]->thin && (band[size_t(i)]->neighbourKinds & kBgKindCloseBackground))
            --i;
        for (; i >= 0; --i)
            MakeForeground(band[size_t(i)]);
    };
    if (s->chroma > mid && r->chroma > high_third) return background_from(0);
    if (s->chroma < low_third && r->chroma < mid) return foreground_from(n - 1);
    // A mixed band is split only if its block-weighted mean chroma is above 22.
    if (!(blocks * 22 < chroma_blocks)) return;

    // Scans from the top; upper is the lowest member under a gap wide against the distance to g,
    // lower the highest under one wide against its own distance to c. With c = 20, g = 60 and
    // chromas 24, 28, 45, 50, the gap of 17 above 28 sets both to index 1: 45 and 50 become
    // background, 28 and 24 foreground.
    int32_t upper = -1, lower = -1, above = g;
    for (int32_t i = n - 1; i >= 0; --i) {
        const int32_t chroma = band[size_t(i)]->chroma, gap = above - chroma;
        if (gap >= 5 && 2 * gap >= g - above) upper = i;
        if (lower < 0 && gap >= 5 && 2 * gap >= chroma - c) lower = i;
        above = chroma;
    }
    const int32_t lowest = s->chroma;
    // The band's lowest member is itself cut off from c by a wide gap, so nothing here is made
    // foreground.
    const bool far_from_fg = lowest - c > 4 && 2 * (lowest - c) >= g - lowest;
    // The two cuts are missing or cross over. Unless the band stands clear of the foreground, it
    // is left undecided.
    if (lower < 0 || (upper >= 0 && band[size_t(lower)]->chroma < band[size_t(upper)]->chroma)) {
        if (!far_from_fg) return;
        background_from(lower < 0 ? 0 : lower + 1);
    } else {
        background_from(lower + 1);
    }
    if (!far_from_fg && upper >= 0) foreground_from(upper);
}

// ---- the resolution

krv_result krvCBackgroundExtraction::ResolveUncertainRegions(krvBgRegion* first, int32_t capacity) {
    // Labels the plain regions in one walk, groups the others, picks a mode from the mean chromas,
    // lets DecideGroups judge the groups and splits what remains. The chain must come in rising
    // chroma.
    const int32_t fg_ceil = ForegroundCeiling(), bg_floor = BackgroundFloor();
    uncertain_.clear();
    uncertain_.reserve(size_t(std::max(capacity, 0)));
    fg_best_ = bg_best_ = nullptr;
    const int32_t high = key_.chroma < 24 ? 23 : key_.chroma;
    const int32_t low = (high + 1) / 3;
    const int32_t purity_low = (key_.purity + 1) / 3, purity_high = (2 * key_.purity + 1) / 3;

    int64_t visited_blocks = 0, visited_chroma = 0, tier_blocks[3] = {}, uncertain_chroma = 0;
    krvBgRegion *step_fg = nullptr, *step_bg = nullptr, *last = nullptr;
    for (krvBgRegion* r = first; r != nullptr; r = r->chromaNext) {
        last = r;
        const int32_t chroma = r->chroma;
        // Class numbers double as label values. For a key chroma of 60, low is 61 / 3 = 20: under
        // 20 is class 1, over 40 class 0, the rest class 3.
        r->chromaClass = uint8_t(chroma < low ? 1 : chroma > high - low ? 0 : 3);
        r->purityClass = uint8_t(r->purity < purity_low ? 1 : r->purity > purity_high ? 0 : 3);
        visited_blocks += r->blockCount;
        visited_chroma += int64_t(chroma) * r->blockCount;
        // Thin regions are settled here only by the key's chroma or the foreground ceiling; the
        // purity and chroma thirds count for solid ones alone.
        if (chroma >= high || (!r->thin && r->chromaClass == 0 && r->purityClass == 0)) {
            r->label = kBgLabelBackground;
            if (step_bg == nullptr || chroma < step_bg->chroma) step_bg = r;
        } else if (chroma <= fg_ceil ||
                   (!r->thin && (chroma < (high + 4) >> 3 ||
                                 (r->chromaClass == 1 && r->purityClass == 1 && chroma <= 10)))) {
            r->label = kBgLabelForeground;
            if (step_fg == nullptr || chroma > step_fg->chroma) step_fg = r;
        } else {
            uncertain_.push_back(r);
            r->queued = 1;
            r->grouped = 1;
            r->inBand = 1;
            tier_blocks[chroma < low ? 0 : chroma > high - low ? 2 : 1] += r->blockCount;
            uncertain_chroma += int64_t(chroma) * r->blockCount;
        }
    }
    // Must run on each way out, since the flags set above would otherwise still mark these regions
    // afterwards.
    const auto finish = [this] {
        for (krvBgRegion* r : uncertain_)
            r->grouped = r->queued = 0;
    };
    // With nothing uncertain in the middle third, the chroma class labels the entire chain,
    // including regions labelled above. Leaving here also keeps the divisor uncertain_blocks from
    // being zero below.
    if (tier_blocks[1] == 0) {
        for (krvBgRegion* r = first; r != nullptr; r = r->chromaNext) {
            r->label = r->chromaClass;
            r->inBand = 0;
        }
        finish();
        return 0;
    }

    krvBgGroupLists lists;
    const krv_result result = BuildUncertainGroups(&lists, &first, &last);
    if (ns_util::krv_failed(result)) {
        krv_bg_free_groups(&lists);
        finish();
        return result;
    }
    const int64_t uncertain_blocks = tier_blocks[0] + tier_blocks[1] + tier_blocks[2];
    const int64_t mu = (uncertain_chroma + uncertain_blocks / 2) / uncertain_blocks;
    const int64_t mv = (visited_chroma + visited_blocks / 2) / visited_blocks;
    int64_t f = std::max<int64_t>(fg_ceil, step_fg != nullptr ? step_fg->chroma : 0);
    int64_t g = std::min<int64_t>(bg_floor, step_bg != nullptr ? step_bg->chroma : bg_floor);
    const int64_t hi = (2 * g + f + 1) / 3, lo = (2 * f + g + 1) / 3;
    int32_t mode;
    // Example with f = 10 and g = 40, so lo = 20 and hi = 30: uncertain mean 32 and overall mean
    // 25 give mode 0, 15 and 25 give mode 1, 25 and 25 give mode 3.
    if ((mu > hi && mv >= lo) || (mu >= lo && mv > hi))
        mode = 0;
    else if (mu < lo && mv <= hi)
        mode = 1;
    else
        mode = mu > hi || mv >= lo ? 3 : 1;
    DecideGroups(&lists, mode);
    // The groups' decisions narrow the band before it is split.
    if (fg_best_ != nullptr) f = std::max<int64_t>(f, fg_best_->chroma);
    if (bg_best_ != nullptr) g = std::min<int64_t>(g, bg_best_->chroma);
    SplitUncertainBand(int32_t(f), int32_t(g));
    krv_bg_free_groups(&lists);
    finish();
    return 0;
}

}  // namespace ns_vpp
