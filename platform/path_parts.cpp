/*
 * Splits paths at the last '/', joins a folder and a name with one '/', turns ASCII case and draws
 * random suffixes, working on bytes alone.
 */
#include "platform/path_parts.h"

#include <random>

namespace platform {

std::string FolderPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // The root keeps its '/', or the folder would read as "", and so does a '/' after another.
  if (slash == 0 || path[slash - 1] == '/') return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

std::string NamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder);
  // An empty folder also gets the '/', so JoinPath("", "a") gives "/a".
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::string RandomNameSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread seeds its own generator once, so calls on different threads share no generator
  // state and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string suffix(6, 'x');
  // sizeof counts the closing null, so 1 is taken off to draw only from the 62 letters and digits.
  for (char& c : suffix) c = kLetters[generator() % (sizeof kLetters - 1)];
  return suffix;
}

std::string TurnedCase(std::string_view name) {
  std::string turned(name);
  for (char& c : turned) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return turned;
}

}  // namespace platform
