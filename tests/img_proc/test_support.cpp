/*
 * Builds PNG and JPEG fixtures in memory, patches and inspects their bytes, reads the photo corpus
 * and measures work in a child process. A fixture starts as bytes from make_png or make_jpeg, and
 * the insert and set functions then take it by value and return an altered copy, so one source can
 * serve several tests. What cannot be read or encoded is thrown as std::runtime_error, while
 * inspect_jpeg and decode_rgb answer bad input with a default or partly filled result for the test
 * to judge. The patching functions rely on fixed PNG offsets or walk the JPEG markers, so they
 * expect well-formed files.
 */
#include "test_support.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spng.h>
#include <turbojpeg.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "face/model.h"

namespace portrayer::img_proc::test {

std::filesystem::path testdata_dir() {
    return PORTRAYER_TESTDATA_DIR;
}

// Binary mode keeps Windows from translating line endings, which would change image bytes. A file
// that cannot be opened throws with its path instead of passing for an empty one.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_corpus(const std::string& name) {
    return read_file(testdata_dir() / name);
}

// The patterns fix the key order and the spacing, and "." does not match a line break, so an entry
// must stay on one line. Text that does not match is passed over without an error.
std::vector<CorpusEntry> read_corpus_index() {
    const std::vector<uint8_t> raw = read_file(testdata_dir() / "expected_faces.json");
    const std::string text(raw.begin(), raw.end());
    // One object per line in this file; a full JSON parser is not needed.
    static const std::regex entry_re(
        R"re("file": "([^"]+)", "width": (\d+), "height": (\d+), "gray_sha256": "([0-9a-f]+)", "faces": \[(.*?)\], "largest_index": (-?\d+))re");
    // There is no closing brace in the pattern, so a face may carry more keys after "h". Only x
    // and y may be negative.
    static const std::regex face_re(R"re(\{"x": (-?\d+), "y": (-?\d+), "w": (\d+), "h": (\d+))re");
    std::vector<CorpusEntry> entries;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry_re);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        CorpusEntry e;
        e.file = m[1];
        e.width = static_cast<uint32_t>(std::stoul(m[2]));
        e.height = static_cast<uint32_t>(std::stoul(m[3]));
        e.gray_sha256 = m[4];
        // A named copy, because the regex iterator below keeps iterators into the string and a
        // temporary would be gone by the first step.
        const std::string faces = m[5];
        for (auto f = std::sregex_iterator(faces.begin(), faces.end(), face_re);
             f != std::sregex_iterator(); ++f) {
            e.faces.push_back({std::stoi((*f)[1]), std::stoi((*f)[2]),
                               static_cast<uint32_t>(std::stoul((*f)[3])),
                               static_cast<uint32_t>(std::stoul((*f)[4]))});
        }
        e.largest_index = std::stoi(m[6]);
        entries.push_back(std::move(e));
    }
    return entries;
}

face::FaceDetector make_detector() {
    Result<face::FaceDetector> detector = face::FaceDetector::create(face::builtin_model());
    if (!detector) throw std::runtime_error(detector.error().message);
    detector->set_min_face_size(20);
    detector->set_score_thresh(2.0);
    detector->set_image_pyramid_scale_factor(0.8f);
    detector->set_window_step(4, 4);
    return std::move(detector).value();
}

// Gives 64 lowercase digits, two per byte with a leading zero (0x0a becomes "0a"), the same
// alphabet that the index pattern accepts for gray_sha256.
std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

