// The download queue: its items in order with an index by Message-ID, what
// the session engine's connections take from it, the farm limits and the
// host jobs that the one-second scheduler starts.
//
// Order and lookup. The queue order is an ordering key per item: an item put
// at the front takes a key below every other, an appended one a key above
// (two counters run outward from 0). Items live in a map by key, so the walk
// goes front to back; a hash index maps each Message-ID to its key. Finding,
// inserting and removing an item are therefore logarithmic at worst, never a
// walk over the queue.
//
// Handing out items. Only unassigned items can be handed out; their keys are
// kept in their own ordered set `open`. A connection of host h takes the
// first open item that is not marked for h. Items marked for h stay marked
// until they leave the queue, so each host keeps a cursor: every open item in
// front of it is marked for that host (or was left for a better one), and its
// next walk starts there. Whenever an item becomes open (a new item, one that
// failed elsewhere, one a killed connection gave back) every cursor behind it
// that may take it moves back to it. Each host thus passes an item marked
// for it once, not once per article fetched. The price: an item left for a
// better host (prio_sequence, prio_byhost) is not offered to this host again
// unless it opens again; the clean-up restarts the better host for it, and
// gives up what nobody fetched.
#include "upstream/queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "store/base.h"
#include "store/btree.h"
#include "traffic/traffic.h"
#include "upstream/batch.h"
#include "upstream/hosts.h"
#include "upstream/queue_internal.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

long gsanz = 0;
long ds_msg = 0, ds_msg_done = 0, ds_msg_fail = 0;
int64_t ds_bytes_in = 0;
double ds_lines = 0, ds_lines_done = 0;
long ds_miss_anz = 0, ds_mark_anz = 0;
double ds_miss_lines = 0, ds_mark_lines = 0;
int ds_active = 0;
long ds_stime = 0;
std::string down_msgid, down_group;
long down_lines = 0;
int farmcon[kFarms] = {};
int farmnext[kFarms] = {};
int f_proxymode = 0;

