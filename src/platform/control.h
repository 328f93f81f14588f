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

// The client side, for the operator's command-line client (it blocks; never
// call it from the loop). Connects to `path`, sends `line` and reads until the
// server closes. 0 done; kControlPathTooLong; kControlNoServer (socket or
// connect failed) and kControlSendFailed with errno kept for the message.
enum : int { kControlPathTooLong = 1, kControlNoServer = 2, kControlSendFailed = 3 };
int ControlCall(const std::string& path, const std::string& line, std::string* received);
// Undoes ControlFrame: the text up to the line holding only "." (a leading
// ".." stands for "."), lines ending in "\n". false when that line never came.
bool ControlUnframe(const std::string& received, std::string* text);
