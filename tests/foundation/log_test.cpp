/*
 * Exercises the logging layer against the scratch start directory from StartDirTest. It covers
 * counter files read and advanced by CreateNumber, the main log that StartLog files from a
 * leftover and StopLog files under the next number, and rotation by size. It also covers the dated
 * side logs for events, warnings and connections with their lamp bits, the masking of secrets, and
 * the tracked memory and file tables. Most tests keep cases in a table and loop under
 * SCOPED_TRACE, so each case first clears what the previous one left behind.
 */
#include "foundation/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/files.h"
#include "start_dir_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;
using brisel_test::StartDirTest;

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Fills a printf pattern such as "Event-%06ld.log" with n, so 12 gives Event-000012.log. The
// result must fit in 64 bytes.
std::string Numbered(const char* pattern, long n) {
  char b[64];
  snprintf(b, sizeof b, pattern, n);
  return b;
}

// ---------------------------------------------------------------- counters

class CounterFileTest : public StartDirTest {
 protected:
  void SetUp() override {
    StartDirTest::SetUp();
    dir_ = PathJoin(root_, "ctr");
    ASSERT_TRUE(MakeDir(dir_));
    file_ = PathJoin(dir_, "!ctr.txt");
  }
  // Empties the captured console file, so the checks of Console() below see only what the next
  // call printed.
  void ClearConsole() {
    fflush(console_);
    ASSERT_EQ(ftruncate(fileno(console_), 0), 0);
    rewind(console_);
  }
  std::string dir_, file_;
};

TEST_F(CounterFileTest, ModesReadAdvanceAndPreset) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    int mode;
    long preset;
    long result;
    const char* after;  // nullptr: no file
  };
  // Mode 0 advances and writes, mode 1 only reads, and mode 2 writes the preset. A missing file
  // counts as 0: reading it writes nothing, and advancing it gives 1. An empty file is defective
  // (-1, file left as it was) unless a preset replaces it. Parsing skips leading blanks, takes a
  // sign and digits, and stops at the first other character, so "  17abc" advances to 18. The
  // rewrite always ends in CRLF.
  const Case cases[] = {
      {"next", "41=last used number\r\n", 0, 0, 42, "42=last used number\r\n"},
      {"current", "41=last used number\r\n", 1, 0, 41, "41=last used number\r\n"},
      {"next of a missing file", nullptr, 0, 0, 1, "1=last used number\r\n"},
      {"current of a missing file", nullptr, 1, 0, 0, nullptr},
      {"preset", "41=last used number\r\n", 2, 1000, 1000, "1000=last used number\r\n"},
      {"preset ignores an empty file", "", 2, 7, 7, "7=last used number\r\n"},
      {"blanks skipped, stops at a non-digit", "  17abc\r\nsecond\r\n", 0, 0, 18, "18=last used number\r\n"},
      {"no digits read as 0", "x\r\n", 0, 0, 1, "1=last used number\r\n"},
      {"signed", "-5=last used number\r\n", 1, 0, -5, "-5=last used number\r\n"},
      {"LF only", "9\n", 0, 0, 10, "10=last used number\r\n"},
      {"empty file is defective", "", 0, 0, -1, ""},
      {"empty file is defective when only read", "", 1, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with no file, so a result never depends on the case before it.
    RemoveFile(file_);
    if (c.before) Spit(file_, c.before);
    ClearConsole();
    EXPECT_EQ(CreateNumber(dir_, "!ctr.txt", c.mode, c.preset), c.result);
    if (c.after) {
      EXPECT_EQ(Slurp(file_), c.after);
      // Nothing may be left over from writing the new value.
      EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"!ctr.txt"});
    } else {
      EXPECT_FALSE(FileExists(file_));
      EXPECT_TRUE(ListDir(dir_).empty());
    }
    std::string con = Console();
    // Only a -1 result reports the defect, and the report names the file.
    if (c.result == -1) {
      EXPECT_TRUE(Has(con, "Number-file defective !")) << con;
      EXPECT_TRUE(Has(con, "!ctr.txt")) << con;
    } else {
      EXPECT_FALSE(Has(con, "defective")) << con;
    }
  }
}

