// Body download from a server's download list over the batch engine's
// connection (modes 3, 6 and 8).
#pragma once

// 1 while a body download has not worked through its whole list.
extern int suck_result_incomplete;

// Modes 3 (the server's download list "DownFile-<name>.txt"), 6 (after a
// header pass) and 8 ("GetFile.txt" in the temporary directory): 0 done or a
// limit reached, 1 protocol failure, 2 index error, -1 file, bag or store
// failure, -10 stopped by the user.
int SuckOnly(int mode);
