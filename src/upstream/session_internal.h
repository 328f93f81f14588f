// What the parts of the session engine share: the receive path
// (session_receive.cpp) and the states, login and actions (session.cpp).
#pragma once

#include <string>
#include <string_view>

#include "platform/wsock.h"
#include "connections/slot_table.h"

namespace upstream_session {

constexpr int kNoSocket = -1;   // the slot has no socket yet
constexpr int kResolving = -2;  // a resolver thread works for the slot
constexpr size_t kReplyRead = 8192;
constexpr size_t kFullSpeedRead = 256 * 1024;
constexpr size_t kLongLine = 1024;
constexpr size_t kDirectMax = 8000;
// A bit of as_problem: the article passed max_article_bytes and was dropped.
constexpr int kOversize = 8;

inline Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }
inline SOCKET Sock(int slot) { return static_cast<SOCKET>(S(slot).sId); }
inline bool HasSocket(int slot) { return S(slot).sId >= 0; }
inline const char* HostLabel(const Slot& k) { return k.asHostName.empty() ? "?" : k.asHostName.c_str(); }

// session.cpp
void CancelThrottle(Slot& k);
// The reader relayed this slot's article goes back to command mode.
void EndRelay(int slot, bool complete);
// Relayed bytes to the waiting reader; a failure ends the relay only.
void Relay(int slot, const std::string& bytes);
// One reply line in a state that waits for one.
void HandleReply(int slot, SOCKET s, const std::string& reply);
int SpeedOf(const Slot& k);
void GoIdle(int slot, const char* text);
void KillAndRelease(int slot);
bool SamePlace(const Slot& k, const std::string& name, int port, bool any_port);
// A connect that failed goes on to the server's next address, if its name
// gave more than one: true when a new attempt is under way.
bool TryNextAddress(int slot, SOCKET failed, int err);
// The slot reads a CAPABILITIES list before STARTTLS: every line of a read
// is a reply line.
bool ReadingCapabilities(int slot);

// session_receive.cpp
// FD_READ outside a transfer: reply lines, and the data after a 220.
void Receive(int slot, SOCKET s);
// FD_READ in a transfer (IsBulkReceive): throttled, in large pieces.
void BulkReceive(int slot, SOCKET s);

}  // namespace upstream_session
