#include "img_proc/colour.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "img_proc/pipeline.h"
#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;
using ::testing::Contains;
using ::testing::ElementsAre;

// A profile of `size` bytes: a header that passes icc_profile_damage, no tags.
std::vector<uint8_t> bare_profile(const char space[4], size_t size = 132) {
    std::vector<uint8_t> icc(size, 0);
    for (int i = 0; i < 4; ++i) icc[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    std::memcpy(&icc[16], space, 4);
    std::memcpy(&icc[36], "acsp", 4);
    return icc;
}

// A CMYK output profile that says every CMYK value is the same colour, a strong red (CIELAB 50,
// 70, 50): a crop converted through it is red, one made by plain arithmetic is not.
std::vector<uint8_t> red_cmyk_profile() {
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 2, 4, 3, nullptr);
    cmsStageSampleCLut16bit(
        table,
        [](const cmsUInt16Number*, cmsUInt16Number out[], void*) -> cmsInt32Number {
            const cmsCIELab red{50, 70, 50};
            cmsFloat2LabEncodedV2(out, &red);
            return TRUE;
        },
        nullptr, 0);
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, table);
    cmsWriteTag(profile, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> icc(size);
    cmsSaveProfileToMem(profile, icc.data(), &size);
    cmsCloseProfile(profile);
    return icc;
}

// A version 4 CMYK profile whose colours come from a D2B0 tag (LittleCMS prefers it): `stages`
// stages of four segmented curves of `segments` segments each, then a table. Such profiles cost
// LittleCMS time in proportion to stages and segments.
std::vector<uint8_t> segmented_cmyk_profile(int stages, int segments) {
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    std::vector<cmsCurveSegment> pieces(static_cast<size_t>(segments));
    for (int i = 0; i < segments; ++i) {
        cmsCurveSegment& piece = pieces[static_cast<size_t>(i)];
        piece.x0 = i == 0 ? -1e22f : static_cast<float>(i) / static_cast<float>(segments);
        piece.x1 =
            i == segments - 1 ? 1e22f : static_cast<float>(i + 1) / static_cast<float>(segments);
        piece.Type = 6;  // Y = (a X + b) ^ gamma + c, here the identity
        piece.Params[0] = 1;
        piece.Params[1] = 1;
    }
    cmsToneCurve* curve = cmsBuildSegmentedToneCurve(nullptr, segments, pieces.data());
    cmsToneCurve* curves[4] = {curve, curve, curve, curve};
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    for (int i = 0; i < stages; ++i) {
        cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, curves));
    }
    std::array<cmsFloat32Number, 16 * 3> table{};
    table.fill(0.5f);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLutFloat(nullptr, 2, 4, 3, table.data()));
    cmsWriteTag(profile, cmsSigDToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> icc(size);
    cmsSaveProfileToMem(profile, icc.data(), &size);
    cmsCloseProfile(profile);
    return icc;
}

// A JPEG from TurboJPEG: 4:4:4 CMYK (4 bytes a pixel, Adobe-inverted) or gray (1 byte).
std::vector<uint8_t> encode_stored(const std::vector<uint8_t>& samples, uint32_t width,
                                   uint32_t height, bool cmyk) {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, samples.data(), static_cast<int>(width), 0,
                               static_cast<int>(height), cmyk ? TJPF_CMYK : TJPF_GRAY, &buffer,
                               &size, cmyk ? TJSAMP_444 : TJSAMP_GRAY, 95, 0);
    std::vector<uint8_t> jpeg;
    if (rc == 0) jpeg.assign(buffer, buffer + size);
    tjFree(buffer);
    tjDestroy(handle);
    if (rc != 0) throw std::runtime_error("JPEG fixture failed");
    return jpeg;
}

