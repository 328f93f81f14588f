// Download decisions on headers, shared by the tick's overview analysis and
// the batch engine: the filter lists, the good authors, the watch list and
// the per-group options.
//
// Filter file lines: a field character (s S u a A m M R l L *), an action
// ('+' download, '-' do not, 'x' drop the header entirely), a blank and a
// pattern found anywhere in the field ('l'/'L': the line count is at least
// the number). The group's "<server dir>/<group>/!filters.txt" (local
// filters) is tried before the data directory's "filters.txt" (global).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct XoverFields;

struct HeaderFilter {
  char field = 0;
  char action = 0;
  std::string pattern;  // lower-cased for the fields compared without case
  long lines = 0;       // 'l' and 'L'
};
// The list loaded by FilterRead, in the order tried.
extern std::vector<HeaderFilter> filters;

// Loads the group's list when `local`, then the global one when `global`;
// returns the number of rules. Bad lines are logged and skipped.
int FilterRead(const std::string& group, bool local, bool global);
void FilterFree();
// The action of the first rule that matches the header ('+', '-' or 'x'),
// 0 when none does.
char FilterCheck(const XoverFields& fx);
// The subject reduced to its letters, lower-cased (the 'u' field).
std::string MakeXldSubject(std::string_view subject);

// 1 when the author is on the good list ("!good.txt" of the data directory,
// or of the group's directory when the group has its own), 0 when not, 2
// when no group is given.
int CheckGood(std::string_view from, const std::string& group);
// Appends a watched header to "watch.txt" in the data directory; 0 or -1.
int AddWatch(std::string_view line);

// A group's "!options.ini" (section "default"); every value 0 when absent.
struct HeaderOptions {
  long xmax = 0, xpercent = 0, onlygood = 0, replyflag = 0, max_lines = 0, autoshowflag = 0;
  long check_filenames = 0, flocal = 0, fglobal = 0;
};
// False when group n has no options file (o keeps its values).
bool HeaderOptionsRead(int n, HeaderOptions* o);
