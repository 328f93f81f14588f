/*
 * Lighter variant: CheckDiskSpace fills whole-MB counters from statvfs (both 0 and -1 returned on
 * failure), and Cleanup does nothing.
 */
#include "foundation/diskspace.h"

#include <sys/statvfs.h>

#include "foundation/settings.h"

long disk_free_mb = 0;
long disk_total_mb = 0;

int CheckDiskSpace() {
  struct statvfs st;
  if (statvfs(startdir.empty() ? "." : startdir.c_str(), &st) != 0) {
    disk_free_mb = disk_total_mb = 0;
    return -1;
  }
  disk_free_mb = static_cast<long>((static_cast<unsigned long long>(st.f_bavail) * st.f_frsize) >> 20);
  disk_total_mb = static_cast<long>((static_cast<unsigned long long>(st.f_blocks) * st.f_frsize) >> 20);
  return 0;
}
int Cleanup() { return 0; }
