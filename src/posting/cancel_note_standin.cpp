// Stand-in until composed notes land: nothing is posted.
#include "posting/cancel_note.h"

int CreateCancelMessage(int, const std::string&, const std::string&) { return 1; }
