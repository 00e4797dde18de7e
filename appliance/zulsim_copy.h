// Copying a range of bytes between two image data files the way a deduplicating appliance
// would: only the stored data moves, holes stay holes, and the target reads back exactly the
// source's bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Copies up to length bytes from offset from_offset of the file from into the file to at
// to_offset, stopping at the end of the source. The target grows as needed; what it held in
// the range is replaced (bytes beyond the source's end are left as they were). Stops early,
// between pieces, when cancel becomes true. Answers the bytes copied, or -1 with a message.
int64_t zulsim_copy_range(const std::string &from, uint64_t from_offset, const std::string &to,
                          uint64_t to_offset, uint64_t length, std::string *error,
                          const std::atomic<bool> *cancel = nullptr,
                          std::atomic<uint64_t> *progress = nullptr);