// A counter rewritten in place would be lost by a crash in mid-write; the
// new value must arrive as a new file moved over the old one.
TEST_F(CounterFileTest, NewValueReplacesTheFileInsteadOfOverwritingIt) {
  Spit(file_, "41=last used number\r\n");
  std::string alias = PathJoin(root_, "alias.txt");
  // A hard link shares the file's data. Had CreateNumber written in place, alias would show 42 as
  // well; it keeps 41 only if a new file was renamed over the name.
  ASSERT_EQ(link(file_.c_str(), alias.c_str()), 0);
  EXPECT_EQ(CreateNumber(dir_, "!ctr.txt", 0), 42);
  EXPECT_EQ(Slurp(file_), "42=last used number\r\n");
  EXPECT_EQ(Slurp(alias), "41=last used number\r\n");
}

TEST_F(CounterFileTest, FailedWriteKeepsTheOldValue) {
  Spit(file_, "41=last used number\r\n");
  ClearConsole();
  // A file size limit makes every write fail, even for root.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit tiny = old_limit;
  // Four bytes cannot hold the new line. The limit is restored right after the single call.
  tiny.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  long r = CreateNumber(dir_, "!ctr.txt", 0);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r, -1);
  EXPECT_EQ(Slurp(file_), "41=last used number\r\n");
  // No partly written temporary file may remain beside the counter.
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"!ctr.txt"});
  EXPECT_TRUE(Has(Console(), "Cannot write new Number-File !"));
}

// ---------------------------------------------------------------- main log

class MainLogTest : public StartDirTest {
 protected:
  // !logctr.txt in datadir holds the number of the last filed main log.
  std::string Counter() const { return PathJoin(datadir, "!logctr.txt"); }
  std::string InLog(const std::string& name) const { return PathJoin(logdir, name); }
};

TEST_F(MainLogTest, LeftoverLogIsExtendedAndFiledAtStart) {
  Spit(LogName, "last words\r\n");
  Spit(Counter(), "6=last used number\r\n");
  // With the counter at 6, the leftover is filed as log00007.txt with an "extended" marker
  // appended. LogName is left empty for this run.
  StartLog();
  EXPECT_EQ(Slurp(InLog("log00007.txt")), "last words\r\n\r\n######################### Logfile extended\r\n");
  EXPECT_TRUE(FileExists(LogName));
  EXPECT_EQ(FileSize(LogName), 0);
  EXPECT_EQ(CreateNumber(datadir, "!logctr.txt", 1), 7);

  print("fresh\r\n");
  // StopLog files this run's log under the next number, 8. It names that file in LogName2 and
  // removes LogName.
  StopLog();
  EXPECT_EQ(Slurp(InLog("log00008.txt")), "fresh\r\n");
  EXPECT_EQ(LogName2, InLog("log00008.txt"));
  EXPECT_FALSE(FileExists(LogName));
}

TEST_F(MainLogTest, RotatesInsideThePrintThatCrossesTheLimit) {
  max_logsize = 1000;
  max_logfiles = 10;
  Spit(Counter(), "2=last used number\r\n");
  // log99993 is ten numbers before log00003 modulo 100000, so filing number 3 must delete it.
  Spit(InLog("log99993.txt"), "ten numbers back, across the wrap\r\n");
  StartLog();

  std::string filled;
  // Ten 100-byte lines bring the log to exactly max_logsize, 1000 bytes.
  for (char c = 'a'; c < 'a' + 10; ++c) {
    std::string line = std::string(98, c) + "\r\n";  // 100 bytes each
    print("%s", line.c_str());
    filled += line;
  }
  // Exactly at the limit is not above it.
  EXPECT_FALSE(FileExists(InLog("log00003.txt")));

  std::string last = std::string(98, 'z') + "\r\n";
  // This line takes the log to 1100 bytes. The filed copy must include it, so rotation happens
  // within this same print.
  print("%s", last.c_str());
  EXPECT_EQ(Slurp(InLog("log00003.txt")), filled + last);
  EXPECT_FALSE(FileExists(InLog("log99993.txt")));

  LogFlush();
  std::string fresh = Slurp(LogName);
  // The fresh log starts with a single stamped line: day, month abbreviation, year, time and zone
  // offset.
  EXPECT_TRUE(std::regex_match(
      fresh, std::regex(R"(Log rotated at: \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)")))
      << fresh;
}

