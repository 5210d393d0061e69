// Frontal face detector: an image pyramid scanned by boosted LAB-code classifiers (one per view),
// followed by multilayer perceptrons on SURF-like gradient features that re-score and regress the
// boxes, with non-maximum suppression between the steps. Results are bit-compatible with the
// detector the model was trained for (see the detector design notes).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"

namespace portrayer::face {

struct Face {
    int32_t x;  // left, may be negative
    int32_t y;  // top, may be negative
    uint32_t width;
    uint32_t height;
    double score;
};

struct Model;  // parsed model, see model_reader.h
namespace detail {
struct Scratch;  // working memory kept between detections, see internal.h
}

class FaceDetector {
public:
    // Parses the model bytes (they are not kept). Fails on a malformed or truncated model.
    static Result<FaceDetector> create(std::span<const uint8_t> model);

    FaceDetector(FaceDetector&&) noexcept;
    FaceDetector& operator=(FaceDetector&&) noexcept;
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;
    ~FaceDetector();

    // Smallest face to look for, in pixels (default 20). Values below 1 are ignored.
    void set_min_face_size(int32_t size);
    // Faces are cut from the final list at the first score below this (default 2.0).
    void set_score_thresh(double thresh);
    // Ratio between consecutive pyramid levels (default 0.8). Values outside (0, 1) are ignored.
    void set_image_pyramid_scale_factor(float factor);
    // Sliding-window step in pixels of a pyramid level (default 4 x 4). Values below 1 are ignored.
    void set_window_step(int32_t step_x, int32_t step_y);

    // Detects faces on an 8-bit grayscale picture (row-major, stride = width). The faces come in
    // the detector's list order (not sorted by score or size). The detector keeps its working
    // memory for the next picture; one detector per thread is the intended use (concurrent calls
    // are safe but allocate).
    std::vector<Face> detect(const uint8_t* gray, uint32_t width, uint32_t height) const;

private:
    explicit FaceDetector(std::unique_ptr<const Model> model);

    std::unique_ptr<const Model> model_;
    std::unique_ptr<detail::Scratch> scratch_;
    int32_t min_face_size_ = 20;
    double score_thresh_ = 2.0;
    float scale_factor_ = 0.8f;
    int32_t step_x_ = 4;
    int32_t step_y_ = 4;
};

}  // namespace portrayer::face
