// Logging and diagnostics: the print functions, the main log with rotation,
// the three side logs, counter files, time texts, and the tracked memory and
// file tables.
//
// The print functions are safe from any thread (one lock around each call).
// They never end the process: when the main log cannot be recreated or its
// counter cannot be drawn, log_fatal is set to 9 and the fatal hook asks the
// main loop to shut down in order with that exit code.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/settings.h"

#define BRISEL_PRINTF __attribute__((format(printf, 1, 2)))

void print(const char* fmt, ...) BRISEL_PRINTF;
void eprint(const char* fmt, ...) BRISEL_PRINTF;
void wprint(const char* fmt, ...) BRISEL_PRINTF;
void conprint(const char* fmt, ...) BRISEL_PRINTF;
void cprint(const char* fmt, ...) BRISEL_PRINTF;

constexpr size_t kPrintBuffer = 10000;  // a longer message is cut

extern long act_logsize;
extern std::string lastformat;
extern std::atomic<long> ecounter;
extern std::atomic<int> error_active;  // bit 0 events unseen, bit 1 warnings unseen
extern std::atomic<int> log_fatal;     // exit code asked for by the log layer, 0 none
extern void (*log_fatal_hook)();
extern void (*indicator_hook)();       // the indicator lamps changed

// Console output: colour bytes 1/2/3 (and 8 as 1) become terminal colours on a
// terminal and are dropped otherwise.
void ConsoleWrite(const std::string& text);
void ConsoleSetStream(FILE* f);  // tests capture the console
std::string ConsoleFilter(const std::string& text, bool colours);

// Hides passwords in a line: the argument of AUTHINFO PASS and the value of a
// key whose name holds "pass".
std::string MaskSecrets(std::string text);

void GetStartDirectories();
// 0, or 9 when the main log cannot be created.
int LogStart();
// 0, or 9 when the log counter cannot be drawn (the log is then not filed).
int LogStop();
void RotateLog();
// Writes buffered main-log lines to the file (the tick calls it).
void LogFlush();

// Side logs: file the current one into the log directory and open it in the
// text editor. The returned text is what the operator is told.
std::string CallErrorLog();
std::string CallWarningLog();
std::string CallConnectionLog();
// Files the running main log and opens the filed copy (LogName2).
std::string CallActualLog();
// Opens a file in the configured text editor; false when it cannot start.
bool EditFile(const std::string& path);

// Counter files: mode 0 next number, 1 current number, 2 write preset.
// -1 on a defective or unwritable file.
long CreateNumber(const std::string& path, const std::string& name, int mode, long preset = 0);

// The date of article Date headers: "dd Mon yyyy hh:mm:ss +hhmm", local time.
std::string UsenetDate(time_t t);
std::string gettimes();   // "hh:mm:ss" local
std::string getdates();   // "dd.mm.yyyy" local
std::string FormatTime(long secs);

// Waits while the loop keeps running (messages are dispatched meanwhile).
void SleepWin(long ms);
extern void (*sleepwin_pump)(long max_ms);

// Tracked memory. New code holds memory in containers; these remain for the
// diagnostics of raw blocks handed between modules.
void* cmalloc(size_t size);
char* cstrdup(const char* text);
void cfree(void* p);
extern int malctr;
extern int malsum;
std::string DrawMalloc();

// Tracked files: every stream the system opens goes through here so stray
// handles can be listed.
FILE* copen(const char* name, const char* mode);
void copen2(FILE* stream, const char* name);
int cclose(FILE* stream);
void cshow();
std::string DrawFiles();
int c_open_count();

// Closes a tracked stream when it goes out of scope.
class CFile {
 public:
  CFile() = default;
  CFile(const std::string& name, const char* mode) : f_(copen(name.c_str(), mode)) {}
  ~CFile() { reset(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  CFile(CFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  int reset() {
    int r = 0;
    if (f_) r = cclose(f_);
    f_ = nullptr;
    return r;
  }

 private:
  FILE* f_ = nullptr;
};
