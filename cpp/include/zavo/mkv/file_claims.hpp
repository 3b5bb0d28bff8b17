#pragma once
// The recording files this process reads and writes. A recording never goes onto a file that a
// replay of this process is reading, nor onto one that another recording of this process is
// writing. Files are compared as the file system knows them (device and inode, the real folder),
// never by the spelling of their path.
#include <memory>
#include <string>

namespace zavo::mkv {

// Held while a file is open for reading; releases its entry when destroyed.
class ReadClaim {
public:
    ~ReadClaim();
    ReadClaim(const ReadClaim&) = delete;
    ReadClaim& operator=(const ReadClaim&) = delete;

private:
    friend std::unique_ptr<ReadClaim> claim_for_reading(const std::string& path);
    ReadClaim(unsigned long long dev, unsigned long long ino) : dev_(dev), ino_(ino) {}
    unsigned long long dev_;
    unsigned long long ino_;
};

// Held while a recording writes to its path; releases its entry when destroyed.
class WriteClaim {
public:
    ~WriteClaim();
    WriteClaim(const WriteClaim&) = delete;
    WriteClaim& operator=(const WriteClaim&) = delete;

private:
    friend std::unique_ptr<WriteClaim> claim_for_writing(const std::string& path, const std::string& what);
    explicit WriteClaim(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

// Null when the file cannot be looked up (the caller's own open reports that).
std::unique_ptr<ReadClaim> claim_for_reading(const std::string& path);

// ValueError naming `what` (such as "MkvRecorder.path") when a replay of this process reads the
// file at `path` or another recording of this process writes to it.
void require_free_for_writing(const std::string& path, const std::string& what);
// The same check, and the path is claimed until the result is destroyed.
std::unique_ptr<WriteClaim> claim_for_writing(const std::string& path, const std::string& what);

}  // namespace zavo::mkv
