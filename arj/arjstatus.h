// ARJ statuses: the result of the extractor and of every function below it,
// and the words that say them to a person.
//
// A status is a small integer, 0 for success; any other value names the
// first failure, and statuses travel upward unchanged from the function
// that found it to arj_unpack_first.  Their values are fixed (the ones the
// DOS extractor used).  A failure is either damage (the archive is not
// what its own headers and CRCs say) or a kind of archive this extractor
// does not handle (a newer version, encryption, a foreign host's binary);
// the words of each status say which.
#pragma once

constexpr int ARJ_OK = 0;
constexpr int ARJ_ERR_BAD_HEADER = 4;       // member header without magic, or body above ARJ_HDR_MAX
constexpr int ARJ_ERR_TABLE = 5;            // methods 1-3: code lengths the table builder refuses
constexpr int ARJ_ERR_OPEN = 6;             // the output hook's open failed
constexpr int ARJ_ERR_READ = 7;             // end of file where data must be, or a failed read (arj_read_errno)
constexpr int ARJ_ERR_WRITE = 8;            // the output took fewer bytes than given: it has failed
constexpr int ARJ_ERR_DATA_CRC = 9;         // CRC-32 of the delivered data is wrong
constexpr int ARJ_ERR_DATA_END = 10;        // a compressed member read on past its data
constexpr int ARJ_ERR_FOREIGN_BINARY = 11;  // binary member from a host other than DOS
constexpr int ARJ_ERR_ENCRYPTED = 13;       // encrypted member
constexpr int ARJ_ERR_HEADER_CRC = 17;      // CRC-32 of a header body is wrong
constexpr int ARJ_ERR_MEMORY = 19;          // an allocation failed
constexpr int ARJ_ERR_NO_HEADER = 20;       // no main header found
constexpr int ARJ_ERR_METHOD = 25;          // packing method not handled
constexpr int ARJ_ERR_FILE_TYPE = 26;       // file type neither binary nor text
constexpr int ARJ_ERR_VERSION = 27;         // needs a newer extractor
constexpr int ARJ_ERR_END_HEADER = 30;      // end-of-archive header where a header was wanted

// The words of a failure status as a person reads them after "archive
// damaged" or "archive not supported" ("CRC mismatch", "the member is
// encrypted"), with *damaged set to 1 for damage and 0 for a kind not
// handled.  Null, and *damaged untouched, for ARJ_OK, for the statuses
// that are no verdict on the archive (ARJ_ERR_MEMORY, ARJ_ERR_WRITE) and
// for values that are no status.
const char *arj_status_words(int status, int *damaged);
