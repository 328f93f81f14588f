// The known-file-name database: per group a tree of the lower-cased names of
// files already obtained (info 1), with a record file beside it (same name,
// extension ".seq") that keeps for each added name its spelling, group and
// UTC date. Header passes skip binaries whose file is already there; decoded
// downloads add their names.
//
// Tree slots: the batch header pass keeps its group's tree open in slot 2
// (OpenFileTree .. CloseFileTree), the header analysis, which may run while
// a batch pass waits, in slot 3; AddFileName opens and closes slot 4 each
// call. Every call puts tree_nr back to 1.
#pragma once

#include <string>

// The tree file of a group, from its grp_ownfile; "" for an unknown group.
std::string GetFileTreeName(const std::string& group);

// Opens the group's tree in `slot` for a header pass, creating it when
// missing: 0, 2 a new tree cannot be created (or the tree cannot be opened),
// 3 unknown group.
int OpenFileTree(const std::string& group, int slot = 2);
// 0, or 1 when closing failed. Nothing to close is 0.
int CloseFileTree(int slot = 2);
// Whether `slot` holds an open tree.
bool FileTreeOpen(int slot = 2);

// 0 added, 1 already known, 2 to 4 index errors, 5 the tree cannot be
// opened, 6 closing failed. The name is cleaned first (CleanFilename); an
// empty result is refused with 4.
int AddFileName(const std::string& group, const std::string& name);
