// Names held by this process's copies while they take them on a drive that can neither rename
// without replacing nor link (exFAT and FAT through their FUSE drivers): there a copy must look
// whether the name is free and then rename, and two copies whose names differ only in case would
// both find it free, the second replacing the first on a drive that ignores case. A copy holds its
// name's fold from the look to the rename; only copies whose names fold alike wait for each
// other. Safe on any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class NameFolds {
 public:
  // The key a name holds. ASCII letters fold to lower case; every byte of other characters
  // folds to one and the same value, so that names a drive might take for one another (É and é)
  // always share a key, at the cost of a rare wait between names that merely look alike.
  static std::string Fold(std::string_view name);

  // Holds key, waiting while another holds it.
  void Hold(const std::string& key);
  // Holds key where nobody does; false, without waiting, where somebody does.
  bool TryHold(const std::string& key);
  void Release(const std::string& key);

  // The process's own, which every copy uses.
  static NameFolds& Process();

 private:
  bool HeldLocked(const std::string& key) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> held_;  // at most one per copy under way
};

// Holds a name's fold in the process's NameFolds for the life of the object.
class NameFoldHold {
 public:
  explicit NameFoldHold(std::string_view name) : key_(NameFolds::Fold(name)) {
    NameFolds::Process().Hold(key_);
  }
  ~NameFoldHold() { NameFolds::Process().Release(key_); }
  NameFoldHold(const NameFoldHold&) = delete;
  NameFoldHold& operator=(const NameFoldHold&) = delete;

 private:
  std::string key_;
};

}  // namespace platform
