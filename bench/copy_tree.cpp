// Copies a tree with the program's copy service one file at a time, on one thread, and nothing
// else: no window, no pre-scan, no comparison, no workers. Against cp it shows what the copy
// service itself costs; against a whole run, what the window, the pre-scan and the hand-off to
// the workers add.
//   copy_tree SOURCE DEST
#include <cstdio>
#include <string>

#include "platform/copy_file.h"
#include "platform/error_text.h"
#include "platform/folders.h"
#include "platform/listing.h"
#include "platform/open_folder.h"
#include "platform/path_parts.h"

namespace {

int failures = 0;

void CopyLevel(const std::string& source, const std::string& dest) {
  platform::MakeFolders(dest);
  const platform::OpenFolder source_folder(source);
  const platform::OpenFolder dest_folder(dest);
  platform::FolderListing listing(source);
  platform::ListedEntry entry;
  while (listing.Next(&entry)) {
    if (entry.is_folder) {
      CopyLevel(platform::JoinPath(source, entry.name), platform::JoinPath(dest, entry.name));
      continue;
    }
    const int code = platform::CopyFileBetween(source_folder.fd(), entry.name, dest_folder.fd(),
                                               entry.name, nullptr, nullptr, nullptr);
    if (code != 0) {
      std::fprintf(stderr, "%s: %s\n", platform::JoinPath(source, entry.name).c_str(),
                   platform::ErrorText(code).c_str());
      ++failures;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE DEST\n", argv[0]);
    return 2;
  }
  CopyLevel(argv[1], argv[2]);
  return failures == 0 ? 0 : 1;
}
