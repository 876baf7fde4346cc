// tools/exr_writer.cpp: OpenEXR fixtures, written with the library's own output classes.
#include "exr_writer.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfTiledOutputFile.h>
#include <half.h>

#include <exception>
#include <vector>

// Exceptions thrown by the library while the file is set up or written end in the catch below and
// become -1.
int WriteExrFile(const char* path, const float* pixels, int width, int height,
                 const ExrWriteOptions& options) {
    try {
        // Both corners are inclusive, hence the - 1: min_x 2 and width 4 cover columns 2 to 5.
        const Imath::Box2i window(
            Imath::V2i(options.min_x, options.min_y),
            Imath::V2i(options.min_x + width - 1, options.min_y + height - 1));
        Imf::Header header(window, window);
        header.compression() = static_cast<Imf::Compression>(options.compression);
        const Imf::PixelType type = options.half ? Imf::HALF : Imf::FLOAT;
        const size_t count = static_cast<size_t>(width) * height;
        // Each channel gets its own plane, so half and float planes share one code path.
        std::vector<std::vector<float>> floats(options.channels.size(), std::vector<float>(count));
        // The frame buffer stores only pointers into these planes, so they must outlive the
        // writing and must not be resized after the slices are made.
        std::vector<std::vector<half>> halves(options.channels.size(), std::vector<half>(count));
        Imf::FrameBuffer frame;
        for (size_t c = 0; c < options.channels.size(); ++c) {
            const char name = options.channels[c];
            const int source = name == 'G' ? 1 : name == 'B' ? 2 : 0;
            for (size_t i = 0; i < count; ++i) {
                floats[c][i] = name == 'A' ? 1.0f : pixels[i * 3 + source];
                halves[c][i] = half(floats[c][i]);
            }
            const std::string channel(1, name);
            // The output file takes its channel list from the header, so the channels have to be
            // in place before the file is constructed.
            header.channels().insert(channel, Imf::Channel(type));
            const void* base =
                options.half ? static_cast<const void*>(halves[c].data()) : floats[c].data();
            const size_t size = options.half ? sizeof(half) : sizeof(float);
            // Slice::Make takes the data window into account, so base can point at the plane's
            // first value even when min_x or min_y isn't 0.
            frame.insert(channel, Imf::Slice::Make(type, base, window, size, size * width));
        }
        if (options.tiled) {
            // The tile size must be in the header before the tiled file is opened. Partial tiles
            // count: a width of 10 gives 3 tiles across, indexes 0 to 2.
            header.setTileDescription(Imf::TileDescription(4, 4, Imf::ONE_LEVEL));
            Imf::TiledOutputFile file(path, header, 0);
            file.setFrameBuffer(frame);
            file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
        } else {
            Imf::OutputFile file(path, header, 0);
            file.setFrameBuffer(frame);
            file.writePixels(height);
        }
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

// The header's data window starts at (0, 0). No pixel memory is allocated here, whatever the size.
int WriteExrHeaderOnly(const char* path, int width, int height) {
    try {
        Imf::Header header(width, height);
        header.compression() = Imf::NO_COMPRESSION;
        for (const char* name : {"R", "G", "B"})
            header.channels().insert(name, Imf::Channel(Imf::HALF));
        // Closing without writing leaves the offset table empty: the header is what matters.
        Imf::OutputFile file(path, header, 0);
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}
