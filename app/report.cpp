// The report's words.  A line is put together in one buffer, names
// escaped (control characters and the backslash in C's way, bytes that
// are not UTF-8 and UTF-8 C1 controls in hex), and written with
// one call, so lines stay whole and no name reaches the terminal as a
// control sequence.
#include "app/report.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "app/bmpout.h"
#include "app/options.h"
#include "app/pngout.h"
#include "platform/showname.h"

#ifndef D8_VERSION
#error "D8_VERSION comes from the build (the project's version)"
#endif

namespace {

// Turns the outcomes, counts and errors of a run into lines of text on a stream the caller gives.
// A message with variable parts takes the one shared buffer from start, is built up with put, putf
// and put_name, and leaves through emit, which writes it and empties the buffer; fixed texts go
// straight to fputs. As the buffer is shared, a line has to be emitted before the next is started,
// and two threads must not report at once. What does not fit is cut, and the line still ends in a
// newline.
constexpr size_t LINE_MAX_BYTES = 128 * 1024;  // a line: two escaped paths (4 bytes a byte) and the words
// Only report_failure passes this on; the other messages have the name written into their own
// text, so a change of name has to be made there too.
constexpr char PREFIX[] = "d8tobmp: ";  // the program's name first, as GNU tools say what failed
constexpr char TRY_HELP[] = "Try 'd8tobmp --help' for more information.\n";

// Text being put together in a buffer of size bytes, always NUL-terminated;
// what does not fit is cut.
struct line {
    char *text;
    size_t size;
    // Bytes in text before the NUL, at most size - 1. The room left is computed as size - 1 - used
    // without a sign, so a larger value would wrap around and defeat the cut.
    size_t used;
};
// Static, so a report needs no allocation of its own for its text and an out-of-memory message can
// still be put together.
char line_text[LINE_MAX_BYTES];  // the report's line: one at a time
line out_line = {line_text, sizeof line_text, 0};

// Appends n bytes, or as many as fit. With size 131072 and used 131070, one byte of room is left:
// a 5-byte text adds its first byte, used becomes 131071, and further calls add nothing.
void put_bytes(line *l, const char *p, size_t n) {
    if (n > l->size - 1 - l->used) n = l->size - 1 - l->used;  // cut: never past the buffer
    std::memcpy(l->text + l->used, p, n);
    l->used += n;
    // Written even when n is 0, so putting an empty text still ends the buffer at used. put_name
    // depends on this NUL, because it hands show_name the whole buffer and no offset.
    l->text[l->used] = 0;
}

void put(line *l, const char *text) { put_bytes(l, text, std::strlen(text)); }

// The attribute has the compiler check the arguments against the format: the format is parameter 2
// and its values start at parameter 3.
void putf(line *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
void putf(line *l, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(l->text + l->used, l->size - l->used, format, ap);
    va_end(ap);
    // On an error used stays as it was, so whatever is put next goes over anything vsnprintf left
    // behind.
    if (n < 0) return;
    size_t room = l->size - 1 - l->used;
    // vsnprintf returns the length the whole text needs, not what it stored. With room for 10
    // bytes and a text of 25, used must grow by 10, or it would point past the buffer.
    l->used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

// Puts a file name escaped: nothing in it can split the line or reach the
// terminal as a control sequence.
void put_name(line *l, const char *name) { l->used = show_name(l->text, l->size, name); }

void emit(FILE *f, line *l) {
    put(l, "\n");
    // In a full buffer the put above adds nothing, so the last byte of the text gives way to the
    // newline. used is at least 1 here, as even an empty line has just received its newline.
    if (l->text[l->used - 1] != '\n') l->text[l->used - 1] = '\n';  // a cut line still ends
    std::fwrite(l->text, 1, l->used, f);
    l->used = 0;
}

// Resets the count only: the bytes of the last line stay in the buffer until a put or putf writes
// a NUL at the front. A new line must therefore begin with one of those and not with put_name.
line *start(void) {
    out_line.used = 0;
    return &out_line;
}

// Type 32 alone is called block-coded; any other value reads as plain.
const char *form_of(unsigned type) { return type == 32 ? "block-coded" : "plain"; }

// "320x200, 256 colours, block-coded, ARJ method 1"
void describe(line *l, const convert_outcome *o) {
    // The picture's facts are read from o->err, the same structure d8_strerror explains on a
    // failure, so it has to be filled in for a successful conversion as well.
    unsigned long colours = o->colours;
    putf(l, "%ux%u, %lu colour%s, %s", o->err.width, o->err.height, colours, colours == 1 ? "" : "s",
         form_of(o->err.type));
    // A negative method means there is none to name, and the ending is left out even for an
    // archive.
    if (o->err.archive && o->err.archive_method >= 0) putf(l, ", ARJ method %d", o->err.archive_method);
}

// Gives a noun phrase to follow "is" in a sentence. The mode is tested as given, so for a link the
// caller passes the mode of what it points to.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Declared ahead because report_outcome and report_failure call it before its body. Both unnamed
// namespace blocks are the same namespace within one source file, so this and the later definition
// are one function.
void outcome_line(FILE *f, const char *prefix, const convert_outcome *o, const char *replaced_from);

}  // namespace

// One literal, written as it stands. Its limits and defaults, such as level 0 to 12 and default 6,
// are typed in by hand and do not follow the PNG_LEVEL constants, so the two have to be changed
// together.
void report_help(FILE *f) {
    std::fputs("Usage: d8tobmp [OPTION]... [--] PATTERN...\n"
               "       d8tobmp [OPTION]... --files-from=FILE [PATTERN]...\n"
               "       d8tobmp [OPTION]... --from-plan=FILE [--shard=K/N]\n"
               "       d8tobmp [-v|-q] [-t] [--independent] -\n"
               "       d8tobmp --help | --version\n"
               "Converts every D8 image that matches a PATTERN (plain, block-coded, or the\n"
               "first member of an ARJ archive) into an 8-bit palettised BMP file in the\n"
               "current directory, named like the input with the extension .bmp.\n"
               "The program expands * and ? in a pattern's last component itself, ignoring\n"
               "ASCII case (a shell's glob does not), and skips hidden names.  The matches of\n"
               "all patterns and the names of --files-from are converted once each, in byte\n"
               "order of their paths, in one run.  A lone - reads one D8 file from standard\n"
               "input and writes its BMP to standard output.\n"
               "In a run over many files, the pixels of a block-coded image can depend on\n"
               "the files converted before it (dither masks run on from file to file), so\n"
               "convert a collection in one run (-r, --files-from, -j), or from one plan\n"
               "(--plan, then --from-plan with --shard), not in several independent runs\n"
               "(xargs may split a list); --independent makes each BMP what it would be alone.\n"
               "Success is silent.  A D8 image or archive that is not converted is named on\n"
               "standard error and makes the exit status 2; a file that is no D8 image at\n"
               "all is passed over in silence.\n"
               "\n"
               "Options, anywhere among the patterns (-- ends them):\n"
               "  -v, --verbose         report each file and a summary on standard error\n"
               "  -q, --quiet           say nothing on standard error (the status stays)\n"
               "  -s, --strict          a file that is no D8 image is a failure too\n"
               "  -o, --output-dir=DIR  write the BMP files into DIR, made if missing\n"
               "  -r, --recursive       match in the pattern's directory and every folder below\n"
               "                        (hidden folders, links to folders and the output\n"
               "                        directory are skipped); each BMP goes into the same\n"
               "                        folder below the output directory\n"
               "  -n, --no-clobber      keep a BMP file that exists; the file is still counted\n"
               "  -t, --test            load and decode every match and write nothing\n"
               "      --independent     dither masks afresh for every file\n"
               "      --no-sync         leave durability to the system (scratch outputs)\n"
               "  -f, --format=FORMAT   bmp (the default) or png: palettised PNG files named .png,\n"
               "                        the palette and indices exact, at the smallest bit depth\n"
               "      --png-level=N     PNG compression, 0 (stored) to 12 (smallest); default 6\n"
               "      --files-from=FILE  convert the names listed in FILE too (- for standard\n"
               "                        input), one a line; names, not patterns; with -r\n"
               "                        their folders are mirrored below the output directory\n"
               "  -0, --null            the names of --files-from end in NUL (find -print0)\n"
               "  -j, --jobs=N          convert with N worker processes, as one run (default 1)\n"
               "      --plan[=FILE]     write the run's plan (each file's start positions and\n"
               "                        blend counts) to FILE or standard output, and\n"
               "                        convert nothing\n"
               "      --from-plan=FILE  convert the files of a plan, each from its positions\n"
               "      --shard=K/N       only the K-th of N slices of the plan (equal work each)\n"
               "  -P, --progress        a progress line on standard error while it is a terminal\n"
               "      --json[=FILE]     one JSON object per file and a summary, to FILE or\n"
               "                        standard output\n"
               "  -h, --help            show this help and exit\n"
               "  -V, --version         show the version and exit\n"
               "\n"
               "Exit status:\n"
               "  0  every matched D8 image converted (with -t: would convert)\n"
               "  1  no pattern was given\n"
               "  2  a usage error; a D8 image or archive was not converted (with -s: any\n"
               "     matched file); or the help or report could not be written\n"
               "  3  nothing matches the patterns\n"
               "  4  a directory could not be listed (out of memory, or a fault of the system)\n"
               "  5  a planned file changed since it was planned\n"
               "\n"
               "Examples:\n"
               "  d8tobmp -v 'PICS/*.D8'           # report each file\n"
               "  d8tobmp -r -o BMP 'PICS/*.D8'    # the whole tree below PICS, into BMP/\n"
               "  find PICS -name '*.D8' -print0 | d8tobmp --files-from=- -0 -r -o BMP\n"
               "                                   # any list of files, in one run\n"
               "  d8tobmp -t -r '*.*'              # check a collection, write nothing\n"
               "  d8tobmp -f png -r -o PNG 'PICS/*.D8'  # PNG files instead of BMP\n"
               "  d8tobmp -j 8 -r -o BMP PICS      # eight processes, one run's bytes\n"
               "  d8tobmp --plan=P -r PICS; d8tobmp --from-plan=P --shard=2/8 -o BMP\n"
               "                                   # the second of eight slices, anywhere\n"
               "  d8tobmp - < PIC.ARJ > PIC.bmp    # one file, standard input to output\n",
               f);
}

// D8_VERSION must be a string literal, as it is joined to its neighbours at compile time.
void report_version(FILE *f) { std::fputs("d8tobmp " D8_VERSION "\n", f); }

// Tells whether the outcome is about an input that is no D8 image at all. A dangling link counts
// as one; err.foreign is consulted only after a load or decode failure, and for every other step
// the answer is 0 whatever err holds.
int report_foreign(const convert_outcome *o) {
    if (o->step == OUTCOME_DANGLING) return 1;
    if (o->step != OUTCOME_LOAD && o->step != OUTCOME_DECODE) return 0;
    return o->err.foreign;
}

// The report form, with no program name in front. replaced_from is the input that gave the same
// output name earlier, or null; it changes the words for a converted or a taken output only.
void report_outcome(FILE *f, const convert_outcome *o, const char *replaced_from) {
    outcome_line(f, "", o, replaced_from);
}

// The same sentence as report_outcome gives, but led by the program's name, as an error message.
void report_failure(FILE *f, const convert_outcome *o, const char *earlier) { outcome_line(f, PREFIX, o, earlier); }

namespace {

void outcome_line(FILE *f, const char *prefix, const convert_outcome *o, const char *replaced_from) {
    line *l = start();
    // Needed even when prefix is empty: it puts the NUL at the front of the buffer, without which
    // the path would be added after what the last line left there.
    put(l, prefix);
    put_name(l, o->path);
    switch (o->step) {
    case OUTCOME_CONVERTED:
        put(l, " -> ");
        put_name(l, o->out_name);
        put(l, " (");
        // With an earlier input this reads "B.D8 -> P.bmp (replaces the P.bmp written from A.D8
        // earlier in this run; 320x200, ...)"; without one, the description follows the bracket at
        // once.
        if (replaced_from != nullptr) {
            put(l, "replaces the ");
            put_name(l, o->out_name);
            put(l, " written from ");
            put_name(l, replaced_from);
            put(l, " earlier in this run; ");
        }
        describe(l, o);
        put(l, ")");
        break;
    case OUTCOME_TESTED:
        put(l, ": would write ");
        put_name(l, o->out_name);
        put(l, " (");
        describe(l, o);
        put(l, ")");
        break;
    case OUTCOME_KEPT:
        put(l, ": kept the existing ");
        put_name(l, o->out_name);
        put(l, " (-n; ");
        describe(l, o);
        put(l, ")");
        break;
    case OUTCOME_NO_INPUT:
        putf(l, ": not converted: cannot be opened (%s)", std::strerror(o->sys_errno));
        break;
    case OUTCOME_LOAD:
    case OUTCOME_DECODE:
        put(l, ": not converted: ");
        put(l, d8_strerror(&o->err));
        break;
    case OUTCOME_INPUT_NOT_REGULAR:
        putf(l, ": skipped: the input is %s, not a regular file", kind_of(o->in_mode));
        break;
    case OUTCOME_TAKEN:
        put(l, ": not written: ");
        put_name(l, o->out_name);
        put(l, " was written from ");
        // Without the earlier input's name the sentence still reads whole, with "another file" in
        // its place.
        put_name(l, replaced_from != nullptr ? replaced_from : "another file");
        put(l, " earlier in this run and is kept");
        break;
    case OUTCOME_DANGLING:
        put(l, ": skipped: dangling link");
        break;
    case OUTCOME_CHANGED:
        put(l, ": not converted: changed since it was planned (plan it again)");
        break;
    case OUTCOME_UNSAFE_NAME:
        put(l, ": skipped: a name with a .. component would put its BMP outside the output directory");
        break;
    case OUTCOME_SELF:
        put(l, ": skipped: the output ");
        put_name(l, o->out_name);
        put(l, " would replace the input itself");
        break;
    case OUTCOME_NOT_REGULAR:
        put(l, ": skipped: the output ");
        put_name(l, o->out_name);
        // out_symlink only adds words in front: a link to a folder gives "is a symbolic link to a
        // directory, not a regular file".
        putf(l, " is %s%s, not a regular file", o->out_symlink ? "a symbolic link to " : "", kind_of(o->out_mode));
        break;
    case OUTCOME_NOT_WRITTEN:
    // A step with no case of its own is reported as a failed write, so a new outcome needs its own
    // case above to get the right words.
    default:
        put(l, ": not written to ");
        put_name(l, o->out_name);
        put(l, ": ");
        // An errno of 0 stands for a write that moved fewer bytes than asked without giving a
        // reason; strerror(0) would read as a success.
        put(l, o->sys_errno != 0 ? std::strerror(o->sys_errno) : "a write fell short");
        if (o->out_existed) {
            put(l, "; the existing ");
            put_name(l, o->out_name);
            put(l, " is unchanged");
        }
        break;
    }
    emit(f, l);
}

}  // namespace

// Builds one sentence from the counts and does not check that they add up. With matched 3, written
// 2 and failed 1 it says "3 files matched: 2 written, 1 not converted".
void report_summary(FILE *f, const report_counts *c) {
    line *l = start();
    putf(l, "%lu file%s matched: ", c->matched, c->matched == 1 ? "" : "s");
    if (c->test) {
        // The test wording leaves out c->replaced, which is named only when files were really
        // written.
        putf(l, "%lu would be written", c->written);
        if (c->no_clobber || c->kept > 0) putf(l, ", %lu kept", c->kept);
        putf(l, ", %lu would not be converted (test: nothing was written)", c->failed);
    } else {
        putf(l, "%lu written", c->written);
        if (c->replaced > 0) putf(l, " (%lu replacing one written earlier in this run)", c->replaced);
        // With no_clobber set the kept count is shown even at 0, so a user of -n sees that nothing
        // was kept; without it, only a count above 0 appears.
        if (c->no_clobber || c->kept > 0) putf(l, ", %lu kept", c->kept);
        putf(l, ", %lu not converted", c->failed);
    }
    emit(f, l);
}

void report_no_pattern(FILE *f) { std::fputs("d8tobmp: no pattern given; try 'd8tobmp --help'\n", f); }

// err has three meanings: below 0 the list was read but names no file, 0 means it holds a NUL byte
// where lines were expected, and above 0 it is an errno. Only the last two add that nothing was
// converted.
void report_list_error(FILE *f, const char *name, int err) {
    line *l = start();
    put(l, "d8tobmp: the list ");
    put_name(l, std::strcmp(name, "-") == 0 ? "(standard input)" : name);
    if (err < 0) {
        put(l, " names no file");
    } else {
        if (err == 0) put(l, " holds a NUL byte: a list of NUL-separated names needs -0");
        else putf(l, " cannot be read: %s", err == ENOMEM ? "out of memory" : std::strerror(err));
        put(l, "; nothing was converted");
    }
    emit(f, l);
}

// An err of 0 means the search itself worked and found nothing, so the line ends after the
// pattern; otherwise err is the errno that stopped it.
void report_no_match(FILE *f, const char *pattern, int err) {
    line *l = start();
    put(l, "d8tobmp: nothing matches ");
    put_name(l, pattern);
    if (err == ENOENT || err == ENOTDIR) put(l, ": no such directory");
    else if (err != 0) putf(l, ": %s", std::strerror(err));
    emit(f, l);
}

// The wording is for a folder that is passed over; report_no_listing has the words for one that
// stops the run before any conversion.
void report_unreadable(FILE *f, const char *dir, int err) {
    line *l = start();
    put(l, "d8tobmp: ");
    put_name(l, dir);
    putf(l, ": skipped: %s", std::strerror(err));
    emit(f, l);
}

void report_no_listing(FILE *f, const char *dir, int err) {
    line *l = start();
    put(l, "d8tobmp: the directory ");
    if (dir != nullptr) {
        // An empty dir stands for the current directory and is shown as "."; a null dir leaves the
        // name out, giving "the directory could not be listed".
        put_name(l, dir[0] != 0 ? dir : ".");
        put(l, " ");
    }
    put(l, "could not be listed: ");
    put(l, err == ENOMEM ? "out of memory" : std::strerror(err));
    put(l, "; nothing was converted");
    emit(f, l);
}

// Fixed text through fputs alone: it touches neither the shared line buffer nor strerror.
void report_heap_damage(FILE *f) {
    std::fputs("d8tobmp: the program's memory was found damaged; the run ends here (status 1)\n", f);
}

void report_sync_failed(FILE *f, const char *dir, int err) {
    line *l = start();
    put(l, "d8tobmp: the folder ");
    put_name(l, dir);
    putf(l, " could not be synced: %s; the names given there may not survive a power cut", std::strerror(err));
    emit(f, l);
}

// bad_line changes meaning with damaged. When damaged is set it is the line at fault, or 0 for a
// file that is no plan as a whole; when damaged is 0, the value 1 means reading failed and any
// other value means writing failed. err is used only in that second case, so damaged=0 with
// bad_line=1 gives "cannot be read" and the reason.
void report_plan_error(FILE *f, const char *name, int err, size_t bad_line, int damaged) {
    line *l = start();
    put(l, "d8tobmp: the plan ");
    put_name(l, name);
    if (damaged && bad_line > 0) putf(l, " is damaged at line %zu (or is no plan of this version)", bad_line);
    else if (damaged) put(l, " is no plan of this version");
    else putf(l, " cannot be %s: %s", bad_line == 1 ? "read" : "written", std::strerror(err));
    emit(f, l);
}

void report_json_error(FILE *f, const char *name, int err) {
    line *l = start();
    put(l, "d8tobmp: the JSON records cannot be written to ");
    put_name(l, std::strcmp(name, "-") == 0 ? "standard output" : name);
    putf(l, ": %s", std::strerror(err));
    emit(f, l);
}

void report_workers_failed(FILE *f, int err) {
    line *l = start();
    putf(l, "d8tobmp: the worker processes failed (%s): not every file was converted", std::strerror(err));
    emit(f, l);
}

// Sums up failures that were not reported one by one: more is the number of further files, not the
// total, so 3 gives "3 more files not written for the same reason".
void report_repeated_fault(FILE *f, int err, unsigned long more) {
    line *l = start();
    putf(l, "d8tobmp: %s: %lu more file%s not written for the same reason", std::strerror(err), more,
         more == 1 ? "" : "s");
    emit(f, l);
}

void report_usage_error(FILE *f, int error, const char *arg) {
    // Another line here would say the same error twice; the hint at the end is still printed for
    // it.
    if (error != OPTIONS_ERR_GETOPT) {  // getopt_long has said its own line
        line *l = start();
        put(l, "d8tobmp: ");
        if (error == OPTIONS_ERR_NO_DIR) {
            // For this error arg is the option as the user gave it, with -o as the fallback; in
            // the format, level, shard and jobs branches it is the rejected value.
            put_name(l, arg != nullptr ? arg : "-o");
            put(l, " needs a directory");
        } else if (error == OPTIONS_ERR_NO_LIST) {
            put(l, "--files-from needs a file name (- for standard input)");
        } else if (error == OPTIONS_ERR_QUIET) {
            put(l, "-q and -v do not go together");
        } else if (error == OPTIONS_ERR_FORMAT) {
            put(l, "invalid format '");
            put_name(l, arg != nullptr ? arg : "");
            put(l, "': bmp or png");
        } else if (error == OPTIONS_ERR_LEVEL) {
            put(l, "invalid PNG level '");
            put_name(l, arg != nullptr ? arg : "");
            putf(l, "': a number from %d to %d", PNG_LEVEL_MIN, PNG_LEVEL_MAX);
        } else if (error == OPTIONS_ERR_SHARD) {
            put(l, "invalid shard '");
            put_name(l, arg != nullptr ? arg : "");
            put(l, "': K/N with 1 <= K <= N");
        } else if (error == OPTIONS_ERR_JOBS) {
            put(l, "invalid number of jobs '");
            put_name(l, arg != nullptr ? arg : "");
            // The bound is printed from JOBS_MAX, as the PNG levels are from their constants, so
            // these messages follow a change of the limits.
            putf(l, "': a number from 1 to %d", JOBS_MAX);
        } else if (error == OPTIONS_ERR_PLAN && arg != nullptr && std::strcmp(arg, "--shard") == 0) {
            put(l, "--shard does not go with --plan: a plan is of the whole run");
        } else if (error == OPTIONS_ERR_PLAN) {
            put(l, "--from-plan needs a file name, and takes no pattern, --files-from or --plan: the plan names the files");
        } else {
            put(l, "- (standard input) must be the only pattern, and -o, -r, -n, -j, --files-from, --plan, --shard "
                   "and --json do not go with it");
        }
        emit(f, l);
    }
    std::fputs(TRY_HELP, f);
}

void report_output_dir(FILE *f, const char *dir, int err) {
    line *l = start();
    put(l, "d8tobmp: the output directory ");
    put_name(l, dir);
    // An err of 0 is no success here: it says that the path exists but is something other than a
    // directory, a case with no errno to explain.
    if (err == 0) put(l, " exists and is not a directory");
    else putf(l, " cannot be made: %s", std::strerror(err));
    emit(f, l);
}

void report_stdout_terminal(FILE *f) {
    std::fputs("d8tobmp: standard output is a terminal; redirect it to a file or a pipe for the BMP\n", f);
}
