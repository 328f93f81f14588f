#include "server/mainloop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "automation/automation.h"
#include "binaries/binaries.h"
#include "browser/browser.h"
#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/control.h"
#include "platform/files.h"
#include "platform/resolver.h"
#include "platform/signals.h"
#include "posting/autopost.h"
#include "server/access.h"
#include "server/main_commands.h"
#include "server/netdate.h"
#include "server/nntp.h"
#include "server/slots.h"
#include "server/smtp.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire.h"
#include "store/groups.h"
#include "store/verify.h"
#include "upstream/volume.h"
#include "upstream/hosts.h"
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/header_fetch.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

int window_exitflag = 0;
int boot_active = 1;
int server_closed = 0;
int server_busy = 0;
int flag_posdone = 0;
unsigned long local_ip = 0;
std::string local_ips = "0.0.0.0";
long tick_count = 0;
int listeners_failed = 0;

namespace {

int g_lock_fd = -1;
int64_t g_start_ms = 0;
int g_stop_before_exit = 0;  // stop_sucking as it was before an exit request
int g_status_seconds = 0;
int g_exit_code = kExitOk;
uint64_t g_tick_timer = 0;  // a start that ended early says why
// What the start directory held before this run touched it (shutdown detection).
bool g_had_run_marker = false;
bool g_had_index = false;

// The former timer thread beat every 111 ms.
long Beats() { return static_cast<long>((LoopNowMs() - g_start_ms) / 111); }

void OnLogFatal() {
  // Any thread may land here: the loop shuts down in order with exit code 9.
  // During start-up the main loop's own check ends the run once start-up is
  // over; quitting inside a start-up step's pump would cut it short.
  LoopDefer([] {
    if (boot_active && PumpDepth() > 0) return;
    RunMenuCommand(kMenuQuickExit);
  });
}

void OnSendStall(SOCKET s) { print("!! SendData stopped after 10 seconds (socket=%d)!!\r\n", static_cast<int>(s)); }

void OnSendLimit(SOCKET s, size_t limit) {
  print("!! SendData stopped: more than %zu bytes wait (socket=%d)!!\r\n", limit, static_cast<int>(s));
}

void OnFault(const std::string& event, const std::string& what, uint32_t code) {
  eprint(PumpDepth() > 0 ? "A handler failed inside a long job's pump:\r\n" : "A handler failed:\r\n");
  eprint("Exception occured: $%08lx - operation aborted.\r\n", static_cast<unsigned long>(code));
  eprint("event: %s\r\n", event.c_str());
  eprint("lastformat: (%s)\r\n", lastformat.c_str());
  if (!what.empty()) print("(%s)\r\n", what.c_str());
}

void Pump(long max_ms) {
  LoopPoll(static_cast<int>(max_ms));
  LoopPumpAll();
}

}  // namespace

long TickGp() { return Beats() / 3; }
long TickXhdr() { return Beats() / 10; }
long TickXoverAnalysis() { return Beats() / 10; }

static std::string RunMarkerPath() { return PathJoin(datadir, "running.ini"); }

// Listeners the settings ask for (bits as server_open).
int ListenersWanted() {
  return (MyNNTP > 0 ? 1 : 0) | (MyHTTP > 0 ? 2 : 0) | (portSmtp > 0 ? 4 : 0) | (MyNNTPS > 0 ? 8 : 0);
}

// ---------------------------------------------------------------------------
// Single-instance lock: an exclusive flock, so a crash leaves no stale lock.

static int TakeLock() {
  std::string path = PathJoin(startdir, "lock.dat");
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_lock_fd = fd;
      return 0;
    }
    if (fd >= 0) close(fd);
    int a = Question("startup.lock", "Brisel already started!\r\n\r\nContinue startup? (not recommended)",
                     "Brisel: Startup", MB_ABORTRETRYIGNORE);
    if (a == IDABORT) return -1;
    if (a == IDIGNORE) return 1;  // the other instance keeps its lock file
    sleep(1);
  }
}

static void ReleaseLock() {
  if (g_lock_fd < 0) return;
  // Remove the name while still holding the lock, so no second instance can
  // lock the old file in between.
  unlink(PathJoin(startdir, "lock.dat").c_str());
  close(g_lock_fd);
  g_lock_fd = -1;
}

// ---------------------------------------------------------------------------
// Signals: SIGTERM and SIGINT ask to close, SIGHUP runs the reload command
// (kMenuReloadSettings).

static void OnReloadSignal() {
  // A reload that reaches a long job's pump during start-up is dropped:
  // the settings are being read anyway.
  if (boot_active && PumpDepth() > 0) return;
  RunMenuCommand(kMenuReloadSettings);
}

