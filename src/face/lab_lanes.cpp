// The LAB classifier on up to sixteen windows of one window row at a time. Each window keeps its
// own strictly sequential binary32 sum, so the results are those of one window at a time; running
// the sums side by side hides the latency of the additions. (Vector gathers were tried: on these
// machines they are slower than scalar loads.)
#include "face/lab_lanes.h"

namespace portrayer::face::detail {

uint32_t lab_classify_lanes(const LabStage& stage, const uint32_t* offsets, const uint8_t* code_row,
                            const int32_t* lane_x, int lanes, float* scores) {
    float s[kLanes] = {};
    const uint8_t* base[kLanes];
    int alive[kLanes];  // lanes still running, in order
    int alive_count = lanes;
    for (int l = 0; l < lanes; ++l) {
        base[l] = code_row + lane_x[l];
        alive[l] = l;
    }
    const size_t k_count = stage.feature_count();
    const float* table = stage.tables.data();
    for (size_t g = 0; g * kLabGroup < k_count; ++g) {
        if (alive_count == kLanes) {
            for (size_t k = g * kLabGroup; k < (g + 1) * kLabGroup; ++k) {
                const float* t = table + k * kLabBins;
                const uint32_t off = offsets[k];
                for (int l = 0; l < kLanes; ++l) s[l] += t[base[l][off]];
            }
        } else {
            for (size_t k = g * kLabGroup; k < (g + 1) * kLabGroup; ++k) {
                const float* t = table + k * kLabBins;
                const uint32_t off = offsets[k];
                for (int a = 0; a < alive_count; ++a) s[alive[a]] += t[base[alive[a]][off]];
            }
        }
        const float thresh = stage.group_thresholds[g];
        int n = 0;
        for (int a = 0; a < alive_count; ++a) {
            if (!(s[alive[a]] < thresh)) alive[n++] = alive[a];
        }
        alive_count = n;
        if (alive_count == 0) return 0;
    }
    uint32_t mask = 0;
    for (int a = 0; a < alive_count; ++a) {
        mask |= 1u << alive[a];
        scores[alive[a]] = s[alive[a]];
    }
    return mask;
}

}  // namespace portrayer::face::detail
