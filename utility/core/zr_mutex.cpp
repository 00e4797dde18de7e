// Mutexes over pthread mutexes. The owner is checked before the lock is taken, so a second lock
// by the owner asserts instead of deadlocking; an unlock by another thread asserts and leaves
// the mutex held.
#include "utility/core/zr_mutex.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Wraps a pthread mutex in a record that also holds a name, the owner's thread id, a locked flag
// and two guard words. Creation runs from formatting a name, through allocating the record, to one
// shared initialise step that sets the guards last. Lock and try-lock write owner and flag only
// once the pthread mutex is held, and both release paths clear them before letting it go, so each
// holder finds them at zero. Finalise overwrites the guards, which makes the validity test fail
// from then on.
constexpr uint32_t dead_head = 0x440B8DE7;
constexpr uint32_t dead_tail = 0x3C0B1D2C;
std::atomic<uint32_t> package_count{0};

// A null name becomes empty text, because passing null to %s is undefined.
const char *name_of(const zr_mutex_t *mutex) {
    return mutex->name != nullptr ? mutex->name : "";
}

// Call only with the pthread mutex held. Non-zero fields here mean that the previous holder's
// release did not clear them.
void take_ownership(zr_mutex_t *mutex, uint32_t self) {
    if (mutex->locked.load(std::memory_order_relaxed) != 0)
        ZR_ASSERT_FAIL("Attempt to lock locked mutex %s.", name_of(mutex));
    if (mutex->owner.load(std::memory_order_relaxed) != 0)
        ZR_ASSERT_FAIL("Attempt to lock owned mutex %s.", name_of(mutex));
    mutex->owner.store(self, std::memory_order_relaxed);
    mutex->locked.store(1, std::memory_order_relaxed);
}

// Bytes of the formatted text with its NUL; the arguments stay unread for the formatting.
uint32_t formatted_size(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // vsnprintf leaves the NUL out of its count: "lock 12" gives 7, so 8 is returned. A formatting
    // error counts as empty text and still leaves room for the NUL.
    return static_cast<uint32_t>(length < 0 ? 0 : length) + 1;
}

} // namespace

uint32_t zr_thread_self_id() {
    // Cached per thread, so that only a thread's first call pays for the system call.
    thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

char *zr_vformat_allocate(const char *format, va_list args) {
    uint32_t size = formatted_size(format, args);
    char *text = static_cast<char *>(zr_mem_alloc(size));
    vsnprintf(text, size, format, args);
    return text;
}

// The name pointer is stored, not copied. With owned at 0 the text must outlive the mutex;
// otherwise it must come from zr_mem, since it is freed there.
int zr_mutex_initialise_named(zr_mutex_t *mutex, const char *name, uint32_t owned, int32_t) {
    // These fields are read before they are set, so the record must not hold stray bytes. An old
    // name is freed only while the head guard still marks a live mutex.
    if (mutex->name_owned != 0 && mutex->head_guard == ZR_MUTEX_HEAD)
        zr_mem_free(mutex->name);
    mutex->name_owned = owned;
    mutex->name = const_cast<char *>(name);
    if (pthread_mutex_init(&mutex->lock, nullptr) != 0)
        return 0;
    mutex->owner.store(0);
    mutex->locked.store(0);
    mutex->head_guard = ZR_MUTEX_HEAD;
    mutex->tail_guard = ZR_MUTEX_TAIL;
    return 1;
}

int zr_mutex_initialise(zr_mutex_t *mutex, const char *name, int32_t rank) {
    return zr_mutex_initialise_named(mutex, name, 0, rank);
}

zr_mutex_t *zr_mutex_create(const char *name, uint32_t name_owned, int32_t rank) {
    void *memory = zr_mem_try_alloc(sizeof(zr_mutex_t));
    if (memory == nullptr)
        return nullptr;
    memset(memory, 0, sizeof(zr_mutex_t));
    auto *mutex = new (memory) zr_mutex_t{};
    if (zr_mutex_initialise_named(mutex, name, name_owned, rank) == 0) {
        // Only the record is freed; on failure the name still belongs to the caller, even with
        // name_owned set.
        zr_mem_free(memory);
        return nullptr;
    }
    return mutex;
}

zr_mutex_t *zr_mutex_create_vformat(int32_t rank, const char *format, va_list args) {
    // Refusable, like the record: a mutex that cannot be made is NULL, not a raise.
    uint32_t size = formatted_size(format, args);
    auto *name = static_cast<char *>(zr_mem_try_alloc(size));
    if (name == nullptr)
        return nullptr;
    vsnprintf(name, size, format, args);
    zr_mutex_t *mutex = zr_mutex_create(name, 1, rank);
    // Creation did not take the name over, so it is released here.
    if (mutex == nullptr)
        zr_mem_free(name);
    return mutex;
}

zr_mutex_t *zr_mutex_create_format(int32_t rank, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_mutex_t *mutex = zr_mutex_create_vformat(rank, format, args);
    va_end(args);
    return mutex;
}

// The mutex must not be held, as POSIX leaves destroying a locked one undefined. An owned name is
// not freed here; zr_mutex_destroy does that.
void zr_mutex_finalise(zr_mutex_t *mutex) {
    mutex->head_guard = dead_head;
    pthread_mutex_destroy(&mutex->lock);
    mutex->tail_guard = dead_tail;
}

void zr_mutex_destroy(zr_mutex_t *mutex) {
    if (mutex == nullptr)
        return;
    zr_mutex_finalise(mutex);
    if (mutex->name_owned != 0)
        zr_mem_free(mutex->name);
    zr_mem_free(mutex);
}

void zr_mutex_lock(zr_mutex_t *mutex) {
    uint32_t self = zr_thread_self_id();
    // A relaxed read is enough: only this thread ever stores its own id, and a thread sees its own
    // writes in order.
    if (mutex->owner.load(std::memory_order_relaxed) == self) {
        ZR_ASSERT_FAIL("Attempt to lock locked mutex %s.", name_of(mutex));
        return;
    }
    pthread_mutex_lock(&mutex->lock);
    take_ownership(mutex, self);
}

// Returns 0 without waiting or asserting when the mutex is held, even by the caller itself.
int zr_mutex_try_lock(zr_mutex_t *mutex) {
    uint32_t self = zr_thread_self_id();
    if (mutex->owner.load(std::memory_order_relaxed) == self ||
        mutex->locked.load(std::memory_order_relaxed) != 0)
        return 0;
    if (pthread_mutex_trylock(&mutex->lock) != 0)
        return 0;
    mutex->owner.store(self, std::memory_order_relaxed);
    mutex->locked.store(1, std::memory_order_relaxed);
    return 1;
}

void zr_mutex_unlock(zr_mutex_t *mutex) {
    if (mutex->locked.load(std::memory_order_relaxed) == 0) {
        ZR_ASSERT_FAIL("Attempt to unlock unlocked mutex %s.", name_of(mutex));
        return;
    }
    if (mutex->owner.load(std::memory_order_relaxed) != zr_thread_self_id()) {
        ZR_ASSERT_FAIL("Attempt to unlock unowned mutex %s.", name_of(mutex));
        return;
    }
    // Cleared while the pthread mutex is still held; done afterwards, these stores could wipe out
    // the next holder's id and flag.
    mutex->owner.store(0, std::memory_order_relaxed);
    mutex->locked.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex->lock);
}

