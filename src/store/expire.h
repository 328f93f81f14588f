// Expiry of the article base: stored articles by age, count and volume per
// group, the data files whose records have all expired, each group's local
// overview and article index, the header stores by header age and count,
// and the rebuilds of the cancel index and the message-ID index without
// their dead entries.
//
// A run works in units (one article file, one data-file record, one header
// line, one index block) and lets the loop serve the others every 20 ms, so
// readers go on being served. Files are replaced only once their new
// version is complete; an index is swapped by linking the current one aside
// and renaming the new one over it, so that a crash at any point leaves the
// old or the new index in place, never none.
#pragma once

#include <cstdint>
#include <string>

// 0, or (all groups, gnr 0, with the data files first) group gnr alone. With
// singlemode the group's own expiry mode is ignored and the settings apply.
int Expire(int gnr, int singlemode);
// The data files: 0, or 1 when group codes are not unique.
int BaseExpire();
// Marks article `artnr` deleted in the group's local overview: 0, -1 no
// file, -2 not found, -3 a hole (a higher number found first), -4 seek, -5
// write.
int ExpireXoverArticle(const std::string& group, long artnr);
// Drops deleted and dead lines from "!xoverloc.txt" and "!index.txt": 0 or
// a negative code; the range that stays in clx_min, clx_max, clx_anz.
int CleanXover(const std::string& group);
extern long clx_min, clx_max, clx_anz;
// Thins the header store by age (days) and count: 0 or -1.
int ThinHeaderStore(const std::string& group, long hdays, long hmax);
// Finishes a swap of the group's header store that a crash interrupted
// (run at start-up after an irregular end): 1 when there was one.
int ExpireFinishSwap(const std::string& group);
// Marks the header-store line of article `number` (an article number, found
// through the article index and the Message-ID) deleted: 0 or -1.
int MarkHeaderDeleted(const std::string& group, long number);
// Rebuild of the cancel index (slot 5): 0, -1..-5, 2 on errors.
int ExpireCancelTree();
// Rebuild of the message-ID index (slot 1): 0, 1 (an entry could not be
// added) or negative.
int ExpireMainTree();
// Drops deleted lines of a header-list file: 0, 1 missing, negative errors.
int ExpireBoxes(const std::string& file);
// The limits of the settings file, read again.
void ExpireSetDefault();
// The limits of this run, logged: 0 to go on.
int ExpireParams(int mode);

// A running expiry: its progress and the operator's request to stop it.
extern int expire_active;
extern int exp_stop;
extern long exp_sum, exp_done, exp_percent;
// Run totals of the last run.
extern long bex_total, bex_expired, bex_valid, hsum_expired, hsum_remain;
// The last run of the groups: articles expired and left, and whether the
// operator stopped it.
extern long exp_last_expired, exp_last_available;
extern bool exp_last_stopped;
// "" when no expiry runs; else its phase and progress.
std::string ExpireStatus();

// Called between the steps of an index swap (tests stop the process there
// to see what a crash leaves): 1 the new index is complete, 2 the current
// one is linked aside, 3 the new one is in place, 4 (header stores) both
// files are in place, the counters not yet written. Null in the program.
extern void (*expire_step_hook)(int step);
