// What the parts of the batch engine share: the connection of the run, its
// line I/O and the files of the server (batch.cpp), the header pass and the
// group-list download (batch_headers.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/wsock.h"

// The group-list file of the last group-list download.
extern std::string listgrpname;
// What the running batch job is doing, for the status.
extern std::string batch_status;
// The socket of the engine's own connection (RequestOpen).
extern SOCKET req_socket;
// Login of a run that logs in itself.
extern int authflag;
extern std::string authuser, authpass;

int RequestOpen(const std::string& server, int port);
int RequestClose(SOCKET s);
// Runs one job on a connected socket (slot > 0: the engine's slot that lent
// it, for the byte counts).
int StartDownload(SOCKET s, int slot);

namespace batch_internal {

// The longest line taken from the server; a longer one is skipped whole.
constexpr size_t kMaxLine = 64 * 1024;

struct Conn {
  SOCKET s = INVALID_SOCKET;
  int slot = 0;
  std::string buf;  // received bytes; buf[at..] not yet taken
  size_t at = 0;
  bool skipping = false;  // inside an over-long line
  bool closed = false;
  bool out_of_step = false;  // a read failed inside a reply
  // A run on a connection of its own has logged in and waits for the reply
  // to its first request: that reply says whether the login was enough.
  bool first_reply_pending = false;
  // Called before the loop runs other handlers: what they may read (the
  // download list) must be on disk by then.
  std::function<void()> before_wait;
};
extern Conn conn;
// The line read last, with its line end (InLine) or without (InLineSkip).
extern std::string line;
extern std::string wort;
extern long walue;

// 0 sent, -1 failed.
int out(const std::string& text);
// Lets the loop serve the others when the run has held it for its turn's
// time (10 ms); a long stretch of work on lines already read calls it too.
void GiveTurn();
// 0 a line, 1 time-out, -1 error or user stop, -2 the program stops.
int InLine();
int InLineRaw();
int InLineSkip();
// Reading the words of `line`: WordStart, then getword (blank or tab
// separated) or getwtab (tab separated); false at the end.
void WordStart();
bool getword();
bool getwtab();
// The three-digit code at the start of `line`, 0 when none.
int ReplyCode();

std::string HighFile();
std::string DownFile();
int64_t HighRead(const char* section, const std::string& group);
bool HighWrite(const std::string& group, int64_t high, int64_t low);

// batch_headers.cpp
void ClearCounters();
int FetchGroupHeaders(const std::string& group);
int ListGroups();

}  // namespace batch_internal
