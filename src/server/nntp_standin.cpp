// Until the command interpreter lands: lines are read and answered so that a
// newsreader gets a clear reply and QUIT works.
#include <strings.h>

#include "foundation/log.h"
#include "server/nntp.h"
#include "server/slots.h"
#include "upstream/session.h"

// Appends what arrived to the slot's line buffer and answers each complete line in order; a
// partial line waits in sLine for a later read.
void ReaderRead(int slot, SOCKET s) {
  Slot& k = slots[static_cast<size_t>(slot)];
  char buf[4096];
  int n = ws_recv(s, buf, sizeof buf);
  // A closed or failed receive leaves the buffer untouched.
  if (n <= 0) return;
  k.sTrafin += n;
  k.sLine.append(buf, static_cast<size_t>(n));
  size_t nl;
  // The loop stops once the slot leaves use 1, so any lines after that stay buffered.
  while (k.sUse == 1 && (nl = k.sLine.find('\n')) != std::string::npos) {
    std::string line = k.sLine.substr(0, nl);
    k.sLine.erase(0, nl + 1);
    // Accepts both CRLF and bare LF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (k.sMode == MODE_CLOSE || k.sMode == MODE_REFUSED) {
      cOut(slot, s, "400 Your connection is closed.\r\n");
    } else if (strncasecmp(line.c_str(), "quit", 4) == 0) {
      cOut(slot, s, "205 closing connection - goodbye!\r\n");
      // Later lines on this connection now get "400".
      k.sMode = MODE_CLOSE;
      k.sTimer = 5;
    } else if (k.sMode == MODE_AUTH) {
      cOut(slot, s, "480 Authentication required\r\n");
    } else {
      cOut(slot, s, "500 command not recognized\r\n");
    }
  }
}

// No transfer runs here, so a write event simply returns the slot to command mode.
void DeliveryNext(int slot, SOCKET) { slots[static_cast<size_t>(slot)].sMode = MODE_COMMAND; }

void PostCounter(int delta) {
  post_in_progress += delta;
  // Clamped at zero so that a surplus -1 cannot leave the count negative.
  if (post_in_progress < 0) {
    eprint("post_in_progress got negative (%d)- internal bug.\r\n", post_in_progress);
    post_in_progress = 0;
  }
}

void PostRelease(int slot) {
  Slot& k = slots[static_cast<size_t>(slot)];
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.sBuffer.clear();
}
