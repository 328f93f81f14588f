/*
 * Holds the global slot table and its counters. Releasing a slot clears it, closes its files and
 * rescans slots 1..sMax to recount sending clients and shared connections. The send helpers return
 * 0 or an error number and count a slot's outgoing bytes. The release hook and the reader links
 * are function pointers; the wrappers skip or fail while they are unset.
 */
#include "connections/slot_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "foundation/log.h"

std::vector<Slot> slots(kSlotCount);
int sAnz = 0;
// The slot count in use until it is set otherwise.
int sMax = 90;
int send_active_clients = 0;
int share_anz = 0;

namespace {

void (*release_hook)(int) = nullptr;

// Indexes without a range check; callers pass 1..kSlotCount-1.
Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }

// Nulls the pointer, so a second call does not close the stream again.
void CloseFile(FILE*& f) {
  if (f) cclose(f);
  f = nullptr;
}

void RecountShare() {
  share_anz = 0;
  for (int i = 1; i <= sMax; ++i)
    if (S(i).sUse == kSlotInUse && S(i).sShare == 1) ++share_anz;
}

}  // namespace

void SetSlotReleaseHook(void (*release)(int slot)) { release_hook = release; }

// Closes the files first, because assigning Slot{} would drop the pointers unclosed. Only
// sDisplayY survives. Unlike FreeSocket, this leaves sAnz alone and skips the release hook.
void ResetSocket(int slot) {
  Slot& k = S(slot);
  CloseFile(k.sFile);
  CloseFile(k.asFile);
  int y = k.sDisplayY;
  k = Slot{};
  k.sUse = kSlotClosed;
  k.sId = -1;
  k.sDisplayY = y;
  CalcClients();
  RecountShare();
}

// Clears only the fields listed; others, such as sIP and the byte counters, keep their values
// until the slot is reused. The hook runs after the clearing.
void FreeSocket(int slot) {
  Slot& k = S(slot);
  if (k.sUse != kSlotInUse) {
    eprint("Fatal internal error: FreeSocket(%d): Socket was never used !\r\n", slot);
    return;
  }
  --sAnz;
  k.sUse = kSlotClosed;
  k.sMode = MODE_FREE;
  k.asMode = kUpNone;
  k.sAction = ACT_READER;
  k.sTimer = k.sTimerAct = 0;
  k.sGroup.clear();
  k.as_newsgroup.clear();
  k.as_msgid.clear();
  k.as_filename.clear();
  k.as_timeline.clear();
  k.sArticleId.clear();
  k.sTelnet.clear();
  k.sStatus.clear();
  k.sLine.clear();
  k.sBuffer.clear();
  CloseFile(k.asFile);
  CloseFile(k.sFile);
  k.sArticleNumber = 0;
  k.sTelCtr = 0;
  k.sFriend = 0;
  k.sShare = 0;
  if (release_hook) release_hook(slot);
  CalcClients();
  RecountShare();
}

// Covers every slot, not only those up to sMax, turning closed slots into never-used ones.
void CleanSock() {
  for (int i = 1; i < kSlotCount; ++i)
    if (S(i).sUse == kSlotClosed) S(i).sUse = kSlotNeverUsed;
}

void CalcClients() {
  int n = 0;
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = S(i);
    if (k.sUse != kSlotInUse) continue;
    // Counts connections that are sending: sends, overview streams, and upstream connections in
    // kUpWebPage.
    if (k.sMode == MODE_SEND || k.sMode == MODE_SEND_WAIT || k.sMode == MODE_XOVER || k.sMode == MODE_FAST_XOVER ||
        (k.sMode == MODE_UPSTREAM && k.asMode == kUpWebPage))
      ++n;
  }
  send_active_clients = n;
}

int SlotOfSocket(SOCKET s) {
  for (int i = 1; i <= sMax; ++i)
    if (S(i).sUse == kSlotInUse && static_cast<SOCKET>(S(i).sId) == s) return i;
  // 0 means not found, because slot 0 is never used.
  return 0;
}

int FirstFreeSlot() {
  for (int i = 1; i <= sMax && i < kSlotCount; ++i)
    if (S(i).sUse != kSlotInUse) return i;
  return 0;
}

