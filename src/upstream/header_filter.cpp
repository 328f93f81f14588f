// Download decisions on headers: the filter lists, the good authors, the
// watch file and the per-group options.
#include "upstream/header_filter.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/groups.h"

// Filled by FilterRead and read in order by FilterCheck; the first rule that matches decides.
std::vector<HeaderFilter> filters;

namespace {

// The only characters a rule may start with; '*' lines need no pattern.
constexpr std::string_view kFieldChars = "sSuaAmMRlL*";

// Both the patterns of these fields (at load) and the field texts (in FilterCheck) are
// lower-cased, so they match without regard to case.
bool CaseFolded(char field) { return field == 's' || field == 'u' || field == 'a' || field == 'm'; }

// 0 for a rule, 1 for a line that is no rule (blank, comment), -1 refused.
int ParseFilterLine(std::string_view line, HeaderFilter* f) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Lines starting with ';' or a blank are comments and are skipped without a log line.
  if (line.empty() || line[0] == ';' || line[0] == ' ') return 1;
  std::string text(line);
  // "*+" and "*-" are two characters long, so they are taken before the length check; they match
  // every header.
  if (line == "*+" || line == "*-") {
    f->field = '*';
    f->action = line[1];
    return 0;
  }
  // Four characters at least: field, action, blank and one pattern character.
  if (line.size() < 4) {
    print("Filter: Illegal line too short (%s)\r\n", text.c_str());
    return -1;
  }
  if (kFieldChars.find(line[0]) == std::string_view::npos) {
    print("Filter: 1. char (%c) illegal (%s)\r\n", line[0], text.c_str());
    return -1;
  }
  if (line[1] != '+' && line[1] != '-' && line[1] != 'x') {
    print("Filter: 2. char (%c) illegal (%s)\r\n", line[1], text.c_str());
    return -1;
  }
  if (line[2] != ' ') {
    print("Filter: 3. char (%c) illegal (%s)\r\n", line[2], text.c_str());
    return -1;
  }
  f->field = line[0];
  f->action = line[1];
  std::string_view pattern = line.substr(3);
  f->pattern = CaseFolded(f->field) ? Lower(pattern) : std::string(pattern);
  // strtol reads the leading digits of the pattern; a pattern with none gives 0.
  if (f->field == 'l' || f->field == 'L') f->lines = strtol(f->pattern.c_str(), nullptr, 10);
  return 0;
}

// Rules are appended, so a second file's rules come after the first's; an unreadable file adds
// none, and refused lines are logged by ParseFilterLine and dropped.
void ReadFilterFile(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text)) return;
  for (std::string_view line : SplitLines(text)) {
    HeaderFilter f;
    if (ParseFilterLine(line, &f) == 0) filters.push_back(std::move(f));
  }
}

// Fields are short: a scan for the first character beats a general
// substring search, whose set-up dominates at this length.
bool Contains(std::string_view field, std::string_view pattern) {
  return field.find(pattern) != std::string_view::npos;
}

// Lower-cases ASCII letters only, reusing the buffer of out.
void LowerInto(std::string_view in, std::string* out) {
  out->resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    (*out)[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
}

// A good list as last read, with the file's identity at that time. The file
// is looked at again at most once a second, so a lookup per header never
// touches the disk.
struct GoodList {
  std::vector<std::string> texts;
  bool present = false;
  // -1 means never checked, so the first call always reads the file.
  int64_t checked_ms = -1;
  time_t mtime = 0;
  long mtime_ns = 0;
  off_t size = -1;
  // mtime, size and inode together tell a changed or replaced file; a file replaced by rename
  // shows a new inode.
  ino_t ino = 0;
};

// One cache entry per path, never removed. Within 1000 ms of the last check the cached list is
// returned; a missing file gives an empty list; an unchanged file is not read again.
const GoodList& Good(const std::string& path) {
  static std::map<std::string, GoodList> cache;
  GoodList& g = cache[path];
  int64_t now = LoopNowMs();
  if (g.checked_ms >= 0 && now - g.checked_ms < 1000) return g;
  g.checked_ms = now;
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) {
    g.texts.clear();
    g.present = false;
    g.size = -1;
    return g;
  }
  if (g.present && sb.st_mtim.tv_sec == g.mtime && sb.st_mtim.tv_nsec == g.mtime_ns && sb.st_size == g.size &&
      sb.st_ino == g.ino)
    return g;
  g.texts.clear();
  g.present = true;
  g.mtime = sb.st_mtim.tv_sec;
  g.mtime_ns = sb.st_mtim.tv_nsec;
  g.size = sb.st_size;
  g.ino = sb.st_ino;
  std::string text;
  // A read failure keeps the new identity with an empty list, so the file is not read again until
  // it changes.
  if (!ReadWholeFile(path, text)) return g;
  for (std::string_view line : SplitLines(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // One leading blank is dropped, and lines shorter than two characters are skipped.
    if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
    if (line.size() < 2) continue;
    g.texts.emplace_back(line);
  }
  return g;
}

}  // namespace