namespace {

struct Queue {
  std::map<int64_t, QueuedArticle> items;
  std::unordered_map<std::string, int64_t> index;
  std::set<int64_t> open;  // keys of unassigned items
  int64_t front = 0, back = 0;
  // Per host that has walked: where its next walk starts.
  std::unordered_map<int, int64_t> cursor;
};

Queue& Q() {
  static Queue q;
  return q;
}

// A clean-up that gives up a long queue in steps (below): while it runs,
// nothing of the queue is handed out.
bool GivingUp();
void GiveUpCancel();

// Per slot: the farm of an idle connection of a farm host, else 0.
std::vector<int> asFarmIdle(kSlotCount, 0);
bool cleanup_running = false;

Slot& SlotAt(int s) { return slots[static_cast<size_t>(s)]; }
AHOST2& H(int h) { return host[static_cast<size_t>(h)]; }
int SlotCount() { return static_cast<int>(slots.size()); }

// The item of `key` is open now: cursors behind it that may take it move back.
void Opened(int64_t key, const QueuedArticle& g, bool placed = false) {
  Queue& q = Q();
  if (!placed) q.open.insert(key);
  for (auto& [h, c] : q.cursor)
    if (key < c && !QueueMarked(g, h)) c = key;
}

void Assign(int64_t key, QueuedArticle& g, int slot) {
  g.gs_server = slot;
  Q().open.erase(key);
}

void Unassign(int64_t key, QueuedArticle& g) {
  if (g.gs_server == 0) return;
  g.gs_server = 0;
  Opened(key, g);
}

void Erase(int64_t key) {
  Queue& q = Q();
  auto it = q.items.find(key);
  if (it == q.items.end()) return;
  q.index.erase(it->second.gs_msgid);
  q.open.erase(key);
  q.items.erase(it);
  gsanz = static_cast<long>(q.items.size());
}

// A server name with a domain, or an address of either family (an IPv6
// address has no dots).
bool HasDot(const std::string& s) {
  NetAddr a;
  return s.find('.') != std::string::npos || ParseAddr(s, &a);
}
bool AddressSet(const std::string& ips) {
  NetAddr a;
  return !ips.empty() && ParseAddr(ips, &a) && !a.empty() && a != NetAddr::FromV4(0);
}

// The upstream connections that work the queue or a host job.
bool QueueSlot(const Slot& k) {
  return k.sUse == kSlotInUse && k.sMode == MODE_UPSTREAM && (k.sAction == ACT_ORDER || k.sAction == ACT_DOWNLOAD);
}
// A connection at work that will be free again (not closing, not feeding):
// the queue waits for it rather than open another.
bool BusyState(int m) {
  return m == kUpResolving || IsLoginState(m) || m == kUpFeedGroupSent || m == kUpQuitSent ||
         m == kUpConnecting || IsArticleFetch(m) || m == kUpLentToBatch || IsHeaderState(m);
}

int FarmOf(int h) {
  int f = HostValid(h) ? H(h).farm : 0;
  return f > 0 && f < kFarms ? f : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the job files.

bool QueueMarked(const QueuedArticle& g, int h) { return h >= 0 && static_cast<size_t>(h) < g.gs_host.size() && g.gs_host[static_cast<size_t>(h)]; }

void QueueMark(QueuedArticle& g, int h) {
  if (h < 0 || h > kMaxHosts) return;
  if (g.gs_host.size() <= static_cast<size_t>(h)) g.gs_host.resize(static_cast<size_t>(std::max(h, MAXHOST) + 1), 0);
  g.gs_host[static_cast<size_t>(h)] = 1;
}

int HostLimit() { return std::min(MAXHOST, kMaxHosts); }

bool IsLocalServerName(const std::string& name) {
  if (name.empty()) return false;
  std::string mine = MyName;
  if (mine.empty()) {
    char b[256] = {};
    if (gethostname(b, sizeof b - 1) == 0) mine = b;
  }
  return !mine.empty() && Lower(name) == Lower(mine);
}

bool IsLocalAddress(const std::string& text) {
  if (text == "127.0.0.1" || Lower(text) == "localhost") return true;
  NetAddr a;
  if (!ParseAddr(text, &a) || a.empty()) return false;
  if (!a.is_v4() && AddrIsLoopback(a)) return true;
  // Asked of the system at most every ten seconds: an order for a waiting
  // reader passes here for each server it may go to.
  static std::vector<NetAddr> mine;
  static int64_t asked = 0;
  const int64_t now = LoopNowMs();
  if (mine.empty() || now - asked >= 10000 || now < asked) {
    mine = LocalNetAddresses();
    asked = now;
  }
  return std::find(mine.begin(), mine.end(), a) != mine.end();
}

// This server itself: a local address on the port it serves. Another server
// on this machine (a local INN, a TLS tunnel to a provider) is a source like
// any other. The port is compared first: the machine's addresses are asked
// of the system, which a fetch for a waiting reader cannot afford each time.
bool IsSelf(const std::string& name, int port) {
  return (port > 0 ? port : 119) == MyNNTP && IsLocalAddress(name);
}

bool UsableForBodies(int i) {
  if (!HostInUse(i)) return false;
  const AHOST2& x = H(i);
  if (x.disable || x.nobody || x.hdonly) return false;
  switch (x.mode) {
    case HM_USENET:
      return HasDot(x.name) || (!x.name.empty() && x.name[0] >= '0' && x.name[0] <= '9') || AddressSet(x.ips);
    case HM_PEER_WATCH:
      return true;
    case HM_PEER:
      return !IsLocalServerName(x.name);
    default:
      return false;
  }
}

long MsgFlags(const std::string& msgid) {
  int saved = tree_nr;
  tree_nr = 1;
  long r = TreeFind(msgid);
  long flags = r > 0 ? static_cast<long>(TreeFlags()) : 0;
  tree_nr = saved;
  return r < 0 ? -1 : flags;
}

bool StoredFlags(long f) { return f > 0 && (f & (kMsgGroupFile | kMsgDataFile)) && !(f & (kMsgCancelled | kMsgExpired)); }

bool QueueAdd(QueuedArticle item, int where, double lines) {
  if (FindItem(item.gs_msgid) == 0) return false;
  InsertItem(std::move(item), where);
  ++ds_msg;
  ds_lines += lines;
  return true;
}

// ---------------------------------------------------------------------------
// Queue primitives.

int FindItem(const std::string& msgid) { return Q().index.count(msgid) ? 0 : 1; }

QueuedArticle* QueueItem(const std::string& msgid) {
  Queue& q = Q();
  auto it = q.index.find(msgid);
  return it == q.index.end() ? nullptr : &q.items.at(it->second);
}

void InsertItem(QueuedArticle item, int where) {
  Queue& q = Q();
  if (item.gs_msgid.empty() || q.index.count(item.gs_msgid)) {
    print("InsertItem: Message (%s) already queued. Skipped.\r\n", item.gs_msgid.c_str());
    return;
  }
  if (item.gs_host.size() < static_cast<size_t>(MAXHOST + 1)) item.gs_host.resize(static_cast<size_t>(MAXHOST + 1), 0);
  int64_t key = where == 0 ? --q.front : ++q.back;
  item.gs_server = 0;
  // Keys are new extremes: the hint makes the insertion constant.
  auto it = q.items.emplace_hint(where == 0 ? q.items.begin() : q.items.end(), key, std::move(item));
  q.index.emplace(it->second.gs_msgid, key);
  gsanz = static_cast<long>(q.items.size());
  q.open.insert(where == 0 ? q.open.begin() : q.open.end(), key);
  Opened(key, it->second, true);
}

int RemoveItem(const std::string& msgid) {
  Queue& q = Q();
  auto it = q.index.find(msgid);
  if (it == q.index.end()) {
    print("RemoveItem: Could not find item (%s). List defective!\r\n", msgid.c_str());
    return -1;
  }
  Erase(it->second);
  if (aDsp) print("Removed item. Now in list: %ld \r\n", gsanz);
  return 0;
}

std::vector<std::string> QueueOrder() {
  std::vector<std::string> out;
  out.reserve(Q().items.size());
  for (const auto& [k, g] : Q().items) out.push_back(g.gs_msgid);
  return out;
}

// ---------------------------------------------------------------------------
// Releasing readers in the proxy wait.

namespace {

// Readers that an upstream connection is relaying an article to right now.
std::vector<uint8_t> RelayedReaders() {
  std::vector<uint8_t> relayed(slots.size(), 0);
  for (const Slot& k : slots)
    if (k.sUse == kSlotInUse && k.sMode == MODE_UPSTREAM && k.as_proxy > 0 && static_cast<size_t>(k.as_proxy) < slots.size())
      relayed[static_cast<size_t>(k.as_proxy)] = 1;
  return relayed;
}

// serve_only: the article has just been fetched; readers that still wait
// for it are served from the base and nobody is refused.
int ReleaseReaders(const std::string& msgid, bool serve_only) {
  if (msgid.empty()) return 0;
  std::vector<uint8_t> relayed;
  int stored = -1;  // looked up once, when a reader needs it
  int result = 0;
  for (int s = 1; s < SlotCount(); ++s) {
    Slot& k = SlotAt(s);
    if (k.sUse != kSlotInUse || k.sMode != MODE_ART_PROXY || k.as_msgid != msgid) continue;
    if (relayed.empty()) relayed = RelayedReaders();
    if (relayed[static_cast<size_t>(s)]) continue;
    if (stored < 0) stored = StoredFlags(MsgFlags(msgid)) ? 1 : 0;
    if (stored && ReaderServeStored(s) == 0) continue;
    if (serve_only) continue;
    k.sMode = MODE_COMMAND;
    k.as_msgid.clear();
    int err = cOut(s, static_cast<SOCKET>(k.sId), "430 no such article (no servers - cleanup) \r\n");
    if (err) {
      print("KillProxy: Could not send to socket (%d-%d) Reason: %d\r\n", s, k.sId, err);
      result = 1;
      continue;
    }
    ReaderResume(s);
  }
  return result;
}

}  // namespace

int KillProxy(const std::string& msgid) { return ReleaseReaders(msgid, false); }

// ---------------------------------------------------------------------------
// Engine side.

namespace {

bool ValidSlot(int slot) { return slot > 0 && slot < SlotCount(); }

// Message-IDs that readers at the address of this connection wait for: such
// an article is never fetched from the peer that is waiting for it. Only a
// peer can be asking us; a news server on the reader's machine (a local
// server, a tunnel to a provider) is a source like any other.
std::unordered_set<std::string> WaitedForByPeer(int slot) {
  std::unordered_set<std::string> out;
  const Slot& up = SlotAt(slot);
  NetAddr ip = up.sIP;
  bool peer = up.as_briselflag != 0;
  if (HostInUse(up.as_servernumber)) {
    int m = H(up.as_servernumber).mode;
    peer = peer || m == HM_PEER || m == HM_PEER_WATCH || m == HM_PEER_IDLE || m == HM_PEER_BACK;
  }
  if (ip.empty() || !peer) return out;
  for (int s = 1; s < SlotCount(); ++s) {
    const Slot& k = SlotAt(s);
    if (s != slot && k.sUse == kSlotInUse && k.sMode == MODE_ART_PROXY && k.sIP == ip && !k.as_msgid.empty())
      out.insert(k.as_msgid);
  }
  return out;
}

// A usable host other than h that may still try the item and that the
// priority settings prefer to h; 0 none.
int BetterHost(const QueuedArticle& g, int h) {
  if (!prio_sequence && !prio_byhost) return 0;
  int limit = prio_sequence && !prio_byhost ? std::min(h - 1, HostLimit()) : HostLimit();
  for (int i = 1; i <= limit; ++i) {
    if (i == h || QueueMarked(g, i) || !UsableForBodies(i)) continue;
    if (prio_sequence && i < h) return i;
    if (prio_byhost && HostValid(h) && H(i).prio < H(h).prio) return i;
  }
  return 0;
}

}  // namespace

int DownloadNext(int slot) {
  if (!ValidSlot(slot)) return -1;
  if (GivingUp()) return 1;
  Queue& q = Q();
  int h = SlotAt(slot).as_servernumber;
  if (h < 0 || h > kMaxHosts) return -1;
  auto cur = q.cursor.try_emplace(h, INT64_MIN).first;
  std::unordered_set<std::string> waited = WaitedForByPeer(slot);
  auto it = q.open.lower_bound(cur->second);
  while (it != q.open.end()) {
    int64_t key = *it;
    QueuedArticle& g = q.items.at(key);
    if (QueueMarked(g, h)) {
      ++it;
      continue;
    }
    if (int better = BetterHost(g, h)) {
      ++H(better).prioflag;
      ++it;
      continue;
    }
    if (waited.count(g.gs_msgid)) {
      if (aDsp) print("loop ");
      QueueMark(g, h);
      ++it;
      continue;
    }
    ++it;
    Assign(key, g, slot);
    QueueMark(g, h);
    long flags = MsgFlags(g.gs_msgid);
    if (flags < 0) {
      Unassign(key, g);
      return -1;
    }
    if (flags & (kMsgGroupFile | kMsgDataFile)) {
      print("DownloadNext: Already received: %s. Skipped.\r\n", g.gs_msgid.c_str());
      ds_lines -= static_cast<double>(g.gs_len);
      --ds_msg;
      MarkedListDone(g.gs_msgid);
      MissingListDone(g.gs_msgid);
      Erase(key);
      continue;
    }
    if (flags & kMsgCancelled) print("DownloadNext: Already Cancelled: %s. Download started.\r\n", g.gs_msgid.c_str());
    cur->second = key;
    down_msgid = g.gs_msgid;
    down_group = g.gs_group;
    down_lines = g.gs_len;
    return 0;
  }
  cur->second = q.back + 1;
  if (aDsp) print("DownloadNext: End of list reached.\r\n");
  return 1;
}

int DownloadFirst(int slot) {
  if (!ValidSlot(slot)) return -1;
  if (Q().items.empty()) {
    if (aDsp) print("DownloadFirst: root=null. nothing todo.\r\n");
    DownStatReset();
    return 1;
  }
  if (!ds_active) DownStatStart();
  Q().cursor.erase(SlotAt(slot).as_servernumber);
  return DownloadNext(slot);
}

int DownloadSuccess(int slot) {
  if (!ValidSlot(slot)) return 1;
  Slot& k = SlotAt(slot);
  std::string msgid = k.as_msgid;
  if (FindItem(msgid) != 0) {
    print("DownloadSuccess: Could not find the message (list defective) (%s)\r\n", msgid.c_str());
    return 1;
  }
  ds_lines_done += k.as_size;
  ++ds_msg_done;
  if (aDsp) print("Success: %d lines (now done: %.3f kBytes)\r\n", k.as_size, ds_lines_done / 1024.0);
  RemoveItem(msgid);
  if (StoredFlags(MsgFlags(msgid))) {
    MarkedListDone(msgid);
    MissingListDone(msgid);
  }
  // Other readers that waited for it are served from the base now.
  ReleaseReaders(msgid, true);
  return 0;
}

namespace {

// The host to try an item on after a failure; 0 none.
int OtherHost(const QueuedArticle& g) {
  int best = 0;
  for (int i = 1; i <= HostLimit(); ++i) {
    if (QueueMarked(g, i) || !UsableForBodies(i)) continue;
    if (!prio_byhost) return i;
    if (best == 0 || H(i).prio < H(best).prio) best = i;
  }
  return best;
}

}  // namespace

int DownloadFail(int slot) {
  if (!ValidSlot(slot)) return 1;
  Slot& k = SlotAt(slot);
  const std::string msgid = k.as_msgid;
  if (msgid.empty()) {
    print("DownloadFail(%d): No message id found - download was not started.\r\n", slot);
    return 0;
  }
  Queue& q = Q();
  auto at = q.index.find(msgid);
  if (at == q.index.end()) {
    print("DownloadFail: Could not find the message (list defective) (%s)\r\n", msgid.c_str());
    return 1;
  }
  int64_t key = at->second;
  QueuedArticle& g = q.items.at(key);
  QueueMark(g, k.as_servernumber);
  Unassign(key, g);
  int other = OtherHost(g);
  bool give_up = other == 0;
  if (give_up && aDsp) print("DownloadFail: No other server to download from.\r\n");
  if (!give_up) {
    int busy = 0, idle = 0;
    for (int s = 1; s < SlotCount(); ++s) {
      const Slot& o = SlotAt(s);
      if (!QueueSlot(o) || o.as_servernumber != other) continue;
      if (o.asMode == kUpIdle) idle = s;
      else if (o.asMode != kUpNone) busy = s;
    }
    if (busy) {
      const Slot& o = SlotAt(busy);
      if (aDsp) print("Try other server(%d) still active (sock=%d,mode=%d-%d). Dont restart it.\r\n", other, busy, o.sMode,
            o.asMode);
    } else if (idle) {
      give_up = DownloadStart(other, 0) != 0;
    } else if (MaxConn(other) == 0) {
      print("DownloadFail: Try other server (%d) (%s)\r\n", other, H(other).name.c_str());
      give_up = DownloadStart(other, 0) != 0;
    } else {
      print("DownloadFail(): Enough servers active. \r\n");
    }
  }
  if (!give_up) return 0;
  // The item may have been looked up again by a start: find it afresh.
  QueuedArticle* item = QueueItem(msgid);
  if (!item) return 0;
  if (QueueGiveUp(*item) != 0) print("Could not add missing article to retry-list (%s)\r\n", msgid.c_str());
  if (aDsp) print("DownloadFail(%d): Message added to 'missing-list' (%s) %s\r\n", slot, k.as_newsgroup.c_str(), msgid.c_str());
  KillProxy(msgid);
  if (RemoveItem(msgid) != 0) {
    print("DownloadFail: Could not remove the message (list defective) (%s)\r\n", msgid.c_str());
    return 1;
  }
  return 0;
}

int DownloadRefused(int slot) {
  if (!ValidSlot(slot)) return 1;
  const std::string msgid = SlotAt(slot).as_msgid;
  QueuedArticle* item = QueueItem(msgid);
  if (!item) return 1;
  eprint("Article %s is larger than max_article_bytes (%ld bytes): given up, not fetched again.\r\n", msgid.c_str(),
         max_article_bytes);
  ds_lines -= static_cast<double>(item->gs_len);
  --ds_msg;
  ++ds_msg_fail;
  MarkedListDone(msgid);
  MissingListDone(msgid);
  KillProxy(msgid);
  RemoveItem(msgid);
  return 0;
}

int DownloadServerError(int slot) {
  if (!ValidSlot(slot)) return 1;
  Slot& k = SlotAt(slot);
  if (k.sMode != MODE_UPSTREAM || (k.sAction != ACT_ORDER && k.sAction != ACT_DOWNLOAD)) {
    print("(%d) DownloadServerError: was no downloading socket !\r\n", slot);
    return 1;
  }
  if (k.sUse != kSlotInUse) {
    print("(%d) DownloadServerError: Socket was no longer in use !\r\n", slot);
    return 2;
  }
  int h = k.as_servernumber;
  // A server that takes fewer connections than it is set for refuses the
  // extra ones: while another connection to it is up or still starting, it
  // stays on (the last of them to fail switches it off).
  for (int s = 1; HostValid(h) && s < SlotCount(); ++s) {
    const Slot& o = SlotAt(s);
    int m = o.asMode;
    if (s == slot || !QueueSlot(o) || o.as_servernumber != h || m == kUpNone || m == kUpConnectFailed || IsClosingState(m))
      continue;
    print("(%d) A connection to %s failed while connection %d is up or starting: the server stays on.\r\n", slot,
          H(h).name.c_str(), s);
    return 0;
  }
  if (!HostValid(h) || H(h).mode == HM_FREE) {
    print("(%d) Server [%s] was already disabled\r\n", slot, k.asHostName.c_str());
  } else {
    AHOST2& x = H(h);
    print("(%d) DownloadServerError: Disable the server#%d [%s].\r\n", slot, h, x.name.c_str());
    bool clear = true;
    switch (x.mode) {
      case HM_USENET:
        x.mode = HM_USENET_OFF;
        x.ips = "ConnFail";
        // Off until switched on: the host table says why, and so does the log.
        x.disabled_reason = "connection failed: " + ConnectFailureText(k.as_error) + " (" +
                            UsenetDate(time(nullptr)) + ")";
        eprint("Server #%d (%s) switched off: %s; host-on %d switches it on again.\r\n", h, x.name.c_str(),
               x.disabled_reason.c_str(), h);
        break;
      case HM_PEER:
      case HM_PEER_WATCH:
      case HM_PEER_IDLE:
        x.mode = HM_PEER_GONE;
        break;
      case HM_USENET_OFF:
      case HM_PEER_GONE:
      case HM_PEER_LOCKED:
        print("(%d) Server#%d (%s) was already disabled.\r\n", slot, h, x.name.c_str());
        clear = false;
        break;
      case HM_PEER_BACK:
        break;
      default:
        print("(%d) DownloadServerError(host#%d): Illegal server mode (%d). Could not disable the server.\r\n", slot, h,
              x.mode);
        x.mode = HM_PEER_GONE;
        break;
    }
    if (x.mode == HM_PEER_GONE && x.ini > 0) x.mode = HM_USENET_OFF;
    if (clear) {
      x.head = x.body = 0;
      HostArmTimer(h, 0);
    }
  }
  if (k.sAction == ACT_ORDER) DownloadStart(h + 1, 0);
  return 0;
}

namespace {

// A clean-up giving up the queue: the key range it gives up.
struct GiveUpState {
  bool active = false;
  int64_t lo = 0, hi = 0;
};
GiveUpState& GiveUpNow() {
  static GiveUpState g;
  return g;
}
constexpr size_t kGiveUpStep = 4096;

bool GivingUp() { return GiveUpNow().active; }
void GiveUpCancel() { GiveUpNow().active = false; }

// Gives up the next items of the range: listed in the missing list in one
// write, then taken off the queue (an item stays queued when the list cannot
// be written), waiting readers released. 0, or -1 when the list could not
// be written.
int GiveUpStep() {
  Queue& q = Q();
  GiveUpState& gu = GiveUpNow();
  std::string batch;
  std::vector<std::pair<int64_t, std::string>> taken;
  for (auto it = q.items.lower_bound(gu.lo); it != q.items.end() && it->first <= gu.hi && taken.size() < kGiveUpStep;
       ++it) {
    if (it->second.gs_server != 0) continue;
    QueueGiveUp(it->second, &batch);
    if (aDsp) print("Cleanup to 'missing-list' (%s) [%s]\r\n", it->second.gs_msgid.c_str(), it->second.gs_group.c_str());
    taken.emplace_back(it->first, it->second.gs_msgid);
  }
  if (QueueGiveUpFlush(batch) != 0) {
    print("Cleanup: Could not add missing article to retry-list (%s)\r\n", MissingFilePath().c_str());
    gu.active = false;
    return -1;
  }
  for (const auto& [key, id] : taken) MarkedListDone(id);
  for (const auto& [key, id] : taken) Erase(key);
  bool waiting = false;
  for (int s = 1; s < SlotCount() && !waiting; ++s)
    waiting = SlotAt(s).sUse == kSlotInUse && SlotAt(s).sMode == MODE_ART_PROXY;
  if (waiting)
    for (const auto& [key, id] : taken) KillProxy(id);
  auto next = q.items.lower_bound(taken.empty() ? gu.hi + 1 : taken.back().first + 1);
  if (!taken.empty() && next != q.items.end() && next->first <= gu.hi) {
    gu.lo = next->first;
    SetCallbackTimer(1, [] {
      if (GiveUpNow().active) GiveUpStep();
    });
    return 0;
  }
  gu.active = false;
  q.cursor.clear();
  DownStatReset();
  // Orders placed while the queue was given up go ahead now.
  if (!q.items.empty()) DownloadManager(1);
  return 0;
}

}  // namespace

int DownloadCleanup() {
  if (cleanup_running || GiveUpNow().active) return 0;
  cleanup_running = true;
  struct Done {
    ~Done() { cleanup_running = false; }
  } done;
  if (prio_sequence || prio_byhost) {
    for (int i = 1; i <= HostLimit(); ++i) {
      if (H(i).prioflag <= 0 || !UsableForBodies(i) || MaxConn(i) != 0) continue;
      print("DownloadCleanup: Restart host#%d (%s) - %d msgs todo.\r\n", i, H(i).name.c_str(), H(i).prioflag);
      H(i).prioflag = 0;
      if (DownloadStart(i, 1) == 0) return 0;
      print("DownloadCleanup: Could not start prio waiting msgs!\r\n");
    }
  }
  for (int s = 1; s < SlotCount(); ++s) {
    const Slot& k = SlotAt(s);
    if (!QueueSlot(k) || k.asMode == kUpIdle || k.asMode == kUpNone) continue;
    int h = k.as_servernumber;
    if (h != 0 && !UsableForBodies(h)) continue;
    if (aDsp) print("DownloadCleanup: Still active hosts(sock=%d). Wait.\r\n", s);
    return 0;
  }
  for (int i = 1; i <= HostLimit(); ++i)
    if (HostInUse(i) && H(i).body) {
      if (aDsp) print("DownloadCleanup(): Other servers in the queue.\r\n");
      return 0;
    }
  Queue& q = Q();
  if (!q.items.empty() && gsanz == 0) print("DownloadCleanup: Still messages in queue, but counter is zero!\r\n");
  if (q.items.empty() && gsanz != 0) {
    print("DownloadCleanup: No messages in queue, but counter indicated some! Repaired.\r\n");
    gsanz = 0;
  }
  // What is queued now is given up: in steps when the queue is long, so
  // that readers are served meanwhile. Orders placed meanwhile lie outside
  // the range and stay.
  if (q.items.empty()) {
    q.cursor.clear();
    DownStatReset();
    return 0;
  }
  GiveUpState& gu = GiveUpNow();
  gu.active = true;
  gu.lo = q.items.begin()->first;
  gu.hi = q.items.rbegin()->first;
  return GiveUpStep();
}

void QueueReturnArticle(int slot) {
  if (!ValidSlot(slot)) return;
  Queue& q = Q();
  auto at = q.index.find(SlotAt(slot).as_msgid);
  if (at == q.index.end()) return;
  QueuedArticle& g = q.items.at(at->second);
  if (g.gs_server != slot) return;
  // The connection is killed, not refused: its host may try again.
  int h = SlotAt(slot).as_servernumber;
  if (h >= 0 && static_cast<size_t>(h) < g.gs_host.size()) g.gs_host[static_cast<size_t>(h)] = 0;
  Unassign(at->second, g);
}

// ---------------------------------------------------------------------------
// Farm limits.

int CalcActive() {
  int n = 0;
  for (int s = 1; s < SlotCount(); ++s) {
    const Slot& k = SlotAt(s);
    if (QueueSlot(k) && k.as_servernumber > 0) ++n;
  }
  return n;
}

int MaxConn(int h) {
  std::fill(std::begin(farmcon), std::end(farmcon), 0);
  std::fill(asFarmIdle.begin(), asFarmIdle.end(), 0);
  int active = 0;
  for (int s = 1; s < SlotCount(); ++s) {
    const Slot& k = SlotAt(s);
    if (!QueueSlot(k) || k.as_servernumber <= 0) continue;
    ++active;
    int f = FarmOf(k.as_servernumber);
    ++farmcon[f];
    if (f > 0 && k.asMode == kUpIdle && static_cast<size_t>(s) < asFarmIdle.size()) asFarmIdle[static_cast<size_t>(s)] = f;
  }
  if (flag_maxhost > 0 && active >= flag_maxhost) {
    print("MaxConn(%d): Enough servers (%d) active. \r\n", h, active);
    return 1;
  }
  if (!HostValid(h) || H(h).maxcon == 0) return 0;
  int f = FarmOf(h);
  if (H(h).maxcon > farmcon[f]) {
    farmnext[f] = 0;
    return 0;
  }
  ++farmnext[f];
  print("MaxConn(%d): Enough servers (%d) in farm (%d) active. \r\n", h, farmcon[f], f);
  for (int s = 1; s < SlotCount(); ++s) {
    if (static_cast<size_t>(s) >= asFarmIdle.size() || asFarmIdle[static_cast<size_t>(s)] != f || f == 0) continue;
    Slot& k = SlotAt(s);
    if (k.sTimerAct < 2) continue;
    k.sTimerAct = 1;
    print("Farm(%d)-Connection # %d  (%s) closed. Other one used now.\r\n", f, s, k.asHostName.c_str());
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Starting connections.

int DownloadStart(int h, int only) {
  int limit = HostLimit();
  if (h < 1 || h > limit) h = 1;
  int found = 0;
  for (int n = 0; n < (only ? 1 : limit); ++n) {
    int i = (h - 1 + n) % std::max(limit, 1) + 1;
    if (!UsableForBodies(i) || IsSelf(H(i).name, H(i).port)) continue;
    const AHOST2& x = H(i);
    if (!HasDot(x.name) && !AddressSet(x.ips) && x.mode != HM_USENET) {
      print("Skip Brisel Host (%s). Not yet resolved.\r\n", x.name.c_str());
      continue;
    }
    found = i;
    break;
  }
  if (!found) {
    if (f_proxymode) print("DownloadStart: Found no servers\r\n");
    DownloadCleanup();
    return 1;
  }
  if (!RequestFromHost(found, 0)) return 1;
  post_filename = MarkedFilePath();
  print("DownloadStart (%d) (%s)\r\n", found, H(found).name.c_str());
  if (!ds_active) DownStatStart();
  return StartUpstreamAction(ACT_ORDER) == 0 ? 0 : 1;
}

int DownloadManager(int mode) {
  if (mode == 0) {
    GiveUpCancel();
    DownStatReset();
    return 0;
  }
  if (mode != 1) {
    print("DownloadManager: Illegal mode: (%d)\r\n", mode);
    return 1;
  }
  // A busy order connection takes new items with its next article; its
  // host gets the rest of its connections for them.
  for (int s = 1; s < SlotCount(); ++s) {
    const Slot& k = SlotAt(s);
    if (!QueueSlot(k) || k.sAction != ACT_ORDER || k.asMode == kUpIdle || k.asMode == kUpNone) continue;
    int h = k.as_servernumber;
    if (UsableForBodies(h) && H(h).connections > 1 && RequestFromHost(h, 0)) {
      post_filename = MarkedFilePath();
      StartUpstreamAction(ACT_ORDER);
    }
    return 0;
  }
  int start = 1;
  if (prio_byhost) {
    start = 0;
    for (int i = 1; i <= HostLimit(); ++i)
      if (UsableForBodies(i) && (start == 0 || H(i).prio < H(start).prio)) start = i;
    if (start == 0) {
      print("DownloadManager: Download not possible. No servers found.\r\n");
      return 1;
    }
    print("Order started for highest prio server # %d\r\n", start);
    return DownloadStart(start, 1);
  }
  if (DownloadStart(start, 0) != 0) {
    print("DownloadManager: Download not possible. No servers found.\r\n");
    return 1;
  }
  return 0;
}

int DownloadFromHost(int h) {
  if (!HostInUse(h)) return 1;
  AHOST2& x = H(h);
  if (x.disable) {
    eprint("DownloadFromHost(%s): Host disabled! Skipped.\r\n", x.name.c_str());
    return 1;
  }
  if (!RequestFromHost(h, DM_HEADERS | DM_BODIES)) return 1;
  return StartUpstreamAction(ACT_DOWNLOAD) == 0 ? 0 : 1;
}

void StopDownload() {
  stop_sucking = 1;
  flag_xover_active = 0;
  for (int h = 1; h <= MAXHOST; ++h) {
    if (!HostInUse(h)) continue;
    AHOST2& x = H(h);
    x.head = x.body = 0;
    if (x.mode == HM_PEER || x.mode == HM_PEER_WATCH) HostArmTimer(h, 0);
  }
}

// ---------------------------------------------------------------------------
// Host jobs.

namespace {

// Starts host h's job. 0 started, 1 job cleared or kept, 2 end this tick.
int StartJob(int h, bool connected) {
  AHOST2& x = H(h);
  if (CheckDiskSpace() != 0) {
    x.head = x.body = 0;
    print("Queued Download skipped. Disk is full.\r\n");
    return 2;
  }
  if (x.mode == HM_USENET_OFF || x.mode == HM_PEER_GONE || !RequestFromHost(h, 0)) {
    print("[%s] - Queued Download skipped. Host # %d no longer available.\r\n", x.name.c_str(), h);
    x.head = x.body = 0;
    return 1;
  }
  if (x.head && x.body > 1) {
    print("Illegal queue entry skipped for host#%d (h:%d,b:%d)\r\n", h, x.head, x.body);
    x.head = x.body = 0;
    return 1;
  }
  if (x.head && !connected) {
    print("[%s] - Connect to Host # %d before starting Xover\r\n", x.name.c_str(), h);
    am_downmode = DM_CONNECT;
    StartUpstreamAction(ACT_DOWNLOAD);
    return 2;
  }
  if (!x.head && (x.body == 2 || x.body == 3) && Q().items.empty()) {
    print(x.body == 2 ? "[%s] - Queued download marked bodies - nothing todo.\r\n"
                      : "[%s] - Queued download missing bodies - nothing todo.\r\n",
          x.name.c_str());
    x.head = x.body = 0;
    return 1;
  }
  int bits = x.head | (x.body == 1 ? DM_BODIES : 0);
  x.head = x.body = 0;
  print("[%s] - DownloadFromHost # %d\r\n", x.name.c_str(), h);
  am_downmode = bits;
  if (!ds_active && !bits) DownStatStart();
  StartUpstreamAction(bits ? ACT_DOWNLOAD : ACT_ORDER);
  return 0;
}

void QueueNext() {
  int limit = HostLimit();
  int header_jobs = 0;
  for (int h = 1; h <= limit; ++h)
    if (HostInUse(h) && !H(h).disable && H(h).head && !H(h).filler) ++header_jobs;
  for (int h = 1; h <= limit; ++h) {
    if (!HostInUse(h) || H(h).disable || (!H(h).head && !H(h).body)) continue;
    AHOST2& x = H(h);
    if (tDsp) print("QueueNext(%d: %d-%d)\r\n", h, x.head, x.body);
    if (x.head && (flag_suck_active || (x.filler && header_jobs > 0))) continue;
    // An idle connection of the host is taken first; when every one is
    // busy and the host may have more, the job gets a new one.
    int conn = 0, have = 0;
    for (int s = 1; s < SlotCount(); ++s) {
      const Slot& k = SlotAt(s);
      if (!QueueSlot(k)) continue;
      if (k.as_servernumber == h || (k.as_servernumber == 0 && Lower(k.asHostName) == Lower(x.name) &&
                                     (k.asHostPort == 0 || k.asHostPort == x.port))) {
        ++have;
        if (!conn || (k.asMode == kUpIdle && SlotAt(conn).asMode != kUpIdle)) conn = s;
      }
    }
    if (conn && BusyState(SlotAt(conn).asMode) && have < x.connections) conn = 0;
    bool connected = false;
    if (conn) {
      Slot& k = SlotAt(conn);
      int m = k.asMode;
      if (BusyState(m)) continue;
      if (IsHeaderWait(m)) {
        if (x.head != 0x801) continue;
        print("Host [%s] in Mode (%d) restarted for RangeFetch\r\n", x.name.c_str(), m);
        k.asMode = kUpIdle;
        m = kUpIdle;
      }
      if (m == kUpIdle) {
        print("[%s] - QueueNext: Host # %d is idle. Start now.\r\n", x.name.c_str(), h);
        connected = true;
      } else if (m == 0) {
        print("[%s] - QueueNext: Host # %d no more connected. Start now.\r\n", x.name.c_str(), h);
        if (MaxConn(h) != 0) continue;
      } else {
        print("QueueNext: asMode[sock] unknown: %d. Skipped.\r\n", m);
        continue;
      }
    } else {
      if (MaxConn(h) != 0) continue;
      print("QueueNext: Host %d not yet active - Start now.\r\n", h);
    }
    int r = StartJob(h, connected);
    if (r == 0 || r == 2) return;
  }
}

}  // namespace

void QueueTimer() { QueueNext(); }

int HeaderRunForNewGroup() {
  if (stop_sucking) return 2;
  // A run under way works from the group list as it was when it began, and
  // the batch run may fetch bodies only: the new group needs a header run of
  // its own, queued to follow the one under way.
  bool under_way = flag_suck_active != 0;
  for (int h = 1; h <= HostLimit(); ++h)
    if (HostInUse(h) && (H(h).head || H(h).hdmode != HeaderStep::kNone)) under_way = true;
  int queued = 0;
  for (int h = 1; h <= HostLimit(); ++h) {
    if (!HostInUse(h)) continue;
    AHOST2& x = H(h);
    // A server switched off, or busy with bodies, is left as it is.
    if (x.mode != HM_USENET || x.disable || x.nohead || x.body || !(HasDot(x.name) || AddressSet(x.ips))) continue;
    ++queued;
    // A header job that has not begun reads the group list when it begins.
    if (x.head && x.hdmode == HeaderStep::kNone) continue;
    if (!x.head) x.head = 1;
    print("Download queued from %s (1-0)\r\n", x.name.c_str());
  }
  if (!queued) return 2;
  return under_way ? 1 : 0;
}

int DownloadMulti(int briselflag, int usenetflag, int headflag, int bodyflag) {
  Queue& q = Q();
  if (q.items.empty() && ds_msg_done + ds_msg_fail > 0) DownStatReset();
  if (stop_sucking) {
    print("DownloadMulti: Download is actually disabled.\r\n");
    return 1;
  }
  if (!q.items.empty()) {
    print("DownloadMulti: Still msgs in queue: %ld\r\n", gsanz);
  } else if (bodyflag == 2 && !FileExists(MarkedFilePath())) {
    print("Download marked messages: Nothing todo. Skipped.\r\n");
    return 1;
  } else if (bodyflag == 3 && !FileExists(MissingFilePath())) {
    print("Download missing messages: Nothing todo. Skipped.\r\n");
    return 1;
  }
  int queued = 0;
  for (int h = 1; h <= HostLimit(); ++h) {
    if (!HostInUse(h)) continue;
    AHOST2& x = H(h);
    if (x.disable || (x.nohead && headflag) || x.head || x.body) continue;
    int head = headflag, body = x.nobody ? 0 : bodyflag;
    if (!head && !body) continue;
    bool ok = false;
    if (x.mode == HM_PEER || x.mode == HM_PEER_WATCH) {
      ok = briselflag && !IsLocalServerName(x.name) && AddressSet(x.ips);
    } else if (x.mode == HM_USENET || x.mode == HM_USENET_OFF) {
      ok = usenetflag && (HasDot(x.name) || AddressSet(x.ips));
      if (ok && x.mode == HM_USENET_OFF) x.mode = HM_USENET;
    }
    if (!ok) continue;
    x.head = head;
    x.body = body;
    print("Download queued from %s (%d-%d)\r\n", x.name.c_str(), head, body);
    ++queued;
  }
  if (!queued) {
    print("DownloadMulti: Nothing to do, no servers found.\r\n");
    return 1;
  }
  print("DownloadMulti: %d actions queued.\r\n\r\n", queued);
  if (bodyflag == 2 || bodyflag == 3) {
    bool marked = bodyflag == 2;
    long added = ReadDownloadFile(marked ? MarkedFilePath() : MissingFilePath(), 1);
    if (added <= 0 && q.items.empty()) {
      print(marked ? "   Download marked bodies. No DownFile.txt. Download skipped.\r\n"
                   : "   Download missing bodies. No DownMiss.txt. Download skipped.\r\n");
      return 1;
    }
    if (added <= 0)
      print(marked ? "   Download marked bodies. No DownFile.txt. Download from the actual jobs.\r\n"
                   : "   Download missing bodies. No DownMiss.txt. Download from the actual jobs.\r\n");
    // The marked and missing counts follow the lists, which keep what is
    // still to come.
  }
  return 0;
}

int DownloadManually(int h, int function) {
  if (!HostInUse(h)) return -1;
  AHOST2& x = H(h);
  if (x.mode == HM_USENET_OFF) x.mode = HM_USENET;
  if (x.mode == HM_PEER_GONE) x.mode = HM_PEER;
  x.disable = 0;
  switch (function) {
    case 90:
      x.head = 1, x.body = 1;
      return 0;
    case 91:
      x.head = 1;
      return 0;
    case 92:
    case 93: {
      bool marked = function == 92;
      std::string file = marked ? MarkedFilePath() : MissingFilePath();
      long added = ReadDownloadFile(file, 1);
      if (added < 0) {
        print(marked ? "DownloadFromHost(): Could not read the download file (%s). Download skipped.\r\n"
                     : "DownloadFromHost(): Could not read the missing file (%s). Download skipped.\r\n",
              file.c_str());
        return -1;
      }
      if (Q().items.empty()) {
        print("DownloadFromHost(): Nothing todo. (%s). Download skipped.\r\n", file.c_str());
        return -1;
      }
      if (added == 0) print("DownloadFromHost(): No GetFile. Downloading from waiting queue.\r\n");
      print("DownloadFromHost: Starting download of %ld messages\r\n", gsanz);
      x.head = 0;
      x.body = marked ? 2 : 3;
      return 0;
    }
    case 94:
      if (Question("confirm.all-headers", "Fetch every header of every group again (a lot of data)?", "Brisel",
                   MB_YESNO) != IDYES)
        return -1;
      x.head = 9;
      return 0;
    case 95:
      x.head = 33;
      return 0;
    case 96:
      x.head = 289;
      return 0;
    default:
      print("DownloadFromServer: Unknown function [%d]\r\n", function);
      return -1;
  }
}

int DownloadFromServer(const std::string& server, int port, const std::string& user, const std::string& pass,
                       int function, std::string* why) {
  auto refuse = [&](const std::string& text) {
    print("%s\r\n", text.c_str());
    if (why) *why = text;
    return -1;
  };
  std::string name = Trim(server);
  if (name.empty()) return refuse("Empty ServerName not allowed.");
  // The name goes into the host table and names the server's files.
  if (!ServerNameValid(name)) return refuse("Not a host name or address: " + name.substr(0, 80));
  if (port <= 0) port = 119;
  if (port > 65535) return refuse("Not a port (1 to 65535): " + std::to_string(port));
  if (IsLocalServerName(name) || IsSelf(name, port)) return refuse("Download from MySelf not permitted !");
  if (function < 90 || function > 96) return refuse("DownloadFromServer: Unknown function [" + std::to_string(function) + "]");
  for (char c : name + user + pass)
    if (static_cast<unsigned char>(c) < ' ') return refuse("Illegal character in the server name or login.");
  int h = 0;
  for (int i = 1; i <= MAXHOST && !h; ++i)
    if (HostInUse(i) && Lower(H(i).name) == Lower(name) && (H(i).port == port || H(i).port == 0)) h = i;
  if (!h) {
    h = HostAdd(name, "Manual", port, "Usenet", HM_USENET);
    if (h < 0) return refuse("The host table is full.");
  }
  if (!user.empty()) {
    H(h).auth = 1;
    H(h).user = user;
    H(h).pass = pass;
  }
  if (DownloadManually(h, function) != 0) return refuse("Nothing to download from " + name + " (see the log).");
  print("Download now from %s:%d (host #%d, function %d)\r\n", name.c_str(), port, h, function);
  return h;
}

// ---------------------------------------------------------------------------
// Status.

void DownStatReset() {
  ds_bytes_in = 0;
  ds_msg = ds_msg_done = ds_msg_fail = 0;
  ds_lines = ds_lines_done = 0;
  ds_active = 0;
  ds_stime = 0;
}

void DownStatStart() {
  ds_active = 1;
  ds_stime = static_cast<long>(time(nullptr));
}

int DownloadCheck() {
  if (!Q().items.empty()) return 0;
  DownStatReset();
  return 1;
}

std::string DownloadStatus() {
  Queue& q = Q();
  char b[512];
  std::string out;
  double bytes = 0;
  int limit = HostLimit();
  std::vector<long> fetching(static_cast<size_t>(limit) + 1, 0), tried(static_cast<size_t>(limit) + 1, 0);
  for (const auto& [k, g] : q.items) {
    bytes += static_cast<double>(g.gs_len);
    if (g.gs_server > 0 && g.gs_server < SlotCount()) {
      int h = SlotAt(g.gs_server).as_servernumber;
      if (h > 0 && h <= limit) ++fetching[static_cast<size_t>(h)];
    }
    for (size_t h = 1; h < g.gs_host.size() && h <= static_cast<size_t>(limit); ++h)
      if (g.gs_host[h]) ++tried[h];
  }
  snprintf(b, sizeof b, "queue: %ld items, %.0f lines\n", gsanz, bytes);
  out += b;
  for (int h = 1; h <= limit; ++h) {
    if (!HostInUse(h) || (!fetching[static_cast<size_t>(h)] && !tried[static_cast<size_t>(h)] && !H(h).head && !H(h).body))
      continue;
    snprintf(b, sizeof b, "host %d %s: fetching %ld, tried %ld, job %d-%d\n", h, H(h).name.c_str(),
             fetching[static_cast<size_t>(h)], tried[static_cast<size_t>(h)], H(h).head, H(h).body);
    out += b;
  }
  snprintf(b, sizeof b, "marked: %ld (%.0f lines), missing: %ld (%.0f lines)\n", ds_mark_anz, ds_mark_lines,
           ds_miss_anz, ds_miss_lines);
  out += b;
  if (std::string p = DownloadProgress(); !p.empty()) out += "progress: " + p + "\n";
  if (stop_sucking) out += "downloads stopped\n";
  return out;
}

std::string DownloadProgress(long now) {
  static const struct {
    int code;
    const char* name;
  } kHeads[] = {{1, "new headers"}, {9, "all headers"}, {33, "group list"}, {289, "new groups"}},
    kBodies[] = {{1, "new articles"}, {2, "marked articles"}, {3, "missing articles"}};
  auto name = [](const auto& table, int code) {
    for (const auto& e : table)
      if (e.code == code) return std::string(e.name);
    return "job " + std::to_string(code);
  };
  std::string jobs;
  for (int h = 1; h <= HostLimit(); ++h) {
    if (!HostInUse(h) || (!H(h).head && !H(h).body)) continue;
    std::string what = H(h).head ? name(kHeads, H(h).head) : "";
    if (H(h).body) what += (what.empty() ? "" : " and ") + name(kBodies, H(h).body);
    jobs += (jobs.empty() ? "" : ", ") + H(h).name + " (" + what + ")";
  }
  if (!ds_active && Q().items.empty() && jobs.empty()) return {};
  std::string out;
  char b[256];
  if (ds_active || ds_msg > 0) {
    long finished = ds_msg_done + ds_msg_fail;
    long elapsed = ds_stime > 0 ? std::max(1L, now - ds_stime) : 0;
    snprintf(b, sizeof b, "%ld of %ld articles done", ds_msg_done, std::max(ds_msg, finished));
    out = b;
    if (ds_msg_fail) out += ", " + std::to_string(ds_msg_fail) + " failed";
    if (elapsed > 0) {
      out += ", " + TrafficBytes(static_cast<double>(ds_bytes_in)) + " received, " +
             TrafficBytes(static_cast<double>(ds_bytes_in) / static_cast<double>(elapsed)) + "/s";
      long left = ds_msg - finished;
      if (finished > 0 && left > 0) out += ", about " + FormatTime(elapsed * left / finished) + " left";
    }
  } else {
    out = std::to_string(gsanz) + " articles queued";
  }
  if (!jobs.empty()) out += "; jobs: " + jobs;
  return out;
}

std::string DownloadResultText(int result) {
  return result ? "Nothing to download, or no server to download from (see the log)." : "Download started.";
}
