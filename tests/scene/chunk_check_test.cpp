#include <gtest/gtest.h>

#include <fcntl.h>
#include <lib3ds/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>

#include "raytrace/raytrace.h"
#include "chunk_check.h"
#include "scene/scene.h"
#include "scene_writer.h"
#include "support/chunk_bytes.h"

namespace {

std::string WriteTemp(const std::string& name, const Bytes& bytes) {
    const std::string path = ::testing::TempDir() + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

// A mesh of two triangles on four points with a material group and a smoothing list.
Bytes SquareMesh(std::initializer_list<Bytes> face_chunks) {
    return MeshObject("square", {PointArray({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}),
                                 FaceArray({{0, 1, 2}, {0, 2, 3}}, face_chunks)});
}

Bytes RedMaterial() {
    return Chunk(CHUNK_MAT_ENTRY, {Chunk(CHUNK_MAT_NAME, {Name("red")}),
                                   Chunk(CHUNK_MAT_DIFFUSE, {Chunk(CHUNK_COLOR_24, {{255, 0, 0}})})});
}

Bytes ValidScene() {
    return Scene3ds({RedMaterial(), CameraObject("cam"),
                     SquareMesh({MaterialGroup("red", {0, 1}),
                                 Chunk(CHUNK_SMOOTH_GROUP, {Le32(1), Le32(1)})})});
}

// A keyframer node with its id and its header's parent id.
Bytes Node(uint32_t id, uint32_t parent, std::initializer_list<Bytes> tracks = {}) {
    Bytes kids = Join({Chunk(CHUNK_NODE_ID, {Le16(id)}),
                       Chunk(CHUNK_NODE_HDR, {Name("square"), Le16(0), Le16(0), Le16(parent)}),
                       Join(tracks)});
    return Chunk(CHUNK_OBJECT_NODE, {kids});
}

Bytes PositionTrack(uint32_t claimed_keys, int stored_keys) {
    Bytes keys;
    for (int k = 0; k < stored_keys; ++k) {
        keys = Join({keys, Le32(static_cast<uint32_t>(k)), Le16(0), Float32(0), Float32(0), Float32(0)});
    }
    return Chunk(CHUNK_POS_TRACK, {Le16(0), Le32(0), Le32(0), Le32(claimed_keys), keys});
}

Bytes GradientWith(int colors) {
    Bytes kids;
    for (int i = 0; i < colors; ++i) {
        kids = Join({kids, Chunk(CHUNK_COLOR_F, {Float32(1), Float32(1), Float32(1)})});
    }
    return Chunk(CHUNK_V_GRADIENT, {Float32(0.5f), kids});
}

// Runs the import with its output captured.
int ImportCaptured(const std::string& path, std::string* out) {
    Scene scene{};
    ResetRayTracer();
    ::testing::internal::CaptureStdout();
    const int status = ImportScene(path.c_str(), &scene, 4);
    *out = ::testing::internal::GetCapturedStdout();
    FreeScene(&scene);
    FreeRayObjects();
    return status;
}

TEST(Check3dsChunksTest, AcceptsSoundFiles) {
    EXPECT_EQ(nullptr, Check3dsChunks(ValidScene().data(), ValidScene().size()));
    // Bytes after the top chunk are not read by lib3ds either.
    Bytes padded = Join({ValidScene(), {1, 2, 3}});
    EXPECT_EQ(nullptr, Check3dsChunks(padded.data(), padded.size()));
    // A child with id 0 ends lib3ds's walk of its parent, so what follows it is never read.
    Bytes ended = Scene3ds({CameraObject("cam"), Join({Le16(0), Le32(0), {0xFF, 0xFF}})});
    EXPECT_EQ(nullptr, Check3dsChunks(ended.data(), ended.size()));
    // Sound keyframer data, and a track whose keys fill its chunk.
    Bytes keyed = Scene3ds({CameraObject("cam")},
                           Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {PositionTrack(2, 2)}), Node(1, 0)}));
    EXPECT_EQ(nullptr, Check3dsChunks(keyed.data(), keyed.size()));
    Bytes gradient = Scene3ds({CameraObject("cam"), GradientWith(3)});
    EXPECT_EQ(nullptr, Check3dsChunks(gradient.data(), gradient.size()));
}

