// Stand-ins until their owners land. Each refuses: nothing reports a success
// that did not happen.
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/header_fetch.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

// ---- the session engine ----------------------------------------------------
std::string post_hostname;
uint32_t post_ip = 0;
int post_port = 0;
int post_authflag = 0;
std::string post_authuser, post_authpass;
int post_servernumber = 0;
std::string post_filename;
int am_downmode = 0;
int ai_servernumber = 0;
int direct_result = 0, direct_error = 0, direct_sock = 0;
std::string req_buffer, req_page, req_host;
int req_port = 0;
int flag_down_fullspeed = 0;
int flag_xover_active = 0;
int down_active_slots = 0;
int to200 = 180;
void AsInit() {}
int AsAction(int, SOCKET, int) { return 5; }
LRESULT AsProc(UINT, WPARAM, LPARAM) { return 0; }
void AsResolved(UINT, WPARAM, LPARAM) {}
void AsInactive(int) {}
void AsQuit(int) {}
void AsIdle(int, const char*) {}
int asOut(int, SOCKET, const std::string&) { return 1; }
void AsKill(int) {}
int AsyncConnectOne(int) { return 1; }
int AsyncConnect() { return 1; }
void AsyncExit() {}
void AsyncDisconnect() {}
int VerifyHostAsync(int) { return 1; }
int ConnectHostAsync(const std::string&, int) { return -2; }
int RequestGeneral(int) { return -2; }
void CancelRequest() {}
std::string GetSockError(int) { return ""; }
std::string CutCr(const std::string& t) { return t; }
int ResolvingSlots() { return 0; }
void HostClearHeaderMode(int) {}
std::string UpstreamStatus() { return ""; }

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
int BatchHeaderRun(int, const std::string&, int) { return 1; }
int RunSpecialJob(const std::string&, int, const std::string&) { return -1; }
int RequestHost(int) { return 1; }
int LogOutAll(int) { return 0; }
