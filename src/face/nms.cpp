#include <algorithm>
#include <climits>
#include <cmath>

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

// Boxes whose coordinates all lie within +-2^23 convert to binary32 exactly, so "the intersection
// is not empty" is then a plain integer condition that an index can answer.
bool exact_in_float(const Candidate& c) {
    constexpr int64_t limit = int64_t{1} << 23;
    return c.x > -limit && c.y > -limit && int64_t{c.x} + c.w < limit &&
           int64_t{c.y} + c.h < limit && c.w > 0 && c.h > 0;
}

// Candidates of similar widths (a class spans an eighth of an octave), in horizontal bands as
// high as the class's tallest box, each band ordered by left edge: the ones that can intersect a
// given box are a few contiguous runs.
struct SizeClass {
    struct Entry {
        int32_t band, x;
        uint32_t index;  // in the sorted list
        bool operator<(const Entry& o) const {
            return band != o.band ? band < o.band : x != o.x ? x < o.x : index < o.index;
        }
    };
    int32_t key = 0;
    int32_t max_w = 0, max_h = 0;
    int64_t min_area = INT64_MAX, max_area = 0;
    std::vector<Entry> entries;
    int32_t band_of(int32_t y) const { return y >= 0 ? y / max_h : -((-y + max_h - 1) / max_h); }
};

int32_t class_key(int32_t w) {
    return int32_t(std::log2(double(w)) * 8.0);
}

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
    if (list.size() <= 64 || !std::all_of(list.begin(), list.end(), exact_in_float)) {
        return suppress_scan(std::move(list), iou_threshold);
    }
    // Same decisions as the plain scan, but each representative looks only at the candidates whose
    // boxes intersect its own; the merged scores are still added in list order.
    sort_by_score(list);
    std::vector<SizeClass> classes;
    for (uint32_t i = 0; i < list.size(); ++i) {
        const Candidate& c = list[i];
        const int32_t key = class_key(c.w);
        auto g = std::find_if(classes.begin(), classes.end(),
                              [&](const SizeClass& s) { return s.key == key; });
        if (g == classes.end()) {
            classes.push_back(SizeClass{});
            g = classes.end() - 1;
            g->key = key;
        }
        g->max_w = std::max(g->max_w, c.w);
        g->max_h = std::max(g->max_h, c.h);
        g->min_area = std::min(g->min_area, int64_t{c.w} * c.h);
        g->max_area = std::max(g->max_area, int64_t{c.w} * c.h);
    }
    for (uint32_t i = 0; i < list.size(); ++i) {
        const Candidate& c = list[i];
        const int32_t key = class_key(c.w);
        auto g = std::find_if(classes.begin(), classes.end(),
                              [&](const SizeClass& s) { return s.key == key; });
        g->entries.push_back({g->band_of(c.y), c.x, i});
    }
    for (auto& g : classes) std::sort(g.entries.begin(), g.entries.end());

    std::vector<Candidate> out;
    std::vector<uint8_t> used(list.size(), 0);
    std::vector<uint32_t> hits;
    for (size_t i = 0; i < list.size(); ++i) {
        if (used[i]) continue;
        used[i] = 1;
        const Candidate& r = list[i];
        Candidate rep = r;
        hits.clear();
        const int64_t area = int64_t{r.w} * r.h;
        for (const auto& g : classes) {
            // The overlap of two boxes is at most the smaller area over the larger one; binary32
            // rounding moves it by far less than the margin, so classes that cannot reach the
            // threshold are skipped.
            const double best = area < g.min_area   ? double(area) / double(g.min_area)
                                : area > g.max_area ? double(g.max_area) / double(area)
                                                    : 1.0;
            if (best < double(iou_threshold) - 0.01) continue;
            // Intersection: x <= r.x + r.w - 1 and x + w - 1 >= r.x, and likewise for y.
            const int32_t lo = r.x - g.max_w + 1, hi = r.x + r.w - 1;
            const int32_t band_lo = g.band_of(r.y - g.max_h + 1),
                          band_hi = g.band_of(r.y + r.h - 1);
            for (int32_t band = band_lo; band <= band_hi; ++band) {
                auto it = std::lower_bound(g.entries.begin(), g.entries.end(),
                                           SizeClass::Entry{band, lo, 0});
                for (; it != g.entries.end() && it->band == band && it->x <= hi; ++it) {
                    const uint32_t j = it->index;
                    if (used[j]) continue;
                    const Candidate& c = list[j];
                    if (c.x + c.w - 1 < r.x || c.y > r.y + r.h - 1 || c.y + c.h - 1 < r.y) continue;
                    if (overlap(r, c) > iou_threshold) hits.push_back(j);
                }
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
