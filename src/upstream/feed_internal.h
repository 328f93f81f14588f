// What the two halves of feeding share: the queue and start side
// (feed.cpp) and the feed action on a connection (feed_send.cpp).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/wsock.h"
#include "upstream/feed.h"
#include "connections/slot_table.h"

namespace upstream_feed {

// Reads a feed list line by line and remembers where each line began, so
// that a finished entry can be marked done in place and the rest copied.
class ListReader {
 public:
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_.valid(); }
  // The next line without its line end; false at the end of the file. A
  // line longer than kMaxLine comes back cut, with *overlong set.
  bool Next(std::string* line, off_t* start, bool* overlong);
  // The offset just past the last line returned.
  off_t Position() const { return pos_; }
  int fd() const { return fd_.get(); }

  static constexpr size_t kMaxLine = 8192;

 private:
  bool Fill();
  UniqueFd fd_;
  std::string buf_;
  size_t at_ = 0;    // next unread byte of buf_
  off_t base_ = 0;   // file offset of buf_[0]
  off_t pos_ = 0;
  bool eof_ = false;
};

// A feed's target and settings, copied into the slot when it starts.
struct FeedJob {
  int type = 0;
  std::string list, fail;  // paths
  FeedTarget target;
};

// An article sent by TAKETHIS whose answer has not come yet.
struct Flight {
  off_t at = -1;  // where its entry starts in the list
  std::string line, msgid;
  long long size = 0;
};

// Per slot: what the Slot record does not hold.
struct FeedConn {
  bool running = false;  // a list is being worked through
  bool fed = false;      // the connection was opened for feeding
  int sock = -1;         // ... on this socket (a slot is reused by others)
  int type = 0;
  std::string fail;
  ListReader list;
  off_t entry_at = -1;      // where the entry in hand starts in the list
  bool entry_open = false;  // the entry in hand is not finished
  std::string refused_group;
  bool peer = false;
  bool stream = false;        // the target may take MODE STREAM
  std::deque<Flight> flight;  // streamed articles waiting for their answers
  bool young = false;         // a stream met a young entry: it ends when the answers are in
  int64_t started_ms = 0;
  long speed = 0;  // bytes per second, 0 unlimited
  int64_t next_ms = 0;  // a paced connection sends its next block then
  // The article being sent.
  UniqueFd art;
  int64_t art_pos = 0, art_end = 0;  // file offsets of the rest and of the end
  bool art_ends_in_crlf = true;
  uint64_t generation = 0;  // tells a stale pacing timer from the current one
};

extern std::array<FeedConn, kSlotCount> conns;
extern FeedJob pending;  // the start request SetupSlot hands to the slot
extern int64_t feed_started_ms;

// Marks the entry that starts at `at` done in place (the deleted flag of
// its information block).
void MarkEntryDone(int fd, off_t at, const std::string& line);
// Appends an entry to a failure list; false when it cannot be written.
bool AppendFail(const std::string& path, const std::string& entry);
// Rewrites the slot's list with the entry in hand (when open) and every
// line not read yet: 0 or the stop codes 10..13.
int RewriteList(int slot);
// Ends the slot's feed run with a stop code (0 for the end of the list).
void FeedEnd(int slot, SOCKET s, int code);
// Step 5: the next entry of the list.
void FeedNext(int slot, SOCKET s);
// The running flag of a feed type.
int& RunningFlag(int type);
// Per-slot sending.
void SendArticleStart(int slot, SOCKET s);
void SendMore(int slot, SOCKET s);
void DropArticle(int slot);

}  // namespace upstream_feed
