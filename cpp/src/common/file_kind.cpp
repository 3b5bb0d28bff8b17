/*
 * Names what a path is when it is not a regular file; stat follows symlinks, and a failed stat
 * gives nullopt just as a regular file does.
 */
#include "zavo/common/file_kind.hpp"

#include <sys/stat.h>

namespace zavo {

std::optional<std::string> non_regular_file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return S_ISFIFO(st.st_mode)   ? "a FIFO"
           : S_ISSOCK(st.st_mode) ? "a socket"
           : S_ISCHR(st.st_mode)  ? "a character device"
           : S_ISBLK(st.st_mode)  ? "a block device"
           : S_ISDIR(st.st_mode)  ? "a directory"
                                  : "not a regular file";
}

}  // namespace zavo
