/*
 * Exercises the picture decoder and the JPEG encoder on small files that are built in memory or
 * read from the corpus. Helpers here assemble inputs and find markers, segments or chunks in their
 * bytes; the tests then cut, damage or reorder those parts and check the exact pixels, header
 * fields or error text. Many tests are tables of cases run through one loop, with a trace naming
 * the case that failed. Checks that guard a later dereference or index use ASSERT, the others
 * EXPECT, so one failure still lets the rest report.
 */
#include "img_proc/codec.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;

// The view ends at the first zero byte of a literal and the terminator is not copied, so this
// suits only text without embedded zeros; "" gives an empty vector.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// ---- format recognition

TEST(DetectFormat, RecognisesByContent) {
    struct Case {
        std::vector<uint8_t> bytes;
        ImageFormat format;
    };
    // The shortest accepted JPEG start is three bytes, while PNG needs its whole eight-byte
    // signature. The unknown cases sit right at those limits: two JPEG bytes, seven PNG bytes, and
    // eight PNG bytes with the last one off by one.
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF}, ImageFormat::jpeg},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, ImageFormat::jpeg},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormat::png},
        {{0xFF, 0xD8}, ImageFormat::unknown},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, ImageFormat::unknown},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}, ImageFormat::unknown},
        {bytes_of("GIF89a"), ImageFormat::unknown},
        {bytes_of("hello, world"), ImageFormat::unknown},
        {{}, ImageFormat::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_format(c.bytes), c.format) << ::testing::PrintToString(c.bytes);
    }
}

TEST(DecodeImage, ContentThatIsNoPictureIsRefused) {
    // Empty input, plain text and the signature of another picture format must all end in the same
    // message, so callers see one error for every kind of unrecognised content.
    for (const auto& bytes :
         {bytes_of(""), bytes_of("not a picture at all"), bytes_of("GIF89a\x01")}) {
        Result<Image> image = decode_image(bytes);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error().message, "The image format could not be determined");
    }
}

// ---- the corpus: the grayscale copy must be exactly the detector's input

TEST(DecodeImage, CorpusGrayCopiesMatchTheReference) {
    const std::vector<CorpusEntry> entries = read_corpus_index();
    // A fixed count keeps the loop from passing on an empty or shortened index.
    ASSERT_EQ(entries.size(), 28u);
    for (const CorpusEntry& e : entries) {
        SCOPED_TRACE(e.file);
        Result<Image> image = decode_image(read_corpus(e.file));
        ASSERT_TRUE(image.ok()) << image.error().message;
        EXPECT_EQ(image->width, e.width);
        EXPECT_EQ(image->height, e.height);
        // A grayscale JPEG must stay at one channel instead of being expanded to RGB; the other
        // corpus files all come out with three.
        EXPECT_EQ(image->channels, e.file == "portrait_gray.jpg" ? 1u : 3u);
        // Rows are packed without padding, so the size is exactly width x height x channels. The
        // product is formed in size_t to avoid 32-bit overflow.
        ASSERT_EQ(image->pixels.size(), size_t{e.width} * e.height * image->channels);
        const std::vector<uint8_t> gray = to_gray(*image);
        ASSERT_EQ(gray.size(), size_t{e.width} * e.height);
        // A hash leaves no tolerance: a single pixel off by one level fails the entry, so any
        // change to decoding or to the luma rule shows here.
        EXPECT_EQ(sha256_hex(gray), e.gray_sha256);
    }
}

// ---- grayscale

