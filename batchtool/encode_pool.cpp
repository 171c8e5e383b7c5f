// The encode workers (see encode_pool.h).
#include "batchtool/encode_pool.h"

#include <algorithm>
#include <system_error>

#include "batchtool/folder_relation.h"
#include "jpeg/crispix_interface.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/win32/thread.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxWorkers = 16;

// The re-encoder, created as an out-of-process client would create it: by
// CLSID in any context, asked for IUnknown first.
HRESULT CreateCrispix(velk::ComPtr<ICCrispix>* encoder) {
  velk::ComPtr<IUnknown> unknown;
  HRESULT hr = CoCreateInstance(CLSID_CCrispix, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.ReceiveVoid());
  if (FAILED(hr)) return hr;
  if (!unknown) return E_FAIL;
  hr = unknown->QueryInterface(IID_ICCrispix, encoder->ReceiveVoid());
  if (SUCCEEDED(hr) && !*encoder) hr = E_NOINTERFACE;
  return hr;
}

}  // namespace

std::pair<int, int> QualitySetting::For(const JpegFileRecord& record) const {
  switch (option) {
    case kFixedQuality:
      return {quality, 0};
    case kLowerQuality:
      return {std::max(record.luminanceQuality - decrease, 0), std::max(record.chrominanceQuality - decrease, 0)};
    default:
      return {record.luminanceQuality, record.chrominanceQuality};
  }
}

EncodePool::EncodePool(EncodeJob job, EncodeListener* listener) : job_(std::move(job)), listener_(listener) {
  resolvedSource_ = ResolvedPath(job_.sourceFolder);
}

EncodePool::~EncodePool() {
  Cancel();
  Join();
}

int EncodePool::DefaultWorkerCount() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(processors), 1, kMaxWorkers);
}

std::string EncodePool::DestinationOf(const std::string& destinationFolder, const JpegFileRecord& record) {
  std::string folder = destinationFolder;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + record.relativeName;
}

void EncodePool::Start(std::vector<std::shared_ptr<JpegFileRecord>> records) {
  const int workers = std::clamp(job_.workers > 0 ? job_.workers : DefaultWorkerCount(), 1, kMaxWorkers);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.assign(records.begin(), records.end());
    running_ = workers;
  }
  threads_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

void EncodePool::Cancel() { cancel_.store(true); }

void EncodePool::Join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::shared_ptr<JpegFileRecord> EncodePool::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A record taken once the pool is cancelled is dropped unanswered.
  if (cancel_.load() || queue_.empty()) return nullptr;
  std::shared_ptr<JpegFileRecord> record = std::move(queue_.front());
  queue_.pop_front();
  return record;
}

void EncodePool::Work() {
  SetCurrentThreadPriority(THREAD_PRIORITY_BELOW_NORMAL);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  velk::ComPtr<ICCrispix> encoder;
  const HRESULT created = CreateCrispix(&encoder);
  if (SUCCEEDED(created)) {
    while (std::shared_ptr<JpegFileRecord> record = Next()) {
      if (!record->IsDone()) Encode(encoder.get(), *record);
      listener_->OnAnswered(record->index);
    }
  }
  encoder.Reset();
  CoUninitialize();
  WorkerEnded(SUCCEEDED(created), created);
}

void EncodePool::WorkerEnded(bool hadEncoder, HRESULT creationError) {
  int encoders = 0;
  HRESULT error = S_OK;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hadEncoder) {
      ++encoders_;
    } else {
      creationError_ = creationError;
    }
    if (--running_ > 0) return;
    encoders = encoders_;
    error = creationError_;
  }
  listener_->OnWorkersEnded(encoders, error);
}

void EncodePool::Encode(ICCrispix* encoder, JpegFileRecord& record) {
  const std::string destination = DestinationOf(job_.destinationFolder, record);
  // Never write into the tree the files came from, nor make folders in it:
  // links on the way (and a link in the destination's place) are followed to
  // where the write would really go. Checked again once the folder exists.
  const auto landsInSource = [&] {
    const fs::path target = ResolvedPath(destination);
    return resolvedSource_.empty() || target.empty() || PathIsWithin(target, resolvedSource_);
  };
  if (landsInSource()) return;
  std::error_code ec;
  // A folder that exists already is ready; anything else in its place makes
  // the conversion fail when it opens the destination.
  fs::create_directories(fs::path(destination).parent_path(), ec);
  if (ec && ec != std::errc::file_exists) return;
  if (landsInSource()) return;

  const velk::Bstr source = velk::Bstr::FromUtf8(record.fullPath);
  const velk::Bstr output = velk::Bstr::FromUtf8(destination);
  const auto [luminance, chrominance] = job_.quality.For(record);
  LONG result = -1;
  const HRESULT hr = encoder->ConvertJpegForWeb2(source.get(), output.get(), luminance, chrominance, VARIANT_TRUE,
                                                 &result);
  if (FAILED(hr) || result != 0) return;

  const std::uintmax_t size = fs::file_size(destination, ec);
  if (ec) return;
  record.MarkDone(size);
}
