// The catalogue of groups the servers offer ("grp-sum.dat"): a server's
// group list merged into it. A list can hold a million groups: it is read,
// sorted and merged in steps, with the loop running in between, and it is
// held as one block of text with an offset per line, not a string each.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "store/groups.h"

void (*group_list_step_hook)() = nullptr;

namespace {

constexpr size_t kMaxLine = 7999;
// A step ends after this long, or after this many entries whatever the
// machine's speed.
constexpr int64_t kStepMs = 20;
constexpr long kStepEntries = 16384;
// Entries sorted at once; the sorted runs are then merged.
constexpr size_t kRun = 4096;

std::string_view NameOf(std::string_view line) {
  size_t e = line.find_first_of(" \t");
  return e == std::string_view::npos ? line : line.substr(0, e);
}

char FlagOf(std::string_view line) {
  std::string_view name = NameOf(line);
  if (name.size() + 2 > line.size()) return 0;
  return line[name.size() + 1];
}

bool BigEight(std::string_view name) {
  for (const char* h : {"news.", "comp.", "misc.", "talk.", "sci.", "soc.", "rec.", "humanities."})
    if (name.substr(0, std::char_traits<char>::length(h)) == h) return true;
  return false;
}

// Lets the loop run between steps.
class Stepper {
 public:
  void Tick() {
    ++count_;
    if (count_ % kStepEntries != 0 && ((count_ & 63) != 0 || LoopNowMs() - last_ < kStepMs)) return;
    Turn();
  }
  void Turn() {
    if (group_list_step_hook) group_list_step_hook();
    for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
    }
    last_ = LoopNowMs();
  }

 private:
  long count_ = 0;
  int64_t last_ = LoopNowMs();
};

