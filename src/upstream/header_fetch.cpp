// The header fetch methods on engine connections: the list method (LIST,
// then GROUP and XOVER of every group the peer offers), the group method
// (GROUP and XOVER, or XHDR Message-ID for filler hosts, over the host's
// group set) and the range method (XOVER of the ranges the XHDR analysis
// left). Each step sends one command and returns; the reply comes back
// through XoverReply or, after a transfer, through the engine's TransferDone.
//
// Names that reach a file name are checked first: host names pass through
// HostFileName, and a group names a path only when it is a group of the
// local list (whatever the server announced or a file said).
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/groups.h"
#include "upstream/header_fetch.h"
#include "upstream/hosts.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

// The high-water file holds article numbers through HighGet/HighSet.
static_assert(sizeof(long) >= sizeof(int64_t), "article numbers are 64-bit");

namespace {

constexpr int kHeaderWait = 300;  // seconds a header step or wait may last
constexpr size_t kListLine = 1000;

// What a group method run keeps between its steps.
struct GroupRun {
  std::vector<std::string> groups;
  size_t next = 0;
  int64_t old_low = 0, old_high = 0;  // the high-water file's marks of the group
  bool xov_made = false;              // the group's XOVER left an overview file
  // The local groups by name, for a list run: a peer's list is read line by
  // line against the whole group list.
  std::unordered_map<std::string, int> local;
};
std::array<GroupRun, kSlotCount> runs;

Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }
SOCKET Sock(int slot) { return static_cast<SOCKET>(S(slot).sId); }
long long LL(int64_t v) { return static_cast<long long>(v); }

AHOST2* HostOf(const Slot& k) {
  int h = k.as_servernumber;
  return HostValid(h) && HostInUse(h) ? &host[static_cast<size_t>(h)] : nullptr;
}

// The host's name as the analyses find it again ("Server: " lines); the
// connection's address when the slot has no host record.
std::string HostName(const Slot& k) {
  if (const AHOST2* h = HostOf(k); h && !h->name.empty()) return h->name;
  return k.asHostName;
}

int HostPort(const Slot& k) {
  const AHOST2* h = HostOf(k);
  return h && !h->name.empty() ? h->port : k.asHostPort;
}

// The name of the slot's server in its work files: name and port, so that
// two servers at one address never share one.
std::string FileName(const Slot& k) { return HostFileName(HostName(k), HostPort(k)); }

const char* Label(const Slot& k) { return k.asHostName.empty() ? "?" : k.asHostName.c_str(); }

std::string Cut(const std::string& reply) { return CutCr(reply); }

// Why a group was not selected, for the log.
void GroupRefused(int slot, const Slot& k, long code, const std::string& reply) {
  if (code == 411)
    print("(%d) [%s] Group not found (%s). Skipped.\r\n", slot, Label(k), k.as_newsgroup.c_str());
  else if (code == 480)
    print("(%d) [%s] 480 permission denied to access the group (%s). Skipped.\r\n", slot, Label(k),
          k.as_newsgroup.c_str());
  else
    print("(%d) [%s] Group select error (%s) Answer:(%s)\r\n", slot, Label(k), k.as_newsgroup.c_str(),
          Cut(reply).c_str());
}