static void SetupSignals() {
  static const SignalRoute kRoutes[] = {{SIGTERM, CloseRequested}, {SIGINT, CloseRequested}, {SIGHUP, OnReloadSignal}};
  SignalsWatch(kRoutes);
}

// ---------------------------------------------------------------------------

int WinMain(const std::string& cmdline) {
  g_start_ms = LoopNowMs();
  GetStartDirectories();
  log_fatal_hook = OnLogFatal;
  sleepwin_pump = Pump;
  SetFaultHook(OnFault);
  SetSendStallHook(OnSendStall);
  SetSendLimitHook(OnSendLimit);
  SetStoreLinks(StoreLinks{XoverNewArticle, FeedArticle, HeaderListForgetGroup, GetServerCode, AnyServerForBodies});
  FeedSetLocalCheck(IsLocalFeed);
  FeedInit();
  // A directory without a settings file is no start directory: say so and
  // leave it as it was (no lock, no data or log directories, no log).
  if (!FileExists(PathJoin(startdir, "brisel.ini"))) {
    ConsoleWrite("Cannot start without the BRISEL.INI - file !\r\n");
    ConsoleWrite("(no brisel.ini in " + startdir + "; start in the directory that holds it, or use --dir)\r\n");
    return kExitNoSettings;
  }
  // The lock comes before the log: a second instance must not file away the
  // main log of the one that runs.
  int lock = TakeLock();
  if (lock < 0) {
    ConsoleWrite("Brisel already started: startup aborted.\r\n");
    return kExitLocked;
  }
  // The data and log directories belong to an installation; a fresh start
  // directory gets them here so that the log can be filed.
  MakeDir(datadir);
  MakeDir(logdir);
  if (LogStart() != 0) {
    ReleaseLock();
    return 9;
  }
  print("\r\n");
  print("Brisel-Server Version %s\r\n", BRISEL_VERSION);
  commandline = cmdline;
  print("CommandLine: (%s)\r\n", commandline.c_str());
  std::string first = commandline.substr(0, commandline.find(' '));
  fSpecialParam = 0;
  if (first.empty()) {
    print("Using: 'brisel.ini'\r\n");
    ininame = "brisel.ini";
  } else if (first[0] == '*') {
    fSpecialParam = 2;
    ininame = first;
  } else {
    print("Using INI-File: %s\r\n", first.c_str());
    ininame = first;
    fSpecialParam = 1;
  }
  if (AutoParamFile() != 0) {
    print("Cannot start without the BRISEL.INI - file !\r\n");
    Note("Cannot start without BRISEL.INI - file !", "Brisel");
    LogStop();
    ReleaseLock();
    return kExitNoSettings;
  }
  if (!LoopInit()) {
    print("Cannot set up the network event loop (code %ld).\r\n", static_cast<long>(errno));
    ReleaseLock();
    return kExitNoSockets;
  }
  int code = WindowTest();
  ws_reset_all();
  print("Every connection closed.\r\n");
  if (code == kExitQuick) {
    // Quick exit ends at once; the main log is filed at the next start.
    LogFlush();
    return 9;
  }
  LogStop();
  ConsoleWrite("LogStop done.\r\n");
  LogFlush();
  return code;
}

// Shutdown steps 2 to 7. Every path writes the group data before the
// clean-shutdown marker, so a marker never hides unwritten group data.
static int ShutdownFrom() {
  PostShutdown();
  GroupDataWriteAll(1);
  flag_posdone = 1;
  TreeStop();
  print("TreeStop done.\r\n");
  VolumeWriteAll();
  BaseShutdown();
  std::string marker = "[shutdown]\r\ntime=" + CreateNetDate() + "\r\n";
  if (!WriteFileAtomic(PathJoin(datadir, "shutdown.ini"), marker))
    eprint("Cannot write the shutdown marker (%s)\r\n", PathJoin(datadir, "shutdown.ini").c_str());
  else
    RemoveFile(RunMarkerPath());  // only once the clean marker stands
  ControlClose();
  SignalsClose();
  CancelCallbackTimer(g_tick_timer);
  g_tick_timer = 0;
  if (error_active & 1) eprint("----------> Server shutdown (informative event)\r\n\r\n");
  if (error_active & 2) wprint("----------> Server shutdown (informative warning)\r\n\r\n");
  print("----------> Server shutdown\r\n\r\n");
  ReleaseLock();
  if (window_exitflag == 2 || log_fatal == 9) return kExitQuick;
  return g_exit_code;
}

