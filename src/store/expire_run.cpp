// The runs of expiry: the data files, each group's article files, and the
// whole run over every group.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_set>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire.h"
#include "store/expire_internal.h"
#include "store/groups.h"
#include "store/verify.h"

using namespace expire_detail;

namespace {

GroupEntry& G(int n) { return grp_tab[static_cast<size_t>(n)]; }

// What the data-file pass expired in one group: the numbers for its local
// overview, the Message-IDs for its header store.
struct GroupMarks {
  // Article numbers in the order their records were met. MarkExpiredLines sorts a copy before
  // passing it to MarkXoverLines, which wants them ascending.
  std::vector<long> numbers;
  // A set, so a Message-ID met more than once for the group reaches MarkHeaderLines only once.
  std::unordered_set<std::string> ids;
};


// kValid adds the record to its group's new range and bytes. kExpired only adds to the expired
// count. kSkipped makes the data file unsound, so BaseExpire keeps it.
enum class Verdict { kValid, kExpired, kSkipped };

// One record of a data file whose frame parsed: decides and marks it.
Verdict ExpireRecord(long file, long long offset, long code, long artnr, long rtime, const std::string& rest,
                     long long limit_s, time_t now, std::map<long, GroupMarks>* marks) {
  // A code that no longer resolves (0) means the group was removed. Such a record skips the age
  // test and expires at once.
  int g = GroupByCode(code);
  if (g == 0) {
    if (aDsp) print("Data file %ld at %lld: Removed Group (grpcode#%ld) --> Expire now\r\n", file, offset, code);
  } else {
    // An article number outside the group's range is only reported; the record still goes through
    // the age test.
    if (artnr < G(g).grp_min || artnr > G(g).grp_max) {
      if (aDsp) {
        print("Data file %ld at %lld: Defective art-nr (%ld) (#! head corrupt) --> Expire now.!\r\n", file, offset,
              artnr);
        print("..... ArticleNr: %ld,  GrpMin: %ld,  GrpMax: %ld\r\n", artnr, G(g).grp_min, G(g).grp_max);
      }
    }
    // Example: limit_s is 604800 (seven days) and the record was received 259200 s ago, so it
    // stays valid. A receive time in the future gives a negative age and is kept silently.
    long long age = static_cast<long long>(now) - rtime;
    // Without an age limit the data files keep every record.
    if (age < 0 || limit_s <= 0 || age < limit_s) {
      if (aDsp && age >= 0) print("   too young (%.2f hours) [%.2f]. skip.\r\n", age / 3600.0, limit_s / 3600.0);
      return Verdict::kValid;
    }
  }
  // The Message-ID is field 4 (the fifth, counting from 0) of the text after the head line's first
  // tab.
  std::string id(TrimId(TabField(rest, 4)));
  // Slot 1 is the message-ID index. TreeFlags, TreeInfoField and TreeUpdatePos below act on the
  // entry this TreeFind found.
  tree_nr = 1;
  long r = TreeFind(id);
  // An index failure neither keeps nor expires the record, and kSkipped then protects the whole
  // data file.
  if (r < 0) {
    eprint("Data file %ld at %lld: message-ID index damaged (%s) --> (%ld). REPAIR !\r\n", file, offset, id.c_str(), r);
    return Verdict::kSkipped;
  }
  bool mark = false;
  // No entry points to this copy, so it expires without any line to mark.
  if (r == 0) {
    if (aDsp) print("   no more in msg tree -> expire.\r\n");
  } else {
    uint32_t flags = TreeFlags();
    int32_t where = TreeInfoField(kRecWhere), number = TreeInfoField(kRecNumber);
    // A KEEP flag holds the record unless exp_keepignore is set.
    if ((flags & kMsgKeep) && !exp_keepignore) {
      if (aDsp) print("   is marked as KEEP.\r\n");
      return Verdict::kValid;
    }
    // Already expired: counted as expired, but `mark` stays false, so its lines are not queued a
    // second time.
    if (flags & kMsgExpired) {
      if (aDsp) print("   is already expired.\r\n");
    } else if (!(flags & kMsgDataFile) || where != -static_cast<int32_t>(file) ||
               number != -static_cast<int32_t>(offset)) {
      // The record names another copy (stored again, or elsewhere): this
      // one is dead, the record stays as it is.
      if (aDsp)
        print("Data file %ld at %lld: Not flagged as BASE in the message-ID index (damaged) (%s) --> ($%08lx). Expired.\r\n",
              file, offset, id.c_str(), static_cast<unsigned long>(flags));
    } else {
      // This is reached only when the entry stores the negated file number and offset of this very
      // record. Setting kMsgExpired in its flags is the one change written back to the index.
      if (TreeUpdatePos(id, static_cast<long>(flags | kMsgExpired), kRecFlags) != 0) {
        eprint("Data file %ld at %lld: Cannot set msg to exired. message-ID index damaged (%s) --> (%ld). REPAIR !\r\n", file,
               offset, id.c_str(), r);
        return Verdict::kSkipped;
      }
      if (aDsp) print("    set to expired.\r\n");
      mark = true;
    }
  }
  // Lines are queued only for a live group, and only when this pass set the flag itself. They are
  // marked after all data files have been read.
  if (mark && g != 0) {
    // The queue is keyed by group code and resolved again in MarkExpiredLines, so a group removed
    // meanwhile is skipped there.
    GroupMarks& m = (*marks)[code];
    m.numbers.push_back(artnr);
    m.ids.insert(id);
  }
  return Verdict::kExpired;
}

// One data file; false when it was abandoned or had records skipped (it is
// then kept whatever its records say).
bool ExpireDataFile(long num, long long limit_s, Pacer& pacer, std::map<long, GroupMarks>* marks, long* total,
                    long* expired, long* valid) {
  std::string path = DataFileName(num);
  CFile f(path, "rb");
  if (!f) return true;
  struct stat st;
  // The size taken here bounds every seek past an article body below.
  long long size = fstat(fileno(f.get()), &st) == 0 ? st.st_size : 0;
  if (iDsp) print("Base-File # %ld - size: %lld\r\n", num, size);
  std::string line;
  bool sound = true;
  // Each record is a "#! rhead <time>,<code>,<artnr>…" line, then a "#! rnews <len>" line, then
  // len bytes of article. A "#! eof" line ends the file.
  for (;;) {
    long long pos = ftello(f.get());
    if (!ReadLineMax(f.get(), &line, 65536)) {
      eprint("Data file %ld: Unexpected end of file (head) (%s). REPAIR !\r\n", num, path.c_str());
      sound = false;
      break;
    }
    if (line.compare(0, 6, "#! eof") == 0) break;
    if (line.compare(0, 9, "#! rhead ") != 0) {
      eprint("Data file %ld: Missing #! head at pos (%lld). REPAIR !\r\n", num, pos);
      sound = false;
      break;
    }
    // Counted even when the head turns out to be defective.
    ++*total;
    Progress();
    const char* p = line.c_str() + 9;
    char* end = nullptr;
    long rtime = strtol(p, &end, 10);
    long code = 0, artnr = 0;
    bool head_ok = true;
    // Example: "#! rhead 5000,12,345\t…" gives rtime 5000, code 12 and artnr 345. A zero or
    // negative value, or a missing comma after either of the first two numbers, makes the head
    // defective.
    if (rtime <= 0 || *end != ',') {
      eprint("Data file %ld at %lld: Defective age: %ld (#! head corrupt). REPAIR !\r\n", num, pos, rtime);
      head_ok = false;
    } else {
      p = end + 1;
      code = strtol(p, &end, 10);
      if (end == p || code <= 0 || *end != ',') {
        eprint("Data file %ld at %lld: Defective grp-nr! (#! head corrupt). REPAIR !\r\n", num, pos);
        head_ok = false;
      } else {
        p = end + 1;
        artnr = strtol(p, &end, 10);
        if (end == p || artnr <= 0) {
          eprint("Data file %ld at %lld: Defective art-nr! (#! head corrupt). REPAIR !\r\n", num, pos);
          head_ok = false;
        }
      }
    }
    // A defective head is still stepped over using its rnews length, so the scan goes on; as
    // kSkipped it keeps the file.
    Verdict v = Verdict::kSkipped;
    if (head_ok) {
      size_t tab = line.find('\t');
      std::string rest = tab == std::string::npos ? std::string() : line.substr(tab + 1);
      v = ExpireRecord(num, pos, code, artnr, rtime, rest, limit_s, time(nullptr), marks);
    }
    if (v == Verdict::kSkipped) sound = false;
    // The rnews line only carries a length, hence the limit of 256.
    if (!ReadLineMax(f.get(), &line, 256)) {
      eprint("Data file %ld: Unexpected end of file (rnews) (%s). REPAIR !\r\n", num, path.c_str());
      sound = false;
      break;
    }
    char* lend = nullptr;
    long long len = line.compare(0, 9, "#! rnews ") == 0 ? strtoll(line.c_str() + 9, &lend, 10) : -1;
    // lend equal to the start of the number means no digits were parsed.
    if (len < 0 || lend == line.c_str() + 9) {
      eprint("Data file %ld: Missing #! rnews at pos (%lld). REPAIR !\r\n", num, pos);
      sound = false;
      break;
    }
    // Example: the rnews line ends at offset 1000 with len 500, so next is 1500. A next beyond the
    // size taken at open means a cut-off article and ends the file as unsound.
    long long next = ftello(f.get()) + len;
    if (next > size || fseeko(f.get(), next, SEEK_SET) != 0) {
      eprint("Data file %ld: Error in skipping article at pos (%lld). REPAIR! \r\n", num, pos);
      sound = false;
      break;
    }
    // Only valid records rebuild the group's byte count and new min/max/count, which Expire reset
    // before this pass.
    if (v == Verdict::kValid) {
      ++*valid;
      int g = GroupByCode(code);
      if (g) {
        GroupEntry& e = G(g);
        e.grp_bytes += static_cast<double>(len);
        if (artnr > 0) {
          e.grp_newmin = std::min(e.grp_newmin, artnr);
          e.grp_newmax = std::max(e.grp_newmax, artnr);
          ++e.grp_newanz;
        }
      }
    } else if (v == Verdict::kExpired) {
      ++*expired;
    }
    if (pacer.Step()) {
      // Stopped: nothing more is decided; the file stays.
      return false;
    }
    // The loop may have changed the groups while it ran, so CreateReco is run again before the
    // next record's GroupByCode.
    if (pacer.Pumped()) CreateReco();
  }
  return sound;
}

// Runs once after every data file was read: per group, one pass over its overview file and one
// over its header store.
void MarkExpiredLines(const std::map<long, GroupMarks>& marks) {
  for (const auto& [code, m] : marks) {
    int g = GroupByCode(code);
    if (!g) continue;
    const std::string name = G(g).grp_name;
    std::vector<long> nrs = m.numbers;
    std::sort(nrs.begin(), nrs.end());
    // MarkXoverLines needs ascending numbers, hence the sorted copy.
    if (MarkXoverLines(name, nrs) < 0 && aDsp) print("Data file %ld: cannot mark the overview lines (%d).\r\n", code, -1);
    // The count returned is not used; the records in the index are already flagged by this point.
    MarkHeaderLines(name, m.ids);
  }
}

// hours, max and volume (in megabytes) bound the article files, and a zero in any of them disables
// that bound. hdays and hmax go to ThinHeaderStore.
struct Limits {
  long hours = 0, max = 0, volume = 0, hdays = 0, hmax = 0;
};

// An article file of a group: its number and name.
struct ArticleFile {
  long number;
  std::string name;
};

// The group's article files in ascending numeric order. A listing is in
// name order, which is numeric order only while every name has eight digits.
std::vector<ArticleFile> ArticleFiles(const std::string& dir) {
  std::vector<ArticleFile> out;
  // Only names of 1 to 15 digits followed by four more characters are taken. For example,
  // "00000012.ntx" gives number 12; other names are ignored.
  for (std::string& name : ListDir(dir, "*.ntx")) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 15 || name.size() != digits + 4) continue;
    out.push_back({strtol(name.c_str(), nullptr, 10), std::move(name)});
  }
  // Numeric order puts 9 before 10, so the count and volume limits take the lowest-numbered files
  // first.
  std::sort(out.begin(), out.end(), [](const ArticleFile& a, const ArticleFile& b) { return a.number < b.number; });
  return out;
}

