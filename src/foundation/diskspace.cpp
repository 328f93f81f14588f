/*
 * Measures the free and total space of the start directory's file system and offers, topic by
 * topic, to delete the files that pile up there. Cleanup walks the topic table and loads each
 * topic's directory, mask and text into the shared cln_* globals. It then calls Clean for a single
 * directory, or CleanDir, which points cln_path at each listed entry in turn and calls Clean.
 * Clean scans the files and shows their figures. It asks the operator unless the topic's bit is
 * set in cln_confirmed, then deletes each file this process does not hold open.
 */
#include "foundation/diskspace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"

float disk_free = 0;
float disk_total = 0;
int cln_segment = 4096;
// Parameters that Clean and CleanDir read instead of taking arguments. Cleanup and CleanDir set
// them before each call, and while cln_dir is set, Clean's question names cln_dirname as the
// group.
std::string cln_path, cln_mask, cln_text, cln_dirname;
int cln_dir = 0;
unsigned cln_confirmed = 0;

namespace {

// When f_frsize is 0, f_bsize is used as the unit. f_bavail counts the blocks open to unprivileged
// users, not all free blocks.
DiskMeasure StatvfsProbe(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return {false, 0, 0, 0};
  return {true, st.f_frsize ? st.f_frsize : st.f_bsize, st.f_bavail, st.f_blocks};
}

// n is the topic's bit in cln_confirmed; per_subdir sends the topic to CleanDir, which cleans each
// entry of dir separately.
struct Topic {
  int n;
  std::string dir;
  const char* mask;
  const char* text;
  bool per_subdir;
};

// Where each kind of file actually accumulates.
std::vector<Topic> Topics() {
  return {
      {1, logdir, "log*.txt", "Log files", false},
      {2, datadir, "*.get.txt", "Get files (automatic download-markers)", false},
      {3, msgdir, "*.ids", "Cancel files", false},
      {4, bagdir, "*.bag", "Bag files", false},
      {5, PathJoin(startdir, "tempfile"), "*.*", "Temporary pics", false},
      {6, PathJoin(startdir, "expired.xov"), "*.xov", "Expired headers", true},
      {7, PathJoin(startdir, "expired.ntx"), "*.ntx", "Expired messages", true},
      {8, filedir, "*.*", "Decoded pictures", true},
  };
}

// The topic being offered; Cleanup resets it to 0, so a Clean called on its own always asks.
int g_topic = 0;

struct Found {
  long files = 0;
  double bytes = 0, reserved = 0;
  std::vector<std::string> paths;
};

// Files that FileSize cannot measure are left out. reserved rounds each file up to whole units
// plus one: with cln_segment 4096, 5000 bytes count 8192, exactly 4096 also 8192, and an empty
// file 4096.
Found Scan() {
  Found f;
  for (const std::string& name : ListDir(cln_path, cln_mask)) {
    std::string p = PathJoin(cln_path, name);
    long long sz = FileSize(p);
    if (sz < 0) continue;
    ++f.files;
    f.bytes += static_cast<double>(sz);
    f.reserved += static_cast<double>((sz / cln_segment + 1) * cln_segment);
    f.paths.push_back(p);
  }
  return f;
}

}  // namespace

DiskMeasure (*disk_probe)(const std::string&) = StatvfsProbe;

// Compares the device and inode of the path with those of every descriptor in /proc/self/fd. If
// the stat or the directory open fails, the file counts as not held.
bool FileHeldOpen(const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return false;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return false;
  bool held = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (fstat(atoi(e->d_name), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      held = true;
      break;
    }
  }
  closedir(d);
  return held;
}

