/*
 * Checks each group's article list "!xoverloc.txt" and header store "x-head.dat" line by line
 * against the message-ID index and the group record. VerifyDataStart sets the shared vf_ state and
 * calls VerifyDataStep repeatedly. After about 20 ms of steps it lets the loop run, then finds the
 * group in hand again by its name. Each step advances a per-group machine: 1 opens the article
 * list, 2 checks one article line, 3 opens the header list, 4 checks one header line. The
 * end-of-list handlers correct the record's counters and move on, while severe findings mark the
 * group through grp_defect for a later repair.
 */
#include "store/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire_internal.h"
#include "store/groups.h"
#include "store/index_lookup.h"

// Nonzero makes mode 2 also read the start of each stored article and compare its header
// (vf_extreme_run).
int vfy_extreme = 0;
// vf_step is the state of VerifyDataStep's per-group machine (1 to 4); a nonzero vf_stop ends the
// run at the next pause for the loop.
int vf_mode = 0, vf_step = 0, vf_active = 0, vf_stop = 0;
// vf_grpnr is the table index of the group in hand; vf_lastgroup is the last one to check, which
// Resync may move.
long vf_grpnr = 0, vf_lastgroup = 0;
std::string vf_grpname;
// The lowest, highest and count of the numbers seen so far in the list being read; reset before
// each list.
long vf_min = 0, vf_max = 0, vf_anz = 0;
int vf_err_fixed = 0, vf_err_severe = 0;
// vf_sum is the estimated total of steps, vf_done the steps taken, and vf_percent the last
// percentage printed.
long vf_sum = 0, vf_done = 0, vf_percent = 0;

