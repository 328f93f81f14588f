// The batch fetch engine. A run is one call on the main thread that talks
// to its server in strict request-and-reply order; whenever it waits for
// data it keeps the event loop going, so readers, timers and the other
// connections are served meanwhile, and it wakes as soon as its socket has
// data. Handlers that run meanwhile must not start a second run: the host
// jobs check flag_suck_active, and so does every entry here.
#include "upstream/batch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/index_lookup.h"
#include "store/xover.h"
#include "upstream/batch_body.h"
#include "upstream/batch_internal.h"
#include "upstream/cancels.h"
#include "upstream/header_fetch.h"
#include "upstream/header_filter.h"
#include "upstream/hosts.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

int suck_in_progress = 0;
int flag_suck_active = 0;
int suck_all = 0;
std::string batServerName;
int batServerPort = 0;
std::string batGroup;
int briselflag = 0;
int autodown_stillopen = 0;
int flag_newgroups = 0;
long batch_listed = 0;
std::string listgrpname;
std::string batch_status;
SOCKET req_socket = INVALID_SOCKET;
int authflag = 0;
std::string authuser, authpass;

namespace batch_internal {

Conn conn;
std::string line;
std::string wort;
long walue = 0;
size_t wpos = 0;

namespace {

constexpr size_t kReadPiece = 256 * 1024;
constexpr int64_t kTurnMs = 10;  // work between two turns of the loop

// The handlers of the engine's own connection (the connect and the close)
// and of its name lookup.
int g_connect_state = 0;  // 0 waiting, 1 connected, -1 failed
int g_connect_error = 0;
uint64_t g_resolve_request = 0;
int g_resolve_state = 0;

void BatchSocketEvent(uint32_t s, unsigned ev, int err, void*) {
  if (static_cast<SOCKET>(s) != req_socket) return;
  if (ev == FD_CONNECT) {
    g_connect_state = err ? -1 : 1;
    g_connect_error = err;
  } else if (ev == FD_CLOSE && g_connect_state == 0) {
    g_connect_state = -1;
    g_connect_error = err ? err : ECONNREFUSED;
  }
}

void BatchResolved(uint64_t, uint64_t request, bool ok) {
  if (request == g_resolve_request) g_resolve_state = ok ? 1 : -1;
}

void CountIn(size_t n) {
  if (conn.slot > 0 && conn.slot < kSlotCount) slots[static_cast<size_t>(conn.slot)].sTrafin += static_cast<long>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// The outcome of a run on a connection of the engine's own.

namespace {

std::function<void(bool, const std::string&)> g_first_hook;
std::string g_last_failure;
std::string g_run_label;  // "server:port" of the run
bool g_login_refused = false;

void FirstOutcome(bool ok, const std::string& text) {
  if (!g_first_hook) return;
  auto hook = std::move(g_first_hook);
  g_first_hook = nullptr;
  hook(ok, text);
}

// The first cause found is the one reported; the log gets each.
void RunFailed(const std::string& why) {
  eprint("Download from %s failed: %s\r\n", g_run_label.c_str(), why.c_str());
  if (g_last_failure.empty()) g_last_failure = why;
  FirstOutcome(false, g_last_failure);
}

// The reply to the first request after the login tells whether the login
// was enough: a server that wants one answers 480 to everything else.
void FirstReply() {
  conn.first_reply_pending = false;
  int code = ReplyCode();
  if (code == 480 || code == 481 || code == 502) {
    g_login_refused = true;
    RunFailed(authflag ? "the server refuses access after the login as " + authuser + " (" + CutCr(line) + ")"
                       : "the server asks for a login (" + CutCr(line) +
                             "); set user and pass in its settings file (host-add SERVER PORT user=NAME pass=SECRET)");
    return;
  }
  FirstOutcome(true, authflag ? "logged in as " + authuser : "connected (no login needed)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Line I/O.

int out(const std::string& text) {
  if (debug_outs) {
    if (StartsNoCase(text, "authinfo pass"))
      print("Outs:[xxx password xxx]\r\n");
    else if (text.size() < 80)
      print("OutS:[%s]\r\n", CutCr(text).c_str());
    else
      print("OutS:(%d bytes)\r\n", static_cast<int>(text.size()));
  }
  if (SocketSendData(conn.s, text) != 1) return -1;
  if (conn.slot > 0 && conn.slot < kSlotCount)
    slots[static_cast<size_t>(conn.slot)].sTrafout += static_cast<long>(text.size());
  return 0;
}

bool StopRequested() { return stop_sucking != 0; }

namespace {
int64_t g_last_turn = 0;
}  // namespace

void GiveTurn() {
  if (LoopNowMs() - g_last_turn < kTurnMs) return;
  if (conn.before_wait) conn.before_wait();
  for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
  }
  g_last_turn = LoopNowMs();
}

int InBuf() {
  const int64_t limit = (auto_timeout > 0 ? auto_timeout : 60) * int64_t{1000};
  const int64_t started = LoopNowMs();
  // A server that always has the next data ready never lets the wait below
  // run: the others get their turn at least every few milliseconds anyway.
  GiveTurn();
  for (;;) {
    if (stop_sucking == 2) return -2;
    size_t have = conn.buf.size();
    conn.buf.resize(have + kReadPiece);
    int n = ws_recv(conn.s, conn.buf.data() + have, static_cast<int>(kReadPiece));
    if (n > 0) {
      conn.buf.resize(have + static_cast<size_t>(n));
      ws_drop_queued_reads(conn.s);
      CountIn(static_cast<size_t>(n));
      return 0;
    }
    conn.buf.resize(have);
    if (n == 0) {
      conn.closed = true;
      return 3;
    }
    int err = ws_last_error();
    if (err != EWOULDBLOCK) {
      print("InBuf: Socket Error (%d)\r\n", err);
      if (!ws_tls_error(conn.s).empty()) eprint("InBuf: %s\r\n", ws_tls_error(conn.s).c_str());
      return -1;
    }
    int64_t now = LoopNowMs();
    if (now - started >= limit) {
      print("(%d) InBuf: TIMEOUT (%ld secs) on host (%s)\r\n", conn.slot, static_cast<long>(limit / 1000),
            batServerName.c_str());
      print("!Content of InBuf[]: \r\n");
      std::string part = conn.buf.substr(conn.at, 200);
      print(">%s<\r\n", part.c_str());
      return 1;
    }
    if (stop_sucking == 1) return 0;  // the caller reports the stop
    if (conn.before_wait) conn.before_wait();
    // Hand on what waits; sleep in the loop's own wait only when nothing
    // does, and at most until the time-out.
    if (LoopPumpOne()) continue;
    LoopPoll(static_cast<int>(std::min<int64_t>(limit - (now - started), 1000)));
  }
}

int InLine() {
  int r = InLineRaw();
  if (r) conn.out_of_step = true;
  return r;
}

int InLineRaw() {
  for (;;) {
    size_t lf = conn.buf.find('\n', conn.at);
    if (lf != std::string::npos) {
      size_t len = lf + 1 - conn.at;
      if (conn.skipping || len > kMaxLine) {
        if (!conn.skipping)
          print("Line longer than %d bytes - skipped.\r\n", static_cast<int>(kMaxLine));
        conn.skipping = false;
        conn.at = lf + 1;
        continue;
      }
      line.assign(conn.buf, conn.at, len);
      conn.at = lf + 1;
      if (conn.first_reply_pending) FirstReply();
      return 0;
    }
    if (conn.buf.size() - conn.at > kMaxLine) {
      // An endless line: drop what came so far and keep dropping up to its end,
      // so that the next line starts in step.
      if (!conn.skipping) print("Line longer than %d bytes - skipped.\r\n", static_cast<int>(kMaxLine));
      conn.skipping = true;
      conn.at = conn.buf.size();
    }
    conn.buf.erase(0, conn.at);
    conn.at = 0;
    if (stop_sucking == 1) {
      print("Download aborted by User\r\n");
      return -1;
    }
    if (idelay > 0) SleepWin(idelay);
    int r = InBuf();
    if (r == 3) {
      print(" !! strange: inbuf() delivered length of ZERO !!\r\n");
      print("Download Aborted !\r\n");
      return -1;
    }
    if (r == 0 && stop_sucking == 1) continue;
    if (r) return r;
  }
}

int InLineSkip() {
  for (;;) {
    int r = InLine();
    if (r) return r;
    line.erase(std::remove_if(line.begin(), line.end(), [](char ch) { return ch == '\r' || ch == '\n'; }),
               line.end());
    if (!line.empty()) return 0;
  }
}

void WordStart() { wpos = 0; }

static bool NextWord(const char* seps) {
  auto sep = [&](char ch) { return std::strchr(seps, ch) != nullptr || ch == '\r' || ch == '\n'; };
  while (wpos < line.size() && sep(line[wpos])) ++wpos;
  size_t b = wpos;
  while (wpos < line.size() && !sep(line[wpos])) ++wpos;
  wort.assign(line, b, wpos - b);
  walue = ParseLong(wort);
  return !wort.empty();
}

bool getword() { return NextWord(" \t"); }
bool getwtab() { return NextWord("\t"); }

int ReplyCode() {
  if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0]))) return 0;
  return static_cast<int>(ParseLong(line.substr(0, 3)));
}

// ---------------------------------------------------------------------------
// Files of a server.

std::string HighFile() { return HostFilePath(hostdir, "High-", batServerName, batServerPort, ".ini"); }
std::string DownFile() { return HostFilePath(tempdir, "DownFile-", batServerName, batServerPort, ".txt"); }

int64_t HighRead(const char* section, const std::string& group) {
  auto v = ProfileGet(HighFile(), section, group);
  if (!v) return 0;
  return strtoll(v->c_str(), nullptr, 10);
}

bool HighWrite(const std::string& group, int64_t high, int64_t low) {
  // A negative High means "not carried here": a server's marks never say so.
  high = std::max<int64_t>(high, 0);
  low = std::max<int64_t>(low, 0);
  return ProfileSetMany(HighFile(), {{"High", group, std::to_string(high)}, {"Low", group, std::to_string(low)}});
}

}  // namespace batch_internal