TEST(Luma709, FloatRuleTruncates) {
    struct Case {
        uint8_t r, g, b, luma;
    };
    // With the Rec. 709 weights, {100, 150, 200} gives 21.26 + 107.28 + 14.44 = 142.98, and the
    // expected 142 shows that the fraction is cut off, not rounded. The three pure colours check
    // one weight each: 54.2, 182.4 and 18.4.
    const Case cases[] = {
        {0, 0, 0, 0},    {255, 255, 255, 255}, {13, 13, 13, 12},  // float rounding loses a level
        {255, 0, 0, 54}, {0, 255, 0, 182},     {0, 0, 255, 18},  {100, 150, 200, 142},
    };
    for (const Case& c : cases) {
        // The int conversions make the channels print as numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(luma709(c.r, c.g, c.b), c.luma) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    }
}

TEST(ToGray, GrayIsCopiedAndAlphaIgnored) {
    // A one-channel 13 stays 13, while RGB {13, 13, 13} below becomes 12: gray input must bypass
    // the luma formula, or it would lose a level.
    Image gray{2, 1, 1, {13, 200}};
    EXPECT_EQ(to_gray(gray), (std::vector<uint8_t>{13, 200}));

    Image rgb{2, 1, 3, {13, 13, 13, 255, 0, 0}};
    EXPECT_EQ(to_gray(rgb), (std::vector<uint8_t>{12, 54}));

    // The same two colours as above, once with alpha 0 and once with 255, must give the same
    // result; no blending with a background takes place.
    Image rgba{2, 1, 4, {13, 13, 13, 0, 255, 0, 0, 255}};
    EXPECT_EQ(to_gray(rgba), (std::vector<uint8_t>{12, 54}));
}

// The copy is made many pixels at a time: every pixel, wherever it falls in a group or in the
// remainder after the last group, must come out exactly as luma709 gives it on its own.
TEST(ToGray, EveryPixelIsItsOwnLuma) {
    // A fixed seed makes the pixels the same on each run, so a failing pixel index can be
    // reproduced.
    std::mt19937 random(15);
    for (uint32_t channels : {3u, 4u}) {
        // For groups of 16, the widths 15, 16 and 17 fall just short of, fill and just overrun one
        // group. Over the three rows that makes 45, 48 and 51 pixels, which leaves remainders of
        // 13, 0 and 3 if the rows are taken as one run.
        for (uint32_t width : {1u, 15u, 16u, 17u, 47u, 1031u}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels, width " << width);
            Image image{width, 3, channels, std::vector<uint8_t>(size_t{width} * 3 * channels)};
            for (uint8_t& v : image.pixels) v = static_cast<uint8_t>(random());
            // White rounds up to 255.00002, the largest luma there is.
            std::fill_n(image.pixels.begin(), std::min<size_t>(16 * channels, image.pixels.size()),
                        uint8_t{255});
            const std::vector<uint8_t> gray = to_gray(image);
            ASSERT_EQ(gray.size(), size_t{width} * 3);
            for (size_t i = 0; i < gray.size(); ++i) {
                // The i-th gray byte belongs to the pixel starting at i * channels; with four
                // channels p[3] is alpha and is left out of the expected value.
                const uint8_t* p = &image.pixels[i * channels];
                ASSERT_EQ(gray[i], luma709(p[0], p[1], p[2])) << "pixel " << i;
            }
        }
    }
}

// ---- PNG colour types and depths

std::vector<uint8_t> samples16(std::initializer_list<uint16_t> values) {
    // Each sample takes two bytes, copied in the byte order of the machine and not in PNG's
    // big-endian file order.
    std::vector<uint8_t> out(values.size() * 2);
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(DecodePng, EveryColourTypeBecomesGrayOrRgb) {
    struct Case {
        const char* name;
        // The initialisers give width, height, colour type, bit depth, the packed samples, the
        // palette and the palette's alpha values, in that order.
        PngLayout layout;
        uint32_t channels;
        std::vector<uint8_t> pixels;
    };
    // Sixteen-bit samples are divided by 257 and rounded: 385 gives 1.498 and so 1, 386 gives
    // 1.502 and so 2. Narrow samples are read from the high bits down: 0x40 at one bit is 0 then
    // 1, and 0b01000100 at two bits is the indices 1, 0, 1 with two unused bits. Palette indices
    // 2, 0, 1 pick the third, first and second colours, whatever their alpha.
    const Case cases[] = {
        {"gray 8 stays gray, values as stored",
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {13, 200}, {}, {}},
         1,
         {13, 200}},
        {"gray 1-bit scales to 0 and 255",
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0x40}, {}, {}},
         1,
         {0, 255}},
        {"gray + alpha keeps the gray",
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {13, 0, 90, 255}, {}, {}},
         1,
         {13, 90}},
        {"gray 16 rounds to nearest",
         {5, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, samples16({0, 385, 386, 32896, 65535}), {}, {}},
         1,
         {0, 1, 2, 128, 255}},
        {"RGB 8", {1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {10, 20, 30}, {}, {}}, 3, {10, 20, 30}},
        {"RGBA 8 keeps the colour of transparent pixels",
         {2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {250, 10, 20, 0, 1, 2, 3, 128}, {}, {}},
         3,
         {250, 10, 20, 1, 2, 3}},
        {"RGBA 16 rounds and drops alpha",
         {1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, samples16({386, 65535, 32896, 0}), {}, {}},
         3,
         {2, 255, 128}},
        {"palette with transparency expands to its colours",
         {3,
          1,
          SPNG_COLOR_TYPE_INDEXED,
          8,
          {2, 0, 1},
          {{{1, 2, 3}}, {{40, 50, 60}}, {{200, 100, 0}}},
          {0, 0}},
         3,
         {200, 100, 0, 1, 2, 3, 40, 50, 60}},
        {"palette 2-bit",
         {3, 1, SPNG_COLOR_TYPE_INDEXED, 2, {0b01'00'01'00}, {{{9, 8, 7}}, {{1, 1, 1}}}, {}},
         3,
         {1, 1, 1, 9, 8, 7, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Image> image = decode_image(make_png(c.layout));
        ASSERT_TRUE(image.ok()) << image.error().message;
        EXPECT_EQ(image->width, c.layout.width);
        EXPECT_EQ(image->height, c.layout.height);
        EXPECT_EQ(image->channels, c.channels);
        EXPECT_EQ(image->pixels, c.pixels);
    }
}

// ---- hostile and broken input

TEST(DecodeImage, HugeDeclaredSizeIsRefusedBeforeAllocating) {
    // The limit is 16384 x 16384. The claimed 3,600,000,000 pixels also exceed a signed 32-bit
    // integer, so the product must be computed in a wider or unsigned type to be compared and
    // reported correctly.
    const std::string expected =
        "image too large: 60000 x 60000 pixels (the limit is 268435456 pixels)";
    // One pixel of data sits behind the rewritten size, so this file also breaks the rule on data
    // that is too short. The expected text shows that the pixel limit is the error reported.
    const std::vector<uint8_t> png =
        set_png_size(make_png({1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {0}, {}, {}}), 60000, 60000);
    Result<Image> from_png = decode_image(png);
    ASSERT_FALSE(from_png.ok());
    EXPECT_EQ(from_png.error().message, expected);

    const std::vector<uint8_t> jpeg = set_jpeg_size(read_corpus("portrait_200.jpg"), 60000, 60000);
    Result<Image> from_jpeg = decode_image(jpeg);
    ASSERT_FALSE(from_jpeg.ok());
    EXPECT_EQ(from_jpeg.error().message, expected);

    // One row over the limit.
    Result<Image> over = decode_image(set_jpeg_size(read_corpus("portrait_200.jpg"), 16385, 16384));
    // 16385 x 16384 is 268,451,840 pixels, 16,384 more than allowed, which pins the boundary
    // closely.
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message,
              "image too large: 16385 x 16384 pixels (the limit is 268435456 pixels)");
}

// A header claims the picture's size; the data behind it must be able to hold that many pixels.
TEST(DecodeImage, TinyFilesClaimingHugePicturesAreRefusedWithLittleMemory) {
    // 16000 x 16000 is 256,000,000 pixels, below the pixel limit, so these files get past that
    // check and only the rule on the amount of data can refuse them.
    for (const NamedFile& file : tiny_files_claiming_huge_pictures()) {
        SCOPED_TRACE(file.name);
        ASSERT_LT(file.bytes.size(), 1000u);
        // The child hands back a single string, so the outcome is reduced to "decoded" or the
        // error text and the parent judges it from that. Running each file in its own process
        // keeps the memory of earlier decodes out of the figure.
        const ChildRun run = run_in_child([&] {
            Result<Image> image = decode_image(file.bytes);
            return image ? std::string("decoded") : image.error().message;
        });
        ASSERT_TRUE(run.finished);
        // rfind with position 0 tests only whether the text starts with this prefix; the byte
        // count that follows is left open.
        EXPECT_EQ(run.result.rfind("image data too short: 16000 x 16000 pixels need at least ", 0),
                  0u)
            << run.result;
        // Without the rule the decoder takes 733 MiB (PNG) to 1.4 GiB (progressive JPEG).
        if (run.memory_measured) {
            // Even one byte for each claimed pixel would come to about 244 MiB, so staying below
            // 16 MiB shows that no full-size picture was filled in before the refusal.
            EXPECT_LT(run.peak_rise_kib, 16u * 1024) << run.result;
        }
    }
}

// The rule never refuses a real picture: even flat pictures, which compress best, pass it.
TEST(DecodeImage, TheMostCompressiblePicturesStillDecode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t width, height;
    };
    // 2048 x 2048 pixels of 8 bits, or 8192 x 4096 of 1 bit.
    const std::vector<uint8_t> zeros(size_t{2048} * 2048);
    const PngLayout gray8{2048, 2048, SPNG_COLOR_TYPE_GRAYSCALE, 8, zeros, {}, {}};
    // The same buffer fits both layouts: 8192 x 4096 one-bit samples are 33,554,432 / 8 =
    // 4,194,304 bytes, exactly 2048 x 2048.
    const PngLayout gray1{8192, 4096, SPNG_COLOR_TYPE_GRAYSCALE, 1, zeros, {}, {}};
    // The trailing 1 turns interlacing on. The data is then stored in several passes, so the lower
    // bound on its size must hold for that arrangement too.
    const PngLayout interlaced{2048, 2048, SPNG_COLOR_TYPE_GRAYSCALE, 8, zeros, {}, {}, 1};
    const Image flat = flat_image(2048, 2048, {90, 90, 90});
    const Case cases[] = {
        {"PNG, 8-bit gray, zeros", make_png(gray8), 2048, 2048},
        {"PNG, 1-bit gray, zeros", make_png(gray1), 8192, 4096},
        {"PNG, 8-bit gray, zeros, interlaced", make_png(interlaced), 2048, 2048},
        {"JPEG, baseline, flat", make_jpeg(flat, false), 2048, 2048},
        {"JPEG, progressive, flat", make_jpeg(flat, true), 2048, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Image> image = decode_image(c.bytes);
        // The compressed size is part of the failure text because the rule compares it with the
        // pixel count; it shows how far the bound would have to move.
        ASSERT_TRUE(image.ok()) << image.error().message << " (" << c.bytes.size() << " bytes)";
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
    }
}

TEST(DecodePng, EmptyExifChunkIsRefused) {
    const std::vector<uint8_t> png =
        make_png({2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {1, 2, 3, 4, 5, 6}, {}, {}});
    // Both values must give the same error, so the refusal may not depend on where in the file the
    // chunk sits.
    for (bool before_iend : {false, true}) {
        Result<Image> image = decode_image(insert_png_chunk(png, "eXIf", {}, before_iend));
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error().message, "invalid eXIf chunk");
    }
    // A well-formed eXIf chunk is no obstacle.
    const uint8_t tiff_header[] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // These eight bytes are a complete little-endian TIFF header: the order mark, the number 42
    // and the offset 8 of the first directory. Being accepted shows that the refusal above
    // concerns the empty chunk, not eXIf as such.
    EXPECT_TRUE(decode_image(insert_png_chunk(png, "eXIf", tiff_header)).ok());
}

