// Memory banks and the front end. Totals and the budget are 64-bit; a block carries a 16-byte
// header (64-bit total, flags) so that the blocks it hands out stay 16-byte aligned.
#include "utility/core/zr_mem.h"

#include "utility/core/zr_assert.h"

#include <cstdlib>
#include <cstring>

namespace {

// Hands out malloc blocks behind a small header and counts their full size in a bank. An
// allocation first passes admit, which counts it and tests it against the budget, and only then
// reaches the heap; a refusal takes the count back. The asserting calls wrap the same attempt in
// run_protocol, which asks the bank's handler to free memory and retries before raising. Aligned
// blocks are built on top: a larger plain block is requested and a second header is placed just
// before the aligned pointer, so they must be freed and resized through the aligned calls.
struct block_header {
    uint64_t total;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(block_header) == ZR_MEM_HEADER_SIZE);

constexpr uint32_t flag_marked = 2;
// The flag bits that survive a realloc; flag_marked is one of them, so a marked block stays
// marked.
constexpr uint32_t flags_carried = 1 | 2;
constexpr uint32_t dead_head = 0xFE56D1DE;
constexpr uint32_t dead_tail = 0x6B1E7BBC;
// From here on n + header no longer fits a 32-bit size: a hard refusal, never "over budget".
constexpr uint32_t largest_request = 0xFFFFFFFFu - ZR_MEM_HEADER_SIZE;

zr_mem_bank_t base_bank = {ZR_MEM_BANK_HEAD, "Base",          {0}, {0}, {ZR_MEM_STATE_GRANTED},
                           nullptr,          ZR_MEM_BANK_TAIL};
std::atomic<zr_mem_bank_t *> current_bank{&base_bank};
std::atomic<uint64_t> budget{ZR_MEM_NO_BUDGET};
// Starts at 1 because base_bank counts as a root bank without being initialised by a call.
std::atomic<uint32_t> root_banks{1};

// A refused request met again while its own protocol runs (a handler that allocates) is not
// handed to the handler a second time.
thread_local bool in_protocol = false;

block_header *header_of(void *block) {
    return reinterpret_cast<block_header *>(static_cast<char *>(block) - ZR_MEM_HEADER_SIZE);
}

void raise_peak(zr_mem_bank_t *bank, uint64_t total) {
    uint64_t peak = bank->peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop also ends when another thread has stored a
    // higher value.
    while (total > peak &&
           !bank->peak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
    }
}

// Counts the request; answers false (state set, count taken back) when it is refused.
bool admit(zr_mem_bank_t *bank, uint32_t n, uint64_t counted, uint64_t *total) {
    *total = bank->allocated.fetch_add(counted, std::memory_order_relaxed) + counted;
    // The largest n that passes is 0xFFFFFFEF, whose counted size is exactly 0xFFFFFFFF.
    if (n > largest_request) {
        // The size test comes first, so an oversized request is reported as refused even when it
        // would also break the budget.
        bank->state.store(ZR_MEM_STATE_REFUSED, std::memory_order_relaxed);
    } else if (budget.load(std::memory_order_relaxed) < *total) {
        // The count was added before this test, so concurrent requests see each other. With a
        // budget of 1000 and 900 allocated, n = 100 counts 116, gives 1016 and is refused;
        // reaching exactly 1000 would pass.
        bank->state.store(ZR_MEM_STATE_OVER_BUDGET, std::memory_order_relaxed);
    } else {
        return true;
    }
    bank->allocated.fetch_sub(counted, std::memory_order_relaxed);
    return false;
}

void *bank_try_alloc_flags(zr_mem_bank_t *bank, uint32_t n, uint32_t flags) {
    // Widened before the addition so that a huge n cannot wrap. For n = 0 this is 16, so a block
    // of no bytes still has a header and is still counted.
    uint64_t counted = static_cast<uint64_t>(n) + ZR_MEM_HEADER_SIZE;
    uint64_t total;
    if (!admit(bank, n, counted, &total))
        return nullptr;
    auto *header = static_cast<block_header *>(malloc(counted));
    if (header == nullptr) {
        bank->state.store(ZR_MEM_STATE_REFUSED, std::memory_order_relaxed);
        bank->allocated.fetch_sub(counted, std::memory_order_relaxed);
        return nullptr;
    }
    // Done only once the heap has delivered, so refused requests never show in the peak.
    raise_peak(bank, total);
    header->total = counted;
    header->flags = flags;
    header->reserved = 0;
    bank->state.store(ZR_MEM_STATE_GRANTED, std::memory_order_relaxed);
    return reinterpret_cast<char *>(header) + ZR_MEM_HEADER_SIZE;
}

bool bank_try_realloc(zr_mem_bank_t *bank, void **block, uint32_t n) {
    if (*block == nullptr) {
        *block = bank_try_alloc_flags(bank, n, 0);
        return *block != nullptr;
    }
    block_header *old_header = header_of(*block);
    uint64_t counted = static_cast<uint64_t>(n) + ZR_MEM_HEADER_SIZE;
    uint64_t old_total = old_header->total;
    // An unchanged size needs no work; the bank's state word is left as it was.
    if (old_total == counted)
        return true;
    uint64_t total; // the old block is still counted while the new one is asked for
    // Old and new sizes both count here. Growing a lone block from 1000 to 2000 bytes needs 1016 +
    // 2016 = 3032 within the budget, and even shrinking can be refused.
    if (!admit(bank, n, counted, &total))
        return false;
    auto *header = static_cast<block_header *>(realloc(old_header, counted));
    // A failed realloc leaves the old block valid, so *block and the old count stay untouched and
    // only the new count is taken back.
    if (header == nullptr) {
        bank->state.store(ZR_MEM_STATE_REFUSED, std::memory_order_relaxed);
        bank->allocated.fetch_sub(counted, std::memory_order_relaxed);
        return false;
    }
    header->total = counted;
    header->flags &= flags_carried;
    *block = reinterpret_cast<char *>(header) + ZR_MEM_HEADER_SIZE;
    // Total still includes the old block, so the peak records the moment when both were counted.
    // The old count comes off afterwards.
    raise_peak(bank, total);
    bank->allocated.fetch_sub(old_total, std::memory_order_relaxed);
    bank->state.store(ZR_MEM_STATE_GRANTED, std::memory_order_relaxed);
    return true;
}

// The out-of-memory protocol around one kind of attempt; exhaustion leaves by the raise.
template <typename Attempt> void run_protocol(zr_mem_bank_t *bank, uint32_t n, Attempt attempt) {
    if (attempt())
        return;
    // The handler is told both n and this counted size, in 64 bits so that it holds for every n.
    uint64_t request = static_cast<uint64_t>(n) + ZR_MEM_HEADER_SIZE;
    if (!in_protocol && bank->handler != nullptr) {
        // The destructor clears the flag on each way out, including the early return after a
        // successful retry. The flag is per thread, so other threads can still call their
        // handlers.
        struct scope {
            scope() { in_protocol = true; }
            ~scope() { in_protocol = false; }
        } guard;
        // Non-zero means try again, so a handler must answer 0 once it has nothing left to free,
        // or the loop goes on as long as the attempt fails.
        while (bank->handler(ZR_MEM_RECLAIM, bank, n, request) != 0) {
            if (attempt())
                return;
        }
        bank->handler(ZR_MEM_EXHAUSTED, bank, n, request);
    }
    // Also reached directly when the bank has no handler, or when a request made inside a handler
    // is refused.
    zr_raise(zr_raise_out_of_memory_text, ZR_RAISE_OUT_OF_MEMORY_CODE);
}

void *bank_alloc_or_handle(zr_mem_bank_t *bank, uint32_t n, uint32_t flags) {
    void *block = nullptr;
    run_protocol(bank, n,
                 [&] { return (block = bank_try_alloc_flags(bank, n, flags)) != nullptr; });
    return block;
}

bool valid_alignment(uint32_t alignment) {
    // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32 and is
    // rejected. An alignment of 1 is rejected too.
    return alignment >= 2 && alignment <= (1u << 20) && (alignment & (alignment - 1)) == 0;
}

} // namespace