using namespace batch_internal;

// ---------------------------------------------------------------------------
// Login and dispatch.

namespace {

// TLS of the engine's own connection (RequestOpen), from the settings file
// of the server it connects to.
struct OwnTls {
  int mode = kTlsNone;
  TlsClientOptions opt;
  std::string name;
  int port = 0;
  int ini = 0;
};
OwnTls g_own_tls;
std::string g_tls_name;  // the server's name when RequestOpen is given its address

int LoginFail(const char* text, const std::string& why) {
  print("%s", text);
  print("Answer was: %s\r\n", CutCr(line).c_str());
  RunFailed(why + " (" + CutCr(line) + ")");
  return 1;
}

// A reply of the login; a connection that ends or stays silent fails it.
int LoginRead(const char* step) {
  int r = InLineSkip();
  if (r && stop_sucking)
    RunFailed("stopped (downloads stop)");
  else if (r == 1)
    RunFailed(std::string("no answer ") + step + " (timed out)");
  else if (r)
    RunFailed(std::string("the server closed the connection ") + step);
  return r;
}

int Login() {
  if (stop_sucking) {
    print("Xover-Download: User-STOP was active. Dont start!\r\n");
    return 1;
  }
  if (LoginRead("to the greeting")) return 1;
  int code = ReplyCode();
  if (code == 502) return LoginFail("! Cannot use this news-server ! (Missing 502) \r\n", "the server refuses this machine");
  // A server that does not take posts still serves headers and lists.
  if (code != 200 && code != 201)
    return LoginFail("! 200 posting ok missing from this news-server !\r\n", "the server's greeting is no welcome");
  // Nothing learnt in clear before STARTTLS carries over (RFC 4642): such a
  // greeting gives its status only.
  const bool clear_greeting = conn.s == req_socket && g_own_tls.mode == kTlsStartTls && !ws_tls_active(conn.s);
  WordStart();
  getword();
  if (!clear_greeting && getword() && wort == "Brisel") {
    briselflag = 1;
    if (getword() && wort.size() >= 5 && wort.front() == '<' && wort.back() == '>') {
      std::string name = wort.substr(1, wort.size() - 2);
      if (name != batServerName) {
        print("Brisel-ServerName changed from (%s) to: (%s)\r\n", batServerName.c_str(), name.c_str());
        batServerName = name;
      }
    }
  }
  if (conn.s == req_socket && g_own_tls.mode == kTlsStartTls && !ws_tls_active(conn.s)) {
    // Nothing else is said in clear: a server that does not take STARTTLS
    // fails the connection.
    batch_status = "Download: Starting TLS";
    auto refuse = [](const char* what) {
      eprint("Server (%s) %s (%s): set to tls=starttls, it is not used in clear.\r\n", g_own_tls.name.c_str(), what,
             CutCr(line).c_str());
      RunFailed(std::string("the server ") + what + " (" + CutCr(line) + "); it is set to tls=starttls");
      return 1;
    };
    if (out("CAPABILITIES\r\n") || LoginRead("to CAPABILITIES")) return 1;
    if (ReplyCode() != 101) return refuse("does not list its capabilities");
    bool offered = false;
    for (;;) {
      if (InLine()) return 1;
      std::string cap = CutCr(line);
      if (cap == ".") break;
      auto words = SplitWords(cap);
      if (!words.empty() && Lower(std::string(words[0])) == "starttls") offered = true;
    }
    if (!offered) return refuse("does not offer STARTTLS");
    if (out("STARTTLS\r\n") || LoginRead("to STARTTLS")) return 1;
    if (ReplyCode() != 382) return refuse("refuses STARTTLS");
    // Whatever came in clear behind the 382 would later be read as if it
    // had come over TLS.
    if (conn.at < conn.buf.size()) {
      eprint("Server (%s) sends more in clear after 382 (%s): connection closed.\r\n", g_own_tls.name.c_str(),
             CutCr(conn.buf.substr(conn.at, 80)).c_str());
      return 1;
    }
    conn.buf.clear();
    conn.at = 0;
    if (ws_tls_connect_start(conn.s, g_own_tls.opt) != 0) {
      RunFailed(Trim(HostTlsFailure(conn.s, g_own_tls.name, g_own_tls.port, g_own_tls.ini)));
      return 1;
    }
  }
  if (authflag) {
    batch_status = "Download: Authentication in progress";
    if (out("authinfo user " + authuser + "\r\n") || LoginRead("to AUTHINFO USER")) return 1;
    // A server that needs no password takes the user alone.
    if (ReplyCode() != 281) {
      g_login_refused = ReplyCode() != 381;
      if (g_login_refused) return LoginFail("! 381 Pass required missing !\r\n", "login as " + authuser + " refused");
      if (out("authinfo pass " + authpass + "\r\n") || LoginRead("to AUTHINFO PASS")) return 1;
      g_login_refused = ReplyCode() != 281;
      if (g_login_refused) return LoginFail("! 281 OK missing (after PASS)!\r\n", "login as " + authuser + " refused");
    }
  }
  batch_status = "Download: Sending mode reader";
  std::string cmd = "mode reader\r\n";
  if (briselflag && !flag_mode_reader)
    cmd = portNntp == MyNNTP ? "mode Brisel " + MyName + "\r\n"
                             : "mode Brisel " + MyName + ":" + std::to_string(MyNNTP) + "\r\n";
  if (out(cmd) || LoginRead("to MODE READER")) return 1;
  code = ReplyCode();
  if (code == 480 || code == 481 || code == 502) {
    g_login_refused = true;
    return LoginFail("! 200 OK missing (after MODE READER)!\r\n",
                     authflag ? "the server refuses access after the login as " + authuser
                              : "the server asks for a login; set user and pass in its settings file");
  }
  if (code != 200 && code != 201 && line.find("OK.") == std::string::npos)
    return LoginFail("! 200 OK missing (after MODE READER)!\r\n", "MODE READER refused");
  if (conn.s == req_socket) conn.first_reply_pending = true;
  return 0;
}

// The group set of a header pass: the file that lists it, "" when none.
std::string GroupSetFile(const std::string& set) {
  if (set.empty() || set[0] != '*') return "";
  std::string rest = set.substr(1);
  if (rest == "default" || rest == "usenet") {
    if (CreateGroupList(rest == "default" ? 1 : 2) != 0) return "";
    return PathJoin(tempdir, "grp-actual.txt");
  }
  if (rest == "multi") return PathJoin(PathJoin(startdir, std::string(DirName("jobs"))), "groups.txt");
  if (rest.find('/') != std::string::npos || rest.find('\\') != std::string::npos) return rest;
  return PathJoin(datadir, rest);
}

// A group whose mode asks for every body (downmode 2) since its last
// header run from this server: the headers it knows already whose body is
// not here go on the download list once, as a pass lists new ones (the
// mode may have changed after they came). The mode seen is kept in the
// server's marks file ("Mode" section). Other handlers get a turn every
// 20 ms, with what is listed so far on disk. known_max: the group's last
// header number before this pass (what the pass filed it listed itself).
void ListKnownBodies(const std::string& group, long known_max) {
  const int n = GetGroupNumber(group);
  if (n <= 0 || auto_mode == kBatchIndexHeaders || auto_mode == kBatchKnownHeaders || auto_mode == kBatchGroupList) return;
  const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  const std::string mode = std::to_string(g.grp_downmode);
  if (ProfileGet(HighFile(), "Mode", group).value_or("") == mode) return;
  // Fetching every header again lists them by itself.
  ListCursor c;
  if (g.grp_downmode != 2 || suck_all || known_max < g.grp_headmin ||
      !c.Open(group, ListKind::kHeaderStore, g.grp_headmin, known_max)) {
    ProfileSet(HighFile(), "Mode", group, mode);
    return;
  }
  const std::string stamp = std::to_string(static_cast<long long>(time(nullptr)));
  std::string out;
  long listed = 0;
  bool failed = false;
  auto flush = [&] {
    if (out.empty() || failed) return;
    FILE* f = fopen(DownFile().c_str(), "ab");
    bool ok = f && fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok) {
      print("! Cannot extend the download list (%s) !\r\n", DownFile().c_str());
      failed = true;
    }
    out.clear();
  };
  int64_t turn = LoopNowMs();
  long number = 0;
  std::string_view t;
  while (!failed && !stop_sucking && c.Next(&number, &t)) {
    const std::string id(OverviewField(t, 4));
    if (id.size() < 3 || id.size() >= 250) continue;
    tree_nr = 1;
    if (TreeFind(id) <= 0) continue;
    if (TreeFlags() & (kMsgCancelled | kMsgGroupFile | kMsgDataFile | kMsgExpired)) continue;
    out.append("+000000000\t0\t").append(OverviewField(t, 1)).append("\t").append(OverviewField(t, 2));
    out.append("\t").append(OverviewField(t, 3)).append("\t").append(id).append("\t\t");
    out.append(OverviewField(t, 6)).append("\t").append(OverviewField(t, 7)).append("\t");
    out.append(batServerName).append("\t").append(group).append("\t\x1e").append(stamp).append("\t\r\n");
    ++listed;
    if (LoopNowMs() - turn >= kTurnMs) {
      flush();
      for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
      }
      turn = LoopNowMs();
    }
  }
  const bool whole = !failed && !stop_sucking;
  flush();
  // The change of mode is taken as done only once every known header is
  // listed: a run stopped or failed midway lists them again next time
  // (what is stored by then is left out).
  if (whole && !failed) ProfileSet(HighFile(), "Mode", group, mode);
  batch_listed += listed;
  if (listed) print("%s asks for bodies now: %ld known headers listed for their bodies.\r\n", group.c_str(), listed);
}

