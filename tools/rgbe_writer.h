// tools/rgbe_writer.h: writes Radiance RGBE images, for fixtures, the sample probe and benchmarks.
#pragma once

// Encodes one pixel with the shared-exponent rule (mantissas scaled so the largest is < 256).
void FloatToRgbePixel(float r, float g, float b, unsigned char rgbe[4]);

// Writes a header ("#?RADIANCE", the FORMAT line, an empty line, "-Y height +X width") and
// width x height float RGB pixels, row 0 first. rle: run-length encoded scanlines (used only
// where the format allows it, widths 8 to 32767), otherwise flat. Returns 0, or -1 on failure.
int WriteRgbeFile(const char* path, const float* pixels, int width, int height, bool rle);