TEST(DecodePng, TruncatedOrCorruptFilesFailWithTheDecodersMessage) {
    const std::vector<uint8_t> png = read_corpus("portrait_palette.png");
    // The cuts follow from PNG's layout: 8 keeps only the signature, and 33 ends just after the
    // header chunk (8 + 25). IEND takes the last 12 bytes, so n - 12 drops it whole, n - 16 also
    // drops the checksum before it, and n - 4 drops only IEND's own checksum.
    const size_t n = png.size();
    // In the header, in the image data, and at the end: the last IDAT's checksum, the IEND chunk.
    for (size_t cut : {size_t{8}, size_t{20}, size_t{33}, size_t{800}, n / 2, n * 9 / 10, n - 16,
                       n - 12, n - 4, n - 1}) {
        SCOPED_TRACE(cut);
        Result<Image> image = decode_image(std::span(png).first(cut));
        ASSERT_FALSE(image.ok());
        // The wording depends on where the data stops, so the test requires only that there is
        // some text to show.
        EXPECT_FALSE(image.error().message.empty());
    }
    std::vector<uint8_t> flipped = png;
    flipped[png.size() / 2] ^= 0x55;  // inside the compressed data: the checksum catches it
    EXPECT_FALSE(decode_image(flipped).ok());
}

