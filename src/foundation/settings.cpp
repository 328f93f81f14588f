/*
 * Holds the globals generated from the key table and the readers that fill them from the settings
 * files. BuildTable turns each table row into a SettingKey that points at its global. The readers
 * walk that table by group, with ReadKey doing the clamping and the length cap, and then derive
 * dependent values. AutoParamFile resets the default and download groups and reads brisel.ini and
 * then the job file; InitServerParameters reads the remaining sections, then the desktop names and
 * the file types. gpp_name is the shared state that selects the file being read, so each reader
 * sets it first.
 */
#include "foundation/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "foundation/log.h"
#include "platform/files.h"
#include "platform/resolver.h"

#define BRISEL_DEF_INT(name, def) int name = def;
#define BRISEL_DEF_LONG(name, def) long name = def;
#define BRISEL_DEF_STR(name, def) std::string name = def;
#define BRISEL_KEY(sec, key, name, type, def, lo, hi) BRISEL_DEF_##type(name, def)
#include "foundation/settings_keys.def"
#undef BRISEL_KEY
#undef BRISEL_DEF_INT
#undef BRISEL_DEF_LONG
#undef BRISEL_DEF_STR

std::string startdir;
std::string tempdir;
std::string hostdir;
std::string basedir;
std::string LogName;
std::string LogName2;
std::string ininame = "brisel.ini";
std::string commandline;
std::string defAutoPostDir;
std::string online_ignore = ",,";
unsigned long subnet_ip = 0;
int fSpecialParam = 0;
std::vector<std::string> auto_key;
std::vector<std::string> box_name;
std::vector<std::string> ftypes;
std::vector<std::string> xtypes;
int MyBuild = 2007;
std::string MyRevision;
int fFirstStart = 0;

namespace {

// The group decides which reader loads a key: default in GetParams, download in
// GetDownloadDefaults, filter and the other sections in InitServerParameters.
constexpr int kGroupDefault = 0, kGroupDownload = 1, kGroupFilter = 2, kGroupOther = 3;

// The tags follow the section enum in BuildTable, so the default, download and filter groups all
// live in section "default"; any tag above 7 maps to "status".
const char* SectionName(int tag) {
  switch (tag) {
    case 0: case 1: case 2: return "default";
    case 3: return "server";
    case 4: return "feed";
    case 5: return "reader";
    case 6: return "basic";
    case 7: return "desktop";
    default: return "status";
  }
}

std::vector<SettingKey> BuildTable() {
  std::vector<SettingKey> t;
  // This enum order must match the tags in SectionName, because a row's section name is looked up
  // by its position here.
  enum { DEFAULT_SEC, DOWNLOAD_SEC, FILTER_SEC, SERVER_SEC, FEED_SEC, READER_SEC, BASIC_SEC, DESKTOP_SEC, STATUS_SEC };
  auto group = [](int sec) {
    return sec == DEFAULT_SEC ? kGroupDefault : sec == DOWNLOAD_SEC ? kGroupDownload
         : sec == FILTER_SEC ? kGroupFilter : kGroupOther;
  };
// NOLIM is defined through LONG_MIN_MARK, which is expanded only where NOLIM is used, so defining
// it on the next line is enough.
#define NOLIM LONG_MIN_MARK
#define LONG_MIN_MARK (-2147483647L - 1)
#define ROW_INT(sec, key, name, def, lo, hi) \
  t.push_back(SettingKey{SectionName(sec), key, 'I', &name, static_cast<long>(def), nullptr, lo, hi, group(sec)});
#define ROW_LONG(sec, key, name, def, lo, hi) \
  t.push_back(SettingKey{SectionName(sec), key, 'L', &name, static_cast<long>(def), nullptr, lo, hi, group(sec)});
#define ROW_STR(sec, key, name, def, lo, hi) \
  t.push_back(SettingKey{SectionName(sec), key, 'S', &name, 0, def, lo, hi, group(sec)});
#define BRISEL_KEY(sec, key, name, type, def, lo, hi) ROW_##type(sec, key, name, def, lo, hi)
#include "foundation/settings_keys.def"
#undef BRISEL_KEY
#undef ROW_INT
#undef ROW_LONG
#undef ROW_STR
#undef NOLIM
  // A row with NOLIM as either limit becomes lo 1, hi 0, the "no limits" marker that Clamp tests.
  for (auto& k : t)
    if (k.lo == LONG_MIN_MARK || k.hi == LONG_MIN_MARK) {
      k.lo = 1;
      k.hi = 0;
    }
  return t;
}

// With lo 1 and hi 99, 150 becomes 99 and 0 becomes 1; with lo > hi the value passes unchanged.
long Clamp(const SettingKey& k, long v) {
  if (k.lo > k.hi) return v;
  return std::clamp(v, k.lo, k.hi);
}

// The type letter must match the real type of the global, since the pointer is cast to int or long
// by it alone.
void SetNum(const SettingKey& k, long v) {
  if (k.type == 'I')
    *static_cast<int*>(k.var) = static_cast<int>(v);
  else
    *static_cast<long*>(k.var) = v;
}

long GetNum(const SettingKey& k) {
  return k.type == 'I' ? *static_cast<int*>(k.var) : *static_cast<long*>(k.var);
}

std::string& Str(const SettingKey& k) { return *static_cast<std::string*>(k.var); }

// Reads one key; `present` keeps the global's value as the default.
void ReadKey(const SettingKey& k, bool present) {
  // A string read from the file is cut to 254 characters.
  if (k.type == 'S') {
    std::string def = present ? Str(k) : std::string(k.def_str);
    std::string v;
    GppS(k.section, k.key, def, v);
    if (v.size() > 254) v.resize(254);
    Str(k) = v;
  } else {
    // Numbers are read as long, clamped to the row's limits and then stored with the width of the
    // global.
    long def = present ? GetNum(k) : k.def_num;
    SetNum(k, Clamp(k, Gppl(k.section, k.key, def)));
  }
}

// Whether the key exists comes from GppS's return value, not from the text it read.
bool KeyPresent(const char* section, const char* key) {
  std::string v;
  return GppS(section, key, "", v);
}

// The value is taken modulo 65536 as signed 16 bits: 8119 stays, while 65535 (-1), 40000 (-25536)
// and 0 all give the default.
int Port16(int v, int def) {
  int16_t s = static_cast<int16_t>(static_cast<uint16_t>(v));
  return s <= 0 ? def : s;
}

}  // namespace

