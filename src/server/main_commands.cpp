/*
 * Carries out the main window's commands and finds them by menu number. RunMenuCommand asks
 * MainCommandByNumber, which scans kMenuNumbers, and runs the match; numbers in the dialog ranges
 * get a fixed note, and any other unknown number is logged. Most commands check the flags they
 * share with the loop (expire_active, vf_active, repair_active, flag_suck_active,
 * suck_in_progress, stop_sucking) before acting. Long store jobs set server_busy around the work.
 * Settings switches reload the settings file and write the value with Wppl before they act on it,
 * and every outcome is reported through Note.
 */
#include "server/main_commands.h"

#include <string>

#include "automation/automation.h"
#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/netaddr.h"
#include "platform/profile.h"
#include "platform/resolver.h"
#include "posting/autopost.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/expire.h"
#include "store/groups.h"
#include "store/verify.h"
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

namespace {

// The new rate lives in send_bytes. Menu entries 161 to 165 pass 1 to 5 times 1460 (1460, 2920 …
// 7300), and entry 160 passes share_speed.
void SetOutputSpeed(long speed) {
  send_bytes = speed;
  char b[128];
  snprintf(b, sizeof b, "Output Speed is set to: \r\n %ld Bytes per second.", speed);
  Note(b);
}

// A zero result stays silent; only a nonzero one is turned into text by DownloadResultText and
// noted.
void DownloadResult(int r) {
  if (r != 0) Note(DownloadResultText(r));
}

// A job on every usable host that has the kinds asked for (see DownloadMulti).
void DownloadJobs(int peers, int usenet, int heads, int bodies) {
  DownloadResult(DownloadMulti(peers, usenet, heads, bodies));
}

// Any answer other than IDYES counts as no.
bool Confirm(const char* id, const std::string& text) { return Question(id, text, "Brisel", MB_YESNO) == IDYES; }

// Login and ShowAddresses call this first, so they use the address GetHostID reports now rather
// than the one read at start-up.
void ReadLocalAddress() {
  local_ip = GetHostID(0);
  local_ips = IpToIps(local_ip);
}

// Readers go on being served: the run lets the loop work between its steps.
// Header filing waits (server_busy).
void RepairAllGroups() {
  // Repair refuses to overlap an expiry, a verification or another repair, but it may run during a
  // download.
  if (expire_active || vf_active || repair_active) {
    Note("An expiry, verification or repair is running: repair later.");
    return;
  }
  // server_busy is cleared only after GroupDataWriteAll, so header filing stays held until the
  // repaired group data is on disk. database_corrupt then picks the message.
  server_busy = 1;
  Repair(0);
  GroupDataWriteAll(1);
  server_busy = 0;
  Note(database_corrupt ? "Repair failed!\r\n\r\nYou should REBUILD Brisel" : "Repair done.");
}

void LogOutPeersQuietly() { LogOutAll(1); }

void LoginAndDownloadAll() {
  RequestHost(1);
  DownloadJobs(1, 1, 1, 1);
}

// Readers go on being served: the run lets the loop work between its steps.
// Header filing waits (server_busy), a download run is not cut.
void ExpireAllGroups() {
  // Unlike repair, expiry refuses during a download run. The note names the first reason that
  // matches: an expiry, then a repair, then a download.
  if (expire_active || flag_suck_active || repair_active) {
    Note(expire_active    ? "An expiry is running."
         : repair_active ? "A repair is running: expire later."
                         : "A download run is active: expire later.");
    return;
  }
  server_busy = 1;
  ExpireAll();
  server_busy = 0;
  print("Expire done (%s).\r\n\r\n", CreateNetDate().c_str());
  Note("Expire done.");
}

void CleanupNow() { Cleanup(); }
void UploadNow() { MainUpload(); }
void CloseMySocket() { KillMySocket(); }

void FeedAllNumbered() {
  Feed();
  Note("Multi Feed started");
}

void SendUpstreamNow() {
  FeedDefaultStart();
  Note("Upstream sending started");
}

// Both stop commands increment their counter rather than set it, so repeated calls add up.
void RaiseUpstreamStop() { ++feed_defstop; }
void RaiseFeedStop() { ++feed_stop; }
void AllowUpstreamSending() { FeedAllow(false); }
void AllowNumberedFeeds() { FeedAllow(true); }
void ResumeAutoPost() { AutoPostRun(1); }

void SetFullAutoMode(int mode) {
  // Only mode 0 sets no_auto. Modes 1 and 2 both clear it, and the mode reaches SetFullAuto
  // unchanged after the value is written under [server].
  no_auto = mode == 0 ? 1 : 0;
  SetIniFile();
  Wppl("server", "no_auto", no_auto);
  SetFullAuto(mode);
}

void FullAutoNoStart() { SetFullAutoMode(2); }

// depth as VerifyDataStart takes it (0 quick, 1 intensive, 2 everything);
// then_repair repairs what the check marked without asking.
void Verify(int depth, bool extreme, bool then_repair) {
  if (expire_active || repair_active) {
    Note(expire_active ? "An expiry is running: verify later." : "A repair is running: verify later.");
    return;
  }
  // The readers stay idle while the lists are compared.
  int was_busy = server_busy;
  server_busy = 1;
  // vfy_extreme holds only for the one VerifyDataStart call and is reset to 0 at once.
  vfy_extreme = extreme;
  int r = VerifyDataStart(depth, 0, then_repair ? 1 : 0);
  vfy_extreme = 0;
  if (then_repair) {
    // A negative result is treated as "groups were marked". Repair(1) then runs, and only its
    // nonzero return gives the rebuild message. If the result is not negative, nothing is repaired
    // and the no-problems note follows.
    if (r < 0 && Repair(1) != 0)
      Note("Repair failed!\r\n\r\nYou should REBUILD Brisel", "Brisel: Repair");
    else
      Note(r < 0 ? "Verify: the marked groups were repaired." : "Verify: This test found no problems.");
    // The group data is written only on the then_repair path, whether or not anything was marked.
    GroupDataWriteAll(1);
  }
  // Restoring was_busy, rather than clearing it, keeps a server_busy that was already set when
  // Verify began.
  server_busy = was_busy;
}

void VerifyQuick() { Verify(0, false, false); }
void VerifyExtreme() { Verify(2, true, false); }

// Only SchedulerReload passes reload; switching the scheduler on or off does not re-read the
// schedule.
void SchedulerSwitch(bool off, bool reload) {
  no_scheduler = off ? 1 : 0;
  SetIniFile();
  Wppl("server", "no_scheduler", no_scheduler);
  if (reload) ReadSchedule(0);
  Note(off ? "Scheduler off." : "Scheduler on.");
}

void DeleteList(const char* id, const char* name) {
  // Nothing is removed unless Confirm returns true. The file sits in datadir.
  if (!Confirm(id, std::string("Delete ") + name + "?")) return;
  RemoveFile(PathJoin(datadir, name));
  Note(std::string(name) + " deleted.");
}

// The menu numbers that something outside the program may still name a
// command by: `menu N` of the control channel, a signal, the fatal-log hook.
// Everything else names the functions.
const struct {
  int number;
  // Captureless lambdas convert to the plain function pointer MainCommand, which lets the table
  // mix lambdas with named functions.
  MainCommand run;
} kMenuNumbers[] = {
    {kMenuQuickExit, QuickExit},
    {102, RepairAllGroups},
    {103, LoginFetchHeaders},
    {104, ExitInOrder},
    {105, LogOutPeersQuietly},
    {106, LogOutEverywhere},
    {113, ShowAddresses},
    {114, AutoPostNow},
    {117, [] { DownloadJobs(0, 1, 1, 0); }},
    {118, [] { DownloadJobs(0, 1, 1, 1); }},
    {119, StopListeners},
    {120, StartListeners},
    {121, [] { DownloadJobs(1, 0, 0, 2); }},
    {122, Login},
    {123, [] { DownloadJobs(1, 0, 1, 0); }},
    {124, ToggleDownloads},
    {125, CloseMySocket},
    {126, [] { DownloadJobs(1, 0, 1, 1); }},
    {127, RunScheduleNow},
    {128, ExpireAllGroups},
    {130, FetchAllAgain},
    {kMenuReloadSettings, ReloadSettings},
    {136, DeleteMarkedList},
    {140, DownloadsFullSpeed},
    {141, DeleteMissingList},
    {143, EnableDownloads},
    {144, [] { DownloadJobs(0, 1, 0, 2); }},
    {151, DownloadsNormalSpeed},
    {153, SchedulerOff},
    {154, SchedulerOn},
    {155, SchedulerReload},
    {160, [] { SetOutputSpeed(share_speed); }},
    {161, [] { SetOutputSpeed(1460); }},
    {162, [] { SetOutputSpeed(2920); }},
    {163, [] { SetOutputSpeed(4380); }},
    {164, [] { SetOutputSpeed(5840); }},
    {165, [] { SetOutputSpeed(7300); }},
    {170, UploadNow},
    {171, CleanupNow},
    {172, FeedAllNumbered},
    {175, SendUpstreamNow},
    {176, RaiseUpstreamStop},
    {179, [] { DownloadJobs(0, 1, 0, 3); }},
    {180, DownloadFromServerNow},
    {181, [] { DownloadJobs(1, 1, 1, 0); }},
    {182, [] { DownloadJobs(1, 1, 1, 1); }},
    {183, [] { DownloadJobs(1, 1, 0, 2); }},
    {184, [] { DownloadJobs(1, 1, 0, 3); }},
    {211, LoginAndDownloadAll},
    {212, LoginFetchMessages},
    {213, AllowUpstreamSending},
    {214, RaiseFeedStop},
    {215, AllowNumberedFeeds},
    {229, ResumeAutoPost},
    {230, FullAutoOff},
    {231, FullAutoOn},
    {233, FullAutoNoStart},
    {234, [] { DownloadJobs(1, 0, 0, 3); }},
    {235, VerifyIntensive},
    {236, VerifyQuick},
    {237, VerifyAndRepair},
    {238, ExpireMessageIdIndex},
    {241, RebuildMessageIdIndex},
    {243, VerifyExtreme},
};

// The desktop's setup guide, help pages and settings dialog.
bool NamesADialog(int n) { return (n >= 300 && n <= 399) || (n >= 900 && n <= 998) || (n >= 700 && n <= 798); }

}  // namespace