// A non-negative decimal article number or count, the whole word, in range.
bool ParseNumber(std::string_view word, int64_t* out) {
  if (word.empty() || word.size() > 20) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  std::string w(word);
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(w.c_str(), &end, 10);
  if (errno == ERANGE || end != w.c_str() + w.size()) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

int64_t MarkOf(int h, const char* section, const std::string& group) {
  long v = HighGet(h, section, group);
  return v < 0 ? 0 : static_cast<int64_t>(v);
}

int Send(int slot, const std::string& text) { return asOut(slot, Sock(slot), text); }

// A step that waits for its reply.
void Await(int slot, UpstreamState state) {
  S(slot).asMode = state;
  S(slot).sTimerAct = kHeaderWait;
}

// The work of the connection ends: event 8 of the engine.
void Stop(int slot) {
  if (AHOST2* h = HostOf(S(slot))) h->hdmode = HeaderStep::kNone;
  UpstreamEvent(slot, Sock(slot), EV_STOP);
}

// The reply's lines go into asFile until the terminating ".".
void BeginTransfer(int slot, int fullmode) {
  Slot& k = S(slot);
  k.asMode = kUpBulkTransfer;
  k.as_fullmode = fullmode;
  k.sBuffer.clear();
  k.as_midline = false;
  k.sTimerAct = to_receive_article > 0 ? to_receive_article : kHeaderWait;
}

// Opens the transfer file of the slot and, with a group, writes the
// "Server: " and "Newsgroup: " lines; false when it cannot be created (the
// reason is in errno).
bool OpenTransferFile(int slot, const std::string& path, const std::string* group) {
  Slot& k = S(slot);
  k.asFile = copen(path.c_str(), "wb");
  if (!k.asFile) return false;
  setvbuf(k.asFile, nullptr, _IOFBF, 64 * 1024);
  k.as_filename = path;
  if (group) {
    std::string head = "Server: " + ServerLineName(HostName(k), HostPort(k)) + "\r\nNewsgroup: " + *group + "\r\n";
    fwrite(head.data(), 1, head.size(), k.asFile);
  }
  return true;
}

// Closes the slot's transfer file; an unfinished one (still open) is
// deleted when drop is set.
void CloseTransferFile(Slot& k, bool drop) {
  if (k.asFile) {
    cclose(k.asFile);
    k.asFile = nullptr;
    if (drop && !k.as_filename.empty()) RemoveFile(k.as_filename);
  }
  k.as_filename.clear();
}

void CloseListFile(Slot& k) {
  if (k.sFile) {
    cclose(k.sFile);
    k.sFile = nullptr;
  }
}

// Idle on the connection without leaving it: the next job may use it.
void Idle(int slot, const char* text, int seconds) {
  Slot& k = S(slot);
  k.sAction = ACT_ORDER;
  k.asMode = kUpIdle;
  if (seconds > 0) k.sTimerAct = seconds;
  Status(slot, text, "");
}

void Wait(int slot, UpstreamState state, const char* text) {
  Slot& k = S(slot);
  k.asMode = state;
  k.sTimerAct = kHeaderWait;
  Status(slot, text, "");
}

void DecRange(AHOST2* h) {
  if (h && h->ctr_range > 0) --h->ctr_range;
}

std::string GroupListPath(const Slot& k) { return PathJoin(tempdir, FileName(k) + ".grp.dat"); }

// A new overview file for the slot's group, opened as asFile; false after
// the failure was logged.
bool OpenXoverFile(int slot, const char* who) {
  Slot& k = S(slot);
  std::string tmp = NewXoverTmpName(HostName(k), k.as_newsgroup);
  if (tmp.empty()) return false;
  if (!OpenTransferFile(slot, tmp, &k.as_newsgroup)) {
    int err = errno;
    print("%s(%d - %s): Cannot create temporary file (%s) [code:%d]\r\n", who, slot, Label(k), tmp.c_str(), err);
    return false;
  }
  return true;
}

// ---- list method -----------------------------------------------------------

// One line of a LIST reply: name, high, low; false when the numbers are
// missing.
bool ParseListLine(const std::string& line, std::string* name, int64_t* high, int64_t* low) {
  std::vector<std::string_view> w = SplitWords(line);
  if (w.size() < 3) return false;
  if (!ParseNumber(w[1], high) || !ParseNumber(w[2], low)) return false;
  *name = std::string(w[0]);
  return true;
}

bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kListLine + 1) line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

void EndOfList(int slot) {
  Slot& k = S(slot);
  CloseListFile(k);
  std::string path = GroupListPath(k);
  if (FileExists(path) && !RemoveFile(path))
    print("(%d) NextOver: Cannot delete done temporaray grplist file (%s) [code:%d]\r\n", slot, path.c_str(), errno);
  print("NextXover(%d): Switching to idle.\r\n", slot);
  k.asMode = kUpIdle;
  AHOST2* h = HostOf(k);
  if (h && k.as_briselflag && h->ctr_xover > 0) {
    h->hdmode = HeaderStep::kMessages;
    print("(%d) [%s] All xovers done. Switching to MWAIT.\r\n", slot, Label(k));
    Wait(slot, kUpWaitMessages, "MWAIT");
    return;
  }
  if (h && k.as_briselflag && h->ctr_msg > 0) {
    h->hdmode = HeaderStep::kNone;
    print("(%d) [%s] All xovers done. Msgs to fetch. Switching to Idle.\r\n", slot, Label(k));
    Idle(slot, "Xover done: idle", 0);
    return;
  }
  if (h) h->hdmode = HeaderStep::kNone;
  AsIdle(slot, "asXover done.");
}