// Built once on first use; the rows point at globals, so the table stays valid for the whole run.
const std::vector<SettingKey>& SettingsTable() {
  static const std::vector<SettingKey> table = BuildTable();
  return table;
}

// Unlike AutoParamFile, this resets every group, the desktop and server keys included.
void SettingsResetDefaults() {
  for (const auto& k : SettingsTable()) {
    if (k.type == 'S')
      Str(k) = k.def_str;
    else
      SetNum(k, k.def_num);
  }
}

// An empty ininame falls back to "brisel.ini".
void SetIniFile() { gpp_name = PathJoin(startdir, ininame.empty() ? "brisel.ini" : ininame); }

// Returns -1 after logging when the profile write fails, with a secret key's value shown as
// asterisks.
int Wppl(std::string_view section, std::string_view key, long value) {
  if (ProfileWriteLong(section, key, value) != 0) {
    if (IsSecretKey(key))
      print("Wppl(%.*s,%.*s,********) --> ERROR !\r\n", (int)section.size(), section.data(), (int)key.size(), key.data());
    else
      print("Wppl(%.*s,%.*s,%ld) --> ERROR !\r\n", (int)section.size(), section.data(), (int)key.size(), key.data(), value);
    return -1;
  }
  return 0;
}

int WppS(std::string_view section, std::string_view key, std::string_view value) {
  std::string shown = IsSecretKey(key) ? std::string("********") : std::string(value);
  // A section, key or value over 200 characters is refused before anything is written.
  if (section.size() > 200 || key.size() > 200 || value.size() > 200) {
    eprint("WppS: Value too long:\r\n");
    eprint("Section: %d [%.*s]\r\n", (int)section.size(), (int)section.size(), section.data());
    eprint("Keyname: %d [%.*s]\r\n", (int)key.size(), (int)key.size(), key.data());
    eprint("Value: %d [%s]\r\n", (int)value.size(), shown.c_str());
    return -1;
  }
  if (ProfileWriteString(section, key, value) != 0) {
    eprint("WppS(%.*s,%.*s,%s) --> ERROR !\r\n", (int)section.size(), section.data(), (int)key.size(), key.data(),
           shown.c_str());
    return -1;
  }
  return 0;
}

