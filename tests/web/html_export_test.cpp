// The web page's packing, read back without a browser: the data against the scene it came
// from, the escaping of outside names, the probe previews; and whole runs of the program with
// -eh: the order of the messages, the failures, shard runs.
#include <Imath/half.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

extern "C" {
#include <b64/cdecode.h>
}

#include <cmath>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/png_read.h"
#include "support/run_binary.h"
#include "support/run_dir.h"
#include "web_export/html_export.h"

namespace {

using Json = nlohmann::json;

// Yields what lies between the first open and the first close after it, or an empty string when
// either is absent. The search for close starts behind open, so an earlier close does no harm. A
// raw "</script>" inside the page's data would end the piece too early, and the JSON parse in
// ReadPage would then throw.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos) return "";
    const size_t b = text.find(close, a + open.size());
    if (b == std::string::npos) return "";
    return text.substr(a + open.size(), b - a - open.size());
}

// Base64 turns four characters into three bytes, so a buffer as long as the text is large enough.
// The length passes through an int, which bounds the text that can be decoded.
std::string DecodeBase64(const std::string& text) {
    std::string out(text.size(), '\0');
    base64_decodestate state;
    base64_init_decodestate(&state);
    // The argument is evaluated before resize runs: the decoder first writes into the full-length
    // buffer and returns its byte count, and only then is the string cut to that count.
    out.resize(static_cast<size_t>(
        base64_decode_block(text.data(), static_cast<int>(text.size()), &out[0], &state)));
    return out;
}

std::string Gunzip(const std::string& in) {
    z_stream z;
    // Zeroed allocator fields make zlib use its own defaults.
    memset(&z, 0, sizeof z);
    // 15 is the largest window; adding 16 makes zlib accept a gzip header and trailer only, so a
    // bare zlib stream would fail here.
    EXPECT_EQ(Z_OK, inflateInit2(&z, 15 + 16));
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    // A pass that fills the buffer, or uses up the input without reaching the end, returns Z_OK
    // and goes round again. With truncated input the next call can make no progress and returns
    // Z_BUF_ERROR, so the loop ends there too.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over, so the difference is what this pass produced; the last
        // pass seldom fills the buffer.
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    // Anything but the stream's proper end, such as truncated data or a wrong checksum, fails the
    // test; the partial output is still returned.
    EXPECT_EQ(Z_STREAM_END, status);
    inflateEnd(&z);
    return out;
}

// The page's data, as the page's script reads it.
struct PageData {
    Json meta;
    // The unpacked blob: the arrays lie in it at the byte offsets that meta["arrays"] gives.
    std::string bytes;
    template <typename T>
    std::vector<T> Array(const char* name) const {
        // meta is const here, and nlohmann's const operator[] does not insert a missing key, so
        // name has to be an array the page really holds.
        const Json& a = meta["arrays"][name];
        std::vector<T> out(a["count"].get<size_t>());
        // The offset counts bytes and count counts elements: 24 floats copy 96 bytes. T must have
        // the stored element's size. Copying avoids reading through a pointer that may be
        // misaligned for T.
        memcpy(out.data(), bytes.data() + a["offset"].get<size_t>(), out.size() * sizeof(T));
        return out;
    }
};

// Takes the two data elements out of the page, the JSON as it stands and the blob through base64
// and gzip. A page without the JSON element gives an empty string, on which the parse throws.
PageData ReadPage(const std::string& page) {
    PageData data;
    data.meta = Json::parse(
        Between(page, "<script type=\"application/json\" id=\"velucast-data\">", "</script>"));
    data.bytes = Gunzip(DecodeBase64(
        Between(page, "<script type=\"text/plain\" id=\"velucast-blob\">", "</script>")));
    // Ties the two elements together: the JSON states the blob's length after unpacking.
    EXPECT_EQ(data.meta["byte_length"].get<size_t>(), data.bytes.size());
    return data;
}