// ---- group method ----------------------------------------------------------

// The groups of a group file, one name per line up to a blank; empty lines
// and lines beginning with ';' or a blank do not name one.
bool ReadGroupFile(const std::string& path, std::vector<std::string>* out) {
  std::string text;
  if (!ReadWholeFile(path, text)) return false;
  for (std::string_view line : SplitLines(text)) {
    if (line.empty() || line[0] == ';' || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    size_t end = line.find_first_of(" \t");
    out->emplace_back(line.substr(0, end));
  }
  return true;
}

// The group set of a header run: the act groups file of the job, the
// host's own selection, or every group fetched from upstream servers
// (every group shared with peers on a peer connection).
std::string GroupSet(const Slot& k) {
  const AHOST2* h = HostOf(k);
  std::string set = "*";
  if (k.as_downmode & DM_ACT_GROUPS)
    set += PathJoin(tempdir, "act-" + FileName(k) + ".grp.dat");
  else if (h && h->owngroups && h->ini)
    set += PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(h->ini) + ".gtx");
  else
    set += k.as_briselflag ? "default" : "usenet";
  return set;
}

void EndOfGroups(int slot) {
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  print("(%d) XoverHDR: All groups checked. Idle now.\r\n", slot);
  runs[static_cast<size_t>(slot)] = GroupRun{};
  if (!h) {
    Idle(slot, "XoverHDR: idle", 5);
    return;
  }
  if (k.asModeHdr == kHeadersByXhdr) {
    // XHDR files are analysed into ranges while the connection waits; the
    // analysis ends the wait with the range job.
    if (h->ctr_xhdr > 0 || h->ctr_xover > 0) {
      h->hdmode = HeaderStep::kRanges;
      Wait(slot, kUpWaitRanges, "RWAIT");
    } else if (h->ctr_msg > 0) {
      h->hdmode = HeaderStep::kMessages;
      Wait(slot, kUpWaitMessages, "MWAIT");
    } else {
      h->hdmode = HeaderStep::kNone;
      print("All HDRs fetched. Nothig todo. Disconnect now.\r\n");
      Idle(slot, "XoverHDR: done", 5);
    }
    return;
  }
  if (h->ctr_xover > 0) {
    h->hdmode = HeaderStep::kMessages;
    print("(%d) [%s] -> Goto MWAIT - XOVER for analysis waiting.\r\n", slot, Label(k));
    Wait(slot, kUpWaitMessages, "MWAIT");
  } else {
    h->hdmode = HeaderStep::kNone;
    print("(%d) [%s] -> Goto IDLE - all XOVER are done.\r\n", slot, Label(k));
    Idle(slot, "XoverHDR: done", 5);
  }
}

// Appends the reply lines of an XHDR file (after its "Server: " and
// "Newsgroup: " lines) to another of the same host and group.
bool AppendXhdrLines(const std::string& from, const std::string& to) {
  CFile in(from, "rb");
  if (!in) return false;
  for (int lines = 0, c; lines < 2 && (c = fgetc(in.get())) != EOF;)
    if (c == '\n') ++lines;
  CFile out(to, "ab");
  if (!out) return false;
  std::vector<char> buf(64 * 1024);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0)
    if (fwrite(buf.data(), 1, n, out.get()) != n) return false;
  return out.reset() == 0;
}

// The XHDR reply of the slot's group is complete: it becomes ".xhdr.dat".
void XhdrDone(int slot) {
  Slot& k = S(slot);
  std::string tmp = k.as_filename;
  k.as_filename.clear();
  if (tmp.size() < 3) return;
  std::string dat = tmp.substr(0, tmp.size() - 3) + "dat";
  AHOST2* h = HostOf(k);
  if (FileExists(dat)) {
    // The list of an earlier run is still to be analysed, and the marks
    // have moved past it: the new lines join it. It is counted once for
    // the analysis; the host's own count began afresh with this run.
    if (!AppendXhdrLines(tmp, dat)) {
      print("(%d) NextXoverHDR: Could not rename the xhdr.tmp file (%s) --> (%s) [code: %d]\r\n", slot, tmp.c_str(),
            dat.c_str(), errno);
      RemoveFile(tmp);
      return;
    }
    RemoveFile(tmp);
    if (h) ++h->ctr_xhdr;
  } else if (!MoveNoReplace(tmp, dat)) {
    print("(%d) NextXoverHDR: Could not rename the xhdr.tmp file (%s) --> (%s) [code: %d]\r\n", slot, tmp.c_str(),
          dat.c_str(), errno);
    RemoveFile(tmp);
    return;
  } else {
    ++timer_xhdr;
    if (h) ++h->ctr_xhdr;
  }
  print("Update the hosts (%d) watermarks to:  [%lld -> %lld]\r\n", k.as_servernumber, LL(k.as_min_age),
        LL(k.as_max_age));
  if (HighSet(k.as_servernumber, k.as_newsgroup, static_cast<long>(k.as_max_age), static_cast<long>(k.as_min_age)) != 0)
    print("(%d) [%s] Cannot write the high-water file (%s)\r\n", slot, Label(k),
          HighFilePath(k.as_servernumber).c_str());
}

