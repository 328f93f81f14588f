// Free disk space of the start directory's file system, and the clean-up of
// the files that accumulate there.
#pragma once

#include <string>

extern float disk_free;   // MB (2^20 bytes)
extern float disk_total;  // MB
extern int cln_segment;   // allocation unit in bytes
extern std::string cln_path, cln_mask, cln_text, cln_dirname;
extern int cln_dir;

struct DiskMeasure {
  bool ok;
  unsigned long long block, free_blocks, total_blocks;
};
// The measurement itself, replaceable so that tests can play any disk.
extern DiskMeasure (*disk_probe)(const std::string& path);

// 0 enough space, -1 below "min_disk_free" (equal is enough), 1 the
// measurement failed.
int CheckDiskSpace();
// Offers every topic in turn; 0 all offered, 1 cancelled.
int Cleanup();
int Clean();
int CleanDir();
// Topics (1..8) the operator confirmed for this run; unattended nothing else
// is deleted.
extern unsigned cln_confirmed;
// The topics as the operator sees them, with their figures.
std::string CleanupReport();
// True when this process holds the file open (it must not be deleted).
bool FileHeldOpen(const std::string& path);
