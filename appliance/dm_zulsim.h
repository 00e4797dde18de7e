// The data mover as one of zulsim's listener modules: on the appliance's address, port 3095,
// keeping each image's bytes in the data file the OST server reads its size from.
#pragma once

#include "appliance/dm_server.h"
#include "appliance/zulsim.h"

#include <string>

extern const zulsim_module_t zulsim_dm_module;

// Reads one --dm-fault text into the options: ACTION[=VALUE][,ACTION[=VALUE]...] with the
// actions fail-write=N (the n-th write fails), status=S (its status, -812 when not given),
// every (and so do all later writes), short-read=BYTES, delay=MS, drop-after=N (the connection
// is cut once after the n-th write), no-reconnect (the client may not come back), bsz=BYTES
// (the block size answered) and reserve-mb=N. False with a message.
bool dm_server_parse_fault(const std::string &text, dm_server_options *options, std::string *error);

// The data file a data-mover name ("<server>_<host>/<LSU>/<basename>_<date>.img") stands for
// in the store, or, for a name that is no image of the store, a file under <root>/dm; empty when
// the name would leave the root.
std::string dm_zulsim_path(zulsim_store_t *store, const std::string &name);

// Claims room in its LSU for the bytes a data-mover write adds to the data file at path, as a
// reservation on the NAS path does: false when the LSU's capacity would be passed.
bool dm_zulsim_claim(zulsim_store_t *store, const std::string &path, uint64_t added);

// The reader of a Parvel image (its data file has an extent map beside it): its bytes through its
// pool; null for any other file; a reader with a status when the map or its pool cannot be had.
std::shared_ptr<dm_server_reader> dm_zulsim_reader(zulsim_context_t *context,
                                                   const std::string &path);