// Releases as zr_mutex_unlock does but reports whether it did. Ownership is tested first, so a
// free mutex, whose owner is 0, is reported as unowned.
bool zr_mutex_release_for_wait(zr_mutex_t *mutex) {
    if (mutex->owner.load(std::memory_order_relaxed) != zr_thread_self_id()) {
        ZR_ASSERT_FAIL("Attempt to unlock unowned mutex %s", name_of(mutex));
        return false;
    }
    if (mutex->locked.load(std::memory_order_relaxed) == 0) {
        ZR_ASSERT_FAIL("Attempt to unlock an unlocked mutex %s", name_of(mutex));
        return false;
    }
    mutex->owner.store(0, std::memory_order_relaxed);
    mutex->locked.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex->lock);
    return true;
}

bool zr_mutex_is_valid(const zr_mutex_t *mutex) {
    return mutex != nullptr && mutex->head_guard == ZR_MUTEX_HEAD &&
           mutex->tail_guard == ZR_MUTEX_TAIL;
}

bool zr_mutex_is_owned(const zr_mutex_t *mutex) {
    return mutex->owner.load(std::memory_order_relaxed) == zr_thread_self_id();
}

void zr_mutex_check(const zr_mutex_t *, uint32_t) {}

int zr_mutex_package_initialise() {
    // At the top value the count stays put instead of wrapping to 0, and the call still returns 1.
    if (package_count.load() == 0xFFFFFFFFu) {
        ZR_ASSERT_FAIL("Mutex pkg init count overflow.");
        return 1;
    }
    package_count.fetch_add(1);
    return 1;
}

void zr_mutex_package_finalise() {
    // Leaving here keeps an unmatched call from wrapping the count from 0 to 0xFFFFFFFF.
    if (package_count.load() == 0) {
        ZR_ASSERT_FAIL("Mutex pkg init unmatched with finalise.");
        return;
    }
    package_count.fetch_sub(1);
}

// The object must be a zr_mutex_t; one without a name is listed as "".
void zr_mutex_ot_dump(const void *object, char *report) {
    zr_assert_append(report, "   \"%s\"\n", name_of(static_cast<const zr_mutex_t *>(object)));
}
