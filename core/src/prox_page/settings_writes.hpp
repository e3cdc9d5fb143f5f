#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "prox_page/answers.hpp"

namespace pelmoran::prox_page {

// Phone nearby's changes of the settings' phone-nearby part, written in the order they were
// produced under the proximity lock. Each change replaces the whole part, so only the newest one
// counts: a change that a newer one overtook before it was written is dropped, and no older value
// ever lands after a newer one, whichever thread gets to the file first.
class SettingsWrites {
 public:
  // With the proximity lock held: `change` becomes the newest, replacing one not written yet.
  void produce(SettingsChange change);
  // With no proximity lock held: writes the newest change, when one is waiting, through `write`.
  // Two callers never overtake each other in the middle of a write.
  void flush(const std::function<void(const SettingsChange&)>& write);

 private:
  std::mutex writer_;  // held around a whole write; taken before mutex_, never inside it
  std::mutex mutex_;
  std::optional<SettingsChange> newest_;  // under mutex_
};

}  // namespace pelmoran::prox_page
