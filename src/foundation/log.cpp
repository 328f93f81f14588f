/*
 * Routes every message, under one recursive mutex, to the main log file, to a side log in the
 * start directory, and to the console, where control bytes become colours on a terminal. Text
 * containing "pass" in any case is masked first. LogStop files the main log under a number drawn
 * from a counter file, and LogStart reopens it, either on request or once max_logsize is passed;
 * side logs are filed the same way on request. GetStartDirectories must run first, since it sets
 * LogName. Debug tallies of allocations and open FILE handles are kept too.
 */
#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/loop.h"
#include "platform/spawn.h"

// Bytes written to the current main log since LogStart; only counted while max_logsize is not 0.
long act_logsize = 0;
std::string lastformat;
std::atomic<long> ecounter{0};
// eprint sets bit 1 and wprint sets bit 2; FileSideLog clears the matching bit when it files that
// side log.
std::atomic<int> error_active{0};
std::atomic<int> log_fatal{0};
// Optional callbacks. The first runs when SetFatal marks the log fatal, the second when a bit of
// error_active changes, and the third replaces usleep in SleepWin.
void (*log_fatal_hook)() = nullptr;
void (*indicator_hook)() = nullptr;
void (*sleepwin_pump)(long) = nullptr;

// malctr is the highest tracked slot, tracked only while mDsp is set; malsum counts allocations
// minus cfree calls.
int malctr = 0;
int malsum = 0;

namespace {

// Recursive because locked paths re-enter it: Emit may rotate the log through WriteMain, RotateLog
// calls LogStop, LogStart and print, and those call eprint.
std::recursive_mutex g_log_mu;
FILE* fLog = nullptr;
FILE* g_console = stdout;
int g_console_tty = -1;

constexpr int kMaxAlloc = 10000;
constexpr int kMaxFiles = 100;
// Slot 0 is never used; a length of -1 marks a free slot.
std::vector<void*> cm_ptr(kMaxAlloc, nullptr);
std::vector<int> cm_len(kMaxAlloc, -1);

struct OpenFile {
  FILE* handle = nullptr;
  std::string name;
};
std::vector<OpenFile> c_files(kMaxFiles + 1);
int c_anz = 0;

// vsnprintf returns the untruncated length, so the copy is clamped. Were the buffer 4096 bytes, a
// 5000-byte result would keep 4095 bytes. An encoding error yields an empty string.
std::string Format(const char* fmt, va_list ap) {
  char buf[kPrintBuffer];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return {};
  std::string s(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  // Protocol words come in any case ("authinfo PaSS"), so the cheap test
  // before masking must not depend on case either.
  static const char kPass[] = "pass";
  auto ci = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  if (std::search(s.begin(), s.end(), kPass, kPass + 4, ci) != s.end()) s = MaskSecrets(std::move(s));
  return s;
}

void SetFatal() {
  log_fatal = 9;
  if (log_fatal_hook) log_fatal_hook();
}

// Main log output shared by print, eprint, wprint and conprint.
void WriteMain(const std::string& text, bool flush) {
  if (!fLog) return;
  fwrite(text.data(), 1, text.size(), fLog);
  if (flush) fflush(fLog);
  if (max_logsize != 0) {
    // Passing max_logsize rotates the log: LogStop files this log, and LogStart resets the count.
    act_logsize += static_cast<long>(text.size());
    if (act_logsize > max_logsize) RotateLog();
  }
}

// Logs and traces may hold user names, addresses and what readers asked
// for: they are created for the owner and the group only (0640), and a file
// left more open by an earlier run is narrowed when it is opened again. The
// filed copies are these files moved, so they keep the mode.
constexpr mode_t kLogMode = 0640;

// O_CLOEXEC keeps the descriptor out of programs started later. Narrowing example: a file at 0644
// has bit 0004 outside 0640, so it becomes 0644 & 0640 = 0640.
FILE* OpenLogFile(const std::string& path, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), kLogMode);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~kLogMode)) fchmod(fd, st.st_mode & kLogMode);
  FILE* f = fdopen(fd, append ? "ab" : "wb");
  if (!f) close(fd);
  return f;
}

