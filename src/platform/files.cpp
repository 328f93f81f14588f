/*
 * Thin wrappers over POSIX file calls: "/"-joined paths, case-blind mask matching behind sorted
 * directory listings, a copy and a move that refuse to replace an existing target, an atomic
 * rewrite through a temporary file and rename, and read and write loops that retry interrupted or
 * short transfers. The functions share no state. Failure is mostly reported as false, with errno
 * left by the call that failed.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#ifndef RENAME_NOREPLACE
// Lets the renameat2 call below compile with headers that lack the flag.
#define RENAME_NOREPLACE (1 << 0)
#endif

std::string PathJoin(std::string_view dir, std::string_view name) {
  std::string r(dir);
  if (!r.empty() && r.back() != '/') r += '/';
  while (!name.empty() && name.front() == '/' && !r.empty()) name.remove_prefix(1);
  r += name;
  return r;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool DirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && DirExists(path);
}

bool MaskMatch(std::string_view mask, std::string_view name) {
  // Greedy matching with backtracking: `star` holds the mask position of the last '*', and `back`
  // the name position up to which it has absorbed. On a mismatch that star takes one more
  // character. For "*.txt" against "a.txt", '.' fails against 'a', the star takes 'a', and ".txt"
  // then matches. Only ASCII letters are folded.
  size_t m = 0, n = 0, star = std::string_view::npos, back = 0;
  auto low = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || low(mask[m]) == low(name[n]))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      back = n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::vector<std::string> ListDir(const std::string& dir, std::string_view mask, bool dirs) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!MaskMatch(mask, name)) continue;
    struct stat st;
    // stat follows symlinks, so a link to a directory counts as a directory. Entries that vanish
    // between readdir and stat are skipped.
    if (stat(PathJoin(dir, name).c_str(), &st) != 0) continue;
    if (dirs ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    out.emplace_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool CopyFileNoReplace(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  fstat(in, &st);
  // O_EXCL makes creation fail with EEXIST when `to` exists; this is what keeps the copy from
  // replacing anything. The source's permission bits are copied.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    // errno is saved around close so that the caller sees the error from open.
    int e = errno;
    close(in);
    errno = e;
    return false;
  }
  std::array<char, 65536> buf;
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  // The data is flushed before success is reported, because MoveNoReplace deletes the source right
  // after. On any failure the partial target is removed.
  if (ok && fsync(out) != 0) ok = false;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to.c_str());
  return ok;
}

bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // The kernel or file system lacks renameat2's flag. link also fails with EEXIST on an existing
  // target, and on success only the source name is removed.
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without the flag: a hard link refuses an existing target too.
    if (link(from.c_str(), to.c_str()) == 0) return unlink(from.c_str()) == 0;
    if (errno != EXDEV && errno != EPERM) return false;
  }
  // Only a cross-device or not-permitted failure falls back to copy-then-delete. Any other error,
  // EEXIST included, returns false with errno intact.
  if (errno != EXDEV && errno != EPERM) return false;
  if (!CopyFileNoReplace(from, to)) return false;
  return unlink(from.c_str()) == 0;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".new~";
  struct stat st;
  // An existing file keeps its permissions; `mode` serves only a new file.
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // Needed because open's mode is reduced by the umask and is ignored when the temporary already
  // exists.
  fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(w);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // On the same file system, readers see either the old content or the new, never a mix.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 at both end of file and error; ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool PreadAppend(int fd, int64_t pos, size_t n, std::string& out) {
  size_t old = out.size();
  // The buffer is grown first and shrunk back to what arrived. A zero read (end of file) or an
  // error ends the loop.
  out.resize(old + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out.data() + old + got, n - got, static_cast<off_t>(pos) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(old + got);
  return got == n;
}

void StartWriteback(int fd) {
  // A length of 0 means through the end of the file.
  if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool WriteAllFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

long long FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::string_view DirName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Jobs", "Files", "Temp", "Mail", "Schedule", "AutoPost",
                                                "Base", "BagInput", "PicSort"};
  for (std::string_view n : kNames)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return n;
  return name;
}