// Shutdown step 1: resolver threads. false when the exit was refused.
bool WaitForThreads() {
  int64_t since = LoopNowMs();
  while (thread_counter.load() != 0) {
    int a = Question("shutdown.threads", "There are still active threads.\r\nExit is not recommended!",
                     "Brisel-Exit", MB_ABORTRETRYIGNORE);
    if (a == IDABORT) {
      window_exitflag = 0;
      stop_sucking = g_stop_before_exit;
      return false;
    }
    if (a == IDRETRY && LoopNowMs() - since < 10000) {
      // Unattended, a retry gives the lookups a moment while the loop runs.
      SleepWin(100);
      continue;
    }
    eprint("Brisel terminated with active threads.\r\n");
    // Threads are never killed: their answers are dropped with the loop.
    LoopPumpAll();
    break;
  }
  return true;
}

void RequestExit(int flag) {
  if (!window_exitflag) g_stop_before_exit = stop_sucking;
  window_exitflag = flag;
  stop_sucking = 2;
}

// The clean-shutdown marker alone cannot tell a crashed run from no run at
// all: the run marker exists only while a run is under way. A start directory
// without either marker and without a message-ID index has never been run;
// one with an index but no markers comes from before the run marker and is
// treated as a crash, as it always was.
static void ShutdownDetection() {
  std::string marker = PathJoin(datadir, "shutdown.ini");
  bool regular = FileExists(marker);
  if (regular) RemoveFile(marker);
  std::string running = "[running]\r\nstarted=" + CreateNetDate() + "\r\npid=" + std::to_string(getpid()) + "\r\n";
  if (!WriteFileAtomic(RunMarkerPath(), running))
    eprint("Cannot write the run marker (%s)\r\n", RunMarkerPath().c_str());
  if (regular) return;
  if (!g_had_run_marker && !g_had_index) {
    print("First start in this start directory.\r\n");
    return;
  }
  wprint("Last shutdown was not regular.\r\n");
  switch (fRepair) {
    case 0:
      if (Question("startup.dbtest", "Last shutdown was not regular. \r\n\r\n Run intensive database test NOW ??\r\n",
                   "Brisel - Database test", MB_YESNO) == IDYES)
        VerifyDataStart(1, 0, 0);
      else
        database_corrupt |= 1;
      break;
    case 1:
    case 2:
      // Nobody can answer the offer to repair: what the check marks is
      // repaired at once, and what the repair cannot mend lights the lamp.
      if (fRepair == 1)
        wprint("Automatic start of database verification\r\n");
      else
        wprint("Last shutdown was not regular. Intensive database test started...\r\n");
      if (VerifyDataStart(fRepair == 1 ? 0 : 1, 0, 1) < 0 && Repair(1) != 0) database_corrupt |= 1;
      break;
    default:
      database_corrupt |= 1;
      eprint("Unknown value in 'fRepair' (0..2):  [%d] ignored.\r\n", fRepair);
  }
}