std::vector<uint8_t> make_png(const PngLayout& layout) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};  // compression and filter method 0
    ihdr.width = layout.width;
    ihdr.height = layout.height;
    ihdr.bit_depth = layout.bit_depth;
    ihdr.color_type = layout.color_type;
    ihdr.interlace_method = layout.interlace_method;
    spng_set_ihdr(ctx, &ihdr);
    // PLTE has room for at most 256 colours. The fourth value fills the entry's alpha field, which
    // PLTE does not store; transparency goes into tRNS below.
    if (!layout.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<uint32_t>(layout.palette.size());
        for (size_t i = 0; i < layout.palette.size(); ++i) {
            plte.entries[i] = {layout.palette[i][0], layout.palette[i][1], layout.palette[i][2], 0};
        }
        spng_set_plte(ctx, &plte);
    }
    if (!layout.palette_alpha.empty()) {
        spng_trns trns{};
        trns.n_type3_entries = static_cast<uint32_t>(layout.palette_alpha.size());
        std::copy(layout.palette_alpha.begin(), layout.palette_alpha.end(), trns.type3_alpha);
        spng_set_trns(ctx, &trns);
    }
    if (!layout.icc_profile.empty()) {
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "test profile");
        iccp.profile_len = layout.icc_profile.size();
        // The cast is there because the field is a non-const pointer. The profile still belongs to
        // the layout, which outlives the encoding.
        iccp.profile = reinterpret_cast<char*>(const_cast<uint8_t*>(layout.icc_profile.data()));
        spng_set_iccp(ctx, &iccp);
    }
    // SPNG_FMT_PNG takes the samples as they are, without conversion, so their size must fit the
    // header set above. SPNG_ENCODE_FINALIZE adds the closing IEND chunk.
    int rc = spng_encode_image(ctx, layout.samples.data(), layout.samples.size(), SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    int error = 0;
    // This call hands the buffer over to the caller, so it survives spng_ctx_free and has to be
    // released with free on both paths below.
    auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    spng_ctx_free(ctx);
    if (rc != 0 || buffer == nullptr) {
        free(buffer);
        throw std::runtime_error(std::string("PNG fixture: ") +
                                 spng_strerror(rc != 0 ? rc : error));
    }
    std::vector<uint8_t> png(buffer, buffer + size);
    free(buffer);
    return png;
}

namespace {

// The CRC that PNG uses, computed bit by bit, low bit first. It starts from all ones and is
// inverted at the end, so empty input gives 0.
uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Comes to 33. The signature is bytes 0 to 7, the IHDR length 8 to 11, its type 12 to 15, its data
// 16 to 28 and its CRC 29 to 32; set_png_size uses the same offsets.
constexpr size_t kIhdrEnd = 8 + 12 + 13;  // signature, IHDR chunk

}  // namespace

std::vector<uint8_t> insert_png_chunk(std::vector<uint8_t> png, const char type[4],
                                      std::span<const uint8_t> data, bool before_iend) {
    // The 12 extra bytes are the length, the type and the CRC, four each. The length field counts
    // the data alone.
    std::vector<uint8_t> chunk(12 + data.size());
    put_be32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::copy(type, type + 4, chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    // The CRC covers type and data but not the length, hence the start at byte 4. It must come
    // after both copies.
    put_be32(chunk.data() + 8 + data.size(),
             crc32(std::span<const uint8_t>(chunk.data() + 4, 4 + data.size())));
    // IEND has no data and so takes exactly 12 bytes; this needs a file with nothing after it.
    const size_t at = before_iend ? png.size() - 12 : kIhdrEnd;
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    return png;
}

std::vector<uint8_t> set_png_size(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
    put_be32(&png[16], width);
    put_be32(&png[20], height);
    // The 17 bytes are the IHDR type and its 13 data bytes. The CRC is computed last because it
    // covers the two sizes just written; a decoder would otherwise reject the header before
    // looking at the size.
    put_be32(&png[29], crc32(std::span<const uint8_t>(&png[12], 17)));
    return png;
}

std::vector<uint8_t> set_jpeg_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
    // Starts after the two SOI bytes. The bound keeps the reads and writes up to i + 8 inside the
    // file.
    for (size_t i = 2; i + 9 < jpeg.size();) {
        if (jpeg[i] != 0xFF) throw std::runtime_error("JPEG fixture: lost in the markers");
        const int marker = jpeg[i + 1];
        const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie in the range of
        // the frame markers but are not frame headers.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            // The sample precision is at i + 4, then comes the height before the width, high byte
            // first: 16000 is written as 0x3E, 0x80.
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            return jpeg;
        }
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
        // followed by one at 20.
        i += 2 + length;
    }
    throw std::runtime_error("JPEG fixture: no frame header");
}

