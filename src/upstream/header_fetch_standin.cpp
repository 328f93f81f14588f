// Stand-ins until the fetch methods land. Each refuses.
#include "upstream/header_fetch.h"

int StartXover(int) { return 1; }
int StartXoverList(int) { return 1; }
int StartXoverHDR(int) { return 1; }
int StartRangeFetch(int) { return 1; }
int NextXover(int) { return 1; }
int NextXoverDone(int, int) { return 1; }
int NextXoverHDR(int, int) { return 1; }
int NextRangeFetch(int) { return 1; }
void XoverReply(int, const std::string&) {}
