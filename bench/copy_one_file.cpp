// Copies one file with the program's copy service, to time it against other tools:
//   copy_one_file SOURCE DEST
#include <cstdio>
#include <cstring>

#include "platform/copy_file.h"
#include "platform/error_text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE DEST\n", argv[0]);
    return 2;
  }
  const int code = platform::CopyFileWithProgress(argv[1], argv[2], nullptr, nullptr, nullptr);
  if (code != 0) {
    std::fprintf(stderr, "%s\n", platform::ErrorText(code).c_str());
    return 1;
  }
  return 0;
}
