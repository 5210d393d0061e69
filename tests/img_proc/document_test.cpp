// Crops made for a document: the rules merged from the file, the frame from the measured head,
// and the fallback to the face box where no head was measured.
#include <gtest/gtest.h>

#include <cmath>

#include "img_proc/document.h"
#include "img_proc/pipeline.h"
#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;

TEST(DocumentRules, TheDocumentsWithTheFilesDpiAndBandsOverThem) {
    ProcConfig plain;
    ProcConfig eu;
    eu.document = "eu-passport";
    ProcConfig us_600 = eu;
    us_600.document = "us-passport";
    us_600.dpi = 600;
    us_600.head_height_mm = Band{26, 34};
    ProcConfig bands;
    bands.head_height_mm = Band{30, 34};
    bands.crown_margin_mm = Band{2, 4};
    bands.output_width = 600;
    bands.output_height = 750;
    bands.dpi = 300;
    ProcConfig eyes_alone;
    eyes_alone.eye_height_mm = Band{20, 30};
    eyes_alone.output_width = 600;
    eyes_alone.dpi = 300;

    EXPECT_EQ(document_rules(plain), std::nullopt);
    EXPECT_EQ(document_rules(eyes_alone), std::nullopt);  // no head band: the file refuses it
    EXPECT_EQ(document_rules(eu), find_document("eu-passport"));
    EXPECT_EQ(document_rules(us_600),
              (DocumentRules{"us-passport", 50.8, 50.8, 600, {26, 34}, Band{28, 35}, {}}));
    EXPECT_EQ(document_rules(bands),
              (DocumentRules{"custom", 50.8, 63.5, 300, {30, 34}, {}, Band{2, 4}}));
    EXPECT_EQ(print_size(*find_document("china-visa")), (OutputSize{390, 567}));
    EXPECT_EQ(print_size(*document_rules(us_600)), (OutputSize{1200, 1200}));
}

// The head measured on the crop as written (detector, points and head networks run again on the
// crop's own pixels) lies in the document's band, and the eye line or the crown margin in theirs;
// measured where the source's head was, mapped into the crop, each within a pixel of its middle.
TEST(DocumentCrops, TheHeadAtTheDocumentsSizeAndTheEyesOrCrownInTheirBand) {
    face::FaceDetector detector = make_detector();
    HeadNetworks networks;
    // Photographs whose frames fit: the head far enough from every edge.
    const char* const photos[] = {"biden.jpg", "obama_and_biden.jpg", "group_selfie.jpg"};
    int framed = 0;
    for (const DocumentRules& rules : known_documents()) {
        for (const bool level : {false, true}) {
            ProcConfig config;
            config.document = rules.name;
            config.level_eyes = level;
            const OutputSize size = print_size(rules);
            config.output_width = static_cast<uint16_t>(size.width);
            config.output_height = static_cast<uint16_t>(size.height);
            const double px_per_mm = rules.dpi / 25.4;
            for (const char* photo : photos) {
                SCOPED_TRACE(rules.name + " " + photo + (level ? " levelled" : ""));
                PipelineBuffers buffers;
                PictureReview review;
                Result<CropOutcome> out = process_image(read_corpus(photo), photo, detector,
                                                        config, buffers, &review, &networks);
                ASSERT_TRUE(out.ok());
                const auto& jpeg = std::get<std::vector<uint8_t>>(*out);
                const JpegInfo info = inspect_jpeg(jpeg);
                EXPECT_EQ(info.width, static_cast<int>(size.width));
                EXPECT_EQ(info.height, static_cast<int>(size.height));
                EXPECT_EQ(info.x_density, static_cast<int>(rules.dpi));
                ASSERT_TRUE(review.head && review.head->crown_y && review.frame);
                if (review.not_fit) continue;
                ++framed;
                if (!level) {
                    // The source's head in the crop's pixels, by the frame (rounded as logged).
                    const double scale = size.height / static_cast<double>(review.frame->h);
                    const double head_px =
                        (*review.head->chin_y - *review.head->crown_y) * scale;
                    EXPECT_NEAR(head_px, rules.head_height_mm.middle() * px_per_mm, 1.0);
                }
                // Measured again on the crop itself.
                PictureReview again;
                Result<CropOutcome> remeasured =
                    process_image(jpeg, photo, detector, ProcConfig{}, buffers, &again, &networks);
                ASSERT_TRUE(remeasured.ok());
                ASSERT_TRUE(again.head && again.head->crown_y && again.head->chin_y);
                const double head_mm = (*again.head->chin_y - *again.head->crown_y) / px_per_mm;
                EXPECT_GE(head_mm, rules.head_height_mm.min);
                EXPECT_LE(head_mm, rules.head_height_mm.max);
                if (rules.crown_margin_mm) {
                    const double crown_mm = (*again.head->crown_y + 0.5) / px_per_mm;
                    EXPECT_GE(crown_mm, rules.crown_margin_mm->min);
                    EXPECT_LE(crown_mm, rules.crown_margin_mm->max);
                }
                if (rules.eye_height_mm) {
                    const std::optional<geometry::HeadPoints> p = head_points(*again.head);
                    ASSERT_TRUE(p);
                    const double eye_mm = (size.height - p->eye_y) / px_per_mm;
                    EXPECT_GE(eye_mm, rules.eye_height_mm->min);
                    EXPECT_LE(eye_mm, rules.eye_height_mm->max);
                }
            }
        }
    }
    EXPECT_GE(framed, 24);
}

// A head not measured (no networks, or a crown cut by the picture's top) gives the crop of the
// face box at the document's size: the same bytes as that output size without a document.
TEST(DocumentCrops, WithoutAHeadTheFaceBoxFramesTheDocumentsSize) {
    ProcConfig document;
    document.document = "canada-passport";
    document.output_width = 591;
    document.output_height = 827;
    ProcConfig sized;
    sized.output_width = 591;
    sized.output_height = 827;
    sized.dpi = 300;
    HeadMeasure cut;
    cut.crown_cut = true;
    cut.chin_y = 400;
    cut.mesh.assign(mesh_point_count, MeshPoint{});
    cut.presence = 1;
    for (const CorpusEntry& e : read_corpus_index()) {
        if (e.file != "biden.jpg" && e.file != "portrait_330.jpg") continue;
        const char* photo = e.file.c_str();
        SCOPED_TRACE(photo);
        Result<Image> picture = decode_image(read_corpus(photo));
        ASSERT_TRUE(picture.ok());
        std::vector<face::Face> faces;
        for (const ExpectedFace& f : e.faces) faces.push_back(face::Face{f.x, f.y, f.w, f.h, 1.0});
        ASSERT_FALSE(faces.empty());
        PipelineBuffers buffers;
        const auto bytes = [&](const ProcConfig& c, const HeadMeasure* head) {
            Result<CropOutcome> out = crop_portrait(*picture, faces, photo, c,
                                                    Orientation::top_left, {}, std::nullopt,
                                                    buffers, nullptr, head);
            EXPECT_TRUE(out.ok());
            return std::get<std::vector<uint8_t>>(*out);
        };
        const std::vector<uint8_t> expected = bytes(sized, nullptr);
        EXPECT_EQ(bytes(document, nullptr), expected);
        EXPECT_EQ(bytes(document, &cut), expected);
        HeadMeasure faint = cut;
        faint.crown_cut = false;
        faint.crown_y = 100;
        faint.presence = 0.2;
        EXPECT_EQ(bytes(document, &faint), expected);
    }
}

}  // namespace
}  // namespace portrayer::img_proc