int HeaderPass() {
  ClearCounters();
  std::vector<std::string> groups;
  if (!batGroup.empty() && batGroup[0] != '*') {
    groups.push_back(batGroup);
  } else {
    std::string file = GroupSetFile(batGroup);
    std::string text;
    if (file.empty() || !ReadWholeFile(file, text)) {
      print("! Cannot open the newsgroups-file (%s) !\r\n", file.c_str());
      return 1;
    }
    for (std::string_view l : SplitLines(text)) {
      if (l.empty() || l[0] < 'a' || l[0] > 'z') continue;
      size_t end = l.find_first_of(" \t\r");
      groups.emplace_back(l.substr(0, end));
    }
  }
  long count = 0;
  int result = 0;
  for (const std::string& g : groups) {
    if (!briselflag && g.rfind("brisel.", 0) == 0) {
      if (debug_header) print("Brisel-Group (%s) skipped at Usenet-server (%s)\r\n", g.c_str(), batServerName.c_str());
      continue;
    }
    if (GetGroupNumber(g) == 0) {
      eprint("Group (%s) no more in grouplist. Skipped.\r\n", g.c_str());
      continue;
    }
    ++count;
    if (max_groups > 0 && count > max_groups) {
      print("! Stopped after max_groups (too much newsgroups): %ld!\r\n", static_cast<long>(max_groups));
      print("(not used: %s)\r\n", g.c_str());
      break;
    }
    const long known_max = grp_tab[static_cast<size_t>(GetGroupNumber(g))].grp_headmax;
    result = FetchGroupHeaders(g);
    if (result == 0 && !stop_sucking) ListKnownBodies(g, known_max);
    if (result != 0 || stop_sucking) break;
  }
  if (result == 0 && !stop_sucking) print("End of Grouplist reached.\r\n");
  suck_all = 0;
  return result;
}