// Where each marker segment starts: (offset, marker code), entropy-coded data skipped.
std::vector<std::pair<size_t, int>> jpeg_markers(std::span<const uint8_t> jpeg) {
    // The input must begin with the start marker, which is entered without being read. If the data
    // runs out before an end marker, the last entry is whichever marker was met last, so callers
    // check for 0xD9 themselves.
    std::vector<std::pair<size_t, int>> markers{{0, 0xD8}};
    size_t i = 2;
    while (i + 2 <= jpeg.size()) {
        const int marker = jpeg[i + 1];
        markers.push_back({i, marker});
        // The end marker has no length field. A marker whose length field would lie past the end
        // is still listed, but cannot be stepped over.
        if (marker == 0xD9 || i + 4 > jpeg.size()) break;
        // The stored length counts its own two bytes but not the marker's. A segment at 20 with
        // length 0x0043 therefore leads to 20 + 2 + 67 = 89.
        i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
        if (marker != 0xDA) continue;
        // Scan data runs to the next marker other than a stuffed zero or a restart marker.
        while (i + 1 < jpeg.size() &&
               !(jpeg[i] == 0xFF && jpeg[i + 1] != 0 && (jpeg[i + 1] & 0xF8) != 0xD0)) {
            // The mask maps 0xD0 to 0xD7 onto 0xD0, so restart markers count as scan data. 0xD9
            // and 0xDA both give 0xD8 and end the run, as do other markers.
            ++i;
        }
    }
    return markers;
}

// The pictures cut short, as a half-copied file is: baseline and progressive, from the corpus and
// generated.
struct JpegSample {
    // The name is more than a label: the cut test requires it to contain "progressive" exactly
    // when the file has more than one scan.
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<JpegSample> jpeg_samples() {
    Image gradient{64, 48, 3, {}};
    // The first two channels are smooth ramps that reach 252 and 235. The third wraps modulo 256,
    // for example 40 * 7 = 280 becomes 24, and adds sharp jumps that give the scans more data to
    // cut and damage.
    for (uint32_t i = 0; i < 64 * 48; ++i) {
        gradient.pixels.insert(gradient.pixels.end(),
                               {uint8_t(i % 64 * 4), uint8_t(i / 64 * 5), uint8_t(i * 7)});
    }
    return {{"portrait_200.jpg", read_corpus("portrait_200.jpg")},
            {"portrait_560_progressive.jpg", read_corpus("portrait_560_progressive.jpg")},
            {"generated baseline", make_jpeg(gradient, false)},
            {"generated progressive", make_jpeg(gradient, true)}};
}

TEST(DecodeJpeg, DataCutShortIsAnError) {
    for (const JpegSample& sample : jpeg_samples()) {
        const std::vector<uint8_t>& jpeg = sample.bytes;
        const size_t n = jpeg.size();
        std::vector<size_t> scans;
        for (auto [offset, marker] : jpeg_markers(jpeg)) {
            // Only scan headers are kept; their offsets are the points from which the cuts are
            // measured.
            if (marker == 0xDA) scans.push_back(offset);
        }
        ASSERT_FALSE(scans.empty()) << sample.name;
        // A progressive file spreads the picture over several scans. Checking this against the
        // name makes sure that both kinds really are tested.
        const bool progressive = scans.size() > 1;
        ASSERT_EQ(progressive, sample.name.find("progressive") != std::string::npos);
        struct Cut {
            const char* where;
            size_t at;
        };
        // Each position is the number of bytes kept. The end marker is the last two bytes, so n -
        // 2 keeps all the picture data, n - 1 leaves a lone 0xFF, and n - 3 also loses one byte of
        // data. With a first scan at 600 and n = 8600, the "first eighth" cut falls at 600 + 1000
        // = 1600.
        std::vector<Cut> cuts = {
            {"in the header", 100},
            {"before the first scan", scans.front()},
            {"in the first eighth of the data", scans.front() + (n - scans.front()) / 8},
            {"half way", n / 2},
            {"three quarters", n * 3 / 4},
            {"in the last scan's data", n - 3},
            {"only the end marker missing", n - 2},
            {"half the end marker", n - 1},
        };
        // At these cuts every scan present is complete, so the data itself shows no damage; only
        // the absence of what should follow tells that the picture is unfinished.
        if (progressive) {
            cuts.push_back({"between two scans", scans[scans.size() / 2]});
            cuts.push_back({"before the last scan", scans.back()});
        }
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(sample.name + ", cut " + cut.where);
            Result<Image> image = decode_image(std::span(jpeg).first(cut.at));
            ASSERT_FALSE(image.ok());
            // libjpeg reports this text as a mere warning and carries on with an end marker of its
            // own. The decoder has to turn it into an error, or a half-gray picture would pass as
            // a success.
            EXPECT_EQ(image.error().message, "Premature end of JPEG file");
        }
        // The uncut file must decode, which ties the failures above to the cuts and not to the
        // sample.
        Result<Image> whole = decode_image(jpeg);
        ASSERT_TRUE(whole.ok()) << sample.name << ": " << whole.error().message;
    }
}

