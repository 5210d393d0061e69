// The LAB classifier on all the windows of a window row, one group of features at a time. Each
// window keeps its own strictly sequential binary32 sum, so the results are those of one window at
// a time; eight windows side by side hide the latency of the additions, and the windows that fail a
// group are dropped from the lists before the next one. (Vector gathers were tried: on these
// machines they are slower than scalar loads.)
#include "face/lab_lanes.h"

namespace portrayer::face::detail {

int32_t lab_classify_row(const LabStage& stage, const uint32_t* offsets, const uint8_t* code_row,
                         int32_t* xs, float* scores, int32_t count) {
    for (int32_t i = 0; i < count; ++i) scores[i] = 0.0f;
    const size_t groups = stage.feature_count() / kLabGroup;
    const float* table = stage.tables.data();
    for (size_t g = 0; g < groups && count > 0; ++g, table += kLabGroup * kLabBins) {
        const uint32_t* off = offsets + g * kLabGroup;
        const float thresh = stage.group_thresholds[g];
        // The spare entries repeat the first window, so that whole batches read defined codes.
        for (int j = 0; j < kLabBatch; ++j) {
            xs[count + j] = xs[0];
            scores[count + j] = 0.0f;
        }
        int32_t kept = 0;
        for (int32_t i = 0; i < count; i += kLabBatch) {
            const uint8_t* p[kLabBatch];
            float s[kLabBatch];
            int32_t x[kLabBatch];
            for (int j = 0; j < kLabBatch; ++j) {
                x[j] = xs[i + j];
                p[j] = code_row + x[j];
                s[j] = scores[i + j];
            }
            const float* t = table;
            for (int k = 0; k < kLabGroup; ++k, t += kLabBins) {
                const uint32_t o = off[k];
                for (int j = 0; j < kLabBatch; ++j) s[j] += t[p[j][o]];
            }
            // Kept windows move to the front; kept <= i, so nothing unread is overwritten.
            const int32_t live = count - i < kLabBatch ? count - i : kLabBatch;
            for (int j = 0; j < live; ++j) {
                xs[kept] = x[j];
                scores[kept] = s[j];
                kept += s[j] < thresh ? 0 : 1;
            }
        }
        count = kept;
    }
    return count;
}

}  // namespace portrayer::face::detail