// The number of values in pixel becomes the channel count. Widening to size_t before multiplying
// keeps large sizes from wrapping at 32 bits.
Image flat_image(uint32_t width, uint32_t height, std::vector<uint8_t> pixel) {
    Image image{width, height, static_cast<uint32_t>(pixel.size()), {}};
    image.pixels.reserve(size_t{width} * height * pixel.size());
    for (size_t i = 0; i < size_t{width} * height; ++i) {
        image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
    }
    return image;
}

// The picture must have three channels with no padding between rows, since pitch 0 means width
// times 3 bytes. The null buffer makes TurboJPEG allocate the output, which tjFree must release.
std::vector<uint8_t> make_jpeg(const Image& rgb, bool progressive, int quality) {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                               static_cast<int>(rgb.height), TJPF_RGB, &buffer, &size, TJSAMP_420,
                               quality, progressive ? TJFLAG_PROGRESSIVE : 0);
    // Copied before tjDestroy, because the text belongs to the handle.
    const std::string message = rc != 0 ? tjGetErrorStr2(handle) : "";
    tjDestroy(handle);
    std::vector<uint8_t> jpeg;
    if (rc == 0) jpeg.assign(buffer, buffer + size);
    tjFree(buffer);
    if (rc != 0) throw std::runtime_error("JPEG fixture: " + message);
    return jpeg;
}

// The claimed size is 256 million pixels, or 1,024,000,000 bytes as RGBA, while the JPEG data
// holds a single 16 x 16 block group. A decoder that allocates by the header alone shows up
// clearly in a memory measurement.
std::vector<NamedFile> tiny_files_claiming_huge_pictures() {
    const std::vector<uint8_t> rgba_pixel = {200, 150, 100, 255};
    const Image small = flat_image(16, 16, {200, 150, 100});
    return {
        {"png-rgba",
         set_png_size(make_png({1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba_pixel, {}, {}}),
                      16000, 16000)},
        {"jpeg-baseline", set_jpeg_size(make_jpeg(small, false), 16000, 16000)},
        {"jpeg-progressive", set_jpeg_size(make_jpeg(small, true), 16000, 16000)},
    };
}

#ifdef _WIN32
ChildRun run_in_child(const std::function<std::string()>& work) {
    // No fork: the work runs here, and its memory is not measured.
    const auto start = std::chrono::steady_clock::now();
    ChildRun run;
    run.result = work();
    run.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.finished = true;
    run.memory_measured = false;
    return run;
}
#else
// The child sends one line of text through a pipe: memory rise, milliseconds, result. If it
// crashes or exits with another status, the returned run keeps finished == false.
ChildRun run_in_child(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const std::string result = work();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is in KiB on Linux.
        const std::string report =
            fmt::format("{} {:.3f} {}", after.ru_maxrss - before.ru_maxrss, took.count(), result);
        // write may accept only part of the report, so the loop goes on from what was taken.
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);  // no atexit handlers, no leak check: the parent owns the process state
    }
    // The parent has to close its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    std::string report;
    char chunk[4096];
    // Reads to the end before waitpid: a report larger than the pipe's capacity blocks the child
    // in write, and waiting first would then hang both processes.
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run;
    long long rise = 0;
    double ms = 0;
    int used = 0;
    // %n is not counted in sscanf's return value, so 2 means both numbers were read. For "2048
    // 12.500 ok", used becomes 12 and the result is "ok".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(report.c_str(), "%lld %lf %n", &rise, &ms, &used) >= 2) {
        run.finished = true;
        run.peak_rise_kib = static_cast<uint64_t>(std::max(rise, 0LL));
        run.ms = ms;
        run.result = report.substr(static_cast<size_t>(used));
    }
    return run;
}
#endif

namespace {

// Index is the position in the file's zigzag order, value is row * 8 + column: position 2 maps to
// 8, the first entry of the second row.
constexpr int kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Annex K, tables K.1 and K.2, natural order.
constexpr int kAnnexKLuminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                      58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                      22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                      77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                      103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr int kAnnexKChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

}  // namespace

