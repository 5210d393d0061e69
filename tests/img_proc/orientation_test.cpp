#include "img_proc/orientation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <filesystem>
#include <random>
#include <string>

#include "img_proc/pipeline.h"
#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;

constexpr Orientation kAllOrientations[] = {
    Orientation::top_left,     Orientation::top_right,   Orientation::bottom_right,
    Orientation::bottom_left,  Orientation::left_top,    Orientation::right_top,
    Orientation::right_bottom, Orientation::left_bottom,
};

// ---- the transform

// The orientation that undoes `o`: the two quarter turns undo each other, the rest themselves.
Orientation inverse(Orientation o) {
    switch (o) {
        case Orientation::right_top:
            return Orientation::left_bottom;
        case Orientation::left_bottom:
            return Orientation::right_top;
        default:
            return o;
    }
}

// The whole upright picture as RGBA.
Image upright_picture(const Image& stored, Orientation o) {
    const UprightWalk walk = upright_walk(stored, o);
    return upright_rgba(stored, o, 0, 0, walk.width, walk.height);
}

// A picture of pixels named by letters, row by row; every channel of a pixel holds its letter plus
// the channel's number.
Image lettered(uint32_t width, uint32_t height, uint32_t channels, const std::string& letters) {
    Image image{width, height, channels, {}};
    for (char letter : letters) {
        for (uint32_t c = 0; c < channels; ++c) image.pixels.push_back(uint8_t(letter + c));
    }
    return image;
}

// The letters of an RGBA copy of a lettered picture of `channels` channels.
std::string letters_of(const Image& rgba, uint32_t channels) {
    std::string letters;
    for (size_t i = 0; i + 4 <= rgba.pixels.size(); i += 4) {
        const uint8_t* p = &rgba.pixels[i];
        const uint8_t step = channels == 1 ? 0 : 1;
        const uint8_t alpha = channels == 4 ? uint8_t(p[0] + 3) : 255;
        if (p[1] != p[0] + step || p[2] != p[0] + 2 * step || p[3] != alpha) return "torn pixel";
        letters += char(p[0]);
    }
    return letters;
}

TEST(UprightCopies, EachOrientationTurnsThePictureAsTheTagDefines) {
    // Stored:  a b c
    //          d e f
    struct Case {
        Orientation orientation;
        uint32_t width, height;
        std::string upright;
    };
    const Case cases[] = {
        {Orientation::top_left, 3, 2, "abcdef"},
        {Orientation::top_right, 3, 2, "cbafed"},     // mirrored left to right
        {Orientation::bottom_right, 3, 2, "fedcba"},  // half a turn
        {Orientation::bottom_left, 3, 2, "defabc"},   // mirrored top to bottom
        {Orientation::left_top, 2, 3, "adbecf"},      // transposed
        {Orientation::right_top, 2, 3, "daebfc"},     // a quarter turn clockwise
        {Orientation::right_bottom, 2, 3, "fcebda"},  // transversed
        {Orientation::left_bottom, 2, 3, "cfbead"},   // a quarter turn counter-clockwise
    };
    for (uint32_t channels : {1u, 3u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << channels << " channels, orientation " << int(c.orientation));
            const Image stored = lettered(3, 2, channels, "abcdef");
            const UprightWalk walk = upright_walk(stored, c.orientation);
            EXPECT_EQ(walk.width, c.width);
            EXPECT_EQ(walk.height, c.height);
            const Image upright = upright_picture(stored, c.orientation);
            EXPECT_EQ(upright.width, c.width);
            EXPECT_EQ(upright.height, c.height);
            EXPECT_EQ(letters_of(upright, channels), c.upright);
            if (channels == 1) {  // the gray copy of a gray picture is its letters
                const std::vector<uint8_t> gray = upright_gray(stored, c.orientation);
                EXPECT_EQ(std::string(gray.begin(), gray.end()), c.upright);
            }
        }
    }
}

