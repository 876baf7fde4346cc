// viewer/viewer.cpp: the GLUT window, its OpenGL state, the callbacks and the screen capture.
#include "viewer/viewer.h"

#include <GL/glut.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "viewer/bmp_file.h"
#include "viewer/viewer_state.h"
#include "viewer_callbacks.h"

static_assert(POLYGON_MODE_POINT == GL_POINT && POLYGON_MODE_LINE == GL_LINE &&
                  POLYGON_MODE_FILL == GL_FILL,
              "polygon-mode values must be OpenGL's");

ViewerInput viewer_input;

namespace {

// The redraw always uses this aspect, whatever the window's shape: resizing stretches the image.
const GLdouble VIEW_ASPECT = 1.3333;
const GLdouble VIEW_NEAR = 0.01;
const GLdouble VIEW_FAR = 500000.0;

void ToggleSpin() {
    if (viewer_state.idle_spin) {
        glutIdleFunc(nullptr);
        viewer_state.idle_spin = 0;
    } else {
        glutIdleFunc(SpinIdle);
        viewer_state.idle_spin = 1;
    }
}

// The interreflected and glossy modes are offered only when the run computed their transfer.
bool Offered(int mode) {
    if (mode == RENDER_SH_INTERREFLECTED) return viewer_input.interreflected != 0;
    if (mode == RENDER_SH_GLOSSY) return viewer_input.glossy_matrices != nullptr;
    return true;
}

int NextOfferedMode(int mode, bool forwards) {
    do {
        mode = forwards ? NextRenderMode(mode, RENDER_SH_GLOSSY)
                        : PreviousRenderMode(mode, RENDER_SH_GLOSSY);
    } while (!Offered(mode));
    return mode;
}

// Whether the frame is drawn at once, so that a change of the scale shows.
int DrawnDirectly() {
    return viewer_input.direct_mode || viewer_state.render_mode == RENDER_SH_GLOSSY;
}

// The mode keys' switch; the window is drawn again to show it.
void ShowRenderMode(int mode) {
    SetRenderMode(mode);
    if (viewer_input.verbose) {
        printf(" Display mode: %s\n", render_mode_names[mode]);
        fflush(stdout);
    }
    glutPostRedisplay();
}

void ReportLightRotation() {
    if (!viewer_input.verbose) return;
    printf(" Light rotation: yaw %g, pitch %g\n", viewer_state.light_yaw, viewer_state.light_pitch);
    fflush(stdout);
}

// The light keys' turns; the colours follow at the next redraw.
void TurnLightBy(double yaw, double pitch) {
    TurnLight(&viewer_state, yaw, pitch);
    LightChanged();
    ReportLightRotation();
    glutPostRedisplay();
}

void ShowProbe(int index) {
    viewer_state.probe_index = index;
    LightChanged();
    if (viewer_input.verbose) {
        const size_t k = static_cast<size_t>(index);
        printf(" Light probe: %s\n",
               k < viewer_input.probe_names.size() ? viewer_input.probe_names[k].c_str() : "");
        fflush(stdout);
    }
    glutPostRedisplay();
}

void CaptureToNextFile() {
    char name[CAPTURE_NAME_SIZE];
    FormatCaptureName(viewer_state.capture_count, name);
    // The number is used up whatever the outcome, so a failed capture is never overwritten by
    // the next one.
    viewer_state.capture_count += 1;
    if (CaptureScreen(name, viewer_state.window_width, viewer_state.window_height) != 0)
        printf(" Error: couldn't capture screen in %s\n", name);
    else
        printf(" Screen captured to %s\n", name);
    fflush(stdout);
}

void EnterFullScreen() {
    viewer_state.saved_x = glutGet(GLUT_WINDOW_X);
    viewer_state.saved_y = glutGet(GLUT_WINDOW_Y);
    viewer_state.saved_width = viewer_state.window_width;
    viewer_state.saved_height = viewer_state.window_height;
    glutFullScreen();
    // Whatever the toolkit reports at once; captures use these values.
    viewer_state.window_width = glutGet(GLUT_WINDOW_WIDTH);
    viewer_state.window_height = glutGet(GLUT_WINDOW_HEIGHT);
}

void RestoreWindow() {
    viewer_state.window_width = viewer_state.saved_width;
    viewer_state.window_height = viewer_state.saved_height;
    glutReshapeWindow(viewer_state.saved_width, viewer_state.saved_height);
    glutPositionWindow(viewer_state.saved_x, viewer_state.saved_y);
}

}  // namespace

