// Folder tests and creation. Safe on any thread.
#pragma once

#include <string>

namespace platform {

// Whether path names a folder. False for a missing path (ENOENT, ENOTDIR), an invalid name
// (empty, ENAMETOOLONG) and anything that is not a folder; true for a folder and for any other
// error (EACCES, say). A link counts only when its target can be opened.
bool FolderExists(const std::string& path);

// path with every link resolved, absolute; empty when it does not resolve (it is missing, or a
// part of it cannot be searched).
std::string ResolvedPath(const std::string& path);

// Creates the folder and any missing parents, asking for the folder itself first and for a
// parent only when one is missing. True when this call made the folder itself, under exactly
// its name; a failure is left for the folder's use to report.
bool MakeFolders(const std::string& path);

// Whether the folder at path, which exists, is listed by its parent under exactly the name that
// path ends in. On a drive that ignores case, "PHOTOS" finds a folder listed as "Photos": another
// folder's, whose files are not this one's to compare with or replace. One lookup where the
// drive keeps case apart; its parent's listing where the name finds another spelling.
bool ListedUnderItsOwnName(const std::string& path);

// Makes a new folder, open to its owner alone, named prefix and six random characters in the
// folder held open as at. Returns its name, or an empty one when none could be made.
std::string MakePrivateFolder(int at, const std::string& prefix);

// Writes out everything of the file system that holds the folder (syncfs). Blocks until the
// drive has it, which on a slow drive takes long. Returns 0 or an errno value.
int FlushFileSystem(const std::string& folder);

}  // namespace platform
