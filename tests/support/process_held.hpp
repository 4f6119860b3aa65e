// The threads and descriptors the process holds now, to show that work leaves none behind.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace qv::testing {

// Entries of a /proc folder, "." and ".." not counted.
inline std::size_t entries(const char* dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Held {
  std::size_t threads, fds;
};

inline Held held_now() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }

}  // namespace qv::testing
