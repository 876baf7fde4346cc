/*
 * Checks the viewer's input and display rules by calling them directly, with no viewer process or
 * display server. One group of functions is pure: a mode, camera, probe, spin angle or key code
 * goes in and its successor or command comes out. The other group changes a ViewerState, which a
 * test first fills through StartState so that nothing carries over between tests. Mouse tests
 * depend on call order, since a press sets the point from which later motion is measured and a
 * release ends that motion. Return values matter as much as the fields, because they report
 * whether something changed or which action follows.
 */
#include "viewer/viewer_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <string>

namespace {

ViewerState StartState() {
    // Width and height differ, so a reset that swapped them would fail the size checks.
    ViewerState state;
    ResetViewerState(&state, 640, 480);
    return state;
}

TEST(ResetViewerStateTest, StartsInDefaultModeWithTheCommandLineSize) {
    ViewerState state = StartState();
    EXPECT_EQ(RENDER_DEFAULT, state.render_mode);
    EXPECT_EQ(POLYGON_MODE_FILL, state.polygon_mode);
    EXPECT_EQ(0, state.camera_index);
    EXPECT_EQ(0, state.idle_spin);
    EXPECT_EQ(0, state.dragging);
    EXPECT_EQ(1.0, state.sh_scale);
    EXPECT_EQ(0, state.capture_count);
    EXPECT_EQ(640, state.window_width);
    EXPECT_EQ(480, state.window_height);
    EXPECT_EQ(640, state.saved_width);
    EXPECT_EQ(480, state.saved_height);
    EXPECT_EQ(10, state.saved_x);
    EXPECT_EQ(10, state.saved_y);
}

// Without a second argument the cycle ends at the shadowed mode, so the interreflected one is not
// reached in either direction. The names are looked up by mode value, so their order must follow
// that of the modes.
TEST(RenderModeTest, CyclesForwardsAndBackwardsThroughTheThreeModes) {
    EXPECT_EQ(RENDER_SH_UNSHADOWED, NextRenderMode(RENDER_DEFAULT));
    EXPECT_EQ(RENDER_SH_SHADOWED, NextRenderMode(RENDER_SH_UNSHADOWED));
    EXPECT_EQ(RENDER_DEFAULT, NextRenderMode(RENDER_SH_SHADOWED));
    EXPECT_EQ(RENDER_SH_SHADOWED, PreviousRenderMode(RENDER_DEFAULT));
    EXPECT_EQ(RENDER_SH_UNSHADOWED, PreviousRenderMode(RENDER_SH_SHADOWED));
    EXPECT_EQ(RENDER_DEFAULT, PreviousRenderMode(RENDER_SH_UNSHADOWED));
    EXPECT_STREQ("Default OpenGL", render_mode_names[RENDER_DEFAULT]);
    EXPECT_STREQ("SH Diffuse Unshadowed", render_mode_names[RENDER_SH_UNSHADOWED]);
    EXPECT_STREQ("SH Diffuse Shadowed", render_mode_names[RENDER_SH_SHADOWED]);
}

TEST(RenderModeTest, CyclesThroughFourModesWhenTheInterreflectedOneIsOffered) {
    const int LAST = RENDER_SH_INTERREFLECTED;
    // The second argument is the last mode offered and is itself part of the cycle: stepping on
    // from it gives the default mode, and stepping back from the default mode gives it.
    EXPECT_EQ(RENDER_SH_INTERREFLECTED, NextRenderMode(RENDER_SH_SHADOWED, LAST));
    EXPECT_EQ(RENDER_DEFAULT, NextRenderMode(RENDER_SH_INTERREFLECTED, LAST));
    EXPECT_EQ(RENDER_SH_INTERREFLECTED, PreviousRenderMode(RENDER_DEFAULT, LAST));
    EXPECT_EQ(RENDER_SH_SHADOWED, PreviousRenderMode(RENDER_SH_INTERREFLECTED, LAST));
    EXPECT_STREQ("SH Diffuse Interreflected", render_mode_names[RENDER_SH_INTERREFLECTED]);
}

TEST(NextPolygonModeTest, GoesFillLinePointAndBackToFill) {
    EXPECT_EQ(POLYGON_MODE_LINE, NextPolygonMode(POLYGON_MODE_FILL));
    EXPECT_EQ(POLYGON_MODE_POINT, NextPolygonMode(POLYGON_MODE_LINE));
    EXPECT_EQ(POLYGON_MODE_FILL, NextPolygonMode(POLYGON_MODE_POINT));
    // Zero is none of the three polygon modes; such a value leads to fill instead of being kept.
    EXPECT_EQ(POLYGON_MODE_FILL, NextPolygonMode(0u));
}

// One camera position with the expected result of a step either way; index counts from 0 and stays
// below count.
struct CameraCase {
    int index;
    int count;
    int next;
    int previous;
};
const CameraCase CAMERA_CASES[] = {
    {0, 1, 0, 0},  // a single camera stays selected both ways
    {0, 3, 1, 2},  // previous from the first wraps to the last
    {2, 3, 0, 1},  // next from the last wraps to the first
    {1, 3, 2, 0},
};

TEST(CameraTest, StepsAndWrapsAroundTheCameras) {
    for (const CameraCase& c : CAMERA_CASES) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " of " + std::to_string(c.count));
        EXPECT_EQ(c.next, NextCamera(c.index, c.count));
        EXPECT_EQ(c.previous, PreviousCamera(c.index, c.count));
    }
}

