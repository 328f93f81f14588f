/*
 * Builds and parses overview lines for articles and mail, and normalizes dates, passing results
 * through the globals defined below instead of return values. ReadMsgXover and ReadMsgXoverText
 * read the header from the first 8192 bytes of a file or text, and ReadHeader reads a whole header
 * line by line; both use FindHeader and leave one tab-separated overview line in sBuf, with the
 * message id, size and group in the x* globals. ScanHeader fills the sc_* fields, ScanXover splits
 * an overview line back into XoverFields, and ConvertDate rewrites a date header as "DD.MM.YYYY
 * HH:MM:SS" through the cd_* fields. Each call overwrites the globals it sets, so a caller must
 * read them before the next call.
 */
#include "store/article.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "foundation/log.h"
#include "platform/text.h"

// Last overview line built by ReadMsgXoverText or ReadHeader, ending in CR LF.
std::string sBuf;
std::string sc_newsgroup, sc_subject, sc_from, sc_date, sc_lines, sc_ref, sc_msgid;
// Set by both overview builders; xMsgLen and the "<NotFound...>" fallback of xMsgId are set only
// by ReadMsgXoverText.
std::string xMsgId, xMsgGroup;
long xMsgLen = 0;
// -1 when the groups contain "moderated" and the header has no "Approved:" line, else 0.
int xNonApproved = 0;
// Result of the last successful ConvertDateParts, already shifted by the zone.
long cd_day = 0, cd_mon = 0, cd_year = 0, cd_hour = 0, cd_min = 0, cd_sec = 0;
// Extra offset added to every date that names a zone; only read in this file.
long cd_zone_hours = 0, cd_zone_minutes = 0;

namespace {

// The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number at `pos` (digits only), bounded so that no text overflows it.
long Digits(std::string_view t, size_t* pos) {
  // Only the first nine digits are accumulated, but every digit is consumed: "1234567890123" gives
  // 123456789 with pos moved past all thirteen.
  long v = 0;
  size_t n = 0;
  while (*pos < t.size() && IsDigit(t[*pos])) {
    if (n++ < 9) v = v * 10 + (t[*pos] - '0');
    ++*pos;
  }
  return v;
}

// Tabs and other bytes that would break an overview line become "_".
std::string FieldValue(std::string v) {
  for (char& c : v)
    if (c == '\t' || c == '\r' || c == '\n' || c == '\0') c = '_';
  return v;
}

std::string Capped(std::string v, size_t max) {
  if (v.size() > max) v.resize(max);
  return v;
}

// Reads at most `max` bytes from the start of a file; false when unreadable.
bool ReadStart(const std::string& path, size_t max, std::string* out, long long* size, int* err) {
  // size receives the whole file size from fstat, not the count read, so callers can report the
  // true length of a long file.
  CFile f(path, "rb");
  if (!f) {
    *err = 1;
    return false;
  }
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) {
    *err = 2;
    return false;
  }
  *size = st.st_size;
  out->resize(max);
  size_t n = fread(out->data(), 1, max, f.get());
  if (n < max && ferror(f.get())) {
    *err = 2;
    return false;
  }
  out->resize(n);
  return true;
}

}  // namespace

