/*
 * Keeps the in-memory table of newsgroups and mirrors it to disk. The table is built from
 * "grp-list.dat", one name per line, plus each group's "!data.txt" counters and "!options.ini"
 * settings. If that list is missing, it is upgraded from the old one-line-per-group format or
 * rebuilt from the group directories. Group codes come from "grp-tree.dat", a file of "code,name"
 * lines that only grows; it is cached in memory and re-read when its stat changes, and grp_reco
 * maps codes back to table numbers after each CreateReco. Options flow through shared globals, so
 * GroupOptionsRead(n) must come before GroupOptionsWrite(n) for the same group. The sorted
 * catalogue "grp-sum.dat" is searched by bisecting the file rather than loading it.
 */
#include "store/base.h"
#include "store/groups.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "platform/text.h"

// Numbering starts at 1: grp_tab always holds group_anz + 1 entries and slot 0 stays an empty
// GroupEntry, which is why the table starts with one element.
long group_anz = 0;
std::vector<GroupEntry> grp_tab(1);
// Maps a group code to its table number; it goes stale on any table change until CreateReco
// rebuilds it, except that AddNewGroup sets its own entry directly.
std::unordered_map<long, int> grp_reco;

// Option values shared by all groups: GroupOptionsRead fills them from one group's file and
// GroupOptionsWrite writes them into one, so they hold whatever group was read last.
long g_xmax, g_xpercent, g_onlygood, g_replyflag, g_max_lines, g_autoshowflag, g_check_filenames;
long g_exdays, g_exhours, g_exmax, g_hdays, g_hmax, g_volume, g_fglobal, g_flocal;
std::string g_mymail;

