// Header retrieval on an engine connection: group lists, XOVER and XHDR of
// the groups a host is fetched for, and header ranges. The engine calls these
// from its header states (801..812) and at the end of a bulk transfer.
#pragma once

#include <string>

// Each returns 0 when the slot was given work, non-zero when there is nothing
// to do (the slot then goes idle).
int StartXover(int slot);
int StartXoverList(int slot);
int StartXoverHDR(int slot);
int StartRangeFetch(int slot);
int NextXover(int slot);
int NextXoverDone(int slot, int mode);
int NextXoverHDR(int slot, int mode);
int NextRangeFetch(int slot);
// A reply in a header state (801..807) that is not a bulk transfer.
void XoverReply(int slot, const std::string& reply);
