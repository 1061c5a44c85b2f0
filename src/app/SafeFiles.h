// Files written below a folder the user owns (Pictures): each folder level is opened relative
// to the one above and never through a link, and a file is only ever created, never replaced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace safefiles {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd();
  void reset(int next);
};

enum class FolderResult { Ok, Refused, Failed };

// Opens `base`, then each of `steps` below it (creating the missing ones), leaving the last
// level open in `fd`. A link on the way is Refused: nothing is ever made outside `base`.
FolderResult OpenFolders(Fd &fd, const std::string &base, const std::vector<std::string> &steps);

// Creates `name` in the folder `dirFd` holds, exclusively and not through a link. -1 with
// errno set (EEXIST when the name is taken) on failure.
int CreateNew(int dirFd, const char *name);

// Writes every byte to `fd` and closes it. On failure the file `name` is removed from `dirFd`:
// a cut file is worse than none.
bool WriteAndClose(int dirFd, const char *name, int fd, const char *data, size_t size);

}  // namespace safefiles
