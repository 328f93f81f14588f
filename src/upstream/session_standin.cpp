// Stand-ins until their owners land. Each refuses: nothing reports a success
// that did not happen.
#include "upstream/session.h"
#include "upstream/sharing.h"

// ---- later: sharing ---------------------------------------------------------
int RequestHost(int) { return 1; }
int LogOutAll(int) { return 0; }
