// viewer/bmp_file.cpp: BMP header and row layout, and writing a capture's file.
#include "viewer/bmp_file.h"

#include "common/little_endian.h"

size_t BmpRowStride(int width) { return (3 * static_cast<size_t>(width) + 3) / 4 * 4; }

size_t BmpPixelBufferSize(int width, int height) {
    return 3 * static_cast<size_t>(width) * static_cast<size_t>(height);
}

bool BmpSizeFits(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    // In 64 bits the product cannot overflow: both factors are below 2^33 and 2^31.
    const uint64_t file_size = BMP_HEADER_SIZE + static_cast<uint64_t>(BmpRowStride(width)) *
                                                     static_cast<uint64_t>(height);
    return file_size <= UINT32_MAX;
}

void FillBmpHeader(int width, int height, unsigned char header[BMP_HEADER_SIZE]) {
    const uint32_t data_size =
        static_cast<uint32_t>(BmpRowStride(width) * static_cast<size_t>(height));
    for (int i = 0; i < BMP_HEADER_SIZE; ++i) header[i] = 0;
    header[0] = 'B';
    header[1] = 'M';
    StoreLittleEndian(BMP_HEADER_SIZE + data_size, 4, header + 2);
    StoreLittleEndian(BMP_HEADER_SIZE, 4, header + 10);
    StoreLittleEndian(40, 4, header + 14);  // info header size
    StoreLittleEndian(static_cast<uint32_t>(width), 4, header + 18);
    // A positive height: the rows are stored bottom-up.
    StoreLittleEndian(static_cast<uint32_t>(height), 4, header + 22);
    StoreLittleEndian(1, 2, header + 26);   // colour planes
    StoreLittleEndian(24, 2, header + 28);  // bits per pixel
    StoreLittleEndian(data_size, 4, header + 34);
    // Compression, resolutions and palette counts stay zero.
}

int WriteBmpFile(FILE* file, unsigned char* rgb_rows, int width, int height) {
    unsigned char header[BMP_HEADER_SIZE];
    FillBmpHeader(width, height, header);
    int failed = fwrite(header, 1, sizeof header, file) != sizeof header;

    const size_t row_bytes = 3 * static_cast<size_t>(width);
    const size_t fill_bytes = BmpRowStride(width) - row_bytes;
    const unsigned char zeros[3] = {0, 0, 0};
    // OpenGL returns the bottom row first, which is the order BMP stores rows in.
    for (int row = 0; row < height && !failed; ++row) {
        unsigned char* const row_start = rgb_rows + row_bytes * static_cast<size_t>(row);
        unsigned char* pixel = row_start;
        for (int x = 0; x < width; ++x, pixel += 3) {
            const unsigned char red = pixel[0];
            pixel[0] = pixel[2];
            pixel[2] = red;
        }
        if (fwrite(row_start, 1, row_bytes, file) != row_bytes)
            failed = 1;
        else if (fill_bytes > 0 && fwrite(zeros, 1, fill_bytes, file) != fill_bytes)
            failed = 1;
    }
    // Buffered data reaches the disk only here, so a full disk may first show at the close.
    if (fclose(file) != 0) failed = 1;
    return failed ? -1 : 0;
}