int AutoMain2() {
  if (autodown_stillopen != 2 && Login() != 0) return 1;
  switch (auto_mode) {
    case kBatchCancels:
      return ReadMessageIds(5);
    case kBatchBodies:
    case kBatchGetFile:
      return FetchListedBodies(auto_mode);
    case kBatchGroupList:
      return ListGroups();
    case kBatchIndexHeaders:
    case kBatchChooseHeaders:
    case kBatchKnownHeaders:
    case kBatchHeadersThenBodies:
    case kBatchHeadersOnly:
    case kBatchChooseHeadersToo: {
      int r = HeaderPass();
      if ((auto_mode == kBatchHeadersThenBodies || (auto_mode == kBatchHeadersOnly && batch_listed > 0)) && r == 0 && !stop_sucking) r = FetchListedBodies(kBatchBodies);
      return r;
    }
    default:
      print("! Illegal mode (allowed: 1-8) is: %d\r\n", static_cast<int>(auto_mode));
      return 1;
  }
}

int AutoMain(SOCKET s, int slot) {
  conn = Conn{};
  batch_listed = 0;
  conn.s = s;
  conn.slot = slot;
  if (slot > 0 && slot < kSlotCount) {
    // Bytes the engine read past its last reply belong to this run.
    Slot& k = slots[static_cast<size_t>(slot)];
    conn.buf.swap(k.asBuf);
  }
  int r = AutoMain2();
  // After a time-out inside a reply the server is still sending it: a QUIT
  // would only be read behind it, and the close follows anyway.
  if (autodown_stillopen == 0 && !conn.closed && !conn.out_of_step) {
    out("quit\r\n");
    SleepWin(100);
  }
  if (slot > 0 && slot < kSlotCount) {
    Slot& k = slots[static_cast<size_t>(slot)];
    k.asBuf = conn.buf.substr(conn.at);
    if (conn.out_of_step) k.as_out_of_step = true;
  }
  conn.buf.clear();
  return r;
}

}  // namespace

