// The settings file and the server configuration.
//
// Every key lives in one table (settings_keys.def): section, key, the global
// that holds it, its type, default and reading limits. The globals below are
// generated from that table. Derived values (the effective send size, the
// port fallbacks, dependent paths, the address lists) are set by the readers
// after the table pass.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netaddr.h"
#include "platform/profile.h"

#define BRISEL_DECL_INT(name) extern int name;
#define BRISEL_DECL_LONG(name) extern long name;
#define BRISEL_DECL_STR(name) extern std::string name;
#define BRISEL_KEY(sec, key, name, type, def, lo, hi) BRISEL_DECL_##type(name)
#include "foundation/settings_keys.def"
#undef BRISEL_KEY
#undef BRISEL_DECL_INT
#undef BRISEL_DECL_LONG
#undef BRISEL_DECL_STR

// Directories without keys of their own, and names derived at start.
extern std::string startdir;   // the start directory
extern std::string tempdir;
extern std::string hostdir;
extern std::string basedir;
extern std::string LogName;    // the running main log
extern std::string LogName2;   // the numbered log filed last
extern std::string ininame;    // settings file named on the command line
extern std::string commandline;
extern std::string defAutoPostDir;
extern std::string online_ignore;  // ",<list>," for comma-enclosed search
extern unsigned long subnet_ip;    // network order, 0 when unset
extern int fSpecialParam;
extern std::vector<std::string> auto_key;  // "key%ld" entries of the batch job (at most 20)
extern std::vector<std::string> box_name;
extern std::vector<std::string> ftypes;    // wanted extensions, list order
extern std::vector<std::string> xtypes;    // forbidden to start as a program
extern int MyBuild;
extern std::string MyRevision;
extern int fFirstStart;  // this is the first start of the installation

constexpr int kMaxKeywords = 20;
constexpr size_t kMaxFileTypes = 1000;

// One row of the key table, for tools that walk every key (status, tests).
struct SettingKey {
  const char* section;
  const char* key;
  char type;  // 'I', 'L', 'S'
  void* var;
  long def_num;
  const char* def_str;
  long lo, hi;  // lo > hi: no limits
  int group;    // 0 default, 1 download, 2 filter, 3 other sections
};
const std::vector<SettingKey>& SettingsTable();
// Every key back to its built-in default (tests, a fresh start).
void SettingsResetDefaults();

// Points gpp_name at the main settings file.
void SetIniFile();
// Reports write failures as the rest of the system expects.
int Wppl(std::string_view section, std::string_view key, long value);
int WppS(std::string_view section, std::string_view key, std::string_view value);

// Start-up readers, in the order the entry point calls them.
void InitConstants();
int AutoParamFile();   // 0, or -1 when "brisel.ini" is missing
void GetParams();
void GetDownloadDefaults();
void InitServerParameters();
void InitDesktop();
void ReadFileTypes();
void ReadRootFlags();
// The keys of a settings file that nothing reads (a typo is otherwise
// ignored without a word): "unknown key X in [section] (line N)" or
// "unknown section [X] (line N)", in file order. Section [questions]
// takes any key. Empty for a missing file.
std::vector<std::string> SettingsUnknownKeys(const std::string& file);
// Logs them for the main settings file (and the job file when it is
// another one) and returns them, each led by its file's name.
std::vector<std::string> SettingsWarnUnknownKeys();

// The first entry of ftypes found in the lower-cased name and not preceded by
// a blank; empty when none.
std::string IsPicture(std::string_view name);
bool IsForbiddenType(std::string_view name);

// Dotted text <-> address (first number in the lowest byte); 0 on error.
unsigned long IpsToIp(const char* text);
std::string IpToIps(unsigned long addr);
// Either family: dotted IPv4, or IPv6 text (at most INET6_ADDRSTRLEN - 1).
std::string IpToIps(const NetAddr& addr);

// Reads one line (at most len-1 characters) and removes the line end.
// false at the end of the file.
bool fgetscr(std::string& line, size_t len, FILE* f);
