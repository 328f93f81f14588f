// The main window's commands, each a function named for what it does. They
// run on the loop thread and speak only through Note and Question: when the
// control channel runs one, what it said is the reply ("ok" when nothing).
// The control table (control_commands.cpp) names them; a menu number names
// one only where something outside the program stores it (see
// kMenuNumbers in main_commands.cpp).
#pragma once

// The numbers that reach the main window as menu commands from outside the
// command table: a signal and the fatal-log hook post these.
enum MenuNumber : int {
  kMenuQuickExit = 101,
  kMenuReloadSettings = 132,
};

// Runs the command a menu number names (the `menu N` control command, a
// signal); an unknown number is logged and noted.
void RunMenuCommand(int number);
// The command a menu number names, or null when it names none.
using MainCommand = void (*)();
MainCommand MainCommandByNumber(int number);

void QuickExit();
void ExitInOrder();
void ReloadSettings();
void StartListeners();
void StopListeners();
void ToggleDownloads();
void EnableDownloads();
void DownloadFromServerNow();
void Login();
void LoginFetchHeaders();
void LoginFetchMessages();
void LogOutEverywhere();
void ShowAddresses();
void AutoPostNow();
void ExpireMessageIdIndex();
void RebuildMessageIdIndex();
void VerifyIntensive();
void VerifyAndRepair();
void RunScheduleNow();
void SchedulerOff();
void SchedulerOn();
void SchedulerReload();
void DownloadsFullSpeed();
void DownloadsNormalSpeed();
void DeleteMarkedList();
void DeleteMissingList();
void FetchAllAgain();
void FullAutoOff();
void FullAutoOn();
