// Where copies onto a share make their temporary files. The kernel holds a folder's lock across
// the round trips of each create and each rename in it, so six copies into one folder of a share
// wait for each other twice per file; a temporary made in a folder of its own slot's takes the
// create out of the folder they share, and only the naming is left to wait for. The folders are
// hidden, made when a copy first needs one, and removed once the run's workers have ended.
//
// A run that is killed cannot remove its folder. So that a later run can tell such a folder from
// one that a live run is using, a run holds a lock on its folder for its whole life, and names
// the folder after the machine it runs on: a folder of this machine whose lock is free is left
// over, and is swept. A folder of another machine cannot be told that way (locks on a share are
// often kept on each machine alone), nor can one on a drive that keeps no locks: such a folder is
// swept only once nothing in it has changed for a day. A sweep removes only the names that runs
// make there (slot folders and the copies' temporaries); a folder that holds anything else
// stays. User-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/open_folder.h"

// How every run's staging folder is named: this, the machine's tag, '-' and six random
// characters.
inline constexpr char kStagingPrefix[] = ".vireon-staging-";

// The staging folder of slot n for a copy into level, a destination folder on a share reached
// through mount; null where there is none to be had (the run's staging folders are on another
// mount, or cannot be made), and the copy then makes its temporary beside the file. The first
// call of a run makes the run's hidden folder in level; where that cannot be made, it sets
// refused, and the caller should ask no more.
std::shared_ptr<const platform::OpenFolder> StagingFolderFor(
    int n, const std::shared_ptr<const platform::OpenFolder>& level, uint64_t mount,
    std::atomic<bool>& refused);

// Sweeps the staging folder name, found in level, where it was left by a run that has ended;
// nothing happens to the run's own folder, nor to one that a live run is using.
void SweepStagingFolder(const std::shared_ptr<const platform::OpenFolder>& level,
                        const std::string& name);

// Removes the run's staging folders and lets go of its lock. Called once no worker of the run is
// left; a folder that still holds something stays.
void RemoveStagingFolders();
