// Fault knobs: parsing of --fault texts and matching of messages against them.
#include "appliance/zulsim_fault.h"

#include "transport/ost_msg_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Turns --fault texts into fault records and decides, message by message, which record acts.
// Parsing resolves the message name first and then applies the actions from left to right.
// Matching counts messages in a counter that all copies of a record share, so skip and count hold
// across connections; this lock guards those counters.
std::mutex fault_lock;

// Base 0 lets strtoll take decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The
// whole text must be used up, and lo and hi are both allowed values.
bool parse_number(const std::string &text, int64_t lo, int64_t hi, int64_t *out) {
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// A status word may be written as a negative number or as an unsigned 32-bit word.
bool parse_status(const std::string &text, int32_t *out) {
    // Both "-1" and "4294967295" end up as status -1, because the value passes through uint32_t.
    int64_t v = 0;
    if (!parse_number(text, INT32_MIN, UINT32_MAX, &v))
        return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

} // namespace

uint32_t zulsim_message_id(const std::string &text) {
    int64_t v = 0;
    // Text that reads as a number is settled here: an id the message table does not know gives 0
    // and is not tried as a name.
    if (parse_number(text, 1, UINT32_MAX, &v))
        return ostMessageName(static_cast<uint32_t>(v)) != std::string("UNKNOWN")
                   ? static_cast<uint32_t>(v)
                   : 0;
    for (uint32_t id = OST_NO_OP; id < OST_MESSAGE_END; ++id) {
        const char *name = ostMessageName(id);
        // name + 4 steps over the OST_ prefix, so the text matches with or without it.
        if (strcasecmp(name, text.c_str()) == 0 || strcasecmp(name + 4, text.c_str()) == 0)
            return id;
    }
    return 0;
}

bool zulsim_fault_parse(const std::string &text, zulsim_fault_t *fault, std::string *error) {
    *fault = zulsim_fault_t{};
    auto colon = text.find(':');
    std::string name = text.substr(0, colon);
    fault->message_id = zulsim_message_id(name);
    if (fault->message_id == 0) {
        *error = "--fault " + text + ": no message named " + name;
        return false;
    }
    if (colon == std::string::npos) {
        *error = "--fault " + text + ": no action given";
        return false;
    }
    std::string rest = text.substr(colon + 1);
    size_t pos = 0;
    // Running up to and including rest.size() gives a trailing comma one last empty item, which is
    // refused like any unknown key; so is the empty text after "NAME:".
    while (pos <= rest.size()) {
        size_t comma = rest.find(',', pos);
        std::string item = rest.substr(pos, comma == std::string::npos ? comma : comma - pos);
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        int64_t n = 0;
        bool ok = true;
        // Each branch leaves in ok whether the item was usable. The ", true" after an assignment
        // keeps a valid zero, such as delay=0, from counting as a failure. A later item overrides
        // an earlier one with the same key.
        if (key == "status")
            ok = (fault->set_status = parse_status(value, &fault->status));
        else if (key == "header-status")
            ok = (fault->set_header_status = parse_status(value, &fault->header_status));
        else if (key == "delay")
            ok = parse_number(value, 0, 3600000, &n) && (fault->delay_ms = uint32_t(n), true);
        else if (key == "skip")
            ok = parse_number(value, 0, UINT32_MAX, &n) && (fault->skip = uint32_t(n), true);
        else if (key == "count")
            ok = parse_number(value, 1, INT64_MAX, &n) && (fault->count = n, true);
        else if (key == "reply-id")
            ok = (fault->reply_id = zulsim_message_id(value)) != 0;
        else if (key == "request")
            ok = (fault->request_id = zulsim_message_id(value)) != 0;
        else if (key == "drop" && value.empty())
            fault->drop = true;
        else if (key == "drop-after" && value.empty())
            fault->drop_after = true;
        else if (key == "partial" && value.empty())
            fault->partial = true;
        else if (key == "silent" && value.empty())
            fault->silent = true;
        else if (key == "garbage" && value.empty())
            fault->garbage = true;
        else
            ok = false;
        if (!ok) {
            *error = "--fault " + text + ": cannot use '" + item + "'";
            return false;
        }
    }
    return true;
}

bool zulsim_fault_match(const std::vector<zulsim_fault_t> &faults, uint32_t message_id,
                        zulsim_fault_t *out) {
    std::lock_guard<std::mutex> lock(fault_lock);
    // With skip=2,count=1, messages 0 and 1 pass, message 2 is acted on, and from message 3 on n -
    // skip reaches the count. A record that lets a message pass has still counted it, and the
    // search goes on to later records for the same id; those after the acting record do not count
    // it.
    for (const auto &f : faults) {
        if (f.message_id != message_id)
            continue;
        uint64_t n = (*f.seen)++;
        if (n < f.skip)
            continue;
        if (f.count >= 0 && n - f.skip >= static_cast<uint64_t>(f.count))
            continue;
        *out = f;
        return true;
    }
    return false;
}
