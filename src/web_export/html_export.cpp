// web_export/html_export.cpp: packs the scene, the transfer vectors and the probes into the page.
#include "web_export/html_export.h"

#include <Imath/half.h>
#include <png.h>
#include <zlib.h>

extern "C" {
#include <b64/cencode.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/fresh_file.h"

// The page's own files, compiled in at build time.
extern const char PAGE_HTML[];
// Zero-terminated text that BuildHtmlPage pastes unescaped between script tags, so it must not
// itself contain a closing script tag.
extern const char PAGE_SCRIPT[];

namespace {

using Json = nlohmann::json;

// Where the exporter puts the data and the script into the page's text.
const char DATA_MARK[] = "<!-- velucast:data -->";
// Both marks have to stand in PAGE_HTML character for character; when either is absent,
// BuildHtmlPage fails instead of producing a page without its data or script.
const char SCRIPT_MARK[] = "<!-- velucast:script -->";

// The sRGB transfer curve of a linear value in 0..1, as an 8-bit code.
unsigned char SrgbByte(double linear) {
    // Negative input takes the linear branch, so pow only sees positive values. For example 0.5
    // gives about 0.7354, which becomes code 188.
    const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(std::min(1.0, std::max(0.0, v)) * 255.0));
}

// Both comparisons are false for NaN in a way that yields 0, so a NaN never reaches the conversion
// to a byte.
double Clamp01(double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// libpng's output into a string, and its failures as text.
struct PngTarget {
    // Not owned: this is the caller's string, which grows as libpng delivers data.
    std::string* bytes;
    char message[200];
};

// libpng calls this many times with successive pieces of the file, so each piece is appended and
// none replaces an earlier one.
void AppendPngData(png_structp png, png_bytep data, png_size_t length) {
    PngTarget* target = static_cast<PngTarget*>(png_get_io_ptr(png));
    target->bytes->append(reinterpret_cast<const char*>(data), length);
}

// Nothing is buffered outside the string, so there is nothing to flush. A null pointer instead
// would make libpng fall back to its stdio flush, which takes the io pointer for a FILE.
void FlushNothing(png_structp) {}

// libpng requires that an error handler does not return. The message is copied first, cut to fit
// the buffer, because EncodePng reads it after the jump back to its setjmp.
void OnPngError(png_structp png, png_const_charp message) {
    PngTarget* target = static_cast<PngTarget*>(png_get_error_ptr(png));
    snprintf(target->message, sizeof target->message, "%s", message);
    png_longjmp(png, 1);
}

// Passing an empty handler keeps libpng from printing its warnings to stderr, which it does when
// none is given.
void OnPngWarning(png_structp, png_const_charp) {}

// Encodes width x height RGB bytes, top row first, as a PNG file's bytes.
bool EncodePng(const std::vector<unsigned char>& rgb, int width, int height, std::string* out,
               std::string* reason) {
    PngTarget target{out, "libpng failed"};
    out->clear();
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &target, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        // png may itself be null here, which libpng accepts; if only the info struct failed, this
        // releases the write struct.
        png_destroy_write_struct(&png, nullptr);
        *reason = strerror(ENOMEM);
        return false;
    }
    // Returns 0 on the first pass and non-zero when OnPngError jumps back. Both pointers were set
    // before this point and do not change afterwards, so they are still valid for the clean-up.
    // Keep objects with destructors out of the code below, since a jump would skip them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *reason = target.message;
        return false;
    }
    png_set_write_fn(png, &target, AppendPngData, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The bytes are sRGB-encoded; saying so keeps browsers from guessing.
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    // Without interlacing each row is handed over exactly once, top to bottom. The offset is
    // worked out in size_t so that a large picture does not overflow int.
    for (int y = 0; y < height; ++y) {
        png_write_row(png, rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The data of the page: arrays of numbers one after another, each starting on a 4-byte
// boundary so that the page can view it in place as 32-bit numbers.
struct Blob {
    std::vector<unsigned char> bytes;
    // Maps each array's name to its element type, byte offset and element count; BuildMeta copies
    // it into the page's JSON.
    Json arrays = Json::object();

    // size is in bytes and count in elements. Three half floats added first take bytes 0 to 5; the
    // next array is then padded to start at offset 8.
    void Add(const char* name, const char* type, const void* data, size_t size, size_t count) {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
        // The offset has to be taken after the padding and before the insertion, when the blob's
        // length is exactly where this array begins.
        arrays[name] = {{"type", type}, {"offset", bytes.size()}, {"count", count}};
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
};

// gzip, which the browser's DecompressionStream reads.
bool Gzip(const std::vector<unsigned char>& in, std::string* out, std::string* reason) {
    z_stream z;
    // Zeroed allocator fields tell zlib to use its own default allocation functions.
    memset(&z, 0, sizeof z);
    // 15 + 16: the largest window, with the gzip header and trailer.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        *reason = "cannot start the compression";
        return false;
    }
    // deflateBound depends on the settings given to deflateInit2, including the gzip wrapper, so
    // it can only be asked after that call.
    out->resize(deflateBound(&z, in.size()) + 64);
    size_t done_in = 0;
    int status = Z_OK;
    // zlib counts in 32 bits; feed it pieces.
    const size_t PIECE = size_t{1} << 30;
    // Each round offers the input not yet consumed and the output space not yet filled. An input
    // of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    while (status == Z_OK) {
        const size_t piece = std::min(PIECE, in.size() - done_in);
        z.next_in = const_cast<Bytef*>(in.data() + done_in);
        z.avail_in = static_cast<uInt>(piece);
        z.next_out = reinterpret_cast<Bytef*>(&(*out)[0] + z.total_out);
        z.avail_out = static_cast<uInt>(std::min(PIECE, out->size() - z.total_out));
        // Z_FINISH may be given only with the final piece. Once true this stays true, because the
        // remaining input only shrinks, and zlib requires that Z_FINISH is repeated until the
        // stream ends.
        const bool last = done_in + piece == in.size();
        const uInt before = z.avail_in;
        status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        // Advances by what deflate really took, which can be less than the piece; the rest is
        // offered again in the next round.
        done_in += before - z.avail_in;
        if (status == Z_STREAM_END) break;
        if (status != Z_OK && status != Z_BUF_ERROR) break;
        // Z_BUF_ERROR only means that this call could make no progress, so it is turned back into
        // Z_OK to let the loop continue.
        status = Z_OK;
    }
    const bool ok = status == Z_STREAM_END;
    // Cuts the buffer from its worst-case size to the bytes written; total_out is read before
    // deflateEnd releases the stream.
    out->resize(z.total_out);
    deflateEnd(&z);
    if (!ok) *reason = "the compression failed";
    return ok;
}

std::string Base64(const std::string& in) {
    std::string out;
    // Four characters for every 3 bytes, plus room for the newline libb64 adds after every 72
    // characters, that is every 54 bytes. For 5400 bytes the text takes 7200 characters and about
    // 100 newlines, and 7351 are reserved.
    out.resize(in.size() / 3 * 4 + in.size() / 40 + 16);
    base64_encodestate state;
    base64_init_encodestate(&state);
    size_t written = 0;
    // Keeps each length within the int that libb64 takes. The encoder state carries over between
    // blocks, so the cuts do not show in the output.
    const size_t PIECE = 3 << 20;
    for (size_t at = 0; at < in.size(); at += PIECE) {
        const size_t n = std::min(PIECE, in.size() - at);
        written += static_cast<size_t>(
            base64_encode_block(in.data() + at, static_cast<int>(n), &out[written], &state));
    }
    // Writes out any leftover bytes with their padding, so it must come after the last block and
    // before the string is trimmed.
    written += static_cast<size_t>(base64_encode_blockend(&out[written], &state));
    out.resize(written);
    return out;
}

Json Triple(const double v[3]) { return Json::array({v[0], v[1], v[2]}); }

// The scene's vertices, all meshes one after another, and its faces as indices into them.
void AddGeometry(const HtmlExportInput& in, Blob* blob, Json* meta) {
    const Scene& scene = *in.scene;
    // Negative counts are taken as zero, in step with the loops below, which add nothing for such
    // a mesh.
    size_t vertex_count = 0;
    for (int m = 0; m < scene.mesh_count; ++m)
        vertex_count += static_cast<size_t>(std::max(0, scene.meshes[m].vertex_count));
    std::vector<float> positions, normals;
    positions.reserve(vertex_count * 3);
    normals.reserve(vertex_count * 3);
    std::vector<uint32_t> indices;
    indices.reserve(static_cast<size_t>(std::max(0, scene.triangle_count)) * 3);
    Json meshes = Json::array();
    size_t first_vertex = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int v = 0; v < mesh.vertex_count; ++v) {
            // As the viewer hands them to OpenGL: single precision.
            for (int k = 0; k < 3; ++k) {
                positions.push_back(static_cast<float>(mesh.points[v][k]));
                normals.push_back(static_cast<float>(mesh.normals[v][k]));
            }
        }
        // Counted in indices, not triangles: after a first mesh of 12 faces the second one starts
        // at 36.
        const size_t first_index = indices.size();
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int c = 0; c < 3; ++c)
                indices.push_back(static_cast<uint32_t>(first_vertex + mesh.faces[f].vertices[c]));
        }
        meshes.push_back({{"name", mesh.name ? mesh.name : ""},
                          {"first_index", first_index},
                          {"index_count", indices.size() - first_index}});
        // Must follow the face loop, which shifts mesh-local indices by it. After a mesh of 100
        // vertices, the next mesh's face 0, 1, 2 becomes 100, 101, 102.
        first_vertex += static_cast<size_t>(std::max(0, mesh.vertex_count));
    }
    blob->Add("positions", "float32", positions.data(), positions.size() * sizeof(float),
              positions.size());
    blob->Add("normals", "float32", normals.data(), normals.size() * sizeof(float), normals.size());
    blob->Add("indices", "uint32", indices.data(), indices.size() * sizeof(uint32_t),
              indices.size());
    (*meta)["vertex_count"] = vertex_count;
    (*meta)["meshes"] = meshes;
}

