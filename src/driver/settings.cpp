// driver/settings.cpp: defaults, banner, usage text and the command-line parser.
#include "driver/settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "driver/shard_part.h"

#ifndef VELUCAST_PLATFORM_TAG
#define VELUCAST_PLATFORM_TAG "unknown"
#endif

Settings settings;

void SetDefaultSettings(Settings* s) {
    s->scene_file.clear();
    s->hdr_file.clear();
    s->hdr_scale = 0.35f;
    s->hdr_scale_auto = 0;
    s->bands = 4;
    s->samples = 100;
    s->width = 800;
    s->height = 600;
    s->direct_mode = 0;
    s->no_display = 0;
    s->no_cache = 0;
    s->verbose = 0;
    s->threads = 1;
    s->probe_layout = PROBE_ANGULAR;
    s->bounces = 0;
    s->glossy = 0;
    s->up_axis = 0;
    s->auto_camera = 0;
    s->import_timeout = 0;
    s->shard_index = 0;
    s->shard_count = 0;
    s->export_file.clear();
    s->export_mode = OUTPUT_BEST;
    s->html_file.clear();
    s->render_mode = OUTPUT_SHADOWED;
    s->render_camera = 0;
    s->renders.clear();
    s->light_window = 0;
    s->light_yaw = 0.0;
    s->light_pitch = 0.0;
    s->subdivide_length = 0.0;
    s->adaptive_threshold = 0.0;
    s->adaptive_levels = 4;
    s->min_edge = 0.0;
    s->light_options_given = 0;
    s->added_probes.clear();
    s->render_light_given = 0;
    s->render_light_yaw = 0.0;
    s->render_light_pitch = 0.0;
    s->render_probe = 0;
    s->sample_count = 0;
    s->coeff_count = 0;
}

void PrintBanner() {
    printf("\n Velucast (" VELUCAST_PLATFORM_TAG
           ") - spherical harmonic lighting, written by the Velucast developers\n");
    printf("\n RGBE image reading follows the Radiance RGBE picture format.\n");
    printf(" 3DS file handling uses lib3ds.\n");
}

void PrintUsage() {
    static const char* const USAGE[] = {
        "\n Usage: Velucast [options]\n\n",
        " Example: Velucast -b 5 -s 100 -3ds test.3ds -hdr test.hdr\n\n",
        " Options:\n",
        "  -w/--width       integer      width of the output image\n",
        "  -h/--height      integer      height of the output image\n",
        "  -s/--samples     integer      number of samples (in one dimension)\n",
        "  -b/--bands       integer      number of bands\n",
        "  -hdr/--hdr       string       input hdr image filename\n",
        "  -hs/--hdrscale   float        scale the intensity of the input HDR image\n",
        "  -dm/--directmode              Force direct display mode\n",
        "  -3ds/--3ds       string       input 3ds filename\n",
        "  -nd/--nodisplay               Only calculate SH coefficients (no display)\n",
        "  -nc/--nocache                 do not try to read cached SH coefficients\n",
        "  -v/--verbose                  verbose mode\n",
        "  -?/--help                     this help message\n\n",
    };
    for (const char* piece : USAGE) fputs(piece, stdout);
    // The options added since the list above, in the order of the README's options table, laid
    // out in its columns; a name or value wider than its column is followed by one space.
    static const struct {
        const char* names;
        const char* value;
        const char* meaning;
    } FURTHER[] = {
        {"-up/--up", "y|z", "axis that points up in the scene file"},
        {"-ac/--autocamera", "", "give a 3ds file without a camera the framing view"},
        {"-it/--import-timeout", "integer", "seconds the scene's import may take (1 .. 86400)"},
        {"-pl/--probe-layout", "string", "probe layout: angular (default) or latlong"},
        {"-j/--threads", "integer", "threads (default 1, 0 = one per core)"},
        {"-ib/--bounces", "integer", "bounces of interreflected light (default 0)"},
        {"-gt/--glossy", "", "compute the glossy transfer and its render mode"},
        {"-sub/--subdivide", "real", "split every edge longer than this before the passes"},
        {"-ad/--adaptive", "real", "split where the occlusion changes more than this"},
        {"-adl/--adaptive-levels", "integer", "rounds of adaptive splitting (default 4)"},
        {"-me/--min-edge", "real", "shortest edge adaptive splitting makes"},
        {"-sd/--shard", "I/N", "compute only the I-th of N slices into part files"},
        {"-ex/--export", "string", "write the relit scene as glTF (.glb or .gltf)"},
        {"-em/--export-mode", "string", "lighting of the export (default: the best computed)"},
        {"-eh/--export-html", "string", "write a web page that relights the scene (.html)"},
        {"-r/--render", "string", "draw one frame off screen into a .png file"},
        {"-rm/--render-mode", "string", "mode of the renders after it (default: shadowed)"},
        {"-rc/--render-camera", "integer", "camera of the renders after it, counted from 0"},
        {"-ap/--add-probe", "string", "another light probe, after the -hdr one"},
        {"-lw/--light-window", "string", "light window: none (default), hann or lanczos"},
        {"-lr/--light-rotation", "YAW[,PITCH]", "turn of the light in degrees (viewer, export)"},
        {"-rl/--render-light-rotation", "YAW[,PITCH]", "turn of the light of the renders after it"},
        {"-rp/--render-probe", "integer", "probe of the renders after it (0: the -hdr one)"},
    };
    fputs(" Further options:\n", stdout);
    const int NAME_END = 19;   // the column the value starts at
    const int VALUE_END = 32;  // the column the meaning starts at
    for (const auto& o : FURTHER) {
        int column = printf("  %s", o.names);
        column += printf("%*s", column < NAME_END ? NAME_END - column : 1, "");
        column += printf("%s", o.value);
        printf("%*s%s\n", column < VALUE_END ? VALUE_END - column : 1, "", o.meaning);
    }
    fputs("\n", stdout);
}

