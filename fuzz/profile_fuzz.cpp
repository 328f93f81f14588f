// INI files of any shape: reading never fails, and every write reads back
// as written while every other key keeps its value. The input is the file;
// the writes are a changed existing key, a new key in an existing section
// and a new section.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

void WriteAndCheck(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  ProfileSnapshot before = ProfileRead(file);
  if (!ProfileSet(file, section, key, value)) brisel_fuzz::Broken("write failed", section + "." + key);
  ProfileSnapshot after = ProfileRead(file);
  auto got = after.Get(section, key);
  if (!got || *got != value) brisel_fuzz::Broken("write not read back", section + "." + key);
  // Through the cached reader too.
  if (ProfileGet(file, section, key) != value) brisel_fuzz::Broken("cached read differs", section + "." + key);
  std::string written = Lower(section) + '\x01' + Lower(key);
  for (const auto& [name, v] : before.values) {
    if (name == written) continue;
    auto it = after.values.find(name);
    if (it == after.values.end() || it->second != v) brisel_fuzz::Broken("other key changed", name);
  }
  for (const auto& [name, v] : after.values)
    if (name != written && !before.values.count(name)) brisel_fuzz::Broken("key appeared", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brisel_fuzz::StartDir();
  brisel_fuzz::Tidy();
  if (size > 64 * 1024) return 0;
  std::string file = brisel_fuzz::InputFile("fuzz.ini", data, size);
  ProfileFlushCache();
  ProfileSnapshot snap = ProfileRead(file);
  // An existing key (the first one the file names) gets a new value.
  std::string section = "server", key = "portNntp";
  for (const auto& [name, v] : snap.values) {
    size_t sep = name.find('\x01');
    std::string s = name.substr(0, sep), k = name.substr(sep + 1);
    // Names the writer cannot spell back are not a fair question.
    if (s.find_first_of("]\r\n") != std::string::npos || k.find_first_of("=\r\n") != std::string::npos) continue;
    if (Trim(s) != s || Trim(k) != k || (!k.empty() && k[0] == '[')) continue;
    section = s;
    key = k;
    break;
  }
  WriteAndCheck(file, section, key, "changed value");
  WriteAndCheck(file, section, "fuzz_new_key", "1");
  WriteAndCheck(file, "fuzz new section", "k", "v w");
  for (const std::string& s : {section, std::string("fuzz new section")}) ProfileKeys(file, s);
  RemoveFile(file);
  return 0;
}