// Opened and closed for each line, so FileSideLog can move the file away between writes; the next
// line then starts a new file.
void WriteSide(const char* name, const std::string& text) {
  std::string path = PathJoin(startdir, name);
  FILE* f = OpenLogFile(path, true);
  if (!f) return;
  std::string line = getdates() + " " + gettimes() + ":" + text;
  fwrite(line.data(), 1, line.size(), f);
  fclose(f);
}

// The hook runs only when the bit turns on, not on every message.
void Raise(int bit) {
  int old = error_active.fetch_or(bit);
  if (!(old & bit) && indicator_hook) indicator_hook();
}

std::string LocalStamp(const char* fmt) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char b[64];
  strftime(b, sizeof b, fmt, &tm);
  return b;
}

}  // namespace

// Bytes 1 and 8 reset the colour, 2 turns it red and 3 yellow; without colours they vanish.
// Carriage returns are always dropped.
std::string ConsoleFilter(const std::string& text, bool colours) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == 1 || c == 8) {
      if (colours) out += "\033[0m";
    } else if (c == 2) {
      if (colours) out += "\033[31m";
    } else if (c == 3) {
      if (colours) out += "\033[33m";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

void ConsoleSetStream(FILE* f) {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  g_console = f;
  g_console_tty = -1;
}

void ConsoleWrite(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  if (!g_console) return;
  if (g_console_tty < 0) g_console_tty = isatty(fileno(g_console)) ? 1 : 0;
  std::string out = ConsoleFilter(text, g_console_tty == 1);
  fwrite(out.data(), 1, out.size(), g_console);
}

// Runs two case-insensitive passes. After "authinfo pass" and its spaces, the rest of the line
// becomes eight asterisks. Any word starting with "pass" and followed by '=' has its value masked
// up to a space, tab, line end, comma, semicolon, ')' or ']': "Password = abc, x" becomes
// "Password = ********, x". A value that is already eight asterisks is left as it is, and the mask
// is always eight characters, whatever the value's length.
std::string MaskSecrets(std::string s) {
  auto lower = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
  auto find_ci = [&](const std::string& hay, const char* needle, size_t from) {
    size_t n = std::strlen(needle);
    for (size_t i = from; i + n <= hay.size(); ++i) {
      size_t j = 0;
      while (j < n && lower(hay[i + j]) == needle[j]) ++j;
      if (j == n) return i;
    }
    return std::string::npos;
  };
  auto mask_from = [&](size_t start, const char* stops) {
    size_t end = start;
    while (end < s.size() && !std::strchr(stops, s[end])) ++end;
    if (end > start) s.replace(start, end - start, "********");
    return start + 8;
  };
  for (size_t p = find_ci(s, "authinfo pass", 0); p != std::string::npos; p = find_ci(s, "authinfo pass", p + 1)) {
    size_t v = p + 13;
    while (v < s.size() && s[v] == ' ') ++v;
    mask_from(v, "\r\n");
  }
  for (size_t p = find_ci(s, "pass", 0); p != std::string::npos; p = find_ci(s, "pass", p + 1)) {
    size_t e = p + 4;
    while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_')) ++e;
    size_t v = e;
    while (v < s.size() && s[v] == ' ') ++v;
    if (v < s.size() && s[v] == '=') {
      ++v;
      while (v < s.size() && s[v] == ' ') ++v;
      if (s.compare(v, 8, "********") != 0) mask_from(v, " \t\r\n,;)]");
    }
  }
  return s;
}

namespace {
enum Kind { kPrint, kCprint, kEprint, kWprint, kConprint };

// Every kind except cprint reaches the main log. eprint, wprint and conprint also append to their
// side log, and eprint and wprint wrap the console text in the red or yellow bytes.
// flag_only_errors mutes the console only for print, cprint and conprint, and only print may
// flush, when flushDsp is set.
void Emit(Kind kind, const char* fmt, va_list ap) {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  lastformat = fmt;
  std::string t = Format(fmt, ap);
  switch (kind) {
    case kPrint:
      WriteMain(t, flushDsp != 0);
      if (!flag_only_errors) ConsoleWrite(t);
      break;
    case kCprint:
      if (!flag_only_errors) ConsoleWrite(t);
      break;
    case kEprint:
      ++ecounter;
      WriteMain(t, false);
      WriteSide("!event.log", t);
      ConsoleWrite("\x02" + t + "\x01");
      Raise(1);
      break;
    case kWprint:
      WriteMain(t, false);
      WriteSide("!warning.log", t);
      ConsoleWrite("\x03" + t + "\x01");
      Raise(2);
      break;
    case kConprint:
      WriteMain(t, false);
      WriteSide("!connect.log", t);
      if (!flag_only_errors && cDsp) ConsoleWrite(t);
      break;
  }
}
}  // namespace

#define BRISEL_EMIT(kind)  \
  va_list ap;              \
  va_start(ap, fmt);       \
  Emit(kind, fmt, ap);     \
  va_end(ap)

void print(const char* fmt, ...) { BRISEL_EMIT(kPrint); }
void cprint(const char* fmt, ...) { BRISEL_EMIT(kCprint); }
void eprint(const char* fmt, ...) { BRISEL_EMIT(kEprint); }
void wprint(const char* fmt, ...) { BRISEL_EMIT(kWprint); }
void conprint(const char* fmt, ...) { BRISEL_EMIT(kConprint); }

// The month is the three letters at 3 × tm_mon. The offset comes from tm_gmtoff: 60 minutes east
// gives "+0100", and 330 west gives "-0530".
std::string UsenetDate(time_t t) {
  static const char* mon = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "01 Jan 1970 00:00:00 +0000";
  long off = tm.tm_gmtoff / 60;  // minutes east of UTC
  // UTC itself is "+0000": "-0000" would claim the zone is unknown.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char b[64];
  snprintf(b, sizeof b, "%02d %.3s %04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, mon + 3 * tm.tm_mon,
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return b;
}

// Must run before LogStart, because LogName, datadir and logdir are derived here. If getcwd fails,
// startdir becomes empty.
void GetStartDirectories() {
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) {
    eprint("! Error in GetCurrentDirectory !\r\n");
    buf[0] = 0;
  }
  startdir = buf;
  datadir = PathJoin(startdir, "data");
  logdir = PathJoin(startdir, "log");
  LogName = PathJoin(startdir, "log.tmp");
}

// A log.tmp left by an earlier run gets a marker line and is filed by LogStop before a fresh,
// truncated file is opened. If the open fails, the fatal flag is set and 9 is returned.
int LogStart() {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  fLog = nullptr;
  act_logsize = 0;
  if (FileExists(LogName)) {
    if (FILE* f = OpenLogFile(LogName, true)) {
      fputs("\r\n######################### Logfile extended\r\n", f);
      fclose(f);
    }
    LogStop();
    fLog = nullptr;
    act_logsize = 0;
  }
  fLog = OpenLogFile(LogName, false);
  if (!fLog) {
    eprint("! Cannot create the logfile: %s!\r\n", LogName.c_str());
    SetFatal();
    return 9;
  }
  return 0;
}

// Draws the next number from !logctr.txt in datadir, keeps it below 100000, and removes the copy
// max_logfiles numbers back, wrapping around: n = 3 with max_logfiles 10 removes log99993.txt. A
// failed move is only reported; the result is still 0, and LogName2 names the target.
int LogStop() {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  if (fLog) fclose(fLog);
  fLog = nullptr;
  long n = CreateNumber(datadir, "!logctr.txt", 0);
  if (n < 0) {
    eprint("! Cannot create the logfile-number: %s/%s!\r\n", startdir.c_str(), "!logctr.txt");
    SetFatal();
    return 9;
  }
  n %= 100000;
  char name[32];
  if (max_logfiles != 0) {
    long old = n - max_logfiles;
    if (old < 0) old += 100000;
    snprintf(name, sizeof name, "log%05ld.txt", old);
    RemoveFile(PathJoin(logdir, name));
  }
  snprintf(name, sizeof name, "log%05ld.txt", n);
  std::string target = PathJoin(logdir, name);
  RemoveFile(target);
  if (!MoveNoReplace(LogName, target))
    eprint("\r\n! Fatal: could not rename the logfile (%s-->%s)!\r\n", LogName.c_str(), target.c_str());
  LogName2 = target;
  return 0;
}

void RotateLog() {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  if (LogStop() != 0) return;
  if (LogStart() != 0) return;
  // Written into the new file, so each rotated log starts with the rotation time.
  print("Log rotated at: %s\r\n", UsenetDate(time(nullptr)).c_str());
}

void LogFlush() {
  std::lock_guard<std::recursive_mutex> g(g_log_mu);
  if (fLog) fflush(fLog);
  if (g_console) fflush(g_console);
}

namespace {
struct SideKind {
  const char* file;
  const char* counter;
  const char* pattern;
  const char* missing;
  const char* ctr_error;
  const char* word;
  int bit;
};
const SideKind kEvent{"!event.log", "!EventCtr.txt", "Event-%06ld.log",
                      "No event log found. \r\n(Old event logs are in the log directory)",
                      "Cannot write the new event log counter (%d) !\r\n", "event", 1};
const SideKind kWarn{"!warning.log", "!WarnCtr.txt", "Warn-%06ld.log",
                     "No warning log found. \r\n (Old warning logs are in the log directory)",
                     "Cannot write the new warn  log counter (%d) !\r\n", "warning", 2};
const SideKind kConnect{"!connect.log", "!ConnectCtr.txt", "Connect-%06ld.log",
                        "No connection log found. \r\n (Old connection logs are in the log directory)",
                        "Cannot write the new connect log counter (%d) !\r\n", "connect", 0};

// Clears the indicator bit first, even when no file exists; the connect kind has bit 0 and clears
// nothing. Its counter lives in logdir, and the old copy is removed only when n - max_logfiles ≥
// 1, with no wrap: n = 12 with max_logfiles 10 removes Warn-000002.log. Callers get either the
// filed path or a message, both as text.
std::string FileSideLog(const SideKind& k) {
  if (k.bit) {
    error_active &= ~k.bit;
    if (indicator_hook) indicator_hook();
  }
  std::string src = PathJoin(startdir, k.file);
  if (!FileExists(src)) return k.missing;
  long n = CreateNumber(logdir, k.counter, 0);
  if (n < 0) {
    eprint(k.ctr_error, static_cast<int>(n));
    return "Cannot draw the log number.";
  }
  char name[32];
  if (max_logfiles != 0 && n - max_logfiles >= 1) {
    snprintf(name, sizeof name, k.pattern, n - max_logfiles);
    RemoveFile(PathJoin(logdir, name));
  }
  snprintf(name, sizeof name, k.pattern, n);
  std::string target = PathJoin(logdir, name);
  RemoveFile(target);
  if (!MoveNoReplace(src, target)) {
    int err = errno;
    eprint("Cannot move the %s file to the log directory (%d)\r\n", k.word, err);
    return "Cannot move the log file.";
  }
  EditFile(target);
  return target;
}
}  // namespace

std::string CallErrorLog() { return FileSideLog(kEvent); }
std::string CallWarningLog() { return FileSideLog(kWarn); }
std::string CallConnectionLog() { return FileSideLog(kConnect); }

std::string CallActualLog() {
  {
    std::lock_guard<std::recursive_mutex> g(g_log_mu);
    if (LogStop() != 0) return "Cannot file the log.";
    if (LogStart() != 0) return "Cannot create the log.";
  }
  EditFile(LogName2);
  return LogName2;
}

bool EditFile(const std::string& path) {
  // A headless daemon has no editor to show; only one named explicitly and
  // found on this machine is started.
  if (texteditor.empty() || texteditor == "notepad.exe") return false;
  if (StartProgram(texteditor, {path}) < 0) {
    print("Cannot start the text editor (%s)\r\n", texteditor.c_str());
    return false;
  }
  return true;
}

// Mode 2 writes preset without reading. Mode 1 returns the stored number without writing. Any
// other mode stores and returns the stored number plus one, and a missing file counts as 0, so the
// first call in mode 0 yields 1. A first line that is empty with no newline, or a failed write,
// returns -1.
long CreateNumber(const std::string& path, const std::string& name, int mode, long preset) {
  std::string file = PathJoin(path, name);
  long value = preset;
  if (mode != 2) {
    std::string text;
    if (!ReadWholeFile(file, text)) {
      value = 0;
    } else {
      size_t eol = text.find('\n');
      std::string first = text.substr(0, eol);
      if (first.empty() && eol == std::string::npos) {
        print("\r\n Number-file defective ! ");
        print("%s", path.c_str());
        print("%s", name.c_str());
        return -1;
      }
      value = ParseLong(first);
    }
    if (mode == 1) return value;
    ++value;
  }
  char line[64];
  snprintf(line, sizeof line, "%ld=last used number\r\n", value);
  if (!WriteFileAtomic(file, line)) {
    print("\r\n Cannot write new Number-File !");
    print("%s", path.c_str());
    print("%s", name.c_str());
    return -1;
  }
  return value;
}

std::string gettimes() { return LocalStamp("%H:%M:%S"); }
std::string getdates() { return LocalStamp("%d.%m.%Y"); }

// 59 gives "59 sec", 125 gives "2:05 min", and 3725 gives "1:02 hours"; from an hour on, seconds
// are dropped.
std::string FormatTime(long secs) {
  char b[64];
  if (secs < 60)
    snprintf(b, sizeof b, "%ld sec", secs);
  else if (secs < 3600)
    snprintf(b, sizeof b, "%ld:%02ld min", secs / 60, secs % 60);
  else
    snprintf(b, sizeof b, "%ld:%02ld hours", secs / 3600, (secs / 60) % 60);
  return b;
}

// Waits in slices of at most 50 ms. Each slice goes to sleepwin_pump when it is set, otherwise to
// usleep, and a final pump(0) follows when the pump is set.
void SleepWin(long ms) {
  int64_t end = LoopNowMs() + ms;
  for (;;) {
    int64_t left = end - LoopNowMs();
    if (left <= 0) break;
    long slice = static_cast<long>(left < 50 ? left : 50);
    if (sleepwin_pump)
      sleepwin_pump(slice);
    else
      usleep(static_cast<useconds_t>(slice) * 1000);
  }
  if (sleepwin_pump) sleepwin_pump(0);
}

// A size of 0 still allocates one byte. Only slots 1 to 9999 are recorded: past that, malctr still
// grows but the pointer is not tracked, and malsum counts every call whatever mDsp is.
void* cmalloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  ++malsum;
  if (mDsp) {
    ++malctr;
    if (malctr < kMaxAlloc) {
      cm_ptr[malctr] = p;
      cm_len[malctr] = static_cast<int>(size);
    }
  }
  return p;
}

