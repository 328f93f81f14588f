// Body download from a server's download list over the batch engine's
// connection, and the cancel lists.
#pragma once

// Modes 3 (the server's download list), 6 (after a header pass) and 8
// ("GetFile.txt"): 0 done, non-zero failed.
int SuckOnly(int mode);
// Mode 5: the cancel lists; the socket is not used.
int ReadMessageIds(int mode);
