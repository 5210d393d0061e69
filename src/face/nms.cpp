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

std::vector<Candidate> suppress(std::vector<Candidate> list, float iou_threshold) {
    sort_by_score(list);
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

}  // namespace portrayer::face::detail
