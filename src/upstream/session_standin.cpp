#include "upstream/session.h"

#include "foundation/log.h"

int suck_in_progress = 0;
int flag_suck_active = 0;
int flag_down_fullspeed = 0;
int feed_defanz = 0;
int feed_defstop = 0, feed_defactive = 0, feed_apactive = 0, feed_stop = 0, feed_active_run = 0;

void AsInit() {}
LRESULT AsProc(UINT, WPARAM, LPARAM) { return 0; }
void AsResolved(UINT, WPARAM, LPARAM) {}
void AsAction(int, unsigned, int) {}
void AsQuit(int) {}
void QueueReturnArticle(int) {}
void HostClearHeaderMode(int) {}
int ResolvingSlots() { return 0; }
int DownloadMulti(int, int, int, int) { return 1; }
int DownloadFromServer(int) { return 1; }
void StopDownload() {}
void QueueTimer() {}
void ReadMarkMiss() {}
int RequestHost(int) { return 1; }
int LogOutAll(int) { return 0; }
int Feed() { return 1; }
int FeedDefaultStart() { return 1; }
int FeedDefaultRunning() { return 0; }
int RunSpecialJob(const std::string&, int, const std::string&) { return -1; }
std::string DownloadResultText(int result) {
  return result ? "No server is configured for downloads yet." : "Download started.";
}
int flag_xover_active = 0;
int DownloadFromHost(int) { return 1; }
int VerifyHostAsync(int) { return 1; }
// Until the download queue and feeding land: nothing is queued, and an order
// is refused so that nobody waits for an article that nothing will fetch.
int MarkForDownload(const std::string&, const std::string&, long, int) { return 1; }
int DownloadManager(int) { return 1; }
int FeedArticle(const std::string&, const std::string&, const std::string&) { return 0; }
