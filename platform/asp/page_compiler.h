// The page compiler: turns an .asp file (with its includes) into one script
// for the engine, plus the table that maps each script line back to the file
// and line it came from, so that error pages name the page author's source.
//
// Literal text between script blocks is not re-encoded: it is kept as raw byte
// blocks that the script writes by index, so a page's bytes reach the browser
// exactly as they stand in the file.
//
// CompilePage is a pure function of its inputs (the loader is called on the
// calling thread only); a CompiledPage is immutable once built and may be
// shared by several page threads. Its one mutable part is the engine's
// compiled form of the script, filled once by the first run, under a lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk::asp {

// Names of the script functions the compiled code calls.
inline constexpr const char* kWriteLiteralFunction = "__velk_lit";
inline constexpr const char* kWriteFunction = "__velk_write";

// Includes nest at most this deep (a cycle ends here too).
inline constexpr int kMaxIncludeDepth = 16;

struct SourcePosition {
  int file = 0;  // index into CompiledPage::files
  int line = 1;  // 1-based
};

// The script engine's bytecode of one script, kept so that later runs load it
// instead of parsing the source again. Empty until the first successful
// compile; once filled it never changes.
struct ScriptBytecode {
  std::mutex mutex;
  std::string bytes;
};

struct CompiledPage {
  std::string script;
  std::vector<std::string> literals;    // raw text blocks, written by index
  std::vector<std::string> files;       // site paths ("/dir/page.asp"), the page first
  std::vector<SourcePosition> lines;    // lines[i]: origin of script line i + 1
  std::string language = "JScript";     // as the directive names it
  int codePage = 0;                     // from the directive; 0 when not given
  std::shared_ptr<ScriptBytecode> bytecode = std::make_shared<ScriptBytecode>();

  // The origin of a 1-based script line (the last known line past the end).
  SourcePosition Map(int scriptLine) const;
};

struct CompileError {
  std::string file;  // site path
  int line = 0;
  std::string message;
};

// Reads a file by its site path; false when it does not exist or cannot be read.
using PageLoader = std::function<bool(const std::string& sitePath, std::string& content)>;

// Normalises a site path: "/" separators, "." and ".." resolved. False when
// ".." would climb above the site root or the path holds a NUL or a backslash.
bool NormalizeSitePath(const std::string& path, std::string& out);

// Compiles the page at sitePath. On failure fills error and returns false.
bool CompilePage(const std::string& sitePath, const PageLoader& load, CompiledPage& page, CompileError& error);

}  // namespace velk::asp