// Two meshes in one scene, every vertex with its own vectors; the second has a vertex that no
// face uses. Names that are markup, or not UTF-8 at all, as an outside file may give them.
class PackingTest : public ::testing::Test {
  protected:
    // Two bands have 2 x 2 coefficients; this has to agree with input_.bands in SetUp.
    static constexpr int COEFFS = 4;

    void SetUp() override {
        // Scene fields that the fixture does not set stay zero or null.
        memset(&scene_, 0, sizeof scene_);
        scene_.mesh_count = 2;
        scene_.meshes = meshes_;
        MakeMesh(&meshes_[0], name_a_, 3, {{0, 1, 2}});
        MakeMesh(&meshes_[1], name_b_, 5, {{0, 1, 2}, {2, 3, 0}});
        scene_.triangle_count = 3;
        camera_ = {{1, 2, 3}, {0, 0, 0.5}, 0, 40};
        scene_.cameras = &camera_;
        scene_.camera_count = 1;
        // 1/3 has no exact binary form and 1e-7 is tiny, so a light printed with too few digits
        // would not read back equal.
        for (int i = 0; i < COEFFS; ++i) light_[i] = {0.1 * i + 1.0 / 3, -0.25 * i, 1e-7 * i};
        input_.scene = &scene_;
        input_.bands = 2;
        input_.coeff_count = COEFFS;
        input_.interreflected = true;
        HtmlProbe probe;
        // The byte 0xff never occurs in UTF-8, and the markup after it would close the script
        // element if it went out raw.
        probe.name = std::string("\xff</script>probe.hdr");
        probe.light = light_;
        input_.probes = {probe};
        input_.hdr_scale = 0.35f;
        input_.light_window = "hann";
        // Both angles are exact in binary, so the test can compare them without a tolerance.
        input_.yaw = 30;
        input_.pitch = 345.5;
        input_.width = 64;
        input_.height = 48;
        input_.start_mode = "interreflected";
    }

    // Fills a mesh with pointers into storage that the fixture's lists own, and with the caller's
    // name buffer, which is not copied. Each call adds one entry to points_, so points_.size() - 1
    // is the mesh's index from there on: 0, then 1.
    void MakeMesh(SceneMesh* mesh, char* name, int vertices,
                  std::vector<std::array<int, 3>> faces) {
        mesh->name = name;
        mesh->vertex_count = vertices;
        mesh->face_count = static_cast<int>(faces.size());
        faces_.emplace_back(faces.size());
        for (size_t f = 0; f < faces.size(); ++f)
            for (int c = 0; c < 3; ++c) faces_.back()[f].vertices[c] = faces[f][c];
        mesh->faces = faces_.back().data();
        points_.emplace_back(static_cast<size_t>(vertices) * 3);
        normals_.emplace_back(static_cast<size_t>(vertices) * 3);
        for (int v = 0; v < vertices; ++v) {
            for (int k = 0; k < 3; ++k) {
                // Every coordinate differs by mesh, vertex and axis, so a mix-up shows. Vertex 4
                // of the second mesh has z = 0.1 + 4 + 20 + 100 = 124.1.
                points_.back()[v * 3 + k] = 0.1 + v + 10 * k + 100 * (points_.size() - 1);
                normals_.back()[v * 3 + k] = k == 2 ? 1.0 : 0.0;
            }
        }
        // The flat array of 3 x vertices doubles is viewed as rows of x, y, z.
        mesh->points = reinterpret_cast<double(*)[3]>(points_.back().data());
        mesh->normals = reinterpret_cast<double(*)[3]>(normals_.back().data());
        // Pointers to members let one loop fill the three passes; p indexes them in this order,
        // and the test's own list has to keep the same order.
        ShRgb** SceneMesh::*passes[] = {&SceneMesh::unshadowed, &SceneMesh::shadowed,
                                        &SceneMesh::interreflected};
        for (int p = 0; p < 3; ++p) {
            // A pass is an array with one pointer per vertex, each leading to that vertex's COEFFS
            // coefficients.
            handles_.emplace_back(static_cast<size_t>(vertices));
            for (int v = 0; v < vertices; ++v) {
                vectors_.emplace_back(COEFFS);
                for (int i = 0; i < COEFFS; ++i) {
                    // Distinct for each pass, mesh, vertex and coefficient: pass 1, second mesh,
                    // vertex 4, coefficient 3 gives 1 + 0.04 + 0.003 + 0.3 = 1.343. Green is its
                    // negative and blue a thousandth of it, so swapped channels show as well.
                    const double base = p + 0.01 * v + 0.001 * i + 0.3 * (points_.size() - 1);
                    vectors_.back()[i] = {base, -base, base * 1e-3};
                }
                handles_.back()[v] = vectors_.back().data();
            }
            mesh->*passes[p] = handles_.back().data();
        }
    }