void GroupReply(int slot, const std::string& reply) {
  Slot& k = S(slot);
  long code = ReplyCode(reply);
  if (code != 211) {
    GroupRefused(slot, k, code, reply);
    NextXoverHDR(slot, GroupEnd::kFailed);
    return;
  }
  std::vector<std::string_view> w = SplitWords(reply);
  int64_t count = 0, low = 0, high = 0;
  if (w.size() < 4 || !ParseNumber(w[1], &count) || !ParseNumber(w[2], &low) || !ParseNumber(w[3], &high)) {
    print("GroupHeader(%d): Cannot evaluate low/high watermarks. Line was:\r\n", slot);
    print("%s\r\n", Cut(reply).c_str());
    Stop(slot);
    return;
  }
  if (count == 0) {
    print("Empty group  - anz is zero. skip.\r\n");
    NextXoverHDR(slot, GroupEnd::kFailed);
    return;
  }
  GroupRun& run = runs[static_cast<size_t>(slot)];
  int64_t first = 0, last = 0;
  if (CalcRange(slot, run.old_low, run.old_high, low, high, &first, &last) != 0) {
    print("(%d) No new headers (%s). Nothing todo. skip.\r\n", slot, k.as_newsgroup.c_str());
    NextXoverHDR(slot, GroupEnd::kFailed);
    return;
  }
  k.as_min_age = low;
  k.as_max_age = last;
  k.as_min_hd = first;
  k.as_max_hd = last;
  k.as_store_min_hd = low;
  k.as_store_max_hd = last;
  char cmd[96];
  if (k.asModeHdr == kHeadersByXover) {
    snprintf(cmd, sizeof cmd, "xover %lld-%lld\r\n", LL(first), LL(last));
    Await(slot, kUpXoverSent);
  } else {
    snprintf(cmd, sizeof cmd, "xhdr Message-ID %lld-%lld\r\n", LL(first), LL(last));
    Await(slot, kUpXhdrSent);
  }
  Status(slot, "Xover:", k.as_newsgroup);
  if (Send(slot, cmd) != 0) {
    print("(%d) NextXoverHDR: Could not send request. Aborted.\r\n", slot);
    Stop(slot);
  }
}

// ---- range method ----------------------------------------------------------

std::string RangeMask(const Slot& k) { return FileName(k) + "--*.xhdr.dat.range"; }

bool MoreRangeFiles(const Slot& k) { return !ListDir(tempdir, RangeMask(k)).empty(); }

// Ends the range job on the connection: what waits decides how.
void EndOfRanges(int slot) {
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  k.sGroup.clear();
  if (h && h->ctr_xover > 0) {
    h->hdmode = HeaderStep::kMessages;
    Wait(slot, kUpWaitMessages, "MWAIT");
    if (h->ctr_msg > 0) {
      h->body = 1;
      print("[%s] All ranges done. Start fetching messages now..... \r\n", Label(k));
    }
    return;
  }
  if (h) h->hdmode = HeaderStep::kNone;
  print("(%d) [%s] All ranges done. Switching to IDLE.\r\n", slot, Label(k));
  Idle(slot, "Range: idle", 10);
}

