// What the test appliance keeps beside its store while it runs: the events it reports to event
// channels, and the asynchronous copies it runs in the background. A listener module of its
// own, started before the OST server and stopped after it, so that no copy outlives the store.
#pragma once

#include "appliance/zulsim.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ost_image_info_v2_t;

extern const zulsim_module_t zulsim_jobs_module;

// One detached image-duplication event: its image records as XDR bytes, one per fragment.
struct zulsim_event_t {
    uint64_t id = 0;
    uint64_t sequence = 0;
    std::string server; // the storage server it belongs to
    int32_t payload_type = 1;
    int32_t value = 0;
    std::string text;
    std::vector<std::vector<uint8_t>> fragments;
    bool complete = false; // false while continuation messages are still expected
};

// One asynchronous copy of a whole image.
struct zulsim_async_t {
    std::string id;
    std::string server;
    std::string source_lsu, source_key;
    std::string target_lsu, target_key;
    std::string image_set;
    uint32_t event_flags = 0;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int32_t> error{0}; // the appliance's status word: busy while running
    std::thread worker;
};

struct zulsim_jobs_t {
    zulsim_context_t *context = nullptr;
    std::mutex lock; // guards everything below
    uint64_t next_sequence = 1;
    // Far apart from the sequence numbers, so that mix-ups show and a delete of an event still
    // being posted (by its id) never meets a complete event's sequence number.
    uint64_t next_event_id = uint64_t(1) << 32;
    std::vector<zulsim_event_t> events; // in sequence order
    uint64_t next_copy = 1;
    std::map<std::string, std::shared_ptr<zulsim_async_t>> copies;
};

// The running appliance's jobs; null before the module started and after it stopped.
zulsim_jobs_t *zulsim_jobs();

// The XDR bytes of an image record, and back (into a record holding nothing yet).
bool zulsim_encode_image_info(ost_image_info_v2_t *record, std::vector<uint8_t> *out);
bool zulsim_decode_image_info(const std::vector<uint8_t> &bytes, ost_image_info_v2_t *record);

// Adds a complete event (call with jobs->lock held), with a new id unless it has one; answers
// its sequence number.
uint64_t zulsim_post_event(zulsim_jobs_t *jobs, zulsim_event_t event);
