// Verification and repair of the article base.
//
// The verification compares each group's local overview "!xoverloc.txt" and
// header store "x-head.dat" with the message-ID index and the group record,
// one line per step, letting the loop serve the others about every 20 ms.
// Counters of the record that disagree with the lists are corrected in
// place (minor findings); what only a repair can mend marks the group
// (grp_defect) and counts as severe.
#pragma once

#include <string>
#include <vector>

extern int vfy_extreme;
// intensive: 0 quick (numbers only), 1 intensive (message-ID index), 2 every
// stored article read (with vfy_extreme set as well: its header compared).
// group: 0 all groups, else that group. silent: no closing questions, and
// the result is -1 when a group was marked. 0 otherwise; 1 when a
// verification is already running.
int VerifyDataStart(int intensive, int group, int silent);
// One step of the running verification: 0, or -1 when the message-ID index
// is defective (the run ends).
int VerifyDataStep();
// Counts one item of progress.
void VerifyProgress();

// The state of the run (one at a time).
extern int vf_mode, vf_step, vf_active, vf_stop;
extern long vf_grpnr, vf_lastgroup;
extern std::string vf_grpname;
extern long vf_min, vf_max, vf_anz;
extern int vf_err_fixed, vf_err_severe;
extern long vf_sum, vf_done, vf_percent;
// "" when no verification runs; else its group and progress.
std::string VerifyStatus();

// Repair: each group's lists ("!index.txt", "!xoverloc.txt"), its header
// store ("x-head.dat", "x-idx.dat") and the message-ID records of its
// articles rebuilt from what is on disk: the article files in the group
// directory, the data-file records naming the group (every data file read
// once per run, for all groups of the run), and the articles other groups
// list it in (their "Xref" naming this server). A line of the old lists
// stays when its article can still be read where the message-ID index
// names it. A group's numbers never go down: its highest article and
// header numbers are at least what they were. New files replace the old
// ones only when complete (a rename each; the header store behind the
// "!hswap.txt" marker that the next start finishes after a crash).
//
// Bit set: 1 the base may be inconsistent (start-up check), 2 a group's
// repair failed. A repair clears it when it starts.
extern int database_corrupt;
// mode 0: every group directory (directories not in the table become
// groups); 1: the groups with grp_defect. database_corrupt after the run
// (0: every group repaired); 1 when mode 0 finds no group directory; -1
// when a repair, expiry or verification is running.
int Repair(int mode);
// One group: 0, -1 failed (see the log; the group keeps its mark), -2 no
// such group, -3 another job is running.
int RepairGroup(const std::string& name);
// The repair's run: the working files of the groups of `names` are made
// (data files once, then each group's article files), then each group is
// rebuilt. The result per group: 0 or -1. Empty when another job runs.
// Lets the loop run between units; repair_stop ends it between units
// (groups not rebuilt yet stay as they were).
std::vector<int> RepairRun(const std::vector<std::string>& names);
// The data files' records of group grpnr (0: of every group) into each
// group's "!brepair.txt": 0, -1 group codes not unique, -11 a working file
// cannot be written, -2 a data file could not be read whole (its records
// past the damage are looked for again at the next "#! rhead").
int BaseScan(int grpnr);
// The article files of a group: 0 and vfy_min, vfy_max, vfy_anz; 1 the
// directory cannot be listed; -1 it cannot be created.
int VerifyGroup(const std::string& name, int mode);
// Rebuilds the group's header store, lists and records from the working
// files: 0 or -1.
int RebuildGroup(const std::string& name);
// Rebuilds the message-ID index from the base: the repair of every group,
// its records written into a new index beside the one in use, which
// replaces it (linked aside, then renamed over it) only when every group
// was rebuilt. 0, else the old index stays (-1 another run is active, -3
// no new file, -6 the swap failed, or the repair's result).
int RebuildIndex();
extern long vfy_min, vfy_max, vfy_anz, rep_min, rep_max, rep_anz, bscan_min, bscan_max, bscan_anz;
// A running repair and the operator's request to stop it.
extern int repair_active, repair_stop;
// "" when no repair runs; else its phase and progress.
std::string RepairStatus();
// Called between the steps of a group's rebuild (tests stop the process
// there): 1 the new files are complete, 2 the header store is swapped, 3
// the lists are swapped, 4 (RebuildIndex) the new message-ID index is
// complete. Null in the program.
extern void (*repair_step_hook)(int step);
// Expiry of all groups and of the message-ID index.
int ExpireAll();
int ExpireIndex();
