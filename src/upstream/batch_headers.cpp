// The header pass of the batch engine, one group at a time, and the
// group-list download.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "binaries/decode.h"
#include "binaries/filenames.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/batch.h"
#include "upstream/batch_internal.h"
#include "upstream/cancels.h"
#include "upstream/header_fetch.h"
#include "upstream/header_filter.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

namespace batch_internal {

namespace {

long cXanz = 0, cXex = 0, cXnew = 0, cXgood = 0, cXsuck = 0, cXold = 0;

// The options a group's pass works with.
struct PassOptions {
  long xmax = 0, xpercent = 0, onlygood = 0, replyflag = 0, max_lines = 0, check_filenames = 0;
  bool local_filters = false, global_filters_on = false;
};

// A file written with stdio and closed on every path.
struct OutFile {
  FILE* f = nullptr;
  ~OutFile() { Close(); }
  bool Open(const std::string& path, const char* mode) {
    f = fopen(path.c_str(), mode);
    return f != nullptr;
  }
  bool Close() {
    bool ok = true;
    if (f) ok = fclose(f) == 0;
    f = nullptr;
    return ok;
  }
  void Put(std::string_view s) {
    if (f) fwrite(s.data(), 1, s.size(), f);
  }
};

// Age of a header in whole days from its Date field; 0 when it cannot be read.
long AgeDays(std::string_view date, time_t now) {
  if (date.empty()) return 0;
  cd_year = 0;
  if (!ConvertDateParts(date) || cd_year < 1970) return 0;
  struct tm t {};
  t.tm_year = static_cast<int>(cd_year - 1900);
  t.tm_mon = static_cast<int>(cd_mon - 1);
  t.tm_mday = static_cast<int>(cd_day);
  t.tm_hour = static_cast<int>(cd_hour);
  t.tm_min = static_cast<int>(cd_min);
  t.tm_sec = static_cast<int>(cd_sec);
  time_t then = timegm(&t);
  if (then <= 0 || then > now) return 0;
  return static_cast<long>((now - then) / 86400);
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// One group's read: the decisions per line, the download list, and the
// filing of the lines into the group's header store as they arrive.
struct GroupPass {
  std::string group;
  int n = 0;
  bool cancel_group = false;  // its lines stay out of the header store
  int downmode = 0;
  // The server serves no bodies (nobody): none are listed for it. A server
  // for headers only (hdonly) still lists them: the other servers fetch
  // them from its list.
  bool no_bodies = false;
  PassOptions opt;
  // The lines as filed, kept below "expired.xov" with flag_keep_headers.
  OutFile xov, xlog;
  HeaderFiler filer;  // open while the group is carried here
  int file_failed = 0;
  // Chosen entries wait here and go to the download list in whole lines
  // whenever other handlers may run: a body run of the host reads and
  // renames that list, and must never see half a line or lose a buffer.
  std::string down_buf;
  bool down_written = false;
  bool down_failed = false;
  bool FlushDown() {
    if (down_buf.empty() || down_failed) return !down_failed;
    OutFile d;
    if (!d.Open(DownFile(), "ab")) {
      print("! Cannot create GetFile: (%s) !\r\n", DownFile().c_str());
      down_failed = true;
      return false;
    }
    d.Put(down_buf);
    down_buf.clear();
    if (!d.Close()) {
      print("! Cannot create GetFile: (%s) !\r\n", DownFile().c_str());
      down_failed = true;
      return false;
    }
    return true;
  }
  // Before other handlers run: what they may read or write is on disk.
  void BeforeOthersRun() {
    FlushDown();
    if (filer.IsOpen() && !file_failed) file_failed = filer.Pause();
  }
  time_t start = 0;
  std::string pending;
  std::string entry;
  // The record of the line's Message-ID as the decision looked it up; the
  // filing takes it instead of a second look-up while nothing has written
  // to it since.
  MsgLookup rec;
  bool rec_valid = false;

  void Choose(std::string_view subject, std::string_view from, std::string_view date, std::string_view msgid,
              std::string_view xref, long bytes, long lines) {
    entry.clear();
    entry.append("Subject: ").append(subject).append("\r\nFrom:    ").append(from);
    entry.append("\r\nDate:    ").append(date).append("\r\nMsgId:   ").append(msgid);
    entry.append("\r\nXref:    ").append(xref).append("\r\n\r\n");
    xlog.Put(entry);
    if (msgid.empty()) {
      print("! Empty cancel message...  without Message-ID!\r\n");
      return;
    }
    if (auto_mode == kBatchKnownHeaders) return;
    ++cXsuck;
    // A header run lists no bodies, unless the group itself asks for them
    // (its mode may have changed since its headers came): those are its.
    if (auto_mode == kBatchHeadersOnly && downmode != 2) return;
    if (no_bodies) return;
    ++batch_listed;
    entry.assign("+000000000\t0\t");
    entry.append(subject).append("\t").append(from).append("\t").append(date).append("\t").append(msgid);
    entry.append("\t\t").append(std::to_string(bytes)).append("\t").append(std::to_string(lines)).append("\t");
    entry.append(batServerName).append("\t").append(group).append("\t\x1e");
    entry.append(std::to_string(static_cast<long long>(start))).append("\t\r\n");
    down_buf += entry;
    down_written = true;
    if (down_buf.size() >= 256 * 1024) FlushDown();
  }

  // Records the Message-ID of a header that is not chosen. A pass that
  // keeps headers only marks them never to be fetched; otherwise the filing
  // of the line records it with its place in the header store (recording it
  // here first would make the filing take it as known and leave it out of
  // the store).
  int Record(std::string_view msgid) {
    if (auto_mode != kBatchIndexHeaders || msgid.empty()) return 0;
    uint8_t rec_bytes[kRecordSize];
    MsgRecord(rec_bytes, kMsgHeaderOnly, 0, 0, 0);
    tree_nr = 1;
    rec_valid = false;
    int r = TreeAddRecord(msgid, rec_bytes);
    if (r == 0 || r == 1 || r == kTreeKeyTooLong) return 0;
    print("! Could not add the Msg-ID to the data-tree (%ld) !\r\n", static_cast<long>(r));
    print("(MsgId: %s)(Number:%ld)\r\n", std::string(msgid).c_str(), static_cast<long>(cXanz));
    return -1;
  }

  // The fields of a received overview line and the line as it is filed
  // (the server's Xref names its own numbers: it is not kept).
  struct Fields {
    std::string_view subject, from, date, msgid, refs, xref;
    long bytes = 0, lines = 0;
    XoverFields fx;
  };
  // False when the line cannot be read; `keep` then says whether it is
  // filed as received.
  bool ReadFields(std::string_view text, Fields* out) {
    std::string_view f[9];
    size_t nf = 0;
    std::string_view rest = text;
    while (nf < 8) {
      size_t tab = rest.find('\t');
      f[nf++] = rest.substr(0, tab);
      if (tab == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(tab + 1);
      if (nf == 8) break;
    }
    keep = true;
    if (nf < 8) {
      print("\r\nAn error occured !\r\n");
      print("%s\r\n", std::string(text).c_str());
      pending.assign(text);
      return false;
    }
    std::string_view number = f[0];
    if (number.empty() || number.size() > 19 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      // Anything but a number here would be read back as other fields.
      print("\r\nAn error occured !\r\n");
      print("%s\r\n", std::string(text).c_str());
      keep = false;
      return false;
    }
    Fields& d = *out;
    d.subject = f[1], d.from = SkipBlanks(f[2]), d.date = f[3], d.msgid = SkipBlanks(f[4]), d.refs = SkipBlanks(f[5]);
    d.bytes = ParseLong(f[6]), d.lines = ParseLong(f[7]);
    d.xref = rest.empty() ? std::string_view("<No Xref available>") : rest.substr(0, rest.find('\t'));
    pending.clear();
    pending.append(number).append("\t").append(d.subject).append("\t").append(d.from).append("\t").append(d.date);
    pending.append("\t").append(d.msgid).append("\t").append(d.refs).append("\t").append(std::to_string(d.bytes));
    pending.append("\t").append(std::to_string(d.lines)).append("\t\t");
    d.fx.number = ParseLong(number);
    d.fx.subject = d.subject;
    d.fx.from = d.from;
    d.fx.date = d.date;
    d.fx.msgid = d.msgid;
    d.fx.references = d.refs;
    d.fx.size = d.bytes;
    d.fx.lines = d.lines;
    return true;
  }

  // The Message-ID's record: 1 the header is done here (cancelled, stored or
  // marked), 0 go on (*is_new whether it is new), -9 an index error.
  int LookUp(std::string_view msgid, bool* is_new) {
    *is_new = true;
    if (msgid.empty() || msgid.size() >= 250) return 0;
    tree_nr = 1;
    long found = TreeFind(msgid);
    if (found < 0) {
      print("Fatal error in TreeFind (1)!\r\n");
      return -9;
    }
    rec = MsgLookup{};
    rec.found = found;
    rec_valid = true;
    if (found == 0) return 0;
    rec.flags = TreeFlags();
    rec.where = TreeInfoField(kRecWhere);
    rec.servers = static_cast<uint32_t>(TreeInfoField(kRecServers));
    if (rec.flags & kMsgCancelled) return 1;
    if (rec.flags & (kMsgGroupFile | kMsgExpired | kMsgDataFile | kMsgHeaderOnly)) {
      ++cXex;
      return 1;
    }
    if (rec.flags & kMsgHeader) *is_new = false;
    return 0;
  }

  // The group's settings and the filters decide on a header that is
  // neither known nor a cancel; 0 go on, or the group's result.
  int DecideByRules(const Fields& d) {
    if (auto_mode == kBatchIndexHeaders) return Record(d.msgid);
    bool to_name_check = false;
    if (flag_watchanswer && !watchanswer.empty() && d.refs.find(watchanswer) != std::string_view::npos) {
      AddWatch(pending);
      if (flag_watchanswer == 2) to_name_check = true;
    }
    const bool decide = auto_mode == kBatchChooseHeaders || auto_mode == kBatchHeadersThenBodies || auto_mode == kBatchHeadersOnly ||
                        auto_mode == kBatchChooseHeadersToo;
    auto choose = [&] {
      Choose(d.subject, d.from, d.date, d.msgid, d.xref, d.bytes, d.lines);
      return 0;
    };
    if (!to_name_check) {
      if (downmode == 1) {
        if (!global_filters) return Record(d.msgid);
      } else if (downmode == 2) {
        if (!global_filters) return choose();
      } else {
        if (opt.max_lines > 0 && d.lines > opt.max_lines) return Record(d.msgid);
        if (!decide) return Record(d.msgid);
      }
      char action = 0;
      if (!filters.empty()) action = FilterCheck(d.fx);
      if (action == '+') {
        if (downmode == 1) return Record(d.msgid);
      } else if (action == '-') {
        return Record(d.msgid);
      } else if (action == 'x') {
        keep = false;  // dropped entirely, from the header store too
        return 0;
      } else {
        if (downmode == 1) return Record(d.msgid);
        if (downmode == 2) return choose();
        if (opt.replyflag && d.lines <= opt.replyflag && d.refs.size() >= 10) return choose();
        bool keyword = false;
        for (long i = 0; i < auto_keywords && static_cast<size_t>(i) < auto_key.size() && !keyword; ++i)
          if (!auto_key[static_cast<size_t>(i)].empty() &&
              d.subject.find(auto_key[static_cast<size_t>(i)]) != std::string_view::npos)
            keyword = true;
        if (!keyword && opt.onlygood) {
          int good = CheckGood(d.from, group);
          if (good == 0) return Record(d.msgid);
          ++cXgood;
          --cXnew;
        }
      }
    }
    if (opt.check_filenames && CheckForFilenames(2, d.subject)) {
      if (debug_header) print("Known file name: %s\r\n", std::string(d.subject).c_str());
      return Record(d.msgid);
    }
    return choose();
  }

  // Decides on one received overview line: whether it is filed, chosen for
  // download or recorded; 0 go on, or the group's result.
  int DecideOverviewLine(std::string_view text) {
    ++cXanz;
    rec_valid = false;
    Fields d;
    if (!ReadFields(text, &d)) return 0;
    keep = !cancel_group;
    if (int c = CancelKnownCheck(d.fx); c != 0) return c < 0 ? c : 0;
    bool is_new = true;
    if (int k = LookUp(d.msgid, &is_new); k != 0) return k < 0 ? k : 0;
    if (is_new) ++cXnew;
    long age = (flag_old_headers > 0 || flag_too_old) ? AgeDays(d.date, start) : 0;
    if (flag_old_headers > 0 && age > flag_old_headers) {
      ++cXold;
      keep = false;
      return 0;
    }
    if (flag_too_old && age > flag_too_old) return 0;
    if (int c = CancelDetect(d.fx); c != 0) {
      rec_valid = false;
      if (c < 0) return c;
      if (c == 2) {
        keep = true;
        Choose(d.subject, d.from, d.date, d.msgid, d.xref, d.bytes, d.lines);
      }
      return 0;
    }
    return DecideByRules(d);
  }

  // Whether the line is filed: the rewritten line, or the line as received
  // when it could not be read.
  bool keep = true;
  void FileLine() {
    if (!keep) return;
    if (xov.f) {
      xov.Put(pending);
      xov.Put("\r\n");
    }
    if (!filer.IsOpen() || file_failed) return;
    int r = filer.File(pending, rec_valid ? &rec : nullptr);
    if (r != 0 && r != 1) file_failed = r;
  }
};

}  // namespace

void ClearCounters() { cXanz = cXex = cXnew = cXgood = cXsuck = cXold = 0; }

namespace {

// GROUP's answer: the count and the lowest and highest number.
struct ServerGroup {
  int64_t count = 0, low = 0, high = 0;
};

// Selects the group on the server. False when the pass ends here, with its
// result in *result (0: nothing to do, logged).
bool SelectGroup(const std::string& group, int64_t H, ServerGroup* sg, int* result) {
  *result = 0;
  batch_status = "Download: Xover(" + group + ")";
  if (out("group " + group + "\r\n")) return *result = 1, false;
  int r;
  do {
    r = InLineSkip();
  } while (r == 0 && line == ".");
  if (r) return *result = r == -2 ? -2 : 1, false;
  int code = ReplyCode();
  if (code == 411) {
    if (speedup_headers) {
      long ctr = speedup_headers_ctr > 0 ? speedup_headers_ctr : 10;
      ProfileSet(HighFile(), "High", group, std::to_string(-ctr));
      print("Group not available: %s (Next test: %ld)\r\n", group.c_str(), ctr);
    }
    print("Xover: Group not found:(%s)!\r\n", group.c_str());
    return false;
  }
  if (code != 211 || sscanf(line.c_str(), "%*d %lld %lld %lld", reinterpret_cast<long long*>(&sg->count),
                            reinterpret_cast<long long*>(&sg->low), reinterpret_cast<long long*>(&sg->high)) != 3) {
    print("Xover: Cant select group (%s)!\r\n", group.c_str());
    print("Reply from server (%s): [%ld](%s)\r\n", batServerName.c_str(), static_cast<long>(code), line.c_str());
    return *result = 1, false;
  }
  const int64_t F = sg->low, L = sg->high;
  print("xGroup (%s): %lld (%lld-%lld = %lld) [last:%lld] new:%lld\r\n", group.c_str(),
        static_cast<long long>(sg->count), static_cast<long long>(F), static_cast<long long>(L),
        static_cast<long long>(L - F), static_cast<long long>(H), static_cast<long long>(L > H ? L - H : 0));
  if (sg->count <= 0) {
    print("Group is empty. Nothing todo.\r\n");
    HighWrite(group, L, F);
    return false;
  }
  return true;
}

// A server whose numbers went back (reorganised): the marks start again
// from its lowest number.
void FollowReorganisedServer(const std::string& group, const ServerGroup& sg, int64_t W, int64_t* H) {
  const int64_t F = sg.low, L = sg.high;
  auto all_again = [&] { *H = std::max<int64_t>(F - 1, 1); };
  auto group_line = [&] {
    print("Group(%s): %lld (%lld-%lld = %lld) [last:%lld]\r\n", group.c_str(), static_cast<long long>(sg.count),
          static_cast<long long>(F), static_cast<long long>(L), static_cast<long long>(L - F),
          static_cast<long long>(*H));
  };
  if (L < W) {
    wprint("Server(%s) reorganised ! All new headers (%s) [%lld-%lld=%lld]!\r\n", batServerName.c_str(),
           group.c_str(), static_cast<long long>(F), static_cast<long long>(L), static_cast<long long>(L - F));
    all_again();
  } else if (briselflag) {
    if ((*H > L && sg.count < 500) || F < W) {
      print("Server(%s) reorganised ! Getting all headers again!\r\n", batServerName.c_str());
      if (F < W) print("Low watermark decreased !\r\n");
      group_line();
      all_again();
    } else if (*H - 10 > L) {
      if (*H - 100 <= L) {
        eprint("Server(%s) reorganised ! Get all again recommended!\r\n", batServerName.c_str());
        group_line();
      } else {
        print("Getting all headers again!\r\n");
        group_line();
        all_again();
      }
    }
  }
}

// The range to ask for, from the marks and the settings; false when there
// is nothing to do (logged).
bool ChooseRange(const PassOptions& opt, int64_t H, const ServerGroup& sg, int64_t* first, int64_t* last) {
  const int64_t F = sg.low, L = sg.high;
  int64_t f = F, l = L, nn = L - F + 1;
  if (nn <= 0) {
    print("Group is empty. Nothing todo.\r\n");
    return false;
  }
  bool skip_check = false;
  const int64_t xm = opt.xmax;
  if (H == 0 && max_firstcontact > 0) {
    if (l - f > max_firstcontact) f = l - max_firstcontact;
  } else if (opt.xpercent) {
    l = f + nn * opt.xpercent / 100;
    print("Percentage: %ld  (%lld-%lld)", opt.xpercent, static_cast<long long>(f), static_cast<long long>(l));
    if (H >= l) {
      print("Percentage: No now items. nothing todo....\r\n");
      return false;
    }
    if (H > f) f = H;
    if (xm > 0 && l - f > xm) {
      l = f + xm;
      print("xmax:%lld-%lld\r\n", static_cast<long long>(f), static_cast<long long>(l));
    }
  } else if (xfirst > 0 && xlast > 0) {
    l -= xlast;
    f = l - xfirst;
    if (xm > 0 && l - f > xm) f = l - xm;
    print("Last %ld items - but skip %ld (%lld-%lld)\r\n", static_cast<long>(xfirst), static_cast<long>(xlast),
          static_cast<long long>(f), static_cast<long long>(l));
    skip_check = true;
  } else if (xfirst > 0) {
    nn = std::min<int64_t>(nn, xfirst);
    if (xm > 0) nn = std::min<int64_t>(nn, xm);
    l = f + nn;
    print("First items: %lld    ", static_cast<long long>(nn));
  } else {
    if (xlast > 0) {
      nn = std::min<int64_t>(nn, xlast);
      if (xm > 0) nn = std::min<int64_t>(nn, xm);
      f = l - nn;
      print("Last items: %lld    ", static_cast<long long>(nn));
    }
    if (H > f) {
      print("Forget the already done %lld items (%lld-%lld) --> %lld\r\n", static_cast<long long>(H - f),
            static_cast<long long>(f), static_cast<long long>(H), static_cast<long long>(l - H));
      f = H + 1;
      nn = l - f;
    }
    if (xm > 0 && nn > xm) {
      l = f + xm - 1;
      print("Limited to first items: %lld    ", static_cast<long long>(xm));
    }
  }
  // Whatever the settings asked for, only numbers the server has.
  f = std::max<int64_t>(f, std::max<int64_t>(F, 1));
  l = std::min<int64_t>(l, L);
  if (!skip_check && H >= l) {
    print("No new items. Nothing todo.\r\n");
    return false;
  }
  if (l < f) {
    print("! Unexpected nothing todo (%lld-%lld)!\r\n", static_cast<long long>(f), static_cast<long long>(l));
    return false;
  }
  *first = f;
  *last = l;
  return true;
}

// Asks for the overview of f..l. False when the pass ends here, with its
// result in *result (0: nothing left in the range, the marks moved on).
bool RequestOverview(const std::string& group, int64_t f, int64_t l, int64_t F, int* result) {
  *result = 0;
  batch_status = "Download: Xover (" + group + ") [" + std::to_string(f) + "-" + std::to_string(l) + ":" +
                 std::to_string(l - f + 1) + "]";
  if (out("xover " + std::to_string(f) + "-" + std::to_string(l) + "\r\n")) return *result = 1, false;
  int r = InLineSkip();
  if (r) return *result = r == -2 ? -2 : 1, false;
  if (ReplyCode() == 420 || ReplyCode() == 423) {
    // Nothing left of the range (expired or cancelled meanwhile).
    print("No articles in (%lld-%lld). Nothing todo.\r\n", static_cast<long long>(f), static_cast<long long>(l));
    HighWrite(group, l, F);
    return false;
  }
  if (ReplyCode() != 224) {
    print("! 224 Data Follows not found !\r\n");
    print("Answer was: %s\r\n", line.c_str());
    return *result = 1, false;
  }
  return true;
}

// The work files of a pass and its filer; 0, or 1 when one cannot be had
// (logged).
int OpenPassFiles(GroupPass& p, const std::string& xov_tmp) {
  if (flag_keep_headers && p.n > 0 && !p.xov.Open(xov_tmp, "wb")) {
    print("! Cannot create xover-temp.file: (%s) (reason:%d)!\r\n", xov_tmp.c_str(), errno);
    return 1;
  }
  if (!p.xlog.Open(PathJoin(datadir, "xlog.txt"), "wb")) {
    print("! Cannot create xlog-file (%s)!\r\n", PathJoin(datadir, "xlog.txt").c_str());
    return 1;
  }
  OutFile probe;
  if (!probe.Open(DownFile(), "ab")) {
    print("! Cannot create GetFile: (%s) !\r\n", DownFile().c_str());
    return 1;
  }
  if (p.n > 0 && p.filer.Open(p.group, ServerLineName(batServerName, batServerPort)) != 0) return 1;
  p.xov.Put("Server: " + ServerLineName(batServerName, batServerPort) + "\r\nNewsgroup: " + p.group + "\r\n");
  return 0;
}

// The progress of a long reply, for the status, at most once a second.
void ShowProgress(std::string_view t, long lines_read, int64_t f, int64_t l, int64_t begun, int64_t* last_status) {
  int64_t now = LoopNowMs();
  if (now - *last_status < 1000) return;
  *last_status = now;
  int64_t num = strtoll(std::string(t.substr(0, t.find('\t'))).c_str(), nullptr, 10);
  double share = l > f ? static_cast<double>(num - f) / static_cast<double>(l - f) : 1.0;
  share = std::clamp(share, 0.0, 1.0);
  long elapsed = static_cast<long>((now - begun) / 1000);
  long remain = share > 0.001 ? static_cast<long>(elapsed / share) - elapsed : 0;
  char b[128];
  snprintf(b, sizeof b, "%3.0f %%  - Elapsed: %lds - Remain: %lds", share * 100.0, elapsed, remain);
  batch_status = "Download: Headers " + std::to_string(lines_read) + "   (" + std::to_string(f) + "-" +
                 std::to_string(l) + ") " + b;
}

// Reads the overview reply to its end, every line decided on and filed
// where it lies; 0, or the group's result. *complete: the end line came.
int ReadOverviewReply(GroupPass& p, int64_t f, int64_t l, bool* complete) {
  *complete = false;
  int64_t last_status = LoopNowMs();
  const int64_t begun = last_status;
  long lines_read = 0;
  for (;;) {
    int r = InLine();
    if (r) {
      if (stop_sucking == 1) {
        print("Xover terminated by User's request\r\n");
        return -3;
      }
      return r == -2 ? -2 : 1;
    }
    std::string_view t = line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    if (t == ".") {
      *complete = true;
      return 0;
    }
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    if (t.empty()) continue;
    ++lines_read;
    int lr = p.DecideOverviewLine(t);
    p.FileLine();
    if (lr != 0) return lr;
    // The lines of one read are decided on without a wait for the server:
    // the loop gets its turn from here as well.
    if ((lines_read & 31) == 0) GiveTurn();
    if ((lines_read & 255) == 0) ShowProgress(t, lines_read, f, l, begun, &last_status);
  }
}

// After the reply: the download list and the header store complete, the
// marks moved on when every line came and was filed; the group's result.
int EndGroupPass(GroupPass& p, int result, bool complete, int64_t l, int64_t F, const std::string& xov_tmp) {
  const std::string& group = p.group;
  CancelPassEnd();
  bool wrote = p.xov.Close();
  p.xlog.Close();
  bool down_any = p.down_written;
  if (!p.FlushDown() && result == 0) result = 1;
  if (!down_any) {
    long long sz = FileSize(DownFile());
    if (sz == 0 && !RemoveFile(DownFile())) print("! Could not remove the empty DownFile (%s)!\r\n", DownFile().c_str());
  }
  int filed = p.filer.IsOpen() ? p.filer.Close() : 0;
  if (!filed) filed = p.file_failed;
  print("=====> xStats: Headers:%ld, known:%ld, new:%ld, good:%ld, Get:%ld \r\n", cXanz, cXex, cXnew, cXgood, cXsuck);
  if (p.n == 0 || GetGroupNumber(group) == 0) return result;
  if (filed) {
    // The marks stay: the next run asks for the range again.
    print("! The headers of (%s) could not all be filed (%d)!\r\n", group.c_str(), filed);
    return result ? result : filed;
  }
  if (complete) HighWrite(group, l, F);
  if (cXold) wprint("Warning: Very old messages discarded: %ld (%s) [%s]\r\n", cXold, group.c_str(),
                    batServerName.c_str());
  if (!flag_keep_headers) return result;
  if (!wrote) {
    print("! Cannot create xover-temp.file: (%s) (reason:%d)!\r\n", xov_tmp.c_str(), errno);
    return result ? result : -1;
  }
  // The lines as filed are kept below "expired.xov" under a fresh name.
  std::string tmp = NewXoverTmpName(batServerName, group);
  if (tmp.empty()) return -1;
  std::string target = tmp.substr(0, tmp.size() - 4);
  if (!MoveNoReplace(xov_tmp, target)) {
    print("!Could not rename the xover-file (%s) to (%s) - code:%d\r\n", xov_tmp.c_str(), target.c_str(), errno);
    return -1;
  }
  int a = XoverExpireFile(target, group);
  if (a != 0 && result == 0) result = a;
  return result;
}

// One group's pass with the options chosen: GROUP, the range, the XOVER
// reply decided on and filed; 0, or the group's result.
int RunGroupPass(const std::string& group, const PassOptions& opt) {
  int n = GetGroupNumber(group);
  int64_t H = HighRead("High", group), W = HighRead("Low", group);
  if (H < 0 && !suck_all && speedup_headers) {
    int64_t next = -std::min<int64_t>(-H - 1, speedup_headers_ctr);
    ProfileSet(HighFile(), "High", group, std::to_string(next));
    if (debug_header) print("xGroup (%s) - n/a (%d).\r\n", group.c_str(), static_cast<int>(-H));
    return 0;
  }
  if (suck_all) {
    H = 0;
    print(" All headers: \r\n");
  }
  if (H < 0) H = 0;
  ServerGroup sg;
  int result = 0;
  if (!SelectGroup(group, H, &sg, &result)) return result;
  if (!suck_all) FollowReorganisedServer(group, sg, W, &H);
  int64_t f = 0, l = 0;
  if (!ChooseRange(opt, H, sg, &f, &l)) return 0;
  if (!RequestOverview(group, f, l, sg.low, &result)) return result;
  GroupPass p;
  p.group = group;
  p.n = n;
  p.downmode = n > 0 ? grp_tab[static_cast<size_t>(n)].grp_downmode : 0;
  const AHOST2* hx = HostForServer(batServerName, batServerPort);
  if (!hx && batServerPort <= 0) hx = HostForServer(batServerName, portNntp);
  if (hx) p.no_bodies = hx->nobody;
  p.opt = opt;
  p.start = time(nullptr);
  p.cancel_group = IsCancelGroup(group);
  const std::string xov_tmp = PathJoin(datadir, "xover.tmp");
  if (OpenPassFiles(p, xov_tmp) != 0) {
    conn.out_of_step = true;  // the overview reply is left unread
    return 1;
  }
  conn.before_wait = [&p] { p.BeforeOthersRun(); };
  CancelPassStart(group, batServerName);
  bool complete = false;
  result = ReadOverviewReply(p, f, l, &complete);
  conn.before_wait = nullptr;
  if (!complete) conn.out_of_step = true;
  return EndGroupPass(p, result, complete, l, sg.low, xov_tmp);
}

}  // namespace

int FetchGroupHeaders(const std::string& group) {
  PassOptions o;
  o.xmax = xmax;
  o.xpercent = xpercent;
  o.onlygood = onlygood;
  o.replyflag = replyflag;
  o.max_lines = max_lines;
  o.check_filenames = check_filenames;
  o.global_filters_on = global_filters != 0;
  int n = GetGroupNumber(group);
  HeaderOptions file;
  if (n > 0 && HeaderOptionsRead(n, &file)) {
    if (grp_tab[static_cast<size_t>(n)].grp_downopt) {
      o.xmax = file.xmax;
      o.xpercent = file.xpercent;
      o.onlygood = file.onlygood;
      o.replyflag = file.replyflag;
      o.max_lines = file.max_lines;
      o.check_filenames = file.check_filenames;
    }
    o.local_filters = file.flocal != 0;
    if (file.fglobal == 1) o.global_filters_on = true;
    if (file.fglobal == 2) o.global_filters_on = false;
  }
  // A file-name tree that cannot be had switches the check off; it never
  // ends the pass.
  if (o.check_filenames && OpenFileTree(group) != 0) o.check_filenames = 0;
  FilterRead(group, o.local_filters, o.global_filters_on);
  int r = RunGroupPass(group, o);
  FilterFree();
  CloseFileTree();
  return r;
}

int ListGroups() {
  listgrpname = HostFilePath(hostdir, "GrpList-", batServerName, batServerPort, ".txt");
  OutFile f;
  if (!f.Open(listgrpname, flag_newgroups ? "ab" : "wb")) {
    print("! Cannot create the group-list-file: (%s) !\r\n", listgrpname.c_str());
    return 1;
  }
  time_t now = time(nullptr);
  struct tm u {};
  gmtime_r(&now, &u);
  long date = (u.tm_year + 1900 - 2000) * 10000L + (u.tm_mon + 1) * 100L + u.tm_mday;
  if (date == 0) date = 10101;
  long tim = u.tm_hour * 10000L + u.tm_min * 100L + u.tm_sec;
  if (flag_newgroups) {
    long d = ParseLong(ProfileGet(HighFile(), "newgroups", "date").value_or("0"));
    long t = ParseLong(ProfileGet(HighFile(), "newgroups", "time").value_or("0"));
    if (d <= 0) d = 10101;
    char cmd[80];
    // The date and time are UTC; without "GMT" the server would read them
    // as its local time and miss the groups of the hours between.
    snprintf(cmd, sizeof cmd, "newgroups %06ld %06ld GMT\r\n", d, t);
    if (out(cmd)) return 1;
  } else if (out("list\r\n")) {
    return 1;
  }
  if (InLineSkip()) return 1;
  int code = ReplyCode();
  if (code != 231 && code != 215) {
    print("Answer: %s\r\n", line.c_str());
    print("! ''215 List of newsgroups follows'' missing !\r\n");
    return 1;
  }
  long count = 0;
  for (;;) {
    if (InLine()) return 1;
    std::string_view t = line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    if (t == ".") break;
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    f.Put(t);
    f.Put("\r\n");
    ++count;
    if (debug_header && count % 100 == 0) print("%6ld: %s\r\n", count, std::string(t).c_str());
  }
  if (!f.Close()) {
    print("! Cannot create the group-list-file: (%s) !\r\n", listgrpname.c_str());
    return 1;
  }
  print("-----> %ld groups (file:%s)\r\n", count, listgrpname.c_str());
  ProfileSetMany(HighFile(), {{"newgroups", "date", std::to_string(date)}, {"newgroups", "time", std::to_string(tim)}});
  print("Newgroups-Lastdate written: %06ld %06ld\r\n", date, tim);
  return 0;
}

}  // namespace batch_internal
