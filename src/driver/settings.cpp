// driver/settings.cpp: defaults, banner, usage text and the command-line parser.
#include "driver/settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELUCAST_PLATFORM_TAG
#define VELUCAST_PLATFORM_TAG "unknown"
#endif

Settings settings;

void SetDefaultSettings(Settings* s) {
    s->scene_file.clear();
    s->hdr_file.clear();
    s->hdr_scale = 0.35f;
    s->bands = 4;
    s->samples = 100;
    s->width = 800;
    s->height = 600;
    s->direct_mode = 0;
    s->no_display = 0;
    s->no_cache = 0;
    s->verbose = 0;
    s->threads = 1;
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
}

namespace {

enum OptionId {
    OPT_HELP, OPT_NO_DISPLAY, OPT_NO_CACHE, OPT_VERBOSE, OPT_SAMPLES, OPT_BANDS, OPT_WIDTH,
    OPT_HEIGHT, OPT_DIRECT_MODE, OPT_HDR_SCALE, OPT_HDR, OPT_3DS, OPT_THREADS,
};

struct OptionSpec {
    const char* short_name;
    const char* long_name;
    OptionId id;
};

// Compared in this order, help first.
const OptionSpec OPTIONS[] = {
    {"-?", "--help", OPT_HELP},          {"-nd", "--nodisplay", OPT_NO_DISPLAY},
    {"-nc", "--nocache", OPT_NO_CACHE},  {"-v", "--verbose", OPT_VERBOSE},
    {"-s", "--samples", OPT_SAMPLES},    {"-b", "--bands", OPT_BANDS},
    {"-w", "--width", OPT_WIDTH},        {"-h", "--height", OPT_HEIGHT},
    {"-dm", "--directmode", OPT_DIRECT_MODE}, {"-hs", "--hdrscale", OPT_HDR_SCALE},
    {"-hdr", "--hdr", OPT_HDR},          {"-3ds", "--3ds", OPT_3DS},
    {"-j", "--threads", OPT_THREADS},
};

[[noreturn]] void Quit(int status) {
    fflush(stdout);
    exit(status);
}

[[noreturn]] void FailFileName(const char* option) {
    printf("\n filename must be specified using the %s switch\n", option);
    PrintUsage();
    Quit(0);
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

// Reads an integer option's value; ends the process when it is not in 1 .. max.
int ReadCount(const char* text, const char* what, long long max) {
    long long value = ReadIntegerPrefix(text);
    if (value <= 0) {
        printf(" %s must be strictly positive.\n", what);
        Quit(-1);
    }
    if (value > max) {
        printf(" %s must be at most %lld.\n", what, max);
        Quit(-1);
    }
    return static_cast<int>(value);
}

// The thread count: 0 (one thread per core) or more.
int ReadThreads(const char* text) {
    long long value = ReadIntegerPrefix(text);
    if (value < 0) {
        printf(" number of threads must be 0 (one per core) or more.\n");
        Quit(-1);
    }
    if (value > MAX_THREADS) {
        printf(" number of threads must be at most %d.\n", MAX_THREADS);
        Quit(-1);
    }
    return static_cast<int>(value);
}

float ReadScale(const char* text) {
    // strtod reads a decimal prefix, ignores trailing text and gives 0 for no number.
    double value = strtod(text, nullptr);
    if (!(value > 0.0)) {
        printf(" HDR scale factor must be strictly positive.\n");
        Quit(-1);
    }
    float stored = static_cast<float>(value);
    if (!std::isfinite(stored)) {
        // An infinite scale would turn every light coefficient into inf or NaN.
        printf(" HDR scale factor must be a finite number below 3.4e38.\n");
        Quit(-1);
    }
    return stored;
}

}  // namespace

void ParseCommandLine(int argc, char** argv) {
    if (argc <= 1) FailFileName("-hdr");
    bool have_hdr = false;
    bool have_3ds = false;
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
            case OPT_HELP: PrintUsage(); Quit(-1);
            case OPT_NO_DISPLAY: settings.no_display = 1; continue;
            case OPT_NO_CACHE: settings.no_cache = 1; continue;
            case OPT_VERBOSE: settings.verbose = 1; continue;
            case OPT_DIRECT_MODE: settings.direct_mode = 1; continue;
            default: break;
        }

        // Every other option consumes the next argument, whatever it is.
        if (i + 1 >= argc) {
            PrintUsage();
            Quit(-1);
        }
        const char* value = argv[++i];
        switch (option->id) {
            case OPT_SAMPLES:
                settings.samples = ReadCount(value, "number of samples", MAX_SAMPLES);
                break;
            case OPT_BANDS: settings.bands = ReadCount(value, "number of bands", MAX_BANDS); break;
            case OPT_WIDTH: settings.width = ReadCount(value, "Display width", INT_MAX); break;
            case OPT_HEIGHT: settings.height = ReadCount(value, "Display height", INT_MAX); break;
            case OPT_HDR_SCALE: settings.hdr_scale = ReadScale(value); break;
            case OPT_HDR: settings.hdr_file = value; have_hdr = true; break;
            case OPT_3DS: settings.scene_file = value; have_3ds = true; break;
            case OPT_THREADS: settings.threads = ReadThreads(value); break;
            default: break;
        }
    }
    if (!have_hdr) FailFileName("-hdr");
    if (!have_3ds) FailFileName("-3ds");
}

void DeriveCounts(Settings* s) {
    s->sample_count = s->samples * s->samples;
    s->coeff_count = s->bands * s->bands;
}