TEST_F(MainLogTest, FiledLogsAreNumberedModuloAndOldOnesDropped) {
  struct Case {
    long counter_before;
    int max_files;
    const char* written;
    const char* removed;  // nullptr: nothing to remove
    const char* kept;     // nullptr: nothing to keep
  };
  // counter_before+1 is written modulo 100000, so 100004 gives 00005. The file max_files numbers
  // back is removed and the one after it is kept; max 0 removes nothing.
  const Case cases[] = {
      {2, 10, "log00003.txt", "log99993.txt", "log99994.txt"},
      {100004, 10, "log00005.txt", "log99995.txt", "log99996.txt"},
      {19, 10, "log00020.txt", "log00010.txt", "log00011.txt"},
      {19, 0, "log00020.txt", nullptr, "log00010.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written + std::string(" max ") + std::to_string(c.max_files));
    // Empties logdir so that files from the previous case cannot satisfy this case's checks.
    for (const std::string& n : ListDir(logdir)) RemoveFile(InLog(n));
    max_logfiles = c.max_files;
    CreateNumber(datadir, "!logctr.txt", 2, c.counter_before);
    // A stale file under the new number must be overwritten, not appended to.
    Spit(InLog(c.written), "stale\r\n");
    if (c.removed) Spit(InLog(c.removed), "old\r\n");
    if (c.kept) Spit(InLog(c.kept), "old\r\n");

    StartLog();
    print("this run\r\n");
    StopLog();

    EXPECT_EQ(Slurp(InLog(c.written)), "this run\r\n");
    if (c.removed) {
      EXPECT_FALSE(FileExists(InLog(c.removed)));
    }
    if (c.kept) {
      EXPECT_TRUE(FileExists(InLog(c.kept)));
    }
  }
}

// Logs and traces are for the owner and the group only, whatever the umask,
// and a log an earlier run left open to everyone is narrowed before it is
// filed; the filed copies keep the mode.
TEST_F(MainLogTest, LogsAreNeverReadableByOthers) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  // With umask 0, new files would be open to everyone unless the logging code sets the mode
  // itself.
  mode_t old_mask = umask(0);
  Spit(LogName, "left by an earlier run\r\n");
  // 0666 makes this leftover open to everyone. With the counter at 0, it is filed as log00001 and
  // this run's log as log00002.
  chmod(LogName.c_str(), 0666);
  Spit(Counter(), "0=last used number\r\n");
  StartLog();
  eprint("event\r\n");
  wprint("warning\r\n");
  conprint("connect\r\n");
  StopLog();
  umask(old_mask);
  // A mode passes only if it has no bit outside 0640, so 0600 passes and 0644 fails.
  for (const std::string& p : {InLog("log00001.txt"), InLog("log00002.txt"), InStart("!event.log"),
                               InStart("!warning.log"), InStart("!connect.log")})
    EXPECT_EQ(mode(p) & ~0640u, 0u) << p << " mode " << std::oct << mode(p);
  // Files the event log into logdir as Event-...; that file's mode is checked next.
  EXPECT_NE(CallErrorLog().find("Event-"), std::string::npos);
  for (const std::string& n : ListDir(logdir, "Event-*"))
    EXPECT_EQ(mode(InLog(n)) & ~0640u, 0u) << n;
}

