#include "img_proc/colour.h"

#include <fmt/format.h>
#include <lcms2.h>

#include <memory>

namespace portrayer::img_proc {

std::optional<std::string> crop_profile_left_out(std::span<const uint8_t> icc) {
    const std::string space = icc_colour_space(icc);
    if (space != "RGB") {
        return fmt::format("its colour space is {}, the crop's is RGB", space);
    }
    if (icc.size() > kMaxJpegProfileSize) {
        return fmt::format("its {} bytes need more than the 255 APP2 segments a JPEG can hold",
                           icc.size());
    }
    return std::nullopt;
}

namespace {

// LittleCMS reports errors through a handler of the context; the first one says why.
struct CmsErrors {
    std::string first;
};

void keep_cms_error(cmsContext context, cmsUInt32Number, const char* text) {
    auto* errors = static_cast<CmsErrors*>(cmsGetContextUserData(context));
    if (errors->first.empty()) {
        errors->first = text;
    }
}

struct CmsContextDeleter {
    void operator()(cmsContext c) const { cmsDeleteContext(c); }
};
struct CmsProfileDeleter {
    void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
struct CmsTransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t)); }
};

}  // namespace

Status cmyk_to_srgb(std::span<const uint8_t> cmyk, std::span<const uint8_t> icc, Image& image) {
    const size_t count = size_t{image.width} * image.height;
    if (image.channels != 3 || cmyk.size() < 4 * count || image.pixels.size() < 3 * count) {
        return make_error("colour conversion: the buffers do not hold the picture");
    }
    // A context of its own: its error handler is this call's, and nothing is shared between
    // threads.
    CmsErrors errors;
    std::unique_ptr<_cmsContext_struct, CmsContextDeleter> context(
        cmsCreateContext(nullptr, &errors));
    if (!context) {
        return make_error("colour conversion: LittleCMS could not start");
    }
    cmsSetLogErrorHandlerTHR(context.get(), keep_cms_error);
    auto failed = [&](const char* what) {
        return make_error(
            fmt::format("{}{}{}", what, errors.first.empty() ? "" : ": ", errors.first));
    };
    std::unique_ptr<void, CmsProfileDeleter> source(cmsOpenProfileFromMemTHR(
        context.get(), icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!source) {
        return failed("LittleCMS cannot read the profile");
    }
    std::unique_ptr<void, CmsProfileDeleter> srgb(cmsCreate_sRGBProfileTHR(context.get()));
    if (!srgb) {
        return failed("LittleCMS cannot make the sRGB profile");
    }
    // A version 2 profile, as the sRGB profiles of colour tools are: with a version 4 one the
    // library adds black point compensation to the perceptual intent, and the colours move away
    // (by about 1.5 ΔE2000 on average on photographs) from what those tools show.
    cmsSetProfileVersion(srgb.get(), 2.1);
    // TYPE_CMYK_8_REV: the inverted samples. The finer precalculated table keeps the colours
    // within a small fraction of a ΔE of the profile's own.
    std::unique_ptr<void, CmsTransformDeleter> transform(
        cmsCreateTransformTHR(context.get(), source.get(), TYPE_CMYK_8_REV, srgb.get(), TYPE_RGB_8,
                              INTENT_PERCEPTUAL, cmsFLAGS_HIGHRESPRECALC));
    if (!transform) {
        return failed("LittleCMS cannot convert through the profile");
    }
    // Row by row: a pixel count per call that always fits the library's 32 bits.
    const size_t width = image.width;
    for (uint32_t row = 0; row < image.height; ++row) {
        cmsDoTransform(transform.get(), cmyk.data() + row * width * 4,
                       image.pixels.data() + row * width * 3, image.width);
    }
    return {};
}

}  // namespace portrayer::img_proc
