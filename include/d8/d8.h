/* libd8: the D8 image decoder as a C library.
 *
 * A D8 file is a palettised picture: a 24-byte header that begins with
 * "GdbG", a palette of up to 256 entries (blue, green, red and one byte not
 * interpreted), then the pixels, either stored plainly (type 16: one
 * palette index a byte) or block-coded (type 32: blocks of 2x4 pixels, each
 * two colours and a pattern or eight raw bytes).  Its rows are stored
 * bottom row first, as in a BMP file.  A file that begins with the ARJ mark
 * 0x60 0xEA is an archive whose first member is the D8 file; it is
 * unpacked in memory (stored, or methods 1 to 4) and its CRC checked.
 *
 * Dither masks: where a flat two-colour block sits beside or below a
 * similar one, the decoder blends them with one of 11 left masks or 7 up
 * masks, taken in turn.  The positions in those two tables are not reset
 * between files: in a batch, the pixels of one file depend on the blends
 * of the files decoded before it.  Every decoding call takes the positions
 * in a d8_masks record and leaves in it exactly the positions a sequential
 * run of d8tobmp leaves after that file, failures included (a file that
 * fails to load advances nothing; one that fails while its blocks are
 * decoded keeps the blends made before the failure).  So a chain of calls
 * over a batch, one record carried from call to call, gives the pixels of
 * one run; NULL starts a file at 0, 0 and gives the file's pixels alone.
 *
 * Every function returns a status, D8_STATUS_OK (0) on success; on
 * failure the d8_error record, when one is given, says why, and
 * d8_strerror turns it into the words d8tobmp prints.  No input ends the
 * process (damage found in the library's own heap is a status too:
 * D8_WHY_HEAP, after which the caller should end), and the library keeps
 * no caller's state between calls.  Calls from several threads are safe;
 * this version serialises the decoding calls (and d8_picture_free) behind
 * one lock, so threads take turns, each call still a pure function of its
 * arguments.
 *
 * Compile and link with `pkg-config --cflags --libs d8` (add --static for
 * the static library) or, in CMake, find_package(d8) and the target d8::d8.
 */
#ifndef D8_D8_H
#define D8_D8_H

#include <stddef.h>

#if defined(D8_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define D8_API __attribute__((visibility("default")))
#else
#define D8_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses.  Their values are fixed. */
enum {
    D8_STATUS_OK = 0,     /* success */
    D8_STATUS_READ = 1,   /* the input could not be read */
    D8_STATUS_MEMORY = 2, /* a buffer could not be allocated, or the library's heap was found damaged */
    D8_STATUS_FORMAT = 3, /* not a valid D8 file, nor an archive holding one */
    D8_STATUS_STOPPED = 4 /* a row sink's callback returned nonzero */
};

/* Reasons (d8_error.why).  Their values are fixed. */
enum {
    D8_WHY_NONE = 0,           /* no failure */
    D8_WHY_EMPTY = 1,          /* the input has no bytes */
    D8_WHY_SHORT_HEADER = 2,   /* the input ends inside the 24-byte header */
    D8_WHY_MAGIC = 3,          /* the header does not begin with "GdbG" */
    D8_WHY_TYPE = 4,           /* type neither 16 nor 32 */
    D8_WHY_PALETTE_SIZE = 5,   /* a palette of more than 1024 bytes */
    D8_WHY_SHORT_PALETTE = 6,  /* the input ends inside the palette */
    D8_WHY_SHORT_CODES = 7,    /* the code stream ends early */
    D8_WHY_SHORT_PIXELS = 8,   /* the pixel stream ends early */
    D8_WHY_TRAILING = 9,       /* bytes after the pixel stream */
    D8_WHY_NO_MEMORY = 10,     /* an allocation failed (memory_for, bytes) */
    D8_WHY_READ = 11,          /* a read call failed (sys_errno) */
    D8_WHY_ARCHIVE = 12,       /* the archive is damaged or of a kind not handled (archive_status) */
    D8_WHY_DIMENSIONS = 13,    /* width or height above 32767 */
    D8_WHY_RAW_SIZE = 14,      /* type 16: the pixel stream is not width * height bytes */
    D8_WHY_BLOCKS = 15,        /* type 32: the streams do not hold the blocks */
    D8_WHY_NO_PIXELS = 16,     /* width or height 0: a picture of no pixels */
    D8_WHY_HEAP = 17,          /* the library's heap was found damaged: end the process */
    D8_WHY_CLAIM = 18,         /* input that cannot be read twice (a pipe) claims more bytes than can be
                                  held to read it (bytes, sys_errno) */
    D8_WHY_HOLD = 19,          /* input that cannot be read twice could not be held to read it (sys_errno) */
    D8_WHY_STOPPED = 20,       /* the row sink stopped the decode */
    D8_WHY_ARGUMENT = 21       /* a null pointer or a descriptor that is none */
};

