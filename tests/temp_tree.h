// A temporary folder for tests, removed with everything in it when the object goes away, and
// small helpers to build and read trees in it. Paths are native byte strings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The folder itself, without a final '/'.
  const std::string& root() const { return root_; }
  // root() + "/" + relative.
  std::string Path(const std::string& relative) const;

  // Writes a file (making its folders), with the given bytes.
  std::string WriteFile(const std::string& relative, const std::string& content);
  // Writes a file of size bytes of a repeating pattern that varies with seed.
  std::string WriteSizedFile(const std::string& relative, int64_t size, unsigned seed = 1);
  std::string MakeFolder(const std::string& relative);
  // Sets a file's modification (and access) time, following links.
  void SetTime(const std::string& relative, time_t seconds, long nanoseconds = 0);

 private:
  std::string root_;
};

// Whole-file helpers on absolute paths.
std::string ReadWholeFile(const std::string& path);
bool PathExists(const std::string& path);   // without following a final link
bool IsFolder(const std::string& path);     // links followed
timespec ModificationTime(const std::string& path);
mode_t PermissionBits(const std::string& path);
// Names of the entries of a folder that begin with '.', other than "." and "..".
int CountHiddenEntries(const std::string& folder);
