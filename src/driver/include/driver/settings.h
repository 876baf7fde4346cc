// driver/settings.h: the run's configuration, from the command line alone.
#pragma once
#include <string>
#include <vector>

// The lighting an export or a render shows. The values of the drawn modes are the viewer's own
// render modes.
enum OutputMode {
    OUTPUT_BEST = 0,  // export only: interreflected when that pass ran, else shadowed
    OUTPUT_DEFAULT = 1,
    OUTPUT_UNSHADOWED = 2,
    OUTPUT_SHADOWED = 3,
    OUTPUT_INTERREFLECTED = 4,
    OUTPUT_GLOSSY = 5,  // needs the glossy transfer (-gt)
};

// One picture to draw off screen.
struct RenderRequest {
    std::string file;  // ends in .png
    int mode;          // OUTPUT_DEFAULT .. OUTPUT_GLOSSY
    long long camera;  // as given; taken modulo the number of cameras
    // The light's rotation in degrees as given (the -lr one when no -rl came before the render)
    // and the probe, 0 for the -hdr one, k for the k-th added.
    double light_yaw;
    double light_pitch;
    long long probe;
    int own_light_rotation;  // a -rl came before it
};

#include "hdr/hdr_image.h"

struct Settings {
    std::string scene_file;  // path of the scene file (3DS or another format), as typed
    std::string hdr_file;    // path of the RGBE environment image
    float hdr_scale;         // factor applied to the image's radiance
    int hdr_scale_auto;      // -hs auto: hdr_scale is 1 until the passes, then chosen from them
    int bands;
    int samples;  // per dimension of the sphere
    int width;    // initial viewer window size
    int height;
    int direct_mode;  // the viewer draws directly every frame instead of using display lists
    int no_display;   // stop after the precomputation
    int no_cache;     // never read the transfer cache files
    int verbose;
    int threads;  // threads of the ray tracer's build and of the transfer passes; 0: one per core
    int probe_layout;  // PROBE_ANGULAR or PROBE_LATLONG
    int bounces;  // of interreflected light; 0: no interreflected pass
    int glossy;   // compute the glossy transfer after the diffuse passes
    char up_axis;      // 'y' or 'z': the axis up in the scene file; 0: its format's own
    int auto_camera;   // give a 3DS file without a camera the framing view instead of refusing it
    int import_timeout;  // seconds the import of another format may take; 0: grows with its files
    // A shard run (both set, 1 <= shard_index <= shard_count) computes one slice of each pass
    // into a part file; 0: an ordinary run.
    int shard_index;
    int shard_count;
    std::string export_file;  // glTF file to write after the passes; empty: none
    int export_mode;          // OutputMode of the export
    std::string html_file;    // web page to write after the export; empty: none
    // Mode and camera for the renders named after them on the command line.
    int render_mode;
    long long render_camera;
    std::vector<RenderRequest> renders;  // in command-line order
    // The light: its window (a LightWindow) and its rotation in degrees as given.
    int light_window;
    double light_yaw;
    double light_pitch;
    // Refinement before the passes: edges longer than subdivide_length are split (0: none);
    // with adaptive_threshold (0: none), up to adaptive_levels rounds split the edges at least
    // 2 x min_edge long across which the occlusion changes by more than it. min_edge 0: the
    // default, a thousandth of the scene's diagonal.
    double subdivide_length;
    double adaptive_threshold;
    int adaptive_levels;
    double min_edge;
    int light_options_given;  // -lr or -lw was given: the export records the light's turn
    std::vector<std::string> added_probes;  // -ap files, in command-line order
    // The light rotation and probe of the renders named after them; a render without -rl
    // before it takes the -lr rotation. A probe below 0 was not a whole number.
    int render_light_given;
    double render_light_yaw;
    double render_light_pitch;
    long long render_probe;
    // Derived right after parsing.
    int sample_count;  // samples x samples
    int coeff_count;   // bands x bands
};

extern Settings settings;

// The largest per-dimension sample count and band count whose squares fit a signed 32-bit
// count.
const int MAX_SAMPLES = 46340;
const int MAX_BANDS = 46340;
// More threads than any machine has cores would only cost memory.
const int MAX_THREADS = 1024;
// Each bounce adds less light than the one before; a hundred is far past what shows.
const int MAX_BOUNCES = 100;
// A day: no import needs longer.
const int MAX_IMPORT_TIMEOUT = 86400;

const int MAX_ADAPTIVE_LEVELS = 16;

// The shortest plain decimal (no exponent) that reads back as value, e.g. 0.5 and 0.00001:
// what the refinement options write into file names, so that "0.5" and ".5" name the same
// files.
std::string PlainDecimal(double value);
// What the refinement options add to the cache names ("sub0.5", "ad0.01x4", "me0.002", joined
// by "_" in that order); "" without them.
std::string RefinementVariant(const Settings& s);

// A shard run implies -nd and makes only its part files: a stage that needs every vertex
// (a later pass over the whole scene) or makes an output from the vectors (an export, a
// picture, the viewer) does not run in it.
inline bool IsShardRun(const Settings& s) { return s.shard_count > 0; }

void SetDefaultSettings(Settings* s);
void PrintBanner();
void PrintUsage();
// Every name the command line takes as an option, "/?" among them.
std::vector<std::string> OptionNames();
// Reads the options into s, which holds the defaults on entry. Returns true when the run can go
// on; otherwise it has printed why (and the usage where that helps) and *status is the exit
// status the run ends with. Ends nothing itself.
bool ParseArguments(int argc, char** argv, Settings* s, int* status);
// ParseArguments into the process-wide settings; returns only when the run can go on and
// ends the process with the status otherwise.
void ParseCommandLine(int argc, char** argv);
void DeriveCounts(Settings* s);