void InitConstants() {
  // The build number is what peers read from the greeting; the release is
  // the project's one version, the same that --version prints.
  MyBuild = 2007;
  MyRevision = std::string(BRISEL_VERSION) + " (Build " + std::to_string(MyBuild) + ")";
}

// Set before the files are read, so a key that holds one of these directories can replace it;
// tempdir and hostdir have no keys and keep these values.
static void SetDirectoryDefaults() {
  logdir = PathJoin(startdir, "log");
  datadir = PathJoin(startdir, "data");
  bagdir = PathJoin(startdir, "bag");
  msgdir = PathJoin(startdir, "msg");
  serverdir = PathJoin(startdir, "server");
  tempdir = PathJoin(startdir, "temp");
  hostdir = PathJoin(startdir, "hosts");
  filedir = PathJoin(startdir, DirName("files"));
}

// Only the default and download groups go back to built-in values; the server sections keep what
// they hold.
int AutoParamFile() {
  for (const auto& k : SettingsTable())
    if (k.group == kGroupDefault || k.group == kGroupDownload) {
      if (k.type == 'S')
        Str(k) = k.def_str;
      else
        SetNum(k, k.def_num);
    }
  SetDirectoryDefaults();
  gpp_name = PathJoin(startdir, "brisel.ini");
  print("Reading Default-IniFile: [%s]\r\n", gpp_name.c_str());
  // Without brisel.ini nothing is read and no directory is created.
  if (!FileExists(gpp_name)) return -1;
  // GetParams ends with GetDownloadDefaults, which reads the file SetIniFile selects.
  GetParams();
  gpp_name = PathJoin(startdir, ininame);
  print("---------- Reading INI-File (%s) \r\n", gpp_name.c_str());
  // The second pass keeps the values from brisel.ini as defaults, so the job file overrides only
  // the keys it holds. When ininame is "brisel.ini", the same file is read twice.
  GetParams();
  // A directory that cannot be created is logged and start-up goes on.
  for (const std::string* d : {&logdir, &bagdir, &msgdir, &datadir, &serverdir, &tempdir, &hostdir})
    if (!d->empty() && !MakeDir(*d)) eprint("Cannot create the directory (%s)\r\n", d->c_str());
  return 0;
}

// A missing file leaves every global as it was, and GetDownloadDefaults is not run.
void GetParams() {
  if (!FileExists(gpp_name)) {
    if (aDsp) print("ParamFile not found (%s)\r\n", gpp_name.c_str());
    return;
  }
  for (const auto& k : SettingsTable()) {
    if (k.group != kGroupDefault) continue;
    // This key alone is read with its built-in default, so a file without it resets it instead of
    // inheriting the value from an earlier file.
    if (std::strcmp(k.key, "flag_invalid_group") == 0) {
      ReadKey(k, false);
      continue;
    }
    ReadKey(k, true);
    if (std::strcmp(k.key, "keywords") == 0) {
      // The keyword table holds 20 entries; a larger count reads the first 20.
      long n = std::clamp<long>(auto_keywords, 0, kMaxKeywords);
      // The list is rebuilt on each pass; a keyN missing from the file is skipped, so auto_key can
      // be shorter than the count.
      auto_key.clear();
      for (long i = 1; i <= n; ++i) {
        std::string v;
        if (GppS("default", "key" + std::to_string(i), "", v)) auto_key.push_back(v);
      }
    }
  }
  // A path that is empty, holds '*' or has no '/' is replaced by the files directory under
  // startdir.
  if (filedir.empty() || filedir.find('*') != std::string::npos || filedir.find('/') == std::string::npos)
    filedir = PathJoin(startdir, DirName("files"));
  GetDownloadDefaults();
}

// Reads from the file SetIniFile selects, whatever gpp_name was before, and leaves gpp_name
// pointing there.
void GetDownloadDefaults() {
  SetIniFile();
  for (const auto& k : SettingsTable())
    if (k.group == kGroupDownload) ReadKey(k, true);
}

