// Extraction of an ARJ archive's first member.
//
// The archive starts with a main header (found by the header search, then
// read like any header); the first member's header follows the main
// header's last extended-header size directly, and the member's data,
// compsize bytes, follows its own header.  Method 0 stores the bytes
// (arj/sink.h), methods 1 to 3 share one Huffman-coded LZ77 format
// (arj/decode.h) and method 4 is an LZ77 format with fixed prefix codes
// (arj/decodefast.h).  Every delivered byte passes the CRC-32 register,
// which must end as the complement of the member's CRC.  Nothing after the
// first member's data is read.
#include "arj/arjunpack.h"

#include <cstring>

#include "arj/arjhdr.h"
#include "arj/crc32.h"
#include "arj/decode.h"
#include "arj/decodefast.h"
#include "arj/sink.h"

namespace {

int32_t first_hdr_pos = 0;  // file position of the main header
arj_member opened = {0, 0, 0, 0, {0}};  // the member of the last open hook

constexpr const char *MODE_BINARY = "wb";  // open mode of a binary member
constexpr const char *MODE_TEXT = "w";     // open mode of a text member

// Moves arcfile forward past the member's compsize bytes of data.
void arj_skip_member_data(void) {
    // compsize is the header's unsigned 32-bit size; skip forward by it.
    fseek(arcfile, static_cast<long>(static_cast<uint32_t>(compsize)), SEEK_CUR);
}

// Member checks in their order (version, encryption, method, file type);
// on a refusal the member's data is skipped first.
int arj_check_member(void) {
    int status = ARJ_OK;
    if (version_needed > ARJ_MAX_VERSION) {
        status = ARJ_ERR_VERSION;
    } else if (hdr_flags & ARJ_FLAG_ENCRYPTED) {
        status = ARJ_ERR_ENCRYPTED;
    } else if (pack_method > ARJ_METHOD_FASTEST ||
               (pack_method == ARJ_METHOD_FASTEST && archiver_version == ARJ_OLD_ARCHIVER)) {
        // Method 4 of archiver version 1 is a different format.
        status = ARJ_ERR_METHOD;
    } else if (file_type != ARJ_FILE_BINARY && file_type != ARJ_FILE_TEXT) {
        status = ARJ_ERR_FILE_TYPE;
    }
    if (status != ARJ_OK) arj_skip_member_data();
    return status;  // the first check that applies, or ARJ_OK
}

}  // namespace

int arj_extract(void) {
    int status = arj_check_member();
    if (status != ARJ_OK) return status;  // refused, data skipped

    opened.method = pack_method;
    opened.compsize = static_cast<uint32_t>(compsize);
    opened.origsize = static_cast<uint32_t>(origsize);
    opened.stored_in_file = pack_method == ARJ_METHOD_STORED ? arj_stored_in_file() : 0;
    std::memcpy(opened.name, filename, ARJ_NAME_MAX);
    outfile = arj_call_open(filename, file_type == ARJ_FILE_TEXT ? MODE_TEXT : MODE_BINARY);
    if (outfile == 0) {
        arj_skip_member_data();
        return ARJ_ERR_OPEN;  // the output could not be opened
    }
    // A binary file from another host may not mean the same here; it is
    // delivered whole, but the outcome says so.
    int pending = (host_system != ARJ_HOST_DOS && file_type == ARJ_FILE_BINARY) ? ARJ_ERR_FOREIGN_BINARY : ARJ_OK;

    crc = CRC_PRESET;
    if (pack_method == ARJ_METHOD_STORED) status = arj_copy_stored();
    else if (pack_method < ARJ_METHOD_FASTEST) status = decode();
    else status = decode_fast();
    // A foreign binary member would end with its own status even when the
    // output fails on the way; the early stop must not change that.
    if (status == ARJ_ERR_WRITE && pending != ARJ_OK) return pending;  // the output failed, the member is foreign
    if (status != ARJ_OK) return status;  // copy or decoder failed, or the output did; output left open

    arj_call_close(outfile);
    if ((crc ^ CRC_PRESET) != member_crc) return ARJ_ERR_DATA_CRC;  // data damaged
    return pending;  // delivered whole and intact
}

const arj_member *arj_opened_member(void) { return &opened; }

int arj_unpack_errno(void) { return arj_read_errno; }

int arj_unpack_memory(uint32_t *bytes) { return arj_noted_memory(bytes); }

namespace {

// The extraction proper, with the hooks installed.
int unpack_first(FILE *stream) {
    arj_read_errno = 0;
    arj_note_memory(0, 0);
    if (!arj_alloc_arrays()) return ARJ_ERR_MEMORY;  // no work arrays
    arj_make_crctable();
    arcfile = stream;

    first_hdr_pos = arj_find_header(arcfile);
    if (first_hdr_pos < 0) {
        arj_free_arrays();
        return -first_hdr_pos;  // 7: end of file first, or a read failed; 20: no header below the limit
    }
    fseek(arcfile, first_hdr_pos, SEEK_SET);

    int status = arj_read_header(1, arcfile);
    if (status == ARJ_OK) status = arj_read_header(0, arcfile);
    if (status == ARJ_OK) status = arj_extract();
    arj_free_arrays();
    // Bytes that could not be read came in as the end of the file (or, in
    // a compressed member, as 0xFF): whatever the extraction made of them
    // afterwards, the cause is the failed read.
    if (arj_read_errno != 0) return ARJ_ERR_READ;  // a read of the archive failed
    return status;  // the first failure, or the member's outcome
}

}  // namespace

int arj_unpack_first(FILE *stream, const arj_hooks *hooks, void *user) {
    // The hooks belong to this call: once it returns, nothing of the
    // extractor may reach the caller's output or its user pointer.
    arj_use_hooks(hooks, user);
    int status = unpack_first(stream);
    arj_use_hooks(nullptr, nullptr);
    return status;  // the extraction's outcome
}