    Scene scene_;
    SceneMesh meshes_[2];
    SceneCamera camera_;
    char name_a_[32] = "</script><b>a";
    // 0xc3 opens a two-byte UTF-8 sequence, but "<" cannot continue it, so this byte alone is
    // invalid.
    char name_b_[32] = "b\xc3<!--";
    ShRgb light_[COEFFS];
    HtmlExportInput input_;
    // Lists, because adding an element leaves the earlier ones in place, and the meshes keep
    // pointers into them.
    std::list<std::vector<SceneFace>> faces_;
    std::list<std::vector<double>> points_, normals_;
    std::list<std::vector<ShRgb*>> handles_;
    std::list<std::vector<ShRgb>> vectors_;
};

// Runs with the interreflected pass on and off. The meshes hold its vectors both times, so the
// input's flag alone must decide whether the page carries them.
TEST_F(PackingTest, HoldsTheSceneTheVectorsAndTheLightAsTheyWere) {
    for (bool interreflected : {true, false}) {
        SCOPED_TRACE(interreflected);
        input_.interreflected = interreflected;
        std::string page, reason;
        ASSERT_TRUE(BuildHtmlPage(input_, &page, &reason)) << reason;
        const PageData data = ReadPage(page);
        const Json& meta = data.meta;
        EXPECT_EQ(2, meta["bands"]);
        EXPECT_EQ(64, meta["width"]);
        EXPECT_EQ(48, meta["height"]);
        const Json modes = interreflected ? Json{"unshadowed", "shadowed", "interreflected"}
                                          : Json{"unshadowed", "shadowed"};
        EXPECT_EQ(modes, meta["modes"]);
        EXPECT_EQ("hann", meta["light_window"]);
        EXPECT_EQ(Json({30.0, 345.5}), meta["light_rotation"]);
        // nlohmann compares numbers by value, so the integer 1 equals a stored 1.0.
        EXPECT_EQ(Json({1, 2, 3}), meta["cameras"][0]["position"]);
        EXPECT_EQ(40, meta["cameras"][0]["fov"]);
        // Names as given, bytes that are not UTF-8 replaced.
        EXPECT_EQ("</script><b>a", meta["meshes"][0]["name"]);
        // The bytes ef bf bd are U+FFFD, the replacement character; the "<" after the bad byte
        // must survive.
        EXPECT_EQ("b\xef\xbf\xbd<!--", meta["meshes"][1]["name"]);
        EXPECT_EQ("\xef\xbf\xbd</script>probe.hdr", meta["probes"][0]["name"]);
        // The light to the last bit.
        const Json& light = meta["probes"][0]["light"];
        ASSERT_EQ(3u * COEFFS, light.size());
        for (int i = 0; i < COEFFS; ++i) {
            EXPECT_EQ(light_[i].r, light[3 * i].get<double>());
            EXPECT_EQ(light_[i].g, light[3 * i + 1].get<double>());
            EXPECT_EQ(light_[i].b, light[3 * i + 2].get<double>());
        }
        // Vertices of both meshes one after another, faces as indices into them.
        EXPECT_EQ(8, meta["vertex_count"]);
        // The second mesh's vertices follow the first one's three, so its faces 0 1 2 and 2 3 0
        // become 3 4 5 and 5 6 3. Vertex 7 belongs to no face but still counts among the eight.
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 5, 6, 3}),
                  data.Array<uint32_t>("indices"));
        const std::vector<float> positions = data.Array<float>("positions");
        ASSERT_EQ(24u, positions.size());
        // Vertex 7 is the second mesh's vertex 4, the unused one: it must be packed too, or the
        // transfer vectors would no longer line up with the positions.
        EXPECT_EQ(static_cast<float>(meshes_[1].points[4][2]), positions[7 * 3 + 2]);
        EXPECT_EQ(1.0f, data.Array<float>("normals")[7 * 3 + 2]);
        const char* names[] = {"unshadowed", "shadowed", "interreflected"};
        ShRgb** SceneMesh::*passes[] = {&SceneMesh::unshadowed, &SceneMesh::shadowed,
                                        &SceneMesh::interreflected};
        for (int p = 0; p < (interreflected ? 3 : 2); ++p) {
            const std::vector<uint16_t> halves = data.Array<uint16_t>(names[p]);
            // 8 vertices x 4 coefficients x 3 channels = 96 halves for a pass.
            ASSERT_EQ(8u * COEFFS * 3, halves.size());
            size_t at = 0;
            // The order is mesh, vertex, coefficient, channel; at steps through the halves in step
            // with it.
            for (const SceneMesh& mesh : meshes_) {
                for (int v = 0; v < mesh.vertex_count; ++v) {
                    for (int i = 0; i < COEFFS; ++i) {
                        const ShRgb& t = (mesh.*passes[p])[v][i];
                        for (double value : {t.r, t.g, t.b}) {
                            // Rounded to float and then to half. Comparing bits also checks the
                            // sign of zero: the very first green value is -0.0.
                            EXPECT_EQ(Imath::half(static_cast<float>(value)).bits(), halves[at]);
                            ++at;
                        }
                    }
                }
            }
        }
        if (!interreflected) {
            EXPECT_FALSE(meta["arrays"].contains("interreflected"));
        }
        // Only the page's own three script elements close; no name opens a comment.
        size_t closes = 0;
        // Searched without the ">", since a browser also ends a script at "</script" followed by a
        // space or a slash.
        for (size_t at = page.find("</script"); at != std::string::npos;
             at = page.find("</script", at + 1))
            ++closes;
        EXPECT_EQ(3u, closes);
        EXPECT_EQ(std::string::npos, page.find("<!--b"));
        EXPECT_EQ(std::string::npos, page.find("<b>"));
    }
}

