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

int Repair(int group);
// Expiry of all groups and of the message-ID index.
int ExpireAll();
int ExpireIndex();