/* What an allocation that failed was for (d8_error.memory_for). */
enum {
    D8_MEMORY_NONE = 0,           /* none failed, or not known */
    D8_MEMORY_READ_BUFFER = 1,    /* a read buffer */
    D8_MEMORY_CODE_STREAM = 2,    /* the code stream */
    D8_MEMORY_PIXEL_STREAM = 3,   /* the pixel stream */
    D8_MEMORY_BLOCK_DECODER = 4,  /* the block decoder's tables, rows and staged bytes */
    D8_MEMORY_IMAGE = 5,          /* the picture's indices */
    D8_MEMORY_ARCHIVE = 6,        /* the archive reader's work arrays or copy buffer */
    D8_MEMORY_WINDOW = 7          /* the window of a packed member's decoder */
};

#define D8_MEMBER_MAX 512    /* an archive member's name, terminating zero included */
#define D8_PALETTE_BYTES 1024

/* Dither-mask positions: 0 <= left < 11, 0 <= up < 7 (others are taken
   modulo those sizes). */
typedef struct {
    unsigned left, up;
} d8_masks;

/* Blend counts of one file: how many left and up masks its flat blocks
   take.  Whether a block blends, and with which neighbour, depends on the
   codes, the colours and the palette, never on the mask positions, so the
   counts are a fact of the file alone: the positions after a file are
   those before it plus its counts (modulo 11 and 7), and the start of
   every file of a batch is the sum of the counts of the files before it.
   A file that fails to load makes none; one that fails while its blocks
   are decoded makes those before its failure; a type-16 file none. */
typedef struct {
    unsigned long long left, up;
} d8_blends;

typedef struct {
    unsigned width, height;        /* 1 to 32767 */
    unsigned type;                 /* 16 plain, 32 block-coded */
    unsigned colours;              /* palette entries in the file: 1 << min(palette_bits, 8) */
    unsigned char palette[D8_PALETTE_BYTES];  /* as in the file: B, G, R, 0 per entry; zero past its bytes */
    unsigned char *indices;        /* width * height bytes, top row first, owned by the picture
                                      (NULL in a row sink's begin, and after d8_picture_free) */
    int archive_method;            /* -1 plain file, else the ARJ method 0-4 */
} d8_picture;

typedef struct {
    int status;                  /* D8_STATUS_* */
    int why;                     /* D8_WHY_* */
    int sys_errno;               /* D8_WHY_READ, D8_WHY_CLAIM, D8_WHY_HOLD: the errno of the failed call */
    char member[D8_MEMBER_MAX];  /* an archive's first member, its name as stored; "" when none was opened */
    int archive;                 /* 1 when the input is an ARJ archive */
    int archive_status;          /* D8_WHY_ARCHIVE: the extractor's status (a small integer, 0 none) */
    int archive_method;          /* the member's method 0-4, -1 when no member was opened */
    int memory_for;              /* D8_STATUS_MEMORY: D8_MEMORY_* */
    unsigned long long bytes;    /* D8_WHY_NO_MEMORY: the bytes asked for; D8_WHY_CLAIM: the bytes claimed */
    int foreign;                 /* 1 when the input is no D8 image at all: no D8 signature (nor an archive
                                    whose first member has one); such a file is skipped, not damaged */
    unsigned type, width, height, palette_size, pixel_size;  /* the header's fields as far as read, else 0 */
} d8_error;

/* Streamed decoding: the rows leave as they are decoded, bottom row first
   as stored, and nothing holds the whole picture.  begin is called once,
   before any row, with the header and palette (indices NULL), once the
   file is known to be able to decode; never for one that cannot.  Rows may
   have gone out before a failure: only D8_STATUS_OK makes them a whole
   picture.  A callback that returns nonzero stops the decode with
   D8_STATUS_STOPPED (the masks then as far as the decode went).

   A sink either takes whole rows (rows: count rows of width bytes from
   row first_row, counted from the bottom) or, when bytes is not NULL, one
   stream of bytes, width bytes a row, cut anywhere (rows is then not
   called).  A byte sink may also give place and placed: for a plain
   picture the library asks place for memory to read the next count bytes
   straight into (NULL declines), then calls placed with the bytes it put
   there, at most count. */
