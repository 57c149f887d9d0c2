/*
 * Keeps every fold held in the process in one vector under one mutex. Hold waits on the condition
 * variable until no entry equals its key; TryHold refuses at once. Release erases one matching
 * entry and then wakes the waiters.
 */
#include "platform/name_folds.h"

#include <algorithm>

namespace platform {

std::string NameFolds::Fold(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      c = '\x80';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

bool NameFolds::HeldLocked(const std::string& key) const {
  return std::find(held_.begin(), held_.end(), key) != held_.end();
}

void NameFolds::Hold(const std::string& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait(lock, [&] { return !HeldLocked(key); });
  held_.push_back(key);
}

bool NameFolds::TryHold(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (HeldLocked(key)) return false;
  held_.push_back(key);
  return true;
}

void NameFolds::Release(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(held_.begin(), held_.end(), key);
    if (found != held_.end()) held_.erase(found);
  }
  // Every waiter is woken, not one, because each waits for its own key, and a single wake-up could
  // land on a waiter whose key is still held.
  released_.notify_all();
}

NameFolds& NameFolds::Process() {
  static NameFolds folds;
  return folds;
}

}  // namespace platform
