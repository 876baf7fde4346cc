// tests/support/run_dir.h: a directory of its own for each whole run of the program, and the
// small scenes and probe those runs share.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "scene_writer.h"
#include "support/run_binary.h"

// How many times part stands in text, overlapping ones included.
size_t Count(const std::string& text, const std::string& part);

// A floor quad facing up (mesh 1) under a smaller roof quad facing down (mesh 2), so that each
// bounces light onto the other and the roof shades the floor. 3DS files keep colours in 8 bits
// per channel, so the colours are ones that survive that exactly.
WriterScene FloorAndRoof(bool with_camera = true);

// FloorAndRoof's floor alone: one quad of four corners in one colour (the roof's material stays).
WriterScene OneQuad();

// A box of side 2 around the origin, in the default material, seen by a camera from -y.
WriterScene BoxInView();

// A 16 x 16 angular probe whose channels vary across the image, so every coefficient carries
// signal. False when it cannot be written.
bool WriteVaryingProbe(const std::string& path);

// Each test gets an empty directory dir_ (ending in "/"), removed afterwards even when a test
// took its permissions away.
class RunDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string File(const std::string& name) const;

    // The names in dir_ other than the fixtures'.
    std::set<std::string> Files(const std::set<std::string>& fixtures = {"scene.3ds",
                                                                          "probe.hdr"}) const;

    // Runs program with args in dir_; through prefix_program (setpriv) as an unprivileged user,
    // for whom permissions are enforced, when it is given.
    RunResult RunInDir(const std::string& program, const std::vector<std::string>& args,
                       const std::string& prefix_program = "") const;

    std::string dir_;
};