// Moves an expired article file below "expired.ntx/<group>"; a file of
// that name there is kept and the new one gets a suffix.
bool MoveExpired(const std::string& from, const std::string& group, const std::string& name) {
  std::string dir = PathJoin(startdir, "expired.ntx");
  MakeDir(dir);
  dir = PathJoin(dir, group);
  MakeDir(dir);
  std::string target = PathJoin(dir, name);
  // Tries name, then name.1 up to name.999. Any error other than EEXIST ends the loop at once.
  for (int i = 1; !MoveNoReplace(from, target); ++i) {
    if (errno != EEXIST || i > 999) {
      eprint("Could not move expired file (Error: %d)\r\n", errno);
      eprint("(%s --> %s)\r\n", from.c_str(), target.c_str());
      return false;
    }
    target = PathJoin(dir, name + "." + std::to_string(i));
  }
  return true;
}

// An article file chosen to go.
struct Doomed {
  long number;
  std::string name, id;
  // Kept so that a file which stays after all can still be counted by CountKept.
  long long size;
};

// The record of an article file, when it names that file: 1 found (flags
// in *flags), 0 none or another copy's, -1 the index failed.
int FileRecord(const std::string& id, long number, uint32_t* flags) {
  if (id.empty()) return 0;
  tree_nr = 1;
  long r = TreeFind(id);
  // -1 for an index failure, 0 for no entry. On success the entry found stays current for the
  // caller's TreeUpdatePos.
  if (r <= 0) return r < 0 ? -1 : 0;
  *flags = TreeFlags();
  // Only a group-file entry whose number equals this file's number counts. An entry for a copy
  // elsewhere gives 0, so it neither holds the file nor is flagged.
  return (*flags & kMsgGroupFile) && !(*flags & kMsgDataFile) && TreeInfoField(kRecNumber) == number ? 1 : 0;
}