// A linear scan in which the first match wins. A number that is not listed, such as 129, gives
// nullptr.
MainCommand MainCommandByNumber(int number) {
  for (const auto& m : kMenuNumbers)
    if (m.number == number) return m.run;
  return nullptr;
}

void RunMenuCommand(int number) {
  // The table is checked before the dialog ranges. Its numbers stop at 243, and the ranges start
  // at 300.
  if (MainCommand run = MainCommandByNumber(number)) {
    run();
    return;
  }
  // For example, 350 gets the dialog note, while 250 falls through to the unknown-command log.
  if (NamesADialog(number)) {
    Note("This dialog is not available: edit the settings file and reload.");
    return;
  }
  eprint("! Unknown command number %ld.\r\n", static_cast<long>(number));
  Note("Unknown command.");
}

// The peer list is written before exiting. Flag 2 makes ShutdownFrom return kExitQuick and skip
// WaitForThreads, and WinMain then returns without LogStop.
void QuickExit() {
  LoggingWrite();
  flag_posdone = 1;
  RequestExit(2);
  Note("Quick exit.");
}

// RequestShutdown asks about posts, downloads and sending clients. Any no refuses the exit before
// the peer list is written or anyone is logged out.
void ExitInOrder() {
  if (RequestShutdown() != 0) {
    Note("Exit refused.");
    return;
  }
  LoggingWrite();
  if (LogOutAll(0) != 0) Note("Brisel - Logout All \r\n Could not logout at all hosts");
  flag_posdone = 1;
  RequestExit(1);
  Note("Exit.");
}

