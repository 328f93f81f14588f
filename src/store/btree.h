// Disk B-tree indexes: text keys to short fixed-size records ("info"). Keys
// are ordered without regard to ASCII case, and keys that differ only in case
// by their bytes; a key matches only itself (Message-IDs are compared as they
// are, RFC 5536 3.1.3). Entries are added or changed in place,
// never deleted.
//
// File format (all integers 32-bit little-endian, 1024-byte blocks, a
// block's position is its byte offset):
//   header block at 0: root position, block length (1024), info length
//     (0 means 4), zero up to 1024.
//   index block: used length (this field, the entries and the final pointer;
//     0 only in an empty root), entries in ascending key order, the final
//     pointer (child with keys above every key here, 0 if none), unused bytes.
//   entry: left pointer, info, key and its NUL.
// New blocks are appended; a node that outgrows 1024 bytes splits at the
// entry that starts at or before byte 512.
//
// Twelve slots are open at once; every operation acts on slot `tree_nr`,
// which callers set and put back to 1 (the message-ID index). The search path
// (`tree_stkptr`, `tree_filepos`, `tree_blkpos`) and the found record
// (`tree_info`) are shared by all slots and valid until the next operation.
//
// Contract on outside input: a key longer than the slot's limit (253 minus
// the info length) is never stored: adding or updating it gives
// kTreeKeyTooLong and a log line, finding it gives 0. A pointer that is not a
// block inside the file makes the tree defective (-1), and so does an entry
// that runs past its block's used length or holds a key longer than the
// limit. Before an insertion writes anything it checks every block on its
// path whole (entries, and pointers all 0 in the leaf, all blocks of the
// file above it) and answers -1 without a change when one is not. A file
// never grows past what 32-bit positions address: the insertion is refused
// (3) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr int kTreeSlots = 12;
constexpr int kTreeBlock = 1024;
constexpr int kTreeMaxEntry = kTreeBlock / 4 + 2;  // 258 bytes
constexpr int kTreeMaxDepth = 90;
constexpr int kTreeKeyTooLong = -2;
// The largest file a tree may have: every block position fits a signed
// 32-bit field.
constexpr int64_t kTreeMaxFile = 0x7FFFFC00;

extern int tree_nr;
extern int tree_stkptr;
extern int32_t tree_filepos[100];
extern int32_t tree_blkpos[100];
extern uint8_t tree_info[512];
extern char tree_newname[1024];
extern int tree1_flag;
extern int tree5_flag;
// Told of every write into a tree file (slot, byte position): an index
// rebuild that lets the loop run learns which blocks changed meanwhile.
// Null unless a rebuild runs.
extern void (*tree_write_hook)(int slot, int64_t pos);

// Collation: every byte through the table, compared as signed 8-bit values;
// the shorter key is smaller when one ends first.
void stricmp_init();
int stricmp1(std::string_view a, std::string_view b);
// The order of the keys in a tree: stricmp1, then the bytes (unsigned) when
// that finds them equal. 0 only for the same key.
int TreeKeyCompare(std::string_view a, std::string_view b);
void TreeInit();

int TreeNew2(const std::string& name, int infolen);
int TreeNew(const std::string& name);
int TreeOpen(const std::string& name);
int TreeClose();
// > 0 found (the first four info bytes, 0x7FFFFFFF when they are 0; the
// whole info in tree_info); 0 not found; -1 defective tree.
long TreeFind(std::string_view key);
// 0 added, 1 exists, 2 search failed, 3 write failed or file full, -1 a
// defective block on the path (nothing written), kTreeKeyTooLong. The info stored is tree_info with its first four
// bytes set to `info` (0x7FFFFFFF for 0).
int TreeAdd(std::string_view key, long info);
int TreeUpdate(std::string_view key, long info);
int TreeUpdatePos(std::string_view key, long info, int offset);

// Opens (or creates) the message-ID index in slot 1 and the cancel index in
// slot 5; mode 0 first builds the collation table.
int TreeStart(int mode);
void TreeStop();

// Safe readers of the record found last. Flags are the first field; the
// value that stands for 0 (0x7FFFFFFF) reads as no flags, so a test like
// `TreeFlags() & 0x100` never mistakes an empty word for a set bit.
uint32_t TreeFlags();
// The little-endian 32-bit field at byte `offset` of the info (0 outside).
int32_t TreeInfoField(int offset);
std::span<const uint8_t> TreeInfoBytes();
// Fills tree_info from `info` (rest zero) and adds the key.
int TreeAddRecord(std::string_view key, std::span<const uint8_t> info);
// The info length and longest key of the current slot (0 when closed).
int TreeInfoLen();
int TreeMaxKey();

// Diagnostics for tests and tools: walks the whole tree of the current slot
// and checks block sizes, key order within and across blocks and pointers.
// Returns an empty string when the tree is sound, else the first fault.
std::string TreeCheck(long* keys = nullptr, int* depth = nullptr);
long long TreeFileSize();