namespace {

enum OptionId {
    OPT_HELP,
    OPT_NO_DISPLAY,
    OPT_NO_CACHE,
    OPT_VERBOSE,
    OPT_SAMPLES,
    OPT_BANDS,
    OPT_WIDTH,
    OPT_HEIGHT,
    OPT_DIRECT_MODE,
    OPT_HDR_SCALE,
    OPT_HDR,
    OPT_3DS,
    OPT_THREADS,
    OPT_PROBE_LAYOUT,
    OPT_BOUNCES,
    OPT_GLOSSY,
    OPT_UP,
    OPT_AUTO_CAMERA,
    OPT_IMPORT_TIMEOUT,
    OPT_SHARD,
    OPT_EXPORT,
    OPT_EXPORT_MODE,
    OPT_EXPORT_HTML,
    OPT_RENDER,
    OPT_RENDER_MODE,
    OPT_RENDER_CAMERA,
    OPT_SUBDIVIDE,
    OPT_ADAPTIVE,
    OPT_ADAPTIVE_LEVELS,
    OPT_MIN_EDGE,
    OPT_LIGHT_ROTATION,
    OPT_RENDER_LIGHT_ROTATION,
    OPT_ADD_PROBE,
    OPT_RENDER_PROBE,
    OPT_LIGHT_WINDOW,
};

struct OptionSpec {
    const char* short_name;
    const char* long_name;
    OptionId id;
};

// Compared in this order, help first.
const OptionSpec OPTIONS[] = {
    {"-?", "--help", OPT_HELP},
    {"-nd", "--nodisplay", OPT_NO_DISPLAY},
    {"-nc", "--nocache", OPT_NO_CACHE},
    {"-v", "--verbose", OPT_VERBOSE},
    {"-s", "--samples", OPT_SAMPLES},
    {"-b", "--bands", OPT_BANDS},
    {"-w", "--width", OPT_WIDTH},
    {"-h", "--height", OPT_HEIGHT},
    {"-dm", "--directmode", OPT_DIRECT_MODE},
    {"-hs", "--hdrscale", OPT_HDR_SCALE},
    {"-hdr", "--hdr", OPT_HDR},
    {"-3ds", "--3ds", OPT_3DS},
    {"-j", "--threads", OPT_THREADS},
    {"-pl", "--probe-layout", OPT_PROBE_LAYOUT},
    {"-ib", "--bounces", OPT_BOUNCES},
    {"-gt", "--glossy", OPT_GLOSSY},
    // The scene need not be a 3DS file: the same option under a neutral name.
    {"--scene", "--scene", OPT_3DS},
    {"-up", "--up", OPT_UP},
    {"-ac", "--autocamera", OPT_AUTO_CAMERA},
    {"-it", "--import-timeout", OPT_IMPORT_TIMEOUT},
    {"-sd", "--shard", OPT_SHARD},
    {"-ex", "--export", OPT_EXPORT},
    {"-em", "--export-mode", OPT_EXPORT_MODE},
    {"-eh", "--export-html", OPT_EXPORT_HTML},
    {"-r", "--render", OPT_RENDER},
    {"-rm", "--render-mode", OPT_RENDER_MODE},
    {"-rc", "--render-camera", OPT_RENDER_CAMERA},
    {"-sub", "--subdivide", OPT_SUBDIVIDE},
    {"-ad", "--adaptive", OPT_ADAPTIVE},
    {"-adl", "--adaptive-levels", OPT_ADAPTIVE_LEVELS},
    {"-me", "--min-edge", OPT_MIN_EDGE},
    {"-lr", "--light-rotation", OPT_LIGHT_ROTATION},
    {"-rl", "--render-light-rotation", OPT_RENDER_LIGHT_ROTATION},
    {"-ap", "--add-probe", OPT_ADD_PROBE},
    {"-rp", "--render-probe", OPT_RENDER_PROBE},
    {"-lw", "--light-window", OPT_LIGHT_WINDOW},
};

}  // namespace