const std::string& BatchStatus() { return batch_status; }

int CreateGroupList(int kind) {
  std::string path = PathJoin(tempdir, "grp-actual.txt");
  std::string text;
  long n = 0;
  for (long i = 1; i <= group_anz; ++i) {
    const GroupEntry& g = grp_tab[static_cast<size_t>(i)];
    bool take = kind == 1 ? g.grp_autoload != 0 : g.grp_usenet != 0;
    if (!take || g.grp_name.find('.') == std::string::npos) continue;
    text += g.grp_name + "\r\n";
    ++n;
  }
  if (!WriteFileAtomic(path, text)) {
    print("Cannot create an actual group list for Xover(%s) [code:%d]\r\n", path.c_str(), errno);
    return -1;
  }
  if (debug_header) print("Created the actual grouplist for Xover (%s) [%d] Group: %ld\r\n", path.c_str(), kind, n);
  return 0;
}

int StartDownload(SOCKET s, int slot) {
  briselflag = 0;
  flag_suck_active = 1;
  int r = AutoMain(s, slot);
  flag_suck_active = 0;
  CheckDiskSpace();
  return r;
}

int BatchHeaderRun(int slot, const std::string& groupset, int job) {
  if (flag_suck_active) {
    print("(%d) A header run is already active. Skipped.\r\n", slot);
    return 1;
  }
  if (slot <= 0 || slot >= kSlotCount) return 1;
  Slot& k = slots[static_cast<size_t>(slot)];
  const long saved_mode = auto_mode;
  const int saved_authflag = authflag, saved_newgroups = flag_newgroups;
  batServerName = k.asHostName;
  batServerPort = k.asHostPort;
  if (HostValid(k.as_servernumber)) {
    batServerName = host[static_cast<size_t>(k.as_servernumber)].name;
    batServerPort = host[static_cast<size_t>(k.as_servernumber)].port;
  }
  batGroup = groupset;
  briselflag = k.as_briselflag;
  if (groupset == "*grouplist") {
    auto_mode = kBatchGroupList;
    flag_newgroups = (k.as_downmode & DM_NEWGROUPS) ? 1 : 0;
  } else {
    auto_mode = job;
  }
  autodown_stillopen = 2;
  authflag = 0;
  flag_suck_active = 1;
  // The run has its own time-out; the engine's countdown waits.
  k.sTimerAct = 0;
  print("Xover: AutoMain started.\r\n");
  int r = AutoMain(static_cast<SOCKET>(k.sId), slot);
  print("Xover: AutoMain done.\r\n");
  // The merge lets the loop run; meanwhile no other run may rewrite the
  // list it reads.
  if (r == 0 && auto_mode == kBatchGroupList && !listgrpname.empty()) UpdateGroupList(listgrpname, 4);
  batch_status.clear();
  flag_suck_active = 0;
  autodown_stillopen = 0;
  auto_mode = saved_mode;
  authflag = saved_authflag;
  flag_newgroups = saved_newgroups;
  return r;
}

