// The download queue: articles whose bodies are to be fetched, handed one at
// a time to the connections of the session engine; an article one server
// lacks is tried on the next, and what no server has goes to the missing list
// "DownMiss.txt". Beside it, the host jobs (headers, bodies, marked or missing
// articles) that QueueNext starts once a second within the farm limits.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One queued article. The queue keeps its order (front to back); an index by
// Message-ID makes finding an item independent of the queue's length.
struct QueuedArticle {
  long gs_len = 0;          // size figure
  std::string gs_group;
  std::string gs_msgid;
  std::vector<uint8_t> gs_host;  // per host number: already given to (or refused for) it
  int gs_server = 0;        // slot fetching it, 0 none
  std::string gs_xover;     // the overview entry it came from, empty none
};

extern long gsanz;  // items queued
// Statistics for the status display.
extern long ds_msg, ds_msg_done, ds_msg_fail;
extern double ds_lines, ds_lines_done;
extern long ds_miss_anz, ds_mark_anz;
extern double ds_miss_lines, ds_mark_lines;
extern int ds_active;
extern long ds_stime;
// The item DownloadNext handed out.
extern std::string down_msgid, down_group;
extern long down_lines;
// Farm state.
constexpr int kFarms = 11;
extern int farmcon[kFarms];
extern int farmnext[kFarms];
// Set while a reader's order is being placed (proxy mode).
extern int f_proxymode;

// Queue primitives. FindItem: 0 found, 1 not found.
int FindItem(const std::string& msgid);
// Pointer to the queued item of a Message-ID, or nullptr (valid until the
// queue changes).
QueuedArticle* QueueItem(const std::string& msgid);
// 0 at the front, 1 at the end.
void InsertItem(QueuedArticle item, int where);
// 0, or -1 when the item is not queued ("list defective").
int RemoveItem(const std::string& msgid);
// The queued Message-IDs in order (status and tests).
std::vector<std::string> QueueOrder();

// Engine side, per upstream slot.
int DownloadFirst(int slot);   // 0 assigned, 1 queue empty, -1 bad slot
int DownloadNext(int slot);    // 0 assigned (down_*), 1 nothing for this slot, -1 error
int DownloadSuccess(int slot); // 0, 1 not queued
int DownloadFail(int slot);    // 0, 1
int DownloadServerError(int slot);
// The article of the slot is over max_article_bytes: it leaves the queue
// and the marked list for good (not to the missing list, whose next run
// would fetch it again), and readers waiting for it are told it is not
// there. 0, or 1 when it was not queued.
int DownloadRefused(int slot);
int DownloadCleanup();
// Releases the readers waiting for this Message-ID (never one being relayed
// an article): 430, back to command mode. 0, or 1 when a send failed.
int KillProxy(const std::string& msgid);

// Starting.
int DownloadStart(int host, int only);  // 0 started, 1 no usable host
int DownloadManager(int mode);          // 0 reset, 1 start the queue
int DownloadFromHost(int host);         // the host's job; 0 started
void QueueTimer();                      // once a second
int DownloadMulti(int briselflag, int usenetflag, int headflag, int bodyflag);
// A header run for a group a reader just subscribed: queued on every
// server that is on and not busy with bodies, to follow a run under way.
// 0 queued, 1 queued after a run under way, 2 none could start (downloads
// stopped, no server).
int HeaderRunForNewGroup();
// Functions 90..96 (new messages, new headers, marked, missing, all headers,
// group list, new groups) on one host; 0 or -1.
int DownloadManually(int host, int function);
// "Download now from" a named server; the host number used, or -1 with the
// reason in *why.
int DownloadFromServer(const std::string& server, int port, const std::string& user, const std::string& pass,
                       int function, std::string* why);
void StopDownload();

// Filling. ReadDownloadFile: items added, 0 no file, -1 error. Mode 0 and 1
// write the reduced copy, 2 (a host's body run) only renames to ".old".
long ReadDownloadFile(const std::string& path, int mode);
// Appends an entry (text with CR LF) for `msgid` to the marked list; false
// when it cannot be written.
bool AppendMarked(const std::string& text, const std::string& msgid);
int AddToDownload(int mode, const std::string& group, const std::string& msgid, const std::string& header, int prio);
int MarkForDownload(const std::string& group, const std::string& msgid, long lines, int mode);
// Orders an article for a reader who waits for it: by Message-ID, or by its
// number in the group's header store. 0 ordered; otherwise nothing will
// arrive.
int OrderDownload(const std::string& group, const std::string& msgid, long lines);
// Whether a server is set up that article bodies can be fetched from.
bool AnyServerForBodies();
int OrderByArticle(const std::string& group, long number);
int UndoDownload(const std::string& msgid);
extern long delete_from_result;
int DeleteFromDownload(const std::string& file, const std::string& msgid);
// Empties the marked list (what 1) or the missing list (what 2); 0 or 1.
int ClearDownloadList(int what);

// Farm.
int CalcActive();
int MaxConn(int host);  // 0 may connect, 1 not

int CopyToBag(const std::string& file, const std::string& group);
std::string DownloadStatus();
// One line of the running download, "" when none runs: the articles done
// of those queued, the bytes received and their rate, the time left, and
// the job of each server.
std::string DownloadProgress(long now = static_cast<long>(time(nullptr)));
// Bytes the upstream connections received since the download started.
extern int64_t ds_bytes_in;
void DownStatReset();
void DownStatStart();
int DownloadCheck();
void ReadMarkMiss();
// What the operator is told about a download start's result.
std::string DownloadResultText(int result);
// An article being fetched on this slot goes back to the queue (the slot is
// being killed).
void QueueReturnArticle(int slot);
// Paths of the job files.
std::string MarkedFilePath();   // "DownFile.txt"
std::string MissingFilePath();  // "DownMiss.txt"
std::string HostDownFilePath(int host);  // "DownFile-<host>.txt" in the temporary directory
