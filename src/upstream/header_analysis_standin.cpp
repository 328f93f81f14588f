// Stand-ins until the analyses land. Each refuses.
#include "upstream/header_fetch.h"
#include "upstream/header_filter.h"

// Defines the header timers and the shared filter list, with entry points that do no work: both
// analyses return 1, filter and check calls return 0 or an empty subject, AddWatch returns -1, and
// HeaderOptionsRead returns false.
int timer_xhdr = 0, timer_xover = 0, timer_xhdr_active = 0, timer_xover_active = 0;
std::vector<HeaderFilter> filters;
int AnalyseHDR() { return 1; }
int AnalyseXover() { return 1; }
void HeaderAnalysisTick() {}
void HeaderFilesRecount() {}
int FilterRead(const std::string&, bool, bool) { return 0; }
// Only FilterFree changes state: it empties the shared filter list, which FilterRead here never
// fills.
void FilterFree() { filters.clear(); }
char FilterCheck(const XoverFields&) { return 0; }
std::string MakeXldSubject(std::string_view) { return ""; }
int CheckGood(std::string_view, const std::string&) { return 0; }
int AddWatch(std::string_view) { return -1; }
bool HeaderOptionsRead(int, HeaderOptions*) { return false; }