TEST(DecodeJpeg, DamagedButCompleteDataIsAccepted) {
    for (const JpegSample& sample : jpeg_samples()) {
        const std::vector<uint8_t>& jpeg = sample.bytes;
        const std::vector<std::pair<size_t, int>> markers = jpeg_markers(jpeg);
        const auto first_scan =
            std::find_if(markers.begin(), markers.end(), [](auto m) { return m.second == 0xDA; });
        ASSERT_NE(first_scan, markers.end());
        // The first scan's data: after its header, up to the next marker.
        const size_t scan_data =
            first_scan->first + 2 +
            (size_t{jpeg[first_scan->first + 2]} << 8 | jpeg[first_scan->first + 3]);
        // jpeg_markers steps over restart markers, so the next entry is the true end of this
        // scan's data even when restarts occur inside it.
        const size_t scan_data_end = std::next(first_scan)->first;
        const size_t end_marker = markers.back().first;
        ASSERT_EQ(markers.back().second, 0xD9);
        // The end marker must be the last two bytes, so that bytes inserted at its offset fall
        // inside the stream and bytes appended to the file fall after it.
        ASSERT_EQ(end_marker, jpeg.size() - 2);

        struct Damage {
            const char* what;
            std::vector<uint8_t> bytes;
        };
        std::vector<Damage> damages;
        std::vector<uint8_t> stray = jpeg;  // more than the decoder reads ahead
        // 0x5A is not 0xFF, so none of the 40 bytes can be taken for a marker; the decoder has to
        // skip them all to reach the end marker.
        stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(end_marker), 40, uint8_t{0x5A});
        damages.push_back({"stray bytes before a marker", std::move(stray)});
        // A run of scan data overwritten with a stray restart marker and zeros: the scan ends
        // there (the rest of it is grey) and the remaining data is skipped up to the next marker.
        std::vector<uint8_t> corrupt = jpeg;
        // The damage is 12 bytes written from the middle of the scan. With the minimum of 41 bytes
        // the middle is at 20, which leaves 21, so the next marker is never overwritten.
        ASSERT_GT(scan_data_end - scan_data, 40u);
        auto run = corrupt.begin() + static_cast<std::ptrdiff_t>((scan_data + scan_data_end) / 2);
        // copy_n returns the position after the two marker bytes, and the zeros continue from
        // there.
        run = std::copy_n(std::begin({uint8_t{0xFF}, uint8_t{0xD5}}), 2, run);
        std::fill_n(run, 10, uint8_t{0x00});
        damages.push_back({"a corrupt run", std::move(corrupt)});
        std::vector<uint8_t> trailing = jpeg;  // bytes after the end marker are not read
        trailing.insert(trailing.end(), 100, uint8_t{0xAB});
        damages.push_back({"data after the end marker", std::move(trailing)});

        // The undamaged picture is the reference. Stray and trailing bytes must leave every pixel
        // unchanged, while the corrupt run may alter pixels and is held only to the size.
        const Result<Image> whole = decode_image(jpeg);
        ASSERT_TRUE(whole.ok());
        for (const Damage& damage : damages) {
            SCOPED_TRACE(sample.name + ", " + damage.what);
            Result<Image> image = decode_image(damage.bytes);
            ASSERT_TRUE(image.ok()) << image.error().message;
            EXPECT_EQ(image->width, whole->width);
            EXPECT_EQ(image->height, whole->height);
            if (std::string_view(damage.what) != "a corrupt run") {
                EXPECT_EQ(image->pixels, whole->pixels);
            }
            // Data after the end marker draws no warning because it is not read, so only the other
            // two damages can be confirmed in this way. Empty pixels are how decode_rgb shows
            // failure.
            if (std::string_view(damage.what) != "data after the end marker") {
                // TurboJPEG fails on any warning: the library did see the damage.
                EXPECT_TRUE(decode_rgb(damage.bytes).pixels.empty());
            }
        }
    }
}

TEST(DecodeJpeg, FatalErrorAfterAWarningIsAnError) {
    // Truncated scan data (a warning), then a marker segment with an impossible length (fatal).
    std::vector<uint8_t> jpeg = read_corpus("portrait_200.jpg");
    // Half the file ends within the scan data, so the decoder has already met a tolerable problem
    // when it reaches the segment appended next.
    jpeg.resize(jpeg.size() / 2);
    // The marker opens a Huffman table segment. Its length of 4 leaves two bytes after the length
    // field, fewer than the 17 that a table needs before its symbols.
    jpeg.insert(jpeg.end(), {0xFF, 0xC4, 0x00, 0x04, 0x20, 0x00});
    Result<Image> image = decode_image(jpeg);
    ASSERT_FALSE(image.ok());
    // The fatal error's own text must come through, not that of the earlier warning, and the
    // tolerance for damaged data must not extend to it.
    EXPECT_EQ(image.error().message, "Bogus marker length");
}

