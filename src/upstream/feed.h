// Feeding: reader posts and chosen groups sent upstream over the session
// engine's feed action.
#pragma once

#include <string>

#include "platform/wsock.h"

extern int feed_defanz;
extern int feed_defstop, feed_defactive, feed_apactive, feed_stop, feed_active_run;

int Feed();
int FeedDefaultStart();
int FeedDefaultRunning();
// Offers a stored article to feeding: 0 queued or nothing to do.
int FeedArticle(const std::string& group, const std::string& what, const std::string& msgid);
// The engine hands the feed its events (login done, replies, loss) and every
// reply line in the feed states (250..261, 504).
int FeedEvent(int slot, SOCKET s, int event);
void FeedReply(int slot, SOCKET s, const std::string& reply);
// A feed slot is released (connection failed): its running flag is cleared.
void FeedRelease(int slot);
