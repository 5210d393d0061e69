#include "face/detector.h"

#include "face/model_reader.h"

namespace portrayer::face {

FaceDetector::FaceDetector(std::unique_ptr<const Model> model) : model_(std::move(model)) {}
FaceDetector::FaceDetector(FaceDetector&&) noexcept = default;
FaceDetector& FaceDetector::operator=(FaceDetector&&) noexcept = default;
FaceDetector::~FaceDetector() = default;

Result<FaceDetector> FaceDetector::create(std::span<const uint8_t> model) {
    auto parsed = read_model(model);
    if (!parsed) return wrap_error("invalid face model", std::move(parsed).error());
    return FaceDetector(std::make_unique<const Model>(std::move(parsed).value()));
}

void FaceDetector::set_min_face_size(int32_t size) {
    if (size >= 1) min_face_size_ = size;
}
void FaceDetector::set_score_thresh(double thresh) { score_thresh_ = thresh; }
void FaceDetector::set_image_pyramid_scale_factor(float factor) {
    if (factor > 0.0f && factor < 1.0f) scale_factor_ = factor;
}
void FaceDetector::set_window_step(int32_t step_x, int32_t step_y) {
    if (step_x >= 1) step_x_ = step_x;
    if (step_y >= 1) step_y_ = step_y;
}

std::vector<Face> FaceDetector::detect(const uint8_t*, uint32_t, uint32_t) const { return {}; }

}  // namespace portrayer::face
