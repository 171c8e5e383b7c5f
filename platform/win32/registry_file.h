// The in-memory tree of one registry store and its text file form.
//
// A store (the machine's or the user's) is a tree of keys; each key has
// subkeys, ordered by name without regard to case, and typed values in the
// order they were first set. Names keep the case they were created with and
// are matched by their case-folded form (simple Unicode upper-casing per
// UTF-16 unit, as the Windows registry compares).
//
// File form (UTF-8, one item per line, meant to be read and diffed by people):
//
//   ; velk registry 1
//   [Software\Classes\VELKUpload4.Upload]
//   @=sz:"Upload4 Class"
//   [Software\Classes\CLSID\{...}\InprocServer32]
//   @=sz:"/usr/lib/velk/libvelkupload.so"
//   "ThreadingModel"=sz:"Apartment"
//   "Count"=dword:0000002a
//   "Data"=hex:01,ff,20
//
// - "[path]" opens a key: its names joined with "\". Within a name "%" and
//   the characters below U+0020, U+007F and lone surrogates are written as
//   "%XXXX" (the UTF-16 unit in hex). "[]" is the store's root. Every key has
//   its line, so empty keys survive.
// - Value lines follow their key: "@" is the default (unnamed) value, any
//   other name stands in double quotes. Inside quotes "\\" and "\"" escape
//   themselves and "\uXXXX" stands for a UTF-16 unit (used for control
//   characters, U+007F and lone surrogates).
// - Value forms: sz:"text" and expand:"text" (REG_SZ / REG_EXPAND_SZ whose data
//   is the text and one terminating NUL), multi:"a","b" (REG_MULTI_SZ of
//   non-empty strings, each with its NUL, and the final NUL), dword:8 hex digits
//   (4 bytes), qword:16 hex digits (8 bytes, REG_QWORD), hex:bytes (REG_BINARY)
//   and hex(N):bytes for any type N with data that fits none of the text forms;
//   bytes are two hex digits each, separated by commas. Data is kept byte for
//   byte: whatever does not fit a text form is written as hex.
// - Lines that start with ";" and blank lines are ignored; lines end in LF
//   (a CR before it is ignored).
//
// The types are plain values with no locking; registry.cpp guards them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace velk::registry {

// The folded (case-insensitive comparison) form of a key or value name.
std::u16string FoldName(std::u16string_view name);

struct Value {
  std::u16string name;    // as first set; empty for the default value
  std::u16string folded;  // FoldName(name)
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct Node {
  std::u16string name;  // as created
  std::map<std::u16string, std::unique_ptr<Node>> children;  // by folded name
  std::vector<Value> values;

  Node* Child(std::u16string_view name) const;
  // The child of that name, made when missing (*created tells which).
  Node* MakeChild(std::u16string_view name, bool* created);
  Value* FindValue(std::u16string_view name);
  const Value* FindValue(std::u16string_view name) const;
  // Adds the value or replaces its type and data (its name keeps the first case).
  void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
  bool DeleteValue(std::u16string_view name);
};

// Reads a store's text. Lines that cannot be read are skipped (and reported
// through the result); what could be read is in *root.
bool ParseRegistryText(std::string_view text, Node* root);
// The text of a store; ParseRegistryText reads it back to the same tree.
std::string FormatRegistryText(const Node& root);

}  // namespace velk::registry