void InitServerParameters() {
  SetIniFile();
  if (iDsp) print("Server settings (%s)\r\n", gpp_name.c_str());
  for (const auto& k : SettingsTable()) {
    // These keys are read with built-in defaults, so a key missing from the file is reset on each
    // call rather than kept.
    if (k.group == kGroupDefault || k.group == kGroupDownload) continue;
    if (std::strcmp(k.section, "desktop") == 0) continue;  // InitDesktop reads these
    ReadKey(k, false);
  }
  // 0 (with share_speed 0 or missing): readers are not paced at all.
  if (send_bytes != 0) send_bytes = std::clamp<long>(send_bytes, 128, 1000000);
  // send_bytes 50 with share_speed 0 gives 128 for both; share_speed 2000000 gives 1000000; both 0
  // stay 0. send_bytes always ends equal to share_speed.
  if (share_speed == 0) share_speed = send_bytes;
  if (share_speed != 0) share_speed = std::clamp<long>(share_speed, 128, 1000000);
  send_bytes = share_speed;
  portNntp = Port16(portNntp, 119);
  portHttp = Port16(portHttp, 81);
  // A missing key or "default" puts the directory under startdir; defAutoPostDir keeps the result.
  if (!KeyPresent("server", "fAutoPostDir") || fAutoPostDir == "default")
    fAutoPostDir = PathJoin(startdir, DirName("autopost"));
  defAutoPostDir = fAutoPostDir;
  if (!KeyPresent("server", "PicSortDir") || PicSortDir == "default")
    PicSortDir = PathJoin(startdir, DirName("picsort"));
  // Automatic decoding stays on only if all three paths are in the file; each missing one is
  // logged.
  if (fAutoDecode) {
    const char* keys[] = {"ad_srcpath", "ad_donpath", "ad_despath"};
    for (const char* key : keys)
      if (!KeyPresent("server", key)) {
        fAutoDecode = 0;
        eprint("missing: %s= \r\n", key);
      }
  }
  // With bagging off and no source path, the path still gets its default under startdir.
  if (fAutoBag) {
    if (!KeyPresent("server", "ab_srcpath")) {
      fAutoBag = 0;
      eprint("missing: ab_srcpath= \r\n");
    }
  } else if (!KeyPresent("server", "ab_srcpath")) {
    ab_srcpath = PathJoin(startdir, DirName("baginput"));
  }
  // An empty host list, or one starting with '*', turns updating off.
  if (fUpdateHosts && (nUpdateHosts.empty() || nUpdateHosts[0] == '*')) fUpdateHosts = 0;
  if (online_ignore2.size() > 1023) online_ignore2.resize(1023);
  // Enclosing the list in commas lets a search for ",name," also match its first and last entries;
  // the list is first cut to 1023 characters.
  online_ignore = "," + online_ignore2 + ",";
  // A prefix ("10.1.0.0/16", "fd12:3456::/48") is taken by the access rules
  // as it is written; only a bare IPv4 address names a /24 here.
  subnet_ip = KeyPresent("server", "subnet_ip") && subnet_ips.find_first_of(":/") == std::string::npos
                  ? IpsToIp(subnet_ips.c_str())
                  : 0;
  // 0 becomes 1 without a word; anything from 21 up becomes 20 with a warning.
  share_max = std::clamp(share_max, 1, 99);
  if (share_max > 20) {
    share_max = 20;
    wprint("Maximum sharing conections limited to 20\r\n");
  }
  if (!KeyPresent("server", "watchanswer") || watchanswer == "default") watchanswer = "@>";
  if (MyName.empty()) MyName = LocalHostName();
  InitDesktop();
  ReadFileTypes();
}

void InitDesktop() {
  for (const auto& k : SettingsTable())
    if (std::strcmp(k.section, "desktop") == 0) ReadKey(k, false);
  // box_ctr is kept in 0..100 and names 0..box_ctr are read, so box_name holds box_ctr + 1
  // entries.
  if (box_ctr > 100) box_ctr = 100;
  if (box_ctr < 0) box_ctr = 0;
  // The names come from wndpos.ini in datadir; the SetIniFile call at the end points gpp_name back
  // at the main file. A stored '*', which is also the default, means no name.
  gpp_name = PathJoin(datadir, "wndpos.ini");
  box_name.assign(static_cast<size_t>(box_ctr) + 1, std::string());
  for (int i = 0; i <= box_ctr; ++i) {
    std::string v;
    GppS("name", std::to_string(i), "*", v);
    box_name[static_cast<size_t>(i)] = (v.empty() || v[0] == '*') ? std::string() : v;
  }
  SetIniFile();
}

