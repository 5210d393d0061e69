#include "img_proc/resample.h"

#include <fmt/format.h>

#include <limits>

// The implementation lives in this one file. Its folder is a system include folder for this file
// only (see CMakeLists.txt), so its own code does not meet -Werror.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace portrayer::img_proc {

Status resample(const Image& source, const SourceRegion& region, uint32_t width, uint32_t height,
                Image& out) {
    constexpr uint32_t kIntMax = static_cast<uint32_t>(std::numeric_limits<int>::max());
    if (source.channels < 1 || source.channels > 4) {
        return make_error(fmt::format("resampling needs 1 to 4 channels, not {}", source.channels));
    }
    if (source.width == 0 || source.height == 0 || width == 0 || height == 0 ||
        source.width > kIntMax / source.channels || width > kIntMax / source.channels ||
        source.height > kIntMax || height > kIntMax) {
        return make_error(fmt::format("resampling from {} x {} to {} x {} pixels is not possible",
                                      source.width, source.height, width, height));
    }
    if (!(region.left >= 0 && region.top >= 0 && region.width > 0 && region.height > 0 &&
          region.left + region.width <= source.width &&
          region.top + region.height <= source.height)) {
        return make_error("resampling: the region does not lie in the picture");
    }
    if (source.pixels.size() < size_t{source.width} * source.height * source.channels) {
        return make_error("resampling: the pixel buffer is smaller than the picture");
    }
    out.width = width;
    out.height = height;
    out.channels = source.channels;
    grow_to(out.pixels, size_t{width} * height * source.channels);
    const int channels = static_cast<int>(source.channels);
    // The region as fractions of the source's sides.
    const float s0 = static_cast<float>(region.left / source.width);
    const float t0 = static_cast<float>(region.top / source.height);
    const float s1 = static_cast<float>((region.left + region.width) / source.width);
    const float t1 = static_cast<float>((region.top + region.height) / source.height);
    const int done = stbir_resize_region(
        source.pixels.data(), static_cast<int>(source.width), static_cast<int>(source.height),
        static_cast<int>(source.width * source.channels), out.pixels.data(),
        static_cast<int>(width), static_cast<int>(height), static_cast<int>(width * source.channels),
        STBIR_TYPE_UINT8, channels, channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT,
        STBIR_COLORSPACE_LINEAR, nullptr, s0, t0, s1, t1);
    if (done == 0) {
        return make_error("resampling failed: out of memory");
    }
    return {};
}

Status resample(const Image& source, uint32_t width, uint32_t height, Image& out) {
    return resample(source, SourceRegion{0, 0, double(source.width), double(source.height)}, width,
                    height, out);
}

Result<Image> resample(const Image& source, uint32_t width, uint32_t height) {
    Image out;
    if (Status s = resample(source, width, height, out); !s) {
        return std::move(s).error();
    }
    return out;
}

}  // namespace portrayer::img_proc