void *zr_mem_bank_try_alloc(zr_mem_bank_t *bank, uint32_t n) {
    return bank_try_alloc_flags(bank, n, 0);
}

void *zr_mem_try_alloc(uint32_t n) {
    return bank_try_alloc_flags(current_bank.load(), n, 0);
}

void *zr_mem_try_alloc_marked(uint32_t n) {
    return bank_try_alloc_flags(current_bank.load(), n, flag_marked);
}

void *zr_mem_alloc(uint32_t n) {
    return bank_alloc_or_handle(current_bank.load(), n, 0);
}

void *zr_mem_alloc_marked(uint32_t n) {
    return bank_alloc_or_handle(current_bank.load(), n, flag_marked);
}

int zr_mem_try_realloc(void **block, uint32_t n) {
    return bank_try_realloc(current_bank.load(), block, n) ? 1 : 0;
}

int zr_mem_realloc(void **block, uint32_t n) {
    // The bank is read once, so all retries are counted against the same bank even if a handler
    // switches the current one.
    zr_mem_bank_t *bank = current_bank.load();
    run_protocol(bank, n, [&] { return bank_try_realloc(bank, block, n); });
    return 1;
}

void zr_mem_free(void *block) {
    if (block == nullptr)
        return;
    block_header *header = header_of(block);
    // The size comes from the header, but the count comes off the bank that is current now, so a
    // block should be freed while the bank that counted it is current.
    current_bank.load()->allocated.fetch_sub(header->total, std::memory_order_relaxed);
    free(header);
}

