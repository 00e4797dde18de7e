// The lists a host walks on the appliance (LSUs, images): how a list handle comes to life from
// the appliance's open-list reply and goes when the appliance has closed the list.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"
#include "lib/stspiKorvane/pgnstate.h"

// The end of an open-list body (sts is the open request's answer, reply its body): the new list
// keeps the server and the appliance's list handle and counts as an open handle, and *out is it;
// a failed open frees it and leaves *out as it was. Answers sts.
template <typename List>
sts_t pgn_list_adopt(sts_t sts, pgn_server_handle_t *sh, const void *reply, List *list,
                     List **out) {
    if (sts != STS_OK) {
        delete list;
        return sts;
    }
    list->server = sh;
    list->list_handle = static_cast<const ost_handle_reply_t *>(reply)->handle;
    pgn_open_handle_count++;
    *out = list;
    return STS_OK;
}

// The end of a close-list body: a list the appliance closed is freed and no longer counts; after
// a failed close the host keeps it and may close it again.
template <typename List> void pgn_list_release(sts_t sts, List *list) {
    if (sts != STS_OK)
        return;
    delete list;
    pgn_count_down(pgn_open_handle_count);
}