char* cstrdup(const char* text) {
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(std::malloc(n + 1));
  std::memcpy(p, text, n + 1);
  ++malsum;
  if (mDsp) {
    ++malctr;
    if (malctr < kMaxAlloc) {
      cm_ptr[malctr] = p;
      cm_len[malctr] = static_cast<int>(n);
    }
  }
  return p;
}

// Searches the recorded slots from the top down. When tracking is off or malctr has run past the
// table, the pointer is freed without a search. Freeing the top slot lowers malctr past every free
// slot below it.
void cfree(void* p) {
  if (!p) {
    eprint("cfree(NULL) !\r\n");
    return;
  }
  --malsum;
  if (!mDsp || malctr > kMaxAlloc - 1) {
    std::free(p);
    return;
  }
  int i = std::min(malctr, kMaxAlloc - 1);
  for (; i >= 1; --i)
    if (cm_ptr[i] == p) break;
  if (i < 1) {
    eprint("cfree($%08lx): Undefined pointer !\r\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    std::free(p);
    return;
  }
  cm_ptr[i] = nullptr;
  cm_len[i] = -1;
  if (i == malctr)
    while (malctr > 0 && cm_len[malctr] == -1) --malctr;
  std::free(p);
}

// Shows up to 100 bytes of each tracked block, with control bytes in caret form: byte 10 prints as
// "^J".
std::string DrawMalloc() {
  print("DrawMalloc(%d - %d)\r\n", malctr, malsum);
  std::string out;
  if (malctr >= kMaxAlloc) out += "Malloc overflow: (" + std::to_string(malctr) + ")\r\n";
  for (int i = std::min(malctr, kMaxAlloc - 1); i >= 1; --i) {
    if (cm_len[i] < 0) continue;
    char b[64];
    snprintf(b, sizeof b, "%d (%d) [%08lx] ", i, cm_len[i],
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cm_ptr[i])));
    out += b;
    const unsigned char* c = static_cast<const unsigned char*>(cm_ptr[i]);
    for (int j = 0; j < std::min(cm_len[i], 100); ++j) {
      if (c[j] < 32) {
        out += '^';
        out += static_cast<char>(c[j] + 64);
      } else {
        out += static_cast<char>(c[j]);
      }
    }
    out += "\r\n";
  }
  return out;
}

