// Stand-ins until their owners land. Each refuses: nothing reports a success
// that did not happen.
#include "upstream/feed.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

// ---- later: feeding, sharing ----------------------------------------------
int feed_defanz = 0;
int feed_defstop = 0, feed_defactive = 0, feed_apactive = 0, feed_stop = 0, feed_active_run = 0;
int Feed() { return 1; }
int FeedDefaultStart() { return 1; }
int FeedDefaultRunning() { return 0; }
int FeedArticle(const std::string&, const std::string&, const std::string&) { return 0; }
int FeedEvent(int, SOCKET, int) { return -1; }
void FeedReply(int, SOCKET, const std::string&) {}
void FeedRelease(int) {}
int RequestHost(int) { return 1; }
int LogOutAll(int) { return 0; }