// ---------------------------------------------------------------------------
// Connections of the engine's own.

namespace {

// Waits with the loop running until `done` or the time-out; false on the
// time-out, a stop, or the program's end.
bool PumpFor(int seconds, const std::function<bool()>& done) {
  const int64_t give_up = LoopNowMs() + int64_t{1000} * seconds;
  while (!done()) {
    if (stop_sucking || LoopNowMs() > give_up) return false;
    if (!LoopPumpOne()) LoopPoll(static_cast<int>(std::min<int64_t>(give_up - LoopNowMs() + 1, 200)));
  }
  return true;
}

// Set while a server has further addresses to try: a failure at one of
// them is not yet the run's outcome.
bool g_more_addresses = false;

int OpenFail(const char* step, const std::string& server, int code, const std::string& why = "") {
  print("Fatal Error in Request-Open (%s): %s\r\n", step, ConnectFailureText(code).c_str());
  if (g_more_addresses) return 2;
  RunFailed("cannot connect to " + server + ": " + (why.empty() ? ConnectFailureText(code) : why));
  return 2;
}

// The addresses of a server name, of either family, in the order to try
// them; none when it cannot be found. An address needs no lookup.
std::vector<NetAddr> ResolveName(const std::string& server, int* err) {
  NetAddr literal;
  if (ParseAddr(server, &literal)) return {literal};
  batch_status = "Resolve servername (" + server + ")";
  g_resolve_state = 0;
  g_resolve_request = ResolveAsync(server, BatchResolved, 0);
  if (g_resolve_request == 0) {
    *err = kLookupFailed;
    return {};
  }
  PumpFor(auto_timeout > 0 ? static_cast<int>(auto_timeout) : 60, [] { return g_resolve_state != 0; });
  ResolveResult res;
  bool got = ResolveTake(g_resolve_request, res);
  g_resolve_request = 0;
  if (!got || !res.ok) {
    *err = got && res.error ? res.error : kLookupNotFound;
    print("Resolving hostname (%s) failed: %s!\r\n", server.c_str(), SocketErrorText(*err).c_str());
    return {};
  }
  return res.addrs;
}

bool IsMyself(const NetAddr& addr, int port) {
  if (port != MyNNTP) return false;
  if (AddrIsLoopback(addr)) return true;
  for (const NetAddr& a : LocalNetAddresses())
    if (a == addr) return true;
  return false;
}

// "name:port", "1.2.3.4:port" and "[v6]:port" name their port; a bare IPv6
// address has colons of its own and none.
void SplitPort(std::string* server, int* port) {
  NetAddr a;
  if (ParseAddr(*server, &a)) return;
  size_t colon = server->rfind(':');
  if (colon == std::string::npos) return;
  bool bracketed = (*server)[0] == '[' && colon > 0 && (*server)[colon - 1] == ']';
  if (!bracketed && server->find(':') != colon) return;
  *port = static_cast<int>(ParseLong(server->substr(colon + 1)));
  server->resize(colon);
}

}  // namespace

namespace {

// One connection attempt of RequestOpen to one address.
int ConnectTo(const NetAddr& addr, const std::string& server, int port, bool* tls_failed) {
  req_socket = ws_socket_for(addr);
  if (req_socket == INVALID_SOCKET) return OpenFail("Create Socket", server, ws_last_error());
  // From the listener's address only when it is one of the server's family.
  NetAddr local;
  if (ParseAddr(bind_nntp, &local) && !local.empty() && local != NetAddr::FromV4(0) &&
      local.is_v4() == addr.is_v4() && ws_bind(req_socket, local, 0) != 0)
    print("Could not connect from the local address %s: %s\r\n", bind_nntp.c_str(), SocketErrorText(ws_last_error()).c_str());
  if (ws_watch(req_socket, FD_CONNECT | FD_READ | FD_CLOSE, BatchSocketEvent) != 0) {
    int e = ws_last_error();
    ws_abort(req_socket);
    req_socket = INVALID_SOCKET;
    return OpenFail("Watch Socket", server, e);
  }
  g_connect_state = 0;
  g_connect_error = 0;
  if (ws_connect(req_socket, addr, static_cast<uint16_t>(port)) != 0 && ws_last_error() != EWOULDBLOCK) {
    int e = ws_last_error();
    print("Connect to server (%s) failed: %s\r\n", server.c_str(), SocketErrorText(e).c_str());
    ws_abort(req_socket);
    req_socket = INVALID_SOCKET;
    return OpenFail("Connect to Host", server, e);
  }
  // Request and reply in turn: a reply written in pieces must not wait for
  // a delayed acknowledgement of its first piece.
  ws_set_quickack(req_socket);
  // Implicit TLS: FD_CONNECT comes once the handshake is done.
  if (g_own_tls.mode == kTlsImplicit && ws_tls_connect_start(req_socket, g_own_tls.opt) != 0) {
    std::string why = Trim(HostTlsFailure(req_socket, g_own_tls.name, port, g_own_tls.ini));
    ws_abort(req_socket);
    req_socket = INVALID_SOCKET;
    *tls_failed = true;
    g_more_addresses = false;  // a TLS failure ends the try
    return OpenFail("Start TLS", server, EINVAL, why);
  }
  bool done = PumpFor(to200 > 0 ? to200 : 60, [] { return g_connect_state != 0; });
  if (!done && stop_sucking) {
    ws_abort(req_socket);
    req_socket = INVALID_SOCKET;
    print("Connection to (%s - %d) stopped by the user.\r\n", server.c_str(), port);
    RunFailed("stopped (downloads stop)");
    return 2;
  }
  if (!done || g_connect_state < 0) {
    int e = g_connect_state < 0 ? g_connect_error : ETIMEDOUT;
    std::string why;
    if (ws_tls_active(req_socket) && !ws_tls_error(req_socket).empty()) {
      why = Trim(HostTlsFailure(req_socket, g_own_tls.name, port, g_own_tls.ini));
      *tls_failed = true;
      g_more_addresses = false;
    }
    print("Connection failed (%s - %d) [errcode=%d]!\r\n", server.c_str(), port, e);
    ws_abort(req_socket);
    req_socket = INVALID_SOCKET;
    return OpenFail("Connect to Host", server, e, why);
  }
  return 0;
}

}  // namespace

