// Stand-ins until their owners land. Each refuses: nothing reports a success
// that did not happen.
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/header_fetch.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

// ---- later: feeding, header retrieval, the batch engine, sharing -----------
int feed_defanz = 0;
int feed_defstop = 0, feed_defactive = 0, feed_apactive = 0, feed_stop = 0, feed_active_run = 0;
int Feed() { return 1; }
int FeedDefaultStart() { return 1; }
int FeedDefaultRunning() { return 0; }
int FeedArticle(const std::string&, const std::string&, const std::string&) { return 0; }
int FeedEvent(int, SOCKET, int) { return -1; }
void FeedReply(int, SOCKET, const std::string&) {}
void FeedRelease(int) {}
int StartXover(int) { return 1; }
int StartXoverList(int) { return 1; }
int StartXoverHDR(int) { return 1; }
int StartRangeFetch(int) { return 1; }
int NextXover(int) { return 1; }
int NextXoverDone(int, int) { return 1; }
int NextXoverHDR(int, int) { return 1; }
int NextRangeFetch(int) { return 1; }
void XoverReply(int, const std::string&) {}
int suck_in_progress = 0;
int flag_suck_active = 0;
int suck_all = 0;
int BatchHeaderRun(int, const std::string&, int) { return 1; }
int RunSpecialJob(const std::string&, int, const std::string&) { return -1; }
int RequestHost(int) { return 1; }
int LogOutAll(int) { return 0; }
