// viewer/viewer_state.cpp: the viewer's state changes, free of OpenGL and GLUT.
#include "viewer/viewer_state.h"

#include <cstdio>

#include "common/degrees.h"

// Holds the viewer's one state record and the rules by which key, mouse and idle events change it.
// The stepping functions for modes, cameras, probes and spin only return the next value, which the
// caller must store, while the drag, light and scale functions write to the record they are given.
// HandleButton and DragTo share the last pointer position: a press sets it, and each motion is
// measured from it. Keys are only translated into commands here; carrying them out is left to the
// caller.
const char* const render_mode_names[6] = {
    "",
    "Default OpenGL",
    "SH Diffuse Unshadowed",
    "SH Diffuse Shadowed",
    "SH Diffuse Interreflected",
    "SH Glossy Shadowed",
};

// Zero until ResetViewerState runs, and zero is neither a RenderMode nor a POLYGON_MODE value, so
// the reset has to come before any use.
ViewerState viewer_state;

void ResetViewerState(ViewerState* state, int width, int height) {
    state->spin_angle = 0;
    state->tilt_angle = 0;
    state->dragging = 0;
    state->last_x = 0;
    state->last_y = 0;
    state->idle_spin = 0;
    state->render_mode = RENDER_DEFAULT;
    state->polygon_mode = POLYGON_MODE_FILL;
    state->camera_index = 0;
    state->sh_scale = 1.0;
    state->capture_count = 0;
    state->window_width = width;
    state->window_height = height;
    state->saved_width = width;
    state->saved_height = height;
    state->saved_x = WINDOW_START_X;
    state->saved_y = WINDOW_START_Y;
    state->light_yaw = 0.0;
    state->light_pitch = 0.0;
    state->probe_index = 0;
    state->light_dragging = 0;
}

int NextRenderMode(int mode, int last_mode) {
    // The test is >= so that a mode beyond last_mode also returns to the first one.
    return mode >= last_mode ? RENDER_DEFAULT : mode + 1;
}

int PreviousRenderMode(int mode, int last_mode) {
    return mode <= RENDER_DEFAULT ? last_mode : mode - 1;
}

unsigned int NextPolygonMode(unsigned int mode) {
    if (mode == POLYGON_MODE_FILL) return POLYGON_MODE_LINE;
    if (mode == POLYGON_MODE_LINE) return POLYGON_MODE_POINT;
    return POLYGON_MODE_FILL;
}

int NextCamera(int index, int camera_count) { return index < camera_count - 1 ? index + 1 : 0; }

// With three cameras 0 goes to 2. A count of zero would give -1, hence the need for at least one
// camera.
int PreviousCamera(int index, int camera_count) { return index > 0 ? index - 1 : camera_count - 1; }

int SpinStep(int spin_angle) {
    spin_angle += 2;
    // Drags can leave any angle here: 359 steps to 361 and restarts at 0, dropping the extra
    // degree, while -10 just climbs to -8.
    return spin_angle >= 360 ? 0 : spin_angle;
}

MouseAction HandleButton(ViewerState* state, MouseButton button, int pressed, int x, int y) {
    if (button == MOUSE_LEFT) {
        if (pressed) {
            state->dragging = 1;
            state->last_y = y;
            state->last_x = x;
        } else {
            // Without this a later drag with another button would still turn the scene.
            state->dragging = 0;
        }
        return MOUSE_ACTION_NONE;
    }
    if (button == MOUSE_MIDDLE) {
        if (pressed) {
            // While the left button turns the scene the middle one does nothing.
            if (state->dragging) return MOUSE_ACTION_NONE;
            state->light_dragging = 1;
            state->last_y = y;
            state->last_x = x;
            return MOUSE_ACTION_NONE;
        }
        // The release of a press that was ignored during a left drag ends nothing, so it reports
        // nothing.
        if (!state->light_dragging) return MOUSE_ACTION_NONE;
        state->light_dragging = 0;
        return MOUSE_ACTION_LIGHT_DRAG_ENDED;
    }
    // Only the press counts; acting on the release too would toggle the spin twice per click.
    if (button == MOUSE_RIGHT && pressed) return MOUSE_ACTION_TOGGLE_SPIN;
    return MOUSE_ACTION_NONE;
}

