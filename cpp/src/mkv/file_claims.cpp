/*
 * Keeps a process-wide record of the files being read and written, so a recording cannot replace a
 * file under replay or share its destination with another recording. Readers are counted by device
 * and inode, which hold under every name of a file; writers are kept by resolved path, since a
 * destination need not exist yet. Each claim is an owning object whose destructor takes its entry
 * out again. One mutex guards both tables, and only the writing side checks for conflicts.
 */
#include "zavo/mkv/file_claims.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::mkv {

namespace {

struct Claims {
    std::mutex mutex;
    std::map<std::pair<unsigned long long, unsigned long long>, int> reading;  // (dev, ino) -> readers
    std::set<std::string> writing;  // the real folder and the file name
};

// Used by kit threads until the process ends: never destroyed.
Claims& claims() {
    static Claims& all = immortal<Claims>();
    return all;
}

// The real folder of `path` (symbolic links and "." / ".." resolved as far as it exists) and its
// file name: two spellings of one destination give one key.
std::string write_key(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    // Only the folder is resolved, so a link as the last component keeps its own name. With
    // /data/a a plain folder, /data/a/../x.mkv and /data/x.mkv give one key.
    std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    if (ec) folder = absolute.parent_path().lexically_normal();
    return (folder / absolute.filename()).string();
}

// The caller must hold all.mutex. A path that stat cannot find matches no reader and is checked by
// key alone.
void check_locked(Claims& all, const std::string& path, const std::string& key, const std::string& what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        all.reading.count({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)})) {
        throw ValueError(what + " " + py_repr(path) +
                         " is the file a replay of this process is reading; recording onto it would replace it. "
                         "Record to another path");
    }
    if (all.writing.count(key)) {
        throw ValueError(what + " " + py_repr(path) +
                         " is the file another recording of this process is writing; stop that recording first "
                         "or record to another path");
    }
}

}  // namespace

ReadClaim::~ReadClaim() {
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.reading.find({dev_, ino_});
    // Several replays may share a file: 2 readers drop to 1 and the entry stays, the last one
    // erases it, because check_locked tests for presence and not for the count.
    if (it != all.reading.end() && --it->second <= 0) all.reading.erase(it);
}

WriteClaim::~WriteClaim() {
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.writing.erase(key_);
}

std::unique_ptr<ReadClaim> claim_for_reading(const std::string& path) {
    struct stat st {};
    // No file to identify means no claim, so callers must expect null.
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    const auto dev = static_cast<unsigned long long>(st.st_dev);
    const auto ino = static_cast<unsigned long long>(st.st_ino);
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    ++all.reading[{dev, ino}];
    return std::unique_ptr<ReadClaim>(new ReadClaim(dev, ino));
}

// Reserves nothing: the answer holds only for the moment, and claim_for_writing repeats the check.
void require_free_for_writing(const std::string& path, const std::string& what) {
    const std::string key = write_key(path);
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    check_locked(all, path, key, what);
}

std::unique_ptr<WriteClaim> claim_for_writing(const std::string& path, const std::string& what) {
    std::string key = write_key(path);
    Claims& all = claims();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Check and insert share one lock, so two threads cannot both claim the same key.
    check_locked(all, path, key, what);
    all.writing.insert(key);
    return std::unique_ptr<WriteClaim>(new WriteClaim(std::move(key)));
}

}  // namespace zavo::mkv
