// Library start and stop, the object table and the type registry.
#include "utility/core/zr_library.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mem_slab.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_regexp.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_thread.h"
#include "utility/core/zr_usebanks.h"

#include <cstring>

namespace {

// Starts and stops the library's packages in a fixed order and keeps a table that maps the first
// word of a record to its type name and an optional dump function. zr_library_initialise runs the
// stages one by one, and when one fails it passes a stage number to zr_library_unwind, which stops
// the earlier ones in reverse; zr_library_finalise takes the same path with the highest number.
// The start also copies the registry into the object table, where ot_dmp looks up the blocks it
// walks. The table, its counts and the probe settings are file-wide state.
struct row {
    uint32_t guard;
    const char *name;
    // Null when a type has no details to print; ot_dmp then writes the name alone.
    zr_objtable_dump_t dump;
};

row table[ZR_OBJTABLE_ROWS];
uint32_t rows = 0;
// Counts the additions ot_add turned down because the guard was already there; a full table is not
// counted.
uint32_t duplicates = 0;

uint32_t failing_stage = 0;
// Set when the start found the error stacks running already, started by a stack made before
// it. The start takes them over; a failed start stops them only when no stack is alive, as
// the stacks their callers still hold need their frames.
bool errstack_found_running = false;
void (*step_probe)(const char *) = nullptr;

void step(const char *name) {
    if (step_probe != nullptr)
        step_probe(name);
}

// Stands before the real call in each condition, so a stage that is made to fail does not start at
// all and leaves nothing of its own to stop.
bool fails(uint32_t stage) {
    return failing_stage == stage;
}

void errstack_ot_dump(const void *stack, char *report) {
    zr_errstack_ot_check(stack, report);
}

// The registry's rows in their order. The words are the records' head guards as their layers
// define them; the types whose layer gives no word have 0 and get no row.
const row registry[] = {
    {0xB3B8435F, "array", nullptr},
    {0x807AA17B, "array2", nullptr},
    {0xC7957EAC, "array file", nullptr},
    {0xEB6B825C, "array file queue", nullptr},
    {0xE636A664, "zr_bitmap", nullptr},
    {0xF8FC55B0, "bitmap", nullptr},
    {0, "bitmap2", nullptr},
    {0xD0A05B33, "blocklets_array", nullptr},
    {0xAEBB9453, "blocklets_counter", nullptr},
    {0xD1F30905, "blocklets_hash_thread", nullptr},
    {0xB6F106D0, "blocklets object", nullptr},
    {0, "blocklet span", nullptr},
    {0xC5436283, "bplus element", nullptr},
    {0xBB084953, "bplus iterator", nullptr},
    {0xA5321FF1, "bplus node", nullptr},
    {0xAB1AB2A1, "bplustree", nullptr},
    {0x2C6783B4, "buffered disk array", nullptr},
    {0xABFBFE87, "cache", nullptr},
    {0xA5DFE3FA, "cache iterator", nullptr},
    {0xFCD550E5, "cache_lib", nullptr},
    {0xF911C0E2, "cache_lib entry", nullptr},
    {0x9A73F871, "cache_lib iterator", nullptr},
    {0xEDA52566, "cache_reference", nullptr},
    {0x1923573B, "comline", nullptr},
    {0x9F4377C0, "compress", nullptr},
    {0xAD76E7A6, "compress header", nullptr},
    {0xD532E5B3, "condition", nullptr},
    {0, "client/server", nullptr},
    {0, "diskheap data list", nullptr},
    {0, "diskheap data sublist", nullptr},
    {0, "disk heap block", nullptr},
    {0xD931FAC6, "disk array", nullptr},
    {0xA4BB7FFF, "disk array buffer", nullptr},
    {0xD699C778, "disk bitmap", nullptr},
    {0, "disk heap1", nullptr},
    {0, "disk heap stats", nullptr},
    {0xD703662D, "disk stash", nullptr},
    {0x7ED61D3B, "dirpath", nullptr},
    {0x2691, "dirread", nullptr},
    {0xB6D10BDC, "encryption", nullptr},
    {0xBBF97D80, "error stack", errstack_ot_dump},
    {0xFB8A5D30, "exception", nullptr},
    {0xBCE321AC, "exception state", nullptr},
    {0xD809AF12, "file", nullptr},
    {0x575E9E52, "file path", nullptr},
    {0xDBDB7652, "free list", nullptr},
    {0x904571A3, "hash table", nullptr},
    {0xC6F6C184, "hash thread", nullptr},
    {0, "histogram", nullptr},
    {0xFBFF585B, "huge pool", nullptr},
    {0, "io rope", nullptr},
    {0xE9B6B060, "i stream", nullptr},
    {0x5FF9816C, "zr_latch", nullptr},
    {0x84690F35, "linemac", nullptr},
    {0xFFD0C5F3, "log", nullptr},
    {0x01A92E21, "mem malloc", nullptr},
    {0x669691F3, "mem slab", nullptr},
    {0x5CE33457, "mem cache", nullptr},
    {0xBC1DA946, "mem cache_slab", nullptr},
    {0x3756C0EF, "multi-link socket", nullptr},
    {0xBBF47218, "mutex", zr_mutex_ot_dump},
    {0, "mutex order", nullptr},
    {0xE29881BF, "mutex pool", nullptr},
    {0xF5DD92C7, "mutex shared", nullptr},
    {0xC04122AF, "mutex space", nullptr},
    {0xAC35CFB1, "mutex variable", nullptr},
    {0x54A9C21F, "object pool", nullptr},
    {0x9ACC1095, "observe", nullptr},
    {0, "options", nullptr},
    {0x704DD72D, "o stream", nullptr},
    {0, "param", nullptr},
    {0xB2471FC2, "blocklet_parser", nullptr},
    {0xE2C5AD1F, "parse_name_value", nullptr},
    {0x956F1A43, "tamberly progress", nullptr},
    {0xC4C9546A, "queue", nullptr},
    {0xBAB4386B, "range list", nullptr},
    {0xD4F0CF84, "read thread", nullptr},
    {0x187404AA, "random", nullptr},
    {0xA2B59D1F, "rope", zr_rope_ot_dump},
    {0x6BE9A46D, "quarantine", nullptr},
    {0xE9DE13D7, "quarantine event", nullptr},
    {0xDDA63DE9, "scanner", nullptr},
    {0xE58EE820, "secure socket", nullptr},
    {0x414D7C40, "security credentials", nullptr},
    {0, "semaphore", nullptr},
    {0, "server thread", nullptr},
    {0, "server thread arg", nullptr},
    {0, "server", nullptr},
    {0, "signature", nullptr},
    {0, "signature table", nullptr},
    {0, "shell", nullptr},
    {0, "simple_file", nullptr},
    {0x036CFB24, "sml bundle", nullptr},
    {0x184458D9, "sml data strand", nullptr},
    {0x1C64AC26, "sml link", nullptr},
    {0x8E9DE66F, "sml links", nullptr},
    {0x859D88C4, "socket", nullptr},
    {0x9AA852CA, "strand", nullptr},
    {0xCB010253, "strand iterator", nullptr},
    {0x882BCFC2, "strand repairer", nullptr},
    {0xD52EE7E8, "strand system", nullptr},
    {0xD68690F4, "shared memory", nullptr},
    {0, "stack", nullptr},
    {0xD4BFAD78, "thread key", nullptr},
    {0x45DFE1B3, "thread", nullptr},
    {0, "timeout queue", nullptr},
    {0, "timeout queue event", nullptr},
    {0x881C6A04, "transact", nullptr},
    {0xD4AD15F9, "transact receive", nullptr},
    {0x882F6A19, "user", nullptr},
    {0, "work queue", nullptr},
    {0, "work queue slot", nullptr},
    {0xDD4E72A6, "write thread", nullptr},
};
// Counts the rows with a 0 guard too, so adding or removing a type means changing this number.
static_assert(sizeof registry / sizeof registry[0] == 113);

} // namespace

