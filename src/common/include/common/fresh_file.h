// common/fresh_file.h: the temporary file that an output is written to before it is renamed
// into place, so that an interrupted or failed write never leaves a short file under the real
// name.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

// A name no other run writes to at the same time, in the file's own directory, so that the
// final rename never crosses file systems.
inline std::string TemporaryName(const std::string& path) {
    return path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
}

// Creates temp for writing; the descriptor, or -1 with errno set. A leftover of a dead run with
// the same process id goes first; O_EXCL then makes sure the file is our own and not a link
// planted to make us overwrite something else.
inline int OpenFreshFile(const std::string& temp) {
    unlink(temp.c_str());
    return open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
}