// ---------------------------------------------------------------- print functions

TEST_F(MainLogTest, SideLogsGetDatedLinesAndRaiseTheirLamp) {
  struct Case {
    void (*fn)(const char*, ...);
    const char* text;
    const char* side;
    int bit;
    bool console_despite_only_errors;
    long counted;
  };
  // bit is the lamp in error_active that each writer raises, 0 for none. counted is what each call
  // adds to ecounter. Under flag_only_errors, only events and warnings still reach the console.
  const Case cases[] = {
      {eprint, "event", "!event.log", 1, true, 1},
      {wprint, "warning", "!warning.log", 2, true, 0},
      {conprint, "connect", "!connect.log", 0, false, 0},
  };
  StartLog();
  flag_only_errors = 1;
  std::string main_expected;
  const std::regex dated(R"((\d\d\.\d\d\.\d{4}) \d\d:\d\d:\d\d:(\w+) 5\r\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    // Cleared for each case, so error_active shows only this writer's bit.
    error_active = 0;
    long events_before = ecounter;
    std::string console_before = Console();
    // Dates taken before and after the calls let a line written across midnight match either day.
    std::string day_before = getdates();
    c.fn("%s %d\r\n", c.text, 5);
    c.fn("%s %d\r\n", c.text, 5);
    std::string day_after = getdates();
    main_expected += std::string(c.text) + " 5\r\n" + c.text + " 5\r\n";

    // Two calls, two lines of equal length: each appended, none rewritten.
    std::string side = Slurp(InStart(c.side));
    for (const std::string& line : {side.substr(0, side.size() / 2), side.substr(side.size() / 2)}) {
      std::smatch m;
      // Each half must hold a dd.mm.yyyy date, a time, then the text and the argument 5.
      ASSERT_TRUE(std::regex_match(line, m, dated)) << side;
      EXPECT_TRUE(m[1] == day_before || m[1] == day_after) << m[1];
      EXPECT_EQ(m[2], c.text);
    }
    EXPECT_EQ(error_active.load(), c.bit);
    EXPECT_EQ(ecounter - events_before, 2 * c.counted);
    std::string shown = Console().substr(console_before.size());
    EXPECT_EQ(Has(shown, std::string(c.text) + " 5"), c.console_despite_only_errors) << shown;
  }
  StopLog();
  // Every side-log line also reaches the main log, undated and in call order.
  EXPECT_EQ(Slurp(LogName2), main_expected);
}

TEST_F(StartDirTest, ConsoleSwitchesSilenceOnlyTheConsole) {
  StartLog();
  // flag_only_errors hides print, cprint and conprint on the console. The log still receives print
  // and conprint, while cprint writes to the console only.
  flag_only_errors = 1;
  print("plain\r\n");
  cprint("console only\r\n");
  conprint("connection one\r\n");
  flag_only_errors = 0;
  // cDsp 0 by itself keeps conprint off the console, with flag_only_errors cleared.
  cDsp = 0;
  conprint("connection two\r\n");
  cDsp = 1;
  print("shown\r\n");
  // lastformat holds the format string of the most recent print.
  EXPECT_EQ(lastformat, "shown\r\n");
  print("%s", std::string(20000, 'x').c_str());  // cut to the print buffer
  StopLog();
  std::string con = Console();
  EXPECT_FALSE(Has(con, "plain"));
  EXPECT_FALSE(Has(con, "console only"));
  EXPECT_FALSE(Has(con, "connection"));
  EXPECT_TRUE(Has(con, "shown"));
  // The 20000-byte line arrives cut to kPrintBuffer-1 bytes.
  EXPECT_EQ(Slurp(LogName2), "plain\r\nconnection one\r\nconnection two\r\nshown\r\n" + std::string(kPrintBuffer - 1, 'x'));
}

