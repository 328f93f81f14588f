// Disk B-tree indexes: the message-ID index and the other key trees.
// Until the engine lands, TreeStart/TreeStop only succeed.
#pragma once

// Opens the message-ID and cancel indexes; mode 1 creates them anew. 0 on success.
int TreeStart(int mode);
void TreeStop();