// The range file in hand is finished with (done or dropped); the job goes
// on with the next one, waits for the XHDR analysis still to come, or ends.
void AfterRangeFile(int slot) {
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  if (MoreRangeFiles(k)) {
    // An analysis still to come queues the next range job and ends the
    // wait; without one nobody would, and the files would lie until the
    // wait's time-out: the job goes on with them now.
    if (h && h->ctr_xhdr > 0) {
      print("(%d) [%s] Switching to XWAIT\r\n", slot, Label(k));
      k.sGroup.clear();
      Wait(slot, kUpWaitXhdr, "XWAIT");
      return;
    }
    if (StartRangeFetch(slot) == 0) return;
    if (S(slot).sUse != kSlotInUse) return;
  }
  EndOfRanges(slot);
}

// Drops the range file in hand (its group is gone or unusable).
void DropRangeFile(int slot) {
  Slot& k = S(slot);
  CloseListFile(k);
  if (!k.sGroup.empty() && !RemoveFile(k.sGroup))
    print("(%d) Could not remove the Range file (%s) [code:%d]\r\n", slot, k.sGroup.c_str(), errno);
  k.sGroup.clear();
  DecRange(HostOf(k));
}

void RangeGroupReply(int slot, const std::string& reply) {
  Slot& k = S(slot);
  long code = ReplyCode(reply);
  if (code == 211) {
    k.as_selected = k.as_newsgroup;
    NextRangeFetch(slot);
    return;
  }
  print("(%d) [%s] RangeFetch: Cannot select group (%s) Answer:(%s)\r\n", slot, Label(k), k.as_newsgroup.c_str(),
        Cut(reply).c_str());
  CloseTransferFile(k, true);
  if (code == 411) {
    // The group is gone upstream: its ranges can never be fetched.
    DropRangeFile(slot);
    AfterRangeFile(slot);
    return;
  }
  // Refused for now: the file stays for a later range job.
  CloseListFile(k);
  k.sGroup.clear();
  if (AHOST2* h = HostOf(k)) h->hdmode = HeaderStep::kNone;
  Idle(slot, "Range: idle", 10);
}

// One range line: "a-b" or "a", positive and in order.
bool ParseRange(const std::string& line, int64_t* first, int64_t* last) {
  std::string t = Trim(line);
  size_t dash = t.find('-');
  std::string_view a = std::string_view(t).substr(0, dash);
  if (!ParseNumber(a, first)) return false;
  *last = *first;
  if (dash != std::string::npos && !ParseNumber(std::string_view(t).substr(dash + 1), last)) return false;
  return *first >= 1 && *last >= *first;
}

}  // namespace

// ---- list method -----------------------------------------------------------

int StartXoverList(int slot) {
  Await(slot, kUpListSent);
  Status(slot, "List:", "");
  if (Send(slot, "list\r\n") != 0) {
    print("StartXoverList(): Could not send request. Aborted.\r\n");
    if (AHOST2* h = HostOf(S(slot))) h->hdmode = HeaderStep::kNone;
    return -1;
  }
  return 0;
}

int StartXover(int slot) {
  Slot& k = S(slot);
  CloseListFile(k);
  std::string path = GroupListPath(k);
  GroupRun& run = runs[static_cast<size_t>(slot)];
  run = GroupRun{};
  for (long n = 1; n <= group_anz && static_cast<size_t>(n) < grp_tab.size(); ++n)
    run.local.emplace(grp_tab[static_cast<size_t>(n)].grp_name, static_cast<int>(n));
  k.sFile = copen(path.c_str(), "rb");
  if (!k.sFile) {
    print("DownloadGrouplist(%d - %s): Cannot open temporary grouplist (%s) [code:%d]\r\n", slot, Label(k),
          path.c_str(), errno);
    Stop(slot);
    return -1;
  }
  return NextXover(slot);
}

