// The release functions of the D8 record; d8image.h has the file format.
//
// A record holds at most four buffers: the code stream, the pixel stream,
// the image, and, for a type-32 file loaded whole, the block that holds the
// pixel stream and becomes the image.  While that block exists the pixel
// stream is a position inside it and owns nothing, so it is the block that
// is released.  The streams go first: a block-coded image releases them as
// soon as it is decoded, and every failure of the loader or the decoder
// releases all of them.
#include "d8/d8image.h"

#include "platform/heap.h"

void d8_clear(d8_image *img) {
    img->pixel_stream = nullptr;
    img->code_stream = nullptr;
    img->image = nullptr;
    img->pixel_block = nullptr;
}

void d8_free_streams(d8_image *img) {
    heap_free(img->code_stream);
    img->code_stream = nullptr;
    if (img->pixel_block != nullptr) {
        heap_free(img->pixel_block);  // pixel_stream lies inside it
        img->pixel_block = nullptr;
    } else {
        heap_free(img->pixel_stream);
    }
    img->pixel_stream = nullptr;
}

void d8_free(d8_image *img) {
    d8_free_streams(img);
    heap_free(img->image);
    img->image = nullptr;
}