int WindowTest() {
  InitConstants();
  AsInit();
  // (The instance lock was taken by the entry point.)
  ResetAllSockets();
  sAnz = 0;
  // As many connections as the descriptor limit allows, not a fixed few:
  // silent callers must not be able to fill the table.
  sMax = SlotsForDescriptorLimit();
  server_open = 0;
  conprint("Starting Server (%s)\r\n", CreateNetDate().c_str());
  print("Brisel-Server %s\r\n", MyRevision.c_str());
  print("Connections: up to %d at once.\r\n", sMax);
  InitServerParameters();
  SettingsWarnUnknownKeys();
  AccessFileModeCheck();
  basedir = PathJoin(startdir, DirName("base"));
  for (const char* d : {"jobs", "files", "temp", "base"}) MakeDir(PathJoin(startdir, DirName(d)));
  if (portSmtp) {
    MakeDir(PathJoin(startdir, DirName("mail")));
    SmtpStartupClean();
  }
  g_had_run_marker = FileExists(RunMarkerPath());
  g_had_index = FileExists(PathJoin(datadir, "msg-tree.dat"));
  if (TreeStart(0) != 0) {
    eprint("Cannot open the message-ID index.\r\n");
    ReleaseLock();
    return kExitQuick;
  }
  window_exitflag = 0;
  stop_sucking = 0;
  local_ip = GetHostID(0);
  local_ips = IpToIps(local_ip);
  print("My local ip-address: (%s)\r\n", local_ips.c_str());
  group_anz = 0;
  if (!LoopInit()) {
    print("! The event loop could not be set up !\r\n");
    ReleaseLock();
    return kExitNoSockets;
  }
  SetupSignals();
  if (!ControlOpen(ControlPath(), ControlDispatch))
    eprint("Cannot open the control socket (%s)\r\n", ControlPath().c_str());
  print("My local name: (%s)\r\n", MyName.c_str());

  int jump = 0;  // shutdown step to go to, 0 = run
  if (fSpecialParam == 2) {
    print("Picture sorting is not available in this build.\r\n");
    jump = 3;
  }
  if (!jump) {
    ReadGroupList();
    BaseInit();
    PostStartupClean();
    ShutdownDetection();
  }
  boot_active = 0;
  if (!jump) {
    if (server_act) {
      if (StartServer() != 0 && fSpecialParam == 0)
        Note("Could not start a server (one or both)!\r\n\r\nCheck the logs !", "Brisel");
      listeners_failed = ListenersWanted() & ~server_open;
      if ((listeners_failed & 1) && nntp_required) {
        // A daemon that cannot serve readers must not pass for a running one.
        eprint("The NNTP listener (%s port %d) could not be opened: startup aborted (nntp_required=1).\r\n",
               bind_nntp.c_str(), MyNNTP);
        g_exit_code = kExitNoListener;
        jump = 1;
      }
    }
  }
  if (!jump) {
    g_tick_timer = SetCallbackTimer(1000, Tick, true);
    if (fAutoPost) {
      print("----- AutoStart AutoPost -----\r\n");
      AutoPostRun(0);
      if (fAutoPost == 2 || fAutoPost == 3) {
        print("----- AutoStop AutoPost -----\r\n");
        jump = 3;
      }
      fAutoPost = 0;
    }
  }
  if (!jump && fAutoDecode) {
    print("----- AutoStart AutoDecode -----\r\n");
    AutoDecode();
    if (fAutoDecode == 2) {
      print("----- AutoStop AutoDecode -----\r\n");
      jump = 3;
    }
  }
  if (!jump && fAutoBag) {
    print("----- AutoStart AutoBagReading -----\r\n");
    AutoBagRead();
    if (fAutoBag == 2) {
      print("----- AutoStop AutoBagReading -----\r\n");
      jump = 3;
    }
  }
  if (!jump) {
    HostTableReset();
    LoadUsenetHosts();
    VolumeReadAll();
    if (fLoginMyself > 0) {
      std::string addr = ParseLong(fLoginMyselfIp) > 0 ? fLoginMyselfIp : local_ips;
      std::string community = MyCommunity.substr(0, 250);
      HostAdd(MyName, addr, MyNNTP, community, 2);
    }
    if (!root_off) LoggingRead();
    CheckDiskSpace();
    if (disk_total > 0 && disk_free < 10) {
      Note("You have less than 10 MB free space on your harddisk.\r\n\r\nBrisel cannot start !", "Brisel: DiskSpace");
      jump = 1;
    }
  }
  if (!jump && fSpecialParam == 1) {
    print("----- AutoStart Special Job -----\r\n");
    suck_in_progress = 1;
    if (RunSpecialJob(auto_server, auto_port, auto_newsgroup) != 0) {
      print("Cannot access that server (%s).\r\n", auto_server.c_str());
    } else {
      stop_sucking = 0;
      print("Download done.\r\n\r\n");
    }
    suck_in_progress = 0;
    if (!server_act) jump = 3;
  }
  if (!jump) {
    ReadSchedule(0);
    HeaderFilesRecount();
    XoverCreate();
    ReadMarkMiss();
    if (FileExists(PathJoin(startdir, "!event.log"))) error_active |= 1;
    if (FileExists(PathJoin(startdir, "!warning.log"))) error_active |= 2;
    print("\r\n");
    print("Brisel '%s' startup complete.\r\n", MyName.c_str());
    if (fAutoLogin >= 1) {
      RequestHost(fAutoLogin <= 3 ? fAutoLogin - 1 : 0);
      if (fAutoLogin == 5) jump = 1;
    }
  }
  if (!jump) {
    if (fAutoHeader) DownloadMulti(1, 1, 1, 0);
    FullAutoStartup();
  }

  for (;;) {
    if (!jump) {
      while (!window_exitflag && LoopRunOnce()) {
        if (log_fatal && !window_exitflag) RequestExit(2);
      }
      if (!window_exitflag) RequestExit(1);  // the loop was stopped
      jump = 1;
    }
    if (jump <= 1 && !WaitForThreads()) {
      jump = 0;
      continue;
    }
    break;
  }
  return ShutdownFrom();
}

