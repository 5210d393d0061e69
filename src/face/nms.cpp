#include <algorithm>

#include "face/internal.h"
#include "face/sort.h"

namespace portrayer::face::detail {

void sort_by_score(std::vector<Candidate>& list) {
    intro_sort(list.data(), list.data() + list.size(),
               [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

namespace {

// Intersection over union in binary32, as the detector computes it.
float overlap(const Candidate& r, const Candidate& c) {
    // 64-bit integer sums and products: equal to the 32-bit ones wherever those do not overflow.
    const float area1 = float(int64_t{r.w} * r.h);
    const float area2 = float(int64_t{c.w} * c.h);
    const float left = std::max(float(r.x), float(c.x));
    const float top = std::max(float(r.y), float(c.y));
    const float right = std::min(float(int64_t{r.x} + r.w - 1), float(int64_t{c.x} + c.w - 1));
    const float bottom = std::min(float(int64_t{r.y} + r.h - 1), float(int64_t{c.y} + c.h - 1));
    const float iw = (right - left) + 1.0f;
    const float ih = (bottom - top) + 1.0f;
    if (iw <= 0.0f || ih <= 0.0f) return 0.0f;
    const float inter = iw * ih;
    return inter / ((area1 + area2) - inter);
}

}  // namespace

namespace {

// Boxes whose coordinates all lie within +-2^23 convert to binary32 exactly, so "the intersection is
// not empty" is then a plain integer condition that an index can answer.
bool exact_in_float(const Candidate& c) {
    constexpr int64_t limit = int64_t{1} << 23;
    return c.x > -limit && c.y > -limit && int64_t{c.x} + c.w < limit && int64_t{c.y} + c.h < limit &&
           c.w > 0 && c.h > 0;
}

// The candidates of one box size, ordered by left edge: the ones that can intersect a box are a
// contiguous run.
struct SizeGroup {
    int32_t w = 0, h = 0;
    std::vector<std::pair<int32_t, uint32_t>> by_x;  // (x, index in the sorted list)
};

}  // namespace

namespace {

// Suppression of a list already sorted by score.
std::vector<Candidate> scan_sorted(const std::vector<Candidate>& list, float iou_threshold) {
    std::vector<Candidate> out;
    std::vector<uint8_t> used(list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        if (used[i]) continue;
        used[i] = 1;
        Candidate rep = list[i];
        for (size_t j = i + 1; j < list.size(); ++j) {
            if (used[j]) continue;
            if (overlap(list[i], list[j]) > iou_threshold) {
                used[j] = 1;
                rep.score += list[j].score;
            }
        }
        out.push_back(rep);
    }
    return out;
}

}  // namespace

std::vector<Candidate> suppress_scan(std::vector<Candidate> list, float iou_threshold) {
    sort_by_score(list);
    return scan_sorted(list, iou_threshold);
}

std::vector<Candidate> suppress(std::vector<Candidate> list, float iou_threshold) {
    constexpr size_t kMaxGroups = 64;
    if (list.size() <= 64 || !std::all_of(list.begin(), list.end(), exact_in_float)) {
        return suppress_scan(std::move(list), iou_threshold);
    }
    // Same decisions as the plain scan, but each representative looks only at the candidates whose
    // boxes intersect its own; the merged scores are still added in list order. Pyramid proposals
    // come in one box size per level, so the groups are few.
    sort_by_score(list);
    std::vector<SizeGroup> groups;
    for (uint32_t i = 0; i < list.size(); ++i) {
        const Candidate& c = list[i];
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const SizeGroup& s) { return s.w == c.w && s.h == c.h; });
        if (g == groups.end()) {
            if (groups.size() == kMaxGroups) return scan_sorted(list, iou_threshold);
            groups.push_back(SizeGroup{c.w, c.h, {}});
            g = groups.end() - 1;
        }
        g->by_x.emplace_back(c.x, i);
    }
    for (auto& g : groups) std::sort(g.by_x.begin(), g.by_x.end());
    std::vector<Candidate> out;
    std::vector<uint8_t> used(list.size(), 0);
    std::vector<uint32_t> hits;
    for (size_t i = 0; i < list.size(); ++i) {
        if (used[i]) continue;
        used[i] = 1;
        const Candidate& r = list[i];
        Candidate rep = r;
        hits.clear();
        for (const auto& g : groups) {
            // Horizontal overlap: x <= r.x + r.w - 1 and x + g.w - 1 >= r.x.
            const int32_t lo = r.x - g.w + 1, hi = r.x + r.w - 1;
            auto it = std::lower_bound(g.by_x.begin(), g.by_x.end(), std::pair<int32_t, uint32_t>{lo, 0});
            for (; it != g.by_x.end() && it->first <= hi; ++it) {
                const uint32_t j = it->second;
                if (used[j]) continue;
                const Candidate& c = list[j];
                if (c.y > r.y + r.h - 1 || c.y + c.h - 1 < r.y) continue;
                if (overlap(r, c) > iou_threshold) hits.push_back(j);
            }
        }
        std::sort(hits.begin(), hits.end());
        for (uint32_t j : hits) {
            used[j] = 1;
            rep.score += list[j].score;
        }
        out.push_back(rep);
    }
    return out;
}

}  // namespace portrayer::face::detail
