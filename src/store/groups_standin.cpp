/*
 * Group count starts at zero; loading reports success and writing-all does nothing.
 */
#include "store/groups.h"

long group_anz = 0;
// Returns 0 without filling grp_tab, so group_anz stays 0.
int ReadGroupList() { return 0; }
void GroupDataWriteAll(int) {}
