// The batch fetch engine: header runs and group lists over a logged-in
// connection it takes over (state 400), and the special job of the
// "default" section.
#pragma once

#include <string>

extern int suck_in_progress;
extern int flag_suck_active;
// The next header run fetches every group.
extern int suck_all;

// Runs the header run of a download slot (job 2 headers and bodies, 9 only
// headers) on the connection; returns when done. 0 done, non-zero failed.
int BatchHeaderRun(int slot, const std::string& groupset, int job);
// Batch fetch on the "default" section's server; 0 when the server answered.
int RunSpecialJob(const std::string& server, int port, const std::string& group);