// Step 4 of a group: decides over its article files, then marks their
// overview lines, then moves or deletes them and marks their records. A
// crash in between leaves lines marked for files still there (expired
// again by the next run), never a line for a file that is gone. False when
// the group went away or the run was stopped.
class GroupFileExpiry {
 public:
  // group_files_ is true when the group is not stored in data files. Its bytes are then recounted
  // here from the files that stay.
  GroupFileExpiry(const std::string& group, const Limits& lim, Pacer& pacer)
      : group_(group), lim_(lim), pacer_(pacer), n_(GetGroupNumber(group)), code_(G(n_).grp_code),
        dir_(GroupDir(group)), group_files_(!G(n_).grp_base) {}

  bool Run(long* expired_out) {
    if (!Decide()) return false;
    MarkLines();
    if (!Remove()) return false;
    if (iDsp) print(" --> articles expired: %ld, available: %ld\r\n", expired_, remaining_);
    *expired_out = expired_;
    // Even after a full walk, a stop requested during it is reported as false.
    return !exp_stop;
  }

 private:
  // True when the run is to stop here (the group is gone or the operator
  // asked).
  bool Step() {
    // After a pump the group is looked up again by name. A changed code means the name now belongs
    // to a different group, which counts as gone.
    bool stop = pacer_.Step();
    if (pacer_.Pumped()) {
      n_ = GetGroupNumber(group_);
      if (n_ == 0 || G(n_).grp_code != code_) return true;
    }
    return stop;
  }
  bool Gone() const { return n_ == 0 || G(n_).grp_code != code_; }

