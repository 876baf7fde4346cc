// viewer/viewer.h: the interactive GLUT viewer, started after the precomputation.
#pragma once

// Creates the window, sets the GL state, compiles the display lists unless in direct mode,
// registers the callbacks and enters the GLUT main loop. Never returns.
[[noreturn]] void StartViewer(int argc, char** argv);