typedef struct {
    int (*begin)(void *user, const d8_picture *header_and_palette);
    int (*rows)(void *user, const unsigned char *rows, unsigned first_row, unsigned count);
    int (*bytes)(void *user, const unsigned char *data, size_t count);
    unsigned char *(*place)(void *user, size_t count);
    int (*placed)(void *user, size_t count);
} d8_row_sink;

/* Decode a whole picture into *out from memory, a descriptor (read from
   its position to its end; not closed; a pipe reads like a file), or a
   file by name.  On failure out->indices is NULL.  masks may be NULL; err
   may be NULL. */
D8_API int d8_decode_memory(const void *data, size_t size, d8_masks *masks, d8_picture *out, d8_error *err);
D8_API int d8_decode_fd(int fd, d8_masks *masks, d8_picture *out, d8_error *err);
D8_API int d8_decode_file(const char *path, d8_masks *masks, d8_picture *out, d8_error *err);
/* Decode the file open on fd into sink, with user passed to every
   callback. */
D8_API int d8_decode_rows(int fd, d8_masks *masks, const d8_row_sink *sink, void *user, d8_error *err);
/* The same for fd open on a regular file of size bytes (as the caller's
   fstat says), read from its start: spares the library its own look at
   the file, for a batch that has looked already. */
D8_API int d8_decode_rows_sized(int fd, unsigned long long size, d8_masks *masks, const d8_row_sink *sink,
                                void *user, d8_error *err);
/* Streamed decoding of size bytes in memory.  A sink whose begin returns
   nonzero learns the header and palette and stops there
   (D8_STATUS_STOPPED): a probe that reads no pixel. */
D8_API int d8_decode_memory_rows(const void *data, size_t size, d8_masks *masks, const d8_row_sink *sink,
                                 void *user, d8_error *err);
/* d8_decode_rows_sized that also gives the file's blend counts in
   *blends (NULL: not counted); they are those of the whole file as a
   sequential run decodes it, also when a callback stopped the decode. */
D8_API int d8_decode_rows_counted(int fd, unsigned long long size, d8_masks *masks, const d8_row_sink *sink,
                                  void *user, d8_blends *blends, d8_error *err);
/* Count the blends of the file on fd (a regular file of size bytes, read
   from its start) without decoding it: the status and error record are
   those a decode would give (but for memory of its own that the decode
   takes), *blends its counts.  A plain file is read no further than its
   header, palette and code stream; its pixel stream is passed over (its
   length is all a count needs of it).  An archive is extracted whole: its
   CRC decides whether the file loads.  With D8_COUNT_QUICK in flags the
   count stops as soon as its counts are known, before the end of the file
   (a type-16 picture makes no blend whether it loads or not, so its
   header decides), and the status is then D8_STATUS_STOPPED: the counts
   hold, the rest of the file was not looked at.  A row
   sink, when not NULL, has its begin called as a decode would call it,
   with the header and palette (its other callbacks are never called);
   begin returning nonzero stops the count with D8_STATUS_STOPPED. */
#define D8_COUNT_QUICK 1u
D8_API int d8_count_fd(int fd, unsigned long long size, unsigned flags, const d8_row_sink *sink, void *user,
                       d8_blends *blends, d8_error *err);
/* The same over size bytes in memory. */
D8_API int d8_count_memory(const void *data, size_t size, unsigned flags, const d8_row_sink *sink, void *user,
                           d8_blends *blends, d8_error *err);
/* Release out->indices and set it to NULL; a second call does nothing. */
D8_API void d8_picture_free(d8_picture *pic);
/* The words of a failure, as d8tobmp prints them after "not converted: "
   ("damaged (the pixel stream ends early)", "not a D8 image", "archive
   damaged (CRC mismatch)"); "success" for D8_STATUS_OK.  The text lives in
   storage of the calling thread, valid until its next call. */
D8_API const char *d8_strerror(const d8_error *err);
/* The library's version, as d8tobmp --version prints it ("1.0"). */
D8_API const char *d8_version(void);

#ifdef __cplusplus
}
#endif

#endif /* D8_D8_H */
