// Replacing a file in a folder whole: a reader sees the old content or
// the new one, never part of it.
#pragma once

#include <cstddef>

// One stretch of a file's content.
struct file_part {
    const void *data;
    std::size_t size;
};

// Writes `n_parts` parts, in turn, as the file `name` of the open folder
// `folder`: first under a fresh temporary name in the same folder
// (`temp_prefix` and six letters or digits drawn at random), created
// exclusively with mode 0600 and without following a link, then synced,
// closed and renamed over `name`. Whatever stands at `name` (an earlier
// file, a planted symlink) is replaced, never written through; on failure
// the temporary file is removed and `name` is untouched. Returns 0, or the
// errno value of the step that failed (ENAMETOOLONG when the temporary
// name would not be a legal name). Nothing on the heap.
int replace_file(int folder, const char *name, const char *temp_prefix, const file_part *parts, int n_parts);