// Only 1, 2, 5, 8 and 12 make a start fail, as those are the stages asked about; 0 and a null
// function switch the probe off. Both values stay set until the next call.
void zr_library_set_probe(uint32_t stage, void (*on_step)(const char *)) {
    failing_stage = stage;
    step_probe = on_step;
}

// A package's threshold lies above the number its own failure passes in, so a package that failed
// to start is not stopped. For 5, a failed mutex package, the file package, error stacks, memory
// and sockets are stopped in that order; for 1 nothing is done.
void zr_library_unwind(uint32_t stage) {
    if (stage >= 14) {
        step("secure sockets stop");
        zr_hooks_secure_socket_finalise();
    }
    if (stage >= 13) {
        step("huge pool stop");
        zr_huge_pool_finalise();
    }
    if (stage >= 9) {
        // The regular-expression allocator's own record goes before the memory is counted.
        step("regular expressions stop");
        zr_regexp_remove_allocator();
    }
    if (stage >= 8) {
        step("thread package stop");
        zr_thread_package_finalise();
    }
    if (stage >= 6) {
        step("mutex package stop");
        zr_mutex_package_finalise();
    }
    if (stage >= 5) {
        step("file package stop");
        file_package_finalise();
    }
    if (stage >= 4) {
        // The probe hears of this step even when frames in use keep the stacks running.
        step("error stacks stop");
        if (!errstack_found_running || zr_errstack_frames_taken() == 0)
            zr_errstack_finalise();
    }
    if (stage >= 3) {
        step("memory package stop");
        zr_usebanks_finalise();
    }
    if (stage >= 2) {
        step("sockets stop");
        zr_miscsys_socket_cleanup();
    }
}

