/*
 * Builds the walk fixture: src is made on construction and dst is only named; each walk copies by
 * the '*.*' pattern, ends every worker, then removes the staging folders.
 */
#include "tests/engine/walk_fixture.h"

#include "engine/copy_worker.h"
#include "engine/folder_walk.h"
#include "engine/run_state.h"
#include "engine/staging.h"

WalkFixture::WalkFixture() : src(tree.MakeFolder("src") + "/"), dst(tree.Path("dst/")) {}

WalkFixture::~WalkFixture() { SetCopyFunction(nullptr); }

void WalkFixture::Walk() { Walk(src, dst); }

void WalkFixture::Walk(const std::string& source_folder, const std::string& dest_folder) {
  CopyFolder(source_folder + "*.*", dest_folder + "*.*");
  EndAllWorkers();
  RemoveStagingFolders();
}