int NextXover(int slot) {
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  const int hn = k.as_servernumber;
  std::string line, name;
  while (k.sFile && ReadLine(k.sFile, &line)) {
    if (line.empty()) continue;
    int64_t high = 0, low = 0;
    if (!ParseListLine(line, &name, &high, &low)) {
      print("XoverNext(%d): Unexpected line in delivered (and skipped):\r\n", slot);
      print("%s\r\n", line.substr(0, 256).c_str());
      continue;
    }
    auto known = runs[static_cast<size_t>(slot)].local.find(name);
    int n = known == runs[static_cast<size_t>(slot)].local.end() ? 0 : known->second;
    // Group numbers move when a group is deleted during the run.
    if (n > 0 && (n > group_anz || grp_tab[static_cast<size_t>(n)].grp_name != name)) n = GetGroupNumber(name);
    if (n <= 0) {
      if (aDsp) print("NextXover(%d): Skip group (not subscribed here): %s\r\n", slot, name.c_str());
      continue;
    }
    const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    if (h && h->owngroups) {
      bool chosen = hn >= 1 && static_cast<size_t>(hn) < host_grp.size() && n < kHostGroupFlags &&
                    host_grp[static_cast<size_t>(hn)][static_cast<size_t>(n)];
      if (!chosen) {
        if (aDsp) print("NextXover(%d): Skip group (not HostGrp download): %s\r\n", slot, name.c_str());
        continue;
      }
    } else if (k.as_briselflag && !g.grp_autoload) {
      if (aDsp) print("NextXover(%d): Skip group (not Brisel download): %s\r\n", slot, name.c_str());
      continue;
    }
    if (high < low) continue;
    int64_t first = 0, last = 0;
    k.as_newsgroup = name;
    if (CalcRange(slot, MarkOf(hn, "Low", name), MarkOf(hn, "High", name), low, high, &first, &last) != 0) continue;
    k.as_min_age = first;
    k.as_max_age = last;
    k.as_store_min_hd = low;
    k.as_store_max_hd = last;
    print("NextXover(%d)[%s]: Fetching [%lld->%lld] (%lld new)\r\n", slot, name.c_str(), LL(first), LL(last),
          LL(last - first + 1));
    Await(slot, kUpGroupForList);
    Status(slot, "Xover:", name);
    if (Send(slot, "group " + name + "\r\n") != 0) {
      print("StartXover(): Could not send request. Aborted.\r\n");
      return -1;
    }
    return 0;
  }
  runs[static_cast<size_t>(slot)] = GroupRun{};
  EndOfList(slot);
  return 1;
}

int NextXoverDone(int slot, int analyse) {
  Slot& k = S(slot);
  GroupRun& run = runs[static_cast<size_t>(slot)];
  run.xov_made = false;
  if (HighSet(k.as_servernumber, k.as_newsgroup, static_cast<long>(k.as_store_max_hd),
              static_cast<long>(k.as_store_min_hd)) != 0)
    print("(%d) [%s] Cannot write the high-water file (%s)\r\n", slot, Label(k),
          HighFilePath(k.as_servernumber).c_str());
  std::string tmp = k.as_filename;
  CloseTransferFile(k, false);
  if (tmp.empty()) return 1;
  if (int err = XoverTmpDone(tmp); err != 0) {
    print("(%d) NextXoverDone: Cannot rename xov.tmp to xov (%s) -> (%s) [code:%d]\r\n", slot, tmp.c_str(),
          tmp.substr(0, tmp.size() - 4).c_str(), err);
    RemoveFile(tmp);
    return 1;
  }
  run.xov_made = true;
  if (analyse && CountXoverFile(k.as_newsgroup, k.as_servernumber) != 0)
    print("(%d) NextXoverDone(): cannot get number for group (%s)\r\n", slot, k.as_newsgroup.c_str());
  return 0;
}

// ---- group method ----------------------------------------------------------

int StartXoverHDR(int slot) {
  Slot& k = S(slot);
  GroupRun& run = runs[static_cast<size_t>(slot)];
  run = GroupRun{};
  const std::string set = GroupSet(k);
  if (set == "*default" || set == "*usenet") {
    const bool usenet = set == "*usenet";
    for (long n = 1; n <= group_anz && static_cast<size_t>(n) < grp_tab.size(); ++n) {
      const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
      if (usenet ? g.grp_usenet : g.grp_autoload) run.groups.push_back(g.grp_name);
    }
  } else if (!ReadGroupFile(set.substr(1), &run.groups)) {
    print("StartXoverHDR(%d)[%s]: Cannot find host-specific grouplist (%s)[code:%d]\r\n", slot, Label(k),
          set.c_str() + 1, errno);
    if (AHOST2* h = HostOf(k)) h->hdmode = HeaderStep::kNone;
    return -1;
  }
  // A failed send leaves the slot to its close or time-out, which end the
  // header mode; the run has begun either way.
  NextXoverHDR(slot, GroupEnd::kNone);
  return 0;
}