// Each vertex's vector of one pass, coeff_count red, green, blue triples, as half floats.
void AddTransfer(const HtmlExportInput& in, const char* name, ShRgb** SceneMesh::*vectors,
                 Blob* blob) {
    const Scene& scene = *in.scene;
    std::vector<uint16_t> halves;
    // Walks meshes and vertices in the same order as AddGeometry, which is what ties a vector to
    // its position. With 16 coefficients a vertex takes 48 halves, so vertex 10 starts at element
    // 480.
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int v = 0; v < mesh.vertex_count; ++v) {
            const ShRgb* t = (mesh.*vectors)[v];
            for (int i = 0; i < in.coeff_count; ++i) {
                // bits() gives the raw 16-bit pattern. Magnitudes beyond the half range, about
                // 65504, turn into infinity.
                halves.push_back(Imath::half(static_cast<float>(t[i].r)).bits());
                halves.push_back(Imath::half(static_cast<float>(t[i].g)).bits());
                halves.push_back(Imath::half(static_cast<float>(t[i].b)).bits());
            }
        }
    }
    blob->Add(name, "float16", halves.data(), halves.size() * sizeof(uint16_t), halves.size());
}

// Fills the blob as well as the JSON. When a preview fails, *ok is false, *reason is set and the
// returned JSON is incomplete, so the caller must check *ok first.
Json BuildMeta(const HtmlExportInput& in, Blob* blob, std::string* reason, bool* ok) {
    const Scene& scene = *in.scene;
    Json meta;
    meta["format"] = 1;
    meta["generator"] = "Velucast";
    meta["bands"] = in.bands;
    meta["coeff_count"] = in.coeff_count;
    meta["width"] = in.width;
    meta["height"] = in.height;
    Json modes = Json::array({"unshadowed", "shadowed"});
    if (in.interreflected) modes.push_back("interreflected");
    meta["modes"] = modes;
    meta["start_mode"] = in.start_mode;
    Json cameras = Json::array();
    for (int c = 0; c < scene.camera_count; ++c) {
        const SceneCamera& camera = scene.cameras[c];
        cameras.push_back({{"position", Triple(camera.position)},
                           {"target", Triple(camera.target)},
                           {"fov", camera.fov}});
    }
    meta["cameras"] = cameras;
    meta["framed_camera"] = scene.framed_camera != 0;
    Json materials = Json::array();
    for (int i = 0; i < scene.material_count; ++i) {
        // Without a lookup table an empty name is still added, so the list keeps material_count
        // entries and its indices stay valid.
        materials.push_back(scene.material_lookup ? scene.material_lookup[i].name : "");
    }
    meta["materials"] = materials;
    meta["hdr_scale"] = static_cast<double>(in.hdr_scale);
    meta["light_window"] = in.light_window;
    meta["light_rotation"] = Json::array({in.yaw, in.pitch});
    Json probes = Json::array();
    for (const HtmlProbe& probe : in.probes) {
        Json light = Json::array();
        // Flattened as red, green, blue per coefficient, the same layout AddTransfer uses for the
        // vertices.
        for (int i = 0; i < in.coeff_count; ++i) {
            light.push_back(probe.light[i].r);
            light.push_back(probe.light[i].g);
            light.push_back(probe.light[i].b);
        }
        Json p = {{"name", probe.name}, {"light", light}};
        if (probe.image) {
            std::string png;
            if (!EncodeProbePreview(*probe.image, in.hdr_scale, &png, reason)) {
                *ok = false;
                return meta;
            }
            p["preview"] = "data:image/png;base64," + Base64(png);
        }
        probes.push_back(p);
    }
    meta["probes"] = probes;
    AddGeometry(in, blob, &meta);
    AddTransfer(in, "unshadowed", &SceneMesh::unshadowed, blob);
    AddTransfer(in, "shadowed", &SceneMesh::shadowed, blob);
    if (in.interreflected) AddTransfer(in, "interreflected", &SceneMesh::interreflected, blob);
    // Copied only after the geometry and every pass have been added; an array added later would be
    // missing from the page's JSON.
    meta["arrays"] = blob->arrays;
    meta["compression"] = "gzip";
    // The length before compression, not that of the gzip data or its base64 text.
    meta["byte_length"] = blob->bytes.size();
    *ok = true;
    return meta;
}