namespace {

// Steps run this long before the loop is served, unless long_job_turn_hook decides instead.
constexpr int64_t kStepMs = 20;
// Bound for the line stream, and the most of an article's start that an extreme run reads.
constexpr size_t kMaxLine = 8192;

// The list being read, kept between steps.
std::optional<CFile> vf_file;
// Reads from vf_file, so it is always reset before the file is.
std::optional<expire_detail::LineStream> vf_lines;
bool vf_extreme_run = false;

// Requires vf_grpnr to be a valid table index; Resync restores this after the loop has run.
GroupEntry& Cur() { return grp_tab[static_cast<size_t>(vf_grpnr)]; }

// A severe finding: counted, logged with the offending line, and (unless
// `mark` is false) the group needs a repair.
void Severe(const std::string& text, std::string_view line, bool mark = true) {
  ++vf_err_severe;
  if (mark && vf_grpnr > 0 && vf_grpnr <= group_anz) ++Cur().grp_defect;
  eprint("%s", text.c_str());
  if (!line.empty()) print("%.*s\r\n", static_cast<int>(line.size()), line.data());
}

// Output longer than 2047 characters is cut off by snprintf.
template <typename... A>
std::string Fmt(const char* fmt, A... args) {
  char b[2048];
  snprintf(b, sizeof b, fmt, args...);
  return b;
}

// False when the list cannot be opened, and nothing is left open then.
bool OpenList(const char* name) {
  vf_lines.reset();
  vf_file.emplace(PathJoin(GroupDir(vf_grpname), name), "rb");
  if (!*vf_file) {
    vf_file.reset();
    return false;
  }
  vf_lines.emplace(vf_file->get(), kMaxLine);
  return true;
}

// False at the end of the list or when no list is open; the offset is not used.
bool NextLine(std::string* line) {
  int64_t off = 0;
  return vf_lines && vf_lines->Next(line, &off);
}

void CloseList() {
  vf_lines.reset();
  vf_file.reset();
}

// Message-ID of the fifth field of an overview line (the number is the
// first); false when the line has no fifth field.
bool MessageIdOf(std::string_view line, std::string* id) {
  // For example "12\tsubj\tfrom\tdate" has three tabs, so it has no fifth field.
  if (std::count(line.begin(), line.end(), '\t') < 4) return false;
  id->assign(expire_detail::TrimId(OverviewField(line, 4)));
  return true;
}

// Whether the path does not exist (the only way, with a bad record frame,
// that an article counts as gone).
bool Missing(const std::string& path) {
  struct stat st;
  // Only ENOENT counts; a stat that fails for another reason does not make the article gone.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

enum class Fetch { kFound, kGone, kUnreadable };

// Opens the stored article of the record found last (base_fp on kFound).
// A missing file or a record frame that does not hold up is kGone; any
// other failure (a file that cannot be read, a record that names no place)
// leaves the record alone.
Fetch FetchArticle(const std::string& id, uint32_t flags, int32_t where, int32_t number) {
  // A data-file record holds the negated data-file number in `where` and no article number. For
  // example, where -3 with number 0 names data file 3. A non-negative `where` or a positive number
  // does not fit that form.
  std::string path;
  if (flags & kMsgDataFile) {
    if (where >= 0 || number > 0) return Fetch::kUnreadable;
    path = DataFileName(-static_cast<long>(where));
  } else {
    int g = GroupByCode(where);
    // A group-file record whose group code no group has counts as gone.
    if (g == 0) return Fetch::kGone;
    path = ArticlePath(grp_tab[static_cast<size_t>(g)].grp_name, number);
  }
  if (Missing(path)) return Fetch::kGone;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fetch::kUnreadable;
  // On success this leaves the open article in base_fp and its length in base_length, which
  // CheckStored uses. Slot 1 is then selected again for the index calls that follow.
  int r = DataGetArticle(2, id, 0, vf_grpname);
  tree_nr = 1;
  if (r == 0) return Fetch::kFound;
  // -5 and -6: the record's "#! rhead" / "#! rnews" frame is not there.
  if ((flags & kMsgDataFile) && (r == -5 || r == -6)) return Fetch::kGone;
  return Fetch::kUnreadable;
}

// Modes 2 and extreme: the stored article itself.
void CheckStored(const std::string& id, std::string_view line) {
  // These fields come from the record that FindFlags found last.
  uint32_t flags = TreeFlags();
  int32_t where = TreeInfoField(kRecWhere), number = TreeInfoField(kRecNumber);
  Fetch f = FetchArticle(id, flags, where, number);
  const char* g = vf_grpname.c_str();
  if (f == Fetch::kGone) {
    tree_nr = 1;
    // The record is searched again, then kMsgExpired is added to its flags. It counts as minor
    // only when both calls succeed.
    if (TreeFind(id) > 0 && TreeUpdatePos(id, static_cast<long>(TreeFlags() | kMsgExpired), 0) == 0) {
      ++vf_err_fixed;
      wprint("Verify(%s). Cannot find article  %s . MsgId set to expired.\r\n", g, id.c_str());
    } else {
      Severe(Fmt("Verify(%s). Cannot find article  %s . And cannot expire the message!\r\n", g, id.c_str()), line);
    }
    return;
  }
  if (f == Fetch::kUnreadable) {
    // No length is known here, so 0 is printed.
    Severe(Fmt("Verify(%s). Cannot read article %s (len:%ld). REPAIR !\r\n", g, id.c_str(), 0L), line);
    return;
  }
  long len = base_length;
  std::string head;
  bool read_ok = true;
  // Only extreme runs read the article: at most kMaxLine bytes of its start, so a 20000-byte
  // article reads 8192.
  if (len > 0 && vf_extreme_run) {
    head.resize(static_cast<size_t>(std::min<long>(len, static_cast<long>(kMaxLine))));
    read_ok = fread(head.data(), 1, head.size(), base_fp) == head.size();
  }
  // The article is closed on every path after kFound, before any finding is logged.
  cclose(base_fp);
  base_fp = nullptr;
  // An empty article is severe in every mode that fetches it.
  if (len == 0) {
    Severe(Fmt("Verify(%s). Article file is empty (len:%ld). REPAIR !\r\n", g, len), line);
    return;
  }
  // A plain mode-2 run stops here: the article exists, opens and is not empty.
  if (!vf_extreme_run) return;
  if (!read_ok) {
    Severe(Fmt("Verify(%s). Cannot read article %s (len:%ld). REPAIR !\r\n", g, id.c_str(), len), line);
    return;
  }
  // Fills sc_msgid and sc_newsgroup from the article's head.
  ScanHeader(head);
  if (sc_msgid != id) {
    Severe(Fmt("Verify(%s). Article %s (len:%ld) wrong msgid: (%s). Repair!\r\n", g, id.c_str(), len, sc_msgid.c_str()),
           line);
    return;
  }
  // Skipped for names without a dot, '~' groups and the two control groups. The match is by
  // substring. With mark false it counts as severe but does not mark the group, since the move is
  // manual.
  if (vf_grpname.find('.') != std::string::npos && vf_grpname[0] != '~' && vf_grpname != "control.newgroup" &&
      vf_grpname != "control.cancel" && sc_newsgroup.find(vf_grpname) == std::string::npos)
    Severe(Fmt("Verify(%s). Article %s (len:%ld) belongs to: (%s). Move manually!\r\n", g, id.c_str(), len,
               sc_newsgroup.c_str()),
           line, false);
}

// The number at a list line's start; false for a severe finding (logged).
bool CheckNumber(std::string_view line, const char* illegal, const char* decreasing) {
  long n = expire_detail::LeadingNumber(line);
  if (n <= 0) {
    Severe(Fmt(illegal, vf_grpname.c_str()), line);
    return false;
  }
  // Lists are appended in number order: a number not above the highest so
  // far (a repeat as well) breaks every lookup by number.
  if (vf_anz > 0 && n <= vf_max) {
    Severe(Fmt(decreasing, vf_grpname.c_str(), vf_max, n), line);
    return false;
  }
  if (vf_anz == 0) vf_min = n;
  vf_max = n;
  ++vf_anz;
  return true;
}

// Searches slot 1: the flags, or -1 (logged, severe) when the index is
// defective.
long FindFlags(const std::string& id, std::string_view line) {
  // Selects slot 1, the message-ID index. The result is 0 when the ID is not found, so a missing
  // ID reads as "no flags".
  tree_nr = 1;
  long r = TreeFind(id);
  if (r < 0) {
    Severe(Fmt("Verify(%s). Message Tree defective. REBUILD NECESSARY!:\r\n", vf_grpname.c_str()), line);
    return -1;
  }
  return r == 0 ? 0 : static_cast<long>(TreeFlags());
}

// Empty lines and lines starting with '*' are passed over. Mode 0 checks only the numbering, and
// an index failure sets *result to -1, which ends the run.
void ArticleLine(std::string_view line, int* result) {
  if (line.empty() || line[0] == '*') return;
  if (!CheckNumber(line, "Verify(%s). Illegal line in article-xover:\r\n",
                   "Verify(%s). Decreasing number in article-xover: (%ld -> %ld)\r\n"))
    return;
  if (vf_mode == 0) return;
  std::string id;
  if (!MessageIdOf(line, &id)) {
    Severe(Fmt("Verify(%s). Cannot extract msgid from article xover:\r\n", vf_grpname.c_str()), line);
    return;
  }
  long flags = FindFlags(id, line);
  if (flags < 0) {
    *result = -1;
    return;
  }
  // An expired record needs no article.
  if (flags & kMsgExpired) return;
  if (flags & (kMsgGroupFile | kMsgDataFile)) {
    if (vf_mode >= 2) CheckStored(id, line);
    return;
  }
  // Reached both when the ID is absent and when its record names no storage.
  Severe(Fmt("Verify(%s). MsgID from article-xover not in Message Tree. REPAIR !\r\n", vf_grpname.c_str()), line);
}

// A line "+000000000\t42\t..." is checked as "42\t...". A '+' line without a tab becomes empty and
// is illegal.
void HeaderLine(std::string_view line, int* result) {
  if (line.empty() || line[0] == '*') return;
  if (line[0] == '+') {
    size_t tab = line.find('\t');
    line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
  }
  if (!CheckNumber(line, "Verify(%s). Illegal line in header xover:\r\n",
                   "Verify(%s). Decreasing header number in xover (%ld->%ld):\r\n"))
    return;
  if (vf_mode == 0) return;
  std::string id;
  if (!MessageIdOf(line, &id)) {
    Severe(Fmt("Verify(%s). Cannot extract msgid from header xover:\r\n", vf_grpname.c_str()), line);
    return;
  }
  long flags = FindFlags(id, line);
  if (flags < 0) {
    *result = -1;
    return;
  }
  // For headers, the header flag or any storage flag is enough.
  if (!(flags & (kMsgHeader | kMsgGroupFile | kMsgDataFile)))
    Severe(Fmt("Verify(%s). Header MsgID from Xover not in Message Tree. REPAIR !\r\n", vf_grpname.c_str()), line);
}

// The record's count is lowered to the list's count but never raised. The minimum follows the
// list.
void EndOfArticles() {
  CloseList();
  GroupEntry& g = Cur();
  const char* n = vf_grpname.c_str();
  if (aDsp) print("Verify(%s) %ld [%ld-%ld]. End of article list.\r\n", n, vf_anz, vf_min, vf_max);
  // Lookups by Message-ID go through the article index.
  if (vf_anz > 0 && Missing(PathJoin(GroupDir(vf_grpname), "!index.txt")))
    Severe(Fmt("Verify(%s). Article index \"!index.txt\" missing. REPAIR !\r\n", n), {});
  bool changed = false;
  if (g.grp_anz > vf_anz) {
    eprint("Verify (%s): Article count wrong (new:%ld, old:%ld) Fixed.\r\n", n, vf_anz, g.grp_anz);
    g.grp_anz = vf_anz;
    ++vf_err_fixed;
    changed = true;
  }
  if (vf_anz > 0) {
    if (g.grp_min != vf_min) {
      wprint("Verify (%s): Article minimum wrong (new:%ld, old:%ld) fixed.\r\n", n, vf_min, g.grp_min);
      g.grp_min = vf_min;
      ++vf_err_fixed;
      changed = true;
    }
    // The maximum is only raised, so a list maximum of 120 over a record's 100 gives 120. It
    // counts as severe, though the group is not marked.
    if (g.grp_max < vf_max) {
      wprint("Verify (%s): Article maximum wrong (new:%ld, old:%ld) fixed.\r\n", n, vf_max, g.grp_max);
      g.grp_max = vf_max;
      ++vf_err_severe;
      changed = true;
    }
  } else if (g.grp_min == 0 || g.grp_max == 0) {
    if (aDsp) print("Verify (%s): Empty group. Article min/max aligned to 2/1. Fixed.\r\n", n);
    g.grp_min = 2;
    g.grp_max = 1;
    ++vf_err_fixed;
    changed = true;
  }
  // The record is written only when a counter changed.
  if (changed) GroupDataWrite(static_cast<int>(vf_grpnr));
  // The same group's header list comes next.
  vf_step = 3;
}

// Unlike the article count, the header count follows the list either way.
void EndOfHeaders() {
  CloseList();
  GroupEntry& g = Cur();
  const char* n = vf_grpname.c_str();
  // Lookups by header number go through the position index.
  if (vf_anz > 0 && Missing(PathJoin(GroupDir(vf_grpname), "x-idx.dat")))
    Severe(Fmt("Verify(%s). Header index \"x-idx.dat\" missing. REPAIR !\r\n", n), {});
  bool changed = false;
  auto fix = [&](long* field, long value, const char* fmt) {
    wprint(fmt, n, value, *field);
    *field = value;
    ++vf_err_fixed;
    changed = true;
  };
  if (g.grp_headanz != vf_anz) fix(&g.grp_headanz, vf_anz, "Verify (%s): Header count wrong (new:%ld, old:%ld) fixed\r\n");
  if (vf_anz > 0) {
    if (g.grp_headmin != vf_min)
      fix(&g.grp_headmin, vf_min, "Verify (%s): Header minimum wrong (new:%ld, old:%ld) fixed.\r\n");
    if (g.grp_headmax < vf_max)
      fix(&g.grp_headmax, vf_max, "Verify (%s): Header maximum wrong (new:%ld, old:%ld) fixed.\r\n");
  } else if (g.grp_headmin == 0 || g.grp_headmax == 0) {
    wprint("Verify (%s): Empty group. Header min/max aligned to 2/1. Fixed.\r\n", n);
    g.grp_headmin = 2;
    g.grp_headmax = 1;
    ++vf_err_fixed;
    changed = true;
  }
  if (changed) GroupDataWrite(static_cast<int>(vf_grpnr));
  // Moves to the next group at step 1.
  ++vf_grpnr;
  vf_step = 1;
}

// After the loop ran: a handler may have deleted groups, which renumbers
// the ones after them. The group in hand is found again by its name, so
// that its counters are never corrected from another group's lists.
void Resync(bool all) {
  // At step 1 no group is in hand, so nothing is found again.
  if (vf_step != 1 && !vf_grpname.empty() &&
      (vf_grpnr > group_anz || Cur().grp_name != vf_grpname)) {
    int n = GetGroupNumber(vf_grpname);
    if (n > 0) {
      vf_grpnr = n;
    } else {
      wprint("Verify(%s): The group was deleted meanwhile.\r\n", vf_grpname.c_str());
      CloseList();
      // In a single-group run, vf_lastgroup drops below vf_grpnr, so the run ends at the next
      // step.
      vf_step = 1;  // the next group took its number
      if (!all) vf_lastgroup = vf_grpnr - 1;
    }
  }
  // A run over all groups follows groups added or removed meanwhile; a single-group run follows
  // its group's new number.
  if (all)
    vf_lastgroup = group_anz;
  else if (vf_step != 1)
    vf_lastgroup = vf_grpnr;
}

// Clearing vf_active ends VerifyDataStart's loop.
void Finish() {
  CloseList();
  if (vf_err_fixed) eprint("VerifyData(): Fixed minor inconsitencies: %d\r\n", vf_err_fixed);
  if (vf_err_severe) eprint("VerifyData(): Severe errors which need repair: %d\r\n", vf_err_severe);
  if (!vf_err_fixed && !vf_err_severe) print("VerifyData(%d): No problems found.\r\n", vf_mode);
  vf_active = 0;
}

}  // namespace

// Prints only every 128 steps, and only when the percentage changed. With 640 of 1000 done it
// prints 64 %.
void VerifyProgress() {
  ++vf_done;
  // The total comes from the group records; the lists may hold more lines.
  if (vf_done > vf_sum) vf_sum = vf_done;
  if (vf_mode == 0 || (vf_done & 127) != 0) return;
  long pc = vf_sum > 0 ? std::min(100L, vf_done * 100 / vf_sum) : 0;
  if (pc == vf_percent) return;
  vf_percent = pc;
  if (iDsp) print("Progress:  %ld %% (%ld of %ld done) %s\r\n", pc, vf_done, vf_sum, vf_grpname.c_str());
}

int VerifyDataStep() {
  if (!vf_active) return 0;
  // Checked on every step, since group_anz may shrink while the loop runs.
  if (vf_grpnr > vf_lastgroup || vf_grpnr > group_anz) {
    Finish();
    return 0;
  }
  int result = 0;
  std::string line;
  switch (vf_step) {
    case 1:
      vf_min = vf_max = vf_anz = 0;
      VerifyProgress();
      vf_grpname = Cur().grp_name;
      // Groups that are unnamed or start with '~' are skipped with one step of progress and no
      // lists.
      if (vf_grpname.empty() || vf_grpname[0] == '~') {
        ++vf_grpnr;
        break;
      }
      if (aDsp || vf_mode > 0)
        print("Verify(%s) Articles: %ld [%ld-%ld]\r\n", vf_grpname.c_str(), Cur().grp_anz, Cur().grp_min,
              Cur().grp_max);
      // A missing list is handled as an empty one, so the record's counters are compared with 0.
      if (OpenList("!xoverloc.txt"))
        vf_step = 2;
      else
        EndOfArticles();
      break;
    case 2:
      VerifyProgress();
      if (NextLine(&line))
        ArticleLine(line, &result);
      else
        EndOfArticles();
      break;
    case 3:
      vf_min = vf_max = vf_anz = 0;
      VerifyProgress();
      if (aDsp || vf_mode > 0)
        print("Verify(%s) Headers: %ld [%ld-%ld]\r\n", vf_grpname.c_str(), Cur().grp_headanz, Cur().grp_headmin,
              Cur().grp_headmax);
      if (OpenList("x-head.dat")) {
        vf_step = 4;
      } else {
        if (aDsp) print("Verify(%s): No header-list found.\r\n", vf_grpname.c_str());
        EndOfHeaders();
      }
      break;
    case 4:
      VerifyProgress();
      if (NextLine(&line))
        HeaderLine(line, &result);
      else
        EndOfHeaders();
      break;
    default:
      eprint("Verification of %s: unknown step %d; stopped\r\n", vf_grpname.c_str(), vf_step);
      CloseList();
      vf_active = 0;
      return 0;
  }
  // Only an index failure gets here. The run stops without Finish, so no summary is printed.
  if (result < 0) {
    CloseList();
    vf_active = 0;
  }
  return result;
}

// Returns 1 while a run is active and 0 for a group number out of range, both without starting.
int VerifyDataStart(int intensive, int group, int silent) {
  if (vf_active) {
    wprint("VerifyData(): A verification is running already.\r\n");
    return 1;
  }
  if (group < 0 || group > group_anz) {
    eprint("VerifyData(): No group %d.\r\n", group);
    return 0;
  }
  // Group 0 means all groups, 1 to group_anz.
  long first = group ? group : 1, last = group ? group : group_anz;
  // The marks of the previous run go, in every group: a group outside the
  // range is not known to be defective any more either.
  for (size_t i = 1; i < grp_tab.size(); ++i) grp_tab[i].grp_defect = 0;
  vf_sum = 0;
  for (long n = first; n <= last; ++n) {
    const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    // A step a line, one to open each list and one at the end of each.
    vf_sum += std::max(0L, g.grp_anz) + std::max(0L, g.grp_headanz) + 4;
  }
  vf_done = vf_percent = 0;
  print("VerifyData(): Check database... (%ld items)\r\n", vf_sum);
  // Out-of-range values are clamped: 5 gives 2 and -1 gives 0.
  vf_mode = std::clamp(intensive, 0, 2);
  vf_extreme_run = vf_mode == 2 && vfy_extreme != 0;
  vf_err_fixed = vf_err_severe = 0;
  vf_grpnr = first;
  vf_lastgroup = last;
  vf_step = 1;
  vf_stop = 0;
  vf_active = 1;
  int result = 0;
  int64_t since = LoopNowMs();
  while (vf_active) {
    if (VerifyDataStep() < 0) {
      result = -1;
      break;
    }
    // At most 256 handlers are served. Slot 1 is then selected again, and Resync finds the group
    // in hand.
    if (vf_active && (long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - since >= kStepMs)) {
      for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
      }
      tree_nr = 1;
      since = LoopNowMs();
      Resync(group == 0);
      if (vf_stop) {
        wprint("VerifyData(): Stopped by the operator.\r\n");
        CloseList();
        vf_active = 0;
      }
    }
  }
  vf_stop = 0;
  long marks = 0;
  for (size_t i = 1; i < grp_tab.size(); ++i) marks += grp_tab[i].grp_defect;
  // A clean result needs no marked group and no failing step. Severe counts without a mark, such
  // as a raised maximum or an article in another group, do not lead to the repair question.
  if (marks == 0 && result == 0) {
    if (!silent)
      Note(vf_err_fixed ? "Verify: This test fixed some minor problems." : "Verify: This test found no problems.",
           "Brisel - Verify Database");
    return 0;
  }
  // When silent, a marked group or an index failure gives -1 without asking.
  if (silent) return -1;
  eprint("Error detected during Database Verification (%ld findings in marked groups).\r\n", marks);
  // Repair(1) takes the groups whose grp_defect is set; a nonzero result is reported as failed.
  if (Question("verify.repair",
               "Error detected during Database Verification\r\nIt is recommended to Repair the Database!"
               "\r\nStart Repair on defective groups right now ?",
               "Brisel: Boot", MB_YESNO) == IDYES &&
      Repair(1) != 0)
    Note("Repair failed!\r\n\r\nYou should REBUILD Brisel", "Brisel: Repair");
  return 0;
}

// For example: "intensive, group x, 40 % (400 of 1000 done), 1 minor, 0 severe". Mode 2 with
// vfy_extreme set reads "extreme".
std::string VerifyStatus() {
  if (!vf_active) return {};
  long pc = vf_sum > 0 ? std::min(100L, vf_done * 100 / vf_sum) : 0;
  static const char* const kMode[] = {"quick", "intensive", "everything"};
  std::string mode = vf_mode == 2 && vf_extreme_run ? "extreme" : kMode[std::clamp(vf_mode, 0, 2)];
  return mode + ", group " + vf_grpname + ", " + std::to_string(pc) + " % (" + std::to_string(vf_done) + " of " +
         std::to_string(vf_sum) + " done), " + std::to_string(vf_err_fixed) + " minor, " +
         std::to_string(vf_err_severe) + " severe" + (vf_stop ? ", stopping" : "");
}
