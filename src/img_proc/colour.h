// Colour management of the crop: which colour profile a crop (an RGB JPEG) may carry, and CMYK
// pictures turned into sRGB through their own profile with LittleCMS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "img_proc/codec.h"
#include "platform/error.h"

namespace portrayer::img_proc {

// The largest profile a JPEG can carry: 255 APP2 segments (their sequence number is one byte) of
// 65519 bytes of profile each.
inline constexpr size_t kMaxJpegProfileSize = size_t{255} * 65519;

// Why a picture's profile is not copied into its crop: it describes another colour space than
// RGB (a CMYK or gray profile read with RGB pixels gives wrong colours or is refused), or it needs
// more APP2 segments than a JPEG can number. std::nullopt when it is copied. `icc` has passed
// icc_profile_damage.
std::optional<std::string> crop_profile_left_out(std::span<const uint8_t> icc);

// Converts `image`'s pixels to sRGB through `icc`, the profile of its CMYK samples `cmyk` (4 per
// pixel, as a JPEG decoder delivers them: Adobe-inverted, 255 is no ink), with perceptual intent.
// `image` must already be the width x height RGB picture; on failure it is left as it is. Errors:
// LittleCMS's message, for example for a profile it cannot read or use for CMYK input.
Status cmyk_to_srgb(std::span<const uint8_t> cmyk, std::span<const uint8_t> icc, Image& image);

}  // namespace portrayer::img_proc
