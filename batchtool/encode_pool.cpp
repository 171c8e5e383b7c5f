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

std::atomic<int> g_liveWorkers{0};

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

struct EncodePool::Shared {
  Shared(EncodeJob j, EncodeListener* l) : job(std::move(j)), listener(l) {}

  std::shared_ptr<JpegFileRecord> Next();
  void Work(std::size_t worker);
  void Encode(ICCrispix* encoder, JpegFileRecord& record);
  void WorkerEnded(std::size_t worker, bool hadEncoder, HRESULT creationError);
  void Answer(int index);

  const EncodeJob job;
  std::filesystem::path resolvedSource;

  std::mutex mutex;
  std::condition_variable workerEnded;                 // with mutex
  std::deque<std::shared_ptr<JpegFileRecord>> queue;  // guarded by mutex
  std::vector<bool> ended;                             // guarded by mutex, per worker
  int running = 0;                                     // guarded by mutex
  int encoders = 0;                                    // guarded by mutex
  HRESULT creationError = S_OK;                        // guarded by mutex
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelledAt;  // owning thread only

  // Held while the listener is called, so that the owner can detach it.
  std::mutex listenerMutex;
  EncodeListener* listener;  // guarded by listenerMutex; null once detached
};

EncodePool::EncodePool(EncodeJob job, EncodeListener* listener)
    : shared_(std::make_shared<Shared>(std::move(job), listener)) {
  shared_->resolvedSource = ResolvedPath(shared_->job.sourceFolder);
}

EncodePool::~EncodePool() {
  Cancel();
  Join();
  DetachListener();
}

void EncodePool::DetachListener() {
  std::lock_guard<std::mutex> lock(shared_->listenerMutex);
  shared_->listener = nullptr;
}

int EncodePool::DefaultWorkerCount() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(processors), 1, kMaxWorkers);
}

int EncodePool::LiveWorkers() { return g_liveWorkers.load(); }

std::string EncodePool::DestinationOf(const std::string& destinationFolder, const JpegFileRecord& record) {
  std::string folder = destinationFolder;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + record.relativeName;
}

void EncodePool::Start(std::vector<std::shared_ptr<JpegFileRecord>> records) {
  const EncodeJob& job = shared_->job;
  const int workers = std::clamp(job.workers > 0 ? job.workers : DefaultWorkerCount(), 1, kMaxWorkers);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queue.assign(records.begin(), records.end());
    shared_->running = workers;
    shared_->ended.assign(static_cast<std::size_t>(workers), false);
  }
  threads_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    g_liveWorkers.fetch_add(1);
    threads_.emplace_back([shared = shared_, i] { shared->Work(static_cast<std::size_t>(i)); });
  }
}

void EncodePool::Cancel() {
  if (!shared_->cancel.exchange(true)) shared_->cancelledAt = std::chrono::steady_clock::now();
}

bool EncodePool::Join() {
  std::vector<bool> ended;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Ended: past its last use of the listener, with only its return left.
    const auto allEnded = [&] { return std::all_of(shared_->ended.begin(), shared_->ended.end(), [](bool e) { return e; }); };
    if (shared_->cancel.load()) {
      shared_->workerEnded.wait_until(lock, shared_->cancelledAt + shared_->job.stopWait, allEnded);
    } else {
      shared_->workerEnded.wait(lock, allEnded);
    }
    ended = shared_->ended;
  }
  bool all = true;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (i < ended.size() && ended[i]) {
      threads_[i].join();  // it has only its return left
    } else {
      threads_[i].detach();  // still busy: it finishes into the shared state
      all = false;
    }
  }
  return all;
}

std::shared_ptr<JpegFileRecord> EncodePool::Shared::Next() {
  std::lock_guard<std::mutex> lock(mutex);
  // A record taken once the pool is cancelled is dropped unanswered.
  if (cancel.load() || queue.empty()) return nullptr;
  std::shared_ptr<JpegFileRecord> record = std::move(queue.front());
  queue.pop_front();
  return record;
}

void EncodePool::Shared::Answer(int index) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  if (listener != nullptr) listener->OnAnswered(index);
}

void EncodePool::Shared::Work(std::size_t worker) {
  SetCurrentThreadPriority(THREAD_PRIORITY_BELOW_NORMAL);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  velk::ComPtr<ICCrispix> encoder;
  const HRESULT created = job.createEncoder ? job.createEncoder(&encoder) : CreateCrispix(&encoder);
  const bool haveEncoder = SUCCEEDED(created) && encoder;
  if (haveEncoder) {
    while (std::shared_ptr<JpegFileRecord> record = Next()) {
      if (!record->IsDone()) Encode(encoder.get(), *record);
      Answer(record->index);
    }
  }
  encoder.Reset();
  CoUninitialize();
  WorkerEnded(worker, haveEncoder, FAILED(created) ? created : E_FAIL);
}

void EncodePool::Shared::WorkerEnded(std::size_t worker, bool hadEncoder, HRESULT error) {
  int encoderCount = 0;
  HRESULT lastError = S_OK;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (hadEncoder) {
      ++encoders;
    } else {
      creationError = error;
    }
    last = --running == 0;
    encoderCount = encoders;
    lastError = creationError;
  }
  if (last) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (listener != nullptr) listener->OnWorkersEnded(encoderCount, lastError);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended[worker] = true;
    workerEnded.notify_all();
  }
  g_liveWorkers.fetch_sub(1);
}

void EncodePool::Shared::Encode(ICCrispix* encoder, JpegFileRecord& record) {
  const std::string destination = DestinationOf(job.destinationFolder, record);
  // Never write into the tree the files came from, nor make folders in it:
  // links on the way (and a link in the destination's place) are followed to
  // where the write would really go. Checked again once the folder exists.
  const auto landsInSource = [&] {
    const fs::path target = ResolvedPath(destination);
    return resolvedSource.empty() || target.empty() || PathIsWithin(target, resolvedSource);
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
  const auto [luminance, chrominance] = job.quality.For(record);
  LONG result = -1;
  const HRESULT hr = encoder->ConvertJpegForWeb2(source.get(), output.get(), luminance, chrominance, VARIANT_TRUE,
                                                 &result);
  if (FAILED(hr) || result != 0) return;

  const std::uintmax_t size = fs::file_size(destination, ec);
  if (ec) return;
  record.MarkDone(size);
}
