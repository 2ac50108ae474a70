/*
 * Decodes an image band by band with either decoder, carrying one cursor and one column array
 * through all the bands, so that output and leftover state can be compared.
 */
#include "tests/support/bandrun.h"

band_run run_bands(const d8_image *img, const d8_similar_bits *similar, bool fast, int left, int up) {
    const int w = static_cast<int16_t>(img->hdr.width);
    const int h = static_cast<int16_t>(img->hdr.height);
    band_run r;
    d8_set_blend_positions(left, up);
    // Odd widths need the extra entry: w = 7 gives 4.
    std::vector<d8_column> columns(static_cast<size_t>(w / 2 + 1), d8_column{0, 0});
    r.out.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    d8_cursor cur{img->code_stream, img->code_stream + img->hdr.code_size, img->pixel_stream,
                  img->pixel_stream + img->hdr.pixel_size};
    for (int row = 0; row < h; row += 4) {
        // The last band may be shorter: h = 10 gives 4, 4 and 2 rows.
        int rows = h - row < 4 ? h - row : 4;
        uint8_t *dst = r.out.data() + static_cast<size_t>(row) * static_cast<size_t>(w);
        r.statuses.push_back(fast ? d8_unblock_band(img, similar, columns.data(), &cur, dst, rows)
                                  : d8_unblock_row2(img, columns.data(), &cur, dst, rows));
    }
    r.codes_used = static_cast<size_t>(cur.codes - img->code_stream);
    r.pixels_used = static_cast<size_t>(cur.pixels - img->pixel_stream);
    d8_blend_positions(&r.left, &r.up);
    // -1 keeps a column that is not flat distinct from one flat in colour 0.
    for (const d8_column &c : columns) r.columns.push_back(c.flat ? c.color : -1);
    return r;
}
