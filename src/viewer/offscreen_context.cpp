// viewer/offscreen_context.cpp: the off-screen context on EGL's surfaceless platform.
//
// EGL goes through the same libGL dispatch as the GLUT window, so the viewer's drawing code
// runs unchanged in either; a separate GL implementation such as OSMesa would bring its own
// gl* symbols into the process beside libGL's.
#include "offscreen_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstdio>
#include <new>

struct OffscreenContext {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    int width = 0;
    int height = 0;
};

namespace {

std::string EglError(const char* what) {
    char text[160];
    snprintf(text, sizeof text, "%s (EGL error 0x%04X)", what, static_cast<unsigned>(eglGetError()));
    return text;
}

EGLint Attribute(EGLDisplay display, EGLConfig config, EGLint name) {
    EGLint value = 0;
    eglGetConfigAttrib(display, config, name, &value);
    return value;
}

// The first config with exactly 8 bits of red, green and blue and a depth buffer. EGL sorts
// deeper colour first, and a 10-bit buffer would round the colours differently from a window.
bool ChooseConfig(EGLDisplay display, EGLConfig* chosen) {
    const EGLint wanted[] = {EGL_RED_SIZE,     8,
                             EGL_GREEN_SIZE,   8,
                             EGL_BLUE_SIZE,    8,
                             EGL_DEPTH_SIZE,   16,
                             EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                             EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                             EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, nullptr, 0, &count) || count <= 0) return false;
    EGLConfig* configs = new (std::nothrow) EGLConfig[static_cast<size_t>(count)];
    if (!configs) return false;
    bool found = false;
    if (eglChooseConfig(display, wanted, configs, count, &count)) {
        // A 24-bit depth buffer like the window's where there is one, else the first.
        for (int pass = 0; pass < 2 && !found; ++pass) {
            for (EGLint i = 0; i < count && !found; ++i) {
                if (Attribute(display, configs[i], EGL_RED_SIZE) != 8 ||
                    Attribute(display, configs[i], EGL_GREEN_SIZE) != 8 ||
                    Attribute(display, configs[i], EGL_BLUE_SIZE) != 8)
                    continue;
                if (pass == 0 && Attribute(display, configs[i], EGL_DEPTH_SIZE) != 24) continue;
                *chosen = configs[i];
                found = true;
            }
        }
    }
    delete[] configs;
    return found;
}

}  // namespace

OffscreenContext* CreateOffscreenContext(int width, int height, std::string* reason) {
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_platform_display) {
        *reason = "EGL has no platform displays";
        return nullptr;
    }
    OffscreenContext* c = new (std::nothrow) OffscreenContext;
    if (!c) {
        *reason = "out of memory";
        return nullptr;
    }
    c->width = width;
    c->height = height;
    c->display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (c->display == EGL_NO_DISPLAY || !eglInitialize(c->display, &major, &minor)) {
        *reason = EglError("no surfaceless EGL display");
        c->display = EGL_NO_DISPLAY;
        DestroyOffscreenContext(c);
        return nullptr;
    }
    EGLConfig config;
    if (!ChooseConfig(c->display, &config)) {
        *reason = "no EGL configuration with 8 bits per colour channel and a depth buffer";
        DestroyOffscreenContext(c);
        return nullptr;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *reason = EglError("no desktop OpenGL through EGL");
        DestroyOffscreenContext(c);
        return nullptr;
    }
    c->context = eglCreateContext(c->display, config, EGL_NO_CONTEXT, nullptr);
    if (c->context == EGL_NO_CONTEXT) {
        *reason = EglError("cannot create an OpenGL context");
        DestroyOffscreenContext(c);
        return nullptr;
    }
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    c->surface = eglCreatePbufferSurface(c->display, config, size);
    if (c->surface == EGL_NO_SURFACE) {
        *reason = EglError("cannot create an off-screen surface of that size");
        DestroyOffscreenContext(c);
        return nullptr;
    }
    if (!eglMakeCurrent(c->display, c->surface, c->surface, c->context)) {
        *reason = EglError("cannot make the off-screen context current");
        DestroyOffscreenContext(c);
        return nullptr;
    }
    glViewport(0, 0, width, height);
    return c;
}

bool ReadOffscreenPixels(OffscreenContext* context, std::vector<unsigned char>* rgb,
                         std::string* reason) {
    try {
        rgb->assign(3 * static_cast<size_t>(context->width) * static_cast<size_t>(context->height),
                    0);
    } catch (const std::bad_alloc&) {
        *reason = "out of memory";
        return false;
    }
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, context->width, context->height, GL_RGB, GL_UNSIGNED_BYTE, rgb->data());
    return true;
}

void DestroyOffscreenContext(OffscreenContext* context) {
    if (!context) return;
    if (context->display != EGL_NO_DISPLAY) {
        eglMakeCurrent(context->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context->surface != EGL_NO_SURFACE) eglDestroySurface(context->display, context->surface);
        if (context->context != EGL_NO_CONTEXT) eglDestroyContext(context->display, context->context);
        // The display stays initialised: eglGetPlatformDisplay hands out the same one each
        // time, and terminating it unloads Mesa's driver, which leaves a few of the driver's
        // own allocations without an owner, so leak checkers would blame every render.
    }
    delete context;
}