TEST(ProbePreviewTest, IsAHundredAndTwentyEightPixelsWideScaledClampedAndSrgbEncoded) {
    // The height is 128 x height / width, rounded: 3 x 1 gives 42.67 and so 43. The sizes cover
    // shrinking, enlarging, and a width that does not divide evenly.
    const struct {
        int width, height;
        int preview_height;
    } SIZES[] = {{256, 128, 64}, {300, 300, 128}, {3, 1, 43}, {2, 10, 640}};
    for (const auto& size : SIZES) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        // Left half 2.0 (0.5 after the scale), right half bright, one NaN at the bottom right.
        std::vector<float> pixels(static_cast<size_t>(size.width) * size.height * 3);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                float* p = &pixels[(static_cast<size_t>(y) * size.width + x) * 3];
                // With an odd width the middle column counts as left: of three columns, 0 and 1
                // are left and 2 is right.
                const bool left = 2 * x < size.width;
                p[0] = left ? 2.0f : 40.0f;
                p[1] = left ? 0.0f : 4.0f;
                p[2] = left ? 0.04f : -1.0f;
            }
        }
        // The last float is the blue of the bottom right pixel.
        pixels.back() = NAN;
        HdrImage image{size.width, size.height, pixels.data(), PROBE_LATLONG};
        std::string png, reason;
        ASSERT_TRUE(EncodeProbePreview(image, 0.25f, &png, &reason)) << reason;
        const std::string file = ::testing::TempDir() + "preview.png";
        WriteFile(file, png);
        PngImage read;
        ASSERT_TRUE(ReadPng(file, &read));
        EXPECT_EQ(PREVIEW_WIDTH, read.width);
        EXPECT_EQ(size.preview_height, read.height);
        // PNG colour type 2 is plain RGB, without palette or alpha.
        EXPECT_EQ(2, read.colour_type);
        int rgb[3];
        // 0.5 encodes to 1.055 x 0.5^(1/2.4) - 0.055 = 0.7354, or 187.5 of 255, so the 188 also
        // shows that levels are rounded and not cut off.
        read.Pixel(0, 0, rgb);
        // 0.5, 0 and 0.01 linear in sRGB: 188, 0 and 25.
        EXPECT_EQ(188, rgb[0]);
        EXPECT_EQ(0, rgb[1]);
        EXPECT_EQ(25, rgb[2]);
        // Scaled by 0.25, red 40 becomes 10 and is clamped to 1, green 4 lands exactly on 1, and
        // blue -1 is clamped to 0.
        read.Pixel(PREVIEW_WIDTH - 1, 0, rgb);
        EXPECT_EQ(255, rgb[0]);
        EXPECT_EQ(255, rgb[1]);
        EXPECT_EQ(0, rgb[2]);
        // NaN has to come out as 0; C++ leaves its conversion to an integer undefined, so it must
        // be caught before that.
        read.Pixel(PREVIEW_WIDTH - 1, read.height - 1, rgb);
        EXPECT_EQ(0, rgb[2]);
    }
}