void ReadFileTypes() {
  // 33 built-in extensions, then .r00–.r99, .s00–.s99 and .p00–.p99, 333 in all before the file is
  // read.
  static const char* wanted[] = {".jpg", ".jpeg", ".jpe", ".jfif", ".gif", ".pcx", ".tif", ".bmp", ".png",
                                 ".mpg", ".mpeg", ".ra", ".ram", ".rm", ".mp3", ".mp2", ".avi", ".wmv",
                                 ".mov", ".asf", ".txt", ".rtf", ".htm", ".html", ".zip", ".lha", ".arc",
                                 ".uue", ".csv", ".sfv", ".nfo", ".rar", ".par"};
  static const char* forbidden[] = {".exe", ".com", ".bat", ".cmd", ".scr", ".inf"};
  ftypes.assign(std::begin(wanted), std::end(wanted));
  for (const char* fmt : {".r%02d", ".s%02d", ".p%02d"})
    for (int i = 0; i < 100; ++i) {
      char b[16];
      snprintf(b, sizeof b, fmt, i);
      ftypes.push_back(b);
    }
  xtypes.assign(std::begin(forbidden), std::end(forbidden));
  // Without filetype.txt only the built-in lists remain.
  FILE* f = copen(PathJoin(datadir, "filetype.txt").c_str(), "rb");
  if (!f) return;
  std::string line;
  // Each line holds at most 255 characters. Reading stops once ftypes holds 1000 entries, even
  // when the remaining lines add forbidden types.
  while (ftypes.size() < kMaxFileTypes && fgetscr(line, 256, f)) {
    if (line.empty() || line[0] == ';') continue;
    // Lines are lower-cased and may start with a dot and then a minus: ".-SCR" adds ".scr" to the
    // forbidden list, and "TGA" adds ".tga" to the wanted list.
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string_view v = line;
    if (!v.empty() && v[0] == '.') v.remove_prefix(1);
    bool minus = !v.empty() && v[0] == '-';
    if (minus) v.remove_prefix(1);
    if (v.empty()) continue;
    std::string e = "." + std::string(v);
    if (minus) {
      if (xtypes.size() < kMaxFileTypes) xtypes.push_back(e);
    } else {
      ftypes.push_back(e);
    }
    if (aDsp) print("Extended FileTpye: %s\r\n", e.c_str());
  }
  cclose(f);
}

namespace {

std::string Lowered(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Cuts blanks and tabs at both ends; an all-blank text becomes empty.
std::string_view Trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1);
}

