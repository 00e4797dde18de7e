// The retrieve queue of an open pool, as the pool object stops it. This build declares it; the
// store and retrieve streams define it.
#pragma once

struct vd_retrieve_queue_t;

// Stops the queue's thread and frees its jobs and the queue.
void vd_retrieve_queue_destroy(vd_retrieve_queue_t *queue);
