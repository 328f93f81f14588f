// The batch fetch engine: one server, one socket, strict request and reply.
// A run logs in (unless the socket is lent by a logged-in engine connection
// in kUpLentToBatch), then performs one mode (BatchMode): a header pass over
// a group set, a group-list download, or later the body download and cancel lists.
// While it waits for a line it keeps the event loop running; it wakes as
// soon as its socket is readable.
//
// Files (<name> is HostFileName of the server and its port): the high-water
// file "High-<name>.ini" (hosts directory; sections
// "High", "Low", "newgroups"), "DownFile-<name>.txt" (temporary directory),
// "GrpList-<name>.txt" (hosts directory), "grp-actual.txt" (temporary
// directory), and per group "xlog.txt" (data directory; "xover.tmp" too with
// flag_keep_headers, moved below "expired.xov" when the group is filed).
#pragma once

#include <functional>
#include <string>

#include "platform/wsock.h"

extern int suck_in_progress;
// 1 while a header run of this engine holds a connection.
extern int flag_suck_active;
// The next header run fetches every group.
extern int suck_all;

// Job parameters of a run.
extern std::string batServerName;
// Its port: the marks and lists of a server are kept per name and port.
extern int batServerPort;
extern std::string batGroup;
extern int briselflag;

// The modes of a run: the setting auto_mode ("mode" of the "default"
// section) keeps these numbers.
enum BatchMode : long {
  kBatchIndexHeaders = 1,   // headers into the indexes as not to be loaded; nothing chosen
  kBatchChooseHeaders = 2,  // headers, choosing articles for the download list
  kBatchBodies = 3,         // the bodies of the server's download list
  kBatchKnownHeaders = 4,   // headers into the index as known; nothing listed
  kBatchCancels = 5,        // the cancel lists; the socket is not used
  kBatchHeadersThenBodies = 6,
  kBatchGroupList = 7,
  kBatchGetFile = 8,        // the bodies listed in GetFile.txt
  kBatchHeadersOnly = 9,    // headers, choosing articles, but listing none
  kBatchChooseHeadersToo = 10,  // as kBatchChooseHeaders
};
extern int autodown_stillopen;
extern int flag_newgroups;
// Entries the last run put on the download list: a header-only run lists
// the bodies of groups whose mode asks for them, and they are fetched next.
extern long batch_listed;

// Runs the header run of a download slot (job kBatchChooseHeaders headers and
// bodies, kBatchHeadersOnly only headers; groupset "*grouplist" a group list) on the connection; returns
// when done. 0 done, non-zero failed.
int BatchHeaderRun(int slot, const std::string& groupset, int job);
// Batch fetch on the "default" section's server; 0 when the server answered.
int RunSpecialJob(const std::string& server, int port, const std::string& group);

// A run on a connection of the engine's own: 0 done, 1 the server cannot be
// reached, 2 it refused the login (or asks for one that is not set), -1 the
// server is this instance. It logs in with the server's credentials (its
// settings file), or those of the "default" section for the default server.
int SuckFromHost(const std::string& server, int port, const std::string& name);
// The user commands "Download Now From" (headers_only: kBatchHeadersOnly) and
// "Download ALL AGAIN".
int SuckNowFrom(const std::string& server, int port, bool headers_only);
int SuckAllAgain(const std::string& server, int port);
// Fetches the entries of "GetFile.txt" (temporary directory) on a connection
// of its own (kBatchGetFile); entries the server lacks stay in the list. 0 when the
// server answered, 1 it cannot be reached, 2 it refused the login, -1 the
// server is this instance.
int SuckGetFile(const std::string& server, int port);
// The first outcome of the next run on a connection of the engine's own
// (SuckNowFrom, SuckAllAgain, SuckGetFile): called once, with ok false and
// why it failed (cannot connect, TLS, login refused, a login the server
// asks for that is not set), or with ok true once the server has answered
// the run's first request after the login (or the run ended without one).
// The run goes on after a success; the hook is dropped after the call.
void BatchOnFirstOutcome(std::function<void(bool ok, const std::string& text)> hook);
// Why the last run on a connection of the engine's own failed ("" it did not).
const std::string& BatchLastFailure();
// What a running job of the engine's own connection is doing ("" none).
const std::string& BatchStatus();
// Writes "grp-actual.txt": kind 1 groups shared with peers, 2 usenet groups.
int CreateGroupList(int kind);