// cln_segment is reset first, so a failed measurement leaves the default unit. Example: 262144
// free blocks of 4096 bytes give 1024.0 MB.
int CheckDiskSpace() {
  cln_segment = 4096;
  std::string root = startdir.empty() ? "." : startdir;
  DiskMeasure m = disk_probe(root);
  if (!m.ok) {
    eprint("Free disk space of %s cannot be read (code=%d)\r\n", root.c_str(), errno);
    return 1;
  }
  cln_segment = static_cast<int>(m.block);
  disk_free = static_cast<float>(static_cast<double>(m.free_blocks) * static_cast<double>(m.block) / 1048576.0);
  disk_total = static_cast<float>(static_cast<double>(m.total_blocks) * static_cast<double>(m.block) / 1048576.0);
  if (aDsp) print("Disk space of %s: %.1f MB free (of %.1f)\r\n", root.c_str(), disk_free, disk_total);
  if (static_cast<float>(min_disk_free) > disk_free) {
    eprint("Disk Space too low !  (%.1f MB of %.1f) Minimum: %d MB\r\n", disk_free, disk_total,
           static_cast<int>(min_disk_free));
    return -1;
  }
  return 0;
}

int Clean() {
  std::string where = PathJoin(cln_path, cln_mask);
  if (aDsp) print("Clean (%s)\r\n", where.c_str());
  Found f = Scan();
  if (f.files == 0) {
    if (aDsp) print("Clean (%s): Nothing todo.\r\n", where.c_str());
    return 0;
  }
  print("%s  (%s)\r\n", cln_text.c_str(), where.c_str());
  print("--- Found %ld files (%0.3f MB data) {%0.3f MB reserved - %ld seg)\r\n", f.files, f.bytes / 1048576.0,
        f.reserved / 1048576.0, static_cast<long>(f.reserved / cln_segment));
  char text[1024];
  snprintf(text, sizeof text,
           "Topic: %s\r\n%s%s%s%ld  files found to delete\r\n%0.3f MB  of data in these files\r\n"
           "%0.3f MB  of harddisk space used (Cluster %ld bytes)\r\nLocation: %s",
           cln_text.c_str(), cln_dir ? "Group: " : "", cln_dir ? cln_dirname.c_str() : "", cln_dir ? "\r\n" : "",
           f.files, f.bytes / 1048576.0, f.reserved / 1048576.0, static_cast<long>(cln_segment), where.c_str());
  // Unattended, a topic is deleted only when the operator named it.
  bool confirmed = g_topic > 0 && (cln_confirmed & (1u << g_topic));
  int a = confirmed ? IDYES : Question("confirm.cleanup", text, "Server-Cleanup", MB_YESNO);
  if (a != IDYES) return 0;
  // Lists the directory again instead of reusing f, so only files present after the answer are
  // deleted.
  for (const std::string& p : Scan().paths) {
    if (FileHeldOpen(p)) {
      print("Clean: skipped, the file is in use (%s)\r\n", p.c_str());
      continue;
    }
    if (!RemoveFile(p))
      print("Clean: delete failed (%s)\r\n", p.c_str());
    else if (aDsp)
      print("Cleaned: %s\r\n", p.c_str());
  }
  return 0;
}

// Each listed entry is cleaned as its own directory. cln_path and cln_dir are restored afterwards,
// and a negative result from Clean stops the walk and is passed up.
int CleanDir() {
  std::vector<std::string> subs = ListDir(cln_path, "*", true);
  if (subs.empty() && !DirExists(cln_path)) {
    print("CleanDir %s (%s): Nothing todo.\r\n", cln_path.c_str(), cln_mask.c_str());
    return 0;
  }
  std::string base = cln_path;
  cln_dir = 1;
  int r = 0;
  for (const std::string& sub : subs) {
    cln_path = PathJoin(base, sub);
    cln_dirname = sub;
    r = Clean();
    if (r < 0) break;
  }
  cln_dir = 0;
  cln_path = base;
  return r < 0 ? r : 0;
}

int Cleanup() {
  // The result is ignored; the call refreshes disk_free and sets cln_segment to the file system's
  // unit before the scans use it.
  CheckDiskSpace();
  for (const Topic& t : Topics()) {
    g_topic = t.n;
    cln_path = t.dir;
    cln_mask = t.mask;
    cln_text = t.text;
    int r = t.per_subdir ? CleanDir() : Clean();
    // Only -1 skips the remaining topics, reported as 1.
    if (r == -1) {
      g_topic = 0;
      return 1;
    }
  }
  g_topic = 0;
  return 0;
}
