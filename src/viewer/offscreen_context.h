// viewer/offscreen_context.h: an OpenGL context that draws without any display server, for
// rendering pictures on machines without a screen. The header uses plain types only.
#pragma once
#include <string>
#include <vector>

struct OffscreenContext;

// Creates a compatibility-profile OpenGL context drawing into a width x height pbuffer with
// exactly 8 bits per colour channel (so that the pixels read back equal a window's on an
// ordinary 24-bit screen) and a depth buffer, on Mesa's surfaceless EGL platform, and makes it
// current. Returns null with the reason in *reason when that cannot be had.
OffscreenContext* CreateOffscreenContext(int width, int height, std::string* reason);

// Reads the context's width x height pixels back as tightly packed red, green, blue bytes,
// bottom row first. Returns false with the reason when the buffer cannot be had.
bool ReadOffscreenPixels(OffscreenContext* context, std::vector<unsigned char>* rgb,
                         std::string* reason);

// Releases the context and its surface; nothing is current afterwards. The EGL display itself
// stays initialised for the rest of the process.
void DestroyOffscreenContext(OffscreenContext* context);
