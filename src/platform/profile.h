// INI files with private-profile semantics.
//
// Reading: sections and keys match without regard to case; the value is the
// text after the first "=", blanks around it removed; LF and CR LF lines are
// both read. A missing file, section or key gives the caller's default.
// Writing: the value is replaced in place, or the key is added at the end of
// its section, or a new section is added at the end of the file; every other
// line stays byte for byte. New lines end in CR LF; a last line without LF
// (none at all, or a bare CR) gets CR LF before a line is added behind it.
// A write that could not be read back as asked is refused (false, nothing
// written): a section, key or value holding CR or LF, a section name with
// "]" or a key with "=", a key beginning with "[", names with blanks at
// either end. Blanks at the ends of a value are kept in the file but not
// read, as always. The file is replaced
// through a temporary file and a rename; a file holding a password key is
// created with mode 0600. Parsed files are cached and re-read when they change
// on disk.
//
// The current profile file (`gpp_name`) is the one Gppl/GppS/Wppl/WppS act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern std::string gpp_name;

// Explicit-file forms. Get returns nullopt for a missing file, section or key.
std::optional<std::string> ProfileGet(const std::string& file, std::string_view section,
                                      std::string_view key);
// false when the file could not be written.
bool ProfileSet(const std::string& file, std::string_view section, std::string_view key,
                std::string_view value);
// Sets several keys with one rewrite of the file (same rules as ProfileSet).
struct ProfileEntry {
  std::string section, key, value;
};
bool ProfileSetMany(const std::string& file, const std::vector<ProfileEntry>& entries);
// A file parsed once, for readers that take many keys of one small file
// without touching the cache.
struct ProfileSnapshot {
  bool exists = false;
  std::unordered_map<std::string, std::string> values;  // "section\x01key", lower case
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The profile defaults: a missing or empty value gives def.
  long Long(std::string_view section, std::string_view key, long def) const;
  double Double(std::string_view section, std::string_view key, double def) const;
  std::string Str(std::string_view section, std::string_view key, std::string_view def) const;
};
ProfileSnapshot ProfileRead(const std::string& file);
// Key names of a section, in file order.
std::vector<std::string> ProfileKeys(const std::string& file, std::string_view section);
// Forgets cached files (after a file was replaced by other means).
void ProfileFlushCache();

// Numbers read like counter files: blanks skipped, optional sign, digits up to
// the first other character; no digits give 0.
long ParseLong(std::string_view text);

// The current-file functions the rest of the system uses.
long Gppl(std::string_view section, std::string_view key, long def);
// true and the value in `result` when the key holds a non-empty value;
// otherwise `result` becomes `def` and the answer is false.
bool GppS(std::string_view section, std::string_view key, std::string_view def, std::string& result);
double GppF(std::string_view section, std::string_view key, double def);
// 0 or -1 (the failure is reported through the log hook by the settings layer).
int ProfileWriteLong(std::string_view section, std::string_view key, long value);
int ProfileWriteString(std::string_view section, std::string_view key, std::string_view value);

// True for key names whose values must never be shown or stored openly readable.
bool IsSecretKey(std::string_view key);