// Whole runs of the program.
class HtmlRunTest : public RunDirTest {
  protected:
    // The base class goes first, as dir_ is used right after it. The samples are copied in under
    // short names, which the messages and the cache file names then repeat.
    void SetUp() override {
        RunDirTest::SetUp();
        WriteFile(dir_ + "scene.3ds", ReadFile(SAMPLE_DATA_DIR "/sample.3ds"));
        WriteFile(dir_ + "probe.hdr", ReadFile(SAMPLE_DATA_DIR "/sample.hdr"));
    }
    RunResult Run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-nd",       "-s",   "12",       "-3ds",
                                         "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args);
    }
};

TEST_F(HtmlRunTest, WritesThePageAfterTheExportAndBeforeTheRenders) {
    std::vector<std::string> args = {"-ex", "scene.glb", "-eh", "Page.HTML"};
    if (VELUCAST_BINARY_HAS_VIEWER) args.insert(args.end(), {"-r", "picture.png"});
    const RunResult r = Run(args);
    ASSERT_EQ(0, r.status) << r.out;
    const size_t passes = r.out.find("shadowed transfer function done.");
    const size_t gltf = r.out.find(" Exported scene.glb\n");
    const size_t page = r.out.find(" Exported Page.HTML\n");
    // Checked before the comparisons: a missing page message would be npos, the largest size_t,
    // and gltf < page would hold for the wrong reason.
    ASSERT_NE(std::string::npos, page) << r.out;
    EXPECT_LT(passes, gltf);
    EXPECT_LT(gltf, page);
    if (VELUCAST_BINARY_HAS_VIEWER) {
        EXPECT_LT(page, r.out.find(" Rendered picture.png\n"));
    }
    const std::string text = File("Page.HTML");
    EXPECT_EQ(0u, text.find("<!DOCTYPE html>"));
    const PageData data = ReadPage(text);
    EXPECT_EQ("shadowed", data.meta["start_mode"]);
    EXPECT_EQ("probe.hdr", data.meta["probes"][0]["name"]);
    // Position 0 means the preview starts with this prefix: the image is embedded in the page as a
    // data URI.
    EXPECT_EQ(0,
              data.meta["probes"][0]["preview"].get<std::string>().find("data:image/png;base64,"));
    EXPECT_EQ(3u, data.meta["cameras"].size());
    // Nothing from outside: no address the browser would fetch.
    EXPECT_EQ(std::string::npos, text.find("http://"));
    EXPECT_EQ(std::string::npos, text.find("https://"));
    EXPECT_EQ(std::string::npos, text.find(" src=\""));
}