void ReloadSettings() {
  // Clears the start-up mode that WinMain took from the command line (1 or 2) before the settings
  // are read again.
  fSpecialParam = 0;
  InitServerParameters();
  std::string text = "Server parameters reloaded.";
  for (const std::string& w : SettingsWarnUnknownKeys()) text += "\r\n" + w;
  Note(text);
}

void StopListeners() {
  StopServer();
  listeners_failed = 0;
  Note("Server Demons stopped");
}

void StartListeners() {
  StartServer();
  // The bits wanted but not open. For example, with NNTP and HTTP wanted (1|2 = 3) and server_open
  // 1, the value is 2, meaning HTTP did not start.
  listeners_failed = ListenersWanted() & ~server_open;
  Note(listeners_failed ? "Server Demons started (not all: check the logs)" : "Server Demons started");
}

void ToggleDownloads() {
  // Any nonzero stop_sucking counts as stopped. That includes 2, which RequestExit sets.
  if (stop_sucking) {
    stop_sucking = 0;
    Note("Downloads enabled.");
  } else {
    StopDownload();
    stop_sucking = 1;
    Note("Stop acknowledged. \r\n Download will stop after next message.");
  }
}

void EnableDownloads() {
  stop_sucking = 0;
  Note("Downloads enabled.");
}