void StartViewer(int argc, char** argv, const ViewerInput& input) {
    viewer_input = input;
    ResetViewerState(&viewer_state, input.width, input.height);
    ResetLightRotation();
    // The precomputation's messages should be out before the window takes over.
    fflush(stdout);
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowSize(input.width, input.height);
    glutInitWindowPosition(viewer_state.saved_x, viewer_state.saved_y);
    glutCreateWindow("Velucast");
    InitGlState();
    BuildRenderLists();
    glutDisplayFunc(DisplayScene);
    glutReshapeFunc(ReshapeView);
    glutMouseFunc(HandleMouse);
    glutMotionFunc(HandleMotion);
    glutKeyboardFunc(HandleKey);
    // The classic main loop never returns; a toolkit that does return has closed the window.
    glutMainLoop();
}

void InitGlState() {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glShadeModel(GL_SMOOTH);
    glEnable(GL_LIGHTING);
    // Light 0 keeps OpenGL's defaults: white, directional, along the viewing direction.
    glEnable(GL_LIGHT0);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    LoadTextures();
}

// Lighting is on exactly while the default mode is shown: the SH modes carry their light in
// the vertex colours, which only show with lighting off.
void SetRenderMode(int mode) {
    viewer_state.render_mode = mode;
    if (mode == RENDER_DEFAULT)
        glEnable(GL_LIGHTING);
    else
        glDisable(GL_LIGHTING);
}

void DrawFrame() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    const SceneCamera& camera = viewer_input.scene->cameras[viewer_state.camera_index];
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(camera.fov, VIEW_ASPECT, VIEW_NEAR, VIEW_FAR);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The camera's roll is not used: z is always up.
    gluLookAt(camera.position[0], camera.position[1], camera.position[2], camera.target[0],
              camera.target[1], camera.target[2], 0.0, 0.0, 1.0);
    glRotatef(static_cast<GLfloat>(viewer_state.tilt_angle), 1.0f, 0.0f, 0.0f);
    glRotatef(static_cast<GLfloat>(viewer_state.spin_angle), 0.0f, 0.0f, 1.0f);
    if (viewer_state.render_mode == RENDER_SH_GLOSSY) {
        DrawShGlossy(viewer_state.sh_scale);
        return;
    }
    if (!viewer_input.direct_mode) {
        RefreshRenderList(viewer_state.render_mode);
        glCallList(static_cast<GLuint>(viewer_state.render_mode));
        return;
    }
    BuildModeList(viewer_state.render_mode);
}

void DisplayScene() {
    DrawFrame();
    glutSwapBuffers();
}

void ReshapeView(int width, int height) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // A window of height 0 has no aspect; the redraw sets its own projection anyway.
    const GLdouble aspect =
        height > 0 ? static_cast<GLdouble>(width) / static_cast<GLdouble>(height) : 1.0;
    gluPerspective(30.0, aspect, 0.01, 50.0);
    glViewport(0, 0, width, height);
}

void HandleMouse(int button, int state, int x, int y) {
    MouseButton which = MOUSE_OTHER;
    if (button == GLUT_LEFT_BUTTON) which = MOUSE_LEFT;
    if (button == GLUT_MIDDLE_BUTTON) which = MOUSE_MIDDLE;
    if (button == GLUT_RIGHT_BUTTON) which = MOUSE_RIGHT;
    switch (HandleButton(&viewer_state, which, state == GLUT_DOWN, x, y)) {
        case MOUSE_ACTION_TOGGLE_SPIN:
            ToggleSpin();
            break;
        case MOUSE_ACTION_LIGHT_DRAG_ENDED:
            ReportLightRotation();
            break;
        default:
            break;
    }
}

void HandleMotion(int x, int y) {
    switch (DragTo(&viewer_state, x, y)) {
        case DRAG_LIGHT:
            LightChanged();
            glutPostRedisplay();
            break;
        case DRAG_SCENE:
            glutPostRedisplay();
            break;
        default:
            break;
    }
}

void SpinIdle() {
    viewer_state.spin_angle = SpinStep(viewer_state.spin_angle);
    glutPostRedisplay();
}

