// Free disk space of the start directory's file system.
#pragma once

extern long disk_free_mb;
extern long disk_total_mb;
// Measures free and total space in MB; 0 on success.
int CheckDiskSpace();
int Cleanup();