void DownloadFromServerNow() {
  if (stop_sucking) {
    // The question comes only when downloads are stopped; declining leaves them stopped and shows
    // no usage note.
    if (!Confirm("confirm.enable-downloads", "Downloads are stopped. Enable them again?")) return;
    stop_sucking = 0;
  }
  // The dialog asks for a server: unattended, that comes with the control
  // command "download-from".
  Note("Use: brisel-ctl download-from SERVER [PORT] [user=NAME pass=SECRET] [FUNCTION]");
}

// Logs in at the first host and the roots; `what` 1 and 2 go on to fetch
// headers or messages, which waits for a running download to end.
static void LoginAndFetch(int what, const char* title) {
  // A plain login (what 0) goes ahead even while a download runs.
  if (what != 0 && suck_in_progress) {
    Note("A download is running.");
    return;
  }
  ReadLocalAddress();
  print("%s\r\n", title);
  DownloadResult(RequestHost(what));
}

void Login() { LoginAndFetch(0, "Brisel - Login"); }
void LoginFetchHeaders() { LoginAndFetch(1, "Brisel - Login & Download headers"); }
void LoginFetchMessages() { LoginAndFetch(2, "Brisel - Login & download messages"); }

void LogOutEverywhere() { LogOutAll(0); }

void ShowAddresses() {
  ReadLocalAddress();
  // local_ips comes first, then every address LocalNetAddresses returns, each after a space.
  std::string t = "My address: " + local_ips + "\r\nAll addresses:";
  for (const NetAddr& a : LocalNetAddresses()) {
    t += ' ';
    t += AddrText(a);
  }
  Note(t);
}

void AutoPostNow() { AutoPostRun(0); }

void ExpireMessageIdIndex() {
  // The same guard as ExpireAllGroups: no overlap with an expiry, a repair or a download run.
  if (expire_active || flag_suck_active || repair_active) {
    Note(expire_active    ? "An expiry is running."
         : repair_active ? "A repair is running: expire later."
                         : "A download run is active: expire later.");
    return;
  }
  server_busy = 1;
  ExpireIndex();
  server_busy = 0;
  Note("Index expiry done.");
}

void RebuildMessageIdIndex() {
  // The confirmation comes before the busy check, so a yes can still be refused. The group data is
  // written after the rebuild whatever it returns.
  if (!Confirm("confirm.rebuild-index", "Rebuild the message-ID index?")) return;
  if (expire_active || vf_active || repair_active) {
    Note("An expiry, verification or repair is running: rebuild later.");
    return;
  }
  // The index in use serves until the new one replaces it whole.
  server_busy = 1;
  int r = RebuildIndex();
  GroupDataWriteAll(1);
  server_busy = 0;
  Note(r == 0 ? "Message-ID index rebuilt." : "Rebuild failed: the index stays as it was (see the log).");
}

void VerifyIntensive() { Verify(1, false, false); }
void VerifyAndRepair() { Verify(2, false, true); }

void RunScheduleNow() { ScheduleNow(); }
void SchedulerOff() { SchedulerSwitch(true, false); }
void SchedulerOn() { SchedulerSwitch(false, false); }
void SchedulerReload() { SchedulerSwitch(false, true); }

void DownloadsFullSpeed() {
  flag_down_fullspeed = 1;
  Note("Downloads at full speed.");
}

void DownloadsNormalSpeed() {
  SetIniFile();
  // Each Gppl call gets the current value as its fallback, so a key missing from [default] leaves
  // that delay as it is.
  mdelay = static_cast<int>(Gppl("default", "mdelay", mdelay));
  idelay = static_cast<int>(Gppl("default", "idelay", idelay));
  flag_down_fullspeed = 0;
  Note("Downloads at normal speed.");
}

void DeleteMarkedList() { DeleteList("confirm.delete-downfile", "DownFile.txt"); }
void DeleteMissingList() { DeleteList("confirm.delete-downmiss", "DownMiss.txt"); }

// Removes the high-water file of every in-use host from 1 to MAXHOST, then starts the same jobs as
// menu 126 (peers, heads and bodies).
void FetchAllAgain() {
  if (!Confirm("confirm.fetch-all-again", "Delete the high-water marks and fetch everything again?")) return;
  // The marks live per host in the hosts directory.
  for (int h = 1; h <= MAXHOST; ++h)
    if (HostInUse(h)) RemoveFile(HighFilePath(h));
  DownloadJobs(1, 0, 1, 1);
}

void FullAutoOff() { SetFullAutoMode(0); }
void FullAutoOn() { SetFullAutoMode(1); }
