#include "platform/profile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <unordered_map>

#include "platform/files.h"
#include "platform/text.h"

std::string gpp_name;

namespace {

struct Line {
  std::string raw;       // without its line end
  std::string_view ending;  // "\r\n", "\n", "\r" or "" (last line); literals only
  int kind = 0;          // 0 other, 1 section, 2 key
  std::string section;   // lower-cased name for sections
  std::string key;       // lower-cased key for key lines
  std::string value;     // trimmed value for key lines
};

struct Parsed {
  bool exists = false;
  ino_t ino = 0;
  long long mtime_ns = 0;
  long long size = -1;
  std::vector<Line> lines;
  // "section\x01key" (lower case) -> index of the first matching key line
  std::unordered_map<std::string, size_t> index;
};

std::map<std::string, Parsed> g_cache;

void ParseText(const std::string& text, Parsed& p) {
  p.lines.clear();
  p.index.clear();
  std::string cur;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    Line l;
    const bool lf = nl != std::string::npos;
    l.raw = lf ? text.substr(pos, nl - pos) : text.substr(pos);
    pos = lf ? nl + 1 : text.size();
    const bool cr = !l.raw.empty() && l.raw.back() == '\r';
    if (cr) l.raw.pop_back();
    l.ending = lf ? (cr ? "\r\n" : "\n") : (cr ? "\r" : "");
    std::string t = Trim(l.raw);
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      l.kind = 1;
      l.section = Lower(Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      cur = l.section;
    } else {
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        l.kind = 2;
        l.section = cur;
        l.key = Lower(Trim(t.substr(0, eq)));
        l.value = std::string(Trim(t.substr(eq + 1)));
        p.index.emplace(cur + '\x01' + l.key, p.lines.size());
      }
    }
    p.lines.push_back(std::move(l));
  }
}

Parsed& Load(const std::string& file) {
  Parsed& p = g_cache[file];
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    p = Parsed{};
    return p;
  }
  long long mt = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  if (p.exists && p.ino == st.st_ino && p.mtime_ns == mt && p.size == st.st_size) return p;
  std::string text;
  p = Parsed{};
  if (!ReadWholeFile(file, text)) return p;
  ParseText(text, p);
  p.exists = true;
  p.ino = st.st_ino;
  p.mtime_ns = mt;
  p.size = st.st_size;
  return p;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string k = Lower(key);
  return k.find("pass") != std::string::npos;
}

std::optional<std::string> ProfileGet(const std::string& file, std::string_view section,
                                      std::string_view key) {
  Parsed& p = Load(file);
  if (!p.exists) return std::nullopt;
  auto it = p.index.find(Lower(section) + '\x01' + Lower(key));
  if (it == p.index.end()) return std::nullopt;
  return p.lines[it->second].value;
}

std::vector<std::string> ProfileKeys(const std::string& file, std::string_view section) {
  std::vector<std::string> out;
  Parsed& p = Load(file);
  std::string sec = Lower(section);
  for (const Line& l : p.lines)
    if (l.kind == 2 && l.section == sec) out.push_back(std::string(Trim(l.raw.substr(0, l.raw.find('=')))));
  return out;
}

bool ProfileSet(const std::string& file, std::string_view section, std::string_view key,
                std::string_view value) {
  return ProfileSetMany(file, {ProfileEntry{std::string(section), std::string(key), std::string(value)}});
}

namespace {

// The line a new one follows must end in LF: only LF ends a line for the
// reader, so a new line behind a bare CR (or behind no line end at all) would
// become part of it and change its value.
void EndLine(Line& l) {
  if (l.ending.empty() || l.ending.back() != '\n') l.ending = "\r\n";
}

// Whether a write can be read back as it was asked for: the reader would
// split a name or value holding a line break into two lines, end a section
// name at "]", a key at "=", take a key beginning with "[" for a section,
// and cut blanks off the ends of names.
bool Writable(const ProfileEntry& e) {
  auto clean_name = [](std::string_view n, const char* stops) {
    return n.find_first_of(stops) == std::string_view::npos && Trim(n) == n;
  };
  return clean_name(e.section, "]\r\n") && clean_name(e.key, "=\r\n") &&
         (e.key.empty() || e.key[0] != '[') && e.value.find_first_of("\r\n") == std::string::npos;
}

// Puts one key into the parsed lines: in place, at the end of its section,
// or in a new section at the end.
void SetLine(Parsed& p, const ProfileEntry& e) {
  std::string sec = Lower(e.section), k = Lower(e.key);
  auto it = p.index.find(sec + '\x01' + k);
  if (it != p.index.end()) {
    Line& l = p.lines[it->second];
    // Keep the key as it was spelled and everything before it.
    size_t eq = l.raw.find('=');
    l.raw = l.raw.substr(0, eq + 1) + e.value;
    l.value = e.value;
    return;
  }
  // Last line of the section (its last non-blank line), or a new section.
  size_t sec_line = std::string::npos, insert_after = std::string::npos;
  for (size_t i = 0; i < p.lines.size(); ++i) {
    if (p.lines[i].kind == 1) {
      if (sec_line != std::string::npos) break;
      if (p.lines[i].section == sec) sec_line = insert_after = i;
    } else if (sec_line != std::string::npos && !Trim(p.lines[i].raw).empty()) {
      insert_after = i;
    }
  }
  Line nl;
  nl.raw = e.key + "=" + e.value;
  nl.ending = "\r\n";
  nl.kind = 2;
  nl.section = sec;
  nl.key = k;
  nl.value = e.value;
  size_t at;
  if (sec_line != std::string::npos) {
    EndLine(p.lines[insert_after]);
    at = insert_after + 1;
    p.lines.insert(p.lines.begin() + static_cast<long>(at), nl);
  } else {
    if (!p.lines.empty()) EndLine(p.lines.back());
    Line sl;
    sl.raw = "[" + e.section + "]";
    sl.ending = "\r\n";
    sl.kind = 1;
    sl.section = sec;
    p.lines.push_back(sl);
    at = p.lines.size();
    p.lines.push_back(nl);
  }
  // Positions after the insertion moved by one.
  for (auto& [name, pos] : p.index)
    if (pos >= at) ++pos;
  p.index.emplace(sec + '\x01' + k, at);
}

}  // namespace

