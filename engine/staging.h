// Where copies onto a share make their temporary files. The kernel holds a folder's lock across
// the round trips of each create and each rename in it, so six copies into one folder of a share
// wait for each other twice per file; a temporary made in a folder of its own slot's takes the
// create out of the folder they share, and only the rename is left to wait for. The folders are
// hidden, made when a copy first needs one, and removed once the run's workers have ended.
// User-interface thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/open_folder.h"

// The staging folder of slot n for a copy into level, a destination folder on a share reached
// through mount; null where there is none to be had (the run's staging folders are on another
// mount, or cannot be made), and the copy then makes its temporary beside the file. The first
// call of a run makes the run's hidden folder in level.
std::shared_ptr<const platform::OpenFolder> StagingFolderFor(
    int n, const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount);

// Removes the run's staging folders. Called once no worker of the run is left; a folder that
// still holds something stays.
void RemoveStagingFolders();
