// Usenet dates and this system's own Message-IDs.
#pragma once

#include <ctime>
#include <string>

// "dd Mon yyyy hh:mm:ss +hhmm" in local time with its offset from UTC.
std::string CreateNetDate();
std::string CreateNetDateAt(time_t t);
// "<ssmmH.DMYyCc@MyName.MyDomain>"; up to 3600 distinct ids a second.
std::string CreateOwnMessageId();
std::string CreateOwnMessageIdAt(time_t t);
long GetSecTime();
extern int msctr;