  // Expire starts newmin/newmax/newanz at 999999999/-1/0, so the first kept number sets both ends
  // of the range.
  void CountKept(long number, long long size) {
    int g = GetGroupNumber(group_);
    if (!g || number <= 0) return;
    GroupEntry& e = G(g);
    e.grp_newmin = std::min(e.grp_newmin, number);
    e.grp_newmax = std::max(e.grp_newmax, number);
    ++e.grp_newanz;
    if (group_files_) e.grp_bytes += static_cast<double>(size);
  }

  // Whether the limits let an article file go: over the volume, over the
  // count, or old enough.
  bool OverLimit(const struct stat& st) {
    // volume_ starts at the sum of all files and drops by each doomed file. Example: 130 MB of 10
    // MB files against 100 MB means three files go, leaving exactly 100 MB, which is no longer
    // over.
    if (lim_.volume > 0 && volume_ > vol_limit_) {
      if (aDsp) print(" Volume (%.3f > %.3f)\r\n", volume_ / 1048576.0, vol_limit_ / 1048576.0);
      return true;
    }
    // Example: max 50 with 60 files, so the first ten files that may go are doomed; a KEEP file
    // lets the next one go in its place.
    if (lim_.max >= 1 && remaining_ > lim_.max) {
      if (aDsp) print(" too many (%ld > %ld)\r\n", remaining_, lim_.max);
      return true;
    }
    if (lim_.hours > 0) {
      // Whole hours, truncated: a file 47.9 hours old counts as 47 and stays under a limit of 48.
      long hours = static_cast<long>((now_ - st.st_mtime) / 3600);
      if (hours < lim_.hours) {
        if (aDsp) print(" ... too young (%ld < %ld)\r\n", hours, lim_.hours);
        return false;
      }
      if (aDsp) print(" tDelta: %.3g days (%.3g hours)", hours / 24.0, static_cast<double>(hours));
      return true;
    }
    return false;
  }

