// The release functions of the D8 record; d8image.h has the file format.
//
// A record holds at most three buffers: the code stream, the pixel stream
// (only where a caller holds it) and the image.  The streams go first: the
// loader releases them once the load is over, and every failure of the
// loader or the decoder releases all of them.
#include "d8/d8image.h"

#include "platform/heap.h"

void d8_clear(d8_image *img) {
    img->pixel_stream = nullptr;
    img->code_stream = nullptr;
    img->image = nullptr;
}

void d8_free_streams(d8_image *img) {
    heap_free(img->code_stream);
    img->code_stream = nullptr;
    heap_free(img->pixel_stream);
    img->pixel_stream = nullptr;
}

void d8_free(d8_image *img) {
    d8_free_streams(img);
    heap_free(img->image);
    img->image = nullptr;
}
