// tools/make_sample_probe.cpp: writes the bundled demo light probe as an RGBE file.
//   make_sample_probe out.hdr [size]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rgbe_writer.h"
#include "sample_probe.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s out.hdr [size]\n", argv[0]);
        return 2;
    }
    // 256 pixels across resolve the sun's disc in a few dozen pixels, more than the demo's
    // sampling can tell apart.
    const int size = argc == 3 ? std::atoi(argv[2]) : 256;
    if (size < 8 || size > 8192) {
        std::fprintf(stderr, "%s: size must be 8 to 8192\n", argv[0]);
        return 2;
    }
    const std::vector<float> pixels = BuildSampleProbe(size);
    if (WriteRgbeFile(argv[1], pixels.data(), size, size, true) != 0) {
        std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%s: %d x %d angular map\n", argv[1], size, size);
    return 0;
}
