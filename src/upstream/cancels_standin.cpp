// Stand-ins until cancel handling lands. Nothing is cancelled.
#include "upstream/cancels.h"

#include "foundation/log.h"

// Both do nothing, so a pass keeps no state between its lines.
void CancelPassStart(const std::string&, const std::string&) {}
void CancelPassEnd() {}
// 0 lets every line go on, as if no line were ever a cancel.
int CancelKnownCheck(const XoverFields&) { return 0; }
int CancelDetect(const XoverFields&) { return 0; }
// 1 is the result for a control line with no "cancel".
int CancelMessage(const std::string&, const std::string&, const std::string&, const std::string&) { return 1; }
// Returns -1, the code for a list that cannot be opened, so mode 5 reports a failure.
int ReadMessageIds(int mode) {
  print("Cancel lists (mode %d) are not available in this build.\r\n", mode);
  return -1;
}