  // The Message-ID of an article to expire; false when the index says to
  // keep it.
  bool MayGo(const ArticleFile& a, const std::string& path, std::string* id) {
    // ReadHeader fills sBuf. On failure the id stays empty, and the file may still go, with no
    // entry to flag.
    if (ReadHeader(path) != 0)
      eprint("Cannot read headers for the article (%ld). Not marked as expired. (%s , %ld)\r\n", a.number,
             group_.c_str(), a.number);
    else
      *id = std::string(TrimId(TabField(sBuf, 4)));
    uint32_t flags = 0;
    int r = id->empty() ? 0 : FileRecord(*id, a.number, &flags);
    if (!id->empty() && r == 0 && TreeFind(*id) == 0)
      print("Article not in message tree (%s , %ld)\r\n", group_.c_str(), a.number);
    if (r < 0) eprint("Article error in message tree: %d (%s , %ld)\r\n", r, group_.c_str(), a.number);
    // Only an entry that names this file can hold it back with KEEP.
    if (r > 0 && (flags & kMsgKeep) && !exp_keepignore) {
      if (aDsp) print("Article (%ld) is KEPT. Skip.\r\n", a.number);
      return false;
    }
    return true;
  }

  // The decision over every article file; false when the group went away
  // or the run was stopped.
  bool Decide() {
    std::vector<ArticleFile> files = ArticleFiles(dir_);
    // Files are summed only when a volume limit applies; otherwise volume_ stays 0 and is never
    // tested.
    if (lim_.volume > 0) {
      for (const ArticleFile& a : files) volume_ += static_cast<double>(std::max(0LL, FileSize(PathJoin(dir_, a.name))));
      print("Volume for the group: %.3f MB\r\n", volume_ / 1048576.0);
    }
    // Zeroed here because CountKept adds back the size of every file that stays.
    if (group_files_) G(n_).grp_bytes = 0;
    remaining_ = static_cast<long>(files.size());
    for (const ArticleFile& a : files) {
      std::string path = PathJoin(dir_, a.name);
      struct stat st;
      // A file that vanished since the listing is neither counted nor doomed.
      if (stat(path.c_str(), &st) != 0) {
        --remaining_;
        continue;
      }
      std::string id;
      if (OverLimit(st) && MayGo(a, path, &id)) {
        doomed_.push_back({a.number, a.name, id, static_cast<long long>(st.st_size)});
        volume_ -= static_cast<double>(st.st_size);
        --remaining_;
      } else {
        CountKept(a.number, st.st_size);
      }
      Progress();
      if (Step()) break;
    }
    return !Gone() && !exp_stop;
  }

  void MarkLines() {
    std::vector<long> numbers;
    for (const Doomed& d : doomed_) numbers.push_back(d.number);
    // marked_ receives (number, offset) pairs. Fewer marks than numbers is reported, but removal
    // still goes on.
    if (MarkXoverLines(group_, numbers, &marked_) < static_cast<long>(numbers.size()) && !numbers.empty())
      eprint("Expiry of %s: cannot mark the overview lines of the expired articles\r\n", group_.c_str());
    std::sort(marked_.begin(), marked_.end());
  }

  void Unmark(long number) {
    // Offsets are never below 0, so pairing with -1 finds the first entry for `number`.
    auto it = std::lower_bound(marked_.begin(), marked_.end(), std::make_pair(number, int64_t{-1}));
    if (it != marked_.end() && it->first == number) UnmarkXoverLine(group_, it->second, number);
  }

