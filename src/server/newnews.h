// NEWNEWS (RFC 3977 7.4) and the pieces it shares with LIST and NEWGROUPS:
// the wildmat of RFC 3977 section 4 and the "date time [GMT]" arguments.
//
// NEWNEWS answers from the article indexes of the groups ("!index.txt",
// appended in storing order): the arrival time of an entry is the file time
// of its article file, or the storing time in the "#! rhead" line of its
// data-file record. Because the index is in storing order, the first new
// entry is found by bisection and only the new tail is read. The reply is
// streamed (mode MODE_NEWNEWS) under the reader streaming contract of
// reader_internal.h.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wsock.h"

// RFC 3977 wildmat: comma-separated patterns of "*" (any run) and "?" (one
// UTF-8 character); the last pattern that matches decides, a "!" in front of
// it makes that a refusal. No pattern matching means no match.
bool WildmatMatch(std::string_view wildmat, std::string_view text);
// Whether a wildmat argument is well-formed (no empty pattern, no "[", "\\").
bool WildmatValid(std::string_view wildmat);

// "yymmdd" or "yyyymmdd", "hhmmss", and whether "GMT" followed: the moment
// as seconds since 1970. Two-digit years follow RFC 3977 7.3.2 (this
// century up to the current year, the previous one above it). False for an
// impossible date or time (month 13, 31 April, hour 25, ...).
bool ParseNewsDate(std::string_view date, std::string_view time, bool gmt, time_t* out);

// Answers 230 and streams the Message-IDs of the articles stored in `groups`
// (already matched and allowed for this connection) since `since`.
void NewnewsStart(int slot, SOCKET s, std::vector<std::string> groups, time_t since);
// Continues a NEWNEWS reply of the slot (mode MODE_NEWNEWS).
void NewnewsNext(int slot, SOCKET s);
// Drops what a NEWNEWS reply of the slot holds (the connection ends).
void NewnewsRelease(int slot);
