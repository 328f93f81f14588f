// The reader side of NNTP: the command interpreter, article and overview
// delivery, and posting intake, as the slot layer calls them.
#pragma once

#include "platform/wsock.h"

// A read event on a reader slot (modes 2 and 4, and 3 while a post comes in).
void ReaderRead(int slot, SOCKET s);
// A write event or a resume tick for a slot that is sending (11, 12, 30, 31).
void DeliveryNext(int slot, SOCKET s);
// Posting bookkeeping: +1 / -1 on the number of posts being received.
void PostCounter(int delta);
// Releases what a post being received holds (its file and buffers).
void PostRelease(int slot);
