// Runs a fuzz target's entry over every file of the given corpus folders,
// without libFuzzer, so the corpus is a regression test in any build.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size);

namespace {

bool read_file(const std::string & path, std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    bytes.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}   // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        DIR * dir = opendir(argv[i]);
        if (dir == nullptr) {
            files.push_back(argv[i]);
            continue;
        }
        while (const dirent * entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                files.push_back(std::string(argv[i]) + "/" + entry->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "replay: no corpus files given\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const std::string & path : files) {
        if (!read_file(path, bytes)) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        // A copy of exactly the file's length, so an over-read shows under ASan.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    }
    printf("replay: %zu inputs, no fault\n", files.size());
    return 0;
}
