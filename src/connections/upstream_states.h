// The states of an upstream connection (`asMode` of its slot) and what moves
// each one on. The engine (session.cpp) turns socket events, resolver
// answers, replies and time-outs into these transitions; the header steps
// (header_fetch.cpp), the feeds (feed_send.cpp) and the batch engine drive
// the states of their own part. The values show in the log ("mode %d") and
// keep their numbers; the ranges are read through the helpers below, never
// as bare numbers.
//
// Every state also accepts: a time-out of its countdown (sTimerAct), which
// quits (or, while connecting or logging in, closes at once), and the
// server's close, which ends the connection's action with the event its
// kind has for it (EV_FAILED while logging in, EV_STOP while fetching,
// EV_FEEDLOST while feeding).
#pragma once

enum UpstreamState : int {
  kUpNone = 0,       // no upstream connection: free, or a reader's slot
  kUpPrepared = 99,  // set up by StartUpstreamAction; its address known -> kUpConnecting, a name -> kUpResolving

  // Connecting.
  kUpResolving = 350,      // the resolver runs: EV_RESOLVED -> kUpConnecting, EV_UNRESOLVED fails
  kUpConnecting = 300,     // the connect is under way: EV_CONNECTED -> kUpGreeting (or kUpDirect*), EV_FAILED
  kUpConnectFailed = 310,  // the connect failed (EV_FAILED was reported): the slot is freed; a late close is ignored

  // Logging in (IsLoginState): each reply moves on or ends in EV_FAILED.
  kUpGreeting = 200,  // waits for the greeting (then STARTTLS when set): 200/201 -> login or mode command
  kUpUserSent = 201,  // AUTHINFO USER sent: 381 -> kUpPassSent, 281 -> mode command
  kUpPassSent = 202,  // AUTHINFO PASS sent: 281 -> mode command
  kUpModeSent = 203,  // MODE READER sent: 200/201 -> EV_LOGIN (the action begins)

  // Fetching articles (queue and host jobs).
  kUpGroupSent = 301,         // GROUP sent: 211 -> EV_GROUP; 411/480/412 -> EV_NOGROUP
  kUpArticleAsked = 302,      // ARTICLE sent: 220 -> kUpArticleArriving; 430 -> EV_NOTFOUND; other -> EV_STOP
  kUpArticleArriving = 303,   // the article's lines arrive: its "." -> EV_RECEIVED
  kUpIdle = 304,              // logged in, nothing asked: new work, EV_DOWNLOAD; time-out -> kUpQuitSent
  kUpLentToBatch = 400,       // the batch engine reads the socket itself; it hands it back
  kUpSharingAsked = 505,      // "sharing" sent to a peer: 200 -> a reader connection (kUpNone), else kUpIdle
  kUpDateSent = 600,          // DATE sent to verify a peer: not 400 -> verified, 400 -> closed

  // Header retrieval (IsHeaderState, IsHeaderWait).
  kUpBulkTransfer = 800,    // a list, XOVER or XHDR reply arrives: its "." ends it as as_fullmode says
  kUpListSent = 801,        // LIST or NEWGROUPS sent: 215/231 -> kUpBulkTransfer
  kUpGroupForList = 802,    // GROUP before a list-based XOVER
  kUpXoverSent = 803,       // XOVER sent: 224 -> kUpBulkTransfer
  kUpGroupForXhdr = 804,    // GROUP before XHDR or XOVER
  kUpXhdrSent = 805,        // XHDR sent: 221 -> kUpBulkTransfer
  kUpGroupForRange = 806,   // GROUP before a range
  kUpRangeXoverSent = 807,  // a range's XOVER sent: 224 -> kUpBulkTransfer
  kUpWaitXhdr = 810,        // XWAIT: the XHDR files are being analysed; the analysis wakes it
  kUpWaitRanges = 811,      // RWAIT: waits for the ranges the analysis finds
  kUpWaitMessages = 812,    // MWAIT: waits for the messages the analysis lists

  // Feeding (IsFeedState): each answer moves on to the next article, or
  // ends the feed with EV_FEEDLOST.
  kUpIhaveSent = 250,         // IHAVE sent: 335 -> the article; there already -> next; 437 -> fail list; 436 -> stop
  kUpFeedGroupSent = 251,     // GROUP sent: 211 -> offer the article; 411 -> skip it or the fail list
  kUpStatSent = 252,          // STAT sent: 223 -> already there, 430 -> POST
  kUpPostSent = 253,          // POST sent: 340 -> the article
  kUpArticleStarting = 256,   // the article is being read to be sent
  kUpModeStreamSent = 257,    // MODE STREAM sent: 203 -> kUpStreaming, else IHAVE one at a time
  kUpStreaming = 258,         // CHECK/TAKETHIS in flight: each answer settles one article
  kUpArticleSending = 260,    // the article's bytes go out; an answer now refuses it
  kUpArticleSent = 261,       // the article's "." sent: waits for the verdict
  kUpFeedStopped = 504,       // the feed on this connection ended or was lost; the connection idles

  // Direct connections (test-connection, small HTTP requests).
  kUpDirectOpen = 700,  // open; the server's close ends it
  kUpDirectHttp = 701,  // the HTTP answer arrives until the server closes

  kUpWebPage = 500,  // a web page is being sent on this slot; done -> closed

  // Closing.
  kUpQuitSent = 299,   // QUIT sent: any reply -> kUpCloseNext
  kUpCloseNext = 298,  // closes at its next event -> kUpDead
  kUpDead = 297,       // closed or failed: the slot is freed
};

// How a header run asks for a group's headers (asModeHdr).
enum HeaderMethod : int {
  kHeadersByXhdr = 0,   // Message-IDs by XHDR, analysed into ranges (or the group-list method)
  kHeadersByXover = 1,  // the overview by XOVER, whole
};

inline bool IsLoginState(int m) { return m >= kUpGreeting && m <= kUpModeSent; }
inline bool IsFeedState(int m) { return m >= kUpIhaveSent && m <= kUpArticleSent; }
inline bool IsArticleFetch(int m) { return m >= kUpGroupSent && m <= kUpArticleArriving; }
// A header run's command waits for its reply.
inline bool IsHeaderCommand(int m) { return m >= kUpListSent && m <= kUpRangeXoverSent; }
// A header run's command waits for its reply or its transfer.
inline bool IsHeaderState(int m) { return m == kUpBulkTransfer || IsHeaderCommand(m); }
// The header run waits for the analysis of what it fetched.
inline bool IsHeaderWait(int m) { return m >= kUpWaitXhdr && m <= kUpWaitMessages; }
// QUIT sent, or closing, or closed.
inline bool IsClosingState(int m) { return m >= kUpDead && m <= kUpQuitSent; }
// Reply bytes arrive in bulk (read by the throttled receive).
inline bool IsBulkReceive(int m) { return m == kUpArticleArriving || m == kUpBulkTransfer; }
