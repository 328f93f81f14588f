// The group list and the group data files.
#pragma once

extern long group_anz;
int ReadGroupList();
// Writes every group record marked dirty (all with force = 1).
void GroupDataWriteAll(int force);