void HandleKey(unsigned char key, int, int) {
    switch (KeyCommandFor(key)) {
        case KEY_QUIT:
            viewer_input.quit();
            break;
        case KEY_PREVIOUS_CAMERA:
            viewer_state.camera_index =
                PreviousCamera(viewer_state.camera_index, viewer_input.scene->camera_count);
            glutPostRedisplay();
            break;
        case KEY_NEXT_CAMERA:
            viewer_state.camera_index =
                NextCamera(viewer_state.camera_index, viewer_input.scene->camera_count);
            glutPostRedisplay();
            break;
        case KEY_TOGGLE_SPIN:
            ToggleSpin();
            break;
        case KEY_CAPTURE:
            CaptureToNextFile();
            break;
        case KEY_PREVIOUS_RENDER_MODE:
            ShowRenderMode(NextOfferedMode(viewer_state.render_mode, false));
            break;
        case KEY_NEXT_RENDER_MODE:
            ShowRenderMode(NextOfferedMode(viewer_state.render_mode, true));
            break;
        case KEY_FULL_SCREEN:
            EnterFullScreen();
            break;
        case KEY_RESTORE_WINDOW:
            RestoreWindow();
            break;
        case KEY_RAISE_SH_SCALE:
            if (RaiseShScale(&viewer_state, DrawnDirectly())) glutPostRedisplay();
            break;
        case KEY_LOWER_SH_SCALE:
            if (LowerShScale(&viewer_state, DrawnDirectly())) glutPostRedisplay();
            break;
        case KEY_CYCLE_POLYGON_MODE:
            viewer_state.polygon_mode = NextPolygonMode(viewer_state.polygon_mode);
            glPolygonMode(GL_FRONT_AND_BACK, viewer_state.polygon_mode);
            glutPostRedisplay();
            break;
        case KEY_TURN_LIGHT_LEFT:
            TurnLightBy(LIGHT_KEY_STEP, 0.0);
            break;
        case KEY_TURN_LIGHT_RIGHT:
            TurnLightBy(-LIGHT_KEY_STEP, 0.0);
            break;
        case KEY_TILT_LIGHT_UP:
            TurnLightBy(0.0, LIGHT_KEY_STEP);
            break;
        case KEY_TILT_LIGHT_DOWN:
            TurnLightBy(0.0, -LIGHT_KEY_STEP);
            break;
        case KEY_RESET_LIGHT:
            ResetLightRotation();
            ReportLightRotation();
            glutPostRedisplay();
            break;
        case KEY_NEXT_PROBE:
            ShowProbe(NextProbe(viewer_state.probe_index, ProbeCount()));
            break;
        case KEY_PREVIOUS_PROBE:
            ShowProbe(PreviousProbe(viewer_state.probe_index, ProbeCount()));
            break;
        case KEY_NONE:
            break;
    }
}

int CaptureScreen(const char* file_name, int width, int height) {
    // Checked first so that 3 x width x height and the header's size fields cannot overflow.
    if (!BmpSizeFits(width, height)) {
        printf(" Screen capture of %d x %d pixels does not fit a BMP file.\n", width, height);
        return 1;
    }
    FILE* file = fopen(file_name, "wb");
    if (!file) {
        printf(" File open failed for screen capture.\n");
        return 1;
    }
    // Zero-filled: the part of the size asked for that lies outside the window is not read
    // (OpenGL leaves it undefined) and comes out black.
    unsigned char* pixels =
        static_cast<unsigned char*>(calloc(BmpPixelBufferSize(width, height), 1));
    if (!pixels) {
        printf(" Memory allocation failed for screen capture.\n");
        fclose(file);
        return 1;
    }
    // After a swap the back buffer's contents are undefined, so the frame the user sees is
    // drawn again into it and read from there, before anything is shown.
    DrawFrame();
    const int read_width = std::min(width, glutGet(GLUT_WINDOW_WIDTH));
    const int read_height = std::min(height, glutGet(GLUT_WINDOW_HEIGHT));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Rows of the buffer are width pixels long even when fewer are read.
    glPixelStorei(GL_PACK_ROW_LENGTH, width);
    glReadBuffer(GL_BACK);
    if (read_width > 0 && read_height > 0)
        glReadPixels(0, 0, read_width, read_height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    const int written = WriteBmpFile(file, pixels, width, height);
    free(pixels);
    if (written != 0) {
        printf(" File write failed for screen capture.\n");
        return 1;
    }
    return 0;
}
