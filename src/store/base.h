// The article base: articles stored one file each in their group's directory
// or as records in large data files, and the message-ID records that find
// them again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/article.h"

// Flags of a message-ID record (the first of its four 32-bit little-endian
// fields; then where, number and servers).
constexpr uint32_t kMsgHeader = 0x001;      // the header is in a group's header store
constexpr uint32_t kMsgGroupFile = 0x002;   // stored as a group file
constexpr uint32_t kMsgCancelled = 0x004;
constexpr uint32_t kMsgExpired = 0x008;
constexpr uint32_t kMsgSuperseded = 0x010;
constexpr uint32_t kMsgKeep = 0x040;
constexpr uint32_t kMsgDataFile = 0x080;    // stored in a data file
constexpr uint32_t kMsgHeaderOnly = 0x100;  // known, never to be fetched
constexpr uint32_t kMsgCrossPost = 0x200;
constexpr int kRecFlags = 0, kRecWhere = 4, kRecNumber = 8, kRecServers = 12;
constexpr int kRecordSize = 16;

// Set when the base cannot be trusted (or by the operator): downloads stop
// until a repair or a restart clears it.
extern int stop_sucking;

// What the store tells the layers above it. The daemon fills these in at
// start-up (LinkSubsystems); a link left empty is skipped, so the store works
// alone in tools and tests.
struct StoreLinks {
  // A new article is in the base: the header browser marks it as local.
  void (*new_article)(const std::string& group, const std::string& msgid, long number) = nullptr;
  // An article to hand to the feeds.
  int (*feed)(const std::string& group, const std::string& what, const std::string& msgid) = nullptr;
  // Group n is being deleted: the header browser forgets its lists.
  void (*forget_group)(int n) = nullptr;
  // The host number and server code bit of a server name.
  int (*server_code)(const std::string& name, int* h, long* code) = nullptr;
  // A server is there that article bodies can be fetched from (unset: none).
  bool (*can_fetch)() = nullptr;
};
void SetStoreLinks(const StoreLinks& links);
extern StoreLinks store_links;

// State of the data store.
extern long data_insert, data_actlen, data_maxlen;
extern FILE* data_fp;
// One line of at most `max` bytes with its line end, read without looking
// at what it holds; false at the end of the file or for a longer line.
bool ReadLineMax(FILE* f, std::string* line, size_t max);

// Results of the last store, and the overview line of the article stored.
extern long base_filenumber, base_fileoffset;
extern std::string base_xover;
// Server and group of a single overview line handed to FileNewHeaders mode 2.
extern std::string xm_server, xm_group;
// Set by callers that must not feed the article they post.
extern int flag_nofeed;
// Raised by callers whose article also goes to the numbered feeds.
extern int feed_flag;

// The filler byte at offset i of a data file.
char DataFiller(long long i);
// The size of a new data file for a base_maxlen setting.
long long DataFileSize(long maxlen_mb);
std::string DataFileName(long n);

int BaseInit();
void BaseShutdown();
int BaseNewArticle(const std::string& srcname, long grpnr, long artnr);
// The same, recorded under `msgid` (the key every lookup uses) instead of
// the Message-ID read from the file.
int BaseNewArticle(const std::string& srcname, long grpnr, long artnr, const std::string& msgid);
// 0 when data files exist (base_nrmin..base_nrmax set), else 1.
int BaseGetNumbers();
extern long base_nrmin, base_nrmax;

// 0 stored (or a duplicate ignored), 1 unknown group, other values failure.
// The file `srcname` is moved into the base or deleted. As with
// StorePosting, the article and its lines go first and the message-ID
// record last; the group record is written later (GroupDataLater).
int XmanAddArticle(const std::string& group, const std::string& srcname, const std::string& msgid);
int XmanPostArticle(const std::string& group, const std::string& srcname, const std::string& msgid);
// Files a complete article held in memory under a Message-ID not stored
// yet, in every group of `groups` (group numbers; the first holds the
// article, the others list it with their own numbers): an "Xref:" header
// naming every group and number goes into the article and its overview
// lines. Lines go to each group's files first, the message-ID record last,
// so that a crash in between leaves nothing a reader can see
// (BaseRecover takes the lines back); a failure takes back what was
// written. Group records are written later (GroupDataLater). `feedname` is
// what feeding is told. 0 stored, kPostDuplicate, other values failure.
constexpr int kPostDuplicate = -30;
// Called between the steps of StorePosting and XmanAddArticle (tests stop
// the process there to see what a crash leaves); null in the program.
extern void (*post_step_hook)(int step);
int StorePosting(const std::vector<int>& groups, const std::string& text, const std::string& msgid,
                 const std::string& feedname);
// After an irregular end: takes back what a post left unrecorded (index and
// overview lines, header lines, article files past the last article) and
// raises the group counters to what the indexes hold. Run by BaseInit when
// the clean-shutdown marker is missing. Returns the number of groups fixed.
int BaseRecover();

// 0 and base_fp (a tracked stream positioned at the article), base_fname and
// base_length set; the caller reads base_length bytes and closes base_fp with
// cclose. Only mode 2 (by Message-ID) exists.
int DataGetArticle(int mode, const std::string& msgid, long number, const std::string& group);
extern FILE* base_fp;
extern std::string base_fname;
extern long base_length;

// The article number of a Message-ID in the group's "!index.txt": the number,
// -2 none, -1 no index or a bad group name.
long GetArticleNumber(const std::string& group, const std::string& msgid);
// 0 and the Message-ID of article `number` in fBuf; -2 none; -1 as above.
int GetArticleId(const std::string& group, long number);
extern std::string fBuf;
// The file of article `number` stored as a group file: "%08ld.ntx" in the
// group's directory.
std::string ArticlePath(const std::string& group, long number);
// A message-ID record of the four fields, little-endian.
void MsgRecord(uint8_t out[kRecordSize], uint32_t flags, int32_t where, int32_t number, int32_t servers);
