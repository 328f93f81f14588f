// What the two halves of the download queue share: the queue itself
// (queue.cpp) and its job files (queue_files.cpp).
#pragma once

#include <string>

#include "upstream/queue.h"

// Host marks of an item; a host number beyond the item's flags reads as
// unmarked, and marking grows them to the host table.
bool QueueMarked(const QueuedArticle& g, int h);
void QueueMark(QueuedArticle& g, int h);
// Hosts 1..HostLimit() take part in downloads.
int HostLimit();
bool UsableForBodies(int h);
bool IsLocalServerName(const std::string& name);
bool IsLocalAddress(const std::string& text);
// The message-ID record's flags, 0 unknown, -1 index defective.
long MsgFlags(const std::string& msgid);
// Flags that say the article can be read from the base.
bool StoredFlags(long flags);
// Queues an item not queued yet (0 front, 1 end) and counts it; false when
// the Message-ID is queued already.
bool QueueAdd(QueuedArticle item, int where, double lines);
// Appends an item to the missing list unless it is listed there already;
// counts it as failed. 0, or 1 when the file cannot be written.
// Lists an article given up in "DownMiss.txt" (once). With `batch`, the entry
// is added to it instead, and the caller appends the batch with
// QueueGiveUpFlush: a clean-up of a long queue writes the file once.
int QueueGiveUp(const QueuedArticle& g, std::string* batch = nullptr);
int QueueGiveUpFlush(std::string& batch);
// The marked list "DownFile.txt": its entry for an article stored or given
// up is marked done in place (once the last is done, the list is removed);
// RelocateMarked finds the entries again after the list was rewritten.
void MarkedListDone(const std::string& msgid);
// The same for the missing list "DownMiss.txt", for an article stored (or
// given up for good): one given up for now stays listed.
void MissingListDone(const std::string& msgid);
void RelocateMarked();
