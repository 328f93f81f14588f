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

int UpdateGroupList(const std::string& file, int mode) {
  // Another merge while this one lets the loop run would write the same
  // files.
  static bool running = false;
  if (running) {
    eprint("UpdateGroupList(): Another group list is being merged. Try again later.\r\n");
    return -1;
  }
  running = true;
  struct Done {
    ~Done() { running = false; }
  } done;
  long long size = FileSize(file);
  Lines in(file);
  if (size < 0 || !in.Open()) {
    eprint("UpdateGroupList(): Cannot open group file (%s)\r\n", file.c_str());
    return -1;
  }
  print("UpdateGroupList(): Reading group list from disk (%lld bytes).\r\n", size);
  Stepper step;
  ListText list;
  list.text.reserve(static_cast<size_t>(std::max(0LL, size)));
  bool sorted = true;
  std::string line;
  size_t last = 0;
  while (in.Next(&line)) {
    size_t at = list.text.size();
    if (!list.at.empty() && sorted && std::string_view(list.text).substr(last, at - 1 - last) > line) sorted = false;
    last = at;
    list.at.push_back(at);
    list.text.append(line);
    list.text += '\n';
    step.Tick();
  }
  if (list.at.empty()) {
    eprint("UpdateGroupList(): Grouplist is empty (%s)\r\n", file.c_str());
    return -1;
  }
  const size_t total = list.at.size();
  print("Grouplist: %ld entries.\r\n", static_cast<long>(total));
  // Sorted runs of positions, merged below through a heap.
  std::vector<uint32_t> order(total);
  for (size_t i = 0; i < total; ++i) order[i] = static_cast<uint32_t>(i);
  std::vector<std::pair<size_t, size_t>> runs;
  auto less = [&](uint32_t a, uint32_t b) { return list.Line(a) < list.Line(b); };
  if (sorted) {
    print("List is sorted...\r\n");
    runs.emplace_back(0, total);
  } else {
    print("Sorting the group list by name...\r\n");
    for (size_t b = 0; b < total; b += kRun) {
      size_t e = std::min(total, b + kRun);
      std::sort(order.begin() + static_cast<long>(b), order.begin() + static_cast<long>(e), less);
      runs.emplace_back(b, e);
      step.Turn();
    }
  }
  auto later = [&](const std::pair<size_t, size_t>& x, const std::pair<size_t, size_t>& y) {
    return less(order[y.first], order[x.first]);
  };
  std::priority_queue<std::pair<size_t, size_t>, std::vector<std::pair<size_t, size_t>>, decltype(later)> heap(later);
  for (const auto& r : runs) heap.push(r);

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
  std::string k;
  bool have_known = known.Next(&k);
  long known_count = 0, added = 0, bogus = 0, modflags = 0, servers = 0;
  std::string prev, entry;
  while (!heap.empty()) {
    auto [b, e] = heap.top();
    heap.pop();
    std::string_view s = list.Line(order[b]);
    if (b + 1 < e) heap.emplace(b + 1, e);
    step.Tick();
    if (resorted) resorted->Put(s);
    // Each server line becomes "name flag".
    std::string_view name = NameOf(s);
    std::string_view rest = s.substr(name.size());
    char flag = 0;
    for (char f : {'y', 'n', 'x', 'm'})
      if (rest.find(f) != std::string_view::npos) {
        flag = f;
        break;
      }
    if (!flag) {
      if (mode & 2) print("Illegal flag (%s)[%s]\r\n", std::string(name).c_str(), std::string(rest).c_str());
      continue;
    }
    if (servers > 0 && name == prev) continue;
    prev.assign(name);
    ++servers;
    entry.assign(name);
    entry += ' ';
    entry += flag;
    while (have_known && NameOf(k) < name) {
      out.Put(k);
      ++known_count;
      have_known = known.Next(&k);
    }
    if (have_known && NameOf(k) == name) {
      char old = FlagOf(k);
      if ((old == 'm' || flag == 'm') && old != flag) {
        ++modflags;
        if (mode & 2) print("Modflag error in (%s). Old: %c, New: %c\r\n", prev.c_str(), old, flag);
      }
      out.Put(k);
      ++known_count;
      have_known = known.Next(&k);
      continue;
    }
    out.Put(entry);
    fresh.Put(entry);
    ++added;
    if (!initial && BigEight(name)) {
      ++bogus;
      if (mode & 2) print("Bogus BIG-8 group: (%s)\r\n", prev.c_str());
    }
  }
  while (have_known) {
    out.Put(k);
    ++known_count;
    have_known = known.Next(&k);
    step.Tick();
  }
  // The list is not needed any more: its memory goes before the files are
  // written out.
  ListText().text.swap(list.text);
  if (mode & 2) {
    print("Bogus groups in Big-8: %ld\r\n", bogus);
    print("Moderation flag errors: %ld\r\n", modflags);
  }
  print("Known  groups: %ld\r\n", known_count);
  print("Server groups: %ld\r\n", servers);
  print("Added  groups: %ld\r\n", added);
  print("Groups now: %ld\r\n", known_count + added);
  fresh.Close();
  if (resorted) {
    if (!resorted->Close() || rename(sorted_path.c_str(), file.c_str()) != 0) {
      eprint("UpdateGroupList(): Cannot create temporary list (%s)[errcode:%d]\r\n", sorted_path.c_str(), errno);
      RemoveFile(sorted_path);
      RemoveFile(next);
      return -1;
    }
  }
  if (!out.Close()) {
    eprint("UpdateGroupList(): Cannot create temporary list (%s)[errcode:%d]\r\n", next.c_str(), errno);
    return -1;
  }
  if (mode & 1) {
    print("Grouplist NOT updated (running 'Test only')\r\n");
  } else {
    // The catalogue is replaced in one step: no moment without it.
    if (rename(next.c_str(), sum.c_str()) != 0) {
      eprint("UpdateGroupList(): Cannot rename new grouplist (%s)[errcode:%d]\r\n", sum.c_str(), errno);
      return -1;
    }
    print("Grouplist updated.\r\n");
  }
  if (mode & 4) {
    char b[160];
    if (servers == 0)
      snprintf(b, sizeof b, "No grouplist found on that server.");
    else if (added == 0)
      snprintf(b, sizeof b, "%ld groups found.\r\nAll groups are already known - nothing new.", servers);
    else
      snprintf(b, sizeof b, "%ld groups found.\r\n%ld groups are new", servers, added);
    Note(b, "Grouplist");
  }
  return 0;
}
