// tools/make_sample_probe.cpp: writes the bundled demo light probe as an RGBE file, as an angular
// map (size x size) or, with --latlong, as a latitude-longitude map (2 size x size).
//   make_sample_probe [--latlong] out.hdr [size]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rgbe_writer.h"
#include "sample_probe.h"

int main(int argc, char** argv) {
    const bool latlong = argc > 1 && std::strcmp(argv[1], "--latlong") == 0;
    char** args = argv + (latlong ? 1 : 0);
    const int count = argc - (latlong ? 1 : 0);
    if (count != 2 && count != 3) {
        std::fprintf(stderr, "usage: %s [--latlong] out.hdr [size]\n", argv[0]);
        return 2;
    }
    // 256 pixels across resolve the sun's disc in a few dozen pixels, more than the demo's
    // sampling can tell apart; a latlong map of that height gives it about as many.
    const int size = count == 3 ? std::atoi(args[2]) : 256;
    if (size < 8 || size > 8192) {
        std::fprintf(stderr, "%s: size must be 8 to 8192\n", argv[0]);
        return 2;
    }
    const int width = latlong ? 2 * size : size;
    const std::vector<float> pixels =
        latlong ? BuildSampleLatlongProbe(width, size) : BuildSampleProbe(size);
    if (WriteRgbeFile(args[1], pixels.data(), width, size, true) != 0) {
        std::fprintf(stderr, "%s: could not write %s\n", argv[0], args[1]);
        return 1;
    }
    std::printf("%s: %d x %d %s\n", args[1], width, size,
                latlong ? "latitude-longitude map" : "angular map");
    return 0;
}
