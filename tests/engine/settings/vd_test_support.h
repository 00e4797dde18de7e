// Engine test helpers: a log whose messages are recorded with their levels, and a statistics
// record that tests count into.
#pragma once

#include "engine/settings/vd_statistics.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vd_test {

struct message {
    uint32_t level;
    std::string text;
};

class log_capture {
public:
    log_capture() : log_(zr_log_create(nullptr, nullptr, nullptr)) {
        log_->callback = record;
        log_->callback_data = this;
    }
    ~log_capture() { zr_log_destroy(log_); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    zr_log_t *log() const { return log_; }
    std::vector<message> all() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }
    std::vector<message> take() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<message> m;
        m.swap(messages_);
        return m;
    }
    // The texts at a level, oldest first.
    std::vector<std::string> at(uint32_t level) const {
        std::vector<std::string> out;
        for (const message &m : all())
            if (m.level == level)
                out.push_back(m.text);
        return out;
    }
    void clear() { take(); }

private:
    static void record(void *data, uint32_t level, const char *, const char *, const char *,
                       const char *, int32_t, const char *text) {
        auto *self = static_cast<log_capture *>(data);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->messages_.push_back({level, text});
    }
    zr_log_t *log_;
    mutable std::mutex mutex_;
    std::vector<message> messages_;
};

// A new statistics record for the scope of a test.
struct statistics_record {
    vd_statistics_t *s = nullptr;
    statistics_record() { EXPECT_ZR_OK(vd_statistics_create(&s)); }
    ~statistics_record() { vd_statistics_destroy(s); }
    statistics_record(const statistics_record &) = delete;
    statistics_record &operator=(const statistics_record &) = delete;
};

} // namespace vd_test