// Pictures larger than the copies' strips, with sides that are no multiple of them.
TEST(UprightCopies, RectanglesAndGrayAgreeWithTheWholeUprightPicture) {
    std::mt19937 random(7);
    for (uint32_t channels : {1u, 3u, 4u}) {
        Image stored{131, 67, channels, {}};
        stored.pixels.resize(size_t{131} * 67 * channels);
        for (uint8_t& v : stored.pixels) v = uint8_t(random());
        for (Orientation o : kAllOrientations) {
            SCOPED_TRACE(testing::Message() << channels << " channels, orientation " << int(o));
            const Image whole = upright_picture(stored, o);
            const bool swapped = o >= Orientation::left_top;
            ASSERT_EQ(whole.width, swapped ? 67u : 131u);
            ASSERT_EQ(whole.height, swapped ? 131u : 67u);

            // Turning the upright picture by the inverse orientation gives the stored one back.
            const Image back = upright_picture(whole, inverse(o));
            const Image stored_rgba = copy_rgba(stored, {0, 0, 131, 67});
            EXPECT_TRUE(back.pixels == stored_rgba.pixels);

            // A rectangle wider than a strip is the same part of the whole.
            const uint32_t left = 1, top = 3, width = 65, height = 60;
            const Image part = upright_rgba(stored, o, left, top, width, height);
            ASSERT_EQ(part.width, width);
            ASSERT_EQ(part.height, height);
            for (uint32_t y = 0; y < height; ++y) {
                const auto row = whole.pixels.begin() + ((top + y) * whole.width + left) * 4;
                ASSERT_TRUE(std::equal(row, row + width * 4, part.pixels.begin() + y * width * 4))
                    << "row " << y;
            }
            // The RGB copy is the same without alpha.
            Image rgb;
            upright_rgb(stored, o, left, top, width, height, rgb);
            ASSERT_EQ(rgb.channels, 3u);
            for (size_t i = 0; i < size_t{width} * height; ++i) {
                ASSERT_TRUE(std::equal(rgb.pixels.begin() + i * 3, rgb.pixels.begin() + i * 3 + 3,
                                       part.pixels.begin() + i * 4))
                    << "pixel " << i;
            }

            // The gray copy is that of the upright picture.
            std::vector<uint8_t> expected_gray = to_gray(whole);
            if (channels == 1) {  // gray pixels are copied, not weighed
                for (size_t i = 0; i < expected_gray.size(); ++i) {
                    expected_gray[i] = whole.pixels[4 * i];
                }
            }
            EXPECT_TRUE(upright_gray(stored, o) == expected_gray);
        }
    }
}

// ---- reading the tag

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kOrientationTag = 0x0112;

struct IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // stored in the entry itself (a SHORT in its first two bytes)
};

// A TIFF structure as EXIF stores it: IFD0, optionally an Exif sub-IFD and IFD1 (the thumbnail's).
struct TiffLayout {
    bool big_endian = false;
    std::vector<IfdEntry> ifd0;
    std::vector<IfdEntry> exif_ifd;
    std::vector<IfdEntry> ifd1;
};

std::vector<uint8_t> tiff_block(const TiffLayout& layout) {
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = layout.big_endian ? 8 * (bytes - 1 - i) : 8 * i;
            out.push_back(uint8_t(v >> shift));
        }
    };
    auto ifd_size = [](size_t entries) { return 2 + 12 * entries + 4; };
    std::vector<IfdEntry> ifd0 = layout.ifd0;
    const uint32_t ifd0_at = 8;
    const uint32_t exif_at =
        ifd0_at + uint32_t(ifd_size(ifd0.size() + (layout.exif_ifd.empty() ? 0 : 1)));
    const uint32_t ifd1_at =
        exif_at + (layout.exif_ifd.empty() ? 0 : uint32_t(ifd_size(layout.exif_ifd.size())));
    if (!layout.exif_ifd.empty()) ifd0.push_back({0x8769, kLong, 1, exif_at});
    out.push_back(layout.big_endian ? 'M' : 'I');
    out.push_back(layout.big_endian ? 'M' : 'I');
    put(42, 2);
    put(ifd0_at, 4);
    auto put_ifd = [&](const std::vector<IfdEntry>& entries, uint32_t next) {
        put(uint32_t(entries.size()), 2);
        for (const IfdEntry& e : entries) {
            put(e.tag, 2);
            put(e.type, 2);
            put(e.count, 4);
            if (e.type == kShort) {
                put(e.value, 2);
                put(0, 2);
            } else {
                put(e.value, 4);
            }
        }
        put(next, 4);
    };
    put_ifd(ifd0, layout.ifd1.empty() ? 0 : ifd1_at);
    if (!layout.exif_ifd.empty()) put_ifd(layout.exif_ifd, 0);
    if (!layout.ifd1.empty()) put_ifd(layout.ifd1, 0);
    return out;
}

TiffLayout oriented(uint32_t value) {
    return TiffLayout{false, {{kOrientationTag, kShort, 1, value}}, {}, {}};
}

