// Until the article store lands: an empty base.
#include "store/base.h"

long base_nrmin = 0, base_nrmax = 0;
FILE* base_fp = nullptr;
std::string base_fname;
long base_length = 0;
std::string fBuf;

int BaseInit() { return 0; }
void BaseShutdown() {}
int BaseNewArticle(const std::string&, long, long) { return -1; }
int BaseGetNumbers() { return 1; }
// The file at `src` is removed, with std::remove's result ignored, and 1 is returned; the group
// and id are unused.
int XmanAddArticle(const std::string&, const std::string& src, const std::string&) {
  std::remove(src.c_str());
  return 1;
}
// Posting ends as adding does, so the posted file is removed too.
int XmanPostArticle(const std::string& g, const std::string& src, const std::string& id) {
  return XmanAddArticle(g, src, id);
}
// This fetch and both lookups below answer -1.
int DataGetArticle(int, const std::string&, long, const std::string&) { return -1; }
long GetArticleNumber(const std::string&, const std::string&) { return -1; }
int GetArticleId(const std::string&, long) { return -1; }
