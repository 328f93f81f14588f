// Body download from a server's download list over the batch engine's
// connection (kBatchBodies, kBatchHeadersThenBodies, kBatchGetFile).
#pragma once

// 1 while a body download has not worked through its whole list.
extern int suck_result_incomplete;

// Fetches the articles of a list: the server's download list
// "DownFile-<name>.txt" (kBatchBodies, and kBatchHeadersThenBodies after its
// header pass) or "GetFile.txt" in the temporary directory (kBatchGetFile).
// What the server lacks goes to the missing list (GetFile.txt keeps it);
// what is not done stays in the list for the next run. 0 done or a
// limit reached, 1 protocol failure, 2 index error, -1 file, bag or store
// failure, -10 stopped by the user.
int FetchListedBodies(int mode);
