// A main for the fuzz targets built without libFuzzer: runs the target on
// every file named on the command line (saved crashers, a corpus), so the
// inputs replay as a normal program and in the test suite.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The byte-level mutations that a custom mutator calls; replaying mutates
// nothing.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size) {
    (void)data;
    (void)max_size;
    return size;
}

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        FILE *f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        std::vector<uint8_t> data;
        int c;
        while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    return 0;
}
