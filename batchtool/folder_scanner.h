// FolderScanner: the scan thread's walk. It lists the JPEG files of a folder
// (and, when asked, of its sub-folders, depth first), estimates each file's
// qualities with the built-in estimator and hands over one JpegFileRecord per
// file whose estimate succeeds.
//
// What the walk reads:
//  - Entries of a folder in name order, as the platform's file search lists them.
//  - Files whose extension is ".jpg" or ".jpeg" in any case, that are regular
//    files (a pipe or device with such a name is never opened).
//  - Sub-folders only with the recursion flag, and never through a symbolic
//    link: a linked folder could lead out of the tree or back into it.
//  - A linked file only when its target lies inside the scanned tree.
//  - A folder that cannot be listed is skipped silently.
// An empty folder text finds nothing (it never stands for the root).
//
// One scanner per scan; Run is called on the scan thread. The sink's calls
// come from that thread; the stop flag may be set from any thread and is
// checked after every entry.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "batchtool/jpeg_file_record.h"

class ScanSink {
 public:
  virtual ~ScanSink() = default;
  // A folder the walk enters.
  virtual void OnFolder(const std::string& folder) = 0;
  // A JPEG file found; the record's index is still -1.
  virtual void OnRecord(std::shared_ptr<JpegFileRecord> record) = 0;
  // The number of files found so far, after each OnRecord.
  virtual void OnCount(int count) = 0;
};

// The folder text a scan starts from: surrounding blanks and trailing
// separators removed ("/" stays "/"). Relative names are made against it.
std::string NormaliseFolderText(const std::string& text);

// Whether a file name ends in ".jpg" or ".jpeg", ignoring case.
bool HasJpegExtension(const std::string& name);

class FolderScanner {
 public:
  FolderScanner(std::string folder, bool recursive, ScanSink* sink);

  // Walks the tree; the number of files handed over.
  int Run(const std::atomic<bool>& stop);

 private:
  // False when the walk must stop.
  bool Walk(const std::string& folder, const std::string& relative, const std::atomic<bool>& stop);
  void Consider(const std::string& path, const std::string& relative, bool isLink);

  std::string folder_;
  bool recursive_;
  ScanSink* sink_;
  std::filesystem::path resolvedRoot_;
  int count_ = 0;
};