// The step adds 2 and turns a result of 360 or more into 0, with no remainder kept: 359 gives 0
// and not 1, and 500 gives 0 and not 142. Negative angles are not wrapped, so -400 becomes -398.
TEST(SpinStepTest, AdvancesTwoDegreesAndResetsToZeroAtAFullTurn) {
    const int cases[][2] = {{0, 2},   {356, 358}, {358, 0}, {359, 0},
                            {360, 0}, {500, 0},   {-5, -3}, {-400, -398}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(c[1], SpinStep(c[0]));
    }
}

TEST(MouseTest, LeftDragTurnsTheSceneOneDegreePerPixel) {
    ViewerState state = StartState();
    EXPECT_EQ(0, DragTo(&state, 50, 60));  // motion before any press changes nothing
    EXPECT_EQ(0, state.spin_angle);
    EXPECT_EQ(0, state.tilt_angle);

    // The press at (100, 100) changes no angle. The motion then adds 10 and 5, and next -5 and
    // -10, which leaves spin 5 and tilt -5: x drives the spin, y the tilt.
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_LEFT, 1, 100, 100));
    EXPECT_EQ(0, state.spin_angle);
    EXPECT_EQ(1, DragTo(&state, 110, 105));
    EXPECT_EQ(1, DragTo(&state, 105, 95));
    EXPECT_EQ(5, state.spin_angle);
    EXPECT_EQ(-5, state.tilt_angle);
}

TEST(MouseTest, ReleasingTheLeftButtonEndsTheDrag) {
    ViewerState state = StartState();
    HandleButton(&state, MOUSE_LEFT, 1, 100, 100);
    DragTo(&state, 120, 100);
    HandleButton(&state, MOUSE_LEFT, 0, 120, 100);
    // A middle-button drag afterwards must not turn the scene (it turns the light).
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_MIDDLE, 1, 120, 100));
    EXPECT_EQ(DRAG_LIGHT, DragTo(&state, 200, 200));
    // These 20 degrees come from the left drag; the middle drag's 80 by 100 pixels add nothing
    // here.
    EXPECT_EQ(20, state.spin_angle);
    EXPECT_EQ(0, state.tilt_angle);
}

TEST(MouseTest, OnlyARightPressTogglesTheSpin) {
    ViewerState state = StartState();
    EXPECT_EQ(MOUSE_ACTION_TOGGLE_SPIN, HandleButton(&state, MOUSE_RIGHT, 1, 5, 5));
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_RIGHT, 0, 5, 5));
    // A middle release with no light drag under way reports nothing, unlike the release that ends
    // one.
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_MIDDLE, 0, 5, 5));
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_OTHER, 1, 5, 5));
    EXPECT_EQ(0, state.dragging);
}

TEST(MouseTest, MiddleDragTurnsTheLightUnlessTheLeftButtonIsHeld) {
    ViewerState state = StartState();
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_MIDDLE, 1, 100, 100));
    EXPECT_EQ(DRAG_LIGHT, DragTo(&state, 130, 90));  // right: yaw up; up: pitch down
    EXPECT_EQ(DRAG_LIGHT, DragTo(&state, 140, 100));
    // The yaw is 30 + 10. The pitch goes down by 10, which wraps to 350, and up by 10 again to 0.
    // The next move, 40 left and 5 up, gives yaw 0 and pitch 355.
    EXPECT_EQ(40.0, state.light_yaw);
    EXPECT_EQ(0.0, state.light_pitch);
    EXPECT_EQ(DRAG_LIGHT, DragTo(&state, 100, 95));
    EXPECT_EQ(0.0, state.light_yaw);
    EXPECT_EQ(355.0, state.light_pitch);
    EXPECT_EQ(MOUSE_ACTION_LIGHT_DRAG_ENDED, HandleButton(&state, MOUSE_MIDDLE, 0, 100, 95));
    EXPECT_EQ(DRAG_NONE, DragTo(&state, 0, 0));
    EXPECT_EQ(0, state.spin_angle + state.tilt_angle);

    // With the left button held the middle one does nothing, press or release.
    HandleButton(&state, MOUSE_LEFT, 1, 10, 10);
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_MIDDLE, 1, 10, 10));
    EXPECT_EQ(DRAG_SCENE, DragTo(&state, 20, 10));
    EXPECT_EQ(MOUSE_ACTION_NONE, HandleButton(&state, MOUSE_MIDDLE, 0, 20, 10));
    EXPECT_EQ(10, state.spin_angle);
    // The light keeps the angles of the earlier drag, since the left button's drag takes all the
    // motion.
    EXPECT_EQ(0.0, state.light_yaw);
    EXPECT_EQ(355.0, state.light_pitch);
}