  // One marked article goes (deleted or moved aside) and its record says
  // so; false when it stays.
  bool RemoveOne(const Doomed& d) {
    std::string path = PathJoin(dir_, d.name);
    uint32_t flags = 0;
    // Looked up again because KEEP may have been set while the loop ran after Decide.
    int r = FileRecord(d.id, d.number, &flags);
    // Kept meanwhile, or a move that fails: the article stays whole, its
    // overview line comes back.
    bool stays = r > 0 && (flags & kMsgKeep) && !exp_keepignore;
    bool removed = false;
    if (!stays) {
      if (expire_finally) {
        removed = RemoveFile(path);
        if (!removed) eprint("Expire: Cannot delete (%s) reason: %d\r\n", path.c_str(), errno);
      } else {
        removed = MoveExpired(path, group_, d.name);
      }
    }
    // Returning false makes Remove restore the overview line and count the file as kept.
    if (!removed) return false;
    // Only an entry that names this file is flagged expired.
    if (r > 0 && TreeUpdatePos(d.id, static_cast<long>(flags | kMsgExpired), kRecFlags) != 0)
      eprint("Update Article error in message tree: %ld (%s , %ld)\r\n", -1L, group_.c_str(), d.number);
    return true;
  }

  // False when the group went away meanwhile.
  bool Remove() {
    for (size_t i = 0; i < doomed_.size(); ++i) {
      const Doomed& d = doomed_[i];
      if (RemoveOne(d)) {
        ++expired_;
      } else {
        Unmark(d.number);
        ++remaining_;
        CountKept(d.number, d.size);
      }
      if (Step()) {
        if (Gone()) return false;
        // Stopped: the articles not moved yet stay, with their lines.
        for (size_t k = i + 1; k < doomed_.size(); ++k) Unmark(doomed_[k].number);
        // The files after i were neither removed nor counted, so they are added back to the
        // remaining total.
        remaining_ += static_cast<long>(doomed_.size() - i - 1);
        return true;
      }
    }
    return true;
  }

  // A reference: the caller's string must outlive this object.
  const std::string& group_;
  const Limits& lim_;
  Pacer& pacer_;
  int n_;
  const long code_;
  const std::string dir_;
  const bool group_files_;
  // Declared after lim_, so lim_ is already bound when this initializer runs.
  const double vol_limit_ = static_cast<double>(lim_.volume) * 1048576.0;
  const time_t now_ = time(nullptr);
  double volume_ = 0;
  long remaining_ = 0, expired_ = 0;
  std::vector<Doomed> doomed_;
  std::vector<std::pair<long, int64_t>> marked_;
};

bool ExpireGroupFiles(const std::string& group, const Limits& lim, Pacer& pacer, long* expired_out) {
  return GroupFileExpiry(group, lim, pacer).Run(expired_out);
}

// The limits for group n; false when the group is skipped.
bool GroupLimits(int n, int singlemode, Limits* lim) {
  // singlemode skips both per-group tests and always uses the defaults.
  GroupEntry& g = G(n);
  Limits def{DefaultHours(), expire_max, expire_volume, expire_hdays, expire_hmax};
  if (!singlemode && g.grp_exmode == 2) {
    if (aDsp) print("Expire: Never set for (%s)\r\n", g.grp_name.c_str());
    return false;
  }
  if (!singlemode && g.grp_exmode == 1 && FileExists(PathJoin(GroupDir(g.grp_name), "!options.ini"))) {
    GroupOptionsRead(n);
    // Days win over hours: g_exdays 3 gives 72, and g_exdays 0 falls back to g_exhours.
    lim->hours = g_exdays ? g_exdays * 24 : g_exhours;
    lim->max = g_exmax;
    lim->volume = g_volume;
    lim->hdays = g_hdays;
    lim->hmax = g_hmax;
    // A volume limit alone does not let the group run; hours or max must be set.
    if (lim->hours == 0 && lim->max == 0) {
      print("Expire: hours & days are zero. Nothing todo !\r\n");
      return false;
    }
    if (aDsp) print("Special Expire (days:%ld, hours:%ld, max:%ld)\r\n", g_exdays, g_exhours, g_exmax);
    return true;
  }
  *lim = def;
  if (def.hours == 0 && def.max == 0) {
    print("Standard expire is OFF. Nothing todo here.\r\n");
    return false;
  }
  return true;
}

}  // namespace