// An APP1 segment with the "Exif" header around `tiff`, `at` bytes into the JPEG (2: after SOI).
std::vector<uint8_t> with_exif_segment(std::vector<uint8_t> jpeg, std::span<const uint8_t> tiff,
                                       size_t at = 2) {
    std::vector<uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    segment[2] = uint8_t((segment.size() - 2) >> 8);
    segment[3] = uint8_t(segment.size() - 2);
    jpeg.insert(jpeg.begin() + std::ptrdiff_t(at), segment.begin(), segment.end());
    return jpeg;
}

std::vector<uint8_t> small_jpeg() {
    Result<std::vector<uint8_t>> jpeg = encode_jpeg(flat_image(16, 8, {10, 20, 30}), 90);
    if (!jpeg) throw std::runtime_error(jpeg.error().message);
    return *jpeg;
}

std::vector<uint8_t> small_png() {
    return make_png(
        {4, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, std::vector<uint8_t>(4 * 2 * 3, 50), {}, {}});
}

TEST(ReadExifOrientation, TheTagOfIfd0InJpegAndPng) {
    for (uint32_t value = 1; value <= 8; ++value) {
        SCOPED_TRACE(value);
        const std::vector<uint8_t> tiff = tiff_block(oriented(value));
        EXPECT_EQ(read_exif_orientation(with_exif_segment(small_jpeg(), tiff)), Orientation(value));
        EXPECT_EQ(read_exif_orientation(insert_png_chunk(small_png(), "eXIf", tiff)),
                  Orientation(value));
    }
    // Big-endian EXIF, among other entries.
    TiffLayout motorola{true, {{0x010F, kShort, 1, 7}, {kOrientationTag, kShort, 1, 6}}, {}, {}};
    EXPECT_EQ(read_exif_orientation(with_exif_segment(small_jpeg(), tiff_block(motorola))),
              Orientation::right_top);
    // Behind the JFIF segment, and behind an APP1 segment that holds no EXIF (XMP, say).
    std::vector<uint8_t> jpeg = with_exif_segment(small_jpeg(), tiff_block(oriented(8)), 20);
    const std::vector<uint8_t> xmp = {0xFF, 0xE1, 0, 6, 'h', 't', 't', 'p'};
    jpeg.insert(jpeg.begin() + 2, xmp.begin(), xmp.end());
    EXPECT_EQ(read_exif_orientation(jpeg), Orientation::left_bottom);
}

TEST(ReadExifOrientation, AnythingElseIsUprightAsStored) {
    const std::vector<uint8_t> good = tiff_block(oriented(6));
    std::vector<uint8_t> bad_header = good;
    bad_header[0] = bad_header[1] = 'X';
    std::vector<uint8_t> ifd0_far_away = good;
    ifd0_far_away[4] = 0xF0;
    const std::vector<uint8_t> cut_in_the_entry(good.begin(), good.begin() + 16);

    struct Case {
        const char* what;
        std::vector<uint8_t> tiff;
    };
    const std::vector<Case> blocks = {
        {"value 0", tiff_block(oriented(0))},
        {"value 9", tiff_block(oriented(9))},
        {"value 65535", tiff_block(oriented(65535))},
        {"a LONG", tiff_block({false, {{kOrientationTag, kLong, 1, 6}}, {}, {}})},
        {"two values", tiff_block({false, {{kOrientationTag, kShort, 2, 6}}, {}, {}})},
        {"only in the thumbnail's IFD",
         tiff_block({false, {{0x010F, kShort, 1, 1}}, {}, {{kOrientationTag, kShort, 1, 6}}})},
        {"only in the Exif sub-IFD",
         tiff_block({false, {{0x010F, kShort, 1, 1}}, {{kOrientationTag, kShort, 1, 6}}, {}})},
        {"no TIFF header", bad_header},
        {"IFD0 beyond the block", ifd0_far_away},
        {"cut in the middle of the entry", cut_in_the_entry},
        {"empty", {}},
    };
    for (const Case& c : blocks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_exif_orientation(with_exif_segment(small_jpeg(), c.tiff)),
                  Orientation::top_left);
        if (!c.tiff.empty()) {  // the PNG decoder refuses an empty eXIf chunk
            EXPECT_EQ(read_exif_orientation(insert_png_chunk(small_png(), "eXIf", c.tiff)),
                      Orientation::top_left);
        }
    }

    // Good blocks in the wrong places or wrong containers.
    std::vector<uint8_t> jpeg = small_jpeg();
    const size_t before_eoi = jpeg.size() - 2;
    EXPECT_EQ(read_exif_orientation(with_exif_segment(jpeg, good, before_eoi)),
              Orientation::top_left);  // after the scan
    std::vector<uint8_t> png_trailer = insert_png_chunk(small_png(), "eXIf", good, true);
    EXPECT_EQ(read_exif_orientation(png_trailer), Orientation::top_left);  // after IDAT
    std::vector<uint8_t> segment_too_long = with_exif_segment(jpeg, good);
    segment_too_long[3] = 0xFF;  // runs past the end of the file
    segment_too_long[2] = 0xFF;
    EXPECT_EQ(read_exif_orientation(segment_too_long), Orientation::top_left);
    const std::vector<uint8_t> whole = with_exif_segment(jpeg, good);
    const std::vector<uint8_t> cut_jpeg(whole.begin(), whole.begin() + 30);  // inside the segment
    EXPECT_EQ(read_exif_orientation(cut_jpeg), Orientation::top_left);
    EXPECT_EQ(read_exif_orientation(good), Orientation::top_left);  // bare TIFF: no picture
    EXPECT_EQ(read_exif_orientation({}), Orientation::top_left);
}