TEST(DecodeJpeg, CmykIsConvertedToRgb) {
    // Inverted (Adobe) CMYK as libjpeg hands it over: 255 is no ink.
    struct Case {
        std::vector<uint8_t> cmyk;
        std::vector<uint8_t> rgb;
    };
    // Each channel is ink times black divided by 255. For {255, 128, 255, 128} red is 255 * 128 /
    // 255 = 128 and green is 128 * 128 / 255 = 64.25, so 64; a black value of 0 makes everything
    // 0.
    const Case cases[] = {
        {{255, 255, 255, 255}, {255, 255, 255}},
        {{0, 255, 255, 255}, {0, 255, 255}},
        {{255, 255, 255, 0}, {0, 0, 0}},
        {{255, 128, 255, 128}, {128, 64, 128}},
    };
    tjhandle compressor = tjInitCompress();
    for (const Case& c : cases) {
        const Image flat = flat_image(16, 16, c.cmyk);
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        // With a null buffer the library allocates the output itself, and a pitch of 0 means
        // packed rows. Quality 100 without chroma subsampling keeps the coding loss small enough
        // for the tolerance below.
        ASSERT_EQ(tjCompress2(compressor, flat.pixels.data(), 16, 0, 16, TJPF_CMYK, &buffer, &size,
                              TJSAMP_444, 100, 0),
                  0);
        // The bytes are copied out first, since the library's buffer must be released with tjFree
        // and is gone afterwards.
        const std::vector<uint8_t> jpeg(buffer, buffer + size);
        tjFree(buffer);
        Result<Image> image = decode_image(jpeg);
        ASSERT_TRUE(image.ok()) << image.error().message;
        ASSERT_EQ(image->channels, 3u);
        for (int ch = 0; ch < 3; ++ch) {
            // The picture is one flat colour, so its first pixel stands for all; the margin of 3
            // absorbs the loss from JPEG coding.
            EXPECT_NEAR(image->pixels[ch], c.rgb[ch], 3) << "channel " << ch;
        }
    }
    tjDestroy(compressor);
}

// ---- JPEG encoding

TEST(EncodeJpeg, BaselineJfifThreeComponentsAt444) {
    // Neither 33 nor 17 is a multiple of 8, so the last blocks are only partly covered, and the
    // header must still give the true size. Alpha 0 would show up as a changed colour if the
    // encoder blended.
    const Image rgba = flat_image(33, 17, {200, 100, 50, 0});
    Result<std::vector<uint8_t>> jpeg = encode_jpeg(rgba, 94);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().message;
    const JpegInfo info = inspect_jpeg(*jpeg);
    EXPECT_TRUE(info.jfif);
    EXPECT_EQ(info.frame_marker, 0xC0);  // baseline sequential
    EXPECT_EQ(info.width, 33);
    EXPECT_EQ(info.height, 17);
    ASSERT_EQ(info.components.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.components[i].id, i + 1);
        // Sampling factors of 1 x 1 in all three components mean that chroma is stored at full
        // resolution.
        EXPECT_EQ(info.components[i].h_sampling, 1);
        EXPECT_EQ(info.components[i].v_sampling, 1);
        // Brightness uses table 0 and the two colour components share table 1.
        EXPECT_EQ(info.components[i].quant_table, i == 0 ? 0 : 1);
    }
    // Alpha does not reach the file: the colour comes back, transparent or not.
    const Image back = decode_rgb(*jpeg);
    ASSERT_EQ(back.pixels.size(), size_t{33} * 17 * 3);
    EXPECT_NEAR(back.pixels[0], 200, 2);
    EXPECT_NEAR(back.pixels[1], 100, 2);
    EXPECT_NEAR(back.pixels[2], 50, 2);
}