static void ListOpenFiles() {
  for (int i = 1; i <= std::min(c_anz, kMaxFiles); ++i)
    if (c_files[i].handle) print("\r\n use(%s) ", c_files[i].name.c_str());
}

// Takes the first free slot from 1 upward, returning false when all 100 are taken; the caller
// still hands its stream back.
static bool Register(FILE* f, const char* name) {
  for (int i = 1; i <= kMaxFiles; ++i)
    if (!c_files[i].handle) {
      c_files[i].handle = f;
      c_files[i].name = name;
      // c_anz is an upper bound of the highest slot in use.
      if (i > c_anz) c_anz = i;
      if (faDsp) print(" handle# %d [%p] ", i, static_cast<void*>(f));
      return true;
    }
  return false;
}

FILE* copen(const char* name, const char* mode) {
  if (faDsp) print("\r\n copen(%s,%s) ", name, mode);
  FILE* f = fopen(name, mode);
  if (!f) {
    if (faDsp) print("copen failed (errno: %d) (%s)[%s]\r\n", errno, name, mode);
    return nullptr;
  }
  if (!Register(f, name))
    eprint("\r\n copen(%s,%s): NO FREE HANDLES! (more than 100 files open)", name, mode);
  else if (faDsp)
    ListOpenFiles();
  return f;
}

