// The upstream session engine, downloads, sharing and feeding: the entry
// points that start-up, the tick and the menu commands call.
#pragma once

#include <string>

#include "platform/loop.h"

extern int suck_in_progress;
extern int flag_suck_active;
extern int flag_down_fullspeed;
extern int feed_defanz;
extern int feed_defstop, feed_defactive, feed_apactive, feed_stop, feed_active_run;

void AsInit();
// 0 when the socket is not one of the engine's connections.
LRESULT AsProc(UINT msg, WPARAM wParam, LPARAM lParam);
// Events of an upstream slot (8 stop, 11 connection or login failed).
void AsAction(int slot, unsigned sock, int event);
// Ends an idle download connection politely.
void AsQuit(int slot);
// Gives an article being fetched on this slot back to the download queue.
void QueueReturnArticle(int slot);
// Clears the header job mark of a host after a header time-out.
void HostClearHeaderMode(int host);
void AsResolved(UINT msg, WPARAM wParam, LPARAM lParam);
// Slots that are resolving a name (upstream mode 350), for shutdown.
int ResolvingSlots();

int DownloadMulti(int a, int b, int c, int d);
int DownloadFromServer(int mode);
void StopDownload();
void QueueTimer();
void ReadMarkMiss();
int RequestHost(int mode);
int LogOutAll(int quiet);
int Feed();
int FeedDefaultStart();
int FeedDefaultRunning();
// Batch fetch on the "default" section's server; 0 when the server answered.
int RunSpecialJob(const std::string& server, int port, const std::string& group);
std::string DownloadResultText(int result);

// The job of a host whose timer ran out (headers and/or bodies); 0 started.
int DownloadFromHost(int host);
// Starts the check that a peer is still there; 0 started.
int VerifyHostAsync(int host);
// The host number of the header run in progress, 0 none.
extern int flag_xover_active;

// The download queue: marks an article known only by its header for
// download (mode 1: at once) and runs the manager; 0 or the queue's result.
int MarkForDownload(const std::string& group, const std::string& msgid, long lines, int mode);
int DownloadManager(int mode);
// Orders an article for a reader who waits for it: by Message-ID, or by its
// number in the group's header store. 0 ordered; otherwise the queue refused
// (or the number is unknown) and nothing will arrive.
int OrderDownload(const std::string& group, const std::string& msgid, long lines);
int OrderByArticle(const std::string& group, long number);
// Offers a stored article to feeding: 0 queued or nothing to do.
int FeedArticle(const std::string& group, const std::string& what, const std::string& msgid);