TEST(LightTest, TurnsWrapIntoOneTurnAndProbesWrapAround) {
    ViewerState state = StartState();
    TurnLight(&state, -LIGHT_KEY_STEP, 0);
    EXPECT_EQ(345.0, state.light_yaw);
    // A turn may exceed a full circle: 725 is two turns and 5 degrees, so the pitch ends at 5. The
    // yaw goes from 345 to 360, which must be stored as 0.
    TurnLight(&state, LIGHT_KEY_STEP, 725);
    EXPECT_EQ(0.0, state.light_yaw);
    // Negative zero equals 0.0 in the comparison above, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(state.light_yaw));
    EXPECT_EQ(5.0, state.light_pitch);
    // Probe, count and next probe; read from right to left, the same row tests the step back.
    const int cases[][3] = {{0, 3, 1}, {2, 3, 0}, {0, 1, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c[2], NextProbe(c[0], c[1]));
        EXPECT_EQ(c[0], PreviousProbe(c[2], c[1]));
    }
}

// The second argument tells whether direct mode is on; with 0 both calls report no change.
TEST(ShScaleTest, ChangesNothingInListMode) {
    ViewerState state = StartState();
    EXPECT_EQ(0, RaiseShScale(&state, 0));
    EXPECT_EQ(0, LowerShScale(&state, 0));
    EXPECT_EQ(1.0, state.sh_scale);
}

TEST(ShScaleTest, LowersToOneStepBelowZeroAndThenStops) {
    ViewerState state = StartState();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(1, LowerShScale(&state, 1));
    // The single-precision step is slightly below 0.01, so 100 steps leave a little.
    EXPECT_GT(state.sh_scale, 0.0);
    EXPECT_LT(state.sh_scale, 1e-6);
    // The scale is tested before the step, not after: the tiny positive rest still allows one more
    // step, to about -0.01, and only then is lowering refused.
    EXPECT_EQ(1, LowerShScale(&state, 1));
    EXPECT_NEAR(-0.01, state.sh_scale, 1e-6);
    const double lowest = state.sh_scale;
    EXPECT_EQ(0, LowerShScale(&state, 1));
    EXPECT_EQ(lowest, state.sh_scale);
    EXPECT_EQ(1, RaiseShScale(&state, 1));
    // The literal is 0.01 in single precision widened to double. The comparison is exact, so a
    // step of the double 0.01 would fail.
    EXPECT_EQ(lowest + 0.009999999776482582, state.sh_scale);
}

TEST(FormatCaptureNameTest, PadsToFourDigitsAndGrowsBeyond) {
    const std::pair<int, const char*> cases[] = {
        {0, "Velucast0000.bmp"},
        {7, "Velucast0007.bmp"},
        {10000, "Velucast10000.bmp"},
        {INT_MAX, "Velucast2147483647.bmp"},
    };
    for (const auto& c : cases) {
        // The largest int gives the longest name, 22 characters, so the buffer needs at least 23
        // with the terminator.
        char name[CAPTURE_NAME_SIZE];
        FormatCaptureName(c.first, name);
        EXPECT_STREQ(c.second, name);
    }
}

// Upper and lower case are separate entries because some pairs differ, such as D for the previous
// mode and d for the next. A newly bound key fails here until it has a row.
TEST(KeyCommandForTest, MapsExactlyTheKeysOfTheTable) {
    const std::map<int, KeyCommand> table = {
        {23, KEY_QUIT},
        {'Q', KEY_QUIT},
        {'q', KEY_QUIT},
        {'<', KEY_PREVIOUS_CAMERA},
        {'>', KEY_NEXT_CAMERA},
        {'A', KEY_TOGGLE_SPIN},
        {'a', KEY_TOGGLE_SPIN},
        {'B', KEY_CAPTURE},
        {'b', KEY_CAPTURE},
        {'D', KEY_PREVIOUS_RENDER_MODE},
        {'d', KEY_NEXT_RENDER_MODE},
        {'F', KEY_FULL_SCREEN},
        {'f', KEY_FULL_SCREEN},
        {'N', KEY_RESTORE_WINDOW},
        {'n', KEY_RESTORE_WINDOW},
        {'S', KEY_RAISE_SH_SCALE},
        {'s', KEY_LOWER_SH_SCALE},
        {'Y', KEY_CYCLE_POLYGON_MODE},
        {'y', KEY_CYCLE_POLYGON_MODE},
        {'l', KEY_TURN_LIGHT_LEFT},
        {'L', KEY_TURN_LIGHT_RIGHT},
        {'k', KEY_TILT_LIGHT_UP},
        {'K', KEY_TILT_LIGHT_DOWN},
        {'o', KEY_RESET_LIGHT},
        {'O', KEY_RESET_LIGHT},
        {'p', KEY_NEXT_PROBE},
        {'P', KEY_PREVIOUS_PROBE},
    };
    // Every other code, Escape (27) among them, does nothing.
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        auto it = table.find(code);
        EXPECT_EQ(it == table.end() ? KEY_NONE : it->second,
                  KeyCommandFor(static_cast<unsigned char>(code)));
    }
}

}  // namespace
