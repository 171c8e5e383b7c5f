// Helpers of the batch tool's tests: folder trees of generated JPEG files and
// listeners that record what the scan and the encode workers hand over.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batchtool/encode_pool.h"
#include "batchtool/folder_scanner.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace pixtrimtest {

// A JPEG of a generated picture at path (folders made as needed), written by
// libjpeg with its standard tables at the quality; its size.
inline std::uintmax_t WriteJpeg(const std::string& path, int quality, int width = 96, int height = 64) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!jpegtest::EncodeJpeg(jpegtest::MakePicture(width, height), quality, path)) return 0;
  return std::filesystem::file_size(path);
}

// Every regular file below a folder (relative paths, sorted) with its bytes.
inline std::map<std::string, jpegtest::Bytes> Snapshot(const std::string& folder) {
  std::map<std::string, jpegtest::Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = jpegtest::ReadFile(entry.path().string());
    }
  }
  return files;
}

// Every path below a folder (files, folders and links), sorted.
inline std::vector<std::string> EntriesBelow(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    entries.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class RecordingSink : public ScanSink {
 public:
  void OnFolder(const std::string& folder) override { folders.push_back(folder); }
  void OnRecord(std::shared_ptr<JpegFileRecord> record) override {
    record->index = static_cast<int>(records.size());
    records.push_back(std::move(record));
  }
  void OnCount(int count) override { counts.push_back(count); }

  std::vector<std::string> folders;
  std::vector<std::shared_ptr<JpegFileRecord>> records;
  std::vector<int> counts;
};

// Scans a folder and answers the records found.
inline std::vector<std::shared_ptr<JpegFileRecord>> Scan(const std::string& folder, bool recursive) {
  RecordingSink sink;
  std::atomic<bool> stop{false};
  FolderScanner(folder, recursive, &sink).Run(stop);
  return sink.records;
}

class RecordingListener : public EncodeListener {
 public:
  void OnAnswered(int index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_[index];
  }
  void OnWorkersEnded(int encoders, HRESULT creationError) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++endings_;
    encoders_ = encoders;
    creationError_ = creationError;
    ended_.notify_all();
  }

  void WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return endings_ > 0; });
  }
  std::map<int, int> answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  int endings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return endings_;
  }
  int encoders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return encoders_;
  }
  HRESULT creationError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return creationError_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<int, int> answers_;
  int endings_ = 0;
  int encoders_ = -1;
  HRESULT creationError_ = 0;
};

// A gate that holds the callers of Pass until it is opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until n callers have reached the gate.
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A re-encoder whose conversion does not return until its gate opens (a
// worker that never returns while the gate is shut); then it copies the
// source to the destination and answers 0.
class GatedEncoder final : public ICCrispix {
 public:
  explicit GatedEncoder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // The factory an EncodeJob takes.
  static std::function<HRESULT(velk::ComPtr<ICCrispix>*)> Factory(std::shared_ptr<Gate> gate) {
    return [gate](velk::ComPtr<ICCrispix>* out) {
      out->Attach(new GatedEncoder(gate));
      return S_OK;
    };
  }

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT ConvertJpegForWeb(BSTR, BSTR, LONG, BOOL, LONG*) override { return E_NOTIMPL; }
  HRESULT ApproximateQuality(BSTR, VARIANT*, VARIANT*, LONG*) override { return E_NOTIMPL; }
  HRESULT ConvertJpegForWeb2(BSTR source, BSTR destination, LONG, LONG, BOOL, LONG* result) override {
    gate_->Pass();
    std::error_code ec;
    std::filesystem::copy_file(velk::Bstr::Copy(source).ToUtf8(), velk::Bstr::Copy(destination).ToUtf8(),
                               std::filesystem::copy_options::overwrite_existing, ec);
    *result = ec ? 1 : 0;
    return S_OK;
  }

 private:
  ~GatedEncoder() = default;
  std::shared_ptr<Gate> gate_;
  std::atomic<ULONG> references_{1};
};

}  // namespace pixtrimtest
