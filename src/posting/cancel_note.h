// Notes that announce a processed cancel: a short article posted into the
// local base. Kinds: 1 the cancelled article was stored, 2 only its header
// was known (or it was unknown), 3 it had expired, for cancels found in
// cancel groups and "Control:" headers; 17, 18, 19 the same three cases for
// cancels found in ordinary groups.
#pragma once

#include <string>

// 0 posted; non-zero when no note was posted.
int CreateCancelMessage(int kind, const std::string& msgid, const std::string& group);