uint64_t zr_mem_block_total(const void *block) {
    return header_of(const_cast<void *>(block))->total;
}

void zr_mem_set_bank(zr_mem_bank_t *bank) {
    // Must not be null: the allocating calls and zr_mem_free use the current bank without a check.
    current_bank.store(bank);
}

zr_mem_bank_t *zr_mem_get_bank() {
    return current_bank.load();
}

zr_mem_bank_t *zr_mem_base_bank() {
    return &base_bank;
}

int zr_mem_set_emergency_handler(zr_mem_bank_t *bank, zr_mem_handler_t handler) {
    // To replace a handler, set null first; setting the same one again is accepted.
    if (bank->handler != nullptr && handler != nullptr && bank->handler != handler) {
        ZR_ASSERT_FAIL("Emergency function stack not supported!");
        return 0;
    }
    bank->handler = handler;
    return 0;
}

uint64_t zr_mem_bank_get_allocated(const zr_mem_bank_t *bank) {
    return bank->allocated.load(std::memory_order_relaxed);
}

uint64_t zr_mem_bank_get_peak(const zr_mem_bank_t *bank) {
    return bank->peak.load(std::memory_order_relaxed);
}

bool zr_mem_bank_is_empty(const zr_mem_bank_t *bank) {
    // Headers are counted, so even a block of 0 bytes keeps the bank from being empty.
    return zr_mem_bank_get_allocated(bank) == 0;
}

uint32_t zr_mem_bank_get_state(const zr_mem_bank_t *bank) {
    return bank->state.load(std::memory_order_relaxed);
}

uint64_t zr_mem_get_budget() {
    return budget.load();
}

void zr_mem_set_budget(uint64_t value) {
    budget.store(value);
}

int zr_mem_bank_initialise(zr_mem_bank_t *bank, const char *name) {
    bank->head_guard = ZR_MEM_BANK_HEAD;
    bank->name = name;
    bank->allocated.store(0);
    bank->peak.store(0);
    bank->state.store(ZR_MEM_STATE_GRANTED);
    bank->handler = nullptr;
    bank->tail_guard = ZR_MEM_BANK_TAIL;
    // True only when every root bank, "Base" included, has been finalised; the new bank then
    // becomes current and the budget is lifted.
    if (root_banks.fetch_add(1) == 0) {
        budget.store(ZR_MEM_NO_BUDGET);
        current_bank.store(bank);
    }
    return 1;
}

void zr_mem_bank_finalise(zr_mem_bank_t *bank) {
    uint32_t count = root_banks.load();
    if (count == 0) {
        ZR_ASSERT_FAIL("All root banks are already finalised.");
        return;
    }
    root_banks.store(count - 1);
    // Overwrites both guards, so a finalised bank can be told from a live one.
    bank->head_guard = dead_head;
    bank->tail_guard = dead_tail;
    // The front end must go on working: a finalised current bank hands over to "Base".
    if (current_bank.load() == bank && bank != &base_bank)
        current_bank.store(&base_bank);
}

void *zr_mem_next_block(void *) {
    return nullptr;
}

uint32_t zr_mem_pointer_value(uint32_t n) {
    return n;
}

void zr_mem_bank_check(const zr_mem_bank_t *) {}

void zr_mem_bank_dump(const zr_mem_bank_t *) {}