// Matches only a line that starts with the name in any case followed directly by ':', so "Subject
// :" is missed. It returns the first match, does not join folded lines, and stops at the first
// empty line. complete is false when the matched line runs to the end of text without a line feed,
// i.e. it may be cut.
bool FindHeader(std::string_view text, std::string_view name, std::string* value, bool* complete) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.empty() || line == "\r") return false;  // the body begins
    if (StartsNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      size_t v = name.size() + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      std::string_view val = line.substr(v);
      // A CR is stripped only before a real line feed; a cut line keeps its last byte.
      if (nl != std::string_view::npos && !val.empty() && val.back() == '\r') val.remove_suffix(1);
      value->assign(val);
      if (complete) *complete = nl != std::string_view::npos;
      return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Each field missing from the header gets its default, and a found value is cut at its first CR
// and kept to 1023 characters. The result is always 0.
int ScanHeader(std::string_view buf) {
  struct Field {
    std::string* var;
    const char* name;
    const char* def;
    const char* trace;
  } const fields[] = {
      {&sc_newsgroup, "Newsgroups", "", "Newsgroup: %s\r\n"}, {&sc_subject, "Subject", "no subject (bag)", "Subject: %s\r\n"},
      {&sc_from, "From", "no sender (bag)", "From: %s\r\n"},  {&sc_date, "Date", "", "Date: %s\r\n"},
      {&sc_lines, "Lines", "000", "Lines: %s\r\n"},          {&sc_ref, "References", "", "References: %s\r\n"},
      {&sc_msgid, "Message-ID", "", "MessageID: %s\r\n"},
  };
  // The buffer may begin with the line feed that older callers put in front.
  if (!buf.empty() && buf.front() == '\n') buf.remove_prefix(1);
  for (const Field& f : fields) {
    std::string v;
    if (!FindHeader(buf, f.name, &v)) {
      *f.var = f.def;
      continue;
    }
    size_t cr = v.find('\r');
    if (cr != std::string::npos) v.resize(cr);
    *f.var = Capped(std::move(v), 1023);
    if (aDsp) print(f.trace, f.var->c_str());
  }
  // Group names are compared in lower case later, so they are stored that way.
  for (char& c : sc_newsgroup) c = Lower(c);
  size_t lead = sc_msgid.find_first_not_of(' ');
  sc_msgid.erase(0, lead == std::string::npos ? sc_msgid.size() : lead);
  return 0;
}

// Reads the digits after the last '/' or '\\', e.g. "spool/00000042.in" gives 42. Without a
// separator it reads from the start, which is how ScanXover uses it on single fields.
long FileNumber(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t pos = slash == std::string_view::npos ? 0 : slash + 1;
  return Digits(path, &pos);
}

// Returns 1 quietly when the file cannot be opened, 2 with a message when it cannot be examined or
// read, 3 when it is empty, and 0 after sBuf is built.
int ReadMsgXover(const std::string& filename) {
  std::string head;
  long long size = 0;
  int err = 0;
  if (!ReadStart(filename, 8192, &head, &size, &err)) {
    if (err == 2) print("\r\n! Xover-Cannot read file: %s\n", filename.c_str());
    return err;
  }
  if (size == 0) {
    print("\r\n! Empty file: (%s)\r\n", filename.c_str());
    return 3;
  }
  ReadMsgXoverText(head, size, FileNumber(filename));
  return 0;
}

void ReadMsgXoverText(std::string_view text, long long size, long number) {
  std::string_view head = text.substr(0, std::min<size_t>(text.size(), 8192));
  // found and lf report on the last lookup only; a value on a line cut at the 8192-byte limit
  // becomes "<no-lf>".
  auto value = [&](const char* name, bool* found, bool* lf) {
    std::string v;
    bool complete = true;
    *found = FindHeader(head, name, &v, &complete);
    *lf = complete;
    if (!*found) return std::string();
    return complete ? FieldValue(std::move(v)) : std::string("<no-lf>");
  };
  bool found = false, lf = true, idfound = false, idlf = true;
  std::string subject = value("Subject", &found, &lf);
  std::string from = value("From", &found, &lf);
  std::string date = value("Date", &found, &lf);
  std::string msgid = value("Message-ID", &idfound, &idlf);
  std::string refs = value("References", &found, &lf);
  std::string lines = value("Lines", &found, &lf);
  // found still holds the Lines lookup here, so a missing Lines field becomes "0".
  if (!found) lines = "0";
  std::string groups = value("Newsgroups", &found, &lf);
  // found now holds the Xref lookup, which decides below whether the last field is filled.
  std::string xref = value("Xref", &found, &lf);
  std::string approved;
  if (!idfound) {
    msgid = "<-No Message-ID->";
    xMsgId = msgid;
  } else if (!idlf) {
    char b[64];
    snprintf(b, sizeof b, "<NotFound%ld@locahost>", number);
    xMsgId = b;
  } else {
    xMsgId = msgid;
  }
  xMsgLen = static_cast<long>(size);
  xMsgGroup = groups;
  xNonApproved = groups.find("moderated") != std::string::npos && !FindHeader(head, "Approved", &approved) ? -1 : 0;
  sBuf = std::to_string(number);
  for (const std::string* f : {&subject, &from, &date, &msgid, &refs}) sBuf += '\t' + *f;
  // The fields LIST OVERVIEW.FMT announces and nothing more: the last is
  // the full "Xref:" field, empty when the article has none (the store puts
  // in its own when it files the article).
  sBuf += '\t' + std::to_string(xMsgLen) + '\t' + lines + '\t' + (found ? "Xref: " + xref : std::string()) + "\r\n";
}

// Builds the same kind of overview line as ReadMsgXoverText without the 8192-byte limit, but ends
// it with the date again and two empty fields instead of Xref. It returns 1 when the file cannot
// be opened or examined or has no Message-ID, else 0.
long ReadHeader(const std::string& fileName) {
  CFile f(fileName, "rb");
  if (!f) return 1;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) return 1;
  // The header only: up to the first line shorter than two characters, each
  // line cut at 1,000 characters, and never more than a megabyte in all.
  std::string head;
  std::string line;
  int c;
  // The megabyte bound is checked before each line, so head can exceed it by one line of up to
  // 1000 bytes.
  while (head.size() < (1u << 20)) {
    line.clear();
    bool cut = false;
    while ((c = fgetc(f.get())) != EOF) {
      if (line.size() < 1000)
        line += static_cast<char>(c);
      else
        cut = true;
      if (c == '\n') break;
    }
    // A cut line gets a line feed so FindHeader still sees a line end.
    if (cut && line.back() != '\n') line += '\n';
    if (line.size() < 2 || line == "\r\n") break;
    head += line;
    if (c == EOF) break;
  }
  std::string subject, from, date, msgid, refs, lines, groups, approved;
  if (!FindHeader(head, "Message-ID", &msgid)) return 1;
  size_t lead = msgid.find_first_not_of(' ');
  msgid.erase(0, lead == std::string::npos ? msgid.size() : lead);
  if (!FindHeader(head, "Subject", &subject)) subject = "<no subject>";
  if (!FindHeader(head, "From", &from)) from = "<no from>";
  FindHeader(head, "Date", &date);
  FindHeader(head, "References", &refs);
  if (!FindHeader(head, "Lines", &lines)) lines = "0";
  FindHeader(head, "Newsgroups", &groups);
  xMsgGroup = groups;
  xNonApproved = groups.find("moderated") != std::string::npos && !FindHeader(head, "Approved", &approved) ? -1 : 0;
  date = FieldValue(date);
  sBuf = std::to_string(FileNumber(fileName));
  for (const std::string* v : {&subject, &from, &date, &msgid, &refs}) sBuf += '\t' + FieldValue(*v);
  sBuf += '\t' + std::to_string(static_cast<long long>(st.st_size)) + '\t' + FieldValue(lines) + '\t' + date + "\t\t\r\n";
  return 0;
}

