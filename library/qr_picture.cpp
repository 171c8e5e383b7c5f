#include "library/qr_picture.h"

#include <mutex>

#include "library/module_state.h"

namespace velk {

namespace {

// The registered writer, a part of the library's state.
struct QrPictureSlot {
  std::mutex lock;
  std::shared_ptr<QrPictureWriter> writer;
};

}  // namespace

void RegisterQrPictureWriter(std::shared_ptr<QrPictureWriter> writer) {
  QrPictureSlot& slot = ModuleState::Instance().Part<QrPictureSlot>();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.writer = std::move(writer);
}

std::shared_ptr<QrPictureWriter> FindQrPictureWriter() {
  QrPictureSlot& slot = ModuleState::Instance().Part<QrPictureSlot>();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.writer;
}

}  // namespace velk