TEST(Check3dsChunksTest, AcceptsWhatLib3dsWrites) {
    WriterScene scene;
    WriterMaterial red;
    red.name = "red";
    scene.materials = {red};
    WriterMesh mesh;
    mesh.name = "boxes";
    AppendBox(&mesh, {{0, 0, 0}}, {{1, 1, 1}}, "red");
    AppendGrid(&mesh, -2, -2, 2, 2, 0, 3, "");
    scene.meshes = {mesh};
    WriterCamera camera;
    camera.name = "cam";
    camera.position = {{0, -5, 2}};
    scene.cameras = {camera};
    WriterLight spot;
    spot.name = "spot";
    spot.spot = true;
    spot.fall_off = 30;
    scene.lights = {spot, WriterLight()};
    const std::string path = ::testing::TempDir() + "written.3ds";
    ASSERT_TRUE(WriteScene3ds(path.c_str(), scene));
    EXPECT_EQ(nullptr, Check3dsFile(path.c_str()));
}

struct FaultCase {
    const char* name;
    Bytes bytes;
    const char* fault;
};

TEST(Check3dsChunksTest, RefusesMalformedStructure) {
    const Bytes camera = CameraObject("cam");
    const FaultCase cases[] = {
        {"empty", {}, "shorter than a chunk header"},
        {"five bytes", {0x4D, 0x4D, 6, 0, 0}, "shorter than a chunk header"},
        {"not 3DS", Chunk(0x1234, {}), "does not begin with a 3DS chunk"},
        {"top chunk of length 0", Join({Le16(CHUNK_M3DMAGIC), Le32(0)}), "shorter than its own header"},
        {"top chunk past the file", ChunkWithLength(CHUNK_M3DMAGIC, {camera}, 1), "past the end of the file"},
        // lib3ds reads the same header forever.
        {"child of length 0", Scene3ds({camera, Join({Le16(0x4000), Le32(0)})}), "shorter than its own header"},
        {"child of length 5", Scene3ds({camera, Join({Le16(0x4000), Le32(5)})}), "shorter than its own header"},
        {"child past its parent", Scene3ds({ChunkWithLength(CHUNK_NAMED_OBJECT, {Name("cam")}, 40)}),
         "runs past the end of its parent"},
        {"header cut by its parent", Scene3ds({camera, {0x10, 0x41, 6}}), "header runs past the end"},
        {"name not ended", Scene3ds({Chunk(CHUNK_NAMED_OBJECT, {Bytes(8, 'a')})}), "object name"},
        {"name of 64 characters", Scene3ds({Chunk(CHUNK_NAMED_OBJECT, {Name(std::string(64, 'a'))})}),
         "object name"},
        {"camera too short for its data", Scene3ds({Chunk(CHUNK_NAMED_OBJECT, {Name("c"), Chunk(CHUNK_CAMERA, {Le32(0)})})}),
         "too short for its own data"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const char* fault = Check3dsChunks(c.bytes.data(), c.bytes.size());
        ASSERT_NE(nullptr, fault);
        EXPECT_NE(nullptr, strstr(fault, c.fault)) << fault;
    }
}

TEST(Check3dsChunksTest, RefusesCountsPastTheirArrays) {
    const Bytes camera = CameraObject("cam");
    const Bytes points = PointArray({0, 0, 0, 1, 0, 0, 1, 1, 0});
    const FaultCase cases[] = {
        // lib3ds writes the material name into a face past the face array: a heap overflow.
        {"material group face past the face count", Scene3ds({camera, SquareMesh({MaterialGroup("red", {0, 2})})}),
         "names a face past the mesh's face count"},
        // lib3ds computes face normals from points outside the point array.
        {"point index past the point count", Scene3ds({camera, MeshObject("m", {points, FaceArray({{0, 1, 3}}, {})})}),
         "point index past the mesh's point count"},
        {"faces without points", Scene3ds({camera, MeshObject("m", {FaceArray({{0, 0, 0}}, {})})}),
         "point index past the mesh's point count"},
        // The last point array is the one lib3ds keeps.
        {"point array shrunk later", Scene3ds({camera, MeshObject("m", {points, FaceArray({{0, 1, 2}}, {}),
                                                                          PointArray({0, 0, 0})})}),
         "point index past the mesh's point count"},
        {"point count past its chunk",
         Scene3ds({camera, MeshObject("m", {Chunk(CHUNK_POINT_ARRAY, {Le16(2), Bytes(12, 0)})})}),
         "point array is longer than its chunk"},
        {"face count past its chunk",
         Scene3ds({camera, MeshObject("m", {points, Chunk(CHUNK_FACE_ARRAY, {Le16(2), Bytes(8, 0)})})}),
         "face array is longer than its chunk"},
        {"material group count past its chunk",
         Scene3ds({camera, SquareMesh({Chunk(CHUNK_MAT_GROUP, {Name("red"), Le16(3), Le16(0), Le16(1)})})}),
         "material group is longer than its chunk"},
        {"smoothing list short of the faces", Scene3ds({camera, SquareMesh({Chunk(CHUNK_SMOOTH_GROUP, {Le32(1)})})}),
         "smoothing list is shorter"},
        // lib3ds inserts the node under itself until the stack runs out; a node without ids
        // has both at 0.
        {"node its own parent", Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(7, 7)})), "its own parent"},
        {"node without ids", Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Chunk(CHUNK_OBJECT_NODE, {Le16(0x1234), Le32(6)})})),
         "its own parent"},
        // Found by fuzzing: lib3ds took the parent id of a short header from the bytes after
        // it, here the end of the node's list (id 0), so node 0 became its own parent.
        {"node header without its parent id",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Chunk(CHUNK_OBJECT_NODE, {Chunk(CHUNK_NODE_ID, {Le16(0)}),
                                                                           Chunk(CHUNK_NODE_HDR, {Name("m"), Le16(0), Le16(0)}),
                                                                           Join({Le16(0), Le32(0)})})})),
         "node header is too short"},
        // Found by fuzzing: a node without an id is numbered by its place among the nodes.
        {"third node without an id naming node 2 as its parent",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(7, 0xFFFF), Node(8, 0xFFFF),
                                                Chunk(CHUNK_OBJECT_NODE, {Chunk(CHUNK_NODE_HDR, {Name("x"), Le16(0), Le16(0), Le16(2)})})})),
         "its own parent"},
        {"node id cut short",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Chunk(CHUNK_OBJECT_NODE, {Chunk(CHUNK_NODE_ID, {{7}})})})),
         "node id is too short"},
        // lib3ds allocates a key per count, reading past the end of the file.
        {"track claiming more keys than it holds",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {PositionTrack(0x7FFFFFFF, 1)})})),
         "more keys than its chunk holds"},
        // Found by fuzzing: lib3ds follows a null pointer evaluating such a track at time 0.
        {"repeating track of two keys at one frame",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {Chunk(CHUNK_POS_TRACK, {Le16(1), Le32(0), Le32(0), Le32(2),
                                                                                           Le32(0), Le16(0), Bytes(12, 0),
                                                                                           Le32(0), Le16(0), Bytes(12, 0)})})})),
         "keys all share one frame"},
        {"repeating track with a frame beyond 2^24",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {Chunk(CHUNK_POS_TRACK, {Le16(1), Le32(0), Le32(0), Le32(2),
                                                                                           Le32(static_cast<uint32_t>(-1560280988)), Le16(0), Bytes(12, 0),
                                                                                           Le32(0), Le16(0), Bytes(12, 0)})})})),
         "frame beyond 2^24"},
        // Found by fuzzing: lib3ds crashes reading the second track.
        {"object node with two morph tracks with keys",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {Chunk(0xB026, {Le16(0), Le32(0), Le32(0), Le32(1), Le32(0), Le16(0), Name("a")}),
                                                                 Chunk(0xB026, {Le16(0), Le32(0), Le32(0), Le32(1), Le32(5), Le16(0), Name("b")})})})),
         "second morph track with keys"},
        // lib3ds keeps three colours of each kind on its stack.
        {"gradient of four colours", Scene3ds({camera, GradientWith(4)}), "more than three colours"},
        // Spline parameters named by a key's flags come before its value.
        {"track key with spline parameters cut short",
         Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {Chunk(CHUNK_POS_TRACK, {Le16(0), Le32(0), Le32(0), Le32(1),
                                                                                           Le32(0), Le16(0x1F), Bytes(12 + 16, 0)})})})),
         "keys run past its chunk"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const char* fault = Check3dsChunks(c.bytes.data(), c.bytes.size());
        ASSERT_NE(nullptr, fault);
        EXPECT_NE(nullptr, strstr(fault, c.fault)) << fault;
    }
}