void copen2(FILE* stream, const char* name) {
  if (faDsp) print("\r\n copen2(%s) ", name);
  if (!Register(stream, name)) eprint("\r\n copen2(%s) NO FREE HANDLES ! ", name);
}

// A stream that was never registered is still closed after the error is logged. c_anz drops by one
// only when the top slot closes, so it stays an upper bound.
int cclose(FILE* stream) {
  if (!stream) {
    eprint("\r\n cclose with NULL-Argument !!! (skipped) ");
    return -1;
  }
  for (int i = 1; i <= std::min(c_anz, kMaxFiles); ++i) {
    if (c_files[i].handle != stream) continue;
    if (faDsp) print("\r\n cclose(%s) ", c_files[i].name.c_str());
    int r = fclose(stream);
    if (r != 0) eprint("\r\n cclose(): Error in fclose: %d ", errno);
    c_files[i].handle = nullptr;
    c_files[i].name.clear();
    if (i == c_anz) --c_anz;
    return r;
  }
  eprint("\r\n cclose: File not found! Handle: [%p]", static_cast<void*>(stream));
  ListOpenFiles();
  return fclose(stream);
}

void cshow() { ListOpenFiles(); }

std::string DrawFiles() {
  std::string out = "Open Files: (fDsp)\r\n";
  for (int i = 1; i <= std::min(c_anz, kMaxFiles); ++i)
    if (c_files[i].handle) {
      char b[16];
      snprintf(b, sizeof b, "%02d: ", i);
      out += b + c_files[i].name + "\r\n";
    }
  return out;
}

int c_open_count() {
  int n = 0;
  for (int i = 1; i <= kMaxFiles; ++i) n += c_files[i].handle != nullptr;
  return n;
}