// The JPEG with `icc` as one APP2 ICC_PROFILE segment right after SOI.
std::vector<uint8_t> with_profile(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& icc) {
    const size_t length = 2 + 14 + icc.size();
    // Marker, length, "ICC_PROFILE" with its NUL, piece 1 of 1.
    const std::array<uint8_t, 18> header = {0xFF,
                                            0xE2,
                                            static_cast<uint8_t>(length >> 8),
                                            static_cast<uint8_t>(length),
                                            'I',
                                            'C',
                                            'C',
                                            '_',
                                            'P',
                                            'R',
                                            'O',
                                            'F',
                                            'I',
                                            'L',
                                            'E',
                                            0,
                                            1,
                                            1};
    std::vector<uint8_t> segment(header.begin(), header.end());
    segment.insert(segment.end(), icc.begin(), icc.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

std::vector<uint8_t> crop_of(const Result<CropOutcome>& result) {
    if (!result.ok() || !std::holds_alternative<std::vector<uint8_t>>(*result)) {
        ADD_FAILURE() << "no crop";
        return {};
    }
    return std::get<std::vector<uint8_t>>(*result);
}

TEST(CropProfile, OnlyRgbProfilesThatFitTheJpegsSegments) {
    struct Case {
        std::vector<uint8_t> icc;
        std::optional<std::string> left_out;
    };
    const std::vector<Case> cases = {
        {bare_profile("RGB "), std::nullopt},
        {bare_profile("CMYK"), "its colour space is CMYK, the crop's is RGB"},
        {bare_profile("GRAY"), "its colour space is GRAY, the crop's is RGB"},
        {bare_profile("Lab "), "its colour space is Lab, the crop's is RGB"},
        {bare_profile("RGB ", kMaxJpegProfileSize), std::nullopt},
        {bare_profile("RGB ", kMaxJpegProfileSize + 1),
         "its 16707346 bytes need more than the 255 APP2 segments a JPEG can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icc.size());
        EXPECT_EQ(crop_profile_left_out(c.icc), c.left_out);
    }
    // The largest one kept still comes back whole: its 255 segments are numbered in one byte.
    JpegSettings settings;
    settings.icc_profile = cases[4].icc;
    const std::vector<uint8_t> jpeg = *encode_jpeg(flat_image(8, 8, {1, 2, 3}), settings);
    EXPECT_EQ(inspect_jpeg(jpeg).icc_segments.size(), 255u);
    Image back;
    ColourProfile kept;
    ASSERT_TRUE(decode_image(jpeg, back, kept).ok());
    EXPECT_EQ(kept.icc, cases[4].icc);
}

// A corpus photo as a CMYK JPEG whose plain-arithmetic RGB is the photo itself (K = no ink).
struct CmykPhoto {
    std::vector<uint8_t> jpeg;
    uint32_t width, height;
};
CmykPhoto cmyk_photo() {
    const Image rgb = *decode_image(read_corpus("obama_small.jpg"));
    std::vector<uint8_t> samples(size_t{rgb.width} * rgb.height * 4, 255);
    for (size_t i = 0; i < size_t{rgb.width} * rgb.height; ++i) {
        std::copy_n(&rgb.pixels[3 * i], 3, &samples[4 * i]);
    }
    return {encode_stored(samples, rgb.width, rgb.height, true), rgb.width, rgb.height};
}

TEST(ProcessImage, CmykWithItsProfileIsCroppedInItsColoursAndFoundAsBefore) {
    face::FaceDetector detector = make_detector();
    const CmykPhoto photo = cmyk_photo();
    PictureReview plain_review;
    PipelineBuffers buffers;
    const std::vector<uint8_t> plain = crop_of(
        process_image(photo.jpeg, "plain.jpg", detector, ProcConfig{}, buffers, &plain_review));

    LogCapture log;
    PictureReview review;
    const std::vector<uint8_t> crop =
        crop_of(process_image(with_profile(photo.jpeg, red_cmyk_profile()), "red.jpg", detector,
                              ProcConfig{}, buffers, &review));
    // The faces, the frame and so the crop's size are those of the picture without a profile.
    ASSERT_FALSE(plain_review.faces.empty());
    EXPECT_EQ(review.faces, plain_review.faces);
    EXPECT_EQ(review.frame, plain_review.frame);
    EXPECT_THAT(img_proc_lines(log),
                Contains("debug portrayer::img_proc [red.jpg] colour profile left out: its colour "
                         "space is CMYK, the crop's is RGB"));
    EXPECT_THAT(img_proc_lines(log),
                Contains("debug portrayer::img_proc [red.jpg] CMYK colours converted to sRGB by "
                         "the profile"));
    EXPECT_TRUE(inspect_jpeg(crop).icc_segments.empty());
    EXPECT_EQ(inspect_jpeg(crop).width, inspect_jpeg(plain).width);

    // The crop and the thumbnail are the profile's red (about 186, 86, 78 in sRGB), but for the
    // few pixels near white: LittleCMS keeps white (no ink) white, as colour tools do. The
    // thumbnail also has its green outlines.
    auto not_red = [](const std::vector<uint8_t>& jpeg) {
        const Image rgb = decode_rgb(jpeg);
        size_t count = 0;
        for (size_t i = 0; i < size_t{rgb.width} * rgb.height; ++i) {
            const uint8_t* p = &rgb.pixels[3 * i];
            if (p[0] < 160 || p[1] > 110 || p[2] > 110) ++count;
        }
        return static_cast<double>(count) / static_cast<double>(rgb.width * rgb.height);
    };
    EXPECT_LT(not_red(crop), 0.01);
    EXPECT_LT(not_red(review.thumbnail.jpeg), 0.2);
    EXPECT_GT(not_red(plain), 0.5);

    // A picture without a face is not converted: it has no crop to show.
    LogCapture faceless_log;
    std::vector<uint8_t> blank(size_t{64} * 64 * 4, 255);
    const Result<CropOutcome> faceless =
        process_image(with_profile(encode_stored(blank, 64, 64, true), red_cmyk_profile()),
                      "blank.jpg", detector, ProcConfig{});
    ASSERT_TRUE(faceless.ok());
    EXPECT_TRUE(std::holds_alternative<NoFace>(*faceless));
    for (const std::string& line : img_proc_lines(faceless_log)) {
        EXPECT_EQ(line.find("CMYK colours"), std::string::npos) << line;
    }
}

// Profiles whose transform would cost more than any real one are refused before LittleCMS reads
// them: a Debug line, and the pixels of the picture without a profile. 100 stages would take
// about 1.5 s (1000 about 15 s); within the bounds (8 processing elements, 1024 curve segments) at
// most about 0.3 s.
TEST(ProcessImage, ProfilesTooComplexForAnyRealOneAreRefused) {
    face::FaceDetector detector = make_detector();
    const CmykPhoto photo = cmyk_photo();
    const std::vector<uint8_t> plain =
        crop_of(process_image(photo.jpeg, "plain.jpg", detector, ProcConfig{}));
    const struct {
        int stages, segments;
        const char* refusal;  // nullptr: converted
    } cases[] = {
        {7, 36, nullptr},  // 8 elements, 1008 segments
        {8, 1, "its processing elements are more than 8"},
        {100, 1, "its processing elements are more than 8"},
        {1, 257, "its curves have more than 1024 segments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stages);
        LogCapture log;
        const std::vector<uint8_t> crop = crop_of(
            process_image(with_profile(photo.jpeg, segmented_cmyk_profile(c.stages, c.segments)),
                          "crafted.jpg", detector, ProcConfig{}));
        const std::string converted =
            "debug portrayer::img_proc [crafted.jpg] CMYK colours converted to sRGB by the profile";
        if (c.refusal == nullptr) {
            EXPECT_THAT(img_proc_lines(log), Contains(converted));
            EXPECT_NE(crop, plain);
        } else {
            EXPECT_THAT(img_proc_lines(log),
                        Contains(std::string("debug portrayer::img_proc [crafted.jpg] CMYK colours "
                                             "left unconverted: the profile is refused: ") +
                                 c.refusal));
            EXPECT_EQ(crop, plain);
        }
    }
}

TEST(ProcessImage, ProfilesThatCannotConvertOrDescribeGrayLeaveThePixelsAsTheyWere) {
    face::FaceDetector detector = make_detector();
    const CmykPhoto photo = cmyk_photo();
    const std::vector<uint8_t> plain =
        crop_of(process_image(photo.jpeg, "plain.jpg", detector, ProcConfig{}));
    // A CMYK profile without tables: LittleCMS cannot convert through it, the plain arithmetic
    // stays.
    LogCapture log;
    EXPECT_EQ(crop_of(process_image(with_profile(photo.jpeg, bare_profile("CMYK")), "bare.jpg",
                                    detector, ProcConfig{})),
              plain);
    const std::vector<std::string> lines = img_proc_lines(log);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with(
            "debug portrayer::img_proc [bare.jpg] CMYK colours left unconverted: ");
    }));

    // A gray picture keeps its values and leaves its gray profile out.
    const Image rgb = *decode_image(read_corpus("obama_small.jpg"));
    const std::vector<uint8_t> gray_jpeg =
        encode_stored(to_gray(rgb), rgb.width, rgb.height, false);
    const std::vector<uint8_t> gray_crop = crop_of(process_image(
        with_profile(gray_jpeg, bare_profile("GRAY")), "gray.jpg", detector, ProcConfig{}));
    EXPECT_EQ(gray_crop, crop_of(process_image(gray_jpeg, "gray.jpg", detector, ProcConfig{})));
    EXPECT_TRUE(inspect_jpeg(gray_crop).icc_segments.empty());
}

}  // namespace
}  // namespace portrayer::img_proc