// Lines of a file without CR LF, cut to kMaxLine; empty lines skipped.
class Lines {
 public:
  explicit Lines(const std::string& path) : f_(fopen(path.c_str(), "rb")) {}
  ~Lines() {
    if (f_) fclose(f_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  bool Open() const { return f_ != nullptr; }
  bool Next(std::string* line) {
    while (f_) {
      line->clear();
      bool any = false;
      char buf[kMaxLine + 2];
      while (fgets(buf, sizeof buf, f_)) {
        any = true;
        size_t n = strlen(buf);
        bool eol = n > 0 && buf[n - 1] == '\n';
        if (line->size() < kMaxLine) line->append(buf, std::min(n, kMaxLine + 1 - line->size()));
        if (eol) break;
      }
      if (!any) return false;
      while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
      if (line->size() > kMaxLine) line->resize(kMaxLine);
      if (!line->empty()) return true;
    }
    return false;
  }

 private:
  FILE* f_;
};

// Writes a file through a buffer; false once a write failed.
class Out {
 public:
  explicit Out(const std::string& path) : f_(fopen(path.c_str(), "wb")) {}
  ~Out() {
    if (f_) fclose(f_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  bool Put(std::string_view line) {
    ok_ = ok_ && f_ && fwrite(line.data(), 1, line.size(), f_) == line.size() && fwrite("\r\n", 1, 2, f_) == 2;
    return ok_;
  }
  bool Close() {
    if (!f_) return false;
    bool ok = ok_ && fflush(f_) == 0 && fsync(fileno(f_)) == 0;
    ok = fclose(f_) == 0 && ok;
    f_ = nullptr;
    return ok;
  }

 private:
  FILE* f_;
  bool ok_ = true;
};

// The server's list in memory: the lines one after the other, each found by
// its offset (the next offset, less the separator, ends it).
struct ListText {
  std::string text;
  std::vector<uint64_t> at;
  std::string_view Line(size_t i) const {
    size_t b = static_cast<size_t>(at[i]);
    size_t e = i + 1 < at.size() ? static_cast<size_t>(at[i + 1]) - 1 : text.size() - 1;
    return std::string_view(text).substr(b, e - b);
  }
};

}  // namespace

namespace {

// Sorted runs of positions into a list, each run [first, end) of `order`.
struct SortedRuns {
  std::vector<uint32_t> order;
  std::vector<std::pair<size_t, size_t>> runs;
};

struct MergeCounts {
  long known = 0, added = 0, bogus = 0, modflags = 0, servers = 0;
};

// The files one merge writes: the new catalogue, the groups it added, and
// the server's list in name order when it came unsorted.
struct MergeFiles {
  Lines& known;
  Out& out;
  Out& fresh;
  Out* resorted;
};

// Reads the server's list whole; whether it came sorted by name.
bool ReadServerList(Lines& in, Stepper& step, ListText* list) {
  bool sorted = true;
  std::string line;
  size_t last = 0;
  while (in.Next(&line)) {
    size_t at = list->text.size();
    if (!list->at.empty() && sorted && std::string_view(list->text).substr(last, at - 1 - last) > line) sorted = false;
    last = at;
    list->at.push_back(at);
    list->text.append(line);
    list->text += '\n';
    step.Tick();
  }
  return sorted;
}

SortedRuns SortInRuns(const ListText& list, bool sorted, Stepper& step) {
  const size_t total = list.at.size();
  SortedRuns r;
  r.order.resize(total);
  for (size_t i = 0; i < total; ++i) r.order[i] = static_cast<uint32_t>(i);
  if (sorted) {
    print("List is sorted...\r\n");
    r.runs.emplace_back(0, total);
    return r;
  }
  print("Sorting the group list by name...\r\n");
  auto less = [&](uint32_t a, uint32_t b) { return list.Line(a) < list.Line(b); };
  for (size_t b = 0; b < total; b += kRun) {
    size_t e = std::min(total, b + kRun);
    std::sort(r.order.begin() + static_cast<long>(b), r.order.begin() + static_cast<long>(e), less);
    r.runs.emplace_back(b, e);
    step.Turn();
  }
  return r;
}

// The flag of a server's line ('y', 'n', 'x' or 'm' after the name); 0
// when it has none.
char ServerFlag(std::string_view rest) {
  for (char f : {'y', 'n', 'x', 'm'})
    if (rest.find(f) != std::string_view::npos) return f;
  return 0;
}

// The server's lines in name order, merged with the known catalogue: a
// known group keeps its line, a new one becomes "name flag".
MergeCounts MergeLists(const ListText& list, SortedRuns& sr, MergeFiles& files, int mode, bool initial,
                       Stepper& step) {
  auto less = [&](uint32_t a, uint32_t b) { return list.Line(a) < list.Line(b); };
  auto later = [&](const std::pair<size_t, size_t>& x, const std::pair<size_t, size_t>& y) {
    return less(sr.order[y.first], sr.order[x.first]);
  };
  std::priority_queue<std::pair<size_t, size_t>, std::vector<std::pair<size_t, size_t>>, decltype(later)> heap(later);
  for (const auto& r : sr.runs) heap.push(r);
  MergeCounts c;
  std::string k;
  bool have_known = files.known.Next(&k);
  auto take_known = [&] {
    files.out.Put(k);
    ++c.known;
    have_known = files.known.Next(&k);
  };
  std::string prev, entry;
  while (!heap.empty()) {
    auto [b, e] = heap.top();
    heap.pop();
    std::string_view s = list.Line(sr.order[b]);
    if (b + 1 < e) heap.emplace(b + 1, e);
    step.Tick();
    if (files.resorted) files.resorted->Put(s);
    std::string_view name = NameOf(s);
    std::string_view rest = s.substr(name.size());
    char flag = ServerFlag(rest);
    if (!flag) {
      if (mode & 2) print("Illegal flag (%s)[%s]\r\n", std::string(name).c_str(), std::string(rest).c_str());
      continue;
    }
    if (c.servers > 0 && name == prev) continue;
    prev.assign(name);
    ++c.servers;
    entry.assign(name);
    entry += ' ';
    entry += flag;
    while (have_known && NameOf(k) < name) take_known();
    if (have_known && NameOf(k) == name) {
      char old = FlagOf(k);
      if ((old == 'm' || flag == 'm') && old != flag) {
        ++c.modflags;
        if (mode & 2) print("Modflag error in (%s). Old: %c, New: %c\r\n", prev.c_str(), old, flag);
      }
      take_known();
      continue;
    }
    files.out.Put(entry);
    files.fresh.Put(entry);
    ++c.added;
    if (!initial && BigEight(name)) {
      ++c.bogus;
      if (mode & 2) print("Bogus BIG-8 group: (%s)\r\n", prev.c_str());
    }
  }
  while (have_known) {
    take_known();
    step.Tick();
  }
  return c;
}

void ReportMerge(const MergeCounts& c, int mode) {
  if (mode & 2) {
    print("Bogus groups in Big-8: %ld\r\n", c.bogus);
    print("Moderation flag errors: %ld\r\n", c.modflags);
  }
  print("Known  groups: %ld\r\n", c.known);
  print("Server groups: %ld\r\n", c.servers);
  print("Added  groups: %ld\r\n", c.added);
  print("Groups now: %ld\r\n", c.known + c.added);
}

void NoteMerge(const MergeCounts& c) {
  char b[160];
  if (c.servers == 0)
    snprintf(b, sizeof b, "No grouplist found on that server.");
  else if (c.added == 0)
    snprintf(b, sizeof b, "%ld groups found.\r\nAll groups are already known - nothing new.", c.servers);
  else
    snprintf(b, sizeof b, "%ld groups found.\r\n%ld groups are new", c.servers, c.added);
  Note(b, "Grouplist");
}

}  // namespace

int UpdateGroupList(const std::string& file, int mode) {
  // Another merge while this one lets the loop run would write the same
  // files.
  static bool running = false;
  if (running) {
    eprint("Group list: another list is being merged; try again later\r\n");
    return -1;
  }
  running = true;
  struct Done {
    ~Done() { running = false; }
  } done;
  long long size = FileSize(file);
  Lines in(file);
  if (size < 0 || !in.Open()) {
    eprint("Group list: cannot open %s\r\n", file.c_str());
    return -1;
  }
  print("Group list: reading %lld bytes from disk.\r\n", size);
  Stepper step;
  ListText list;
  list.text.reserve(static_cast<size_t>(std::max(0LL, size)));
  const bool sorted = ReadServerList(in, step, &list);
  if (list.at.empty()) {
    eprint("Group list: %s is empty\r\n", file.c_str());
    return -1;
  }
  print("Grouplist: %ld entries.\r\n", static_cast<long>(list.at.size()));
  SortedRuns runs = SortInRuns(list, sorted, step);

  const std::string sum = PathJoin(datadir, "grp-sum.dat");
  const std::string next = PathJoin(datadir, "grp-sum.new");
  const std::string fresh_path = PathJoin(tempdir, "grp-new.txt");
  const std::string sorted_path = file + ".sorted";
  bool initial = !FileExists(sum);
  if (initial) print("Existing group list now found - initial run.\r\n");
  Lines known(sum);
  Out out(next), fresh(fresh_path);
  std::unique_ptr<Out> resorted;
  if (!sorted) resorted = std::make_unique<Out>(sorted_path);
  MergeFiles files{known, out, fresh, resorted.get()};
  const MergeCounts counts = MergeLists(list, runs, files, mode, initial, step);
  // The list is not needed any more: its memory goes before the files are
  // written out.
  ListText().text.swap(list.text);
  ReportMerge(counts, mode);
  fresh.Close();
  if (resorted) {
    if (!resorted->Close() || rename(sorted_path.c_str(), file.c_str()) != 0) {
      eprint("Group list: cannot write %s (%s)\r\n", sorted_path.c_str(), strerror(errno));
      RemoveFile(sorted_path);
      RemoveFile(next);
      return -1;
    }
  }
  if (!out.Close()) {
    eprint("Group list: cannot write %s (%s)\r\n", next.c_str(), strerror(errno));
    return -1;
  }
  if (mode & 1) {
    print("Grouplist NOT updated (running 'Test only')\r\n");
  } else {
    // The catalogue is replaced in one step: no moment without it.
    if (rename(next.c_str(), sum.c_str()) != 0) {
      eprint("Group list: cannot rename the new catalogue to %s (%s)\r\n", sum.c_str(), strerror(errno));
      return -1;
    }
    print("Grouplist updated.\r\n");
  }
  if (mode & 4) NoteMerge(counts);
  return 0;
}