int SlotsForDescriptorLimit() {
  constexpr rlim_t kReserve = 64;  // listeners, logs, index files, the loop's own
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    eprint("The limit of open files cannot be read (%d): %d connections.\r\n", errno, sMax);
    return std::clamp(sMax, 1, kSlotCount - 1);
  }
  // Raises the soft limit only when the hard limit is higher or unlimited.
  if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // Example: a limit of 1024 leaves (1024 - 64) / 2 = 480 slots, two descriptors each. A limit of
  // 66 or less gives 1, and an unlimited one gives kSlotCount - 1.
  rlim_t n = rl.rlim_cur == RLIM_INFINITY ? static_cast<rlim_t>(kSlotCount - 1)
             : rl.rlim_cur > kReserve + 2 ? (rl.rlim_cur - kReserve) / 2
                                          : 1;
  return static_cast<int>(std::clamp<rlim_t>(n, 1, kSlotCount - 1));
}

int cOut(int slot, SOCKET s, const std::string& text) {
  if (ioDsp) print("<--(%ld): [%s", static_cast<long>(slot), text.c_str());
  if (SocketSendData(s, text) != 1) {
    int err = ws_last_error();
    print("cOut(%d): Could not send data: %s\r\n", slot, SocketErrorText(err).c_str());
    if (text.size() < 250) print("==> Text: (%s)\r\n", text.c_str());
    // A failure with no error number still returns non-zero (ECONNABORTED).
    return err ? err : ECONNABORTED;
  }
  // Only a valid slot's sTrafout counts the bytes.
  if (slot > 0 && slot < kSlotCount) S(slot).sTrafout += static_cast<long>(text.size());
  return 0;
}

int sOut(SOCKET s, const std::string& text) {
  if (ioDsp) print("<--(%ld): [%s", static_cast<long>(s), text.c_str());
  if (SocketSendData(s, text) != 1) {
    int err = ws_last_error();
    print("sOut(%d): Could not send data: %s\r\n", static_cast<int>(s), SocketErrorText(err).c_str());
    return err ? err : ECONNABORTED;
  }
  return 0;
}

int sOutNoprint(SOCKET s, const std::string& text) {
  if (ioDsp) print("OutS(%ld): <large item %d bytes>\r\n", static_cast<long>(s), static_cast<int>(text.size()));
  if (SocketSendData(s, text) != 1) return ws_last_error() ? ws_last_error() : ECONNABORTED;
  return 0;
}

void Status(int slot, const std::string& label, const std::string& text) {
  if (slot <= 0 || slot >= kSlotCount) return;
  // The label is cut at its last '\n' and the text at its last '\r'. "200 ok\r\n" becomes "200
  // ok", and the joined line is capped at 250 characters.
  std::string l = label.substr(0, 1000), t = text.substr(0, 1000);
  size_t lf = l.rfind('\n');
  if (lf != std::string::npos) l.resize(lf);
  size_t cr = t.rfind('\r');
  if (cr != std::string::npos) t.resize(cr);
  std::string line = l + t;
  if (line.size() > 250) line.resize(250);
  S(slot).sStatus = line;
}

void SetMode(int slot, int mode, const char* text) {
  if (slot <= 0 || slot >= kSlotCount) return;
  // With text only the status changes and the mode stays; without text the mode is set.
  if (text)
    Status(slot, "", text);
  else
    S(slot).sMode = mode;
}

void AsDetachHost(int host) {
  for (int i = 1; i <= sMax; ++i)
    if (S(i).sUse == kSlotInUse && S(i).as_servernumber == host) {
      // A reader's connection only carries the number for its volume.
      if (S(i).sMode == MODE_UPSTREAM)
        print("Server #%d switched off: connection %d to it goes on to its end.\r\n", host, i);
      // The connection keeps running; only its tie to the host record goes.
      S(i).as_servernumber = 0;
    }
}


namespace {
ReaderLinks reader_links;
}

void SetReaderLinks(const ReaderLinks& links) { reader_links = links; }

SocketHandler ReaderSocketHandler() { return reader_links.socket_event; }

void ReaderResume(int slot) {
  if (reader_links.resume) reader_links.resume(slot);
}

// With no serve link, 1 reports that the article cannot be served.
int ReaderServeStored(int slot) { return reader_links.serve ? reader_links.serve(slot) : 1; }
