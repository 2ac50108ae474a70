#include "app/report.h"

#include <sys/stat.h>

#include <cstring>

#include "app/bmpout.h"
#include "arj/arjread.h"

#ifndef D8_VERSION
#error "D8_VERSION comes from the build (the project's version)"
#endif

namespace {

constexpr size_t REASON_MAX = 160;  // longest reason text, with room to spare

// The extractor's statuses as a user reads them: the words after "archive"
// and whether the archive is damaged or only of a kind not handled.
struct arj_reason {
    int status;
    int damaged;  // 1: "archive damaged", 0: "archive not supported"
    const char *words;
};
const arj_reason ARJ_REASONS[] = {
    {ARJ_ERR_BAD_HEADER, 1, "bad member header"},
    {ARJ_ERR_TABLE, 1, "bad Huffman table"},
    {ARJ_ERR_OPEN, 1, "the member cannot be opened"},
    {ARJ_ERR_READ, 1, "it ends early"},
    {ARJ_ERR_DATA_CRC, 1, "CRC mismatch"},
    {ARJ_ERR_DATA_END, 1, "the packed data ends early"},
    {ARJ_ERR_FOREIGN_BINARY, 0, "a binary member from a host other than DOS"},
    {ARJ_ERR_ENCRYPTED, 0, "the member is encrypted"},
    {ARJ_ERR_HEADER_CRC, 1, "header CRC mismatch"},
    {ARJ_ERR_NO_HEADER, 1, "no archive header"},
    {ARJ_ERR_METHOD, 0, "unsupported packing method"},
    {ARJ_ERR_FILE_TYPE, 0, "unsupported file type"},
    {ARJ_ERR_VERSION, 0, "needs a newer ARJ version"},
    {ARJ_ERR_END_HEADER, 1, "it holds no member"},
};

const char *form_of(uint32_t type) { return type == D8_TYPE_BLOCK ? "block-coded" : "plain"; }

unsigned long colours_of(const d8_header *hdr) {
    int n = hdr->palette_bits > BMP_MAX_PALETTE_BITS ? BMP_MAX_PALETTE_BITS : hdr->palette_bits;
    return 1ul << n;
}

// "320x200, 256 colours, block-coded, ARJ method 1"
void describe(const convert_outcome *o, char *buf, size_t size) {
    unsigned long colours = colours_of(&o->hdr);
    int n = std::snprintf(buf, size, "%ux%u, %lu colour%s, %s", o->hdr.width, o->hdr.height, colours,
                          colours == 1 ? "" : "s", form_of(o->hdr.type));
    if (o->d8.arj && o->d8.arj_method >= 0 && n >= 0 && static_cast<size_t>(n) < size)
        std::snprintf(buf + n, size - static_cast<size_t>(n), ", ARJ method %d", o->d8.arj_method);
}

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

void report_help(FILE *f) {
    std::fputs("Usage: d8tobmp [-v] [-s] [--] 'PATTERN'\n"
               "       d8tobmp --help | --version\n"
               "Converts every D8 image that matches PATTERN (plain, block-coded, or the\n"
               "first member of an ARJ archive) into an 8-bit palettised BMP file in the\n"
               "current directory, named like the input with the extension .bmp.\n"
               "Quote the pattern: the program expands it itself (* and ?, ASCII case\n"
               "ignored), and only the first argument after the options counts.\n"
               "\n"
               "Options, only before the pattern (-- ends them):\n"
               "  -v, --verbose  report each matched file and a summary on standard error\n"
               "  -s, --strict   exit with status 2 when a matched file was not converted\n"
               "  -h, --help     show this help and exit\n"
               "  -V, --version  show the version and exit\n"
               "\n"
               "Exit status:\n"
               "  0  the pattern matched at least one file (with -s: and each was converted)\n"
               "  1  no pattern was given\n"
               "  2  with -s: at least one matched file was not converted\n"
               "  3  nothing matches the pattern\n"
               "  4  the directory could not be listed: out of memory\n"
               "\n"
               "Example:\n"
               "  d8tobmp -v 'PICS/*.D8'\n",
               f);
}

void report_version(FILE *f) { std::fputs("d8tobmp " D8_VERSION "\n", f); }

const char *report_d8_reason(const convert_outcome *o, char *buf, size_t size) {
    const d8_detail *d = &o->d8;
    const char *why = nullptr;
    switch (d->why) {
    case D8_WHY_EMPTY: why = "the file is empty"; break;
    case D8_WHY_SHORT_HEADER: why = "the file ends inside the header"; break;
    case D8_WHY_MAGIC: why = "it does not begin with GdbG"; break;
    case D8_WHY_TYPE:
        std::snprintf(buf, size, "not a D8 image, or damaged (unknown type %u)", o->hdr.type);
        return buf;
    case D8_WHY_PALETTE_SIZE:
        std::snprintf(buf, size, "not a D8 image, or damaged (a palette of %u bytes, more than %zu)",
                      o->hdr.palette_size, D8_PALETTE_MAX);
        return buf;
    case D8_WHY_SHORT_PALETTE: why = "the palette ends early"; break;
    case D8_WHY_SHORT_CODES: why = "the code stream ends early"; break;
    case D8_WHY_SHORT_PIXELS: why = "the pixel stream ends early"; break;
    case D8_WHY_TRAILING: why = "bytes after the pixel stream"; break;
    case D8_WHY_DIMENSIONS: why = "width or height above 32767"; break;
    case D8_WHY_RAW_SIZE:
        std::snprintf(buf, size, "not a D8 image, or damaged (a pixel stream of %u bytes for %ux%u pixels)",
                      o->hdr.pixel_size, o->hdr.width, o->hdr.height);
        return buf;
    case D8_WHY_BLOCKS: why = "the code or pixel stream is too short for the blocks"; break;
    case D8_WHY_READ:
        std::snprintf(buf, size, "read error (%s)", std::strerror(d->read_errno));
        return buf;
    case D8_WHY_ARCHIVE:
        if (d->arj_status == ARJ_ERR_MEMORY) return "out of memory";
        for (const arj_reason &r : ARJ_REASONS) {
            if (r.status != d->arj_status) continue;
            std::snprintf(buf, size, "archive %s (%s)", r.damaged ? "damaged" : "not supported", r.words);
            return buf;
        }
        std::snprintf(buf, size, "archive damaged (extractor status %d)", d->arj_status);
        return buf;
    default: break;
    }
    if (o->result == D8_ERR_MEMORY) {
        if (d->stream_size > 0) {
            std::snprintf(buf, size, "out of memory (for a stream of %u bytes)", d->stream_size);
            return buf;
        }
        return "out of memory";
    }
    if (o->result == D8_ERR_READ) return "read error";
    if (why == nullptr) return "not a D8 image, or damaged";
    std::snprintf(buf, size, "not a D8 image, or damaged (%s)", why);
    return buf;
}

void report_outcome(FILE *f, const char *path, const convert_outcome *o, const char *dir,
                    const char *replaced_from) {
    char what[REASON_MAX];
    switch (o->step) {
    case OUTCOME_CONVERTED:
        describe(o, what, sizeof what);
        if (replaced_from != nullptr)
            std::fprintf(f, "%s -> %s (replaces the %s written from %s%s earlier in this run; %s)\n", path,
                         o->out_name, o->out_name, dir, replaced_from, what);
        else
            std::fprintf(f, "%s -> %s (%s)\n", path, o->out_name, what);
        return;
    case OUTCOME_NO_INPUT:
        std::fprintf(f, "%s: not converted: cannot be opened (%s)\n", path, std::strerror(o->sys_errno));
        return;
    case OUTCOME_LOAD:
    case OUTCOME_DECODE:
        std::fprintf(f, "%s: not converted: %s\n", path, report_d8_reason(o, what, sizeof what));
        return;
    case OUTCOME_NO_NAME:
        std::fprintf(f, "%s: not converted: out of memory\n", path);
        return;
    case OUTCOME_SELF:
        std::fprintf(f, "%s: skipped: the output %s would replace the input itself\n", path, o->out_name);
        return;
    case OUTCOME_NOT_REGULAR:
        std::fprintf(f, "%s: skipped: the output %s is %s%s, not a regular file\n", path, o->out_name,
                     o->out_symlink ? "a symbolic link to " : "", kind_of(o->out_mode));
        return;
    case OUTCOME_NOT_WRITTEN:
    default: {
        const char *reason = o->sys_errno != 0 ? std::strerror(o->sys_errno) : "a write fell short";
        if (o->out_existed)
            std::fprintf(f, "%s: not written: %s; the existing %s is unchanged\n", o->out_name, reason,
                         o->out_name);
        else
            std::fprintf(f, "%s: not written: %s\n", o->out_name, reason);
        return;
    }
    }
}

void report_summary(FILE *f, unsigned long matched, unsigned long converted) {
    std::fprintf(f, "%lu file%s matched: %lu converted, %lu not converted\n", matched, matched == 1 ? "" : "s",
                 converted, matched - converted);
}

void report_extra_arguments(FILE *f, int ignored) {
    std::fprintf(f,
                 "d8tobmp: only the first pattern counts, %d more argument%s ignored; "
                 "quote the pattern so that the shell does not expand it\n",
                 ignored, ignored == 1 ? "" : "s");
}

void report_no_pattern(FILE *f) { std::fputs("d8tobmp: no pattern given; see d8tobmp --help\n", f); }

void report_no_match(FILE *f, const char *pattern) { std::fprintf(f, "d8tobmp: nothing matches %s\n", pattern); }

void report_no_listing(FILE *f) { std::fputs("d8tobmp: the directory could not be listed: out of memory\n", f); }
