// Placeholder until the viewer lands.
#include "viewer/viewer.h"
#include <GL/glut.h>
#include "driver/pipeline.h"
void StartViewer(int, char**) { CleanUpAndExit(); }