// lib3ds fails a load on a name longer than its buffer, and each failed load leaves state behind
// in lib3ds that a few dozen failed loads in one process overflow. The longest names it takes pass.
TEST(Check3dsChunksTest, RefusesNamesLongerThanLib3dsTakes) {
    const Bytes camera = CameraObject("cam");
    auto material = [](const std::string& name) { return Chunk(CHUNK_MAT_ENTRY, {Chunk(CHUNK_MAT_NAME, {Name(name)})}); };
    auto keyframer_header = [](const std::string& name) {
        return Chunk(CHUNK_KFDATA, {Chunk(0xB00A, {Le16(5), Name(name), Le32(100)})});
    };
    auto morph_key = [](const std::string& name) {
        return Chunk(CHUNK_KFDATA, {Node(0, 0xFFFF, {Chunk(0xB026, {Le16(0), Le32(0), Le32(0), Le32(1), Le32(0), Le16(0), Name(name)})})});
    };
    const struct {
        const char* name;
        Bytes longest;   // the longest name lib3ds reads
        Bytes too_long;  // one character more
    } cases[] = {
        {"material", Scene3ds({camera, material(std::string(63, 'm'))}), Scene3ds({camera, material(std::string(64, 'm'))})},
        {"keyframer file name", Scene3ds({camera}, keyframer_header(std::string(12, 'k'))),
         Scene3ds({camera}, keyframer_header(std::string(13, 'k')))},
        {"morph target", Scene3ds({camera}, morph_key(std::string(10, 't'))), Scene3ds({camera}, morph_key(std::string(11, 't')))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, Check3dsChunks(c.longest.data(), c.longest.size()));
        const char* fault = Check3dsChunks(c.too_long.data(), c.too_long.size());
        ASSERT_NE(nullptr, fault);
        EXPECT_NE(nullptr, strstr(fault, "name is not ended")) << fault;
    }
    // Found by fuzzing: many such files imported in one process, then a sound one.
    const std::string path = WriteTemp("long_name.3ds", cases[0].too_long);
    std::string out;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(-1, ImportCaptured(path, &out));
    EXPECT_EQ(1, ImportCaptured(WriteTemp("after_long_names.3ds", ValidScene()), &out)) << out;
}

