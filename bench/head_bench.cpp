// Head benchmark: for each test photograph with a face, the median single-thread time of the face
// mesh (its two passes), of the person segmenter on the region about the head, and of the whole
// head measure (both networks and the measure, as the review runs it), against the detector's
// time on the same picture; and the process's peak memory at the end.
//   head_bench [--runs N] [PICTURE...]
// PICTUREs are corpus file names (default: every photograph of expected_landmarks.json).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/landmarks/expected_landmarks.h"
#include "bench_support.h"
#include "face/detector.h"
#include "face/model.h"
#include "img_proc/codec.h"
#include "img_proc/head.h"
#include "img_proc/pipeline.h"
#include "nn/face_mesh.h"
#include "nn/network.h"

namespace {

using namespace portrayer;

using bench::median_ms;

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. The empty case arises when no picture was measured,
// and yields 0 instead of an index past the end.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<bench::CorpusRun> corpus =
        bench::corpus_run(argc, argv, 9, PORTRAYER_TESTDATA_DIR);
    // corpus_run has already printed the reason.
    if (!corpus) return 1;
    const int runs = corpus->runs;
    const std::string& dir = corpus->dir;
    const auto& expected = corpus->faces;
    // Opens the status file afresh on each call, so two calls can be subtracted to see what was
    // added between them.
    auto resident_mb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // Skips the six characters of the label; atof passes over the blanks and stops at the
            // unit. The kernel reports kB, so a line with 20480 kB gives 20.0.
            if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        }
        return 0.0;
    };
    auto detector = face::FaceDetector::create(face::builtin_model());
    // Taken after the detector is made and before the networks are loaded, so the difference
    // printed below leaves the detector's model out.
    const double before_networks = resident_mb();
    auto mesh_net = nn::Network::load(nn::face_mesh_model());
    auto segmenter = nn::Network::load(nn::segmenter_model());
    if (!detector || !mesh_net || !segmenter) return 1;
    detector->set_min_face_size(20);
    detector->set_score_thresh(2.0);
    detector->set_image_pyramid_scale_factor(0.8f);
    detector->set_window_step(4, 4);
    // Separate from mesh_net and segmenter above: find_head works with this object, which lives
    // across all pictures so that what it holds carries over.
    img_proc::HeadNetworks networks;
    {
        // What a worker's two networks hold once they have run: weights and activation buffers.
        std::vector<float> input(nn::kSegmenterInputSize, 0.5F), mesh_input(nn::kMeshInputSize, 0.5F);
        (void)segmenter->run(input);
        (void)mesh_net->run(mesh_input);
        std::printf("the two networks, loaded and run once: %.1f MB resident\n",
                    resident_mb() - before_networks);
    }

    std::printf("%-30s %11s %9s %9s %9s %9s\n", "picture", "size", "detect", "mesh ms",
                "mask ms", "head ms");
    std::vector<double> ratios, heads;
    // Allocated once here, outside the timed steps.
    std::vector<float> mask_input(nn::kSegmenterInputSize);
    for (const auto& e : expected) {
        if (!corpus->wanted(e.file)) continue;
        std::ifstream in(dir + "/" + e.file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        auto image = img_proc::decode_image(bytes);
        // A picture that does not decode gets no row and no part in the medians.
        if (!image) continue;
        const std::vector<uint8_t> gray = img_proc::to_gray(*image);
        // A third of the runs, but at least one, as median_ms indexes its middle element: 9 runs
        // give 3 here, 2 runs give 1.
        const double detect = median_ms(std::max(1, runs / 3), [&] {
            (void)detector->detect(gray.data(), image->width, image->height);
        });
        // Borrows the pixels of `image`, with rows packed without padding, so `image` must outlive
        // the view.
        const nn::PictureView view{image->width, image->height, image->channels,
                                   std::size_t{image->width} * image->channels,
                                   image->pixels.data()};
        const nn::FaceBox box{double(e.box.x), double(e.box.y), double(e.box.width),
                              double(e.box.height)};
        // The box and points come from the expected landmarks, so neither the mesh nor the head
        // time includes finding them.
        const nn::Point2 left{e.points[0].x, e.points[0].y}, right{e.points[1].x, e.points[1].y};
        const double mesh = median_ms(
            runs, [&] { (void)nn::run_face_mesh(*mesh_net, view, box, left, right); });
        // A square three box widths wide, starting one width left of the box and one height above
        // it. A box at (100, 200) of 80 x 80 gives (20, 120) and 240 x 240. Near the picture's
        // edge the start turns negative: x 50 with width 80 gives -30.
        const nn::PixelRect region{e.box.x - e.box.width, e.box.y - e.box.height,
                                   3 * e.box.width, 3 * e.box.width};
        const double mask = median_ms(runs, [&] {
            (void)nn::crop_for_segmenter(view, region, mask_input);
            (void)segmenter->run(mask_input);
        });
        const img_proc::Box face{e.box.x, e.box.y, e.box.width, e.box.height};
        const double head = median_ms(runs, [&] {
            (void)img_proc::find_head(networks, *image, face, {left.x, left.y},
                                      {right.x, right.y});
        });
        std::printf("%-30s %5ux%-5u %9.1f %9.1f %9.1f %9.1f\n", e.file.c_str(), image->width,
                    image->height, detect, mesh, mask, head);
        // Divided per picture, so the summary shows the median of the ratios, not the ratio of two
        // medians.
        ratios.push_back(head / detect);
        heads.push_back(head);
    }
    // The high-water mark of the whole process, decoded pictures included, unlike the current
    // figure from resident_mb. Linux gives it in kB, hence the division by 1024.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("median head measure %.1f ms per face, %.2f times the detector's time on the same "
                "picture; peak resident memory %.1f MB\n",
                median(heads), median(ratios), usage.ru_maxrss / 1024.0);
    return 0;
}
