// Test helpers for the utility library core: assertion reports, event-log messages and log
// messages are captured instead of aborting the test program or reaching syslog.
#pragma once

#include "utility/core/zr_assert.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace zr_test {

// While alive, every assertion report (from any thread) is recorded and the failing routine
// goes on as it does when an installed handler returns.
class assert_capture {
public:
    assert_capture() {
        std::lock_guard<std::mutex> lock(mutex());
        reports().clear();
        zr_assert_set_handler(record);
    }
    ~assert_capture() { zr_assert_set_handler(nullptr); }
    assert_capture(const assert_capture &) = delete;
    assert_capture &operator=(const assert_capture &) = delete;

    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex());
        return reports().size();
    }
    // The message line of report i.
    std::string message(size_t i = 0) const {
        std::lock_guard<std::mutex> lock(mutex());
        if (i >= reports().size())
            return "<no assertion>";
        const std::string &r = reports()[i];
        return r.substr(0, r.find('\n'));
    }
    std::string report(size_t i = 0) const {
        std::lock_guard<std::mutex> lock(mutex());
        return i < reports().size() ? reports()[i] : std::string();
    }
    // The message of the only report, or a text that says what else happened.
    std::string only() const {
        size_t n = count();
        return n == 1 ? message(0) : "<" + std::to_string(n) + " assertions>";
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        reports().clear();
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &reports() {
        static std::vector<std::string> r;
        return r;
    }
    static int record(const char *report) {
        std::lock_guard<std::mutex> lock(mutex());
        reports().push_back(report);
        return 0;
    }
};

struct event {
    uint32_t level;
    std::string source;
    std::string text;
};

// While alive, event-log messages are recorded.
class event_capture {
public:
    event_capture() {
        std::lock_guard<std::mutex> lock(mutex());
        events().clear();
        zr_hooks_set_event_log(record);
    }
    ~event_capture() { zr_hooks_set_event_log(nullptr); }
    event_capture(const event_capture &) = delete;
    event_capture &operator=(const event_capture &) = delete;

    std::vector<event> all() const {
        std::lock_guard<std::mutex> lock(mutex());
        return events();
    }
    size_t count() const { return all().size(); }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<event> &events() {
        static std::vector<event> e;
        return e;
    }
    static void record(uint32_t level, const char *source, const char *format, va_list args) {
        char text[4096];
        vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(mutex());
        events().push_back({level, source != nullptr ? source : "", text});
    }
};

// A log whose messages (from its callback) are recorded with their levels.
struct log_message {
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
    std::vector<log_message> all() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return messages_;
    }
    std::vector<log_message> take() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<log_message> m;
        m.swap(messages_);
        return m;
    }
    // The texts at a level, oldest first.
    std::vector<std::string> at(uint32_t level) const {
        std::vector<std::string> out;
        for (const log_message &m : all())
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
    std::vector<log_message> messages_;
};

// A stack's lines oldest first, joined by " | "; "" for NULL. The stack stays the caller's.
inline std::string stack_lines(const zr_errstack_t *error) {
    if (error == nullptr)
        return "";
    std::string out;
    for (uint32_t i = 0; i < zr_errstack_get_depth(error); ++i)
        out += (i ? " | " : "") + std::string(zr_errstack_get_line(error, i));
    return out;
}

// Predicate formatters behind the ZR_OK and ZR_CODE expectations below: a failure prints the
// stack's code and lines, not a pointer. Either way the stack is freed.
inline ::testing::AssertionResult zr_ok_format(const char *text, zr_errstack_t *error) {
    if (error == nullptr)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult result =
        ::testing::AssertionFailure() << text << " failed with code " << zr_errstack_get_code(error)
                                      << ": " << stack_lines(error);
    zr_errstack_destroy(error);
    return result;
}

inline ::testing::AssertionResult zr_code_format(const char *text, const char *,
                                                 zr_errstack_t *error, uint32_t code) {
    if (error == nullptr)
        return ::testing::AssertionFailure() << text << " succeeded; expected code " << code;
    uint32_t got = zr_errstack_get_code(error);
    ::testing::AssertionResult result = got == code ? ::testing::AssertionSuccess()
                                                    : ::testing::AssertionFailure()
                                                          << text << " failed with code " << got
                                                          << " instead of " << code << ": "
                                                          << stack_lines(error);
    zr_errstack_destroy(error);
    return result;
}

} // namespace zr_test

// EXPECT_ZR_OK(call): the call answers no error stack. EXPECT_ZR_CODE(call, code): it answers
// one with that code. Both free what the call answered.
#define EXPECT_ZR_OK(expr) EXPECT_PRED_FORMAT1(::zr_test::zr_ok_format, expr)
#define ASSERT_ZR_OK(expr) ASSERT_PRED_FORMAT1(::zr_test::zr_ok_format, expr)
#define EXPECT_ZR_CODE(expr, code) EXPECT_PRED_FORMAT2(::zr_test::zr_code_format, expr, code)
#define ASSERT_ZR_CODE(expr, code) ASSERT_PRED_FORMAT2(::zr_test::zr_code_format, expr, code)
