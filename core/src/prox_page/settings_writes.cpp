/*
 * Keeps only the newest pending settings change. produce replaces it under mutex_ and ignores
 * KeepSettings. flush takes it out and writes it under writer_, so writes run one at a time
 * without blocking producers.
 */
#include "prox_page/settings_writes.hpp"

#include <utility>

namespace pelmoran::prox_page {

void SettingsWrites::produce(SettingsChange change) {
  if (std::holds_alternative<KeepSettings>(change)) return;
  const std::lock_guard held(mutex_);
  newest_ = std::move(change);
}

void SettingsWrites::flush(const std::function<void(const SettingsChange&)>& write) {
  const std::lock_guard writing(writer_);
  std::optional<SettingsChange> change;
  {
    const std::lock_guard held(mutex_);
    change = std::exchange(newest_, std::nullopt);
  }
  if (change) write(*change);
}

}  // namespace pelmoran::prox_page
