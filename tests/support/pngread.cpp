// PNG files read back with libpng (tests/support/pngread.h).
#include "tests/support/pngread.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t MOST_PIXELS = size_t{32767} * 32767;  // the largest D8 picture

// at counts the bytes already handed out and never passes the file's size, so the subtraction in
// read_mem cannot wrap.
struct mem_source {
    const std::vector<uint8_t> *file;
    size_t at;
};

// Both handlers reach this through libpng's error pointer; an error overwrites text, a warning is
// kept only while text is empty.
struct messages {
    char text[256];
    std::jmp_buf jump;
};

void read_mem(png_structp png, png_bytep data, png_size_t length) {
    mem_source *src = static_cast<mem_source *>(png_get_io_ptr(png));
    if (src->file->size() - src->at < length) png_error(png, "read past the end of the file");
    std::memcpy(data, src->file->data() + src->at, length);
    src->at += length;
}

// libpng requires that an error handler does not return; the jump goes back to the setjmp in
// libpng_read.
[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
    messages *m = static_cast<messages *>(png_get_error_ptr(png));
    std::snprintf(m->text, sizeof m->text, "error: %s", msg);
    std::longjmp(m->jump, 1);
}

void on_warning(png_structp png, png_const_charp msg) {
    messages *m = static_cast<messages *>(png_get_error_ptr(png));
    if (m->text[0] == 0) std::snprintf(m->text, sizeof m->text, "warning: %s", msg);
}

// The libpng part, where a longjmp may land: only plain data and the
// caller's objects cross it.
void libpng_read(const std::vector<uint8_t> *file, pngread_file *out, std::vector<png_bytep> *rows, messages *m) {
    mem_source src = {file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, m, on_error, on_warning);
    if (png == nullptr) {
        std::snprintf(m->text, sizeof m->text, "no read struct");
        return;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 on the direct call and 1 after on_error's jump, which lands here to free both
    // structs. What out received before the error stays.
    if (info == nullptr || setjmp(m->jump) != 0) {
        if (info == nullptr) std::snprintf(m->text, sizeof m->text, "no info struct");
        png_destroy_read_struct(&png, &info, nullptr);
        return;
    }
    png_set_read_fn(png, &src, read_mem);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    out->width = w;
    out->height = h;
    out->depth = depth;
    out->colour_type = colour;
    out->interlace = interlace;
    png_colorp pal = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &pal, &entries) == PNG_INFO_PLTE) {
        for (int i = 0; i < entries; i++) {
            out->plte.push_back(pal[i].red);
            out->plte.push_back(pal[i].green);
            out->plte.push_back(pal[i].blue);
        }
    }
    // Checked before the resize, so the header's sizes alone cannot demand more than 1073676289
    // bytes of indices.
    if (size_t{w} * h > MOST_PIXELS) png_error(png, "larger than any picture written");
    // Must come before png_read_update_info, so that rowbytes counts the unpacked row: 10 pixels
    // of 2 bits go from 3 bytes to 10.
    if (colour == PNG_COLOR_TYPE_PALETTE && depth < 8) png_set_packing(png);  // one index a byte, values kept
    png_read_update_info(png, info);
    // Each row has exactly w bytes in indices; 8-bit RGB needs 3 * w, would run past its row and
    // ends here.
    if (png_get_rowbytes(png, info) != w) png_error(png, "rows are not one byte a pixel");
    out->indices.resize(size_t{w} * h);
    rows->resize(h);
    for (png_uint_32 y = 0; y < h; y++) (*rows)[y] = out->indices.data() + size_t{y} * w;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
}

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

pngread_file pngread_bytes(const std::vector<uint8_t> &file) {
    pngread_file out;
    std::vector<png_bytep> rows;
    messages m;
    m.text[0] = 0;
    libpng_read(&file, &out, &rows, &m);
    out.error = m.text;
    // Walks the chunks without libpng, also after an error. The signature takes 8 bytes, and a
    // chunk 12 besides its data, so IHDR with 13 data bytes moves at from 8 to 33.
    size_t at = 8;
    while (at + 12 <= file.size()) {
        out.chunks.emplace_back(reinterpret_cast<const char *>(&file[at + 4]), 4);
        at += 12 + size_t{be32(&file[at])};
    }
    // False when a length points past the end or when 1 to 11 bytes are left over.
    out.whole_chunks = at == file.size();
    return out;
}
