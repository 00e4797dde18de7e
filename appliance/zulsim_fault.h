// Fault knobs of the test appliance: per message id, what to do instead of a plain answer
// (another status, a delay, a dropped connection, a reply of another message, a garbage body,
// a request sent to the peer first). Set with --fault; none is on by default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zulsim_fault_t {
    uint32_t message_id = 0;
    uint32_t delay_ms = 0;   // delay=MS: wait before answering
    bool set_status = false; // status=N: the reply's status word is N
    int32_t status = 0;
    bool set_header_status = false; // header-status=N: a header-only reply with status N
    int32_t header_status = 0;
    bool drop = false;       // drop: close the connection instead of answering
    bool drop_after = false; // drop-after: close it right after the answer
    bool partial = false;    // partial: send half of the answer, then close
    bool silent = false;     // silent: never answer, keep the connection open
    bool garbage = false;    // garbage: a body of bytes that decode as nothing sensible
    uint32_t reply_id = 0;   // reply-id=NAME: answer as message NAME would be answered
    uint32_t request_id = 0; // request=NAME: send a request NAME to the peer before answering
    uint32_t skip = 0;       // skip=N: let the first N matching messages pass
    int64_t count = -1;      // count=N: act on N matching messages only (-1: all)

    // Matching messages seen so far (shared by every connection).
    std::shared_ptr<uint64_t> seen = std::make_shared<uint64_t>(0);
};

// A message id from its name (with or without the OST_ prefix, any case) or a number
// (0x20000018); 0 when it names no message.
uint32_t zulsim_message_id(const std::string &text);

// Reads one --fault text: NAME:ACTION[=VALUE][,ACTION[=VALUE]...]. False with a message.
bool zulsim_fault_parse(const std::string &text, zulsim_fault_t *fault, std::string *error);

// The first fault for the id that acts on this message (counting it), or false.
bool zulsim_fault_match(const std::vector<zulsim_fault_t> &faults, uint32_t message_id,
                        zulsim_fault_t *out);
