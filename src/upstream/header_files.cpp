// The overview files between fetching and analysis, and the range a group
// is fetched in.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "store/groups.h"
#include "upstream/header_fetch.h"
#include "upstream/hosts.h"
#include "connections/slot_table.h"

// Draws the file's number from "!Xovrctr.txt"; a number past six digits leads to a second draw
// with other arguments, and only a negative result means failure. The name is the host's file
// name, then "-x" and the number in six digits, then month, day, hour and minute in two digits
// each, so number 42 gives "-x000042-" followed by those eight digits.
std::string NewXoverTmpName(const std::string& host_name, const std::string& group) {
  long n = CreateNumber(datadir, "!Xovrctr.txt", 0);
  if (n > 999999) n = CreateNumber(datadir, "!Xovrctr.txt", 2, 1);
  if (n < 0) {
    eprint("! Cannot create xover-file-number in (%s)! \r\n", PathJoin(datadir, "!Xovrctr.txt").c_str());
    return "";
  }
  std::string dir = GroupDir(group);
  // The group's directory is made on demand so that the caller can open the returned path at once.
  if (!DirExists(dir)) MakeDir(dir);
  time_t now = time(nullptr);
  struct tm lt;
  // The stamp is local time; tm_mon counts from 0, hence the + 1 below.
  localtime_r(&now, &lt);
  char tail[64];
  snprintf(tail, sizeof tail, "-x%06ld-%02d%02d%02d%02d.xov.tmp", n, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
  return PathJoin(dir, HostFileName(host_name, 0) + tail);
}

// Only a name ending in ".tmp" is taken, EINVAL otherwise; "name.xov.tmp" becomes "name.xov".
int XoverTmpDone(const std::string& tmp) {
  if (tmp.size() < 4 || tmp.compare(tmp.size() - 4, 4, ".tmp") != 0) return EINVAL;
  std::string done = tmp.substr(0, tmp.size() - 4);
  // A finished file never replaces another: its number is unique, so a file
  // of that name is from an earlier counter cycle and the new one moves on.
  if (MoveNoReplace(tmp, done)) return 0;
  // errno is taken right after the failed move, before another call can change it.
  int err = errno;
  for (int i = 1; err == EEXIST && i < 100; ++i) {
    // Example: when "name.xov" exists, "name-1.xov" is tried, then "name-2.xov", up to
    // "name-99.xov", as long as each failure is EEXIST.
    std::string alt = done.substr(0, done.size() - 4) + "-" + std::to_string(i) + ".xov";
    if (MoveNoReplace(tmp, alt)) return 0;
    err = errno;
  }
  // A failure that left errno at 0 still returns non-zero (EIO), so the caller sees it.
  return err ? err : EIO;
}

// timer_xover counts groups with files waiting, so it goes up only on a group's first file, while
// grp_newxover counts every file.
int CountXoverFile(const std::string& group, int h) {
  int n = GetGroupNumber(group);
  if (n <= 0) return 1;
  GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  if (g.grp_newxover == 0) ++timer_xover;
  ++g.grp_newxover;
  // h of 0 or below fails HostValid, so no host counter changes.
  if (HostValid(h)) ++host[static_cast<size_t>(h)].ctr_xover;
  return 0;
}

// The case is chosen by the old high mark against the server's: none yet, grown, equal, or shrunk.
// Example: old 100..500, server 1..800, no fill percent and no xmax gives 0 with [501, 800].
int CalcRange(int slot, int64_t oldlow, int64_t oldhigh, int64_t actlow, int64_t acthigh, int64_t* first,
              int64_t* last) {
  const char* name = "?";
  const char* group = "";
  // The slot only names the host and group in the log; a slot out of range logs "?".
  if (slot > 0 && static_cast<size_t>(slot) < slots.size()) {
    const Slot& k = slots[static_cast<size_t>(slot)];
    if (!k.asHostName.empty()) name = k.asHostName.c_str();
    group = k.as_newsgroup.c_str();
  }
  const int64_t limit = max_firstcontact > 0 ? max_firstcontact : 1000000;
  const int64_t xmax = filter_xmax;
  int64_t f = 0, l = 0;
  bool cut = true;
  // A server reporting high below low has nothing to fetch.
  if (acthigh < actlow) return 1;
  if (oldhigh <= 0) {
    // Example: server 1..5000000 with limit 1000000 gives [4000000, 5000000]; a smaller server
    // starts at its own low mark.
    f = std::max(acthigh - limit, actlow);
    l = acthigh;
    wprint("(%d) First time fetch %lld headers (%s) (%s)\r\n", slot, static_cast<long long>(l - f + 1), name,
           group);
  } else if (oldhigh < acthigh) {
    f = oldhigh + 1;
    // Example: old high 1000, server high 3000 and fill_percent 10 give part 200 and [1001, 1201].
    // A cut range is not capped by filter_xmax again (cut is false); a part of 10 or less fetches
    // everything new.
    int64_t part = fill_percent > 0 ? (acthigh - oldhigh) * fill_percent / 100 : 0;
    if (part > 10) {
      l = f + part;
      print("(%d) Fill-Percent: [%lld->%lld:%lld] limited to [%lld-%lld:%lld]\r\n", slot,
            static_cast<long long>(f), static_cast<long long>(acthigh), static_cast<long long>(acthigh - f + 1),
            static_cast<long long>(f), static_cast<long long>(l), static_cast<long long>(part));
      cut = false;
    } else {
      l = acthigh;
    }
  } else if (acthigh == oldhigh) {
    return 1;
  } else {
    // Below the old low mark the server counts as reorganized; a drop under 100 refetches the last
    // 100 headers; a larger drop refetches everything, limited to the last `limit` numbers.
    bool again = acthigh < oldlow;
    if (again) {
      wprint("(%d) Server[%s] reorganized. Fetch all headers again [%lld-%lld] (old: %lld-%lld)!\r\n", slot, name,
             static_cast<long long>(actlow), static_cast<long long>(acthigh), static_cast<long long>(oldlow),
             static_cast<long long>(oldhigh));
    } else if (oldhigh - acthigh < 100) {
      print("(%d) Server[%s] minor decrement of high watermark detected (%lld->%lld). Fetching last 100 headers "
            "again.\r\n",
            slot, name, static_cast<long long>(oldhigh), static_cast<long long>(acthigh));
      f = std::max(acthigh - 100, actlow);
      l = acthigh;
    } else {
      print("(%d) Server[%s] major decrement of high watermark detected (%lld->%lld). Fetch all again.\r\n", slot,
            name, static_cast<long long>(oldhigh), static_cast<long long>(acthigh));
      again = true;
    }
    if (again) {
      if (acthigh - actlow > limit) {
        actlow = acthigh - limit;
        print("(%d) Server[%s] Fetch again limited to last %lld headers!\r\n", slot, name,
              static_cast<long long>(limit));
      }
      f = actlow;
      l = acthigh;
    }
  }
  // Example: f = 501 with filter_xmax 100 gives l = 601.
  if (cut && xmax > 0 && l - f > xmax) l = f + xmax;
  const int64_t f0 = f, l0 = l;
  bool corrected = false;
  // The uncorrected range is logged once, before the first correction; the corrected one follows
  // after all of them.
  auto before = [&] {
    if (!corrected)
      print("(%d) CalcRange: old: (%lld -> %lld)  act: (%lld -> %lld) --> [%lld -> %lld]\r\n", slot,
            static_cast<long long>(oldlow), static_cast<long long>(oldhigh), static_cast<long long>(actlow),
            static_cast<long long>(acthigh), static_cast<long long>(f0), static_cast<long long>(l0));
    corrected = true;
  };
  // After these steps both ends are at least 1 and f is never above l.
  if (f < 1) {
    before();
    print("(%d) [%s] CalcRange. Low negative. Corrected to 1\r\n", slot, name);
    f = 1;
  }
  if (l < 1) {
    before();
    print("(%d) [%s] CalcRange. High negative. Corrected to 1\r\n", slot, name);
    l = 1;
  }
  if (l < f) {
    before();
    print("(%d) [%s] CalcRange. Low>High. Low corrected to High\r\n", slot, name);
    f = l;
  }
  if (corrected)
    print("(%d) CalcRange: old: (%lld -> %lld)  act: (%lld -> %lld) --> [%lld -> %lld]\r\n", slot,
          static_cast<long long>(oldlow), static_cast<long long>(oldhigh), static_cast<long long>(actlow),
          static_cast<long long>(acthigh), static_cast<long long>(f), static_cast<long long>(l));
  *first = f;
  *last = l;
  return 0;
}