int NextXoverHDR(int slot, GroupEnd before) {
  Slot& k = S(slot);
  GroupRun& run = runs[static_cast<size_t>(slot)];
  if (before == GroupEnd::kXhdrDone) {
    XhdrDone(slot);
  } else if (before == GroupEnd::kFailed) {
    CloseTransferFile(k, true);
  } else if (before == GroupEnd::kXoverDone) {
    if (run.xov_made && CountXoverFile(k.as_newsgroup, k.as_servernumber) != 0)
      print("(%d) NextXoverDone(): cannot get number for group (%s)\r\n", slot, k.as_newsgroup.c_str());
    run.xov_made = false;
  }
  const int hn = k.as_servernumber;
  while (run.next < run.groups.size()) {
    const std::string name = run.groups[run.next++];
    if (GetGroupNumber(name) <= 0) {
      print("NextXoverHDR(%d): Skip group (not subscribed here): %s\r\n", slot, name.substr(0, 256).c_str());
      continue;
    }
    k.as_newsgroup = name;
    run.old_low = MarkOf(hn, "Low", name);
    run.old_high = MarkOf(hn, "High", name);
    Await(slot, kUpGroupForXhdr);
    Status(slot, "Group:", name);
    if (Send(slot, "group " + name + "\r\n") != 0) {
      print("(%d) NextXoverHDR: Could not send request. Aborted.\r\n", slot);
      return -1;
    }
    return 0;
  }
  EndOfGroups(slot);
  return 1;
}

// ---- range method ----------------------------------------------------------

int StartRangeFetch(int slot) {
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  CloseListFile(k);
  CloseTransferFile(k, true);
  k.sGroup.clear();
  for (;;) {
    std::vector<std::string> files = ListDir(tempdir, RangeMask(k));
    if (files.empty()) {
      print("StarRangeFetch(%s). No more Range files found. Terminated.\r\n", Label(k));
      if (h) h->hdmode = HeaderStep::kNone;
      return 1;
    }
    const std::string path = PathJoin(tempdir, files.front());
    k.sFile = copen(path.c_str(), "rb");
    if (!k.sFile) {
      print("(%d) Cannot open the Range file (%s) [code:%d]\r\n", slot, path.c_str(), errno);
      RemoveFile(path);
      DecRange(h);
      continue;
    }
    k.sGroup = path;
    std::string server, group;
    if (!ReadLine(k.sFile, &server) || !ReadLine(k.sFile, &group)) {
      print("StartRangeFetch(%d): File corrupt (%s)\r\n", slot, path.c_str());
      DropRangeFile(slot);
      continue;
    }
    if (!StartsNoCase(group, "Newsgroup: ")) {
      print("StartXoverFetch(%d): Wrong 2nd line - not 'Newsgroup: ' (%s)\r\n", slot, path.c_str());
      DropRangeFile(slot);
      continue;
    }
    group = Trim(group.substr(11));
    if (GetGroupNumber(group) <= 0) {
      print("RangeFetch(%d): Illegal groupname (%s) discarded\r\n", slot, group.substr(0, 256).c_str());
      DropRangeFile(slot);
      continue;
    }
    k.as_newsgroup = group;
    if (!OpenXoverFile(slot, "StartXoverFetch")) {
      Stop(slot);
      return 0;
    }
    Await(slot, kUpGroupForRange);
    Status(slot, "Range:", group);
    if (Send(slot, "group " + group + "\r\n") != 0) {
      print("(%d) StartRangeFetch: Could not send request. Aborted.\r\n", slot);
      Stop(slot);
    }
    return 0;
  }
}

int NextRangeFetch(int slot) {
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  std::string line;
  while (k.sFile && ReadLine(k.sFile, &line)) {
    if (Trim(line).empty()) continue;
    int64_t first = 0, last = 0;
    if (!ParseRange(line, &first, &last)) {
      print("(%d) RangeFetch: Illegal range skipped (%s)\r\n", slot, line.substr(0, 256).c_str());
      continue;
    }
    char cmd[96];
    if (first == last)
      snprintf(cmd, sizeof cmd, "xover %lld\r\n", LL(first));
    else
      snprintf(cmd, sizeof cmd, "xover %lld-%lld\r\n", LL(first), LL(last));
    Await(slot, kUpRangeXoverSent);
    if (Send(slot, cmd) != 0) {
      print("(%d) RangeFetch: Could not send request. Aborted.\r\n", slot);
      Stop(slot);
      return -1;
    }
    return 0;
  }
  // The range file is done.
  DecRange(h);
  print("(%d) [%s] Still %d ranges to check.\r\n", slot, Label(k), h ? h->ctr_range : 0);
  k.asMode = kUpIdle;
  CloseListFile(k);
  if (!k.sGroup.empty() && !RemoveFile(k.sGroup))
    print("(%d) Could not remove the Range file (%s) [code:%d]\r\n", slot, k.sGroup.c_str(), errno);
  k.sGroup.clear();
  std::string tmp = k.as_filename;
  CloseTransferFile(k, false);
  if (!tmp.empty()) {
    if (int err = XoverTmpDone(tmp); err != 0) {
      print("RangeFetch(%d): Could not rename tmp file (%s) --> (%s) [code:%d]\r\n", slot, tmp.c_str(),
            tmp.substr(0, tmp.size() - 4).c_str(), err);
      RemoveFile(tmp);
    } else if (CountXoverFile(k.as_newsgroup, k.as_servernumber) != 0) {
      print("RangeFetch(%d): Illegal groupname (%s) discarded\r\n", slot, k.as_newsgroup.c_str());
    }
  }
  AfterRangeFile(slot);
  return 1;
}

