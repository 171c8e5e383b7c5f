// EncodePool: the encode dialog's workers. Each worker thread enters its own
// single-threaded apartment, creates its own re-encoder object through the COM
// runtime ("VELK.PixTrim.Encoder", by its CLSID) and takes records from one
// shared queue until the queue is empty or the pool is cancelled; every
// record it takes is answered once through the listener, also one that was
// done by an earlier run (it is only counted then).
//
// Safety of the originals: a destination that resolves into the scanned
// source tree (the same folder by another path, a link into it, or a relative
// name that leads back into it) is never written; the file counts as not done.
// The re-encoder itself writes beside the destination and renames at the end,
// so a stopped or failed conversion leaves no half-written file.
//
// Threads: Start, Cancel and Join are called from one owning thread. Listener
// calls come from the workers. Cancel lets each worker finish the file in
// hand and drops the records not yet taken. Join (and the destructor, which
// cancels first) waits for the workers at most the job's stop wait, counted
// from the first Cancel (60 s): a worker still busy after that is left to
// finish on its own. Everything a worker touches (the queue, the counters,
// the job, its records) is shared with it, so it outlives the pool; the
// destructor detaches the listener, which no worker calls afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batchtool/jpeg_file_record.h"
#include "platform/com/ptr.h"
#include "platform/com/types.h"
#include "jpeg/crispix_interface.h"

// How the main dialog's quality option sets the qualities of a conversion.
struct QualitySetting {
  enum Option { kOwnQuality = 0, kFixedQuality = 1, kLowerQuality = 2 };
  int option = kOwnQuality;
  int quality = 90;   // kFixedQuality: for every file (chrominance 0: the same)
  int decrease = 2;   // kLowerQuality: taken from each estimate, not below 0

  // The luminance and chrominance qualities for a record.
  std::pair<int, int> For(const JpegFileRecord& record) const;
};

class EncodeListener {
 public:
  virtual ~EncodeListener() = default;
  // A record taken from the queue has been handled (done or not); on a worker.
  virtual void OnAnswered(int index) = 0;
  // The last worker has ended. `encoders` is the number of workers that could
  // create a re-encoder; when it is 0, `creationError` tells why.
  virtual void OnWorkersEnded(int encoders, HRESULT creationError) = 0;
};

struct EncodeJob {
  std::string destinationFolder;
  std::string sourceFolder;  // the scanned folder, whose tree is never written
  QualitySetting quality;
  int workers = 0;           // 0: DefaultWorkerCount()
  // How long stopping waits for a busy worker, from the first Cancel.
  std::chrono::milliseconds stopWait{60'000};
  // Makes a worker's re-encoder (on the worker, in its apartment); empty:
  // the registered "VELK.PixTrim.Encoder" through the COM runtime.
  std::function<HRESULT(velk::ComPtr<ICCrispix>*)> createEncoder;
};

class EncodePool {
 public:
  EncodePool(EncodeJob job, EncodeListener* listener);
  ~EncodePool();
  EncodePool(const EncodePool&) = delete;
  EncodePool& operator=(const EncodePool&) = delete;

  // The number of processors, at most 16.
  static int DefaultWorkerCount();

  // Queues the records in order and starts the workers.
  void Start(std::vector<std::shared_ptr<JpegFileRecord>> records);
  void Cancel();
  // Waits for the workers until the stop wait after the first Cancel (without
  // a Cancel: until they end); true when every worker has ended.
  bool Join();
  // No listener call starts after this returns (one in progress has ended).
  void DetachListener();
  int WorkerCount() const { return static_cast<int>(threads_.size()); }
  // Workers of any pool of the process that have not ended yet (those left
  // running by a Join that gave up on them included).
  static int LiveWorkers();

  // The destination path of a record: the destination folder and the
  // record's relative name, with one separator between them.
  static std::string DestinationOf(const std::string& destinationFolder, const JpegFileRecord& record);

 private:
  // What the workers share with the pool; a worker holds it until it ends.
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};