// When it returns false the stages already started have been unwound, so the caller owes no
// zr_library_finalise.
bool zr_library_initialise() {
    step("sockets start");
    if (fails(1) || zr_miscsys_socket_startup() != 0) {
        zr_library_unwind(1);
        return false;
    }
    step("memory package start");
    // The budget is 64-bit: no limit is the widest value, not the largest 32-bit one.
    if (fails(2) || !zr_usebanks_initialise(0, ZR_MEM_NO_BUDGET)) {
        zr_library_unwind(2);
        return false;
    }
    step("error stacks start");
    // A stack made before the start has started the package with the full area; starting it
    // again would assert.
    errstack_found_running = zr_errstack_is_initialised();
    if (!errstack_found_running)
        zr_errstack_initialise();
    step("file package start");
    file_package_initialise();
    step("mutex package start");
    // Zero means failure here, the opposite of the socket start, where zero is success.
    if (fails(5) || zr_mutex_package_initialise() == 0) {
        zr_library_unwind(5);
        return false;
    }
    step("object types");
    // The rows outlive a stop, so a later start without zr_objtable_reset adds none of them again
    // and only raises the duplicate count.
    zr_objtable_register_types();
    step("thread package start");
    zr_thread_package_initialise();
    step("random generator start");
    if (fails(8) || !zr_hooks_random_initialise()) {
        zr_library_unwind(8);
        return false;
    }
    step("regular expressions start");
    zr_regexp_install_allocator();
    step("huge pool start");
    // 12 is below the huge pool's threshold of 13, so its stop is skipped, while the
    // regular-expression allocator, stopped from 9 on, is removed again.
    if (fails(12) || !zr_huge_pool_initialise()) {
        zr_library_unwind(12);
        return false;
    }
    step("secure sockets start");
    zr_hooks_secure_socket_initialise();
    return true;
}

bool zr_library_finalise() {
    // The full stop takes the error stacks down however they were started.
    errstack_found_running = false;
    zr_library_unwind(14);
    return true;
}

// Returns 0 when the row was added and 1 when not. The first entry for a guard wins, and a repeat
// is turned away before the test for a full table, so it does not assert. Only the pointer to the
// name is kept, so the string must live as long as the row.
int ot_add(uint32_t guard, const char *type_name, zr_objtable_dump_t dump) {
    if (zr_objtable_contains(guard)) {
        ++duplicates;
        return 1;
    }
    if (rows == ZR_OBJTABLE_ROWS) {
        ZR_ASSERT_FAIL("ot_add: Object table is full.");
        return 1;
    }
    table[rows++] = {guard, type_name, dump};
    return 0;
}

// Goes by the name, so a row stored with a null name would count as absent and its guard could be
// added twice; names must not be null.
bool zr_objtable_contains(uint32_t guard) {
    return zr_objtable_name(guard) != nullptr;
}

const char *zr_objtable_name(uint32_t guard) {
    for (uint32_t i = 0; i < rows; ++i)
        if (table[i].guard == guard)
            return table[i].name;
    return nullptr;
}

uint32_t zr_objtable_count() {
    return rows;
}

uint32_t zr_objtable_duplicates() {
    return duplicates;
}

// first_block is only the starting mark and is not reported itself. Each block after it must have
// at least 4 readable bytes, and its first word decides the type.
void ot_dmp(void *first_block, char *report) {
    for (void *block = zr_mem_next_block(first_block); block != nullptr;
         block = zr_mem_next_block(block)) {
        uint32_t word = 0;
        // Copies the word, as the block's real type is not known yet and reading it through a
        // uint32_t pointer could break the aliasing rules.
        memcpy(&word, block, sizeof word);
        const row *found = nullptr;
        for (uint32_t i = 0; i < rows && found == nullptr; ++i)
            if (table[i].guard == word)
                found = &table[i];
        if (found == nullptr) {
            // Prints the word in decimal, while the registry has hexadecimal: 0x2691 would show as
            // 9873.
            zr_assert_append(report, "ot_dmp: Unknown object: Block[0..3]=%u\n", word);
            continue;
        }
        zr_assert_append(report, "%s\n", found->name);
        if (found->dump != nullptr)
            found->dump(block, report);
    }
}

// Forgets the guards as well as the counts, so the same types can be registered afresh.
void zr_objtable_reset() {
    memset(table, 0, sizeof table);
    rows = 0;
    duplicates = 0;
}

void zr_objtable_register_types() {
    // A guard of 0 is left out: one such row would claim each block that begins with a zero word,
    // and the other types without a word would be counted as duplicates.
    for (const row &r : registry)
        if (r.guard != 0)
            ot_add(r.guard, r.name, r.dump);
}