// The photographs of the test corpus, some with EXIF, hold no orientation other than 1: their
// results are those of pictures processed as stored.
TEST(ReadExifOrientation, CorpusPhotosAreUprightAsStored) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testdata_dir())) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".jpg" && ext != ".png") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<uint8_t> photo = read_file(entry.path());
        EXPECT_EQ(read_exif_orientation(photo), Orientation::top_left);
        ++count;

        // Cut and damaged copies of the real EXIF blocks: whatever the tag then reads, the
        // reading stays inside the bytes (the sanitizer builds check that) and gives 1 to 8.
        const size_t head = std::min<size_t>(photo.size(), 20000);
        for (size_t cut = 0; cut < head; cut += 61) {
            const uint8_t value = uint8_t(read_exif_orientation(std::span(photo).first(cut)));
            ASSERT_TRUE(value >= 1 && value <= 8) << "cut at " << cut;
        }
        std::vector<uint8_t> damaged = photo;
        for (size_t at = 2; at < std::min<size_t>(head, 4000); at += 7) {
            damaged[at] ^= 0x5A;
            const uint8_t value = uint8_t(read_exif_orientation(damaged));
            ASSERT_TRUE(value >= 1 && value <= 8) << "damaged at " << at;
            damaged[at] ^= 0x5A;
        }
    }
    EXPECT_GE(count, 28);
}

// ---- the whole pipeline

// The JPEG as a camera would store it in `orientation`, made from the upright one by the library's
// lossless transforms of the coded blocks (sides that are multiples of 8, no chroma subsampling).
std::vector<uint8_t> stored_as(const std::vector<uint8_t>& upright_jpeg, Orientation orientation) {
    int op = TJXOP_NONE;
    switch (orientation) {
        case Orientation::top_left:
            op = TJXOP_NONE;
            break;
        case Orientation::top_right:
            op = TJXOP_HFLIP;
            break;
        case Orientation::bottom_right:
            op = TJXOP_ROT180;
            break;
        case Orientation::bottom_left:
            op = TJXOP_VFLIP;
            break;
        case Orientation::left_top:
            op = TJXOP_TRANSPOSE;
            break;
        case Orientation::right_top:
            op = TJXOP_ROT270;
            break;  // to be turned clockwise
        case Orientation::right_bottom:
            op = TJXOP_TRANSVERSE;
            break;
        case Orientation::left_bottom:
            op = TJXOP_ROT90;
            break;
    }
    tjhandle handle = tjInitTransform();
    tjtransform transform{};
    transform.op = op;
    transform.options = TJXOPT_PERFECT;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjTransform(handle, upright_jpeg.data(), upright_jpeg.size(), 1, &out, &size,
                               &transform, 0);
    std::vector<uint8_t> stored;
    if (rc == 0) stored.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    if (rc != 0) throw std::runtime_error("lossless JPEG transform failed");
    return stored;
}

std::vector<uint8_t> png_of(const Image& image) {
    const uint8_t color_type =
        image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    return make_png({image.width, image.height, color_type, 8, image.pixels, {}, {}});
}

struct PipelineRun {
    std::vector<std::string> log;
    std::vector<uint8_t> crop;
};

PipelineRun run(face::FaceDetector& detector, std::span<const uint8_t> bytes) {
    LogCapture log;
    Result<CropOutcome> result = process_image(bytes, "p.jpg", detector, ProcConfig{});
    PipelineRun r;
    for (const std::string& line : log.lines()) {
        if (line.find(" portrayer::img_proc ") != std::string::npos) r.log.push_back(line);
    }
    if (!result.ok()) {
        r.log.push_back("error " + result.error().message);
    } else if (auto* jpeg = std::get_if<std::vector<uint8_t>>(&*result)) {
        r.crop = std::move(*jpeg);
    }
    return r;
}