int RequestOpen(const std::string& server_in, int port) {
  if (stop_sucking) {
    print("RequestOpen():  HALT!  already active !\r\n");
    RunFailed("downloads are stopped (downloads allow)");
    return 2;
  }
  std::string server = server_in;
  SplitPort(&server, &port);
  if (port == 0) {
    port = portNntp;
    print("RequestOpen: port was zero, using default (%d)\r\n", port);
  }
  std::string tls_name = g_tls_name.empty() ? server : g_tls_name;
  g_tls_name.clear();
  g_own_tls = OwnTls{};
  const AHOST2* tls_host = HostForServer(tls_name, port);
  if (const AHOST2* h = tls_host; h && h->tls != kTlsNone) {
    g_own_tls.mode = h->tls;
    HostTlsOptions(*h, to200, &g_own_tls.opt);
    g_own_tls.name = h->name;
    g_own_tls.port = port;
    g_own_tls.ini = h->ini;
  } else if (!tls_host && ServerSetForTls(tls_name)) {
    eprint("Server (%s:%d) has no TLS settings for this port but is set for TLS: it is not used in clear.\r\n",
           tls_name.c_str(), port);
    return OpenFail("Start TLS", server, EINVAL, "it is set for TLS, but not on this port: it is not used in clear");
  }
  int err = 0;
  std::vector<NetAddr> addrs = ResolveName(server, &err);
  if (addrs.empty()) return OpenFail("Resolving address", server, err);
  // The addresses in turn: one that refuses, cannot be reached or does not
  // answer in time gives way to the next. A TLS failure ends the try.
  int r = 2;
  for (size_t i = 0; i < addrs.size(); ++i) {
    bool tls_failed = false;
    g_more_addresses = i + 1 < addrs.size();
    r = ConnectTo(addrs[i], server, port, &tls_failed);
    g_more_addresses = false;
    if (r == 0 || tls_failed) return r;
    if (i + 1 < addrs.size())
      print("Connect to (%s) at [%s] failed: trying [%s].\r\n", server.c_str(), IpToIps(addrs[i]).c_str(),
            IpToIps(addrs[i + 1]).c_str());
  }
  return r;
}

namespace {

// The login of a run: the server's own (its settings file), or the
// "default" section's for the default server; none for any other, whose
// 480 then says what is missing.
void TakeLogin(const std::string& server, int port) {
  authflag = 0;
  authuser.clear();
  authpass.clear();
  // A server file without a login still names a user ("<nouser>"): its
  // auth switch says whether there is one.
  if (const AHOST2* h = HostForServer(server, port); h && h->auth && !h->user.empty()) {
    authflag = 1;
    authuser = h->user;
    authpass = h->pass;
  } else if (auto_auth && !auto_user.empty() && Lower(server) == Lower(auto_server)) {
    authflag = 1;
    authuser = auto_user;
    authpass = auto_pass;
  }
}

// A new run on a connection of the engine's own: nothing known yet.
void BeginRun(const std::string& server, int port) {
  g_last_failure.clear();
  g_login_refused = false;
  g_run_label = server + ":" + std::to_string(port > 0 ? port : portNntp);
}

// One job of the current mode over the connection RequestOpen made, with the
// login of the server; the connection is closed afterwards. 0 done, 2 the
// login was refused (or one is missing).
int RunOnOwnConnection(const std::string& groups, const std::string& name, const std::string& server, int port) {
  batGroup = groups;
  batServerName = name;
  batServerPort = port;
  TakeLogin(server, port);
  autodown_stillopen = 0;
  SOCKET s = req_socket;
  int r = StartDownload(s, 0);
  RequestClose(s);
  // A run stopped before its first reply has not begun: no success.
  if (g_last_failure.empty() && stop_sucking) g_last_failure = "stopped (downloads stop)";
  if (r != 0 && g_last_failure.empty()) g_last_failure = "the run failed; see the log";
  // A run that ended before its first reply (nothing to ask) reports now.
  FirstOutcome(g_last_failure.empty(), g_last_failure.empty() ? "done" : g_last_failure);
  return g_login_refused ? 2 : 0;
}

}  // namespace

