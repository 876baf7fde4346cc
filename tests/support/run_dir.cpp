/*
 * Supplies fixtures for tests that run a program in a scratch directory: small scenes built in
 * memory, a probe image file, and the RunDirTest steps around a run. SetUp creates the directory,
 * RunInDir starts the program there, File and Files inspect what it left, and TearDown removes it
 * all.
 */
#include "support/run_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "rgbe_writer.h"
#include "support/files.h"

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

WriterScene FloorAndRoof(bool with_camera) {
    WriterScene scene;
    scene.materials = {DiffuseMaterial("floor", {{1.0f, 0.0f, 1.0f}}),
                       DiffuseMaterial("roof", {{1.0f, 1.0f, 0.0f}})};
    WriterMesh floor;
    floor.name = "floor";
    floor.points = {{{-1, -1, 0}}, {{1, -1, 0}}, {{1, 1, 0}}, {{-1, 1, 0}}};
    floor.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    floor.face_materials = {"floor", "floor"};
    WriterMesh roof;
    roof.name = "roof";
    roof.points = {
        {{-0.5f, -0.5f, 0.5f}}, {{0.5f, -0.5f, 0.5f}}, {{0.5f, 0.5f, 0.5f}}, {{-0.5f, 0.5f, 0.5f}}};
    // Wound opposite to the floor: the floor's faces point up and the roof's point down at it.
    roof.faces = {{{0, 2, 1}}, {{0, 3, 2}}};
    roof.face_materials = {"roof", "roof"};
    scene.meshes = {floor, roof};
    if (with_camera) {
        WriterCamera camera = CameraAt("camera", {{0, -5, 2}}, {{0, 0, 0}});
        scene.cameras = {camera};
    }
    return scene;
}

WriterScene OneQuad() {
    WriterScene scene = FloorAndRoof();
    // Relies on FloorAndRoof putting the roof last; its material stays in the scene.
    scene.meshes.pop_back();
    return scene;
}

WriterScene BoxInView() {
    WriterScene scene;
    WriterMesh mesh;
    mesh.name = "box";
    AppendBox(&mesh, {{-1, -1, -1}}, {{1, 1, 1}}, "");
    scene.meshes.push_back(mesh);
    WriterCamera camera;
    camera.name = "cam";
    camera.position = {{0, -5, 0}};
    scene.cameras.push_back(camera);
    return scene;
}

bool WriteVaryingProbe(const std::string& path) {
    std::vector<float> pixels(16 * 16 * 3);
    // Values cycle through 0.25 to 3.25 in steps of 0.5. Seven is no multiple of the three
    // channels, so neighbouring pixels differ.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0.25f + 0.5f * float(i % 7);
    return WriteRgbeFile(path.c_str(), pixels.data(), 16, 16, false) == 0;
}

void RunDirTest::SetUp() {
    std::string pattern = ::testing::TempDir() + "run.XXXXXX";
    // If this fails, dir_ stays empty and TearDown deletes nothing.
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir_ = pattern + "/";
}

void RunDirTest::TearDown() {
    if (dir_.empty()) return;
    // Restores write permission in case a test took it away, since the files inside could not be
    // removed without it.
    chmod(dir_.c_str(), 0755);
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
}

std::string RunDirTest::File(const std::string& name) const { return ReadFile(dir_ + name); }

std::set<std::string> RunDirTest::Files(const std::set<std::string>& fixtures) const {
    std::set<std::string> names;
    DIR* listing = opendir(dir_.c_str());
    // When the directory cannot be opened the loop ends at once and the set is empty.
    while (dirent* entry = listing ? readdir(listing) : nullptr) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && fixtures.count(name) == 0) names.insert(name);
    }
    if (listing) closedir(listing);
    return names;
}

RunResult RunDirTest::RunInDir(const std::string& program, const std::vector<std::string>& args,
                               const std::string& prefix_program) const {
    if (prefix_program.empty()) return RunBinary(program, args, dir_);
    // The wrapper's own options come first, then the program and its arguments, so that it drops
    // to user and group 65534 before starting the program.
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return RunBinary(prefix_program, wrapped, dir_);
}