int RequestShutdown() {
  if (post_in_progress > 0 &&
      Question("shutdown.posting", "Someone posts actually to the server!\r\nTerminate ?", "Shutdown", MB_YESNO) == IDNO)
    return 1;
  if (suck_in_progress &&
      Question("shutdown.downloading", "The server is actually downloading groups!\r\nTerminate ?", "Shutdown",
               MB_YESNO) == IDNO)
    return 1;
  CalcClients();
  if (send_active_clients > 0 &&
      Question("shutdown.sending", "Someone downloads actually from this server!\r\nTerminate ?", "Shutdown",
               MB_YESNO) == IDNO)
    return 1;
  return 0;
}


// ---------------------------------------------------------------------------

void Tick() {
  ++tick_count;
  if (online_detect) GetHostID(1);
  TrafficSecond();
  FullAutoTick();
  if (!server_busy) HeaderAnalysisTick();
  HostTimerWalk();
  bool active = SlotTimers() > 0;
  if (ScheduleEntries()) SchedulerCall();
  if (active && ++g_status_seconds >= (main_updsec > 0 ? main_updsec : 5)) g_status_seconds = 0;
  FeedAutoTick();
  QueueTimer();
  GroupDataFlush();
  LogFlush();
}

void CloseRequested() {
  if (RequestShutdown() != 0) return;
  print("Close requested\r\n");
  flag_posdone = 1;
  RequestExit(1);
}


// ---------------------------------------------------------------------------
// Socket functions.

int SocketReadData(SOCKET s, char* buf, int size, int* received) {
  int got = 0;
  int64_t last = LoopNowMs();
  if (size <= 0) return 0;
  while (got < size - 1) {
    int n = ws_recv(s, buf + got, size - 1 - got);
    if (n > 0) {
      got += n;
      last = LoopNowMs();
      continue;
    }
    if (n == 0) break;
    if (ws_last_error() != EWOULDBLOCK) {
      buf[got] = 0;
      if (received) *received = got + 1;
      return 0;
    }
    if (LoopNowMs() - last > 10000) {
      print("!! ReadData stopped after 10 seconds (socket=%d)!!\r\n", static_cast<int>(s));
      buf[got] = 0;
      if (received) *received = got + 1;
      return 0;
    }
    Pump(10);
  }
  buf[got] = 0;
  if (received) *received = got + 1;
  return 1;
}

void KillSocket(SOCKET s) { ws_abort(s); }

// ---------------------------------------------------------------------------
// Peer list across restarts.

void LoggingWrite() {
  std::vector<PeerEntry> peers = LoggedInPeers();
  std::string path = PathJoin(datadir, "logging.txt");
  if (peers.empty()) {
    RemoveFile(path);
  } else {
    std::string text;
    for (const auto& p : peers)
      text += "/" + p.address + "|" + p.name + ":" + std::to_string(p.port) + "\\" + p.groups + "\r\n";
    if (!WriteFileAtomic(path, text)) {
      print("LoggingWrite(): Cannot create file (%s) [code:%d]\r\n", path.c_str(), errno);
      return;
    }
  }
  print("LoggingWrite(): %d hosts written.\r\n", static_cast<int>(peers.size()));
}

void LoggingRead() {
  if (vfyTimer8 < 0) {
    print("LoggingRead disabled.Timer8 is negative\r\n");
    return;
  }
  std::string path = PathJoin(datadir, "logging.txt");
  CFile f(path, "rb");
  if (!f) return;
  print("Logging Read()\r\n");
  std::string line;
  int count = 0;
  while (fgetscr(line, 1024, f.get())) {
    print("Logging: (%s)\r\n", line.c_str());
    if (line.empty() || line[0] != '/') continue;
    size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string address = line.substr(1, bar - 1);
    size_t bs = line.find('\\', bar + 1);
    std::string name = line.substr(bar + 1, bs == std::string::npos ? std::string::npos : bs - bar - 1);
    std::string groups = bs == std::string::npos ? std::string() : line.substr(bs + 1);
    int port = portNntp;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      port = static_cast<int>(ParseLong(name.substr(colon + 1)));
      name.resize(colon);
    }
    int host = HostAdd(name, address, port, groups, 2);
    if (host < 0) {
      print("LoggingRead(): Error in HostAdd()\r\n");
      break;
    }
    VolumeReadHost(host);
    if (name == MyName && port == MyNNTP) continue;
    ++count;
    if (vfyTimer8 != 0) HostWatch(host, vfyTimer8 + count);
  }
  f.reset();
  std::string old = path + ".old";
  RemoveFile(old);
  MoveNoReplace(path, old);
}