// True when lib3ds itself, in a child process, reads the file and evaluates it without crashing.
bool Lib3dsSurvives(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // A plain death: a sanitizer's report of lib3ds's crash would take far longer.
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        Lib3dsFile* file = lib3ds_file_load(path.c_str());
        if (file) lib3ds_file_eval(file, 0.0f);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keyframer nodes with and without ids and parent ids, some with tracks, against lib3ds itself:
// every set that makes it insert a node under itself forever, read a track into memory it no
// longer owns or evaluate a track into a null pointer is refused.
TEST(Check3dsChunksTest, RefusesEveryKeyframerSetThatCrashesLib3ds) {
    std::mt19937 random(2024);
    const uint32_t IDS[] = {0, 1, 2, 3, 0xFFFF};
    const uint16_t TAGS[] = {0xB001, CHUNK_OBJECT_NODE, 0xB003, 0xB005};
    const struct {
        uint16_t tag;
        size_t value_bytes;
    } TRACKS[] = {{CHUNK_POS_TRACK, 12}, {0xB021, 16}, {0xB024, 4}, {0xB029, 0}, {0xB026, 0}};
    const int32_t FRAMES[] = {-1, 0, 2, -(1 << 30)};
    const std::string path = ::testing::TempDir() + "keyframes.3ds";
    int crashes = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Bytes nodes;
        const int count = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < count; ++k) {
            Bytes kids;
            if (random() % 10 < 6) kids = Join({kids, Chunk(CHUNK_NODE_ID, {Le16(IDS[random() % 5])})});
            if (random() % 10 < 7) {
                kids = Join({kids, Chunk(CHUNK_NODE_HDR, {Name("n"), Le16(0), Le16(0), Le16(IDS[random() % 5])})});
            }
            for (int t = static_cast<int>(random() % 3); t > 0; --t) {
                const auto& track = TRACKS[random() % 5];
                const uint32_t keys = random() % 4;
                Bytes body = Join({Le16(random() % 2), Le32(0), Le32(0), Le32(keys)});
                for (uint32_t i = 0; i < keys; ++i) {
                    // A morph key's value is the name of the mesh to morph to.
                    const Bytes value = track.tag == 0xB026 ? Name("m") : Bytes(track.value_bytes, 0);
                    body = Join({body, Le32(static_cast<uint32_t>(FRAMES[random() % 4])), Le16(0), value});
                }
                kids = Join({kids, Chunk(track.tag, {body})});
            }
            nodes = Join({nodes, Chunk(TAGS[random() % 4], {Join({kids, Chunk(0x1234, {})})})});
        }
        const Bytes file = Scene3ds({CameraObject("cam")}, Chunk(CHUNK_KFDATA, {nodes}));
        WriteTemp("keyframes.3ds", file);
        if (Lib3dsSurvives(path)) continue;
        ++crashes;
        EXPECT_NE(nullptr, Check3dsChunks(file.data(), file.size())) << "trial " << trial;
    }
    EXPECT_GT(crashes, 30);  // the sets do reach lib3ds's faults
}

