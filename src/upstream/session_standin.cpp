// Stand-ins until their owners land. Each refuses: nothing reports a success
// that did not happen.
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/header_fetch.h"
#include "upstream/queue.h"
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

// ---- the download queue ----------------------------------------------------
long gsanz = 0;
long ds_msg = 0, ds_msg_done = 0, ds_msg_fail = 0;
double ds_lines = 0, ds_lines_done = 0;
long ds_miss_anz = 0, ds_mark_anz = 0;
double ds_miss_lines = 0, ds_mark_lines = 0;
int ds_active = 0;
long ds_stime = 0;
std::string down_msgid, down_group;
long down_lines = 0;
int farmcon[kFarms] = {};
int farmnext[kFarms] = {};
int f_proxymode = 0;
long delete_from_result = 0;
int FindItem(const std::string&) { return 1; }
getman2* QueueItem(const std::string&) { return nullptr; }
void InsertItem(getman2, int) {}
int RemoveItem(const std::string&) { return -1; }
std::vector<std::string> QueueOrder() { return {}; }
int DownloadFirst(int) { return 1; }
int DownloadNext(int) { return 1; }
int DownloadSuccess(int) { return 1; }
int DownloadFail(int) { return 1; }
int DownloadServerError(int) { return 1; }
int DownloadCleanup() { return 0; }
int KillProxy(const std::string&) { return 0; }
int DownloadStart(int, int) { return 1; }
int DownloadManager(int) { return 1; }
int DownloadFromHost(int) { return 1; }
void QueueTimer() {}
int DownloadMulti(int, int, int, int) { return 1; }
int DownloadManually(int, int) { return -1; }
int DownloadFromServer(const std::string&, int, const std::string&, const std::string&, int, std::string* why) {
  if (why) *why = "downloads are not built yet";
  return -1;
}
void StopDownload() {}
long ReadDownloadFile(const std::string&, int) { return -1; }
int AddToDownload(int, const std::string&, const std::string&, const std::string&, int) { return 1; }
int MarkForDownload(const std::string&, const std::string&, long, int) { return 1; }
int UndoDownload(const std::string&) { return 1; }
int DeleteFromDownload(const std::string&, const std::string&) { return 1; }
int ClearDownloadList(int) { return 1; }
int CalcActive() { return 0; }
int MaxConn(int) { return 1; }
int CopyToBag(const std::string&, const std::string&) { return -1; }
std::string DownloadStatus() { return ""; }
void DownStatReset() {}
void DownStatStart() {}
int DownloadCheck() { return 1; }
void ReadMarkMiss() {}
std::string DownloadResultText(int result) {
  return result ? "No server is configured for downloads yet." : "Download started.";
}
void QueueReturnArticle(int) {}
std::string MarkedFilePath() { return ""; }
std::string MissingFilePath() { return ""; }
std::string HostDownFilePath(int) { return ""; }
