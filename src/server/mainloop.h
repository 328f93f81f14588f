// Start-up, the main loop with its one-second tick, the close and menu
// commands that signals and the control channel run, shutdown, the peer list across restarts, and the socket functions the
// whole system sends and reads with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "connections/slot_table.h"
#include "platform/loop.h"
#include "platform/wsock.h"

extern int window_exitflag;   // 0 running, 1 shut down, 2 quick exit (exit code 9)
extern int boot_active;
extern int server_closed;
extern int server_busy;
extern int flag_posdone;
extern int database_corrupt;
extern unsigned long local_ip;
extern std::string local_ips;
extern long tick_count;        // one-second ticks since start
// Listeners (bits as server_open) that were asked for and could not be opened.
extern int listeners_failed;

// Exit codes of the daemon.
enum : int {
  kExitOk = 0,
  kExitLocked = 1,       // another instance runs in this start directory
  kExitUsage = 2,        // bad command line, or the start directory cannot be entered
  kExitNoSettings = 3,   // no settings file
  kExitNoListener = 4,   // the NNTP listener is required and could not be opened
  kExitNoSockets = 8,
  kExitQuick = 9,        // quick exit, or a fatal failure of the main log
};

// Progress counters of the former timer thread, derived from the clock.
long TickGp();
long TickXhdr();
long TickXoverAnalysis();

// The process entry: `cmdline` is the command line after the program name
// (an optional settings file name as its first word). Returns the exit code.
int WinMain(const std::string& cmdline);
int WindowTest();
// SIGTERM, SIGINT: shuts down unless the operator's answer refuses it.
void CloseRequested();
int RequestShutdown();
// First step of shutdown: waits for resolver threads as the operator's
// answer says; false when the exit was refused (the loop runs on).
bool WaitForThreads();
// Ends the loop: 1 in order, 2 quick exit; downloads stop meanwhile.
void RequestExit(int flag);
// Listeners the settings ask for (bits as server_open).
int ListenersWanted();
void Tick();

// Socket functions (the whole-buffer send, SocketSendData, is in wsock.h).
// Reads until the peer closes or size-1 bytes are in; waits for data by
// running the loop, never by sleeping. received includes the final 0 byte.
int SocketReadData(SOCKET s, char* buf, int size, int* received);
void KillSocket(SOCKET s);

// Peer list across restarts ("logging.txt" in the data directory).
void LoggingWrite();
void LoggingRead();

// Control channel commands: the table and its dispatcher.
struct ControlCommand {
  const char* name;
  const char* args;  // what follows the name, as help shows it; "" for nothing
  const char* help;
  // Either a handler, which answers at once (or defers its reply), or an
  // action of the main window (main_commands.h), run on the loop's next
  // turn with what it notes as the reply.
  std::string (*handler)(const std::string& args);
  void (*action)();
};
void ControlDispatch(uint64_t conn, const std::string& line);
std::string StatusText();
// Path of the control socket in the start directory.
std::string ControlPath();