TEST_F(StartDirTest, SecretsNeverReachTheLogs) {
  struct Case {
    const char* line;
    std::vector<const char*> kept;
  };
  // Masking removes the value after a pass keyword but keeps the keyword, the separators and the
  // other fields. A USER line passes through unchanged.
  const Case cases[] = {
      {"AUTHINFO PASS s3cr3t\r\n", {"AUTHINFO PASS", "\r\n"}},
      {"authinfo pass s3cr3t", {"authinfo pass"}},
      {"user=bob pass=s3cr3t mode=1", {"user=bob", "pass=", "mode=1"}},
      {"Password = s3cr3t;", {"Password", ";"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = MaskSecrets(c.line);
    EXPECT_FALSE(Has(out, "s3cr3t")) << out;
    for (const char* k : c.kept) EXPECT_TRUE(Has(out, k)) << out;
  }
  EXPECT_EQ(MaskSecrets("AUTHINFO USER bob\r\n"), "AUTHINFO USER bob\r\n");

  StartLog();
  print("AUTHINFO PASS %s\r\n", "s3cr3t");
  print("authinfo PaSS %s\r\n", "s3cr3t");  // commands are case-insensitive
  eprint("login pass=%s failed\r\n", "s3cr3t");
  wprint("AUTHINFO PASS %s rejected\r\n", "s3cr3t");
  conprint("pass=%s\r\n", "s3cr3t");
  StopLog();
  // Each output (main log, event, warning and connection logs, and console) must lose the secret
  // yet still contain some form of "pass".
  for (const std::string& text : {Slurp(LogName2), EventLog(), WarningLog(), Slurp(InStart("!connect.log")), Console()}) {
    EXPECT_FALSE(Has(text, "s3cr3t")) << text;
    std::string low = text;
    for (char& ch : low) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(Has(low, "pass")) << text;
  }
}

// ---------------------------------------------------------------- side log viewers

TEST_F(StartDirTest, SideLogViewersFileTheLogUnderTheNextNumber) {
  struct Case {
    std::string (*call)();
    void (*fn)(const char*, ...);
    const char* side;
    const char* counter;
    const char* pattern;
    const char* missing;
    int bit;
  };
  // Each viewer has its side log, a counter and file pattern in logdir, the text it returns when
  // nothing is logged, and the lamp bit it clears.
  const Case cases[] = {
      {CallErrorLog, eprint, "!event.log", "!EventCtr.txt", "Event-%06ld.log", "No event log found.", 1},
      {CallWarningLog, wprint, "!warning.log", "!WarnCtr.txt", "Warn-%06ld.log", "No warning log found.", 2},
      {CallConnectionLog, conprint, "!connect.log", "!ConnectCtr.txt", "Connect-%06ld.log",
       "No connection log found.", 0},
  };
  max_logfiles = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    ForgetSideLogs();
    // Both lamps are lit, so the check below proves that a viewer clears its own bit even when
    // there is no log to file.
    error_active = 3;
    std::string told = c.call();
    EXPECT_EQ(told.rfind(c.missing, 0), 0u) << told;
    EXPECT_FALSE(FileExists(PathJoin(logdir, c.counter)));
    EXPECT_EQ(error_active & c.bit, 0);

    c.fn("first look\r\n");
    std::string text = Slurp(InStart(c.side));
    // Viewing files the side log as number 1 and removes it, so the next writer starts a new one.
    c.call();
    EXPECT_FALSE(FileExists(InStart(c.side)));
    EXPECT_EQ(Slurp(PathJoin(logdir, Numbered(c.pattern, 1))), text);
    EXPECT_EQ(CreateNumber(logdir, c.counter, 1), 1);
    EXPECT_EQ(error_active & c.bit, 0);

    // Ten numbers back goes; an old file under the new number is replaced.
    CreateNumber(logdir, c.counter, 2, 11);
    Spit(PathJoin(logdir, Numbered(c.pattern, 2)), "old\r\n");
    Spit(PathJoin(logdir, Numbered(c.pattern, 12)), "stale\r\n");
    c.fn("second look\r\n");
    text = Slurp(InStart(c.side));
    c.call();
    EXPECT_EQ(Slurp(PathJoin(logdir, Numbered(c.pattern, 12))), text);
    EXPECT_FALSE(FileExists(PathJoin(logdir, Numbered(c.pattern, 2))));
    EXPECT_TRUE(FileExists(PathJoin(logdir, Numbered(c.pattern, 1))));
  }
}

// ---------------------------------------------------------------- tracked resources

TEST_F(StartDirTest, FreeingNullOnlyComplains) {
  int before = malsum;
  // Freeing null leaves malsum unchanged and only writes an event.
  cfree(nullptr);
  EXPECT_EQ(malsum, before);
  EXPECT_TRUE(Has(EventLog(), "cfree(NULL) !\r\n"));
}

TEST_F(StartDirTest, RecordedBlocksLowerTheTopPastFreedEntries) {
  // mDsp 1 records each cmalloc in the table. malctr is one past the highest used entry, and
  // malsum counts the live blocks.
  mDsp = 1;
  int top = malctr, sum = malsum;
  void* a = cmalloc(10);
  char* b = cstrdup("abc");
  void* c = cmalloc(0);
  EXPECT_EQ(malctr, top + 3);
  EXPECT_EQ(malsum, sum + 3);
  EXPECT_TRUE(Has(DrawMalloc(), "(3) ["));
  cfree(b);
  EXPECT_EQ(malctr, top + 3);  // a hole below the top leaves the top alone
  // Freeing c, the top entry, drops malctr past b's freed entry down to a's, which is top+1.
  cfree(c);
  EXPECT_EQ(malctr, top + 1);  // and is skipped when the top goes
  cfree(a);
  EXPECT_EQ(malctr, top);
  EXPECT_EQ(malsum, sum);
  EXPECT_FALSE(FileExists(InStart("!event.log")));

  mDsp = 0;
  // Allocated with recording off, so cfree finds no entry. It logs an undefined pointer and leaves
  // malsum alone.
  void* untracked = cmalloc(4);
  mDsp = 1;
  cfree(untracked);
  EXPECT_EQ(malsum, sum);
  EXPECT_TRUE(Has(EventLog(), "): Undefined pointer !\r\n"));
}

TEST_F(StartDirTest, FileBeyondTheTableIsOpenedAndClosedUntracked) {
  // Starts from however many entries the fixture already holds and fills the table up to its 100
  // slots.
  int base = c_open_count();
  std::vector<FILE*> open;
  for (int i = base; i < 100; ++i) {
    FILE* f = copen(InStart("f" + std::to_string(i)).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    open.push_back(f);
  }
  EXPECT_EQ(c_open_count(), 100);
  EXPECT_FALSE(FileExists(InStart("!event.log")));

  std::string extra = InStart("extra.txt");
  // With the table full, copen still opens the file, untracked, and logs the shortage.
  FILE* f = copen(extra.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(c_open_count(), 100);
  EXPECT_TRUE(Has(EventLog(), "copen(" + extra + ",wb): NO FREE HANDLES! (more than 100 files open)"));

  fputs("kept", f);
  int fd = fileno(f);
  // cclose of an untracked FILE still closes it and returns 0, logging that it was not in the
  // table.
  EXPECT_EQ(cclose(f), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // nothing was opened since, so the descriptor is gone
  EXPECT_TRUE(Has(EventLog(), "cclose: File not found! Handle: ["));
  EXPECT_EQ(Slurp(extra), "kept");
  EXPECT_EQ(c_open_count(), 100);

  for (FILE* g : open) EXPECT_EQ(cclose(g), 0);
  EXPECT_EQ(c_open_count(), base);
  // Null is refused with -1 and an event.
  EXPECT_EQ(cclose(nullptr), -1);
  EXPECT_TRUE(Has(EventLog(), "cclose with NULL-Argument !!! (skipped)"));
}

}  // namespace
