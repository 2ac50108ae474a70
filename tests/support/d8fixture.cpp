/*
 * Builds D8 records by hand, turns them into the bytes of a file and runs those through the
 * loader, so that tests get pixels, a status or a public picture. A record from d8fix_block_image
 * is flattened by d8fix_file_of, decoded by d8fix_decompress and read out by d8fix_pixels;
 * d8fix_decode_block runs that whole chain. The record owns its streams and image, so what a test
 * needs from them has to be copied before d8_free.
 */
#include "tests/support/d8fixture.h"

#include <cstring>

#include "platform/heap.h"

namespace {

// An empty vector gives null, which d8fix_file_of takes as no stream; otherwise the record owns
// the block until d8_free.
uint8_t *heap_copy(const std::vector<uint8_t> &v) {
    if (v.empty()) return nullptr;
    uint8_t *p = static_cast<uint8_t *>(heap_alloc(v.size()));
    std::memcpy(p, v.data(), v.size());
    return p;
}

}  // namespace

void d8fix_block_image(d8_image *img, int width, int height, const std::vector<uint8_t> &palette,
                       const std::vector<uint8_t> &code, const std::vector<uint8_t> &pixels) {
    std::memset(img, 0, sizeof *img);
    std::memcpy(img->hdr.magic, "GdbG", 4);
    img->hdr.type = D8_TYPE_BLOCK;
    img->hdr.width = static_cast<uint16_t>(width);
    img->hdr.height = static_cast<uint16_t>(height);
    img->hdr.palette_bits = 8;
    img->hdr.palette_size = static_cast<uint16_t>(palette.size());
    // code_size holds 16 bits and d8fix_file_of copies only that many bytes, so code must not
    // exceed 65535.
    img->hdr.code_size = static_cast<uint16_t>(code.size());
    img->hdr.pixel_size = static_cast<uint32_t>(pixels.size());
    // Only the copy is capped: 1100 bytes of palette give palette_size 1100 with 1024 stored.
    std::memcpy(img->palette, palette.data(), palette.size() < 1024 ? palette.size() : 1024);
    img->code_stream = heap_copy(code);
    img->pixel_stream = heap_copy(pixels);
}

int d8fix_decompress(d8_image *img) {
    // Taken first, since d8_free releases the streams these bytes are copied from.
    std::vector<uint8_t> file = d8fix_file_of(img);
    d8_free(img);
    d8_image out;
    std::memset(&out, 0, sizeof out);
    int decoded = D8_OK;
    int status = d8_read_memory(&out, file.data(), file.size(), nullptr, nullptr, &decoded);
    if (status == D8_OK) status = decoded;
    // img takes over the decoded buffer, so the caller's d8_free(img) releases it.
    img->image = out.image;  // null unless the decode succeeded
    return status;
}

std::vector<uint8_t> d8fix_decode_block(int width, int height, const std::vector<uint8_t> &palette,
                                        const std::vector<uint8_t> &code, const std::vector<uint8_t> &pixels,
                                        int *status) {
    d8_image img;
    d8fix_block_image(&img, width, height, palette, code, pixels);
    int s = d8fix_decompress(&img);
    if (status != nullptr) *status = s;
    std::vector<uint8_t> out = d8fix_pixels(&img);
    d8_free(&img);
    return out;
}

std::vector<uint8_t> d8fix_file_of(const d8_image *img) {
    const uint8_t *hdr = reinterpret_cast<const uint8_t *>(&img->hdr);
    std::vector<uint8_t> file(hdr, hdr + D8_HEADER_SIZE);
    size_t palette = img->hdr.palette_size < D8_PALETTE_MAX ? img->hdr.palette_size : D8_PALETTE_MAX;
    file.insert(file.end(), img->palette, img->palette + palette);
    if (img->code_stream != nullptr) file.insert(file.end(), img->code_stream, img->code_stream + img->hdr.code_size);
    if (img->pixel_stream != nullptr) {
        file.insert(file.end(), img->pixel_stream, img->pixel_stream + img->hdr.pixel_size);
    }
    return file;
}

std::vector<uint8_t> d8fix_concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

FILE *d8fix_stream(const std::vector<uint8_t> &bytes) {
    FILE *f = std::tmpfile();
    if (f == nullptr) return nullptr;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    // The bytes must be flushed and the position set back before the same stream may be read.
    std::fflush(f);
    std::rewind(f);
    return f;
}

int d8fix_read(d8_image *img, const std::vector<uint8_t> &bytes) {
    std::memset(img, 0, sizeof *img);
    return d8_read(img, d8fix_stream(bytes), nullptr);
}

std::vector<uint8_t> d8fix_pixels(const d8_image *img) {
    // Widened first: 65535 * 65535 is 4294836225, too large for the int that 16-bit fields are
    // promoted to.
    size_t n = static_cast<size_t>(img->hdr.width) * img->hdr.height;
    if (img->image == nullptr) return {};
    return std::vector<uint8_t>(img->image, img->image + n);
}

std::vector<uint8_t> d8fix_grey_palette(void) {
    std::vector<uint8_t> p(1024, 0);
    for (int i = 0; i < 256; i++) d8fix_set_entry(p, i, i, i, i);
    return p;
}

// An entry takes four bytes, so entry 2 sits at offsets 8 to 11. The index is not checked: palette
// must already hold 4 * index + 4 bytes.
void d8fix_set_entry(std::vector<uint8_t> &palette, int index, int blue, int green, int red) {
    palette[static_cast<size_t>(4 * index)] = static_cast<uint8_t>(blue);
    palette[static_cast<size_t>(4 * index + 1)] = static_cast<uint8_t>(green);
    palette[static_cast<size_t>(4 * index + 2)] = static_cast<uint8_t>(red);
    palette[static_cast<size_t>(4 * index + 3)] = 0;
}

d8_picture d8fix_picture_of(const d8_image *img) {
    d8_picture pic;
    std::memset(&pic, 0, sizeof pic);
    // Read as signed 16-bit: 32767 stays, 32768 becomes 4294934592, so d8fix_picture_top_first
    // needs sizes up to 32767.
    pic.width = static_cast<unsigned>(static_cast<int16_t>(img->hdr.width));
    pic.height = static_cast<unsigned>(static_cast<int16_t>(img->hdr.height));
    pic.type = img->hdr.type;
    pic.colours = 1u << (img->hdr.palette_bits > 8 ? 8 : img->hdr.palette_bits);
    std::memcpy(pic.palette, img->palette, sizeof pic.palette);
    pic.archive_method = -1;
    return pic;
}

d8_picture d8fix_picture_top_first(const d8_image *img, std::vector<uint8_t> *rows) {
    d8_picture pic = d8fix_picture_of(img);
    rows->assign(static_cast<size_t>(pic.width) * pic.height, 0);
    for (unsigned r = 0; r < pic.height; r++) {
        // Stored row r goes to height - 1 - r: of 3 rows, row 0 lands in 2 and row 2 in 0.
        std::memcpy(rows->data() + static_cast<size_t>(pic.height - 1 - r) * pic.width,
                    img->image + static_cast<size_t>(r) * pic.width, pic.width);
    }
    // The picture borrows this buffer, so rows must outlive it and not be resized.
    pic.indices = rows->data();
    return pic;
}
