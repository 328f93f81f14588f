// Cancel handling: cancel messages in header passes, "Control:" headers of
// downloaded articles, and the day's cancel lists applied by mode 5.
//
// Anyone can post a cancel, so by default (cancel_policy 1) a cancel takes
// effect only when its From names the same address as the article it
// cancels; an article that is not here yet cannot be checked, so its cancel
// is written to the day's list but never recorded in advance.
#include "upstream/cancels.h"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "posting/cancel_note.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/index_lookup.h"

namespace {

// What a header pass over one group needs between its lines.
struct PassState {
  // Set by CancelPassStart and cleared by CancelPassEnd.
  bool active = false;
  std::string group;
  // In a cancel group, every line is tried as a cancel, and a line that is not one is chosen for
  // download (2) rather than passed on.
  bool cancel_group = false;
  // The pass's start time, stored as the info value of the cancel-index entries that CancelDetect
  // adds, so every entry of one pass carries the same stamp.
  time_t start = 0;
} pass;

// The day's list, held open from the first record of a pass to its end.
struct DayList {
  // Held open between records of a pass so that each cancel does not reopen the file; Open returns
  // at once when it is already open.
  FILE* f = nullptr;
  std::string path;
  ~DayList() { Close(); }
  bool Open() {
    if (f) return true;
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char name[32];
    // Year, month and day as 4, 2 and 2 digits from local time, so the lists sort by day, and
    // every pass of one day appends to the same file ("ab").
    snprintf(name, sizeof name, "%04d%02d%02d.ids", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    path = PathJoin(msgdir, name);
    f = fopen(path.c_str(), "ab");
    return f != nullptr;
  }
  // A record is the type letter, the Message-ID and a LF; false when the list is closed or the
  // write came up short.
  bool Put(char type, std::string_view id) {
    if (!f) return false;
    std::string rec(1, type);
    rec.append(id).push_back('\n');
    return fwrite(rec.data(), 1, rec.size(), f) == rec.size();
  }
  void Close() {
    if (f) fclose(f);
    f = nullptr;
  }
} day_list;

// Every tree call of this file goes through these, so that the message-ID
// index is the current slot again whatever path is taken.
long FindIn(int slot, std::string_view key) {
  tree_nr = slot;
  long r = TreeFind(key);
  tree_nr = 1;
  return r;
}
int AddIn(int slot, std::string_view key, long info) {
  tree_nr = slot;
  int r = TreeAdd(key, info);
  tree_nr = 1;
  return r;
}

// A cancelled Message-ID that the index did not know: flag 4 and no place.
int AddCancelled(std::string_view id) {
  // The record carries kMsgCancelled and zero place fields. Callers take 0 as added, 1 as not
  // added without error, and anything else as an index error.
  uint8_t rec[kRecordSize];
  MsgRecord(rec, kMsgCancelled, 0, 0, 0);
  tree_nr = 1;
  return TreeAddRecord(id, rec);
}

// ORs kMsgCancelled into the flags already read from the same record and writes only the flags
// field, so the other bits stay as they were.
int MarkCancelled(std::string_view id, uint32_t flags) {
  tree_nr = 1;
  return TreeUpdatePos(id, static_cast<long>(flags | kMsgCancelled), kRecFlags);
}

// A record with none of these bits counts as an unknown target, the same as one the index did not
// find.
constexpr uint32_t kKnown = kMsgHeader | kMsgGroupFile | kMsgExpired | kMsgDataFile;

// The mail address a From header names: inside "<...>", else the first word
// holding "@"; lower-cased, "" when there is none.
std::string SenderAddress(std::string_view from) {
  size_t lt = from.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = from.find('>', lt);
    if (gt != std::string_view::npos) {
      std::string a = Trim(from.substr(lt + 1, gt - lt - 1));
      if (a.find('@') != std::string::npos) return Lower(a);
    }
  }
  for (std::string_view w : SplitWords(from)) {
    if (w.find('@') == std::string_view::npos) continue;
    while (!w.empty() && std::string_view("(\"'<").find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && std::string_view(")\"'>,;").find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    return Lower(w);
  }
  return {};
}

// The From header of an article's text (header part only).
std::string HeaderFrom(std::string_view text) {
  std::string from;
  bool in_from = false;
  for (std::string_view l : SplitLines(text)) {
    if (l.empty()) break;
    if (in_from && (l.front() == ' ' || l.front() == '\t')) {
      from.append(l);
      continue;
    }
    in_from = false;
    if (l.size() >= 5 && Lower(l.substr(0, 5)) == "from:") {
      from.assign(l.substr(5));
      in_from = true;
    }
  }
  return Trim(from);
}

// A From past the first 64 KiB of an article is not found.
constexpr size_t kHeadBytes = 64 * 1024;

// A null file or a short read yields only the bytes read, possibly "".
std::string ReadHead(FILE* f, size_t limit) {
  std::string buf(limit, '\0');
  size_t n = f ? fread(buf.data(), 1, limit, f) : 0;
  buf.resize(n);
  return buf;
}

// The From of a known target, taken from the stored article or from its
// line in the header store; "" when neither can be read. The record is the
// one found last in the message-ID index.
std::string TargetFrom(std::string_view target) {
  const uint32_t flags = TreeFlags();
  const int32_t where = TreeInfoField(kRecWhere), number = TreeInfoField(kRecNumber);
  const int n = where > 0 ? GroupByCode(where) : 0;
  const std::string group = n > 0 ? grp_tab[static_cast<size_t>(n)].grp_name : std::string();
  if ((flags & kMsgGroupFile) && !group.empty()) {
    CFile f(ArticlePath(group, number), "rb");
    if (f) {
      std::string from = HeaderFrom(ReadHead(f.get(), kHeadBytes));
      if (!from.empty()) return from;
    }
  }
  if (flags & kMsgDataFile) {
    std::string head;
    if (DataGetArticle(2, std::string(target), 0, group) == 0) {
      // Reads at most kHeadBytes and never more than the article's length; a length of zero or
      // less reads nothing.
      head = ReadHead(base_fp, std::min<size_t>(kHeadBytes, base_length > 0 ? static_cast<size_t>(base_length) : 0));
      cclose(base_fp);
      base_fp = nullptr;
    }
    // DataGetArticle may have left another tree current.
    tree_nr = 1;
    std::string from = HeaderFrom(head);
    if (!from.empty()) return from;
  }
  if ((flags & kMsgHeader) && !(flags & (kMsgGroupFile | kMsgDataFile)) && !group.empty()) {
    std::string line;
    if (FindListLine(group, ListKind::kHeaderStore, number, &line) == 0) {
      // Only a line that is this header's: numbers may be reused after a
      // rebuild of the store.
      if (ListLineMessageId(ListKind::kHeaderStore, line) == target) return Trim(OverviewField(line, 2));
    }
  }
  return {};
}

// Whether a cancel from `from` may cancel the known target found last.
bool SenderMayCancel(std::string_view target, std::string_view from) {
  if (cancel_policy == 0) return true;
  std::string mine = SenderAddress(from);
  std::string theirs = SenderAddress(TargetFrom(target));
  tree_nr = 1;
  if (!mine.empty() && mine == theirs) return true;
  print("Cancel refused: the sender (%s) did not post %s (%s)\r\n", mine.c_str(), std::string(target).c_str(),
        theirs.empty() ? "its sender is not known" : theirs.c_str());
  return false;
}

// The group of the record found last, for the notes ("" when gone).
std::string RecordGroup() {
  int32_t where = TreeInfoField(kRecWhere);
  int n = where > 0 ? GroupByCode(where) : 0;
  if (n <= 0) {
    print("Cancel for grpcode (%d): Group no longer available - skipped.\r\n", static_cast<int>(where));
    return {};
  }
  return grp_tab[static_cast<size_t>(n)].grp_name;
}

// The "<...>" from the first "<" at or after `from`; "" when not closed.
std::string_view TargetAt(std::string_view text, size_t from) {
  size_t lt = text.find('<', from);
  if (lt == std::string_view::npos) return {};
  size_t gt = text.find('>', lt);
  if (gt == std::string_view::npos) return {};
  return text.substr(lt, gt - lt + 1);
}

}  // namespace

// Exact match for "control.cancel"; rfind(..., 0) tests "brisel.cancel" only as a prefix.
bool IsCancelGroup(std::string_view group) {
  return group == "control.cancel" || group.rfind("brisel.cancel", 0) == 0;
}

// The server argument is not used. The day list is not opened here but by the first cancel of the
// pass that CancelDetect writes down.
void CancelPassStart(const std::string& group, const std::string&) {
  pass.active = true;
  pass.group = group;
  pass.cancel_group = IsCancelGroup(group);
  pass.start = time(nullptr);
}

// Closing at each pass end lets a later pass on another day open that day's file.
void CancelPassEnd() {
  day_list.Close();
  pass.active = false;
}

// The cancel index (tree 5) holds targets cancelled before their article arrived. Here the line's
// own ID is looked up in it: when the message index does not know the ID, a cancelled record is
// added and the line is skipped (1); when it knows the ID, the record is marked and the line goes
// on (0).
int CancelKnownCheck(const XoverFields& fx) {
  // Entries of the cancel index were never checked against a sender: only
  // the policy that honours every cancel acts on them.
  if (cancel_policy != 0 || !tree5_flag || fx.msgid.empty()) return 0;
  // Under any policy but 0, and without a cancel index, the function has already returned 0 above.
  long in5 = FindIn(5, fx.msgid);
  if (in5 < 0) {
    print("Fatal error in TreeFind(5) - cancelTree! (%s). Ignored\r\n", std::string(fx.msgid).c_str());
    return 0;
  }
  // Not in the cancel index: the line is an ordinary one.
  if (in5 == 0) return 0;
  const std::string id(fx.msgid);
  print("\r\n Was Cancelled: %s  (%s)\r\n", std::string(fx.subject).c_str(), std::string(fx.from).c_str());
  long found = FindIn(1, id);
  if (found < 0) {
    print("! Could not find the cancelled Msg-ID in the data-tree (%ld) !\r\n", found);
    print("(MsgId: %s)(Number:%ld)\r\n", id.c_str(), fx.number);
    return -1;
  }
  // The article is unknown to the message index, so a record that is already cancelled is created,
  // and the line is skipped.
  if (found == 0) {
    int r = AddCancelled(id);
    if (r == 0) {
      if (can_followup) CreateCancelMessage(2, id, pass.group);
      return 1;
    }
    if (r == 1) {
      print("\r\n Cancel: Message not available, but cannot add it as cancelled (%s)\r\n", id.c_str());
      return 0;
    }
    print("! Could not add the cancelled Msg-ID to the data-tree (%ld) !\r\n", static_cast<long>(r));
    return -1;
  }
  uint32_t flags = TreeFlags();
  // Already marked: nothing more to do, and the line is skipped.
  if (flags & kMsgCancelled) return 1;
  // 1 a stored copy, 2 only a header, 3 expired, 0 none of these; kind 0 gets no note.
  int kind = flags & (kMsgGroupFile | kMsgDataFile) ? 1 : flags & kMsgHeader ? 2 : flags & kMsgExpired ? 3 : 0;
  if (kind == 0)
    print("\r\n Cancel: Message available, but unknown status[%ld] (%s)\r\n", static_cast<long>(flags), id.c_str());
  if (MarkCancelled(id, flags) != 0) print("Cancel(2) Update(1) MsgTree failed! [%s]\r\n", id.c_str());
  if (can_followup && kind) CreateCancelMessage(kind, id, pass.group);
  // The article's own lookup now finds it cancelled.
  return 0;
}

// Policy 2 ignores every cancel. The target's state picks the path: already cancelled is skipped,
// unknown is listed as 'P' (and recorded in advance under policy 0), and known goes through the
// sender check and is listed as 'X' and marked.
int CancelDetect(const XoverFields& fx) {
  if (cancel_policy == 2) return 0;
  const std::string subject_lower = Lower(fx.subject);
  size_t at = std::string::npos;
  // In a cancel group the subject is searched anywhere, first for "cmsg cancel" and then for
  // "cancel <"; in any other group only a subject that begins "cancel <" counts. The offset found
  // in the lower-cased copy is then used on the original subject.
  if (pass.cancel_group) {
    at = subject_lower.find("cmsg cancel");
    if (at == std::string::npos) at = subject_lower.find("cancel <");
  } else if (subject_lower.rfind("cancel <", 0) == 0) {
    at = 0;
  }
  // Not a cancel: in a cancel group it is downloaded (2), elsewhere the line goes on (0).
  if (at == std::string::npos) return pass.cancel_group ? 2 : 0;
  const std::string target(TargetAt(fx.subject, at));
  if (target.empty()) return pass.cancel_group ? 2 : 0;
  // A cancel that cannot be written down is not acted on either.
  if (!day_list.Open()) {
    print("Cannot create Meassge-ID-file: %s !\r\n", day_list.path.c_str());
    return 1;
  }
  long found = FindIn(1, target);
  if (found < 0) {
    print("! Fatal error in TreeFind !\r\n");
    return -11;
  }
  // 0 when not found, so an unknown target takes the first branch below.
  const uint32_t flags = found > 0 ? TreeFlags() : 0;
  if (flags & kMsgCancelled) {
    if (debug_header) print(" X* ");
    return 1;
  }
  // Unknown target. Under policy 0 it is recorded in advance: in the message index when there is
  // no cancel index, otherwise in the cancel index stamped with the pass start. An ID the cancel
  // index already holds (1) ends the line there, without listing it again.
  if (!(flags & kKnown)) {
    if (cancel_policy == 0) {
      if (!tree5_flag) {
        int r = AddCancelled(target);
        if (r != 0 && r != 1) {
          print("! Could not add the Cancelled-Msg-ID to the message-tree !\r\n");
          print("(MsgId: %s)\r\n", target.c_str());
          return -1;
        }
      } else {
        int r = AddIn(5, target, static_cast<long>(pass.start));
        if (r == 1) return 1;
        if (r != 0) {
          print("! Could not add the Cancelled-Msg-ID to the cancel-tree ! [%ld]\r\n", static_cast<long>(r));
          print("(MsgId: %s)\r\n", target.c_str());
          return -1;
        }
      }
    } else if (debug_header) {
      print("\r\n Cancel of an unknown article listed only (%s)\r\n", target.c_str());
    }
    // 'C' is the cancel's own ID and 'P' the target not yet here; mode 5 applies 'P' and 'X' and
    // skips 'C'.
    day_list.Put('C', fx.msgid);
    day_list.Put('P', target);
  } else {
    // A refused cancel skips the line without listing or marking anything.
    if (!SenderMayCancel(target, fx.from)) return 1;
    FindIn(1, target);  // the record again: reading the target's From may have moved it
    if (flags & kMsgHeader) print("\r\n Cancelling a header (%s)\r\n", target.c_str());
    if (flags & kMsgGroupFile) print("\r\n Cancelling an existing message (%s)\r\n", target.c_str());
    if (flags & kMsgDataFile) print("\r\n Cancelling an existing base-msg (%s)\r\n", target.c_str());
    if (flags & kMsgExpired) print("\r\n Cancelling an expired message (%s)\r\n", target.c_str());
    day_list.Put('C', fx.msgid);
    day_list.Put('X', target);
    std::string group = RecordGroup();
    if (can_followup && !group.empty()) {
      // Stored copy 17, header only 18, anything else 19.
      int kind = flags & (kMsgGroupFile | kMsgDataFile) ? 17 : flags & kMsgHeader ? 18 : 19;
      CreateCancelMessage(kind, target, group);
    }
    if (MarkCancelled(target, flags) != 0) print("Cancel(1) Update(1) MsgTree failed! [%s]\r\n", target.c_str());
  }
  // The cancel message itself is downloaded (2) only outside cancel groups, with follow-up notes
  // off and can_allsuck on.
  if (!pass.cancel_group && !can_followup && can_allsuck) return 2;
  return 1;
}

// Finds the first "cancel" case-insensitively and takes the "<...>" after it, so "Control: cancel
// <x1>" gives "<x1>". A malformed line is reported (1, 2, 3) even under policy 2, since that check
// comes after the parsing.
int CancelMessage(const std::string& line, const std::string& msgid, const std::string& from,
                  const std::string& group) {
  const std::string lower = Lower(line);
  size_t c = lower.find("cancel");
  if (c == std::string::npos) {
    print("\r\n!-------> 'cancel' missing in control-line");
    return 1;
  }
  size_t lt = line.find('<', c);
  if (lt == std::string::npos) {
    print("\r\n!-------> '<' missing in control-line");
    return 2;
  }
  size_t gt = line.find('>', lt);
  if (gt == std::string::npos) {
    print("\r\n!-------> '>' missing in control-line");
    return 3;
  }
  const std::string target = line.substr(lt, gt - lt + 1);
  if (cancel_policy == 2) return 0;
  long found = FindIn(1, target);
  if (found < 0) {
    print("! Fatal error in TreeFind (3)!\r\n");
    return -1;
  }
  const uint32_t flags = found > 0 ? TreeFlags() : 0;
  // Writes 'D' (the control article's ID) and 'Y' (the target). A list that a header pass holds
  // open stays open; one opened only for this call is closed again.
  auto write_list = [&] {
    const bool was_open = day_list.f != nullptr;
    if (!day_list.Open()) return false;
    day_list.Put('D', msgid);
    day_list.Put('Y', target);
    if (!was_open) day_list.Close();
    return true;
  };
  // Unknown target. Under policy 0 it is recorded in the cancel index when there is one, and in
  // the message index in any case, but it is not written to the day list.
  if (!(flags & kKnown)) {
    if (cancel_policy != 0) {
      print("\r\n-------> Cancel of an unknown article listed only (%s)\r\n", target.c_str());
      return write_list() ? 0 : -1;
    }
    print("\r\n-------> Preventive cancel.");
    if (tree5_flag) {
      int r = AddIn(5, target, static_cast<long>(time(nullptr)));
      if (r != 0 && r != 1) {
        print("! Could not add the Cancelled-Msg-ID to the cancel-tree !\r\n");
        print("(MsgId: %s)\r\n", target.c_str());
        return -1;
      }
    }
    int r = AddCancelled(target);
    if (r == 1) {
      print("Cancelled message was already cancelled (%s)\r\n", target.c_str());
    } else if (r != 0) {
      print("! Could not add the Cancelled-Msg-ID to the message-tree !\r\n");
      print("(MsgId: %s)\r\n", target.c_str());
      return -1;
    }
    return 0;
  }
  // Already cancelled: done, with no list record and no note.
  if (flags & kMsgCancelled) return 0;
  if (!SenderMayCancel(target, from)) return 0;
  FindIn(1, target);
  if (flags & kMsgHeader) print(" Cancelling a header (%s)\r\n", target.c_str());
  if (flags & (kMsgGroupFile | kMsgDataFile)) print(" Cancelling an existing message (%s)\r\n", target.c_str());
  if (flags & kMsgExpired) print(" Cancelling an expired message (%s)\r\n", target.c_str());
  if (!write_list()) return -1;
  // RecordGroup and MarkCancelled act on the record found last, so the target is looked up right
  // before them.
  FindIn(1, target);
  std::string home = RecordGroup();
  if (debug_header) print("(grp:%ld)[%s]\r\n", static_cast<long>(TreeInfoField(kRecWhere)), home.c_str());
  if (can_followup) {
    // 1 a stored copy, 2 only a header, 3 expired; the note names the group of the Control
    // article, not the target's.
    int kind = flags & (kMsgGroupFile | kMsgDataFile) ? 1 : flags & kMsgHeader ? 2 : flags & kMsgExpired ? 3 : 0;
    if (kind)
      CreateCancelMessage(kind, target, group);
    else
      print("Cancel: Unknown state of cancelled message (%ld)\r\n", static_cast<long>(flags));
  }
  if (MarkCancelled(target, flags) != 0) print("Cancel(2) Update(1) MsgTree failed! [%s]\r\n", target.c_str());
  return 0;
}

namespace {

// Files a processed list: renamed ".idr", or appended to the ".idr" that a
// list of the same day processed earlier left.
bool FileList(const std::string& path) {
  std::string idr = path.substr(0, path.size() - 4) + ".idr";
  if (!FileExists(idr)) return MoveNoReplace(path, idr);
  std::string text;
  if (!ReadWholeFile(path, text)) return false;
  FILE* f = fopen(idr.c_str(), "ab");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  return ok && RemoveFile(path);
}

}  // namespace

// Applies every "*.ids" list in the message directory, one file after another, filing each when it
// is done. Only 'P' and 'X' records act, and only under policy 0. An unknown type letter stops the
// whole run (-2) with that list and the lists after it still unfiled.
int ReadMessageIds(int mode) {
  print("Read Message Ids only (mode=%d)\r\n", mode);
  std::vector<std::string> names = ListDir(msgdir, "*.ids");
  if (names.empty()) {
    print("ReadMessageIds(): No files of type (%s) found. Nothing to do.\r\n", "*.ids");
    return 0;
  }
  if (cancel_policy != 0)
    print("Cancel lists: cancel_policy %d takes no cancel from a list; the lists are only filed.\r\n",
          static_cast<int>(cancel_policy));
  const time_t start = time(nullptr);
  for (const std::string& name : names) {
    const std::string path = PathJoin(msgdir, name);
    print("IDS-File: %s\r\n", path.c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      print("! Cannot open file (%s)\r\n", path.c_str());
      return -1;
    }
    long lines = 0, added = 0, existing = 0;
    std::string l;
    while (std::getline(in, l)) {
      ++lines;
      // Lists written with CRLF line ends read the same as those with LF.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (debug_header) print("%6ld: %s", lines, l.c_str());
      if (l.empty()) continue;
      if (l.size() > 8000) {
        print("! Line %ld of (%s) too long: skipped\r\n", lines, path.c_str());
        continue;
      }
      const char type = l[0];
      // The cancels' own IDs and Control records carry nothing to apply.
      if (type == 'C' || type == 'D' || type == 'Y') continue;
      if (type != 'P' && type != 'X') {
        print("!Unknown type of message (%c) !\r\n", type);
        return -2;
      }
      // Under other policies the lists are read through and filed without any change to the index.
      if (cancel_policy != 0) continue;
      const std::string id = l.substr(1);
      long found = FindIn(1, id);
      if (found < 0) {
        print("! Fatal error in TreeFind (1)!\r\n");
        return -1;
      }
      if (found == 0) {
        // Unknown IDs go to the cancel index stamped with this run's start, or straight into the
        // message index as cancelled; `added` counts only new entries (r == 0).
        int r = tree5_flag ? AddIn(5, id, static_cast<long>(start)) : AddCancelled(id);
        if (r == 0) ++added;
        continue;
      }
      ++existing;
      uint32_t flags = TreeFlags();
      if (flags & kMsgCancelled) continue;
      print("\r\n%6ld: %s (%ld)   ", lines, id.c_str(), static_cast<long>(flags));
      // Only header-only or stored articles are marked; an expired or data-file-only record is
      // reported and left as it is.
      if (flags & (kMsgHeader | kMsgGroupFile)) {
        if (flags & kMsgGroupFile) print(" ----->   Already downloaded !!!\r\n");
        // Kind 2 when a header is known, otherwise 1; no group is passed, since a list record
        // names none.
        if (can_followup) CreateCancelMessage(flags & kMsgHeader ? 2 : 1, id, "");
        if (MarkCancelled(id, flags) != 0) print("AddArticle() Update(1) MsgTree failed! [%s]\r\n", id.c_str());
      } else {
        print("Cancelled message %s has undefined status in Tree: %ld\r\n", id.c_str(), static_cast<long>(flags));
      }
    }
    in.close();
    print("----- End of file (%ld lines)(added:%ld)(existing:%ld)\r\n", lines, added, existing);
    if (!FileList(path)) {
      print("! Cannot rename MsdId-File: %s --> %s !\r\n", path.c_str(),
            (path.substr(0, path.size() - 4) + ".idr").c_str());
      return -3;
    }
  }
  return 0;
}
