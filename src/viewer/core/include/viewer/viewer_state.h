// viewer/viewer_state.h: the viewer's state record and the state changes its callbacks make.
// Nothing here touches OpenGL or GLUT, so the logic can be tested without a display; the
// callbacks in viewer.cpp call these functions and then issue the GL and GLUT calls.
#pragma once

// The render modes; each value is also the name of the display list that shows it.
enum RenderMode {
    RENDER_DEFAULT = 1,        // fixed-function lighting with the scene's materials
    RENDER_SH_UNSHADOWED = 2,  // vertex colours from the unshadowed transfer
    RENDER_SH_SHADOWED = 3,    // vertex colours from the shadowed transfer
    // Vertex colours from the interreflected transfer; only in a run that computed it.
    RENDER_SH_INTERREFLECTED = 4,
    // The best diffuse colours plus the glossy highlights seen from the eye; only in a run
    // that computed the glossy transfer. Drawn directly in every frame: its colours change
    // with the view.
    RENDER_SH_GLOSSY = 5,
};

// Printed names, indexed by RenderMode; index 0 holds no name.
extern const char* const render_mode_names[6];

// OpenGL's polygon-mode enumeration values (GL_POINT, GL_LINE, GL_FILL), repeated here so that
// this file needs no GL header; viewer.cpp checks at compile time that they agree.
const unsigned int POLYGON_MODE_POINT = 0x1B00;
const unsigned int POLYGON_MODE_LINE = 0x1B01;
const unsigned int POLYGON_MODE_FILL = 0x1B02;

// Window position at creation, in screen pixels.
const int WINDOW_START_X = 10;
const int WINDOW_START_Y = 10;

// The keys lower and raise the SH scale by 0.01 as a single-precision step, which is slightly
// less than 0.01 once widened.
const double SH_SCALE_STEP = 0.01f;

struct ViewerState {
    int spin_angle;  // degrees about the world z axis
    int tilt_angle;  // degrees about the x axis
    int dragging;    // 1 while the left button is held: pointer motion turns the scene
    int last_x;      // pointer position at the last press or drag event
    int last_y;
    int idle_spin;  // 1 while SpinIdle is the GLUT idle callback
    int render_mode;
    unsigned int polygon_mode;  // POLYGON_MODE_* for both faces
    int camera_index;
    double sh_scale;    // intensity scale of the SH modes; changes show in direct mode only
    int capture_count;  // number of the next capture file
    // The size the viewer believes the window has: only the full-screen and restore keys
    // change it, and every capture uses it.
    int window_width;
    int window_height;
    // Windowed geometry that the restore key brings back.
    int saved_width;
    int saved_height;
    int saved_x;
    int saved_y;
    // The light: its rotation in degrees, each in [0, 360), and the probe shown (0 the main
    // one). light_dragging is 1 while a middle-button drag turns the light.
    double light_yaw;
    double light_pitch;
    int probe_index;
    int light_dragging;
};

extern ViewerState viewer_state;

// Start values; width and height are the window size from the command line.
void ResetViewerState(ViewerState* state, int width, int height);

// Modes cycle 1, 2, 3, 1 forwards and 1, 3, 2, 1 backwards; with a later last_mode, through
// every mode up to it.
int NextRenderMode(int mode, int last_mode = RENDER_SH_SHADOWED);
int PreviousRenderMode(int mode, int last_mode = RENDER_SH_SHADOWED);

// Fill, line, point, fill; any unknown value goes back to fill.
unsigned int NextPolygonMode(unsigned int mode);

// Both wrap around the camera_count cameras (at least one).
int NextCamera(int index, int camera_count);
int PreviousCamera(int index, int camera_count);

// One idle step of the spin: 2 degrees on, and back to 0 (not minus 360) once it reaches 360.
int SpinStep(int spin_angle);

// Mouse buttons as the viewer sees them, independent of the toolkit's codes.
enum MouseButton { MOUSE_LEFT, MOUSE_MIDDLE, MOUSE_RIGHT, MOUSE_OTHER };

// What a button event asks of the callback besides the state change made here.
enum MouseAction { MOUSE_ACTION_NONE, MOUSE_ACTION_TOGGLE_SPIN, MOUSE_ACTION_LIGHT_DRAG_ENDED };

// A left press starts a drag from (x, y) and a left release ends it; a right press toggles the
// spin (the caller registers or clears the idle callback and flips idle_spin). A middle press
// while the left button is up starts a drag of the light, and its release ends it (and says
// so, for the report of where the light ended up).
MouseAction HandleButton(ViewerState* state, MouseButton button, int pressed, int x, int y);

// What a pointer motion turned.
enum DragResult { DRAG_NONE = 0, DRAG_SCENE = 1, DRAG_LIGHT = 2 };

// Pointer motion: while a left drag is on, one pixel turns the scene by one degree (right
// raises the spin, down raises the tilt); while a middle drag is on, the light (right raises
// the yaw, down the pitch). Returns what turned, which then needs a redraw.
int DragTo(ViewerState* state, int x, int y);

// Turns the light by the given degrees; both angles stay wrapped into [0, 360).
void TurnLight(ViewerState* state, double yaw, double pitch);

// The step of the light keys, in degrees.
const double LIGHT_KEY_STEP = 15.0;

// Next / previous of probe_count probes, wrapping around.
int NextProbe(int index, int probe_count);
int PreviousProbe(int index, int probe_count);

// Returns 1 and raises or lowers the scale by SH_SCALE_STEP when the key applies (while the
// frame is drawn directly: direct mode, or a mode always drawn so; lowering only while the
// scale is not yet below zero), otherwise 0 and no change.
int RaiseShScale(ViewerState* state, int direct_mode);
int LowerShScale(ViewerState* state, int direct_mode);

// "Velucast%.4d.bmp" with number; out must hold at least CAPTURE_NAME_SIZE bytes.
const int CAPTURE_NAME_SIZE = 32;
void FormatCaptureName(int number, char* out);

// The commands of the key table. Keys are matched on their exact code, so upper and lower
// case differ wherever only one of them is listed.
enum KeyCommand {
    KEY_NONE,
    KEY_QUIT,
    KEY_PREVIOUS_CAMERA,
    KEY_NEXT_CAMERA,
    KEY_TOGGLE_SPIN,
    KEY_CAPTURE,
    KEY_PREVIOUS_RENDER_MODE,
    KEY_NEXT_RENDER_MODE,
    KEY_FULL_SCREEN,
    KEY_RESTORE_WINDOW,
    KEY_RAISE_SH_SCALE,
    KEY_LOWER_SH_SCALE,
    KEY_CYCLE_POLYGON_MODE,
    KEY_TURN_LIGHT_LEFT,   // +15 degrees of yaw
    KEY_TURN_LIGHT_RIGHT,  // -15 degrees of yaw
    KEY_TILT_LIGHT_UP,     // +15 degrees of pitch
    KEY_TILT_LIGHT_DOWN,   // -15 degrees of pitch
    KEY_RESET_LIGHT,       // back to the rotation the viewer started with
    KEY_NEXT_PROBE,
    KEY_PREVIOUS_PROBE,
};

KeyCommand KeyCommandFor(unsigned char key);
