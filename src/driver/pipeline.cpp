// driver/pipeline.cpp: the precomputation stages in their fixed order, the stage wrappers over
// the process-wide data, and the clean-up.
#include "driver/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_count.h"
#include "driver/adaptive.h"
#include "driver/cache.h"
#include "driver/light.h"
#include "driver/settings.h"
#include "driver/transfer_pass.h"
#include "export/gltf_export.h"
#include "raytrace/raytrace.h"
#include "scene/refine.h"
#include "scene/scene_file.h"
#include "sh/exposure.h"
#include "sh/glossy.h"
#include "sh/projection.h"
#include "sh/sh_rotation.h"
#include "web_export/html_export.h"

Scene scene;
HdrImage hdr_image;
SphericalSample* spherical_samples = nullptr;
ShRgb* light_vector = nullptr;
GlossyMatrices glossy_transfer;

namespace {

// The -ap probes' images, kept for the web page's previews. Never destroyed: like the main
// probe's image they stay reachable until the process ends, whichever way it ends.
std::vector<HdrImage>& added_images = *new std::vector<HdrImage>();

// Every face corner's vector of the pass that the export shows, in record order, kept while
// that pass runs; only asked for with an export.
std::vector<ShRgb> export_corners;
TransferPassKind export_pass = PASS_SHADOWED;
bool keep_export_corners = false;

// Which part of the samples' memory could not be had.
enum SampleMemory { SAMPLES_ALLOCATED, NO_SAMPLE_ARRAY, NO_SAMPLE_COEFFICIENTS };

// Allocates the sample array and each sample's coefficients into *samples. On a failure of the
// coefficients what was allocated stays in *samples, for FreeSamples.
SampleMemory NewSamples(SphericalSample** samples) {
    *samples = static_cast<SphericalSample*>(
        calloc(static_cast<size_t>(settings.sample_count), sizeof(SphericalSample)));
    if (!*samples) return NO_SAMPLE_ARRAY;
    for (int i = 0; i < settings.sample_count; ++i) {
        (*samples)[i].sh_values = static_cast<double*>(
            calloc(static_cast<size_t>(settings.coeff_count), sizeof(double)));
        if (!(*samples)[i].sh_values) return NO_SAMPLE_COEFFICIENTS;
    }
    return SAMPLES_ALLOCATED;
}

void FreeSamples(SphericalSample* samples) {
    if (samples) {
        for (int i = 0; i < settings.sample_count; ++i) free(samples[i].sh_values);
    }
    free(samples);
}

int AllocateSamples() {
    switch (NewSamples(&spherical_samples)) {
        case NO_SAMPLE_ARRAY:
            printf(" Memory allocation for spherical samples failed!\n");
            return -1;
        case NO_SAMPLE_COEFFICIENTS:
            printf(" Memory allocation for spherical samples SH coefficients failed!\n");
            return -1;
        default:
            return 0;
    }
}

// The samples depend on no input file, so with threads to spare they are drawn while the ray
// tracer builds its trees; their messages still come in their usual place. Returns whether the
// samples are being drawn: not on one thread, nor when their memory or a thread cannot be had
// (the run then allocates and draws them at that place, as on one thread).
bool DrawSamplesEarly(std::thread* sampler) {
    if (ThreadCount(settings.threads) < 2) return false;
    SphericalSample* samples = nullptr;
    if (NewSamples(&samples) == SAMPLES_ALLOCATED) {
        try {
            *sampler = std::thread([samples] {
                GenerateSphericalSamples(samples, settings.samples, settings.bands);
            });
            spherical_samples = samples;
            return true;
        } catch (const std::system_error&) {
        }
    }
    FreeSamples(samples);
    return false;
}

// Makes room for the export's corners; false when it cannot be had, which the export reports.
bool ReserveExportCorners() {
    // The best lighting computed, unless the user chose: interreflected when that pass runs.
    // The glossy mode's diffuse part is the best one too.
    switch (settings.export_mode) {
        case OUTPUT_UNSHADOWED: export_pass = PASS_UNSHADOWED; break;
        case OUTPUT_SHADOWED: export_pass = PASS_SHADOWED; break;
        case OUTPUT_INTERREFLECTED: export_pass = PASS_INTERREFLECTED; break;
        default: export_pass = settings.bounces > 0 ? PASS_INTERREFLECTED : PASS_SHADOWED; break;
    }
    const int64_t bytes = CacheFileSize(scene, settings.coeff_count);
    if (bytes < 0 || static_cast<uint64_t>(bytes) > SIZE_MAX) return false;
    try {
        export_corners.assign(static_cast<size_t>(bytes) / sizeof(ShRgb), ShRgb{0.0, 0.0, 0.0});
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

const char* ExportModeName(TransferPassKind pass) {
    if (settings.export_mode == OUTPUT_GLOSSY) return "glossy";
    switch (pass) {
        case PASS_UNSHADOWED: return "unshadowed";
        case PASS_SHADOWED: return "shadowed";
        case PASS_INTERREFLECTED: return "interreflected";
        case PASS_GLOSSY:
            break;
    }
    return "";
}

// The camera of the renders after the last -rc, wrapping both ways as the camera keys do.
const SceneCamera& LastRenderCamera() {
    const long long count = scene.camera_count > 0 ? scene.camera_count : 1;
    long long index = settings.render_camera % count;
    if (index < 0) index += count;
    return scene.cameras[index];
}

// Every corner's colour in the glossy mode seen from the camera: the light times its own record
// of the diffuse pass plus its face's specular colour times the lobe around the mirror
// direction, in the light given. False when the memory cannot be had.
bool GlossyCornerColours(const ShRgb* light, std::vector<ShRgb>* colours) {
    const int n = settings.coeff_count;
    const size_t coeffs = static_cast<size_t>(n);
    const size_t matrix_doubles = GlossyMatrixSize(n);
    std::vector<ShRgb> transfer;
    std::vector<std::vector<double>> lobes;
    try {
        colours->resize(export_corners.size() / coeffs);
        transfer.resize(coeffs);
        lobes.assign(static_cast<size_t>(scene.material_count) + 1,
                     std::vector<double>(static_cast<size_t>(settings.bands)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int k = -1; k < scene.material_count; ++k) {
        const SceneMaterial& material = k < 0 ? scene.default_material : scene.materials[k];
        PhongLobeCoefficients(GlossyExponent(material.shininess), settings.bands,
                              lobes[static_cast<size_t>(k + 1)].data());
    }
    const double* eye = LastRenderCamera().position;
    size_t corner = 0;
    size_t record_base = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const SceneMaterial& material = FaceMaterial(scene, face);
            for (int c = 0; c < 3; ++c, ++corner) {
                const int v = face.vertices[c];
                const double* matrix = glossy_transfer.values.data() +
                                       (record_base + static_cast<size_t>(v)) * matrix_doubles;
                TransferLight(matrix, light, transfer.data(), n);
                const GlossyVertex vertex = {mesh.points[v], mesh.normals[v], material.specular,
                                             lobes[static_cast<size_t>(face.material + 1)].data(),
                                             transfer.data()};
                const ShRgb diffuse = ShDot(light, &export_corners[corner * coeffs], n, 1.0);
                const ShRgb glossy = GlossyColour(vertex, eye, settings.bands);
                (*colours)[corner] =
                    ShRgb{diffuse.r + glossy.r, diffuse.g + glossy.g, diffuse.b + glossy.b};
            }
        }
        record_base += static_cast<size_t>(mesh.vertex_count);
    }
    return true;
}

// Writes the export file; returns 0, or the run's status 1 after saying why it failed.
int RunExport() {
    const char* path = settings.export_file.c_str();
    std::string reason;
    int status = -1;
    std::vector<ShRgb> glossy_colours;
    const bool glossy = settings.export_mode == OUTPUT_GLOSSY;
    const std::vector<ShRgb> light = LightInUse(0);
    if (!keep_export_corners || (glossy && !GlossyCornerColours(light.data(), &glossy_colours))) {
        reason = strerror(ENOMEM);
    } else {
        GltfExportInput input;
        input.scene = &scene;
        input.light = light.data();
        input.bands = settings.bands;
        input.coeff_count = settings.coeff_count;
        input.corner_vectors = export_corners.data();
        if (glossy) input.corner_colours = glossy_colours.data();
        input.mode = ExportModeName(export_pass);
        input.probe = settings.hdr_file;
        input.hdr_scale = settings.hdr_scale;
        input.light_turned = settings.light_options_given != 0;
        input.light_yaw = WrapDegrees(settings.light_yaw);
        input.light_pitch = WrapDegrees(settings.light_pitch);
        input.light_window = LightWindowName(static_cast<LightWindow>(settings.light_window));
        status = ExportGltf(input, settings.export_file, &reason);
    }
    std::vector<ShRgb>().swap(export_corners);
    if (status != 0) {
        printf(" Export to %s failed: %s\n", path, reason.c_str());
        return 1;
    }
    printf(" Exported %s\n", path);
    return 0;
}

// Writes the web page; returns 0, or the run's status 1 after saying why it failed.
int RunHtmlExport() {
    HtmlExportInput input;
    input.scene = &scene;
    input.bands = settings.bands;
    input.coeff_count = settings.coeff_count;
    input.interreflected = settings.bounces > 0;
    HtmlProbe main_probe;
    main_probe.name = settings.hdr_file;
    main_probe.light = light_vector;
    main_probe.image = &hdr_image;
    input.probes.push_back(main_probe);
    for (size_t k = 0; k < added_images.size(); ++k) {
        HtmlProbe probe;
        probe.name = settings.added_probes[k];
        probe.light = probe_lights[k + 1];
        probe.image = &added_images[k];
        input.probes.push_back(probe);
    }
    input.light_window = LightWindowName(static_cast<LightWindow>(settings.light_window));
    input.yaw = WrapDegrees(settings.light_yaw);
    input.pitch = WrapDegrees(settings.light_pitch);
    input.hdr_scale = settings.hdr_scale;
    input.width = settings.width;
    input.height = settings.height;
    // The page opens in the best lighting computed, as the export does.
    input.start_mode = settings.bounces > 0 ? "interreflected" : "shadowed";
    const char* path = settings.html_file.c_str();
    std::string reason;
    if (ExportHtml(input, settings.html_file, &reason) != 0) {
        printf(" Export to %s failed: %s\n", path, reason.c_str());
        return 1;
    }
    printf(" Exported %s\n", path);
    return 0;
}

// -hs auto: the scale at which the brighter vertices of the scene, lit by the light in use in
// the best diffuse mode computed, come out at 1.0. The light was projected at scale 1 and is
// linear in the scale, so every probe's vector is multiplied by it.
void ChooseHdrScale() {
    const std::vector<ShRgb> light = LightInUse(0);
    std::vector<const ShRgb*> vectors;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        ShRgb* const* kept = settings.bounces > 0 ? mesh.interreflected : mesh.shadowed;
        for (int v = 0; v < mesh.vertex_count; ++v) vectors.push_back(kept[v]);
    }
    const double scale = ExposureScale(light.data(), vectors, settings.coeff_count);
    if (!(scale > 0.0)) {
        printf(" Note: no vertex is lit; HDR scale left at 1.\n");
        return;
    }
    // A light so faint that its scale passes what the stored scale can hold gets the largest.
    const float chosen = scale < FLT_MAX ? static_cast<float>(scale) : FLT_MAX;
    settings.hdr_scale = chosen;
    std::set<ShRgb*> scaled;
    for (ShRgb* probe : probe_lights) {
        if (!scaled.insert(probe).second) continue;
        for (int i = 0; i < settings.coeff_count; ++i) {
            probe[i].r *= chosen;
            probe[i].g *= chosen;
            probe[i].b *= chosen;
        }
    }
    printf(" HDR scale chosen: %g\n", static_cast<double>(chosen));
}

}  // namespace

namespace {

// Projects a probe's image into light with the run's samples, between the lines that say so;
// an added probe's lines name its file, the main probe's (name null) do not.
void ProjectProbe(const char* name, const HdrImage* image, ShRgb* light) {
    printf("\n SH projecting HDR image%s%s...\n", name ? " " : "", name ? name : "");
    printf(" Calculating %d bands (%d coefficients)...\n", settings.bands, settings.coeff_count);
    ProjectLight(image, spherical_samples, light, settings.sample_count, settings.coeff_count,
                 settings.hdr_scale);
    printf(" SH projecting HDR image done.\n");
}

// Projects an added probe's image into a light vector of its own, appended to probe_lights.
// Returns 0, or -1 after saying why.
int ProjectAddedProbe(const char* path, HdrImage* image) {
    ShRgb* light =
        static_cast<ShRgb*>(calloc(static_cast<size_t>(settings.coeff_count), sizeof(ShRgb)));
    if (!light) {
        printf(" Memory allocation for HDRI SH coefficients failed!\n");
        return -1;
    }
    probe_lights.push_back(light);
    ProjectProbe(path, image, light);
    return 0;
}

void FreeAddedImages() {
    for (HdrImage& image : added_images) free(image.pixels);
    added_images.clear();
}

}  // namespace

void LoadHdrImage(const char* path, HdrImage* image, int layout) {
    switch (ReadHdrImage(path, image, layout)) {
        case HDR_LOADED: return;
        case HDR_UNREADABLE: exit(1);
        case HDR_OUT_OF_MEMORY: exit(0);
    }
}

namespace {

// The scene file's size and CRC, read once per run for whichever file records them.
SceneStamp scene_stamp;
// Set when the adaptive refinement was computed anew: no cache of a later pass may be read.
bool refinement_recomputed = false;

TransferPassInput PassInput() {
    TransferPassInput input;
    input.scene = &scene;
    input.samples = spherical_samples;
    input.sample_count = settings.sample_count;
    input.bands = settings.bands;
    input.coeff_count = settings.coeff_count;
    input.threads = settings.threads;
    input.bounces = settings.bounces;
    input.no_cache = settings.no_cache != 0;
    input.scene_file = settings.scene_file;
    input.cache_variant = SceneCacheVariant(scene);
    const std::string refinement = RefinementVariant(settings);
    if (!refinement.empty()) {
        input.cache_variant += (input.cache_variant.empty() ? "" : "_") + refinement;
    }
    // Textured corners have colours of their own, which no cache written before them holds.
    if (SceneTextured(scene)) input.cache_variant += input.cache_variant.empty() ? "tex" : "_tex";
    // The axis the geometry was read with, as the import decided it: parts made with -up z of a
    // file that is z-up of its own fit a run without -up, as its caches do.
    input.up_axis = scene.up_axis;
    input.samples_per_axis = settings.samples;
    input.shard_index = settings.shard_index;
    input.shard_count = settings.shard_count;
    input.scene_stamp = &scene_stamp;
    return input;
}

// The uniform rounds, right after the import. Returns 0, or the run's status after saying why
// they cannot be made.
int SubdivideScene() {
    const double length = settings.subdivide_length;
    // Counted before anything is allocated, exactly far past the limit: a face split on all sides
    // costs the count one piece per halving.
    const int64_t count = CountUniformTriangles(scene, length, int64_t(1) << 60);
    if (count > INT_MAX) {
        printf(
            " Subdivision would make %lld triangles, more than the program can hold; use a "
            "larger length.\n",
            static_cast<long long>(count));
        return 1;
    }
    if (SubdivideUniform(&scene, settings.coeff_count, length) != REFINE_DONE) {
        printf(" Subdivision does not fit in memory.\n");
        return 1;
    }
    printf(" Subdivided to %d triangles and %lld vertices (edges at most %g).\n",
           scene.triangle_count, static_cast<long long>(CountUsedVertices(scene)), length);
    ReplaceRayTriangles(scene);
    return 0;
}

// The adaptive rounds, with the light projected. Returns 0 or the run's status.
int RefineAdaptively(AdaptiveResult* result) {
    AdaptiveInput input;
    input.pass = PassInput();
    input.options.subdivide_length = settings.subdivide_length;
    input.options.threshold = settings.adaptive_threshold;
    input.options.levels = static_cast<uint32_t>(settings.adaptive_levels);
    input.options.min_edge =
        settings.min_edge > 0.0 ? settings.min_edge : UsedPointsDiagonal(scene) * 1e-3;
    input.stamp = RefinementStamp();
    input.stamp.bands = static_cast<uint32_t>(settings.bands);
    input.stamp.samples = static_cast<uint32_t>(settings.samples);
    input.stamp.up_axis = static_cast<uint32_t>(static_cast<unsigned char>(input.pass.up_axis));
    input.stamped = StampSceneFile(settings.scene_file, &scene_stamp);
    input.keep_corners = !settings.export_file.empty();
    input.stamp.scene_size = scene_stamp.size;
    input.stamp.scene_crc = scene_stamp.crc;
    const int status = RunAdaptiveRefinement(input, result);
    refinement_recomputed = result->computed;
    return status;
}

// With -gt, when the glossy cache will not be read, the memory for the matrices, so that the
// shadowed pass sums them from its own rays; without it the glossy pass tries again and says
// so.
void PrepareGlossyTransfer() {
    if (!settings.glossy || IsShardRun(settings)) return;
    TransferPassInput input = PassInput();
    if (refinement_recomputed) input.no_cache = true;
    if (GlossyCacheFits(input)) return;
    size_t records = 0;
    for (int m = 0; m < scene.mesh_count; ++m)
        records += static_cast<size_t>(scene.meshes[m].vertex_count);
    const size_t matrix_doubles = GlossyMatrixSize(settings.coeff_count);
    if (records != 0 && matrix_doubles > SIZE_MAX / sizeof(double) / records) return;
    try {
        glossy_transfer.values.assign(records * matrix_doubles, 0.0);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

}  // namespace

void RunTransferPass(TransferPassKind kind) {
    TransferPassInput input = PassInput();
    if (refinement_recomputed) input.no_cache = true;
    if (keep_export_corners && kind == export_pass) input.corner_vectors = export_corners.data();
    if (settings.glossy) input.glossy = &glossy_transfer;
    const int status = ProcessTransferPass(kind, input);
    if (status != 0) {
        fflush(stdout);
        exit(status);
    }
}

int RunPrecomputation(int argc, char** argv) {
    SetDefaultSettings(&settings);
    PrintBanner();
    ParseCommandLine(argc, argv);
    DeriveCounts(&settings);

    ResetRayTracer();
    SceneFileOptions scene_options;
    scene_options.up_axis = settings.up_axis;
    scene_options.auto_camera = settings.auto_camera;
    if (settings.import_timeout > 0) {
        scene_options.limits.timeout_seconds = settings.import_timeout;
        scene_options.limits.seconds_per_mib = 0.0;
    }
    scene_options.glossy_materials = settings.glossy;
    const char* path = settings.scene_file.c_str();
    if (ImportSceneFile(path, &scene, settings.coeff_count, scene_options) == -1) return -1;
    if (settings.subdivide_length > 0.0) {
        const int status = SubdivideScene();
        if (status != 0) return status;
    }
    if (settings.verbose) {
        // The file's own cameras, not the framing view made for a scene without one.
        printf(" Scene contains: %d camera(s), %d light(s), %d material(s)\n",
               scene.camera_count - scene.framed_camera,
               scene.light_count, scene.material_count);
        printf("                 %d meshe(s), %d triangle(s)\n", scene.mesh_count,
               scene.triangle_count);
    }
    std::thread sampler;
    const bool drawn_early = DrawSamplesEarly(&sampler);
    BuildBsp(settings.threads);
    if (drawn_early) sampler.join();

    LoadHdrImage(settings.hdr_file.c_str(), &hdr_image, settings.probe_layout);
    // Every added probe is read as the main one is, and fails the run as that one would.
    added_images.assign(settings.added_probes.size(), HdrImage{});
    for (size_t k = 0; k < added_images.size(); ++k) {
        LoadHdrImage(settings.added_probes[k].c_str(), &added_images[k], settings.probe_layout);
    }

    if (!drawn_early && AllocateSamples() != 0) return -1;
    light_vector = static_cast<ShRgb*>(calloc(static_cast<size_t>(settings.coeff_count), sizeof(ShRgb)));
    if (!light_vector) {
        printf(" Memory allocation for HDRI SH coefficients failed!\n");
        return -1;
    }

    printf("\n\n Calculating %dx%d (%d) stratified spherical samples...\n", settings.samples,
           settings.samples, settings.sample_count);
    if (!drawn_early) GenerateSphericalSamples(spherical_samples, settings.samples, settings.bands);
    printf(" Stratified sampling done.\n");

    ProjectProbe(nullptr, &hdr_image, light_vector);
    probe_lights.assign(1, light_vector);
    for (size_t k = 0; k < added_images.size(); ++k) {
        if (ProjectAddedProbe(settings.added_probes[k].c_str(), &added_images[k]) != 0) return -1;
    }
    if (settings.light_window != LIGHT_WINDOW_NONE) {
        printf(" Light windowed (%s).\n",
               LightWindowName(static_cast<LightWindow>(settings.light_window)));
    }
    const double yaw = WrapDegrees(settings.light_yaw);
    const double pitch = WrapDegrees(settings.light_pitch);
    if (yaw != 0.0 || pitch != 0.0) {
        printf(" Light turned by yaw %g and pitch %g degrees.\n", yaw, pitch);
    }
    if (settings.verbose) {
        const std::vector<ShRgb> light = LightInUse(0);
        for (int j = 0; j < settings.coeff_count; ++j) {
            printf(" SH Coefficient #%d: %lf - %lf - %lf\n", j, light[j].r, light[j].g, light[j].b);
        }
    }

    AdaptiveResult refined;
    if (settings.adaptive_threshold > 0.0) {
        const int status = RefineAdaptively(&refined);
        if (status != 0) return status;
    }
    if (!settings.export_file.empty()) keep_export_corners = ReserveExportCorners();
    if (refined.computed) {
        // The rounds left every corner's vectors of both passes, and wrote their caches.
        if (keep_export_corners && export_pass != PASS_INTERREFLECTED) {
            const std::vector<ShRgb>& kept = refined.corners[export_pass == PASS_SHADOWED ? 1 : 0];
            if (kept.size() == export_corners.size()) {
                std::copy(kept.begin(), kept.end(), export_corners.begin());
            } else {
                keep_export_corners = false;  // the export then says the memory was short
            }
        }
        std::vector<ShRgb>().swap(refined.corners[0]);
        std::vector<ShRgb>().swap(refined.corners[1]);
    } else {
        RunTransferPass(PASS_UNSHADOWED);
        PrepareGlossyTransfer();
        RunTransferPass(PASS_SHADOWED);
    }
    // The interreflected pass needs every vertex's shadowed vector, which a shard run lacks; the
    // run that assembles the caches runs it. A shard run's glossy part comes with its shadowed
    // one.
    if (settings.bounces > 0 && !IsShardRun(settings)) {
        // Only now, for the scene as the refinement left it: a run without this pass holds none.
        if (AllocateInterreflected(&scene, settings.coeff_count) == -1) return -1;
        RunTransferPass(PASS_INTERREFLECTED);
    }
    if (settings.glossy && !IsShardRun(settings)) RunTransferPass(PASS_GLOSSY);
    // A shard run has only its slice of the vectors and makes no output the scale is for.
    if (settings.hdr_scale_auto && !IsShardRun(settings)) ChooseHdrScale();

    FreeRayObjects();
    if (!settings.export_file.empty()) {
        const int status = RunExport();
        if (status != 0) return status;
    }
    if (!settings.html_file.empty()) {
        const int status = RunHtmlExport();
        if (status != 0) return status;
    }
    // The renders come next, from the program, which holds the viewer.
    if (settings.no_display && settings.renders.empty()) CleanUpAndExit();
    return 0;
}

void CleanUpAndExit() {
    printf("\n Cleaning up memory and exiting...\n\n");
    FreeSamples(spherical_samples);
    spherical_samples = nullptr;
    for (size_t k = 1; k < probe_lights.size(); ++k) free(probe_lights[k]);
    FreeAddedImages();
    probe_lights.clear();
    free(light_vector);
    light_vector = nullptr;
    free(hdr_image.pixels);
    hdr_image.pixels = nullptr;
    FreeScene(&scene);
    std::vector<double>().swap(glossy_transfer.values);
    fflush(stdout);
    exit(0);
}
