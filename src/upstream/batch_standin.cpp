// Stand-ins until the batch engine lands. Each refuses.
#include "upstream/batch.h"

// Zero while nothing runs: none of the functions below ever sets these flags, so each check of
// them finds no job in progress.
int suck_in_progress = 0, flag_suck_active = 0, suck_all = 0;
std::string batServerName, batGroup;
int briselflag = 0, autodown_stillopen = 0, flag_newgroups = 0;
// Each entry point returns 1 or -1 at once, without touching a server or a file.
int BatchHeaderRun(int, const std::string&, int) { return 1; }
int RunSpecialJob(const std::string&, int, const std::string&) { return -1; }
int SuckFromHost(const std::string&, int, const std::string&) { return 1; }
int SuckNowFrom(const std::string&, int, bool) { return 1; }
int SuckAllAgain(const std::string&, int) { return 1; }
int CreateGroupList(int) { return -1; }
