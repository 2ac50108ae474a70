// The words of the extractor's statuses.  See arjstatus.h.
#include "arj/arjstatus.h"

namespace {

struct status_words {
    int status;
    int damaged;  // 1: the archive is damaged; 0: it is of a kind not handled
    const char *words;
};

const status_words WORDS[] = {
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

}  // namespace

const char *arj_status_words(int status, int *damaged) {
    for (const status_words &w : WORDS) {
        if (w.status != status) continue;
        *damaged = w.damaged;
        return w.words;  // a verdict on the archive
    }
    return nullptr;  // success, no verdict on the archive, or no status
}