TEST(EncodeJpeg, QuantisationTablesFollowTheQualityRule) {
    struct Case {
        int quality;
        int table_quality;
    };
    // Values outside 1 to 100 are clamped, not refused: 0 is coded like 1, and 255 like 100.
    const Case cases[] = {{0, 1},   {1, 1},   {25, 25},   {50, 50},
                          {75, 75}, {94, 94}, {100, 100}, {255, 100}};
    // The tables depend on the quality alone, so a single small block of any colour will do.
    const Image rgb = flat_image(8, 8, {1, 2, 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(rgb, c.quality);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error().message;
        const JpegInfo info = inspect_jpeg(*jpeg);
        ASSERT_EQ(info.quant_tables.size(), 2u);
        EXPECT_EQ(info.quant_tables[0], scaled_annex_k_table(false, c.table_quality));
        EXPECT_EQ(info.quant_tables[1], scaled_annex_k_table(true, c.table_quality));
    }
}

TEST(EncodeJpeg, SizesBeyondTheFormatFailWithTheLibrarysMessage) {
    // Both widths exceed JPEG's 16-bit size fields. Stored unchecked, 65536 would wrap to 0 and
    // 70000 to 4464, so they must be refused. One row keeps the buffers at 262,144 and 280,000
    // bytes.
    for (uint32_t width : {65536u, 70000u}) {
        const Image wide{width, 1, 4, std::vector<uint8_t>(size_t{width} * 4)};
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(wide, 94);
        ASSERT_FALSE(jpeg.ok());
        EXPECT_EQ(jpeg.error().message, "Maximum supported image dimension is 65500 pixels");
    }
    const Image tall{1, 65536, 4, std::vector<uint8_t>(size_t{65536} * 4)};
    EXPECT_FALSE(encode_jpeg(tall, 94).ok());

    // A zero in either dimension, or in both, must produce an error with some text; the wording is
    // left open.
    for (const Image& empty : {Image{0, 0, 4, {}}, Image{0, 5, 4, {}}, Image{5, 0, 4, {}}}) {
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(empty, 94);
        ASSERT_FALSE(jpeg.ok());
        EXPECT_FALSE(jpeg.error().message.empty());
    }
}

// ---- resolution and colour profile

TEST(EncodeJpeg, DpiIsTheJfifDensityAndAbsentKeepsTheDefaultHeader) {
    const Image rgb = flat_image(8, 8, {1, 2, 3});
    const JpegInfo plain = inspect_jpeg(*encode_jpeg(rgb, 94));
    EXPECT_EQ(plain.density_unit, 0);  // aspect ratio only, 1:1
    EXPECT_EQ(plain.x_density, 1);
    EXPECT_EQ(plain.y_density, 1);
    JpegSettings settings;
    settings.dpi = 300;
    const JpegInfo print = inspect_jpeg(*encode_jpeg(rgb, settings));
    // Unit 1 means dots per inch. The resolution is then written unchanged to both axes.
    EXPECT_EQ(print.density_unit, 1);
    EXPECT_EQ(print.x_density, 300);
    EXPECT_EQ(print.y_density, 300);
}

// A profile of `size` bytes whose header gives `declared` as its length and the signature, with
// varied content after it.
std::vector<uint8_t> icc_fixture(size_t size, uint32_t declared = 0) {
    std::vector<uint8_t> icc(size);
    // Seeding with the size makes equal sizes give equal bytes, so a profile can be rebuilt, while
    // different sizes differ in content.
    std::mt19937 random(static_cast<uint32_t>(size));
    for (uint8_t& b : icc) b = static_cast<uint8_t>(random());
    // Zero stands for the true size. Any other value makes the header disagree with the data, as a
    // profile cut short would.
    declared = declared != 0 ? declared : static_cast<uint32_t>(size);
    // The length is stored with its high byte first: 600 becomes 00 00 02 58.
    for (int i = 0; i < 4; ++i) icc[i] = static_cast<uint8_t>(declared >> (24 - 8 * i));
    // The signature occupies bytes 36 to 39, so size must be at least 40.
    std::memcpy(&icc[36], "acsp", 4);
    return icc;
}

std::vector<uint8_t> jpeg_with_profile(std::span<const uint8_t> icc) {
    JpegSettings settings;
    settings.icc_profile = icc;
    Result<std::vector<uint8_t>> jpeg = encode_jpeg(flat_image(16, 8, {10, 200, 30}), settings);
    // This helper returns a value, and ASSERT macros work only in functions returning void; an
    // exception ends the calling test instead.
    if (!jpeg.ok()) throw std::runtime_error(jpeg.error().message);
    return *jpeg;
}

// The file with its icc_segments[a] and [b] (a < b) swapped, or [a] removed when b is -1.
std::vector<uint8_t> move_segments(const std::vector<uint8_t>& jpeg, size_t a, int b) {
    const JpegInfo info = inspect_jpeg(jpeg);
    const auto first = info.icc_segments.at(a);
    auto bytes_of = [&](JpegInfo::Segment s) {
        return std::vector<uint8_t>(jpeg.begin() + s.offset, jpeg.begin() + s.offset + s.size);
    };
    // The swap writes the start, segment b, whatever lies between, segment a and the tail. With a
    // = 0 and b = 2 of three segments, the file order becomes 3, 2, 1 while each keeps its own
    // sequence number.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + first.offset);
    if (b >= 0) {
        const auto second = info.icc_segments.at(b);
        const auto second_bytes = bytes_of(second);
        out.insert(out.end(), second_bytes.begin(), second_bytes.end());
        out.insert(out.end(), jpeg.begin() + first.offset + first.size,
                   jpeg.begin() + second.offset);
        const auto first_bytes = bytes_of(first);
        out.insert(out.end(), first_bytes.begin(), first_bytes.end());
        out.insert(out.end(), jpeg.begin() + second.offset + second.size, jpeg.end());
    } else {
        out.insert(out.end(), jpeg.begin() + first.offset + first.size, jpeg.end());
    }
    return out;
}

std::vector<uint8_t> png_with_profile(std::vector<uint8_t> icc) {
    PngLayout layout{4, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, std::vector<uint8_t>(24, 77), {}, {}};
    layout.icc_profile = std::move(icc);
    return make_png(layout);
}

// The bytes of a PNG's chunk of `type` (length, type, data, CRC), found by its type.
struct ChunkSpan {
    // Both values cover the whole chunk, so its data starts at offset + 8 and its checksum takes
    // the last four bytes.
    size_t offset;
    size_t size;
};
ChunkSpan find_png_chunk(const std::vector<uint8_t>& png, const char type[4]) {
    // The walk starts after the eight-byte signature and needs at least 12 bytes, the size of a
    // chunk without data.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        // The big-endian length counts the data alone; the 12 added below are the length field,
        // the type and the checksum.
        const size_t length = size_t{png[pos]} << 24 | size_t{png[pos + 1]} << 16 |
                              size_t{png[pos + 2]} << 8 | png[pos + 3];
        if (std::memcmp(&png[pos + 4], type, 4) == 0) return {pos, 12 + length};
        pos += 12 + length;
    }
    throw std::runtime_error("no such chunk");
}

