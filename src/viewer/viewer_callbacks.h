// viewer/viewer_callbacks.h: the viewer's GLUT callbacks, drawing and capture. Each needs the
// viewer's OpenGL context to be current; the header itself uses no GL types.
#pragma once
#include "viewer/viewer.h"

// The input the viewer was started with, for the callbacks.
extern ViewerInput viewer_input;

// The fixed OpenGL state, set once after the window exists, with the scene's textures.
void InitGlState();
// Makes a texture object of each textured material's image, in the current context.
void LoadTextures();

// GLUT callbacks.
void DisplayScene();
void ReshapeView(int width, int height);
void HandleMouse(int button, int state, int x, int y);
void HandleMotion(int x, int y);
void SpinIdle();
void HandleKey(unsigned char key, int x, int y);

// Makes the mode the one drawn, with the OpenGL state it needs; the window and the off-screen
// renders both switch modes through it.
void SetRenderMode(int mode);

// Draws the current frame (projection, camera, turns and the current render mode) into the
// back buffer without showing it.
void DrawFrame();

// The render modes (the interreflected one only when viewer_input.interreflected is set): each
// compiles its display list (named by its RenderMode value) when
// viewer_input.direct_mode is 0, and draws at once otherwise.
void BuildDefaultList();
void BuildShUnshadowedList(double scale);
void BuildShShadowedList(double scale);
void BuildShInterreflectedList(double scale);
// The list of a mode other than the glossy one at the current SH scale, or in direct mode the
// mode drawn at once.
void BuildModeList(int mode);
// The glossy mode, always drawn at once: the colours for the current camera, turn, light and
// scale, recomputed only when one of them changed since the last frame (the transferred light
// only when the light did).
void DrawShGlossy(double scale);
// Compiles the lists of every mode offered, at the current SH scale; nothing in direct mode.
void BuildRenderLists();

// The light: viewer_state's probe, rotation and the input's window. LightChanged says that
// viewer_state's light was changed; the SH modes' colours are then computed again from
// CurrentLight (the light in use, worked out once per change) when they are next drawn, and
// RefreshRenderList compiles a mode's list again when its light is out of date (nothing in
// direct mode, which draws from the colours every frame).
void LightChanged();
// Turns viewer_state's light back to the input's start rotation, wrapped; the probe stays.
void ResetLightRotation();
const ShRgb* CurrentLight();
int ProbeCount();
void RefreshRenderList(int mode);

// Draws the current frame into the back buffer and writes width x height pixels of it, from
// the bottom-left corner, to a 24-bit BMP file. Returns 0 when the file has been written and 1
// on failure, after printing why.
int CaptureScreen(const char* file_name, int width, int height);
