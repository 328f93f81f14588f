// The group list and the group data files: the table of groups the local
// base holds ("grp-list.dat" in the data directory, one directory per group
// below the server directory with "!data.txt" and "!options.ini"), the
// permanent group codes ("grp-tree.dat"), and the catalogue of every group
// the upstream servers announced ("grp-sum.dat").
//
// Group numbers are positions in `grp_tab` (1..group_anz, entry 0 unused)
// and change on deletion; stored data names a group by its code, which never
// changes for a name.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr long kMaxGroups = 10000;
// The longest group name accepted: one path component with room for the
// suffixes deletion appends.
constexpr size_t kMaxGroupName = 200;

struct GroupEntry {
  std::string grp_name;
  long grp_code = 0;
  long grp_min = 2, grp_max = 1, grp_anz = 0;
  long grp_headmin = 2, grp_headmax = 1, grp_headanz = 0;
  long grp_new = 0, grp_unread = 0;
  double grp_bytes = 0, grp_outbytes = 0;
  long grp_outanz = 0;
  int grp_autoload = 0, grp_usenet = 0, grp_downmode = 0, grp_downopt = 0;
  int grp_visible = 0, grp_friends = 0, grp_base = 0, grp_moderated = 0, grp_modmail = 0;
  int grp_expost = 0, grp_exfeed = 0, grp_exmode = 0, grp_owngood = 0, grp_ownfile = 0;
  std::string grp_ownfilename = "!files.dat";
  int grp_autodecode = 0, grp_autoadd = 0;
  long grp_crdate = 10101, grp_crtime = 0;
  int grp_dirty = 0;
  // Severe findings of the last verification: the group needs a repair.
  int grp_defect = 0;
  long grp_newmin = 0, grp_newmax = 0, grp_newanz = 0;
  // Overview files from upstream waiting for analysis (in memory only;
  // counted again at start-up).
  int grp_newxover = 0;
};

extern long group_anz;
extern std::vector<GroupEntry> grp_tab;  // size group_anz + 1
// Group code -> group number; grows with the codes (codes are never reused).
extern std::unordered_map<long, int> grp_reco;

// Option globals of the group worked on (GroupOptionsRead/Write).
extern long g_xmax, g_xpercent, g_onlygood, g_replyflag, g_max_lines, g_autoshowflag, g_check_filenames;
extern long g_exdays, g_exhours, g_exmax, g_hdays, g_hmax, g_volume, g_fglobal, g_flocal;
extern std::string g_mymail;

// 0, 1 nothing found and no directory to rebuild from, 3 table full.
int ReadGroupList();
// 0, 1 no "!data.txt" or no name in it, 2 the name differs from the list.
// Leaves the current profile file at the group's "!options.ini".
int GroupDataRead(int n);
// 0, 1 cannot write, 2 cannot close. Group 0, no name or "~..." give 0.
int GroupDataWrite(int n);
// Marks group n's record for the next batch write instead of writing it
// now: a post changes the counters many times a second, and the counters
// can be recovered from the group's index after a crash.
void GroupDataLater(int n);
// Writes every record marked by GroupDataLater (on the one-second tick and
// at shutdown); returns the number that could not be written (they stay
// marked).
int GroupDataFlush();
// Every group; with mode 1 only the groups marked dirty or for later.
void GroupDataWriteAll(int mode);
void GroupOptionsRead(int n);
int GroupOptionsWrite(int n);
// The groups whose options file is damaged ("GROUP: what"), as read at the
// last start: they run with defaults where the file fails, and the file
// stays as it is until the group's options are written again.
std::vector<std::string> GroupOptionFaults();
void GroupDataCopy(int from, int to);
// 0 added, 1 exists, -1 table full, -2 refused name, -3 no group code,
// -4 list or data not written. Nothing is created for a refused name.
int AddNewGroup(const std::string& name, int visible, int autoload, int usenet);
// Whether a (lower-cased) name may become a group and its directory.
bool GroupNameAllowed(std::string_view name);
void SetGroupCreation(int n);
void SetGroupCreation(int n, time_t now);
// Exact, case-sensitive; 0 when none.
int GetGroupNumber(std::string_view name);
// The name's code, a new code, or -1 file not writable, -2 null, -3 empty,
// -4 control characters.
long GetGroupCode(const char* name);
long GetGroupCode(const std::string& name);
// The group number holding a code, 0 when none.
int GroupByCode(long code);
// Rebuilds grp_reco; returns the number of codes used twice.
int CreateReco();
int WriteGroupListNew();
int FindLostGroups();
// 0, 2 declined, 3 move failed, 4 unknown, 5 list not written, 6 all names
// below "deleted.grp" taken.
int EditGroupDel(int n);
int DeleteGroup(const std::string& name);
void SwapGroups(int a, int b);
// Merges a LIST reply file into the catalogue. Mode bits: 1 test only,
// 2 report flag errors and suspicious groups, 4 show the result. A long
// list is read, sorted and merged in steps (at most 20 ms or 16384 entries
// each) with the loop running in between; a second merge meanwhile is
// refused (-1).
int UpdateGroupList(const std::string& file, int mode);
// Called at every step of that merge before the loop runs (tests); null in
// the program.
extern void (*group_list_step_hook)();
// Whether a server's group list (the catalogue) names the group.
bool CatalogueHas(std::string_view name);
// The catalogue's names that match a shell pattern ("alt.binaries.*"), in
// order, at most max + 1 of them (one more tells that there are more).
std::vector<std::string> CatalogueMatches(const std::string& pattern, size_t max);

// Paths of a group's files.
std::string GroupDir(const std::string& name);
// Forgets the codes held in memory (the data directory changed).
void GroupCodesForget();
