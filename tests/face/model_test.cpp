/*
 * Checks the reading of the face model: that the built-in bytes equal the model file, that they
 * parse into the expected tiers, branches and stages, and that damaged copies are refused. The
 * structure tests compare single values at the ends of the arrays and sums over whole arrays, so
 * that a shifted or misread block shows up. The damage tests work on copies of the built-in bytes,
 * cut short, overwritten in one field or lengthened, and pass them to `FaceDetector::create`,
 * which must return an error.
 */
#include "face/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>

#include "face/detector.h"
#include "face/model_reader.h"

namespace portrayer::face {
namespace {

// The offsets used in the tests below are tied to a file of exactly this size; the last tier's
// source index, for one, is found at `kModelSize - 4`.
constexpr size_t kModelSize = 1'209'904;

std::vector<uint8_t> model_copy() {
    auto m = builtin_model();
    return {m.begin(), m.end()};
}

// There is no bounds check: the caller must leave at least four bytes after `offset`. `memcpy`
// allows offsets of any alignment.
void put_i32(std::vector<uint8_t>& bytes, size_t offset, int32_t v) {
    std::memcpy(bytes.data() + offset, &v, 4);  // little-endian host
}

TEST(FaceModel, BuiltinModelIsTheModelFile) {
    std::ifstream in(PORTRAYER_FACE_MODEL_PATH, std::ios::binary);
    ASSERT_TRUE(in) << PORTRAYER_FACE_MODEL_PATH;
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    auto builtin = builtin_model();
    ASSERT_EQ(builtin.size(), kModelSize);
    // The form with four iterators compares the lengths too, so a file that merely begins with the
    // built-in bytes fails.
    EXPECT_TRUE(std::equal(builtin.begin(), builtin.end(), file.begin(), file.end()));
}

// The sum is kept in a double because 150 * 256 = 38400 floats are added and the result is checked
// to 1e-6, finer than a float can hold at about -3800.
double table_sum(const LabStage& s) {
    double sum = 0;
    for (float v : s.tables) sum += v;
    return sum;
}
double mlp_sum(const MlpStage& s) {
    double sum = 0;
    for (const auto& l : s.layers) {
        for (float v : l.weights) sum += v;
        for (float v : l.biases) sum += v;
    }
    return sum;
}

TEST(FaceModel, ReadsTheStructureAndCheckValues) {
    auto model = read_model(builtin_model());
    ASSERT_TRUE(model) << model.error().long_form();
    ASSERT_EQ(model->tiers.size(), 3u);
    ASSERT_EQ(model->tiers[0].branches.size(), 3u);
    ASSERT_EQ(model->tiers[1].branches.size(), 1u);
    ASSERT_EQ(model->tiers[2].branches.size(), 1u);
    // Sources are branch indices in the tier before: tier 1 merges the three views, and tier 2
    // follows the single branch of tier 1.
    EXPECT_EQ(model->tiers[1].branches[0].sources, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(model->tiers[2].branches[0].sources, (std::vector<int32_t>{0}));

    struct LabCheck {
        int pos0x, pos0y, pos149x, pos149y;
        float entry0;
        double sum;
    };
    const LabCheck lab_checks[] = {{9, 9, 22, 23, -0.4840165674686432f, -3830.211410535},
                                   {20, 8, 28, 23, -0.4161432981491089f, -3618.331421646},
                                   {11, 8, 7, 24, -0.4025411903858185f, -3686.703109708}};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const auto& br = model->tiers[0].branches[v];
        ASSERT_EQ(br.stages.size(), 1u);
        const auto& lab = std::get<LabStage>(br.stages[0]);
        ASSERT_EQ(lab.feature_count(), 150u);
        ASSERT_EQ(lab.group_thresholds.size(), 15u);
        EXPECT_EQ(lab.positions[0].x, lab_checks[v].pos0x);
        EXPECT_EQ(lab.positions[0].y, lab_checks[v].pos0y);
        EXPECT_EQ(lab.positions[149].x, lab_checks[v].pos149x);
        EXPECT_EQ(lab.positions[149].y, lab_checks[v].pos149y);
        // Exact equality works because the decimal constant, converted to float, gives the stored
        // value again.
        EXPECT_EQ(lab.tables[0], lab_checks[v].entry0);
        EXPECT_NEAR(table_sum(lab), lab_checks[v].sum, 1e-6);
    }
    const auto& lab0 = std::get<LabStage>(model->tiers[0].branches[0].stages[0]);
    EXPECT_EQ(lab0.tables[255], -0.3610581159591675f);
    // The entry for code `c` of feature `f` is at `f * 256 + c`, so this is the last of the 38400
    // entries.
    EXPECT_EQ(lab0.tables[149 * 256 + 255], 0.038189053535461426f);
    EXPECT_EQ(lab0.group_thresholds[0], -3.125f);
    EXPECT_NEAR(lab0.group_thresholds[14], 3.61328, 1e-5);

    ASSERT_EQ(model->tiers[1].branches[0].stages.size(), 2u);
    const auto& a = std::get<MlpStage>(model->tiers[1].branches[0].stages[0]);
    const auto& b = std::get<MlpStage>(model->tiers[1].branches[0].stages[1]);
    const auto& c = std::get<MlpStage>(model->tiers[2].branches[0].stages[0]);
    // The ids count from 1, as the feature pool test shows by reading `pool[id - 1]`.
    EXPECT_EQ(a.feature_ids, (std::vector<int32_t>{1, 42, 44, 51}));
    EXPECT_EQ(b.feature_ids, (std::vector<int32_t>{3, 8, 9, 20, 42, 43, 50, 54}));
    EXPECT_EQ(c.feature_ids.size(), 16u);
    ASSERT_EQ(a.layers.size(), 2u);
    ASSERT_EQ(c.layers.size(), 4u);
    EXPECT_EQ(a.layers[0].weights[0], 0.24637474119663239f);
    EXPECT_EQ(a.layers[0].biases[0], -0.7964306473731995f);
    EXPECT_EQ(a.layers[1].weights[0], 1.8186343908309937f);
    EXPECT_EQ(a.layers[1].biases.front(), 1.3116101026535034f);
    EXPECT_EQ(a.layers[1].biases.back(), 0.22058579325675964f);
    EXPECT_EQ(b.layers[0].weights[0], -0.264662504196167f);
    EXPECT_EQ(b.layers[1].biases[0], -0.8396247029304504f);
    EXPECT_EQ(c.layers[0].weights[0], -0.11090247333049774f);
    EXPECT_EQ(c.layers[3].biases[0], 0.16423015296459198f);
    EXPECT_EQ(c.layers[3].outputs, 4);
    EXPECT_EQ(a.threshold, 0.5f);
    EXPECT_NEAR(mlp_sum(a), -40.713238978, 1e-6);
    EXPECT_NEAR(mlp_sum(b), -85.247469828, 1e-6);
    EXPECT_NEAR(mlp_sum(c), -570.017194384, 1e-6);
}

TEST(FaceModel, FeaturePoolMatchesTheTrainingLayout) {
    const auto& pool = feature_pool();
    auto same = [](FeaturePatch p, FeaturePatch q) {
        return p.x == q.x && p.y == q.y && p.w == q.w && p.h == q.h;
    };
    const std::pair<int, FeaturePatch> checks[] = {
        {1, {0, 0, 16, 16}},   {4, {16, 16, 16, 16}}, {22, {0, 0, 28, 28}},  {28, {0, 0, 40, 40}},
        {29, {0, 0, 16, 32}},  {34, {16, 0, 20, 40}}, {40, {0, 16, 40, 20}}, {44, {16, 16, 16, 24}},
        {48, {16, 0, 24, 36}}, {51, {0, 16, 24, 16}}, {56, {0, 16, 36, 24}}};
    // Id 1 is the pool's entry 0. Patches are x, y, width and height within the window: id 44
    // covers columns 16 to 31 and rows 16 to 39.
    for (const auto& [id, patch] : checks) EXPECT_TRUE(same(pool[id - 1], patch)) << "id " << id;
}

// Every prefix of the model is rejected with an error, never read past.
TEST(FaceModel, TruncatedCopiesAreRejected) {
    auto bytes = model_copy();
    // Every header-ish offset (first 64 bytes and around each branch and stage boundary) plus a
    // stride.
    std::vector<size_t> cuts;
    for (size_t n = 0; n < 64; ++n) cuts.push_back(n);
    // The three branches of tier 0 begin 155,420 bytes apart, at 8, 155,428 and 310,848. Forty
    // consecutive lengths from each boundary cut inside as well as between the 4-byte fields that
    // follow it.
    for (size_t b : {8u, 12u, 155'428u, 155'432u, 310'848u, 466'272u, 466'276u, 476'976u, 518'832u,
                     518'836u}) {
        for (size_t d = 0; d < 40; ++d) cuts.push_back(b + d);
    }
    // The stride is odd, so successive cuts fall on all four remainders modulo 4.
    for (size_t n = 64; n < kModelSize; n += 4099) cuts.push_back(n);
    for (size_t d = 1; d <= 12; ++d) cuts.push_back(kModelSize - d);
    for (size_t n : cuts) {
        // A heap copy of exactly n bytes, so that a read past the end is caught by the sanitizer.
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + long(n));
        auto det = FaceDetector::create(prefix);
        ASSERT_FALSE(det) << "prefix of " << n << " bytes accepted";
    }
    // The uncut bytes must be accepted, which shows that the refusals above come from the cutting.
    auto det = FaceDetector::create(bytes);
    EXPECT_TRUE(det);
}

TEST(FaceModel, CorruptedCopiesAreRejected) {
    struct Case {
        const char* what;
        size_t offset;
        int32_t value;
        const char* message_part;
    };
    // The first fields follow one another in steps of four bytes: tier count at 0, branch count at
    // 4, stage count at 8, kind at 12. The huge LAB feature count 2147483640 is a multiple of 10,
    // so it passes that rule and must be stopped by the length check. An input size of 129 fails
    // because the stage's 4 features give 4 * 32 = 128.
    const Case cases[] = {
        {"tier count 1", 0, 1, "tier count 1"},
        {"tier count huge", 0, 0x7fffffff, "truncated"},
        {"branch count 0", 4, 0, "branch count 0"},
        {"branch count negative", 4, -3, "branch count -3"},
        {"two stages in a view", 8, 2, "stage count 2"},
        {"unknown kind", 12, 7, "stage kind 7"},
        {"MLP kind in tier 0", 12, 1, "stage kind 1"},
        {"LAB feature count not a multiple of 10", 16, 149, "LAB feature count 149"},
        {"LAB feature count huge", 16, 2147483640, "truncated"},
        {"LAB bin count", 20, 511, "LAB bin count 511"},
        {"position out of the window", 24, 32, "LAB feature 0 at (32, 9)"},
        {"negative position", 28, -1, "LAB feature 0 at (9, -1)"},
        {"sources for a view", 155'424, 1, "sources listed"},
        {"LAB kind in tier 1", 466'276, 0, "stage kind 0"},
        {"MLP layer count", 466'280, 2, "MLP layer count 2"},
        {"MLP feature count", 466'284, 0, "MLP feature count 0"},
        {"feature id 0", 466'288, 0, "MLP feature id 0"},
        {"feature id 57", 466'288, 57, "MLP feature id 57"},
        {"input size", 466'308, 129, "MLP input size 129"},
        {"layer size 0", 466'312, 0, "MLP layer size 0"},
        {"layer size huge", 466'312, 0x40000000, "truncated"},
        {"source out of range", kModelSize - 4, 1, "source branch 1"},
        {"source negative", kModelSize - 4, -1, "source branch -1"},
    };
    const auto original = model_copy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting again from the original leaves exactly one damaged field per case.
        auto bytes = original;
        put_i32(bytes, c.offset, c.value);
        auto det = FaceDetector::create(bytes);
        ASSERT_FALSE(det);
        // Matching part of the message proves that the intended check refused the model, not a
        // later one that stumbled over the same damage.
        EXPECT_NE(det.error().long_form().find(c.message_part), std::string::npos)
            << det.error().long_form();
    }
    // Surplus bytes are an error as well: the reader has to use up the input exactly.
    auto longer = original;
    longer.push_back(0);
    auto det = FaceDetector::create(longer);
    ASSERT_FALSE(det);
    EXPECT_NE(det.error().long_form().find("1 bytes left over"), std::string::npos);
}

}  // namespace
}  // namespace portrayer::face