int DragTo(ViewerState* state, int x, int y) {
    const int dx = x - state->last_x;
    const int dy = y - state->last_y;
    // A left press during a light drag leaves both flags set; the scene then takes the motion, and
    // the light goes on turning once the left button is up.
    if (state->dragging == 1) {
        state->spin_angle += dx;
        state->tilt_angle += dy;
    } else if (state->light_dragging == 1) {
        TurnLight(state, dx, dy);
    } else {
        return DRAG_NONE;
    }
    // Moving the reference point makes each event add only its own motion: a press at x = 100,
    // then 103 and 105, turns 3 and then 2 degrees.
    state->last_y = y;
    state->last_x = x;
    return state->dragging == 1 ? DRAG_SCENE : DRAG_LIGHT;
}

void TurnLight(ViewerState* state, double yaw, double pitch) {
    // A yaw of 350 turned by 15 becomes 5, and 0 turned by -15 becomes 345.
    state->light_yaw = WrapDegrees(state->light_yaw + yaw);
    state->light_pitch = WrapDegrees(state->light_pitch + pitch);
}

int NextProbe(int index, int probe_count) { return index < probe_count - 1 ? index + 1 : 0; }

int PreviousProbe(int index, int probe_count) { return index > 0 ? index - 1 : probe_count - 1; }

int RaiseShScale(ViewerState* state, int direct_mode) {
    // Display lists hold the colours of scale 1.0, so only direct drawing can show a change.
    if (!direct_mode) return 0;
    state->sh_scale += SH_SCALE_STEP;
    return 1;
}

int LowerShScale(ViewerState* state, int direct_mode) {
    // The test comes before the step, so the scale can end one step below zero.
    if (state->sh_scale < 0.0 || !direct_mode) return 0;
    // From 1.0, a hundred steps leave a tiny positive rest because the step is just under 0.01;
    // the 101st reaches about -0.01 and the next is refused.
    state->sh_scale -= SH_SCALE_STEP;
    return 1;
}

void FormatCaptureName(int number, char* out) {
    // Pads to at least four digits, so 7 gives Velucast0007.bmp and 12345 keeps all five; even the
    // longest int needs only 24 bytes with the terminator.
    snprintf(out, CAPTURE_NAME_SIZE, "Velucast%.4d.bmp", number);
}

KeyCommand KeyCommandFor(unsigned char key) {
    switch (key) {
        case 23:  // Ctrl+W; Escape (27) is deliberately not a quit key
        case 'Q':
        case 'q':
            return KEY_QUIT;
        case '<':
            return KEY_PREVIOUS_CAMERA;
        case '>':
            return KEY_NEXT_CAMERA;
        case 'A':
        case 'a':
            return KEY_TOGGLE_SPIN;
        case 'B':
        case 'b':
            return KEY_CAPTURE;
        case 'D':
            return KEY_PREVIOUS_RENDER_MODE;
        case 'd':
            return KEY_NEXT_RENDER_MODE;
        case 'F':
        case 'f':
            return KEY_FULL_SCREEN;
        case 'N':
        case 'n':
            return KEY_RESTORE_WINDOW;
        // The capital raises here, whereas among the light keys below the small letters l and k
        // make the positive turns.
        case 'S':
            return KEY_RAISE_SH_SCALE;
        case 's':
            return KEY_LOWER_SH_SCALE;
        case 'Y':
        case 'y':
            return KEY_CYCLE_POLYGON_MODE;
        case 'l':
            return KEY_TURN_LIGHT_LEFT;
        case 'L':
            return KEY_TURN_LIGHT_RIGHT;
        case 'k':
            return KEY_TILT_LIGHT_UP;
        case 'K':
            return KEY_TILT_LIGHT_DOWN;
        case 'O':
        case 'o':
            return KEY_RESET_LIGHT;
        case 'p':
            return KEY_NEXT_PROBE;
        case 'P':
            return KEY_PREVIOUS_PROBE;
        default:
            return KEY_NONE;
    }
}
