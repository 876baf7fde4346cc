// hdr/exr_reader.cpp: OpenEXR probes through the library's C++ interface.
#include "hdr/exr_reader.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfStdIO.h>
#include <ImfVersion.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>

namespace {

// The library reads through this; it never copies the bytes.
class BufferStream : public Imf::IStream {
  public:
    BufferStream(const char* data, size_t size)
        : Imf::IStream("memory buffer"), data_(data), size_(size) {}

    bool read(char c[], int n) override {
        if (n < 0 || static_cast<uint64_t>(n) > size_ - position_) {
            position_ = size_;
            throw Iex::InputExc("Unexpected end of file.");
        }
        std::memcpy(c, data_ + position_, static_cast<size_t>(n));
        position_ += static_cast<uint64_t>(n);
        return position_ < size_;
    }
    uint64_t tellg() override { return position_; }
    void seekg(uint64_t position) override { position_ = position < size_ ? position : size_; }

  private:
    const char* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// The library's messages sometimes end in a line break; the caller's message adds its own.
std::string Reason(const char* what) {
    std::string text = what ? what : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "the OpenEXR library refused the file" : text;
}

}  // namespace

struct ExrSource {
    std::unique_ptr<std::ifstream> file;
    std::unique_ptr<Imf::IStream> stream;
    std::unique_ptr<Imf::InputFile> input;
    Imath::Box2i window;
    int width = 0;
    int height = 0;
    bool grey = false;  // only a Y channel: read it into the red values and copy it
};

bool HasExrMagic(const unsigned char* bytes, size_t size) {
    return size >= 4 && std::memcmp(bytes, EXR_MAGIC, 4) == 0;
}

namespace {

// The first header is read on its own first, so that an absurd data window is refused before
// the library sizes its tables of chunk offsets from it.
int OpenStream(std::unique_ptr<ExrSource> source, long long max_pixels, ExrSource** out, int* width,
               int* height, std::string* reason) {
    try {
        Imf::IStream& stream = *source->stream;
        char start[8];
        stream.read(start, 8);
        if (!HasExrMagic(reinterpret_cast<const unsigned char*>(start), 4)) {
            *reason = "not an OpenEXR file";
            return -1;
        }
        // The version field is a little-endian 32-bit word of flags and the format version.
        uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(start[4 + i]);
        int version = static_cast<int>(bits);  // readFrom takes it by reference
        Imf::Header header;
        header.readFrom(stream, version);
        const Imath::Box2i window = header.dataWindow();
        const long long w = static_cast<long long>(window.max.x) - window.min.x + 1;
        const long long h = static_cast<long long>(window.max.y) - window.min.y + 1;
        if (w <= 0 || h <= 0) {
            *reason = "empty data window";
            return -1;
        }
        if (w > max_pixels / h) {
            *reason = "data window of " + std::to_string(w) + " x " + std::to_string(h) +
                      " pixels is too large";
            return -1;
        }
        stream.seekg(0);
        // No worker threads of the library's own: a probe is read once, and quickly next to the
        // passes.
        source->input.reset(new Imf::InputFile(stream, 0));
        // The whole file's header, as the library settled it, decides from here on.
        source->window = source->input->header().dataWindow();
        if (source->window != window) {
            *reason = "inconsistent data window";
            return -1;
        }
        const Imf::ChannelList& channels = source->input->header().channels();
        const bool colour =
            channels.findChannel("R") || channels.findChannel("G") || channels.findChannel("B");
        if (!colour && !channels.findChannel("Y")) {
            *reason = "no R, G, B or Y channel";
            return -1;
        }
        source->grey = !colour;
        source->width = static_cast<int>(w);
        source->height = static_cast<int>(h);
    } catch (const std::exception& e) {
        *reason = Reason(e.what());
        return -1;
    } catch (...) {
        *reason = Reason(nullptr);
        return -1;
    }
    *width = source->width;
    *height = source->height;
    *out = source.release();
    return 0;
}

}  // namespace

int OpenExrFile(const char* path, long long max_pixels, ExrSource** source, int* width, int* height,
                std::string* reason) {
    std::unique_ptr<ExrSource> opened(new (std::nothrow) ExrSource);
    if (!opened) {
        *reason = "out of memory";
        return -1;
    }
    try {
        opened->file.reset(new std::ifstream(path, std::ios::binary));
        if (!*opened->file) {
            *reason = "cannot open the file";
            return -1;
        }
        opened->stream.reset(new Imf::StdIFStream(*opened->file, path));
    } catch (const std::exception& e) {
        *reason = Reason(e.what());
        return -1;
    }
    return OpenStream(std::move(opened), max_pixels, source, width, height, reason);
}

int OpenExrBuffer(const void* data, size_t size, long long max_pixels, ExrSource** source,
                  int* width, int* height, std::string* reason) {
    std::unique_ptr<ExrSource> opened(new (std::nothrow) ExrSource);
    if (!opened) {
        *reason = "out of memory";
        return -1;
    }
    try {
        opened->stream.reset(new BufferStream(static_cast<const char*>(data), size));
    } catch (const std::exception& e) {
        *reason = Reason(e.what());
        return -1;
    }
    return OpenStream(std::move(opened), max_pixels, source, width, height, reason);
}

int ReadExrPixels(ExrSource* source, float* pixels, int* invalid_count, std::string* reason) {
    const size_t x_stride = 3 * sizeof(float);
    const size_t y_stride = x_stride * static_cast<size_t>(source->width);
    const size_t values = y_stride / sizeof(float) * static_cast<size_t>(source->height);
    try {
        Imf::FrameBuffer frame;
        if (source->grey) {
            frame.insert("Y",
                         Imf::Slice::Make(Imf::FLOAT, pixels, source->window, x_stride, y_stride));
        } else {
            // A colour channel that the file lacks is filled with the slice's fill value, 0.
            const char* names[3] = {"R", "G", "B"};
            for (int c = 0; c < 3; ++c) {
                frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, pixels + c, source->window,
                                                        x_stride, y_stride));
            }
        }
        source->input->setFrameBuffer(frame);
        source->input->readPixels(source->window.min.y, source->window.max.y);
    } catch (const std::exception& e) {
        *reason = Reason(e.what());
        return -1;
    } catch (...) {
        *reason = Reason(nullptr);
        return -1;
    }
    // Light is never negative, and one NaN or infinity would spread through every coefficient.
    int invalid = 0;
    for (size_t i = 0; i < values; ++i) {
        if (source->grey && i % 3 != 0) {
            pixels[i] = pixels[i - i % 3];
            continue;
        }
        const float v = pixels[i];
        if (!(v >= 0.0f) || std::isinf(v)) {
            pixels[i] = 0.0f;
            ++invalid;
        } else if (v == 0.0f) {
            pixels[i] = 0.0f;  // -0 as well, so that a black channel stays +0 through the products
        }
    }
    *invalid_count = invalid;
    return 0;
}

void CloseExr(ExrSource* source) { delete source; }