// A name followed by digits only ("key7", "s12").
bool Numbered(std::string_view key, std::string_view stem) {
  // The stem must be followed by at least one digit, so "key" alone is not numbered.
  if (key.size() <= stem.size() || key.substr(0, stem.size()) != stem) return false;
  return std::all_of(key.begin() + static_cast<long>(stem.size()), key.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Sections and keys compare lower-cased. Each known key is its section and name joined by byte 1,
// so no section and key pair can run into another.
std::vector<std::string> SettingsUnknownKeys(const std::string& file) {
  std::vector<std::string> out;
  std::string text;
  if (!ReadWholeFile(file, text)) return out;
  // Keys read outside the table: the batch job's keywords, the greeting
  // time-out, the repair's server marks.
  static const std::set<std::string> kOtherSections = {"timer", "xcolor", "questions"};
  std::set<std::string> known, sections = kOtherSections;
  for (const auto& k : SettingsTable()) {
    known.insert(Lowered(k.section) + '\x01' + Lowered(k.key));
    sections.insert(Lowered(k.section));
  }
  std::string section;
  bool section_known = true;
  size_t line_no = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++line_no;
    // A CR at the line end is dropped before trimming. Blank lines and lines starting with ';' or
    // '#' are skipped but still counted.
    std::string_view t = Trimmed(line.substr(0, line.size() - (!line.empty() && line.back() == '\r')));
    if (t.empty() || t.front() == ';' || t.front() == '#') continue;
    std::string where = " (line " + std::to_string(line_no) + ")";
    if (t.front() == '[') {
      size_t close = t.find(']');
      // A header without ']' takes the rest of the line as its name.
      section = Lowered(Trimmed(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      section_known = sections.count(section) != 0;
      // Each unknown section is reported once, at its header, and its keys are then skipped.
      if (!section_known) out.push_back("unknown section [" + section.substr(0, 80) + "]" + where);
      continue;
    }
    size_t eq = t.find('=');
    // Lines without '=' are ignored, as is every key of [questions].
    if (eq == std::string_view::npos || !section_known || section == "questions") continue;
    std::string key = Lowered(Trimmed(t.substr(0, eq)));
    if (known.count(section + '\x01' + key)) continue;
    // These keys are read by name pattern outside the table: key1, key2… in [default], to200 in
    // [timer], and s1, s2… in [xcolor].
    if ((section == "default" && Numbered(key, "key")) || (section == "timer" && key == "to200") ||
        (section == "xcolor" && Numbered(key, "s")))
      continue;
    // The key is reported as written, not lower-cased, and cut to 80 characters.
    out.push_back("unknown key " + std::string(Trimmed(t.substr(0, eq))).substr(0, 80) +
                  (section.empty() ? std::string(" outside a section") : " in [" + section + "]") + where);
  }
  return out;
}

std::vector<std::string> SettingsWarnUnknownKeys() {
  std::vector<std::string> out;
  std::vector<std::string> names = {"brisel.ini"};
  // The job file is checked as well only when it is another file.
  if (!ininame.empty() && ininame != "brisel.ini") names.push_back(ininame);
  for (const std::string& name : names)
    for (const std::string& w : SettingsUnknownKeys(PathJoin(startdir, name))) {
      wprint("%s: %s: it is not read (a typo?)\r\n", name.c_str(), w.c_str());
      out.push_back(name + ": " + w);
    }
  return out;
}

void ReadRootFlags() {
  SetIniFile();
  // Without MyDomain in the server section, "brisel.invalid" is used.
  GppS("server", "MyDomain", "brisel.invalid", MyDomain);
  print("Root-Server: MyDomain: %s\r\n", MyDomain.c_str());
}

static std::string LowerCopy(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Any occurrence counts, not only a suffix, and the first matching list entry wins. "pic.jpeg"
// returns ".jpeg", which comes before ".jpe". In "a .jpg" the match follows a blank and is
// skipped.
std::string IsPicture(std::string_view name) {
  std::string low = LowerCopy(name);
  for (const std::string& t : ftypes) {
    for (size_t pos = low.find(t); pos != std::string::npos; pos = low.find(t, pos + 1))
      if (pos == 0 || low[pos - 1] != ' ') return t;
  }
  return {};
}

// Only a suffix counts, with case ignored: "SETUP.EXE" is forbidden, "setup.exe.txt" is not.
bool IsForbiddenType(std::string_view name) {
  std::string low = LowerCopy(name);
  for (const std::string& t : xtypes)
    if (low.size() >= t.size() && low.compare(low.size() - t.size(), t.size(), t) == 0) return true;
  return false;
}

unsigned long IpsToIp(const char* text) {
  if (!text) return 0;
  const char* p = text;
  unsigned long r = 0;
  for (int i = 0; i < 4; ++i) {
    long v = ParseLong(p);
    if (v < 0 || v > 255) {
      eprint("IpsToIp(%s): Illegal IP-format: Any number is higer than 255 (forbidden) !\r\n", text);
      return 0;
    }
    r |= static_cast<unsigned long>(v) << (8 * i);
    if (i < 3) {
      const char* dot = std::strchr(p, '.');
      if (!dot) {
        eprint("IpsToIp(%s): Illegal IP-format: Any of three necessary dots not found !\r\n", text);
        return 0;
      }
      p = dot + 1;
    }
  }
  return r;
}

std::string IpToIps(unsigned long addr) {
  char b[32];
  snprintf(b, sizeof b, "%lu.%lu.%lu.%lu", addr & 0xFF, (addr >> 8) & 0xFF, (addr >> 16) & 0xFF, (addr >> 24) & 0xFF);
  return b;
}

std::string IpToIps(const NetAddr& addr) { return addr.empty() ? std::string("0.0.0.0") : AddrText(addr); }

// A line longer than len-1 is returned in pieces over several calls, and a len below 2 is raised
// so each call takes at least one character. "abc\r\n" gives "abc".
bool fgetscr(std::string& line, size_t len, FILE* f) {
  line.clear();
  if (len < 2) len = 2;
  int c;
  bool any = false;
  while (line.size() < len - 1 && (c = getc_unlocked(f)) != EOF) {
    any = true;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
