// What every fuzz target shares: its input as a file that the readers open
// by name like any other, and the checks that stop the run (abort, so that
// libFuzzer and the plain runner both report the input) when a reader
// breaks a promise of its own rather than crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The bytes in a memory file (memfd: a regular file that lives only as long
// as it is open), reached as /proc/self/fd/N.
class memory_file {
public:
    memory_file(const std::uint8_t *data, std::size_t size);
    ~memory_file();
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;

    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Ends the run with `what` on standard error unless `ok`.
void require(bool ok, const char *what, const std::string &detail = "");

// A message for a person: no control character, no byte that is not part
// of valid UTF-8, and not empty.
void require_message(const std::string &message, const char *what);

// A temporary folder of the run (on /dev/shm when there is one, so the
// readers' fsync costs nothing), removed with what is left in it at exit.
const std::string &scratch_folder();

}  // namespace fuzz
