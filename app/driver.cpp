#include "app/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/addext.h"
#include "app/bmpout.h"
#include "app/tempout.h"
#include "d8/decomp8.h"
#include "platform/dirsearch.h"
#include "platform/heap.h"

namespace {

constexpr char OUTPUT_EXT[] = ".bmp";

// Mode for a newly created file: 0666 less the process's umask.
mode_t new_file_mode(void) {
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Writes img as the BMP file out_name without ever leaving a partial file
// under that name: the bytes go to a temporary file in the current
// directory, which replaces out_name only when every write and the close
// succeeded.  Returns 0 or -1.
int write_replacing(const char *out_name, const d8_image *img) {
    struct stat old;
    mode_t mode = new_file_mode();
    if (stat(out_name, &old) == 0) {
        if (!S_ISREG(old.st_mode) || access(out_name, W_OK) != 0) return -1;  // not writable, as "wb" would fail
        mode = static_cast<mode_t>(old.st_mode & 07777);
    }
    int fd = tempout_create(mode);
    if (fd < 0) return -1;  // the current directory cannot be written
    int status = bmp_write(fd, img);
    if (close(fd) != 0) status = -1;
    if (tempout_finish(out_name, status == 0) != 0) status = -1;
    return status;
}

}  // namespace

void no_progress(void) {}

int convert_file(const char *path) {
    FILE *in = std::fopen(path, "rb");
    if (in == nullptr) return -1;  // input cannot be opened
    struct stat in_st;
    if (fstat(fileno(in), &in_st) != 0) {
        std::fclose(in);
        return -1;  // input cannot be examined
    }

    d8_image img;
    std::memset(&img, 0, sizeof img);  // palette bytes the file lacks are 0
    int status = d8_read(&img, in, no_progress);
    in = nullptr;  // closed by d8_read
    heap_check();
    if (status != D8_OK) return status;
    status = d8_decompress(&img);
    heap_check();
    if (status != D8_OK) return status;

    // The output name: the input's last component with ".bmp", in the
    // current directory.
    const char *slash = std::strrchr(path, '/');
    const char *bare = slash != nullptr ? slash + 1 : path;
    size_t bare_len = std::strlen(bare);
    char *out_name = static_cast<char *>(heap_alloc(bare_len + sizeof OUTPUT_EXT));
    if (out_name == nullptr) {
        d8_free(&img);
        return -1;  // no room for the name
    }
    std::memcpy(out_name, bare, bare_len + 1);
    AddExt(out_name, OUTPUT_EXT);

    struct stat out_st;
    if (stat(out_name, &out_st) == 0 && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        status = -1;  // the output would replace the input itself
    } else {
        status = write_replacing(out_name, &img);
    }
    heap_free(out_name);
    out_name = nullptr;
    d8_free(&img);
    heap_check();
    return status;
}

int d8tobmp_main(int argc, char **argv) {
    if (argc < 2) return 1;  // no pattern
    dir_search search;
    int found = dir_find_first(argv[1], &search);
    if (found == DIR_ERR_MEMORY) return 4;  // the directory could not be listed
    if (found != DIR_OK) return 3;          // nothing matches
    do {
        (void)convert_file(search.path);
    } while (dir_find_next(&search) == DIR_OK);
    heap_check();
    return 0;
}
