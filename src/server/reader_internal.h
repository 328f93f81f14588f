// What the three parts of the reader service (the command interpreter in
// nntp.cpp, delivery in delivery.cpp, posting intake in posting.cpp) share.
// Nothing outside src/server includes this.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wsock.h"
#include "server/slots.h"

namespace reader {

Slot& S(int slot);
void Reply(int slot, const std::string& text);

// The connection has no group selected (or a Message-ID took its place).
bool NoGroup(const Slot& k);
int GroupOf(const std::string& name);
// The connection sees every header of the overview index, not only stored
// articles.
bool LocalHeader(int slot);
// The group's count, low and high mark as this connection sees them.
void GroupRange(int slot, int g, long* anz, long* lo, long* hi);
// The selected group and its range; false (after the reply `none`) when none.
bool CurrentGroup(int slot, int* g, long* anz, long* lo, long* hi, const char* none);

// Answers every complete command waiting in the connection's buffer.
void ProcessLines(int slot, SOCKET s);

// Where a Message-ID's article is: 2 stored in a group (group and number
// set), 128 data store, 8 expired or cancelled, 1 only the header, 0 unknown,
// -1 index defective.
int Locate(const std::string& msgid, std::string* group, long* number);
// The overview line of an article file, numbered `number`.
bool OverviewFromFile(const std::string& path, long number, std::string* line);

// Sends a whole reply: at once to full-speed readers, paced to the others
// (mode MODE_SEND or MODE_XOVER). 0 sent, 3 send error, 4 paced.
int Deliver(int slot, SOCKET s, std::string text, int mode, bool paced);

// Long replies (overview ranges, article lists, header ranges, large
// articles) are produced piecewise: a producer fills the reader's send queue
// until ws_pending_out reaches kStreamWindow, or until it has held the loop
// for kStreamSliceMs, and then returns. DeliveryNext calls it again on the
// next FD_WRITE (the queue drained); a producer that stopped for time, not
// for space, asks for its next turn with ResumeDelivery.
constexpr size_t kStreamWindow = 2u << 20;
constexpr int64_t kStreamSliceMs = 5;
// DeliveryNext runs for the slot again after the messages already queued,
// provided the slot still holds the same connection.
void ResumeDelivery(int slot);

// A slot that waits in proxy mode (MODE_ART_PROXY, as_msgid set) for an
// upstream connection to relay its article: when no relay has ended the wait
// after "proxy_timeout" seconds, the reader gets 430 and its pipelined
// commands are answered.
void AwaitRelay(int slot);
// The reader links of the proxy wait (registered with SetReaderLinks): the
// reader is back in command mode, or is served the article now stored.
void ProxyResume(int slot);
int ProxyServeStored(int slot);

// Posting intake.
bool PostAllowed(int slot);
void StartPost(int slot, SOCKET s, bool ihave, const std::string& arg);
// Feeds received bytes of a post; returns the bytes consumed.
size_t PostBytes(int slot, SOCKET s, const std::string& data);

}  // namespace reader