// Clears the list first; group rules are loaded before global ones and so win, since the first
// match decides.
int FilterRead(const std::string& group, bool local, bool global) {
  filters.clear();
  if (local) {
    std::string path = PathJoin(GroupDir(group), "!filters.txt");
    if (FileExists(path)) ReadFilterFile(path);
    else wprint("Filter file for group (%s) not found - ignored!\r\n", group.c_str());
  }
  if (global) {
    std::string path = PathJoin(datadir, "filters.txt");
    if (FileExists(path)) ReadFilterFile(path);
    else wprint("Global Filter file (%s) not found - ignored!\r\n", path.c_str());
  }
  return static_cast<int>(filters.size());
}

void FilterFree() { filters.clear(); }

// The statics keep their buffers from one header to the next; the have_ flags start false on each
// call, so no folded text from an earlier header is used.
char FilterCheck(const XoverFields& fx) {
  // Each folded field is made once per header, and only when a rule asks.
  static std::string subject, from, msgid, xld;
  bool have_subject = false, have_from = false, have_msgid = false, have_xld = false;
  for (const HeaderFilter& f : filters) {
    bool hit = false;
    switch (f.field) {
      case 's':
        if (!have_subject) LowerInto(fx.subject, &subject), have_subject = true;
        hit = Contains(subject, f.pattern);
        break;
      case 'S':
        hit = Contains(fx.subject, f.pattern);
        break;
      case 'u':
        if (!have_xld) xld = MakeXldSubject(fx.subject), have_xld = true;
        hit = Contains(xld, f.pattern);
        break;
      case 'a':
        if (!have_from) LowerInto(fx.from, &from), have_from = true;
        hit = Contains(from, f.pattern);
        break;
      case 'A':
        hit = Contains(fx.from, f.pattern);
        break;
      case 'm':
        if (!have_msgid) LowerInto(fx.msgid, &msgid), have_msgid = true;
        hit = Contains(msgid, f.pattern);
        break;
      case 'M':
        hit = Contains(fx.msgid, f.pattern);
        break;
      case 'R':
        hit = Contains(fx.references, f.pattern);
        break;
      case 'l':
      case 'L':
        hit = fx.lines >= f.lines;
        break;
      case '*':
        hit = true;
        break;
      default:
        break;
    }
    if (hit) return f.action;
  }
  return 0;
}

// Keeps the letters only, lower-cased: "Re: Part 2/5" gives "repart".
std::string MakeXldSubject(std::string_view subject) {
  std::string out;
  out.reserve(subject.size());
  for (char c : subject) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    else if (c >= 'a' && c <= 'z') out += c;
  }
  return out;
}

// A group not found uses the data directory's list. The author is compared as given, a match
// anywhere in it of one of the list's lines.
int CheckGood(std::string_view from, const std::string& group) {
  if (group.empty()) return 2;
  int n = GetGroupNumber(group);
  bool own = n > 0 && grp_tab[static_cast<size_t>(n)].grp_owngood;
  std::string path = own ? PathJoin(GroupDir(group), "!good.txt") : PathJoin(datadir, "!good.txt");
  for (const std::string& t : Good(path).texts)
    if (Contains(from, t)) return 1;
  return 0;
}

int AddWatch(std::string_view line) {
  std::string path = PathJoin(datadir, "watch.txt");
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) {
    print("Cannot append to the watch file (%s)\r\n", path.c_str());
    return -1;
  }
  // Each watched line is stored after "+000000000" and a tab, ending in CRLF.
  std::string text = "+000000000\t";
  text.append(line);
  text += "\r\n";
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what is still buffered, so its failure counts as a failed append.
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

// False for a number outside 1..group_anz or a group with no "!options.ini". GroupOptionsRead
// fills the g_ globals, which keep the group's values after the copy.
bool HeaderOptionsRead(int n, HeaderOptions* o) {
  if (n < 1 || n > group_anz) return false;
  if (!FileExists(PathJoin(GroupDir(grp_tab[static_cast<size_t>(n)].grp_name), "!options.ini"))) return false;
  GroupOptionsRead(n);
  o->xmax = g_xmax;
  o->xpercent = g_xpercent;
  o->onlygood = g_onlygood;
  o->replyflag = g_replyflag;
  o->max_lines = g_max_lines;
  o->autoshowflag = g_autoshowflag;
  o->check_filenames = g_check_filenames;
  o->flocal = g_flocal;
  o->fglobal = g_fglobal;
  return true;
}
