// The walk: visits the source tree depth-first, passes over files whose copy is up to date and
// hands the others to free slots, up to SlotCount at once. User-interface thread only; it lets
// the window handle its messages while it waits for a slot.
#pragma once

#include <string>

// Walks one level given a source mask and a destination mask ("folder/*.*"), and everything
// below it. Returns at the end of the tree, on a stop, or when the window closes, once no copy
// waits in a batch for its drive's flush: each is named, or held in a row as a failed copy.
void CopyFolder(const std::string& source_mask, const std::string& dest_mask);

// The lowest-numbered free slot, or 0 when a stop came first. Lets the window handle its
// messages once per slot examined.
int FindFreeSlot();
