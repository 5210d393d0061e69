// The LAB classifier on several windows of one window row at once.
#pragma once

#include <cstdint>

#include "face/model_reader.h"

namespace portrayer::face::detail {

inline constexpr int kLanes = 16;

// Classifies the windows whose top-left codes are code_row + lane_x[l], l < lanes (lanes <=
// kLanes), with the feature offsets of the code buffer's stride. Returns the mask of windows that
// pass every group; scores[l] is then the window's score (other lanes are left as they were).
uint32_t lab_classify_lanes(const LabStage& stage, const uint32_t* offsets, const uint8_t* code_row,
                            const int32_t* lane_x, int lanes, float* scores);

}  // namespace portrayer::face::detail