// One portrait stored in all eight orientations, as JPEG with an APP1 Exif segment and as PNG with
// an eXIf chunk: each gives the upright original's size line, face, frame and crop.
class OrientedPortrait : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The corpus portrait cut to sides that are multiples of 8, as a JPEG without subsampling.
        Result<Image> photo = decode_image(read_corpus("obama-240p.jpg"));
        if (!photo) throw std::runtime_error(photo.error().message);
        const Image cut = copy_rgba(*photo, {0, 0, photo->width / 8 * 8, photo->height / 8 * 8});
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(cut, 95);
        if (!jpeg) throw std::runtime_error(jpeg.error().message);
        upright_ = new std::vector<uint8_t>(std::move(*jpeg));
    }
    static void TearDownTestSuite() { delete upright_; }
    static std::vector<uint8_t>* upright_;
};
std::vector<uint8_t>* OrientedPortrait::upright_ = nullptr;

TEST_F(OrientedPortrait, EveryOrientationGivesTheUprightFaceAndCrop) {
    face::FaceDetector detector = make_detector();
    const PipelineRun expected = run(detector, *upright_);
    ASSERT_GE(expected.log.size(), 3u);  // size, face, crop and perhaps the frame's warning
    ASSERT_THAT(expected.log[1], testing::HasSubstr("face: ("));
    ASSERT_FALSE(expected.crop.empty());
    const JpegInfo expected_crop = inspect_jpeg(expected.crop);
    const Image upright_pixels = upright_picture(decode_rgb(*upright_), Orientation::top_left);

    for (Orientation o : kAllOrientations) {
        SCOPED_TRACE(testing::Message() << "orientation " << int(o));
        const std::vector<uint8_t> tiff = tiff_block(oriented(uint32_t(o)));

        // JPEG: the library turns the coded blocks without loss, but decoding a turned block
        // rounds a little differently, so a few pixels differ by a level or three.
        const std::vector<uint8_t> stored_jpeg = stored_as(*upright_, o);
        const Image turned = upright_picture(decode_rgb(stored_jpeg), o);
        ASSERT_EQ(turned.pixels.size(), upright_pixels.pixels.size());
        for (size_t i = 0; i < turned.pixels.size(); ++i) {
            ASSERT_LE(std::abs(turned.pixels[i] - upright_pixels.pixels[i]), 3) << "at byte " << i;
        }
        const PipelineRun jpeg = run(detector, with_exif_segment(stored_jpeg, tiff));
        EXPECT_EQ(jpeg.log, expected.log);  // the same size, face and frame
        const JpegInfo jpeg_crop = inspect_jpeg(jpeg.crop);
        EXPECT_EQ(jpeg_crop.width, expected_crop.width);
        EXPECT_EQ(jpeg_crop.height, expected_crop.height);

        // PNG: lossless, so the very same crop.
        const Image stored_pixels = upright_picture(upright_pixels, inverse(o));
        const PipelineRun png =
            run(detector, insert_png_chunk(png_of(stored_pixels), "eXIf", tiff));
        EXPECT_EQ(png.log, expected.log);
        EXPECT_TRUE(png.crop == expected.crop);
    }
}

// A tag that cannot be honoured leaves the picture as it is stored, silently and without error.
TEST_F(OrientedPortrait, UnusableTagsLeaveThePictureAsStored) {
    face::FaceDetector detector = make_detector();
    const PipelineRun expected = run(detector, *upright_);
    const Image pixels = decode_rgb(*upright_);
    std::vector<uint8_t> truncated = tiff_block(oriented(6));
    truncated.resize(14);
    const std::vector<std::vector<uint8_t>> blocks = {
        tiff_block(oriented(0)),
        tiff_block(oriented(9)),
        truncated,
        tiff_block({false, {{0x010F, kShort, 1, 1}}, {}, {{kOrientationTag, kShort, 1, 6}}}),
    };
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const PipelineRun jpeg = run(detector, with_exif_segment(*upright_, blocks[i]));
        EXPECT_EQ(jpeg.log, expected.log);
        EXPECT_TRUE(jpeg.crop == expected.crop);
        const PipelineRun png = run(detector, insert_png_chunk(png_of(pixels), "eXIf", blocks[i]));
        EXPECT_EQ(png.log, expected.log);
        EXPECT_TRUE(png.crop == expected.crop);
    }
}

}  // namespace
}  // namespace portrayer::img_proc