// JSON that can stand inside a script element: no "<" at all, so neither "</script" nor "<!--"
// can end or change it. A "<" can only stand inside a JSON string, where \u003c reads the same.
std::string JsonForScript(const Json& value) {
    // Names from outside files need not be UTF-8; the invalid bytes become U+FFFD.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// Replaces the first occurrence only, and leaves the page unchanged when the mark is not found.
bool Splice(std::string* page, const char* mark, const std::string& text) {
    const size_t at = page->find(mark);
    if (at == std::string::npos) return false;
    page->replace(at, strlen(mark), text);
    return true;
}

}  // namespace

bool EncodeProbePreview(const HdrImage& image, float scale, std::string* png, std::string* reason) {
    if (image.width <= 0 || image.height <= 0 || !image.pixels) {
        *reason = "the probe has no pixels";
        return false;
    }
    const int width = PREVIEW_WIDTH;
    // An image of 1024 x 512 gives 64 rows; one of 3000 x 10 gives 0.43, which rounds to 0 and is
    // raised to 1.
    const int height = std::max(
        1, static_cast<int>(std::lround(static_cast<double>(width) * image.height / image.width)));
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        // The source rows and columns whose centres fall in this pixel; at least the nearest.
        const int y0 = static_cast<int>(static_cast<long long>(y) * image.height / height);
        // When shrinking, one pixel's end is the next one's start, so no row is skipped or counted
        // twice: 512 rows into 64 gives row 1 the source rows 8 to 15. When enlarging, the range
        // can be empty and is widened to one row.
        const int y1 = std::max(
            y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * image.height / height));
        for (int x = 0; x < width; ++x) {
            const int x0 = static_cast<int>(static_cast<long long>(x) * image.width / width);
            const int x1 = std::max(
                x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * image.width / width));
            double sum[3] = {0.0, 0.0, 0.0};
            for (int sy = y0; sy < y1; ++sy) {
                for (int sx = x0; sx < x1; ++sx) {
                    const float* p =
                        image.pixels + (static_cast<size_t>(sy) * image.width + sx) * 3;
                    for (int k = 0; k < 3; ++k) sum[k] += p[k];
                }
            }
            // At least 1, since both ranges hold at least one element, so the division below is
            // defined.
            const double n = static_cast<double>(y1 - y0) * (x1 - x0);
            for (int k = 0; k < 3; ++k) {
                // The mean is taken on linear radiance, before clamping and encoding. A single
                // infinite or NaN sample makes the whole preview pixel black.
                const double value = sum[k] / n * scale;
                rgb[(static_cast<size_t>(y) * width + x) * 3 + k] =
                    SrgbByte(std::isfinite(value) ? Clamp01(value) : 0.0);
            }
        }
    }
    return EncodePng(rgb, width, height, png, reason);
}

