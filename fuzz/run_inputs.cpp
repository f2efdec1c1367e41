// A plain main for a fuzz target, built by any compiler: each file named,
// and each file in each folder named (in name order), goes once through
// the target's entry point, as libFuzzer would give it. The seeds and the
// regression cases run this way in the normal test suite; a reader that
// crashes or breaks a check aborts the run, naming the input.
//
//   fuzz_TARGET_inputs FILE_OR_FOLDER...
//
// Exit status: 0 when every input went through, 1 when a file or folder
// cannot be read or none held an input, 64 without arguments.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

bool run_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "input %s (%zu bytes)\n", path.c_str(), bytes.size());
    // A copy of exactly its size, as libFuzzer gives it: reading past the
    // end is caught by a sanitizer build.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 64;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t inputs = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        struct stat st{};
        if (stat(arg.c_str(), &st) != 0) {
            std::fprintf(stderr, "%s: %s\n", arg.c_str(), std::strerror(errno));
            ok = false;
            continue;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(arg.c_str());
            if (d == nullptr) {
                std::fprintf(stderr, "%s: %s\n", arg.c_str(), std::strerror(errno));
                ok = false;
                continue;
            }
            while (const dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                // README: what the cases of a folder are.
                if (name[0] == '.' || name == "README") continue;
                files.push_back(arg + "/" + name);
            }
            closedir(d);
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const std::string &f : files) {
            if (run_file(f)) {
                ++inputs;
            } else {
                ok = false;
            }
        }
    }
    std::fprintf(stderr, "%zu inputs went through\n", inputs);
    return ok && inputs > 0 ? 0 : 1;
}