std::vector<std::string> OptionNames() {
    std::vector<std::string> names = {"/?"};
    for (const OptionSpec& o : OPTIONS) {
        names.push_back(o.short_name);
        if (strcmp(o.long_name, o.short_name) != 0) names.push_back(o.long_name);
    }
    return names;
}

namespace {

// A missing file name is not an error of the kind the other refusals are: it ends with 0.
const int MISSING_FILE_STATUS = 0;
const int REFUSED_STATUS = -1;

void ReportMissingFileName(const char* option) {
    printf("\n filename must be specified using the %s switch\n", option);
    PrintUsage();
}

// A decimal integer prefix as atoi reads it (leading white space, one sign, digits up to the
// first other character, no digits reading as 0), but saturating instead of wrapping so that
// values beyond the 32-bit range are caught by the caller's range test.
long long ReadIntegerPrefix(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value < LLONG_MAX / 100) value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

// Reads an integer option's value into *out; false, having said why, when it is not in
// 1 .. max.
bool ReadCount(const char* text, const char* what, long long max, int* out) {
    long long value = ReadIntegerPrefix(text);
    if (value <= 0) {
        printf(" %s must be strictly positive.\n", what);
        return false;
    }
    if (value > max) {
        printf(" %s must be at most %lld.\n", what, max);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// The thread count: 0 (one thread per core) or more.
bool ReadThreads(const char* text, int* out) {
    long long value = ReadIntegerPrefix(text);
    if (value < 0) {
        printf(" number of threads must be 0 (one per core) or more.\n");
        return false;
    }
    if (value > MAX_THREADS) {
        printf(" number of threads must be at most %d.\n", MAX_THREADS);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// The number of bounces of interreflected light: 0 (no interreflected pass) to MAX_BOUNCES.
bool ReadBounces(const char* text, int* out) {
    long long value = ReadIntegerPrefix(text);
    if (value < 0) {
        printf(" number of bounces must be 0 or more.\n");
        return false;
    }
    if (value > MAX_BOUNCES) {
        printf(" number of bounces must be at most %d.\n", MAX_BOUNCES);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// A shard as I/N: two decimal numbers and nothing else, 1 <= I <= N <= MAX_SHARDS. Stricter
// than the counts, since a typo here would silently compute the wrong slice.
bool ReadShard(const char* text, Settings* s) {
    long long numbers[2] = {0, 0};
    const char* p = text;
    for (int k = 0; k < 2; ++k) {
        const char* digits = p;
        while (*p >= '0' && *p <= '9' && p - digits < 5)
            numbers[k] = numbers[k] * 10 + (*p++ - '0');
        if (p == digits || (*p >= '0' && *p <= '9') || *p != (k == 0 ? '/' : '\0')) {
            numbers[0] = 0;
            break;
        }
        ++p;
    }
    if (numbers[0] < 1 || numbers[0] > numbers[1] || numbers[1] > MAX_SHARDS) {
        printf(" shard must be I/N with 1 <= I <= N <= %d.\n", MAX_SHARDS);
        return false;
    }
    s->shard_index = static_cast<int>(numbers[0]);
    s->shard_count = static_cast<int>(numbers[1]);
    return true;
}

// Whole seconds, digits only: a limit mistyped would stop an import too early or let a hang
// keep the user waiting.
bool ReadImportTimeout(const char* text, int* out) {
    long long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= MAX_IMPORT_TIMEOUT; ++p)
        value = value * 10 + (*p - '0');
    if (p == text || *p != '\0' || value < 1 || value > MAX_IMPORT_TIMEOUT) {
        printf(" import timeout must be between 1 and %d seconds.\n", MAX_IMPORT_TIMEOUT);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool ReadScale(const char* text, float* out, int* automatic) {
    // The scale chosen after the passes from how bright the lit scene comes out; the light is
    // projected at scale 1 until then.
    if (strcmp(text, "auto") == 0) {
        *out = 1.0f;
        *automatic = 1;
        return true;
    }
    // strtod reads a decimal prefix, ignores trailing text and gives 0 for no number.
    double value = strtod(text, nullptr);
    if (!(value > 0.0)) {
        printf(" HDR scale factor must be strictly positive.\n");
        return false;
    }
    float stored = static_cast<float>(value);
    if (!std::isfinite(stored)) {
        // An infinite scale would turn every light coefficient into inf or NaN.
        printf(" HDR scale factor must be a finite number below 3.4e38.\n");
        return false;
    }
    *out = stored;
    *automatic = 0;
    return true;
}

// The layout names are whole words, compared case-sensitively as the option names are.
bool ReadProbeLayout(const char* text, int* out) {
    if (strcmp(text, "angular") == 0) {
        *out = PROBE_ANGULAR;
    } else if (strcmp(text, "latlong") == 0) {
        *out = PROBE_LATLONG;
    } else {
        printf(" probe layout must be angular or latlong.\n");
        return false;
    }
    return true;
}

// The name of a file ends in suffix, compared without regard to case.
bool EndsWith(const char* text, const char* suffix) {
    const size_t n = strlen(text);
    const size_t k = strlen(suffix);
    return n >= k && strcasecmp(text + n - k, suffix) == 0;
}

// The drawn modes by name; the export takes all but the default mode.
bool ReadMode(const char* text, bool export_mode, int* out) {
    static const struct {
        const char* name;
        int mode;
    } MODES[] = {{"default", OUTPUT_DEFAULT},
                 {"unshadowed", OUTPUT_UNSHADOWED},
                 {"shadowed", OUTPUT_SHADOWED},
                 {"interreflected", OUTPUT_INTERREFLECTED},
                 {"glossy", OUTPUT_GLOSSY}};
    for (const auto& m : MODES) {
        if (strcmp(text, m.name) == 0 && !(export_mode && m.mode == OUTPUT_DEFAULT)) {
            *out = m.mode;
            return true;
        }
    }
    if (export_mode)
        printf(" export mode must be unshadowed, shadowed, interreflected or glossy.\n");
    else
        printf(" render mode must be default, unshadowed, shadowed, interreflected or glossy.\n");
    return false;
}

bool ReadExportFile(const char* text, Settings* s) {
    if (!EndsWith(text, ".glb") && !EndsWith(text, ".gltf")) {
        printf(" export file must end in .glb or .gltf.\n");
        return false;
    }
    s->export_file = text;
    return true;
}

bool ReadHtmlFile(const char* text, Settings* s) {
    if (!EndsWith(text, ".html")) {
        printf(" html file must end in .html.\n");
        return false;
    }
    s->html_file = text;
    return true;
}

bool AddRender(const char* text, Settings* s) {
    if (!EndsWith(text, ".png")) {
        printf(" render file must end in .png.\n");
        return false;
    }
    // Without a -rl before it, the render's rotation is the -lr one, filled in once every
    // option is read.
    s->renders.push_back({text, s->render_mode, s->render_camera, s->render_light_yaw,
                          s->render_light_pitch, s->render_probe, s->render_light_given});
    return true;
}

// A length or threshold of the refinement: the whole text a positive finite number, nothing
// before or after it, since these values name cache files.
bool ReadPositive(const char* text, const char* message, double* out) {
    char* end = nullptr;
    errno = 0;
    const bool starts_well = *text != '\0' && !isspace(static_cast<unsigned char>(*text));
    const double value = starts_well ? strtod(text, &end) : 0.0;
    if (!starts_well || *end != '\0' || !std::isfinite(value) || !(value > 0.0)) {
        printf("%s", message);
        return false;
    }
    *out = value;
    return true;
}

bool ReadAdaptiveLevels(const char* text, int* out) {
    long long value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9' && value <= MAX_ADAPTIVE_LEVELS)
        value = value * 10 + (*p++ - '0');
    if (p == text || *p != '\0' || value < 1 || value > MAX_ADAPTIVE_LEVELS) {
        printf(" adaptive levels must be between 1 and %d.\n", MAX_ADAPTIVE_LEVELS);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// One angle of a rotation: a finite decimal number as strtod reads it, but with no white
// space, no hexadecimal and no infinity or NaN; *end is where it stops.
bool ReadAngle(const char* text, double* out, const char** end) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
    char* stop = nullptr;
    const double value = strtod(text, &stop);
    if (stop == text || !std::isfinite(value)) return false;
    for (const char* c = text; c < stop; ++c) {
        if (*c == 'x' || *c == 'X') return false;
    }
    *out = value;
    *end = stop;
    return true;
}

// YAW or YAW,PITCH in degrees, and nothing else.
bool ReadRotation(const char* text, const char* what, double* yaw, double* pitch) {
    double first = 0.0;
    double second = 0.0;
    const char* p = nullptr;
    bool good = ReadAngle(text, &first, &p);
    if (good && *p == ',') good = ReadAngle(p + 1, &second, &p);
    if (!good || *p != '\0') {
        printf(" %s must be YAW or YAW,PITCH in degrees.\n", what);
        return false;
    }
    *yaw = first;
    *pitch = second;
    return true;
}

bool ReadLightWindow(const char* text, int* out) {
    static const char* const NAMES[] = {"none", "hann", "lanczos"};
    for (int w = 0; w < 3; ++w) {
        if (strcmp(text, NAMES[w]) == 0) {
            *out = w;
            return true;
        }
    }
    printf(" light window must be none, hann or lanczos.\n");
    return false;
}

// A whole non-negative number of digits alone, held below the 32-bit range; -1 otherwise.
// Its range is known only once every probe is named, so it is checked then.
long long ReadProbeIndex(const char* text) {
    if (!*text) return -1;
    long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        if (value < INT_MAX) value = value * 10 + (*p - '0');
    }
    return value;
}

// Reads the value of an option that takes one into s; false when the value is refused.
bool ReadValue(OptionId id, const char* value, Settings* s) {
    switch (id) {
        case OPT_SAMPLES: return ReadCount(value, "number of samples", MAX_SAMPLES, &s->samples);
        case OPT_BANDS: return ReadCount(value, "number of bands", MAX_BANDS, &s->bands);
        case OPT_WIDTH: return ReadCount(value, "Display width", INT_MAX, &s->width);
        case OPT_HEIGHT: return ReadCount(value, "Display height", INT_MAX, &s->height);
        case OPT_HDR_SCALE:
            return ReadScale(value, &s->hdr_scale, &s->hdr_scale_auto);
        case OPT_HDR: s->hdr_file = value; return true;
        case OPT_3DS: s->scene_file = value; return true;
        case OPT_THREADS: return ReadThreads(value, &s->threads);
        case OPT_PROBE_LAYOUT: return ReadProbeLayout(value, &s->probe_layout);
        case OPT_BOUNCES: return ReadBounces(value, &s->bounces);
        case OPT_UP:
            if (strcmp(value, "y") != 0 && strcmp(value, "z") != 0) {
                printf(" up axis must be y or z.\n");
                return false;
            }
            s->up_axis = value[0];
            return true;
        case OPT_SHARD: return ReadShard(value, s);
        case OPT_IMPORT_TIMEOUT:
            return ReadImportTimeout(value, &s->import_timeout);
        case OPT_EXPORT: return ReadExportFile(value, s);
        case OPT_EXPORT_MODE: return ReadMode(value, true, &s->export_mode);
        case OPT_EXPORT_HTML: return ReadHtmlFile(value, s);
        case OPT_RENDER: return AddRender(value, s);
        case OPT_RENDER_MODE: return ReadMode(value, false, &s->render_mode);
        // Any integer: the cameras wrap both ways, as the camera keys do.
        case OPT_RENDER_CAMERA: s->render_camera = ReadIntegerPrefix(value); return true;
        case OPT_SUBDIVIDE:
            return ReadPositive(value, " subdivision length must be a positive number.\n",
                                &s->subdivide_length);
        case OPT_ADAPTIVE:
            return ReadPositive(value, " adaptive threshold must be a positive number.\n",
                                &s->adaptive_threshold);
        case OPT_ADAPTIVE_LEVELS:
            return ReadAdaptiveLevels(value, &s->adaptive_levels);
        case OPT_MIN_EDGE:
            return ReadPositive(value, " minimum edge length must be a positive number.\n",
                                &s->min_edge);
        case OPT_LIGHT_ROTATION:
            s->light_options_given = 1;
            return ReadRotation(value, "light rotation", &s->light_yaw, &s->light_pitch);
        case OPT_RENDER_LIGHT_ROTATION:
            s->render_light_given = 1;
            return ReadRotation(value, "render light rotation", &s->render_light_yaw,
                                &s->render_light_pitch);
        case OPT_LIGHT_WINDOW:
            s->light_options_given = 1;
            return ReadLightWindow(value, &s->light_window);
        case OPT_ADD_PROBE:
            s->added_probes.push_back(value);
            return true;
        case OPT_RENDER_PROBE:
            s->render_probe = ReadProbeIndex(value);
            return true;
        default: return true;
    }
}

// Whether every output that asks for the interreflected mode has that pass to show; a mode
// given after the last render draws nothing and asks for nothing.
bool InterreflectionAvailable(const Settings& s) {
    bool wanted = s.export_mode == OUTPUT_INTERREFLECTED && !s.export_file.empty();
    for (const RenderRequest& r : s.renders) wanted |= r.mode == OUTPUT_INTERREFLECTED;
    return s.bounces > 0 || !wanted;
}

// The same for the glossy mode and -gt.
bool GlossyAvailable(const Settings& s) {
    bool wanted = s.export_mode == OUTPUT_GLOSSY && !s.export_file.empty();
    for (const RenderRequest& r : s.renders) wanted |= r.mode == OUTPUT_GLOSSY;
    return s.glossy || !wanted;
}

}  // namespace

bool ParseArguments(int argc, char** argv, Settings* s, int* status) {
    if (argc <= 1) {
        ReportMissingFileName("-hdr");
        *status = MISSING_FILE_STATUS;
        return false;
    }
    bool have_hdr = false;
    bool have_3ds = false;
    bool adaptive_detail = false;  // -adl or -me given
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const OptionSpec* option = nullptr;
        if (strcmp(arg, "/?") == 0) {
            option = &OPTIONS[0];
        } else if (arg[0] == '-') {
            for (const OptionSpec& o : OPTIONS) {
                if (strcmp(arg, o.short_name) == 0 || strcmp(arg, o.long_name) == 0) {
                    option = &o;
                    break;
                }
            }
        }
        if (!option) continue;  // unknown arguments are ignored without a message

        switch (option->id) {
            case OPT_HELP: PrintUsage(); *status = REFUSED_STATUS; return false;
            case OPT_NO_DISPLAY: s->no_display = 1; continue;
            case OPT_NO_CACHE: s->no_cache = 1; continue;
            case OPT_VERBOSE: s->verbose = 1; continue;
            case OPT_DIRECT_MODE: s->direct_mode = 1; continue;
            case OPT_AUTO_CAMERA: s->auto_camera = 1; continue;
            case OPT_GLOSSY:
                s->glossy = 1;
                continue;
            default: break;
        }

        // Every other option consumes the next argument, whatever it is.
        if (i + 1 >= argc) {
            PrintUsage();
            *status = REFUSED_STATUS;
            return false;
        }
        const char* value = argv[++i];
        if (!ReadValue(option->id, value, s)) {
            *status = REFUSED_STATUS;
            return false;
        }
        if (option->id == OPT_ADAPTIVE_LEVELS || option->id == OPT_MIN_EDGE) adaptive_detail = true;
        if (option->id == OPT_HDR) have_hdr = true;
        if (option->id == OPT_3DS) have_3ds = true;
    }
    if (!have_hdr || !have_3ds) {
        ReportMissingFileName(have_hdr ? "-3ds" : "-hdr");
        *status = MISSING_FILE_STATUS;
        return false;
    }
    const int last_probe = static_cast<int>(s->added_probes.size());
    bool probes_known = s->render_probe >= 0 && s->render_probe <= last_probe;
    for (RenderRequest& r : s->renders) {
        probes_known &= r.probe >= 0 && r.probe <= last_probe;
        // The renders before the first -rl follow -lr, wherever it stands.
        if (!r.own_light_rotation) {
            r.light_yaw = s->light_yaw;
            r.light_pitch = s->light_pitch;
        }
    }
    if (!probes_known) {
        printf(" render probe must be between 0 and %d.\n", last_probe);
        *status = REFUSED_STATUS;
        return false;
    }
    if (!InterreflectionAvailable(*s)) {
        printf(" interreflected mode needs -ib 1 or more.\n");
        *status = REFUSED_STATUS;
        return false;
    }
    if (s->adaptive_threshold > 0.0 && IsShardRun(*s)) {
        // Each round needs every vertex of the one before, which no slice has.
        printf(" --adaptive cannot be used with --shard.\n");
        *status = REFUSED_STATUS;
        return false;
    }
    if (adaptive_detail && !(s->adaptive_threshold > 0.0)) {
        printf(" Note: -adl and -me apply only with -ad.\n");
        s->adaptive_levels = 4;
        s->min_edge = 0.0;
    }
    if (!GlossyAvailable(*s)) {
        printf(" glossy mode needs -gt.\n");
        *status = REFUSED_STATUS;
        return false;
    }
    if (IsShardRun(*s)) {
        // A shard run only makes its part files; the run that assembles the caches has the
        // whole transfer and makes the exports and pictures.
        s->no_display = 1;
        s->export_file.clear();
        s->html_file.clear();
        s->renders.clear();
    }
    return true;
}

void ParseCommandLine(int argc, char** argv) {
    int status = 0;
    if (ParseArguments(argc, argv, &settings, &status)) return;
    fflush(stdout);
    exit(status);
}

std::string PlainDecimal(double value) {
    // The fewest significant digits that read back to the same double, then written out in full.
    char text[64];
    int digits = 1;
    for (; digits < 17; ++digits) {
        snprintf(text, sizeof text, "%.*e", digits - 1, value);
        if (strtod(text, nullptr) == value) break;
    }
    snprintf(text, sizeof text, "%.*e", digits - 1, value);
    std::string mantissa;
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    for (; *p && *p != 'e'; ++p) {
        if (*p != '.') mantissa += *p;
    }
    const int exponent = *p == 'e' ? atoi(p + 1) : 0;
    // mantissa holds d.ddd without the point; the point belongs after digit exponent + 1.
    std::string out;
    const int point = exponent + 1;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + mantissa;
    } else if (point >= static_cast<int>(mantissa.size())) {
        out = mantissa + std::string(static_cast<size_t>(point) - mantissa.size(), '0');
    } else {
        out = mantissa.substr(0, static_cast<size_t>(point)) + "." +
              mantissa.substr(static_cast<size_t>(point));
    }
    return negative ? "-" + out : out;
}

std::string RefinementVariant(const Settings& s) {
    std::string variant;
    auto add = [&variant](const std::string& part) {
        variant += (variant.empty() ? "" : "_") + part;
    };
    if (s.subdivide_length > 0.0) add("sub" + PlainDecimal(s.subdivide_length));
    if (s.adaptive_threshold > 0.0) {
        add("ad" + PlainDecimal(s.adaptive_threshold) + "x" + std::to_string(s.adaptive_levels));
        if (s.min_edge > 0.0) add("me" + PlainDecimal(s.min_edge));
    }
    return variant;
}

void DeriveCounts(Settings* s) {
    s->sample_count = s->samples * s->samples;
    s->coeff_count = s->bands * s->bands;
}
