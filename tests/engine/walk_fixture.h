// A source and a destination folder in a temporary tree, a fake window, and a whole walk over
// them, waited for to its last worker.
#pragma once

#include <string>

#include "tests/engine/fake_window.h"
#include "tests/temp_tree.h"

class WalkFixture {
 public:
  WalkFixture();
  ~WalkFixture();

  // Walks src/ into dst/ (or the given folders, each with a final '/'), then lets every worker
  // end, answering Cancel to any that hold on an error.
  void Walk();
  void Walk(const std::string& source_folder, const std::string& dest_folder);

  TempTree tree;
  FakeWindow window;
  std::string src, dst;  // with a final '/'
};
