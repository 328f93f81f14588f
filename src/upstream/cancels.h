// Cancels: cancel messages seen in header passes and "Control:" headers of
// downloaded articles mark their targets cancelled in the message-ID index
// (or in advance in the cancel index, tree 5), and are written to the day's
// list "YYYYMMDD.ids" in the message directory, which mode 5 applies later
// (renaming it ".idr"). Who may cancel what is the setting `cancel_policy`.
#pragma once

#include <string>
#include <string_view>

struct XoverFields;

// "control.cancel" and the groups whose name begins "brisel.cancel": their
// lines are cancels, kept apart from the group's overview file.
bool IsCancelGroup(std::string_view group);

// A header pass over one group: call CancelPassStart before its first line
// and CancelPassEnd after its last. The results of the per-line calls: 0 go
// on with the line, 1 the line is done (skip it), 2 choose the line for
// download, negative an index error that ends the group's pass.
void CancelPassStart(const std::string& group, const std::string& server);
void CancelPassEnd();
// Before the age step: the line's own Message-ID was cancelled earlier.
int CancelKnownCheck(const XoverFields& fx);
// After the age step: the line is a cancel message.
int CancelDetect(const XoverFields& fx);
// A "Control:" header line of a downloaded article (its Message-ID, From and
// group): 0 done, 1 no "cancel", 2 no "<", 3 no ">", -1 index error.
int CancelMessage(const std::string& line, const std::string& msgid, const std::string& from,
                  const std::string& group);
// Mode 5: 0, -1 a list cannot be opened, -2 unknown record type, -3 a list
// cannot be renamed.
int ReadMessageIds(int mode);
