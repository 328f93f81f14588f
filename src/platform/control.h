// The local control channel: a Unix-domain stream socket (mode 0600) on which
// an operator's client sends one text command a line. Each command gets one
// reply: text lines, then a line holding only "." (lines of the text that
// begin with "." get a second one, as in NNTP). Commands of one connection are
// answered in order; the next is handed on only after the previous reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Called with the connection id and the command line (without its line end).
// The handler answers, now or later, with ControlReply.
using ControlHandler = std::function<void(uint64_t conn, const std::string& line)>;

// Creates the socket at `path` (replacing a stale one) and watches it from the
// loop. false when it cannot be created.
bool ControlOpen(const std::string& path, ControlHandler handler);
void ControlClose();
void ControlReply(uint64_t conn, const std::string& text);
// The whole reply framing, for clients and tests.
std::string ControlFrame(const std::string& text);
