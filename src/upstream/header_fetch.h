// Header retrieval on an engine connection: group lists, XOVER and XHDR of
// the groups a host is fetched for, and header ranges. The engine calls the
// fetch methods from its header states (IsHeaderCommand, IsHeaderWait) and at the end of a bulk
// transfer; the analyses run from the one-second tick, one file per call, so
// that a slow analysis never holds up a socket.
//
// Files (host names pass through HostFileName before they name a file):
//   "<server dir>/<group>/<host>-x%06ld-MMDDhhmm.xov"  overview lines
//       ("Server: ", "Newsgroup: ", the lines as received), written as
//       ".xov.tmp" and renamed when complete; numbers from "!Xovrctr.txt".
//   "<temp>/<host>--<group>.xhdr.dat"  XHDR Message-ID replies
//   "<temp>/<host>--<group>.xhdr.dat.range"  ranges still to fetch
//   "<temp>/<host>.grp.dat"  the LIST reply of a list run
#pragma once

#include <cstdint>
#include <string>

// The analysis pipeline: XHDR files waiting for the range analysis, groups
// with overview files waiting, and the guards that keep the two analyses
// from overlapping.
extern int timer_xhdr;
extern int timer_xover;
extern int timer_xhdr_active;
extern int timer_xover_active;

// Each returns 0 when the slot was given work, non-zero when there is nothing
// to do (the slot then goes idle).
int StartXover(int slot);
int StartXoverList(int slot);
int StartXoverHDR(int slot);
int StartRangeFetch(int slot);
int NextXover(int slot);
int NextXoverDone(int slot, int mode);
// How the group before ended, for the next step of a per-group run.
enum class GroupEnd : int {
  kNone = 0,       // the run begins
  kXhdrDone = 1,   // its Message-IDs are in
  kFailed = 2,     // its request failed: its file is dropped
  kXoverDone = 3,  // its overview is in
};
int NextXoverHDR(int slot, GroupEnd before);
int NextRangeFetch(int slot);
// A reply in a header state (IsHeaderCommand) that is not a bulk transfer.
void XoverReply(int slot, const std::string& reply);

// The range of a group to fetch from the stored marks (old*) and the
// server's (act*): 0 with [first, last], 1 when there is nothing to fetch.
// Article numbers are 64-bit.
int CalcRange(int slot, int64_t oldlow, int64_t oldhigh, int64_t actlow, int64_t acthigh, int64_t* first,
              int64_t* last);

// A new overview file of the group: the path of its ".xov.tmp" in the
// group's directory (created when missing), numbered from "!Xovrctr.txt";
// "" when no number could be drawn ("! Cannot create xover-file-number in
// (%s)! " is logged).
std::string NewXoverTmpName(const std::string& host, const std::string& group);
// Renames a finished ".xov.tmp" to ".xov"; 0, or the errno of the rename.
int XoverTmpDone(const std::string& tmp);
// Counts a finished overview file of the group for analysis (the group's
// grp_newxover, timer_xover, and ctr_xover of host h when h > 0); 0, or 1
// for a group that is not in the group list.
int CountXoverFile(const std::string& group, int h);

// The analyses of the tick. RangesFromMessageIdList: one XHDR list of
// Message-IDs into the ranges of those not here yet, handed to its host;
// AnalyseXover: one overview file into the header store with the download
// decisions; 1 when no group has files waiting.
int RangesFromMessageIdList();
int AnalyseXover();
// The tick's step: RangesFromMessageIdList, then AnalyseXover, when neither runs and no
// header run holds the header flag.
void HeaderAnalysisTick();
// Start-up: counts the overview and XHDR files the last run left, so that
// they are analysed without waiting for the same group's next file.
void HeaderFilesRecount();
