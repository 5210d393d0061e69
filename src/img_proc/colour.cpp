#include "img_proc/colour.h"

#include <fmt/format.h>
#include <lcms2.h>

#include <cstring>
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

uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
bool has(std::span<const uint8_t> b, size_t at, size_t size) {
    return at <= b.size() && size <= b.size() - at;
}

// The work of building a transform grows with the stages of a profile's multiProcessElement
// tags (each one evaluated at every point of the precalculated table) and with the segments of
// their curves (searched one by one). Camera and printer profiles have no such tags or a few
// stages of a few segments (none of Debian's icc-profiles-free and colord profiles has one); a
// crafted one with a thousand stages keeps a worker busy for a quarter of a minute. Within
// these bounds a transform takes at most about 0.3 s.
constexpr uint32_t kMaxProfileStages = 8;
constexpr uint32_t kMaxCurveSegments = 1024;

// Why LittleCMS is not given `icc`: a reason, or nothing when its cost is bounded. Parts this
// reading cannot find are left to LittleCMS, which refuses them.
std::optional<std::string> profile_too_complex(std::span<const uint8_t> icc) {
    if (!has(icc, 128, 4)) return std::nullopt;
    const uint32_t tags = be32(icc, 128);
    uint64_t stages = 0, segments = 0;
    for (uint32_t t = 0; t < tags && has(icc, 132 + size_t{t} * 12, 12); ++t) {
        const size_t tag = be32(icc, 132 + size_t{t} * 12 + 4);
        if (!has(icc, tag, 16) || std::memcmp(&icc[tag], "mpet", 4) != 0) continue;
        const uint32_t elements = be32(icc, tag + 12);
        stages += elements;
        if (stages > kMaxProfileStages) {
            return fmt::format("its processing elements are more than {}", kMaxProfileStages);
        }
        for (uint32_t e = 0; e < elements && has(icc, tag + 16 + size_t{e} * 8, 8); ++e) {
            const size_t element = tag + be32(icc, tag + 16 + size_t{e} * 8);
            if (!has(icc, element, 12) || std::memcmp(&icc[element], "cvst", 4) != 0) continue;
            const uint16_t curves = be16(icc, element + 8);
            for (uint16_t c = 0; c < curves && has(icc, element + 12 + size_t{c} * 8, 8); ++c) {
                const size_t curve = element + be32(icc, element + 12 + size_t{c} * 8);
                if (!has(icc, curve, 10) || std::memcmp(&icc[curve], "curf", 4) != 0) continue;
                segments += be16(icc, curve + 8);
                if (segments > kMaxCurveSegments) {
                    return fmt::format("its curves have more than {} segments", kMaxCurveSegments);
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Status cmyk_to_srgb(std::span<const uint8_t> cmyk, std::span<const uint8_t> icc, Image& image) {
    const size_t count = size_t{image.width} * image.height;
    if (image.channels != 3 || cmyk.size() < 4 * count || image.pixels.size() < 3 * count) {
        return make_error("colour conversion: the buffers do not hold the picture");
    }
    if (std::optional<std::string> reason = profile_too_complex(icc)) {
        return make_error("the profile is refused: " + *reason);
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
