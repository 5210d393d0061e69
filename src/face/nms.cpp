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

// Candidates of similar widths (a class spans an eighth of an octave) in a grid of cells a
// quarter of the class's largest box: the ones near enough to a given box to overlap it fill a few
// cells. Each cell lists its candidates by their place in the sorted list.
struct SizeClass {
    int32_t key = 0;
    int32_t max_w = 0, max_h = 0;
    int64_t min_area = INT64_MAX, max_area = 0;
    int32_t min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
    int32_t cell_w = 1, cell_h = 1, cols = 0, rows = 0;
    size_t count = 0;
    std::vector<uint32_t> starts;   // per cell, row by row, and one past the last
    std::vector<uint32_t> members;  // indices in the sorted list, cell by cell, ascending
    int32_t col_of(int32_t x) const { return int32_t((int64_t{x} - min_x) / cell_w); }
    int32_t row_of(int32_t y) const { return int32_t((int64_t{y} - min_y) / cell_h); }
    size_t cell_of(const Candidate& c) const {
        return size_t(row_of(c.y)) * size_t(cols) + size_t(col_of(c.x));
    }
};

int32_t class_key(int32_t w) {
    return int32_t(std::log2(double(w)) * 8.0);
}

// Lays out the cells of a class whose extent and box sizes are known: a quarter of its largest
// box, coarser where that would make far more cells than candidates.
void size_cells(SizeClass& g) {
    g.cell_w = std::max(1, g.max_w / 4);
    g.cell_h = std::max(1, g.max_h / 4);
    const size_t limit = 4 * g.count + 64;
    for (;;) {
        const int64_t cols = (int64_t{g.max_x} - g.min_x) / g.cell_w + 1;
        const int64_t rows = (int64_t{g.max_y} - g.min_y) / g.cell_h + 1;
        if (cols * rows <= int64_t(limit)) {
            g.cols = int32_t(cols);
            g.rows = int32_t(rows);
            break;
        }
        g.cell_w = int32_t(std::min<int64_t>(int64_t{g.cell_w} * 2, INT32_MAX));
        g.cell_h = int32_t(std::min<int64_t>(int64_t{g.cell_h} * 2, INT32_MAX));
    }
    g.starts.assign(size_t(g.cols) * size_t(g.rows) + 1, 0);
}

// The least width (or height) an intersection with a box of `area` and the given other side can
// have for the overlap to reach `threshold`, against any box of at least `other_area`: from
// inter / (a1 + a2 - inter) > t, that is inter > t (a1 + a2) / (1 + t), with inter at most the
// width times the shared side. Lowered a little, so that binary32 rounding of the overlap never
// makes it too strict.
int32_t least_shared(int64_t area, int64_t other_area, int32_t side, float threshold) {
    const double t = double(threshold) - 0.01;
    if (t <= 0.0) return 1;
    const double need = t * double(area + other_area) / ((1.0 + t) * double(side));
    return int32_t(std::clamp(std::floor(need), 1.0, double(INT32_MAX)));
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
    std::vector<uint32_t> class_of(list.size());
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
        class_of[i] = uint32_t(g - classes.begin());
        g->max_w = std::max(g->max_w, c.w);
        g->max_h = std::max(g->max_h, c.h);
        g->min_area = std::min(g->min_area, int64_t{c.w} * c.h);
        g->max_area = std::max(g->max_area, int64_t{c.w} * c.h);
        g->min_x = std::min(g->min_x, c.x);
        g->min_y = std::min(g->min_y, c.y);
        g->max_x = std::max(g->max_x, c.x);
        g->max_y = std::max(g->max_y, c.y);
        ++g->count;
    }
    // The cells' members by counting: each cell's count, their running sums as the cells' ends,
    // then the indices placed from the last down, which leaves the cells' starts behind.
    for (auto& g : classes) {
        size_cells(g);
        g.members.resize(g.count);
        g.starts.back() = uint32_t(g.count);
    }
    for (uint32_t i = 0; i < list.size(); ++i) {
        SizeClass& g = classes[class_of[i]];
        ++g.starts[g.cell_of(list[i])];
    }
    for (auto& g : classes) {
        for (size_t k = 1; k + 1 < g.starts.size(); ++k) g.starts[k] += g.starts[k - 1];
    }
    for (uint32_t i = uint32_t(list.size()); i-- > 0;) {
        SizeClass& g = classes[class_of[i]];
        g.members[--g.starts[g.cell_of(list[i])]] = i;
    }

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
            // Candidates whose shared width and height can reach the threshold: x from
            // r.x + need_w - w to r.x + r.w - need_w, and likewise for y (need 1: they intersect).
            const int32_t need_w = least_shared(area, g.min_area, r.h, iou_threshold);
            const int32_t need_h = least_shared(area, g.min_area, r.w, iou_threshold);
            const int64_t x_lo = std::max(int64_t{r.x} + need_w - g.max_w, int64_t{g.min_x});
            const int64_t x_hi = std::min(int64_t{r.x} + r.w - need_w, int64_t{g.max_x});
            const int64_t y_lo = std::max(int64_t{r.y} + need_h - g.max_h, int64_t{g.min_y});
            const int64_t y_hi = std::min(int64_t{r.y} + r.h - need_h, int64_t{g.max_y});
            if (x_lo > x_hi || y_lo > y_hi) continue;
            const int32_t col_lo = g.col_of(int32_t(x_lo)), col_hi = g.col_of(int32_t(x_hi));
            const int32_t row_lo = g.row_of(int32_t(y_lo)), row_hi = g.row_of(int32_t(y_hi));
            for (int32_t row = row_lo; row <= row_hi; ++row) {
                const size_t first = size_t(row) * size_t(g.cols);
                const uint32_t* it = g.members.data() + g.starts[first + size_t(col_lo)];
                const uint32_t* end = g.members.data() + g.starts[first + size_t(col_hi) + 1];
                for (; it != end; ++it) {
                    const uint32_t j = *it;
                    if (used[j]) continue;
                    const Candidate& c = list[j];
                    if (c.x > r.x + r.w - 1 || c.x + c.w - 1 < r.x || c.y > r.y + r.h - 1 ||
                        c.y + c.h - 1 < r.y) {
                        continue;
                    }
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
