// Long replies of the reader service produced from the group's lists while
// the reader takes them: overview ranges (XOVER/OVER), article lists
// (LISTGROUP) and header values (XHDR/HDR). Each start function sends the
// status line and as much of the reply as the contract of reader_internal.h
// allows; the rest follows from DeliveryNext. Nothing outside src/server
// includes this.
#pragma once

#include <string>

#include "platform/wsock.h"

namespace reader {

// XOVER (`over` false) and OVER of first..last of the group: "224" and the
// lines; for OVER a range without articles is "423".
void StartOverviewStream(int slot, SOCKET s, const std::string& group, long first, long last, bool over);
// LISTGROUP: `status` and the numbers of first..last that exist.
void StartNumberStream(int slot, SOCKET s, const std::string& group, long first, long last,
                       const std::string& status);
// XHDR (`hdr` false) and HDR of `field` (lower case) for first..last.
void StartHeaderStream(int slot, SOCKET s, const std::string& group, const std::string& field, long first,
                       long last, bool hdr);
// XHDR/HDR of one article named by its Message-ID.
void HeaderById(int slot, const std::string& field, const std::string& msgid, bool hdr);
// The next turn of the slot's stream: 0 it goes on (a write event or a
// resume follows), 1 it ended with its terminating line, 2 it was given up
// (send failure; no terminator).
int ContinueStream(int slot, SOCKET s);
// Closes the files of streams whose connection has gone (the one-second tick).
void ReleaseClosedStreams();

}  // namespace reader