int BaseExpire() {
  if (CreateReco() != 0) {
    eprint("Data file expiry: the group codes are not unique; repair the groups.\r\n");
    return 1;
  }
  for (int n = 1; n <= group_anz; ++n)
    if (G(n).grp_base) G(n).grp_bytes = 0;
  // BaseGetNumbers overwrites base_nrmin/base_nrmax. The found range is copied into locals and the
  // globals are put back.
  long saved_min = base_nrmin, saved_max = base_nrmax;
  if (BaseGetNumbers() != 0) {
    print("Data file expiry: No basefiles found.\r\n");
    return 0;
  }
  long lo = base_nrmin, hi = base_nrmax;
  base_nrmin = saved_min, base_nrmax = saved_max;
  SetPhase("data files");
  long hours = DefaultHours();
  // Example: expire_days 14 gives 1209600 s. With 0 days, 48 default hours give 172800 s.
  long long limit_s = expire_days ? static_cast<long long>(expire_days) * 86400 : static_cast<long long>(hours) * 3600;
  std::map<long, GroupMarks> marks;
  Pacer pacer;
  for (long num = lo; num <= hi && !exp_stop; ++num) {
    if (!FileExists(DataFileName(num))) continue;
    long total = 0, expired = 0, valid = 0;
    bool sound = ExpireDataFile(num, limit_s, pacer, &marks, &total, &expired, &valid);
    if (iDsp) print("--> Data file %ld: Total: %ld, Expired: %ld, Valid %ld\r\n", num, total, expired, valid);
    bex_total += total, bex_expired += expired, bex_valid += valid;
    // A single valid record, or a stop, keeps the file.
    if (valid > 0 || exp_stop) continue;
    if (!sound) {
      // Records past a damaged frame were never looked at: they may be live.
      eprint("Data file %ld: File kept: damaged or skipped records. REPAIR !\r\n", num);
      continue;
    }
    // data_insert is the file being written to; it stays even when fully expired.
    if (num == data_insert) {
      print("Data file %ld: Actual file is expired completely.\r\n", num);
      continue;
    }
    std::string path = DataFileName(num);
    if (expire_finally) {
      if (!RemoveFile(path)) eprint("Data file %ld: Cannot remove expired base file (%s) [code:%d]\r\n", num,
                                    path.c_str(), errno);
    } else {
      char name[32];
      // File 42 becomes "b0000042.old" in basedir.
      snprintf(name, sizeof name, "b%07ld.old", num);
      std::string old = PathJoin(basedir, name);
      if (rename(path.c_str(), old.c_str()) != 0)
        eprint("Data file %ld: Cannot mark a file as 'old' (%s)->(%s). Remove manually! \r\n", num, path.c_str(),
               old.c_str());
      else
        print("Data file %ld: File expired completely.\r\n", num);
    }
  }
  // Runs even after a stop, for the records already flagged.
  MarkExpiredLines(marks);
  print("Data file expiry: Done.\r\n");
  return 0;
}

