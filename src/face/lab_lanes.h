// The LAB classifier on the windows of one window row.
#pragma once

#include <cstdint>

#include "face/model_reader.h"

namespace portrayer::face::detail {

// Windows are classified this many side by side; the window lists below hold that many spare
// entries past their count.
inline constexpr int kLabBatch = 8;

// Classifies the windows whose top-left codes are code_row + xs[i], i < count, with the feature
// offsets of the code buffer's stride. The windows that pass every group are written to xs and
// scores (in the order given, from the start of the lists) and their number is returned; the other
// entries are overwritten. Both lists hold count + kLabBatch entries.
int32_t lab_classify_row(const LabStage& stage, const uint32_t* offsets, const uint8_t* code_row,
                         int32_t* xs, float* scores, int32_t count);

}  // namespace portrayer::face::detail
