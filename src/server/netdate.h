// Usenet dates and this system's own Message-IDs.
#pragma once

#include <ctime>
#include <string>

// "dd Mon yyyy hh:mm:ss +hhmm" in local time with its offset from UTC.
std::string CreateNetDate();
std::string CreateNetDateAt(time_t t);
// "<ssmmH.DMYyCcc@MyName.MyDomain>"; up to kMsgIdsPerSecond ids a second,
// distinct also without regard to case. CreateOwnMessageId never returns an
// id the message-ID index already holds.
constexpr int kMsgIdsPerSecond = 36 * 36 * 36;
std::string CreateOwnMessageId();
std::string CreateOwnMessageIdAt(time_t t);
long GetSecTime();
extern int msctr;