namespace {

// Table numbers run from 1 to group_anz; 0 is what GetGroupNumber and GroupByCode return for "not
// found", so it is rejected here too.
bool ValidNumber(int n) { return n >= 1 && n <= group_anz; }

// Groups whose record waits for the next batch write (GroupDataFlush).
std::set<std::string> g_data_later;
// Groups whose options file could not be read as written, and why: they
// run with defaults where the file fails, and the file is left for the
// operator to mend (status lists them).
std::map<std::string, std::string> g_option_faults;

// A whole number, blanks around it allowed.
bool IsWholeNumber(std::string_view v) {
  // Outer blanks and tabs are trimmed first, then one optional sign is allowed: " -12 " passes,
  // while "+", "" and "1.5" fail because nothing or a non-digit remains after the sign.
  size_t i = 0, e = v.size();
  while (i < e && (v[i] == ' ' || v[i] == '\t')) ++i;
  while (e > i && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  if (i < e && (v[i] == '-' || v[i] == '+')) ++i;
  if (i == e) return false;
  for (; i < e; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

std::string ListPath() { return PathJoin(datadir, "grp-list.dat"); }
std::string TreePath() { return PathJoin(datadir, "grp-tree.dat"); }
std::string DataPath(const std::string& name) { return PathJoin(GroupDir(name), "!data.txt"); }
std::string OptionsPath(const std::string& name) { return PathJoin(GroupDir(name), "!options.ini"); }

// Splits a text file into lines without their CR LF.
std::vector<std::string> ReadLines(const std::string& path, size_t max_len) {
  std::vector<std::string> out;
  std::string text;
  if (!ReadWholeFile(path, text)) return out;
  // A file that cannot be read gives an empty vector. A final newline adds no empty last line, but
  // blank lines inside are kept: "a\r\n\r\nb" gives "a", "", "b".
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Longer lines are cut to max_len rather than dropped, so a caller still sees a (shortened)
    // line for them.
    if (line.size() > max_len) line.resize(max_len);
    out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

// The codes of "grp-tree.dat", held in memory and re-read only when the file
// changed behind our back: the file stays the record, the map spares a scan
// per lookup.
struct CodeCache {
  // ino, size and mtime identify the file version the map was built from; size -1 stands for "file
  // did not exist".
  bool loaded = false;
  std::string path;
  ino_t ino = 0;
  off_t size = -1;
  long long mtime = 0;
  std::unordered_map<std::string, long> codes;
  // lines and maxcode together choose the next free code in GetGroupCode.
  long lines = 0;
  long maxcode = 0;
} g_codes;

bool StatOf(const std::string& path, ino_t& ino, off_t& size, long long& mtime) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  ino = st.st_ino;
  size = st.st_size;
  // The modification time is kept in nanoseconds, so two writes within the same second still count
  // as a change.
  mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

void LoadCodes() {
  std::string path = TreePath();
  ino_t ino = 0;
  off_t size = -1;
  long long mtime = 0;
  bool exists = StatOf(path, ino, size, mtime);
  // The cache is kept only when the path and all three stat values match. A file that is still
  // missing matches too, because size was stored as -1 and StatOf left it at -1.
  if (g_codes.loaded && g_codes.path == path && g_codes.ino == ino && g_codes.size == size && g_codes.mtime == mtime)
    return;
  g_codes = CodeCache{};
  g_codes.loaded = true;
  g_codes.path = path;
  g_codes.ino = ino;
  g_codes.size = exists ? size : -1;
  g_codes.mtime = mtime;
  if (!exists) return;
  // Comment lines ('#', ';') and lines starting with a blank are skipped. Every other line counts
  // toward lines even without a comma. The code is the number at the line's start, and the name is
  // everything after the first comma. emplace keeps the first code when a name appears twice.
  for (const std::string& line : ReadLines(path, 1023)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == ' ') continue;
    ++g_codes.lines;
    long code = ParseLong(line);
    g_codes.maxcode = std::max(g_codes.maxcode, code);
    size_t comma = line.find(',');
    if (comma != std::string::npos) g_codes.codes.emplace(line.substr(comma + 1), code);
  }
}

void Table(size_t n) { grp_tab.resize(n + 1); }

void ClearTable() {
  group_anz = 0;
  grp_tab.assign(1, GroupEntry{});
  grp_reco.clear();
  g_option_faults.clear();
}

// Appends a group with only its name; its files are read by the caller.
int AppendGroup(const std::string& name) {
  // The new slot is reset to a fresh entry holding only the name, so nothing is left over from a
  // group that used the slot before DropLast.
  ++group_anz;
  Table(static_cast<size_t>(group_anz));
  grp_tab[static_cast<size_t>(group_anz)] = GroupEntry{};
  grp_tab[static_cast<size_t>(group_anz)].grp_name = name;
  return static_cast<int>(group_anz);
}

// Removes only the last entry; callers use it to undo AppendGroup when the group's data cannot be
// read.
void DropLast() {
  if (group_anz <= 0) return;
  --group_anz;
  Table(static_cast<size_t>(group_anz));
}

// The code stored with a group must be the one "grp-tree.dat" gives its name.
void CheckCode(int n) {
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  // GetGroupCode may append a new line to "grp-tree.dat" when the name has no code yet, so this
  // check can assign codes.
  long code = GetGroupCode(g.grp_name);
  // A negative code is an error from GetGroupCode; the stored code is left unchanged then.
  if (code < 0) {
    eprint("Group list: the entry of %s is damaged\r\n", g.grp_name.c_str());
    return;
  }
  if (code == g.grp_code) return;
  long stored = g.grp_code;
  g.grp_code = code;
  // A damaged file is not written over: what the operator wrote there
  // stays for them to mend.
  if (g_option_faults.count(g.grp_name)) return;
  // A stored code of 0 means the options file gave none, so the code is adopted silently; any
  // other mismatch is announced.
  if (stored != 0)
    wprint("Group %s: its options file names group code %ld, but the group's code is %ld: the file is corrected.\r\n",
           g.grp_name.c_str(), stored, code);
  // The options file is rewritten whole: its other sections must be the
  // group's own, not those of the group read before.
  GroupOptionsRead(n);
  GroupOptionsWrite(n);
}

int ReadList() {
  std::vector<std::string> lines = ReadLines(ListPath(), 1023);
  for (const std::string& name : lines) {
    // Lines shorter than three characters, or starting with a blank, '#' or ';', are not group
    // names.
    if (name.size() < 3 || name[0] == ' ' || name[0] == '#' || name[0] == ';') continue;
    if (group_anz >= kMaxGroups) {
      print("Group list: Maximum number of groups exceeded (max=%ld), rest ignored.\r\n", kMaxGroups);
      // The code map is still built for the groups already read before the early return with 3.
      CreateReco();
      return 3;
    }
    if (!GroupNameAllowed(name)) {
      eprint("Group list: Illegal group name skipped (%s)\r\n", name.c_str());
      continue;
    }
    int n = AppendGroup(name);
    // A group stays in the table only if its "!data.txt" exists and names it exactly; otherwise it
    // is dropped again.
    if (GroupDataRead(n) != 0) {
      DropLast();
      continue;
    }
    CheckCode(n);
  }
  if (iDsp) print("%ld newsgroup(s) found.\r\n", group_anz);
  CreateReco();
  return 0;
}

// Words are never empty because the splitter skips empty pieces, so w[i][0] is valid whenever i is
// in range.
bool FlagWord(const std::vector<std::string>& w, size_t i, char on) { return i < w.size() && w[i][0] == on; }

// One line of the old list: name, counters and flag words separated by
// single blanks. false for a line that is no group.
bool ParseOldLine(const std::string& line, GroupEntry& g) {
  if (line.empty() || line[0] == ' ' || line.find(' ') == std::string::npos) {
    print("! Illegal group-line in the GroupFile:\r\n");
    return false;
  }
  std::vector<std::string> w;
  size_t pos = 0;
  // Splits on single blanks; runs of blanks yield no empty words ("a  b" gives "a", "b"). The loop
  // runs to pos == size so the last word is included.
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    if (sp > pos) w.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  g = GroupEntry{};
  g.grp_name = Lower(w[0]);
  g.grp_downmode = 1;
  g.grp_base = base_default;
  long* nums[] = {&g.grp_min, &g.grp_max, &g.grp_anz, &g.grp_new, &g.grp_unread};
  size_t i = 1;
  for (long* p : nums)
    if (i < w.size()) *p = ParseLong(w[i++]);
  if (i < w.size() && w[i].size() == 2 && w[i][0] == 'M' && w[i][1] >= '0' && w[i][1] <= '2')
    g.grp_downmode = w[i++][1] - '0';
  g.grp_visible = FlagWord(w, i++, 'V');
  g.grp_autoload = FlagWord(w, i++, 'A');
  g.grp_usenet = FlagWord(w, i++, 'U');
  long* heads[] = {&g.grp_headmin, &g.grp_headmax, &g.grp_headanz};
  for (long* p : heads)
    if (i < w.size()) *p = ParseLong(w[i++]);
  if (i < w.size() && (w[i] == "B" || w[i] == "b")) g.grp_base = w[i++] == "B";
  g.grp_friends = FlagWord(w, i++, 'F');
  g.grp_moderated = FlagWord(w, i++, 'M');
  g.grp_expost = FlagWord(w, i++, 'P');
  g.grp_exfeed = FlagWord(w, i++, 'I');
  g.grp_modmail = FlagWord(w, i++, 'S');
  g.grp_code = 0;
  if (i < w.size() && w[i][0] == '#') g.grp_code = ParseLong(w[i].substr(1));
  // A missing or non-positive "#code" is replaced by the name's code from "grp-tree.dat", which
  // may create one.
  if (g.grp_code <= 0) g.grp_code = GetGroupCode(g.grp_name);
  return true;
}

// The list of the old format, read once and written in the new one.
int UpgradeOld(const std::string& old) {
  print("Group list: Try to upgrade from old grouplist (%s).\r\n", old.c_str());
  for (const std::string& line : ReadLines(old, 1023)) {
    GroupEntry g;
    if (!ParseOldLine(line, g)) continue;
    if (!GroupNameAllowed(g.grp_name) || g.grp_code < 0 || GetGroupNumber(g.grp_name)) {
      eprint("Group list: Illegal group name skipped (%s)\r\n", g.grp_name.c_str());
      continue;
    }
    if (group_anz >= kMaxGroups) {
      print("Group list: Maximum number of groups exceeded (max=%ld), rest ignored.\r\n", kMaxGroups);
      break;
    }
    int n = AppendGroup(g.grp_name);
    // The parsed entry replaces the fresh one AppendGroup made, so counters and flags come from
    // the old line.
    grp_tab[static_cast<size_t>(n)] = g;
    SetGroupCreation(n);
  }
  if (group_anz == 0) return 1;
  WriteGroupListNew();
  // Each group gets its directory and a data file. Its options are read first, from an existing
  // file or as zeros, so the rewrite keeps per-group globals instead of those of the previous
  // group.
  for (int n = 1; n <= group_anz; ++n) {
    MakeDir(GroupDir(grp_tab[static_cast<size_t>(n)].grp_name));
    GroupOptionsRead(n);
    GroupDataWrite(n);
    GroupOptionsWrite(n);
  }
  std::string renamed = PathJoin(serverdir, "grp-list.old");
  // Renaming the old list only matters for the report; the new list is already written, and the
  // function returns 0 either way.
  if (MoveNoReplace(old, renamed))
    print("Grouplist updated to new format.\r\n");
  else
    eprint("Upgrade grouplist: Could not rename old grouplist (%s) -> (%s) [code:%d]\r\n", old.c_str(),
           renamed.c_str(), errno);
  CreateReco();
  return 0;
}

// Returns 1 when the server directory is missing. It returns 0 with an empty table when the
// rebuilt list cannot be written; otherwise it hands over to ReadList, which still needs each
// group's data file.
int Rebuild() {
  print("Group list: Seeking group directories...\r\n");
  print("Repair server-groups (%s)...\r\n", serverdir.c_str());
  if (!DirExists(serverdir)) {
    print("Group list: no group directories found in %s\r\n", serverdir.c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (const std::string& d : ListDir(serverdir, "*", true))
    if (GroupNameAllowed(d)) names.push_back(d);
  if (names.empty()) {
    print("No newsgroups found: 'brisel.announce' created automatically\r\n");
    // With no group directories at all, a single group is created with visible 1, autoload 1 and
    // usenet 0.
    AddNewGroup("brisel.announce", 1, 1, 0);
    return 0;
  }
  print("Repaired groups: %ld.\r\n", static_cast<long>(names.size()));
  std::string text;
  for (const std::string& n : names) text += n + "\r\n";
  if (!WriteFileAtomic(ListPath(), text)) {
    print("Group Repair failed - cant write groupfile. No newsgroups !\r\n");
    ClearTable();
    return 0;
  }
  // The write is checked again by size, since an empty or missing list would leave no groups.
  if (FileSize(ListPath()) <= 0) {
    print("Group Repair failed - no newsgroups !\r\n");
    ClearTable();
    return 0;
  }
  return ReadList();
}

}  // namespace

std::string GroupDir(const std::string& name) { return PathJoin(serverdir, name); }

bool GroupNameAllowed(std::string_view name) {
  if (name.empty() || name.size() > kMaxGroupName) return false;
  if (name[0] == '.' || name[0] == '~') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 127 || c == '/' || std::strchr("\\!*,?[]", c)) return false;
  return true;
}

// Drops the cached codes; the next lookup re-reads "grp-tree.dat" whole.
void GroupCodesForget() { g_codes = CodeCache{}; }

// Error results are negative: -2 for null, -3 for empty, -4 for control characters, -1 when the
// code file cannot be written.
long GetGroupCode(const char* name) {
  if (!name) {
    eprint("Group code: Argument is NULL. \r\n");
    return -2;
  }
  return GetGroupCode(std::string(name));
}

long GetGroupCode(const std::string& name) {
  if (name.empty()) {
    eprint("Group code: Argument is EMPTY. \r\n");
    return -3;
  }
  for (unsigned char c : name)
    if (c >= 1 && c <= 31) {
      eprint("Group code of %s: Illegal control-characters in the name. \r\n", name.c_str());
      return -4;
    }
  LoadCodes();
  auto it = g_codes.codes.find(name);
  if (it != g_codes.codes.end()) return it->second;
  // A new code lies above both the line count and the largest code: 3 lines with maximum 10 give
  // 11, 12 lines with maximum 5 give 13. Since lines are never removed, codes already handed out
  // are not given again.
  long code = std::max(g_codes.lines + 1, g_codes.maxcode + 1);
  std::string path = TreePath();
  bool fresh = !FileExists(path);
  std::string text;
  // The header line is written only when the file is created by this call.
  if (fresh) text = "# NEVER REMOVE LINES FROM THIS FILE !\r\n";
  text += std::to_string(code) + "," + name + "\r\n";
  CFile f(path, "ab");
  bool ok = f && fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  // The result of closing counts as well, so a write that fails only on close still fails the
  // call.
  if (f.reset() != 0) ok = false;
  if (!ok) {
    eprint("Group code: Cannot create Codefile (%s). FATAL !\r\n", path.c_str());
    // After a failed append the file may hold part of a line, so the cache is marked unloaded and
    // the next lookup re-reads the file.
    g_codes.loaded = false;
    return -1;
  }
  print("New group %s gets code %ld\r\n", name.c_str(), code);
  g_codes.codes.emplace(name, code);
  ++g_codes.lines;
  g_codes.maxcode = std::max(g_codes.maxcode, code);
  // The cache takes the new stat of the file it just appended to, so LoadCodes does not throw the
  // map away on the next call.
  StatOf(path, g_codes.ino, g_codes.size, g_codes.mtime);
  return code;
}

int GroupByCode(long code) {
  auto it = grp_reco.find(code);
  return it == grp_reco.end() ? 0 : it->second;
}

// When two groups share a code, the lower table number keeps it. The headline is printed once, and
// the count of duplicates is returned.
int CreateReco() {
  grp_reco.clear();
  int twice = 0;
  for (int n = 1; n <= group_anz; ++n) {
    const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    auto [it, added] = grp_reco.emplace(g.grp_code, n);
    if (added) continue;
    if (twice++ == 0) eprint("Group codes are not unique; repair the groups.\r\n");
    eprint("grp-code #%ld for grp (%s) already used (in Grp#%d)!\r\n", g.grp_code, g.grp_name.c_str(), it->second);
  }
  return twice;
}

// Linear scan with an exact, case-sensitive comparison; 0 when absent.
int GetGroupNumber(std::string_view name) {
  for (int n = 1; n <= group_anz; ++n)
    if (grp_tab[static_cast<size_t>(n)].grp_name == name) return n;
  return 0;
}

// The list, if it has any bytes, wins. Otherwise the old-format list is tried, and finally the
// directories are scanned.
int ReadGroupList() {
  ClearTable();
  print("Reading Group List and Data\r\n");
  if (FileSize(ListPath()) > 0) return ReadList();
  std::string old = PathJoin(serverdir, fFirstStart ? "grp-inst.txt" : "grp-list.txt");
  if (FileExists(old) && UpgradeOld(old) == 0) return 0;
  return Rebuild();
}

// Returns 1 when "!data.txt" is missing or has no name, 2 when the stored name differs from the
// table's, and 0 once counters and settings are loaded.
int GroupDataRead(int n) {
  if (!ValidNumber(n)) return 1;
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  ProfileSnapshot d = ProfileRead(DataPath(g.grp_name));
  std::string name = d.Str("data", "name", "");
  if (!d.exists || name.empty()) {
    print("Group Info or directory not found - group ignored! (%s)\r\n", g.grp_name.c_str());
    return 1;
  }
  if (name != g.grp_name) {
    print("Wrong GroupName - group ignored! list:(%s) -> dir:(%s)\r\n", g.grp_name.c_str(), name.c_str());
    return 2;
  }
  // The defaults put the minimum (2) above the maximum (1).
  g.grp_min = d.Long("data", "artmin", 2);
  g.grp_max = d.Long("data", "artmax", 1);
  g.grp_anz = d.Long("data", "artctr", 0);
  g.grp_headmin = d.Long("data", "hdmin", 2);
  g.grp_headmax = d.Long("data", "hdmax", 1);
  g.grp_headanz = d.Long("data", "hdctr", 0);
  g.grp_new = d.Long("data", "new", 0);
  g.grp_unread = d.Long("data", "unread", 0);
  g.grp_bytes = d.Double("data", "bytes", 0);
  g.grp_outbytes = d.Double("data", "outbytes", 0);
  g.grp_outanz = d.Long("data", "outanz", 0);
  std::string opath = OptionsPath(g.grp_name);
  ProfileSnapshot o = ProfileRead(opath);
  // The fault record is cleared before reading, so a mended file stops being listed.
  g_option_faults.erase(g.grp_name);
  // A key that is missing takes what a new group gets (a file written by
  // hand may hold only what its writer changed); a value that is no number
  // takes it as well, and the file counts as damaged.
  std::string fault;
  // A missing or blank key gives the default silently. A value that is no whole number gives the
  // default and adds "key=value is no number" to the fault text, with the value cut to 40
  // characters.
  auto num = [&](const char* key, long def) {
    std::optional<std::string> v = o.Get("settings", key);
    if (!v || v->find_first_not_of(" \t") == std::string::npos) return static_cast<int>(def);
    if (!IsWholeNumber(*v)) {
      if (!fault.empty()) fault += ", ";
      fault += std::string(key) + "=" + v->substr(0, 40) + " is no number";
      return static_cast<int>(def);
    }
    return static_cast<int>(ParseLong(*v));
  };
  // Groups named "brisel.…" default to autoload 0 and usenet 0; all others default to 1.
  const bool local = g.grp_name.rfind("brisel.", 0) == 0;
  // Without a code of its own the group's code is the one its name has in
  // the code file, as a new group's is.
  g.grp_code = num("code", 0);
  // GetGroupCode's negative errors are clamped to 0. When no options file exists the code stays 0
  // here, and CheckCode later supplies it.
  if (g.grp_code == 0 && o.exists) g.grp_code = std::max(0L, GetGroupCode(g.grp_name));
  g.grp_autoload = num("brisel", local ? 0 : 1);
  g.grp_usenet = num("usenet", local ? 0 : 1);
  g.grp_downmode = num("downmode", 1);
  g.grp_downopt = num("downopt", 0);
  g.grp_visible = num("visible", 1);
  g.grp_friends = num("friends", 0);
  g.grp_base = num("base", base_default);
  g.grp_moderated = num("moderated", 0);
  g.grp_modmail = num("modmail", 0);
  g.grp_expost = num("expost", 0);
  g.grp_exfeed = num("exfeed", 0);
  g.grp_exmode = num("expiremode", 0);
  g.grp_owngood = num("owngood", 0);
  g.grp_ownfile = num("ownfile", 0);
  g.grp_autodecode = num("autodecode", 0);
  g.grp_autoadd = num("autoadd", 0);
  g.grp_ownfilename = o.Str("settings", "ownfilename", "!files.dat");
  // Creation date and time are held to at least 101 and 0.
  g.grp_crdate = std::max(101L, o.Long("creation", "date", 10101));
  g.grp_crtime = std::max(0L, o.Long("creation", "time", 0));
  g.grp_dirty = 0;
  gpp_name = opath;
  // A damaged file is only recorded and reported; CheckCode then leaves it unwritten.
  if (!fault.empty()) {
    g_option_faults[g.grp_name] = fault;
    eprint("Group %s: the options file is damaged (%s): the group runs with defaults there, and the file is "
           "left as it is for you to mend (%s).\r\n",
           g.grp_name.c_str(), fault.c_str(), opath.c_str());
  }
  return 0;
}

int GroupDataWrite(int n) {
  // Invalid numbers and names starting with '~' are skipped and report success (0).
  if (!ValidNumber(n)) return 0;
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  if (g.grp_name.empty() || g.grp_name[0] == '~') return 0;
  char b[1024];
  snprintf(b, sizeof b,
           "[data]\r\nname=%s\r\nartmin=%ld\r\nartmax=%ld\r\nartctr=%ld\r\nhdmin=%ld\r\nhdmax=%ld\r\nhdctr=%ld\r\n"
           "new=%ld\r\nunread=%ld\r\nbytes=%e\r\noutbytes=%e\r\noutanz=%ld\r\n",
           g.grp_name.c_str(), g.grp_min, g.grp_max, g.grp_anz, g.grp_headmin, g.grp_headmax, g.grp_headanz,
           g.grp_new, g.grp_unread, g.grp_bytes, g.grp_outbytes, g.grp_outanz);
  std::string path = DataPath(g.grp_name);
  // The whole record is replaced atomically; only on success is the group's dirty mark and pending
  // batch entry cleared.
  if (!WriteFileAtomic(path, b)) {
    eprint("Fatal Error: Cannot write group data to (%s) [code:%d]\r\n", path.c_str(), errno);
    return 1;
  }
  g.grp_dirty = 0;
  g_data_later.erase(g.grp_name);
  return 0;
}

// Marks by name, so the write still finds the right group if table numbers shift before the flush.
void GroupDataLater(int n) {
  if (ValidNumber(n)) g_data_later.insert(grp_tab[static_cast<size_t>(n)].grp_name);
}

int GroupDataFlush() {
  int failed = 0;
  // By name: group numbers may have moved since the record was marked.
  std::set<std::string> names(std::move(g_data_later));
  g_data_later.clear();
  for (const std::string& name : names) {
    int n = GetGroupNumber(name);
    if (n > 0 && GroupDataWrite(n) != 0) {
      g_data_later.insert(name);
      ++failed;
    }
  }
  return failed;
}

void GroupDataWriteAll(int mode) {
  for (int n = 1; n <= group_anz; ++n)
    if (mode != 1 || grp_tab[static_cast<size_t>(n)].grp_dirty) GroupDataWrite(n);
  GroupDataFlush();
}

void GroupOptionsRead(int n) {
  if (!ValidNumber(n)) return;
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  ProfileSnapshot o = ProfileRead(OptionsPath(g.grp_name));
  struct {
    long* var;
    const char* section;
    const char* key;
  } const keys[] = {
      {&g_xmax, "default", "xmax"},
      {&g_xpercent, "default", "xpercent"},
      {&g_onlygood, "default", "onlygood"},
      {&g_replyflag, "default", "replyflag"},
      {&g_max_lines, "default", "max_lines"},
      {&g_autoshowflag, "default", "autoshowflag"},
      {&g_check_filenames, "default", "check_filenames"},
      {&g_fglobal, "default", "fglobal"},
      {&g_flocal, "default", "flocal"},
      {&g_exdays, "expire", "expire_days"},
      {&g_exhours, "expire", "expire_hours"},
      {&g_exmax, "expire", "expire_max"},
      {&g_hdays, "expire", "expire_hdays"},
      {&g_hmax, "expire", "expire_hmax"},
      {&g_volume, "expire", "expire_volume"},
  };
  // Keys missing from the file set the globals to 0, so nothing from the previously read group
  // survives.
  for (const auto& k : keys) *k.var = o.Long(k.section, k.key, 0);
  g_mymail = o.Str("post", "mail", "");
  // Only ownfilename goes into the table entry; everything else read here lands in the shared
  // globals.
  g.grp_ownfilename = o.Str("settings", "ownfilename", "!files.dat");
}

// The "settings" and "creation" sections come from the table entry, while "default", "expire" and
// "post" come from the shared globals. Returns -1 for an invalid number or a failed write; success
// clears any recorded fault.
int GroupOptionsWrite(int n) {
  if (!ValidNumber(n)) return -1;
  const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  std::vector<ProfileEntry> e;
  auto put = [&](const char* section, const char* key, long value) {
    e.push_back(ProfileEntry{section, key, std::to_string(value)});
  };
  e.push_back(ProfileEntry{"settings", "name", g.grp_name});
  put("settings", "code", g.grp_code);
  put("settings", "brisel", g.grp_autoload);
  put("settings", "usenet", g.grp_usenet);
  put("settings", "visible", g.grp_visible);
  put("settings", "friends", g.grp_friends);
  put("settings", "downmode", g.grp_downmode);
  put("settings", "base", g.grp_base);
  put("settings", "moderated", g.grp_moderated);
  put("settings", "expost", g.grp_expost);
  put("settings", "exfeed", g.grp_exfeed);
  put("settings", "modmail", g.grp_modmail);
  put("settings", "expiremode", g.grp_exmode);
  put("settings", "downopt", g.grp_downopt);
  put("settings", "owngood", g.grp_owngood);
  put("settings", "ownfile", g.grp_ownfile);
  put("settings", "autodecode", g.grp_autodecode);
  put("settings", "autoadd", g.grp_autoadd);
  e.push_back(ProfileEntry{"settings", "ownfilename", g.grp_ownfilename});
  put("default", "xmax", g_xmax);
  put("default", "xpercent", g_xpercent);
  put("default", "onlygood", g_onlygood);
  put("default", "replyflag", g_replyflag);
  put("default", "max_lines", g_max_lines);
  put("default", "autoshowflag", g_autoshowflag);
  put("default", "check_filenames", g_check_filenames);
  put("default", "fglobal", g_fglobal);
  put("default", "flocal", g_flocal);
  put("expire", "expire_days", g_exdays);
  put("expire", "expire_hours", g_exhours);
  put("expire", "expire_max", g_exmax);
  put("expire", "expire_hdays", g_hdays);
  put("expire", "expire_hmax", g_hmax);
  put("expire", "expire_volume", g_volume);
  e.push_back(ProfileEntry{"post", "mail", g_mymail});
  put("creation", "date", g.grp_crdate);
  put("creation", "time", g.grp_crtime);
  std::string path = OptionsPath(g.grp_name);
  if (!ProfileSetMany(path, e)) {
    eprint("Options of %s: Cannot write (%s) [code:%d]\r\n", g.grp_name.c_str(), path.c_str(), errno);
    return -1;
  }
  g_option_faults.erase(g.grp_name);
  return 0;
}

// Copies only the behaviour settings; name, code, counters and creation stamp of the target stay
// its own.
void GroupDataCopy(int from, int to) {
  if (!ValidNumber(from) || !ValidNumber(to)) return;
  const GroupEntry& f = grp_tab[static_cast<size_t>(from)];
  GroupEntry& t = grp_tab[static_cast<size_t>(to)];
  t.grp_autoload = f.grp_autoload;
  t.grp_usenet = f.grp_usenet;
  t.grp_downmode = f.grp_downmode;
  t.grp_visible = f.grp_visible;
  t.grp_friends = f.grp_friends;
  t.grp_base = f.grp_base;
  t.grp_moderated = f.grp_moderated;
  t.grp_expost = f.grp_expost;
  t.grp_exfeed = f.grp_exfeed;
  t.grp_modmail = f.grp_modmail;
  t.grp_exmode = f.grp_exmode;
  t.grp_downopt = f.grp_downopt;
  t.grp_owngood = f.grp_owngood;
  t.grp_ownfile = f.grp_ownfile;
  t.grp_autodecode = f.grp_autodecode;
  t.grp_autoadd = f.grp_autoadd;
  t.grp_ownfilename = f.grp_ownfilename;
}

void SetGroupCreation(int n) { SetGroupCreation(n, time(nullptr)); }

void SetGroupCreation(int n, time_t now) {
  if (!ValidNumber(n)) return;
  struct tm u;
  gmtime_r(&now, &u);
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  // Stored in UTC as (year − 2000) × 10000 + month × 100 + day.
  g.grp_crdate = (u.tm_year + 1900 - 2000) * 10000L + (u.tm_mon + 1) * 100L + u.tm_mday;
  // Time is hours × 10000 + minutes × 100 + seconds: 9:05:30 becomes 90530.
  g.grp_crtime = u.tm_hour * 10000L + u.tm_min * 100L + u.tm_sec;
}

std::vector<std::string> GroupOptionFaults() {
  std::vector<std::string> out;
  // One "name: reason" line per damaged options file, in name order because the map is ordered.
  for (const auto& [name, why] : g_option_faults) out.push_back(name + ": " + why);
  return out;
}

int WriteGroupListNew() {
  std::string text;
  text.reserve(static_cast<size_t>(group_anz) * 24);
  // Names are written in table order, one per line with CR LF, and the file is replaced
  // atomically.
  for (int n = 1; n <= group_anz; ++n) text += grp_tab[static_cast<size_t>(n)].grp_name + "\r\n";
  if (!WriteFileAtomic(ListPath(), text)) {
    eprint("! Could not create the new group-file (%s) !\r\n", ListPath().c_str());
    eprint("! Repair is necessary !\r\n");
    return -1;
  }
  return 0;
}

// Returns -1 when the table is full, -2 for a refused name, 1 when it exists, -3 without a valid
// code, -4 when a file write fails, and 0 on success.
int AddNewGroup(const std::string& raw, int visible, int autoload, int usenet) {
  if (group_anz >= kMaxGroups) {
    char b[128];
    snprintf(b, sizeof b, "GroupList is full!\r\n(Maximum: %ld reached)\r\nFunction aborted.", kMaxGroups);
    Note(b, "Add a new group");
    return -1;
  }
  std::string name = Lower(raw);
  // Names arrive from readers, bags and mail: nothing is created for a name
  // that could leave the server directory or is no newsgroup name.
  if (!GroupNameAllowed(name)) {
    // The refused name is shown cut to the allowed length, with control characters replaced by '?'
    // so the log line stays one line.
    std::string shown = name.substr(0, kMaxGroupName);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < ' ') c = '?';
    eprint("New group: Illegal group name refused (%s)\r\n", shown.c_str());
    return -2;
  }
  if (GetGroupNumber(name)) {
    print("This groupname exists already:\r\n\r\n %s", name.c_str());
    return 1;
  }
  // A negative code would mean "data file" in stored records.
  long code = GetGroupCode(name);
  if (code <= 0) {
    eprint("New group %s: No group code (%ld). Group refused.\r\n", name.c_str(), code);
    return -3;
  }
  // A directory that already exists is fine: only a report is printed and creation goes on.
  if (!MakeDir(GroupDir(name))) print("Group Directory could not be created. Possibly exists already.\r\n");
  int n = AppendGroup(name);
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  g.grp_code = code;
  g.grp_visible = visible;
  g.grp_autoload = autoload;
  g.grp_usenet = usenet;
  g.grp_base = base_default;
  g.grp_downmode = 1;
  SetGroupCreation(n);
  // The code map gets this one entry directly instead of a full CreateReco.
  grp_reco[code] = n;
  if (WriteGroupListNew() != 0) {
    Note("Writing the server-grouplist failed!\r\nRepair is necessary!", "Add a new group");
    return -4;
  }
  if (GroupDataWrite(n) != 0) {
    Note("Writing the group initial data failed!\r\nRepair is necessary!", "Add a new group");
    return -4;
  }
  // A new group starts without options of its own.
  GroupOptionsRead(n);
  GroupOptionsWrite(n);
  return 0;
}

int FindLostGroups() {
  int found = 0;
  for (const std::string& d : ListDir(serverdir, "*", true)) {
    // Directories starting with '.' or '~' are never groups.
    if (d[0] == '.' || d[0] == '~') continue;
    std::string name = Lower(d);
    if (GetGroupNumber(name)) continue;
    print("Group not found: %s\r\n", d.c_str());
    // A directory is taken only if its name is already lower case and allowed, because the group
    // name and the directory must match exactly.
    if (name != d || !GroupNameAllowed(name)) {
      wprint("Group list: Directory is no group name - skipped (%s)\r\n", d.c_str());
      continue;
    }
    if (group_anz >= kMaxGroups) {
      print("Group list: Maximum number of groups exceeded (max=%ld), rest ignored.\r\n", kMaxGroups);
      break;
    }
    int n = AppendGroup(name);
    if (GroupDataRead(n) != 0) {
      DropLast();
      continue;
    }
    CheckCode(n);
    ++found;
  }
  // The code map, all data files and the list are rewritten only when something was found.
  if (found) {
    CreateReco();
    GroupDataWriteAll(0);
    WriteGroupListNew();
    print("%d lost groups found.\r\n", found);
  } else {
    print("No lostgroups found.\r\n");
  }
  return 0;
}

void SwapGroups(int a, int b) {
  if (!ValidNumber(a) || !ValidNumber(b)) return;
  std::swap(grp_tab[static_cast<size_t>(a)], grp_tab[static_cast<size_t>(b)]);
}

// Returns 4 for an unknown number and 2 when the user declines. It returns 3 when the move fails
// for another reason, 6 when all 100 target names are taken, and 5 when the new list cannot be
// written.
int EditGroupDel(int n) {
  if (!ValidNumber(n)) {
    print("Group number %d does not exist\r\n", n);
    return 4;
  }
  std::string name = grp_tab[static_cast<size_t>(n)].grp_name;
  if (Question("confirm.group-delete",
               "This will delete the group from the groups-list.\r\n\r\n" + name +
                   "\r\n\r\n(The messages will NOT be deleted but moved to the DELETED.GRP-folder)\r\n\r\n\r\nAre "
                   "you sure ?",
               "Delete group", MB_YESNO) != IDYES)
    return 2;
  std::string bin = PathJoin(startdir, "deleted.grp");
  MakeDir(bin);
  // The hook runs while n still names this group, before the directory and numbering change.
  if (store_links.forget_group) store_links.forget_group(n);
  std::string from = GroupDir(name);
  std::string to = PathJoin(bin, name);
  int i = 0;
  // The directory is moved to "deleted.grp/name"; if taken, "name_1" through "name_99" are tried,
  // 100 targets in all.
  while (!MoveNoReplace(from, to)) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      eprint("Could not delete the group. Reason: %d ", errno);
      return 3;
    }
    if (++i > 99) {
      Note("Delete group failed!\r\n\r\nAlready 100 copies exists !", "Delete group");
      return 6;
    }
    to = PathJoin(bin, name + "_" + std::to_string(i));
  }
  if (i > 0) wprint("Delete group(%s): Group existed before as deleted. Renamed to: (%s)\r\n", name.c_str(), to.c_str());
  // Swapping step by step moves the entry to the end while keeping the others in order; every
  // group after n moves down by one, so the code map is rebuilt.
  for (int k = n; k < group_anz; ++k) SwapGroups(k, k + 1);
  DropLast();
  CreateReco();
  return WriteGroupListNew() == 0 ? 0 : 5;
}

int DeleteGroup(const std::string& name) {
  int n = GetGroupNumber(name);
  if (!n) {
    print("Group %s does not exist\r\n", name.c_str());
    return 4;
  }
  return EditGroupDel(n);
}

namespace {

// The name is the text before the first blank or tab, or the whole line if there is none.
std::string_view NameOf(std::string_view line) {
  size_t e = line.find_first_of(" \t");
  return e == std::string_view::npos ? line : line.substr(0, e);
}

}  // namespace

namespace {

// The catalogue is sorted by name: a lookup bisects the file instead of
// reading it whole (it may hold a million groups).
class Catalogue {
 public:
  // If the file cannot be opened the size is 0, so every lookup finds nothing.
  Catalogue() : fd_(open(PathJoin(datadir, "grp-sum.dat").c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat sb;
    size_ = fd_ >= 0 && fstat(fd_, &sb) == 0 ? static_cast<long long>(sb.st_size) : 0;
  }
  ~Catalogue() {
    if (fd_ >= 0) close(fd_);
  }
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The line at `start` without its end, and where the next one starts.
  std::string LineAt(long long start, long long* next) const {
    std::string line;
    char buf[4096];
    long long at = start;
    // Reads in 4 KiB pieces from `start`. The CR of a CR LF end is dropped, and a last line
    // without a newline ends at the file size.
    while (at < size_ && line.size() < 8000) {
      ssize_t n = pread(fd_, buf, sizeof buf, static_cast<off_t>(at));
      if (n <= 0) break;
      std::string_view piece(buf, static_cast<size_t>(n));
      size_t nl = piece.find('\n');
      line.append(piece.substr(0, nl));
      if (nl != std::string_view::npos) {
        at += static_cast<long long>(nl) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        *next = at;
        return line;
      }
      at += n;
    }
    *next = size_;
    return line;
  }
  // The first line start at or after `pos`.
  long long StartAtOrAfter(long long pos) const {
    // Reading from the byte before pos means a pos already at a line start is returned as is. In
    // "ab\ncd\n", pos 3 gives 3 and pos 4 gives 6.
    if (pos <= 0) return 0;
    long long next;
    LineAt(pos - 1, &next);
    return next;
  }
  // The start of the first line whose name is not below `key` (or the size).
  long long LowerBound(std::string_view key) const {
    // lo is a line start not after the answer; the window narrows to a few
    // kilobytes, which are then read line by line.
    long long lo = 0, hi = size_, next;
    // Each round reads the first full line after mid. If its name is below the key, lo moves past
    // that line; otherwise hi drops to mid.
    while (hi - lo > 8192) {
      long long mid = lo + (hi - lo) / 2;
      long long s = StartAtOrAfter(mid);
      if (s < size_ && NameOf(LineAt(s, &next)) < key)
        lo = next;
      else
        hi = mid;
    }
    // The remaining window is scanned line by line from lo to the first name not below the key.
    for (long long at = lo; at < size_; at = next)
      if (NameOf(LineAt(at, &next)) >= key) return at;
    return size_;
  }
  long long Size() const { return size_; }
  // Reads the lines from `start` on in large pieces: fn(name) for each,
  // until it returns false or the end. A line longer than 8000 characters
  // is cut there, as LineAt does.
  template <typename F>
  void Scan(long long start, F fn) const {
    // The buffer is filled in 64 KiB reads; consumed lines are erased from its front only when it
    // needs refilling.
    std::string buf;
    size_t used = 0;
    long long at = start;
    for (;;) {
      size_t nl = buf.find('\n', used);
      if (nl == std::string::npos) {
        if (at >= size_) {
          // A last line without a newline is still passed on, cut to 8000 characters.
          if (used < buf.size()) fn(std::string_view(buf).substr(used, 8000));
          return;
        }
        buf.erase(0, used);
        used = 0;
        if (buf.size() > 8000) {
          // The rest of an endless line is skipped up to its end.
          std::string_view head(buf.data(), 8000);
          if (!fn(head)) return;
          buf.clear();
          char c;
          // Skipping is done one byte at a time up to and including the newline, so the next line
          // starts clean.
          while (at < size_ && pread(fd_, &c, 1, static_cast<off_t>(at)) == 1 && (++at, c != '\n')) {
          }
          continue;
        }
        char piece[65536];
        ssize_t n = pread(fd_, piece, sizeof piece, static_cast<off_t>(at));
        if (n <= 0) at = size_;
        else buf.append(piece, static_cast<size_t>(n)), at += n;
        continue;
      }
      std::string_view line(buf.data() + used, nl - used);
      used = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!fn(line.substr(0, 8000))) return;
    }
  }

