// scene/chunk_check.h: a check of a 3DS file's chunk structure, made before lib3ds reads it.
//
// lib3ds 1.3 trusts every length and count in the file. A chunk of length zero makes it read
// the same header forever; a material group's face index past the face count writes outside the
// face array; a face's point index past the point count reads and writes outside the point and
// normal arrays; a keyframer node that is its own parent (numbered by its place when it has no
// id) recurses until the stack runs out; a gradient background with more than three colours of
// a kind overwrites its stack; a track that claims billions of keys allocates until memory runs
// out; a repeating track whose keys share one frame, and an object node's second morph track with
// keys, crash it. A name longer than lib3ds's
// buffer makes it give up the load, leaving behind state that a few dozen such loads in one
// process overflow. The check walks the chunk tree the way lib3ds does (the same containers, the
// same data before their children) and refuses such files, so that lib3ds only ever sees files
// it can read.
#pragma once
#include <cstddef>
#include <string>

// Returns nullptr when lib3ds 1.3 can read the bytes safely, otherwise a short description of
// the first fault found. Bytes after the top chunk are ignored, as lib3ds ignores them. On a
// fault, message (when given) receives what the import prints as a line: its load failure
// message, or for a face whose point index is past its mesh's point count a message naming the
// mesh, the face and the index.
const char* Check3dsChunks(const unsigned char* data, size_t size, std::string* message = nullptr);

// Reads the file and checks it as above. Also refuses a file that cannot be opened or read.
// Reads no more than the top chunk's length, whatever length the file claims.
const char* Check3dsFile(const char* path, std::string* message = nullptr);
