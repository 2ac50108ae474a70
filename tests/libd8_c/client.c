/* A C program that uses libd8 as an installed library, built against the
 * installed header and library only.
 *
 * client [-d DIR] FILE...
 *
 * Decodes each FILE by name with fresh dither masks and prints one line:
 *   NAME WIDTHxHEIGHT type TYPE method METHOD colours N fnv HASH
 * (HASH: FNV-1a of the indices, top row first), or NAME: failed: WORDS.
 * The first FILE is also decoded from memory, which must give the same
 * picture.  With -d, each picture's indices are also written to
 * DIR/NUMBER.pix (NUMBER from 0, in the order given) as a BMP file holds
 * them: bottom row first, each row padded with zeros to 4 bytes.
 *
 * It also checks the words of a damaged input and of an empty one, and
 * that the names it defines below, which the library uses for its own
 * globals inside, are neither taken over nor changed by it.  Exit status
 * 0 when every check holds and every file decodes, 1 otherwise.
 */
#include <d8/d8.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The extractor's and the loader's globals have these plain names inside
   the library; a program must be able to have its own. */
int crc = 101;
int header = 102;
int bitbuf = 103;
int filename = 104;
int blendLeft = 105;
int blendUp = 106;

static int failures;

static void fail(const char *what, const char *name) {
    printf("FAIL %s: %s\n", name, what);
    failures++;
}

static unsigned long fnv1a(const unsigned char *p, size_t n) {
    unsigned long h = 2166136261UL;
    size_t i;
    for (i = 0; i < n; i++) {
        h ^= p[i];
        h = (h * 16777619UL) & 0xFFFFFFFFUL;
    }
    return h;
}

static unsigned char *read_all(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    size_t have = 0, room = 0;
    if (f == NULL) return NULL;
    for (;;) {
        size_t got;
        if (have == room) {
            unsigned char *more;
            room = room != 0 ? 2 * room : 65536;
            more = realloc(data, room);
            if (more == NULL) break;
            data = more;
        }
        got = fread(data + have, 1, room - have, f);
        have += got;
        if (got == 0) {
            if (ferror(f)) break;
            fclose(f);
            *size = have;
            return data != NULL ? data : malloc(1);
        }
    }
    fclose(f);
    free(data);
    return NULL;
}

static int write_pixels(const char *dir, int number, const d8_picture *pic) {
    char path[4096];
    static const unsigned char pad[3] = {0, 0, 0};
    size_t padding = (4 - pic->width % 4) % 4;
    unsigned row;
    FILE *f;
    snprintf(path, sizeof path, "%s/%d.pix", dir, number);
    f = fopen(path, "wb");
    if (f == NULL) return -1;
    for (row = pic->height; row-- > 0;) {
        fwrite(pic->indices + (size_t)row * pic->width, 1, pic->width, f);
        fwrite(pad, 1, padding, f);
    }
    return fclose(f) == 0 ? 0 : -1;
}

static int same_picture(const d8_picture *a, const d8_picture *b) {
    return a->width == b->width && a->height == b->height && a->type == b->type && a->colours == b->colours &&
           a->archive_method == b->archive_method && memcmp(a->palette, b->palette, sizeof a->palette) == 0 &&
           memcmp(a->indices, b->indices, (size_t)a->width * a->height) == 0;
}

/* The first file again, from memory: whole, cut short and empty. */
static void check_memory(const char *path, const d8_picture *from_file) {
    size_t size = 0;
    unsigned char *data = read_all(path, &size);
    d8_picture pic;
    d8_error err;
    const char *words;
    int status;
    if (data == NULL) {
        fail("could not be read", path);
        return;
    }
    status = d8_decode_memory(data, size, NULL, &pic, &err);
    if (status != D8_STATUS_OK) {
        fail("does not decode from memory", path);
    } else {
        if (from_file != NULL && !same_picture(&pic, from_file)) fail("from memory, another picture", path);
        d8_picture_free(&pic);
        if (pic.indices != NULL) fail("d8_picture_free leaves indices", path);
    }
    words = d8_strerror(&err);
    if (words == NULL || strcmp(words, "success") != 0) fail("d8_strerror of a success is not \"success\"", path);

    /* Cut inside its pixels (an archive: inside its member). */
    status = d8_decode_memory(data, size / 2, NULL, &pic, &err);
    words = d8_strerror(&err);
    if (status == D8_STATUS_OK || err.status != status || pic.indices != NULL) {
        fail("cut in half, it still decodes", path);
    } else if (words == NULL || words[0] == '\0' || strcmp(words, "success") == 0) {
        fail("cut in half: d8_strerror has no words for it", path);
    } else {
        printf("%s cut in half: status %d why %d: %s\n", path, status, err.why, words);
    }

    status = d8_decode_memory(data, 0, NULL, &pic, &err);
    words = d8_strerror(&err);
    if (status != D8_STATUS_FORMAT || err.why != D8_WHY_EMPTY || words == NULL || words[0] == '\0')
        fail("an empty input is not told as such", path);
    free(data);
}

int main(int argc, char **argv) {
    const char *dir = NULL;
    int first = 1, i;
    d8_picture first_pic;
    int have_first = 0;
    d8_error err;
    const char *version = d8_version();

    if (argc > 2 && strcmp(argv[1], "-d") == 0) {
        dir = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: client [-d DIR] FILE...\n");
        return 2;
    }
    printf("libd8 %s\n", version != NULL ? version : "(null)");
    if (version == NULL || version[0] == '\0') fail("d8_version is empty", "libd8");

    for (i = first; i < argc; i++) {
        d8_picture pic;
        int status = d8_decode_file(argv[i], NULL, &pic, &err);
        if (status != D8_STATUS_OK) {
            printf("%s: failed: %s\n", argv[i], d8_strerror(&err));
            failures++;
            continue;
        }
        printf("%s %ux%u type %u method %d colours %u fnv %08lx\n", argv[i], pic.width, pic.height, pic.type,
               pic.archive_method, pic.colours, fnv1a(pic.indices, (size_t)pic.width * pic.height));
        if (dir != NULL && write_pixels(dir, i - first, &pic) != 0) fail("its pixels could not be written", argv[i]);
        if (i == first) {
            first_pic = pic;
            have_first = 1;
        } else {
            d8_picture_free(&pic);
        }
    }
    check_memory(argv[first], have_first ? &first_pic : NULL);
    if (have_first) d8_picture_free(&first_pic);

    if (d8_decode_file(NULL, NULL, NULL, &err) == D8_STATUS_OK || err.why != D8_WHY_ARGUMENT)
        fail("a null path is not refused as an argument", "d8_decode_file");

    if (crc != 101 || header != 102 || bitbuf != 103 || filename != 104 || blendLeft != 105 || blendUp != 106)
        fail("the library changed the program's own globals", "libd8");
    return failures != 0 ? 1 : 0;
}
