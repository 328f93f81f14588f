// Feeding: articles of the local base sent to other news servers.
//
// Articles are not sent when they are stored. They are appended to a list
// per target ("feed-def.txt" for the default upstream server, "feed%d.dat"
// for the numbered targets, "upstream.txt" for the auto-poster), and a feed
// action of the session engine later works through one list over one
// connection: GROUP, then STAT and POST or IHAVE, the stored article paced to
// the target's speed, and the result. A list that is interrupted is
// rewritten with the entries not yet sent; an entry is marked done in its
// list as soon as it is, so that a crash never sends it twice.
#pragma once

#include <string>

#include "platform/wsock.h"

// Feed types (`as_feedtype`): 0 the default server, n a numbered feed,
// -1 the auto-poster.
constexpr int kFeedDefault = 0;
constexpr int kFeedAutoPost = -1;

// Stop codes of a feed run.
enum : int {
  FEED_DONE = 0,
  FEED_YOUNG = 1,      // entries too young: they wait for the next run
  FEED_USER = 2,       // stopped by the user after the entry in hand
  FEED_USER_NOW = 3,   // stopped by the user at once (level 2 and more)
  FEED_LATER = 4,      // the server asked to try later (436)
  FEED_LOST = 6,       // sending failed or the connection was lost
  FEED_REFUSED = 8,    // refused by the server, or a time-out
  FEED_LOSTNAME = 10,  // the rewrite of the list failed: 10..13
};

extern int feed_defanz;     // entries queued for the default feed since it last ran
extern int feed_defactive;  // the default feed runs
extern int feed_active;     // a numbered feed runs
extern int feed_apactive;   // the auto-poster's feed runs
extern int feed_activenumber;
extern int feed_stop, feed_defstop;  // stop levels: numbered feeds, the others
extern int feed_defput;              // feed errors since start
// Statistics of the feed that ran last: total, to do, sent, failed.
extern long tfeed_anz, afeed_anz, bfeed_anz, cfeed_anz;
// Of the feed that ran last: articles the target had already (a duplicate
// answer, or the post of a crashed run offered again). Done, not failed.
extern long dfeed_anz;
extern long long tfeed_size, afeed_size, bfeed_size, cfeed_size;
// The stop code of the last finished feed run, -1 before the first.
extern int feed_lastcode;
// After a failed run the automatic default feed tries again this much later.
extern int feed_retry_seconds;

// Queues an article that has just entered the base: 0, 1 for an unknown
// group or when the default list cannot be extended, 2 when a numbered list
// cannot be extended. `source` is told in traces only.
int FeedArticle(const std::string& group, const std::string& source, const std::string& msgid);

// Starts the default feed: 0 started (or a connection is being made), else
// the start error (1 no list, 2 list unreadable, 5 no free slot, 6 a feed to
// that server is busy, 66 the first entry is too young).
int FeedDefaultStart();
int FeedDefaultRunning();
// Starts the first numbered feed from n on whose list exists: 0, 1 when one
// runs already, -1 for a broken settings file, or the start error.
int FeedAsyncStart(int n);
int Feed();  // FeedAsyncStart(1)
// After a numbered feed ended: the next one.
void NextFeed();
// Starts the auto-poster's feed of "upstream.txt" to a server.
struct FeedTarget {
  std::string server;
  int port = 119;
  int authflag = 0;
  std::string user, pass;
  int ihave = 0;  // 0 POST, 1 IHAVE after GROUP, 2 IHAVE alone
  long min_age = 0, max_age = 0;
  long speed = 0;  // bytes per second, 0 unlimited
  bool peer = false;  // the target is another instance: the header goes as stored
  bool streaming = false;  // IHAVE targets: MODE STREAM and TAKETHIS when offered
};
int FeedUploadStart(const FeedTarget& target);

// The one-second tick: starts the default feed when posts wait (and again
// a minute after a run that failed).
void FeedAutoTick();
// Forgets the run state (start-up; tests).
void FeedInit();
void FeedRetryLater(int type);
// Clears the stop level of the numbered feeds or of the others, and their
// running flags when no such feed runs.
void FeedAllow(bool numbered);
// Registered by the server: whether the slot's target counts as local for
// "feed_local_fullspeed".
void FeedSetLocalCheck(int (*check)(int slot));

// Clears the running flag of the slot's feed type.
void FeedFlagOff(int slot);
void FeedStat(int code);

// The engine's side: SetupSlot of a feed slot, the events (login done,
// loss, stop, -2 for a write event) and every reply line in the feed
// states (IsFeedState, kUpFeedStopped).
void FeedSetupSlot(int slot);
int FeedEvent(int slot, SOCKET s, int event);
void FeedReply(int slot, SOCKET s, const std::string& reply);
// A feed slot is given up by the engine (connection failed, time-out,
// kill): its running flag is cleared and its list left for the next run.
void FeedRelease(int slot);
// Whether the IHAVE mode is used (no mode command after the greeting).
bool FeedIhave(int slot);

// Control: the lists waiting, the running feeds and the last statistics.
std::string FeedStatus();
// Appends a failure list to its feed list again: 0, 1 no failure list,
// 2 cannot write. `n` 0 the default feed, -1 the auto-poster, else the
// numbered feed.
int FeedRepost(int n);
// The list and failure-list paths of a feed type.
std::string FeedListPath(int type);
std::string FeedFailPath(int type);