// Quality must be 1 to 100; 0 would divide by zero. Quality 50 gives scale 100 and leaves the
// tables unchanged; quality 90 gives 20, so a base of 16 becomes (320 + 50) / 100 = 3.
std::vector<int> scaled_annex_k_table(bool chrominance, int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::vector<int> table(64);
    for (int i = 0; i < 64; ++i) {
        const int base = chrominance ? kAnnexKChrominance[i] : kAnnexKLuminance[i];
        // The lower bound matters at quality 100, where the scale is 0 and every entry would
        // otherwise be 0, which is no valid divisor.
        table[i] = std::clamp((base * scale + 50) / 100, 1, 255);  // baseline: 8-bit entries
    }
    return table;
}

// Walks the segments from SOI to the start of scan. Data without SOI gives a default JpegInfo, and
// a segment running past the end stops the walk with what was found so far.
JpegInfo inspect_jpeg(std::span<const uint8_t> jpeg) {
    JpegInfo info;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return info;
    size_t i = 2;
    bool first = true;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const int marker = jpeg[i + 1];
        const size_t length = size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
        const uint8_t* seg = &jpeg[i + 4];
        if (i + 2 + length > jpeg.size()) break;
        // The five compared bytes include the string's terminating zero. Length 7 is the two
        // length bytes plus these five; the density fields reach seg[11], hence the 14 below.
        if (first && marker == 0xE0 && length >= 7 && std::equal(seg, seg + 5, "JFIF")) {
            info.jfif = true;
            if (length >= 14) {
                info.density_unit = seg[7];
                info.x_density = seg[8] << 8 | seg[9];
                info.y_density = seg[10] << 8 | seg[11];
            }
        }
        // Twelve bytes of name with its zero, then a sequence number and a count, plus the length
        // field, make the minimum of 16.
        if (marker == 0xE2 && length >= 16 && std::equal(seg, seg + 12, "ICC_PROFILE")) {
            info.icc_segments.push_back({i, 2 + length});
        }
        first = false;
        if (marker == 0xDB) {
            // One segment may hold several tables of 65 bytes, an id byte and 64 entries: length
            // 67 holds one table, 132 two.
            for (size_t p = 0; p + 65 <= length - 2;) {
                const int precision = seg[p] >> 4, id = seg[p] & 15;
                if (precision != 0) break;  // 16-bit tables are not baseline
                // Ids may come in any order; those not seen stay as empty tables.
                if (info.quant_tables.size() <= static_cast<size_t>(id))
                    info.quant_tables.resize(id + 1);
                std::vector<int> natural(64);
                for (int k = 0; k < 64; ++k) natural[kZigzagToNatural[k]] = seg[p + 1 + k];
                info.quant_tables[id] = natural;
                p += 65;
            }
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            info.frame_marker = marker;
            // seg[0] is the sample precision, so the height starts at seg[1].
            info.height = seg[1] << 8 | seg[2];
            info.width = seg[3] << 8 | seg[4];
            for (int c = 0; c < seg[5]; ++c) {
                const uint8_t* comp = seg + 6 + 3 * c;
                // The sampling factors share a byte, horizontal in the high half: 0x22 means 2 by
                // 2, as for luminance in 4:2:0.
                info.components.push_back({comp[0], comp[1] >> 4, comp[1] & 15, comp[2]});
            }
        } else if (marker == 0xDA) {
            break;  // entropy-coded data follows
        }
        i += 2 + length;
    }
    return info;
}

// Returns a default Image when the header or the pixels fail to decode, so a partly decoded
// picture is not handed to a test.
Image decode_rgb(std::span<const uint8_t> jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    Image image;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colorspace) == 0) {
        image = Image{static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3, {}};
        image.pixels.resize(size_t{image.width} * image.height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), image.pixels.data(), width, 0, height,
                          TJPF_RGB, 0) != 0) {
            image = Image{};
        }
    }
    tjDestroy(handle);
    return image;
}

}  // namespace portrayer::img_proc::test
