// The article base: articles stored one file each in their group's directory
// or as records in large data files, and the message-ID records that find
// them again.
#pragma once

#include <cstdio>
#include <string>

int BaseInit();
void BaseShutdown();
int BaseNewArticle(const std::string& srcname, long grpnr, long artnr);
// 0 when data files exist (base_nrmin..base_nrmax set), else 1.
int BaseGetNumbers();
extern long base_nrmin, base_nrmax;

// 0 stored (or a duplicate ignored), 1 unknown group, other values failure.
// The file `srcname` is moved into the base or deleted.
int XmanAddArticle(const std::string& group, const std::string& srcname, const std::string& msgid);
int XmanPostArticle(const std::string& group, const std::string& srcname, const std::string& msgid);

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