int Expire(int gnr, int singlemode) {
  // Owner() is not tested here, unlike ExpireAll, so Expire also runs under an outer guard.
  RunGuard guard;
  print("Expire started (%s)\r\n", NowText().c_str());
  if (iDsp)
    print("Expire parameters: (days:%d, hours:%d, max:%d)\r\n", static_cast<int>(expire_days),
          static_cast<int>(expire_hours), static_cast<int>(expire_max));
  bex_total = bex_expired = bex_valid = hsum_expired = hsum_remain = 0;
  exp_last_expired = exp_last_available = 0;
  exp_last_stopped = false;
  exp_done = exp_percent = 0;
  std::vector<std::string> names;
  for (int n = 1; n <= group_anz; ++n) {
    GroupEntry& g = G(n);
    g.grp_newmin = 999999999, g.grp_newmax = -1, g.grp_newanz = 0;
    // gnr 0 selects every group; names starting with '~' are always left out.
    if ((gnr == 0 || gnr == n) && !g.grp_name.empty() && g.grp_name[0] != '~') names.push_back(g.grp_name);
  }
  exp_sum = 0;
  for (const std::string& name : names) {
    int n = GetGroupNumber(name);
    // The progress total counts articles and headers of the chosen groups only.
    exp_sum += G(n).grp_anz + G(n).grp_headanz;
  }
  if (gnr == 0) BaseExpire();
  MakeDir(PathJoin(startdir, "expired.ntx"));
  long expired_total = 0, available = 0;
  Pacer pacer;
  for (const std::string& name : names) {
    if (exp_stop) break;
    // Groups are resolved by name each time, since numbers can change while the loop runs.
    int n = GetGroupNumber(name);
    if (n == 0) continue;
    Limits lim;
    if (!GroupLimits(n, singlemode, &lim)) continue;
    SetPhase("articles " + name);
    if (iDsp) print("Expire: %s\r\n", name.c_str());
    const long old_min = G(n).grp_min, old_max = G(n).grp_max, old_anz = G(n).grp_anz;
    long expired = 0;
    bool walked = ExpireGroupFiles(name, lim, pacer, &expired);
    expired_total += expired;
    n = GetGroupNumber(name);
    if (n == 0) continue;
    SetPhase("overview " + name);
    if (CleanXover(name) == 0) {
      GroupEntry& g = G(n);
      if (clx_anz > 0) {
        g.grp_min = clx_min;
        if (clx_max > g.grp_max) g.grp_max = clx_max;
      } else {
        g.grp_min = g.grp_max + 1;
      }
      g.grp_anz = clx_anz;
      GroupDataWrite(n);
    }
    available += G(n).grp_anz;
    // Stopped: the overview and index agree with the files; the headers wait.
    if (!walked && exp_stop) break;
    SetPhase("headers " + name);
    ThinHeaderStore(name, lim.hdays, lim.hmax);
    n = GetGroupNumber(name);
    if (n && aDsp) {
      const GroupEntry& g = G(n);
      print("Article minimum:  %ld --> %ld\r\n", old_min, g.grp_newmin);
      print("Article maximum:  %ld --> %ld\r\n", old_max, g.grp_newmax);
      print("Article counter:  %ld --> %ld\r\n", old_anz, g.grp_newanz);
    }
  }
  print("Expire articles done.\r\n");
  print("Expire Summary:  %ld messages expired, %ld messages available\r\n", expired_total, available);
  print("Expire Summary:  %ld base-msg expired, %ld base-msg available\r\n", bex_expired, bex_valid);
  print("Expire Summary:  %ld headers expired, %ld headers available\r\n", hsum_expired, hsum_remain);
  if (exp_stop) print("Expire stopped by the operator.\r\n");
  exp_last_expired = expired_total, exp_last_available = available;
  exp_last_stopped = exp_stop != 0;
  return 0;
}

int ExpireAll() {
  RunGuard guard;
  if (!guard.Owner()) {
    print("Expire: a run is already active.\r\n");
    return 1;
  }
  Expire(0, 0);
  // The cancel index is rebuilt before the message-ID index, and neither runs after a stop.
  if (can_expire && !exp_stop) ExpireCancelTree();
  if (expire_history && !exp_stop) ExpireMainTree();
  GroupDataWriteAll(1);
  return 0;
}

int ExpireIndex() {
  RunGuard guard;
  if (!guard.Owner()) {
    print("Expire: a run is already active.\r\n");
    return 1;
  }
  return ExpireMainTree();
}

void ExpireSetDefault() {
  // The current values serve as defaults for every key.
  SetIniFile();
  expire_days = static_cast<int>(Gppl("server", "expire_days", expire_days));
  expire_hours = static_cast<int>(Gppl("server", "expire_hours", expire_hours));
  expire_max = static_cast<int>(Gppl("server", "expire_max", expire_max));
  expire_volume = Gppl("server", "expire_volume", expire_volume);
  expire_hdays = static_cast<int>(Gppl("server", "expire_hdays", expire_hdays));
  expire_hmax = static_cast<int>(Gppl("server", "expire_hmax", expire_hmax));
}

int ExpireParams(int mode) {
  print("Expire parameters: Days for articles %d, Max number of articles %d, Hours (overrided by days) %d, Max volume "
        "(MegaBytes) %ld, Days for Headers %d, Max number of headers %d\r\n",
        static_cast<int>(expire_days), static_cast<int>(expire_max), static_cast<int>(expire_hours),
        static_cast<long>(expire_volume), static_cast<int>(expire_hdays), static_cast<int>(expire_hmax));
  if (mode == 1) {
    if (flag_watchanswer) ExpireBoxes(PathJoin(datadir, "watch.txt"));
    if (root_deliver) ExpireBoxes(PathJoin(datadir, "deliver.txt"));
  }
  return exp_stop ? 1 : 0;
}

std::string ExpireStatus() {
  if (!expire_active) return {};
  // Example result: "overview g1, 40 % (200 of 500 done)".
  std::string out = Phase().empty() ? "running" : Phase();
  out += ", " + std::to_string(exp_percent) + " % (" + std::to_string(exp_done) + " of " + std::to_string(exp_sum) +
         " done)";
  if (exp_stop) out += ", stopping";
  return out;
}