bool BuildHtmlPage(const HtmlExportInput& input, std::string* page, std::string* reason) {
    // Allocation failures and JSON errors thrown anywhere in the build become a false return with
    // a reason, so these do not reach the caller as exceptions.
    try {
        Blob blob;
        bool ok = false;
        const Json meta = BuildMeta(input, &blob, reason, &ok);
        if (!ok) return false;
        std::string packed;
        if (!Gzip(blob.bytes, &packed, reason)) return false;
        // Swapping with an empty vector gives the memory back at once, which clear() would not do;
        // the raw arrays are no longer needed when the large page text is built.
        std::vector<unsigned char>().swap(blob.bytes);
        std::string data = "<script type=\"application/json\" id=\"velucast-data\">";
        data += JsonForScript(meta);
        data += "</script>\n<script type=\"text/plain\" id=\"velucast-blob\">\n";
        data += Base64(packed);
        data += "</script>";
        std::string().swap(packed);
        *page = PAGE_HTML;
        // The data goes in first. It cannot hold the script's mark, because neither the escaped
        // JSON nor base64 contains a "<" and the tags around them differ from it. The script's own
        // text is never searched.
        if (!Splice(page, DATA_MARK, data) ||
            !Splice(page, SCRIPT_MARK, std::string("<script>\n") + PAGE_SCRIPT + "</script>")) {
            *reason = "the page template has lost its marks";
            return false;
        }
    } catch (const std::bad_alloc&) {
        *reason = strerror(ENOMEM);
        return false;
    } catch (const std::length_error&) {
        *reason = strerror(ENOMEM);
        return false;
    } catch (const nlohmann::json::exception& e) {
        *reason = e.what();
        return false;
    }
    return true;
}

// The page is complete in memory before the file is touched, so a failed build leaves whatever is
// at path as it was.
int ExportHtml(const HtmlExportInput& input, const std::string& path, std::string* reason) {
    std::string page;
    if (!BuildHtmlPage(input, &page, reason)) return -1;
    return ReplaceFileWith(path, page, reason);
}
