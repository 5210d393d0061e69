#include "face/model.h"

// Symbols defined by model_blob.S around the embedded bytes.
extern "C" const uint8_t portrayer_face_model_begin[];
extern "C" const uint8_t portrayer_face_model_end[];

namespace portrayer::face {

std::span<const uint8_t> builtin_model() {
    return {portrayer_face_model_begin, portrayer_face_model_end};
}

}  // namespace portrayer::face