int RequestClose(SOCKET s) {
  int r = 0;
  if (ws_shutdown(s, 2) != 0) {
    print("Error in shutdown: %s\r\n", SocketErrorText(ws_last_error()).c_str());
    r = 1;
  }
  if (ws_closesocket(s) != 0) {
    print("Error in closing socket\r\n");
    r = 1;
  }
  if (s == req_socket) req_socket = INVALID_SOCKET;
  return r;
}

int SuckFromHost(const std::string& server, int port, const std::string& name) {
  if (flag_suck_active) {
    print("A header run is already active. Not started.\r\n");
    FirstOutcome(false, "a download run is already active");
    return 1;
  }
  print("\r\nDownloadFromHost:(%s)[%s](%d)\r\n", server.c_str(), name.c_str(), port);
  std::string host_part = server;
  SplitPort(&host_part, &port);
  if (port == 0) port = portNntp;
  BeginRun(host_part, port);
  flag_suck_active = 1;  // nothing else starts a run while this one connects
  // Whatever name it is given by, this instance never fetches from itself.
  int err = 0;
  std::vector<NetAddr> addrs = ResolveName(host_part, &err);
  bool myself = false;
  for (const NetAddr& a : addrs) myself |= IsMyself(a, port);
  if (myself) {
    flag_suck_active = 0;
    print("!Trying to suck from MySelf (not allowed) !\r\n");
    RunFailed("that is this server itself");
    return -1;
  }
  batch_status = "Download: Connect Host (" + server + ":" + std::to_string(port) + ") (" + name + ")";
  suck_in_progress = 1;
  g_tls_name = host_part;  // the certificate is checked against the name, not the address
  // The name is looked up again there: one lookup here would pin the run to
  // the first of its addresses.
  int r = RequestOpen(addrs.size() == 1 ? IpToIps(addrs.front()) : host_part, port);
  flag_suck_active = 0;
  if (r != 0) {
    print("Cannot access that server (%s).\r\n", server.c_str());
    batch_status = "Download: Cant connect to (" + server + ":" + std::to_string(port) + ") (" + name + ")";
    suck_in_progress = 0;
    return 1;
  }
  const long saved_mode = auto_mode;
  auto_mode = xover_only ? kBatchHeadersOnly : kBatchHeadersThenBodies;
  int result = RunOnOwnConnection("*default", name.empty() ? server : name, host_part, port);
  auto_mode = saved_mode;
  if (stop_sucking == 1) print("Download terminated by users request!\r\n");
  print(g_last_failure.empty() ? "Download done.\r\n\r\n" : "Download ended.\r\n\r\n");
  batch_status.clear();
  suck_in_progress = 0;
  return result;
}

namespace {
// The name of the last server fetched from by address: its files keep their
// name (a peer announces its own), while another address gets files of its
// own, so that marks of two servers never mix.
std::string g_last_address, g_last_name;

std::string NameFor(const std::string& server) {
  if (g_last_address.empty() && Lower(server) == Lower(auto_server)) return auto_server;
  if (Lower(server) == Lower(g_last_address) && !g_last_name.empty()) return g_last_name;
  return server;
}

int SuckRemembered(const std::string& server, int port) {
  int r = SuckFromHost(server, port, NameFor(server));
  if (r == 0) {
    g_last_address = server;
    g_last_name = batServerName;
  }
  return r;
}
}  // namespace

int SuckNowFrom(const std::string& server, int port, bool headers_only) {
  const long saved = xover_only;
  if (headers_only) xover_only = 1;
  int r = SuckRemembered(server, port);
  xover_only = saved;
  return r;
}

int SuckGetFile(const std::string& server, int port) {
  if (flag_suck_active) {
    print("A header run is already active. Not started.\r\n");
    FirstOutcome(false, "a download run is already active");
    return 1;
  }
  print("\r\nGetFile from:(%s)(%d)\r\n", server.c_str(), port);
  if (port == 0) port = portNntp;
  BeginRun(server, port);
  if (NetAddr a; ParseAddr(server, &a) && IsMyself(a, port)) {
    print("!Trying to suck from MySelf (not allowed) !\r\n");
    RunFailed("that is this server itself");
    return -1;
  }
  suck_in_progress = 1;
  flag_suck_active = 1;
  int r = RequestOpen(server, port);
  flag_suck_active = 0;
  if (r != 0) {
    print("Cannot access that server (%s).\r\n", server.c_str());
    suck_in_progress = 0;
    return 1;
  }
  const long saved_mode = auto_mode;
  auto_mode = kBatchGetFile;
  int result = RunOnOwnConnection("", server, server, port);
  auto_mode = saved_mode;
  batch_status.clear();
  suck_in_progress = 0;
  return result;
}

int SuckAllAgain(const std::string& server, int port) {
  suck_all = 1;
  int r = SuckRemembered(server, port);
  suck_all = 0;
  return r;
}

int RunSpecialJob(const std::string& server, int port, const std::string& group) {
  if (flag_suck_active) return 1;
  std::string name = server;
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    port = static_cast<int>(ParseLong(name.substr(colon + 1)));
    name.resize(colon);
  }
  BeginRun(name, port);
  if (RequestOpen(server, port) != 0) return 1;
  RunOnOwnConnection(group, server, name, port > 0 ? port : portNntp);
  return 0;
}

void BatchOnFirstOutcome(std::function<void(bool ok, const std::string& text)> hook) { g_first_hook = std::move(hook); }
const std::string& BatchLastFailure() { return g_last_failure; }
