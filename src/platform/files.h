// File helpers with the behaviour the rest of the system expects:
// "/"-joined paths, directory listings sorted by name, masks matched without
// regard to case, moves that never replace an existing file, and rewritten
// files replaced atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string PathJoin(std::string_view dir, std::string_view name);
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// Creates one directory; an existing directory is no error.
bool MakeDir(const std::string& path);
// Names (not paths) in `dir` matching `mask` ("*" and "?", any case), sorted by
// name; "." and ".." are left out. Regular files only unless `dirs` is set.
std::vector<std::string> ListDir(const std::string& dir, std::string_view mask = "*", bool dirs = false);
bool MaskMatch(std::string_view mask, std::string_view name);
// Moves `from` to `to`; refuses (errno EEXIST) when `to` exists. Across file
// systems the file is copied and then deleted.
bool MoveNoReplace(const std::string& from, const std::string& to);
bool CopyFileNoReplace(const std::string& from, const std::string& to);
// Writes `data` to a temporary file beside `path`, flushes it, and renames it
// over `path`. mode applies to a newly created file.
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
bool ReadWholeFile(const std::string& path, std::string& out);
// Appends `n` bytes of the file at `pos` to `out`; false on a short read or
// an error (what was read stays appended).
bool PreadAppend(int fd, int64_t pos, size_t n, std::string& out);
// Writes all of `data`, across short writes; false on an error.
bool WriteAllFd(int fd, std::string_view data);
// Starts writing a file's dirty pages to disk without waiting for them, so
// that a later fsync of a large new file finds little left to do and holds
// its caller briefly. Best effort: nothing is reported.
void StartWriteback(int fd);
bool RemoveFile(const std::string& path);
long long FileSize(const std::string& path);

// One spelling for each directory that the system names in two ways.
// Looks the name up without regard to case and returns the canonical form
// ("jobs" -> "Jobs"); other names come back unchanged.
std::string_view DirName(std::string_view name);