TEST(ColourProfile, KeptWholeFromJpegSegmentsInTheirSequenceAndFromPngIccp) {
    const std::vector<uint8_t> small = icc_fixture(524);
    const std::vector<uint8_t> large = icc_fixture(150000);  // three APP2 segments
    const std::vector<uint8_t> large_jpeg = jpeg_with_profile(large);
    ASSERT_EQ(inspect_jpeg(jpeg_with_profile(small)).icc_segments.size(), 1u);
    // One APP2 segment holds at most 65519 profile bytes: 65535 less 2 for the length and 14 for
    // the identifier and numbering. So 150000 bytes need three, which gives the reordering case
    // something to reorder.
    ASSERT_EQ(inspect_jpeg(large_jpeg).icc_segments.size(), 3u);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        // This refers to small or large instead of copying them; both outlive the table.
        const std::vector<uint8_t>& icc;
    } cases[] = {
        {"one segment", jpeg_with_profile(small), small},
        {"three segments", large_jpeg, large},
        {"segments out of file order", move_segments(large_jpeg, 0, 2), large},
        {"png iCCP", png_with_profile(small), small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // The profile starts with leftovers in all its fields, so the checks below fail if
        // decoding merely adds to it or leaves a field untouched.
        ColourProfile profile{{1, 2, 3}, "from an earlier picture", {4, 5}};
        ASSERT_TRUE(decode_image(c.file, image, profile).ok());
        EXPECT_EQ(profile.icc, c.icc);
        EXPECT_EQ(profile.left_out, "");
        EXPECT_TRUE(profile.cmyk.empty());
        // The overload without a profile must give the same pixels: reading the profile does not
        // convert the colours.
        EXPECT_EQ(image.pixels, decode_image(c.file)->pixels);
    }
    // And none where the file has none.
    Image image;
    // A file without a profile must clear old values as well, and an empty left_out tells "none
    // present" apart from "present but dropped".
    ColourProfile profile{{1, 2, 3}, "from an earlier picture", {4, 5}};
    ASSERT_TRUE(decode_image(*encode_jpeg(flat_image(8, 8, {1, 2, 3}), 94), image, profile).ok());
    EXPECT_TRUE(profile.icc.empty());
    EXPECT_EQ(profile.left_out, "");
}

TEST(ColourProfile, DamagedProfileIsLeftOutAndThePictureDecodes) {
    const std::vector<uint8_t> large_jpeg = jpeg_with_profile(icc_fixture(150000));
    std::vector<uint8_t> no_signature = icc_fixture(600);
    // Byte 36 is the first letter of the signature; the length field stays correct, so only the
    // signature check can object.
    no_signature[36] = 'X';
    std::vector<uint8_t> bad_crc = png_with_profile(icc_fixture(600));
    const ChunkSpan iccp = find_png_chunk(bad_crc, "iCCP");
    // The chunk's last byte belongs to its checksum, so the profile data stays intact and only the
    // CRC comparison fails.
    bad_crc[iccp.offset + iccp.size - 1] ^= 0x55;
    // Compressed data that does not inflate, under a correct CRC.
    std::vector<uint8_t> bad_deflate = png_with_profile(icc_fixture(600));
    const ChunkSpan chunk = find_png_chunk(bad_deflate, "iCCP");
    // The data is copied out without length, type and checksum before the chunk is erased, since
    // the offsets no longer hold after that.
    std::vector<uint8_t> data(bad_deflate.begin() + chunk.offset + 8,
                              bad_deflate.begin() + chunk.offset + chunk.size - 4);
    // The first 20 bytes are kept so that the chunk still opens normally; what follows is
    // overwritten so that decompression fails.
    std::fill(data.begin() + 20, data.end(), 0xFF);
    bad_deflate.erase(bad_deflate.begin() + chunk.offset,
                      bad_deflate.begin() + chunk.offset + chunk.size);
    bad_deflate = insert_png_chunk(bad_deflate, "iCCP", data);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string reason;
    } cases[] = {
        {"a segment missing", move_segments(large_jpeg, 1, -1),
         "its APP2 segments are incomplete or out of sequence"},
        {"cut in one segment", jpeg_with_profile(icc_fixture(600, 1000)),
         "its header gives 1000 bytes, the file holds 600"},
        {"no signature", jpeg_with_profile(no_signature), "its header lacks the profile signature"},
        {"too short", jpeg_with_profile(std::vector<uint8_t>(100, 0)),
         "it is shorter (100 bytes) than a profile header"},
        {"png cut", png_with_profile(icc_fixture(600, 3888)),
         "its header gives 3888 bytes, the file holds 600"},
        {"png CRC", bad_crc, "its iCCP chunk is damaged"},
        {"png deflate", bad_deflate, "its iCCP chunk is damaged"},
    };
    // A bad profile must not cost the user the picture: decoding succeeds, the profile comes back
    // empty, and left_out carries the exact reason. The 100-byte case also lacks a signature and a
    // matching length, so its message shows that shortness is reported first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        ColourProfile profile;
        Status decoded = decode_image(c.file, image, profile);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_TRUE(profile.icc.empty());
        EXPECT_EQ(profile.left_out, c.reason);
        EXPECT_EQ(image.width, decode_image(c.file)->width);
    }
}

}  // namespace
}  // namespace portrayer::img_proc