bool ProfileSetMany(const std::string& file, const std::vector<ProfileEntry>& entries) {
  for (const ProfileEntry& e : entries)
    if (!Writable(e)) return false;
  std::string text;
  Parsed p;
  bool exists = ReadWholeFile(file, text);
  if (exists) ParseText(text, p);
  bool secret = false;
  for (const ProfileEntry& e : entries) {
    SetLine(p, e);
    if (IsSecretKey(e.key)) secret = true;
  }
  std::string out;
  out.reserve(text.size() + 64 * entries.size());
  for (const Line& l : p.lines) {
    out += l.raw;
    out += l.ending;
    if (l.kind == 2 && IsSecretKey(l.key)) secret = true;
  }
  unsigned mode = 0644;
  if (secret) {
    mode = 0600;
    // An existing file that now holds a password becomes private too.
    if (exists) chmod(file.c_str(), 0600);
  }
  bool ok = WriteFileAtomic(file, out, mode);
  g_cache.erase(file);
  return ok;
}

ProfileSnapshot ProfileRead(const std::string& file) {
  ProfileSnapshot snap;
  std::string text;
  if (!ReadWholeFile(file, text)) return snap;
  snap.exists = true;
  Parsed p;
  ParseText(text, p);
  for (const auto& [name, pos] : p.index) snap.values.emplace(name, p.lines[pos].value);
  return snap;
}

std::optional<std::string> ProfileSnapshot::Get(std::string_view section, std::string_view key) const {
  auto it = values.find(Lower(section) + '\x01' + Lower(key));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

long ProfileSnapshot::Long(std::string_view section, std::string_view key, long def) const {
  auto v = Get(section, key);
  return !v || v->empty() ? def : ParseLong(*v);
}

double ProfileSnapshot::Double(std::string_view section, std::string_view key, double def) const {
  auto v = Get(section, key);
  return !v || v->empty() ? def : std::strtod(v->c_str(), nullptr);
}

std::string ProfileSnapshot::Str(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = Get(section, key);
  return !v || v->empty() ? std::string(def) : *v;
}

void ProfileFlushCache() { g_cache.clear(); }

long ParseLong(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned long long v = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    any = true;
    if (v < 100000000000000000ULL) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
  }
  if (!any) return 0;
  long r = static_cast<long>(v > 0x7FFFFFFFFFFFFFFFULL ? 0x7FFFFFFFFFFFFFFFULL : v);
  return neg ? -r : r;
}

long Gppl(std::string_view section, std::string_view key, long def) {
  auto v = ProfileGet(gpp_name, section, key);
  if (!v || v->empty()) return def;
  return ParseLong(*v);
}

bool GppS(std::string_view section, std::string_view key, std::string_view def, std::string& result) {
  auto v = ProfileGet(gpp_name, section, key);
  if (!v || v->empty()) {
    result.assign(def);
    return false;
  }
  result = *v;
  return true;
}

double GppF(std::string_view section, std::string_view key, double def) {
  auto v = ProfileGet(gpp_name, section, key);
  if (!v || v->empty()) return def;
  return std::strtod(v->c_str(), nullptr);
}

int ProfileWriteLong(std::string_view section, std::string_view key, long value) {
  return ProfileSet(gpp_name, section, key, std::to_string(value)) ? 0 : -1;
}

int ProfileWriteString(std::string_view section, std::string_view key, std::string_view value) {
  return ProfileSet(gpp_name, section, key, value) ? 0 : -1;
}