TEST_F(HtmlRunTest, AFailedWriteEndsTheRunAndLeavesNoFile) {
    ASSERT_EQ(0, Run({}).status);  // the caches, so that the next runs only read
    {
        const RunResult r = Run({"-eh", "missing/page.html"});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos,
                  r.out.find(" Export to missing/page.html failed: No such file or directory\n"))
            << r.out;
    }
    {
        // The test relies on the page being larger than 100000 bytes, so that the write fails
        // partway, after the file has been started.
        FileSizeLimit full_disk(100000);
        const RunResult r = Run({"-eh", "page.html"});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.out.find(" Export to page.html failed: File too large\n"))
            << r.out;
    }
    // Beyond the two inputs and the two caches nothing may remain, in particular no partial
    // page.html.
    EXPECT_EQ(Files({"scene.3ds", "probe.hdr", "scene.3ds_4.dushc", "scene.3ds_4.dsshc"}),
              std::set<std::string>{});
}

// The light vectors as projected (the page windows and turns them itself), the window and the
// start rotation as the run wraps them, and every probe with its preview.
TEST_F(HtmlRunTest, CarriesEveryProbeAndTheLightOptions) {
    WriteFile(dir_ + "second.hdr", ReadFile(SAMPLE_DATA_DIR "/sample_latlong.hdr"));
    const RunResult r =
        Run({"-ap", "second.hdr", "-lr", "-30,370", "-lw", "lanczos", "-v", "-eh", "page.html"});
    ASSERT_EQ(0, r.status) << r.out;
    const PageData data = ReadPage(File("page.html"));
    // Angles wrap into one turn: -30 + 360 = 330 and 370 - 360 = 10.
    EXPECT_EQ(Json({330.0, 10.0}), data.meta["light_rotation"]);
    EXPECT_EQ("lanczos", data.meta["light_window"]);
    const Json& probes = data.meta["probes"];
    ASSERT_EQ(2u, probes.size());
    EXPECT_EQ("probe.hdr", probes[0]["name"]);
    EXPECT_EQ("second.hdr", probes[1]["name"]);
    for (const Json& probe : probes) {
        EXPECT_EQ(0u, probe["preview"].get<std::string>().find("data:image/png;base64,"));
        // Three channels for each of 16 coefficients, which is four bands.
        EXPECT_EQ(48u, probe["light"].size());
    }
    // Band 0 is neither windowed nor turned: the printed light's first coefficient is the
    // page's, to the six decimals printed.
    char first[64];
    // Rebuilds the line as the program prints it. A line over 63 characters would be cut, and only
    // its beginning compared.
    snprintf(first, sizeof first, " SH Coefficient #0: %lf - %lf - %lf\n",
             probes[0]["light"][0].get<double>(), probes[0]["light"][1].get<double>(),
             probes[0]["light"][2].get<double>());
    EXPECT_NE(std::string::npos, r.out.find(first)) << first << r.out;
}

TEST_F(HtmlRunTest, AShardRunLeavesThePageToTheRunThatAssembles) {
    const RunResult r = Run({"-sd", "1/2", "-eh", "page.html"});
    // The option is passed over, not refused: the shard run still ends with status 0.
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Exported")) << r.out;
    EXPECT_FALSE(Files().count("page.html"));
}

}  // namespace