 private:
  int fd_;
  long long size_ = 0;
};

}  // namespace

// Opens the catalogue for each call and compares the name of the line at the lower bound exactly.
bool CatalogueHas(std::string_view name) {
  Catalogue c;
  long long next;
  long long at = c.LowerBound(name);
  return at < c.Size() && NameOf(c.LineAt(at, &next)) == name;
}

std::vector<std::string> CatalogueMatches(const std::string& pattern, size_t max) {
  std::vector<std::string> out;
  Catalogue c;
  // The prefix is the pattern up to its first '*', '?', '[' or '\\': "comp.lang.*" gives
  // "comp.lang.". A pattern starting with a wildcard gives an empty prefix.
  std::string prefix = pattern.substr(0, pattern.find_first_of("*?[\\"));
  // A pattern that starts with a wildcard reads the whole catalogue (a
  // million groups): the loop runs between steps of it.
  int64_t last_turn = LoopNowMs();
  long lines = 0;
  c.Scan(c.LowerBound(prefix), [&](std::string_view line) {
    // Every 256 lines the loop may run: the hook decides when one is set, otherwise 20 ms since
    // the last turn.
    if ((++lines & 255) == 0 && (long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - last_turn >= 20)) {
      LoopPumpAll();
      last_turn = LoopNowMs();
    }
    std::string name(NameOf(line));
    // Names are sorted, so the first name without the prefix ends the search.
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) out.push_back(name);
    // Scanning stops as soon as the list holds more than max names.
    return out.size() <= max;
  });
  return out;
}
