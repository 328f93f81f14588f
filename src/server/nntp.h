// The reader side of NNTP: the command interpreter, article and overview
// delivery, and posting intake, as the slot layer calls them.
//
// Commands are read from a per-connection line buffer, so several commands in
// one read and one command over many reads are answered in order; while an
// article or overview transfer runs, later commands wait for it to finish.
// Replies follow RFC 3977 (with RFC 4643 for AUTHINFO) where the older
// answers would break a standard newsreader.
#pragma once

#include <cstddef>
#include <string>

#include "platform/wsock.h"

// A read event on a reader slot (modes 1, 2, 4; 3 while a post comes in).
void ReaderRead(int slot, SOCKET s);
// A write event or a resume tick for a slot that is sending (11, 12, 30, 31).
void DeliveryNext(int slot, SOCKET s);
// Posting bookkeeping: the number of posts being received, +1 / -1 on it.
extern int post_in_progress;
// A post larger than this is refused ("article too large").
extern size_t post_max_bytes;
void PostCounter(int delta);
// Removes posting files a killed run left in the temporary directory.
void PostStartupClean();
// Ends the posts still being received (at exit): their files are removed.
void PostShutdown();
// Releases what a post being received holds (its file and buffers).
void PostRelease(int slot);

// artmode: low byte 0 article, 1 head, 2 body; +256 no status line and no
// refusal text; +512 always in one piece.
int SendArticleById(SOCKET s, int slot, const std::string& group, const std::string& msgid, int artmode);
int SendArticleByNumber(SOCKET s, int slot, const std::string& group, long number, int artmode);
// Sends the article in group file `number`, or with number 0 the data-store
// record DataGetArticle found: 0 sent, 1 not available, 101 no such file,
// 2 read error, 3 send error, 4 paced sending started.
int SendStoredArticle(SOCKET s, int slot, const std::string& group, long number, int artmode);
int Xover(SOCKET s, int slot, const std::string& group, long first, long last);
int NonBlockXover(SOCKET s, int slot);
int SendGroupList(SOCKET s, int slot);
extern long sgrp_date, sgrp_time;
void PrintArticleSubject(int slot, const std::string& text, const std::string& group, long number, long size);
// Completes and stores a received article: 0 stored, 1 not stored, -1
// refused or failed, -2 mailbox not usable, -3 the Message-ID is already here.
int NewArticle(const std::string& file, int ihave);
// The same, with the reason for a refusal or failure in *reason ("Internal
// error" when the base failed).
int NewArticle(const std::string& file, int ihave, std::string* reason);
// The same for an article held in memory; `file` is the name feeding is told.
int NewArticleText(const std::string& text, int ihave, const std::string& file, std::string* reason);
// The maximum line length of a command.
constexpr size_t kMaxCommandLine = 1000;