// ---- replies ---------------------------------------------------------------

void XoverReply(int slot, const std::string& reply) {
  Slot& k = S(slot);
  const long code = ReplyCode(reply);
  switch (k.asMode) {
    case kUpListSent: {
      if (code != 215 && code != 231) {
        print("(%d) [%s] Grouplist fetch error: \r\n", slot, Label(k));
        print("Download: Cant fetch grouplist. (215/231 missing) Answer:(%s)!\r\n", Cut(reply).c_str());
        Stop(slot);
        return;
      }
      // The list holds the reply lines only.
      const std::string path = GroupListPath(k);
      if (!OpenTransferFile(slot, path, nullptr)) {
        print("DownloadGrouplist(%d - %s): Cannot create temporary grouplist (%s) [code:%d]\r\n", slot, Label(k),
              path.c_str(), errno);
        Stop(slot);
        return;
      }
      BeginTransfer(slot, kUpListSent);
      return;
    }
    case kUpGroupForList:
      if (code == 211) {
        k.as_selected = k.as_newsgroup;
        char cmd[96];
        snprintf(cmd, sizeof cmd, "xover %lld-%lld\r\n", LL(k.as_min_age), LL(k.as_max_age));
        Await(slot, kUpXoverSent);
        if (Send(slot, cmd) != 0) {
          print("StartXover(): Could not send request. Aborted.\r\n");
          Stop(slot);
        }
        return;
      }
      GroupRefused(slot, k, code, reply);
      NextXover(slot);
      return;
    case kUpXoverSent:
      if (code != 224) {
        print("Download: Cant fetch xovert. (224 missing) Answer:(%s)!\r\n", Cut(reply).c_str());
        if (k.asModeHdr == kHeadersByXover)
          NextXoverHDR(slot, GroupEnd::kFailed);
        else
          NextXover(slot);
        return;
      }
      if (!OpenXoverFile(slot, "AsXover")) {
        Stop(slot);
        return;
      }
      BeginTransfer(slot, kUpXoverSent);
      return;
    case kUpGroupForXhdr:
      GroupReply(slot, reply);
      return;
    case kUpXhdrSent: {
      if (code != 221) {
        print("(%d) Download: Cant fetch xhdr from (%s). (221 missing) Answer:(%s)!\r\n", slot, Label(k),
              Cut(reply).c_str());
        NextXoverHDR(slot, GroupEnd::kFailed);
        return;
      }
      const std::string tmp =
          PathJoin(tempdir, FileName(k) + "--" + k.as_newsgroup + ".xhdr.tmp");
      if (!OpenTransferFile(slot, tmp, &k.as_newsgroup)) {
        print("AsXhdr(%d - %s): Cannot create temporary file (%s) [code:%d]\r\n", slot, Label(k), tmp.c_str(), errno);
        Stop(slot);
        return;
      }
      BeginTransfer(slot, kUpXhdrSent);
      return;
    }
    case kUpGroupForRange:
      RangeGroupReply(slot, reply);
      return;
    case kUpRangeXoverSent:
      if (code != 224) {
        print("Download: Cant fetch range. (224 missing) Answer:(%s)!\r\n", Cut(reply).c_str());
        NextRangeFetch(slot);
        return;
      }
      if (!k.asFile) {
        Stop(slot);
        return;
      }
      BeginTransfer(slot, kUpRangeXoverSent);
      return;
    default:
      return;
  }
}
