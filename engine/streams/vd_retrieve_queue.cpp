// The retrieve queue as an open pool holds it: none exists in this build.
#include "engine/streams/vd_retrieve_queue.h"

void vd_retrieve_queue_destroy(vd_retrieve_queue_t *) {}