TEST(Check3dsFileTest, ReadsOnlyWhatTheTopChunkClaims) {
    const std::string path = WriteTemp("check_valid.3ds", ValidScene());
    EXPECT_EQ(nullptr, Check3dsFile(path.c_str()));
    // The file ends before the top chunk does.
    Bytes cut = ValidScene();
    cut.resize(cut.size() - 1);
    const std::string cut_path = WriteTemp("check_cut.3ds", cut);
    EXPECT_NE(nullptr, Check3dsFile(cut_path.c_str()));
    // A length of 4 GiB in a 6-byte file.
    const std::string huge = WriteTemp("check_huge.3ds", Join({Le16(CHUNK_M3DMAGIC), Le32(0xFFFFFFFF)}));
    EXPECT_NE(nullptr, strstr(Check3dsFile(huge.c_str()), "past the end of the file"));
    EXPECT_NE(nullptr, Check3dsFile((::testing::TempDir() + "no_such_file.3ds").c_str()));
    EXPECT_NE(nullptr, Check3dsFile(::testing::TempDir().c_str()));  // a directory
    EXPECT_NE(nullptr, strstr(Check3dsFile("/dev/urandom"), "not a regular file"));
}

// The files that hang or crash lib3ds 1.3 itself reach the import's own failure messages.
TEST(Check3dsFileTest, ImportRefusesWhatWouldHangOrCrashLib3ds) {
    const Bytes camera = CameraObject("cam");
    const std::string failed = "\n Loading 3ds file failed\n\n";
    const struct {
        const char* file;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"zero_length.3ds", Scene3ds({camera, SquareMesh({Join({Le16(0x4150), Le32(0)})})}), failed},
        {"group_face.3ds", Scene3ds({camera, SquareMesh({MaterialGroup("red", {0, 60000})})}), failed},
        {"own_parent.3ds", Scene3ds({camera}, Chunk(CHUNK_KFDATA, {Node(3, 3)})), failed},
        // The import names the mesh and the face, as it does for a file lib3ds survives.
        {"point_index.3ds",
         Scene3ds({camera, SquareMesh({}), MeshObject("tri", {PointArray({0, 0, 0, 1, 0, 0, 1, 1, 0}),
                                                              FaceArray({{0, 1, 2}, {0, 40000, 1}}, {})})}),
         "\n Face #2 of mesh \"tri\" uses vertex 40000, but the mesh has 3 vertices.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = WriteTemp(c.file, c.bytes);
        std::string out;
        EXPECT_EQ(-1, ImportCaptured(path, &out));
        EXPECT_EQ("\n Loading 3DS file: " + path + "\n" + c.message, out);
    }
    // The sound version of the same scene imports.
    std::string out;
    EXPECT_EQ(1, ImportCaptured(WriteTemp("sound.3ds", ValidScene()), &out)) << out;
}

// Every single-byte change of a small scene is either refused or imported cleanly; a hang or
// crash in lib3ds, or a fault the sanitizers see in the import, fails the test.
TEST(Check3dsFileTest, EveryByteChangeIsRefusedOrImported) {
    const Bytes sound = Join({ValidScene()});
    const std::string path = ::testing::TempDir() + "mutated.3ds";
    int imported = 0;
    for (size_t i = 0; i < sound.size(); ++i) {
        for (unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
            if (sound[i] == value) continue;
            Bytes mutated = sound;
            mutated[i] = value;
            WriteTemp("mutated.3ds", mutated);
            std::string out;
            if (ImportCaptured(path, &out) == 1) ++imported;
        }
    }
    EXPECT_GT(imported, 0);
}

}  // namespace