// Clears out first and returns 0, or 1 with the reason in error, which may be null.
int ScanXover(std::string_view line, XoverFields* out, std::string* error) {
  *out = XoverFields{};
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return 1;
  };
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() > kXoverMaxLine) return fail("Line longer than 8192 chars");
  if (!line.empty() && line[0] == '+') {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return fail("No tab behind infoblock");
    // Low four bits of byte i of the leading "+" block, or 0 when the block is shorter.
    auto bits = [&](size_t i) { return i < tab ? static_cast<long>(line[i] & 0x0F) : 0L; };
    long c5 = bits(4), c6 = bits(5);
    // Byte 2 fills bits 0-3 and byte 3 bits 4-7; three bits of byte 4 go to bits 8-10, and the
    // four bits of byte 5 go to 0x1000, 0x2000, 0x20000 and 0x8000.
    out->flags = bits(2) | bits(3) << 4 | (c5 & 7) << 8 | (c6 & 1) << 12 | (c6 & 2) << 12 | (c6 & 4 ? 0x20000 : 0) |
                 (c6 & 8 ? 0x8000 : 0);
    out->sx_deleted = out->flags & 8;
    line.remove_prefix(tab + 1);
  }
  static const char* const kMissing[] = {"No tab behind article number", "No tab behind subject", "No tab behind from",
                                         "No tab behind date",           "No tab behind msgid",   "No tab behind references",
                                         "No tab behind size",           "No tab behind lines"};
  std::string_view fields[8];
  for (int i = 0; i < 8; ++i) {
    size_t tab = line.find('\t');
    fields[i] = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      line = {};
      // What was found still serves callers that need only the first fields.
      out->number = fields[0].empty() ? 0 : FileNumber(fields[0]);
      out->subject = fields[1], out->from = fields[2], out->date = fields[3], out->msgid = fields[4];
      return fail(kMissing[i]);
    }
    line.remove_prefix(tab + 1);
    // stage counts the fields found so far, reaching 8 on a complete line.
    out->stage = i + 1;
  }
  out->number = FileNumber(fields[0]);
  out->subject = fields[1], out->from = fields[2], out->date = fields[3], out->msgid = fields[4];
  out->references = fields[5];
  out->size = FileNumber(fields[6]);
  out->lines = FileNumber(fields[7]);
  // A 0x1E byte anywhere in the rest marks the creation time that follows it.
  size_t rs = line.find('\x1e');
  if (rs != std::string_view::npos) {
    // A time in seconds has ten digits: more than Digits takes.
    long v = 0;
    for (size_t p = rs + 1; p < line.size() && IsDigit(line[p]) && v < 100000000000L; ++p) v = v * 10 + (line[p] - '0');
    out->sx_creation = v;
  }
  size_t tab = line.find('\t');
  // The first extension runs to the next tab and so may include the 0x1E part.
  out->sx_ext1 = line.substr(0, tab);
  if (tab != std::string_view::npos) {
    std::string_view rest = line.substr(tab + 1);
    out->sx_ext2 = rest.substr(0, rest.find('\t'));
  }
  return 0;
}

