// The bare loops that store_open_bench compares the engine with, as a
// program of their own, so that each runs in a fresh process that loads
// nothing else.
//
//   store_open_bare none             starts and ends
//   store_open_bare list DIR...      lists each directory
//   store_open_bare read DIR...      opens each file of each directory and
//                                    reads its first 16 KiB (the engine's
//                                    read size for a header)

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kHeadRead = 16 * 1024;

// Calls take(dir_fd, name) for each name not beginning with "."; answers
// how many there were.
template <class Take>
long each_name(const char* dir, Take take) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) {
    std::perror(dir);
    return 0;
  }
  long count = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    take(::dirfd(d), e->d_name);
    ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool read = std::strcmp(argv[1], "read") == 0;
  if (!read && std::strcmp(argv[1], "list") != 0) return std::strcmp(argv[1], "none") == 0 ? 0 : 2;
  std::vector<char> buffer(kHeadRead);
  long files = 0;
  for (int i = 2; i < argc; ++i) {
    files += each_name(argv[i], [&](int dir_fd, const char* name) {
      if (!read) return;
      int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::read(fd, buffer.data(), buffer.size()) < 0) std::perror(name);
      ::close(fd);
    });
  }
  return files > 0 ? 0 : 1;
}
