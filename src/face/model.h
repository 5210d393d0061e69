// The frontal face model, embedded into the executable at build time.
#pragma once

#include <cstdint>
#include <span>

namespace portrayer::face {

// The model bytes as built in (1,209,904 bytes for the frontal model).
std::span<const uint8_t> builtin_model();

}  // namespace portrayer::face