// Takes the first number as the day, the first word after it as the month (first three letters),
// then year, hour, minute and second as the next four numbers, and returns false if any is
// missing. A following zone is converted toward GMT plus the cd_zone offset, with carries into
// day, month and year.
bool ConvertDateParts(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = Lower(c);
  size_t p = 0;
  auto next_number = [&](long* v) {
    while (p < t.size() && !IsDigit(t[p])) ++p;
    if (p >= t.size()) return false;
    *v = Digits(t, &p);
    return true;
  };
  long day, year, hour, min, sec, mon = 0;
  if (!next_number(&day)) return false;
  while (p < t.size() && !IsAlpha(t[p])) ++p;
  if (p >= t.size()) return false;
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int m = 0; m < 12 && !mon; ++m)
    if (t.compare(p, 3, kMonths[m]) == 0) mon = m + 1;
  if (!mon) {
    time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    mon = lt.tm_mon == 0 ? 1 : lt.tm_mon;  // tm_mon is the month minus one already
  }
  while (p < t.size() && IsAlpha(t[p])) ++p;
  if (!next_number(&year) || !next_number(&hour) || !next_number(&min) || !next_number(&sec)) return false;
  // Two-digit years: 80-99 become 19xx, 0-79 become 20xx.
  if (year < 100) year += year >= 80 ? 1900 : 2000;
  if (year >= 1900 && year <= 1950) year += 100;
  while (p < t.size() && t[p] != '-' && t[p] != '+' && !IsAlpha(t[p])) ++p;
  if (p < t.size()) {
    long zh = 0, zm = 0;
    std::string_view z = std::string_view(t).substr(p);
    struct Zone {
      const char* name;
      long hours;
    } static const kZones[] = {{"gmt", 0}, {"utc", 0}, {"cet", 0}, {"wet", 0}, {"ut", 0},  {"pst", 8},
                               {"pdt", 7}, {"mst", 7}, {"mdt", 6}, {"cst", 6}, {"cdt", 5}, {"est", 5},
                               {"edt", 4}, {"met", -1}, {"bst", -1}};
    bool known = false;
    // A numeric zone is subtracted: "+0130" gives n=130, zh=-1, zm=-30, so 10:45 becomes 09:15.
    if (z[0] == '+' || z[0] == '-') {
      size_t q = p + 1;
      long n = Digits(t, &q);
      long sign = z[0] == '+' ? -1 : 1;
      zh = sign * (n / 100);
      zm = sign * (n % 100);
      known = true;
    } else {
      for (const Zone& k : kZones)
        if (z.substr(0, std::char_traits<char>::length(k.name)) == k.name) {
          zh = k.hours;
          known = true;
          break;
        }
    }
    // An unknown zone adds nothing of its own, but cd_zone_hours and cd_zone_minutes are still
    // applied.
    if (!known && aDsp) print("Unknown TimeZone:(%s)(%s)\r\n", std::string(z).c_str(), std::string(text).c_str());
    hour += zh + cd_zone_hours;
    min += zm + cd_zone_minutes;
    for (int i = 0; i < 2 && min > 59; ++i) min -= 60, ++hour;
    for (int i = 0; i < 2 && min < 0; ++i) min += 60, --hour;
    // Only one day of carry is handled; e.g. hour 23 with "-0200" becomes 25, then 1 on the next
    // day.
    if (hour > 23) hour -= 24, ++day;
    if (hour < 0) hour += 24, --day;
    auto days_in = [](long m, long y) -> long {
      // Every year divisible by four counts as a leap year here.
      if (m == 2) return y % 4 == 0 ? 29 : 28;
      return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
    };
    // A day before the first moves to the last day of the previous month, and a day past the
    // month's end moves to the first of the next, with the year changing at the ends.
    if (day < 1) {
      if (--mon < 1) mon = 12, --year;
      day = days_in(mon, year);
    } else if (day > days_in(mon, year)) {
      day = 1;
      if (++mon > 12) mon = 1, ++year;
    }
  }
  cd_day = day, cd_mon = mon, cd_year = year, cd_hour = hour, cd_min = min, cd_sec = sec;
  return true;
}

// Returns the input unchanged when it cannot be parsed.
std::string ConvertDate(std::string_view text) {
  if (!ConvertDateParts(text)) return std::string(text);
  char b[160];
  snprintf(b, sizeof b, "%02ld.%02ld.%04ld %02ld:%02ld:%02ld", cd_day, cd_mon, cd_year, cd_hour, cd_min, cd_sec);
  return b;
}