// Aligned blocks: the hidden 16-byte header before the pointer holds magic, size, offset from
// the underlying block and alignment.
namespace {

constexpr uint32_t aligned_magic = 0xE0A17A8F;

struct aligned_header {
    uint32_t magic;
    uint32_t size;
    uint32_t offset;
    uint32_t alignment;
};
static_assert(sizeof(aligned_header) == 16);

aligned_header *aligned_header_of(const void *block) {
    return reinterpret_cast<aligned_header *>(const_cast<char *>(static_cast<const char *>(block)) -
                                              sizeof(aligned_header));
}

uint32_t underlying_size(uint32_t n, uint32_t alignment) {
    uint64_t size = static_cast<uint64_t>(n) + alignment + sizeof(aligned_header);
    // Saturates rather than wraps: 0xFFFFFFFF is above largest_request, so admit refuses it. A
    // normal case is n = 100 at alignment 64, which asks for 180.
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

uint32_t first_offset(uintptr_t base, uint32_t alignment) {
    // Never 0: an aligned base gives a full alignment step. A base of 0x1010 at 64 gives 48; at
    // alignment 2 it gives 2, which the loop raises to 16 to make room for the header. The result
    // stays below alignment + 16, so offset + n fits in underlying_size.
    uint32_t offset = alignment - static_cast<uint32_t>(base % alignment);
    while (offset < sizeof(aligned_header))
        offset += alignment;
    return offset;
}

void *place(void *raw, uint32_t n, uint32_t alignment) {
    // Lets the try forms pass their NULL straight through.
    if (raw == nullptr)
        return nullptr;
    uint32_t offset = first_offset(reinterpret_cast<uintptr_t>(raw), alignment);
    char *block = static_cast<char *>(raw) + offset;
    *aligned_header_of(block) = {aligned_magic, n, offset, alignment};
    return block;
}

void *aligned_alloc_with(void *(*allocate)(uint32_t), uint32_t n, uint32_t alignment) {
    if (!valid_alignment(alignment)) {
        ZR_ASSERT_FAIL("Invalid alignment.");
        return nullptr;
    }
    return place(allocate(underlying_size(n, alignment)), n, alignment);
}

aligned_header *checked_header(const void *block) {
    aligned_header *header = aligned_header_of(block);
    // The word is read from the 16 bytes before the pointer, so that memory must be readable even
    // for a wrong pointer.
    if (header->magic != aligned_magic) {
        ZR_ASSERT_FAIL("Not an aligned memory block.");
        return nullptr;
    }
    return header;
}

// After the underlying block was resized: put the contents at an aligned place again.
void *replace(void *raw, const aligned_header &old, uint32_t n) {
    char *base = static_cast<char *>(raw);
    uint32_t alignment = old.alignment;
    // The resize kept the bytes at old.offset, but a moved base may have a different remainder. If
    // the address is still aligned, only the stored size changes.
    if (reinterpret_cast<uintptr_t>(base + old.offset) % alignment == 0) {
        aligned_header_of(base + old.offset)->size = n;
        return base + old.offset;
    }
    uint32_t offset = first_offset(reinterpret_cast<uintptr_t>(base), alignment);
    // The ranges can overlap, hence memmove. With alignment 64, old offset 16 and new base 0x2010,
    // the data moves from 0x2020 to 0x2040. The header is written afterwards because its place may
    // still hold old contents.
    memmove(base + offset, base + old.offset, old.size < n ? old.size : n);
    *aligned_header_of(base + offset) = {aligned_magic, n, offset, alignment};
    return base + offset;
}

} // namespace

void *zr_mem_aligned_alloc(uint32_t n, uint32_t alignment) {
    return aligned_alloc_with(zr_mem_alloc, n, alignment);
}

void *zr_mem_aligned_try_alloc(uint32_t n, uint32_t alignment) {
    return aligned_alloc_with(zr_mem_try_alloc, n, alignment);
}

void *zr_mem_aligned_alloc_marked(uint32_t n, uint32_t alignment) {
    return aligned_alloc_with(zr_mem_alloc_marked, n, alignment);
}

void *zr_mem_aligned_try_alloc_marked(uint32_t n, uint32_t alignment) {
    return aligned_alloc_with(zr_mem_try_alloc_marked, n, alignment);
}

void zr_mem_aligned_realloc(void **block, uint32_t n) {
    aligned_header *header = checked_header(*block);
    if (header == nullptr)
        return;
    // Copied because the resize may release the memory the header lies in. Unlike zr_mem_realloc,
    // a null *block is not turned into an allocation.
    aligned_header old = *header;
    void *raw = static_cast<char *>(*block) - old.offset;
    zr_mem_realloc(&raw, underlying_size(n, old.alignment));
    *block = replace(raw, old, n);
}

int zr_mem_aligned_try_realloc(void **block, uint32_t n) {
    aligned_header *header = checked_header(*block);
    if (header == nullptr)
        return 0;
    aligned_header old = *header;
    void *raw = static_cast<char *>(*block) - old.offset;
    // On failure the old block is intact and *block still points to it.
    if (zr_mem_try_realloc(&raw, underlying_size(n, old.alignment)) == 0)
        return 0;
    *block = replace(raw, old, n);
    return 1;
}

uint32_t zr_mem_aligned_size(const void *block) {
    aligned_header *header = checked_header(block);
    return header != nullptr ? header->size : 0;
}

void zr_mem_aligned_free(void *block) {
    if (block == nullptr)
        return;
    aligned_header *header = checked_header(block);
    if (header == nullptr)
        return;
    // The plain block begins offset bytes earlier, and that is the address zr_mem_free needs to
    // find its own header.
    zr_mem_free(static_cast<char *>(block) - header->offset);
}

uint32_t zr_mem_aligned_request_size(uint32_t n, uint32_t) {
    return n;
}
