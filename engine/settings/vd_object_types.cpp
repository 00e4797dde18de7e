// The engine's record types in the utility library's object table, so that a failed check or
// an object dump can name the record from its first word. A row's word is the head guard word of
// its record; rows whose record this build does not hold yet keep 0 and are not registered
// (their modules fill the word in when they add the record).
#include "engine/settings/vd_param.h"

#include "utility/core/zr_library.h"

namespace {

// Holds a fixed table of record names with their guard words and feeds it to the utility library's
// object table. vd_register_object_types hands over the rows that have a nonzero word, while
// vd_object_type_count and vd_object_type_name let a caller list the whole table, registered or
// not. The table is constant and there is no other state here, so listing works without
// registering first.
struct object_type {
    const char *name;
    uint32_t guard;
};

// In registration order.
constexpr object_type object_types[] = {
    {"vollerand", 0xB537D0A7},
    {"vollerand access lock", 0xD97D840D},
    {"vollerand access", 0xD45BC68B},
    {"bitmap", 0},
    {"BLOB attributes", 0},
    {"BLOB blocklet list", 0},
    {"BLOB blocklet", 0},
    {"BLOB B+ tree iterator", 0},
    {"BLOB B+ tree", 0},
    {"BLOB header", 0},
    {"BLOB iterator", 0},
    {"BLOB", 0},
    {"BLOB map", 0},
    {"BLOB parser", 0},
    {"BLOB record", 0},
    {"BLOB space", 0},
    {"BLOB store", 0},
    {"BLOB tag", 0},
    {"BLOB tree", 0},
    {"BLOB tree repair", 0},
    {"Blocklet cache", 0},
    {"Blocklet hash", 0xD1FDEAF2},
    {"VNP 3", 0},
    {"VNP 3 sender", 0},
    {"VNP 4 menu reply", 0},
    {"VNP 4 menu request", 0},
    {"VNP 4 blocklet reply", 0},
    {"VNP 4 blocklet request", 0},
    {"VNP 4 tag reply", 0},
    {"VNP 4 tag request", 0},
    {"VNP 4 store request", 0},
    {"VNP 4 menu server", 0},
    {"VNP 4 blocklet server", 0},
    {"client", 0xDD7859AD},
    {"cluster allocator", 0},
    {"cluster blocklets", 0},
    {"cluster body tree", 0},
    {"cluster cache index", 0},
    {"cluster cache", 0},
    {"cluster context", 0},
    {"cluster creator", 0},
    {"cluster reuse table", 0},
    {"cluster header index", 0},
    {"cluster header log iterator", 0},
    {"cluster header log", 0},
    {"cluster header", 0},
    {"cluster iterator", 0},
    {"cluster", 0},
    {"cluster pool", 0},
    {"cluster pre-allocator", 0},
    {"cluster queue entry", 0},
    {"cluster queue", 0},
    {"cluster table iterator", 0},
    {"cluster table", 0},
    {"cluster view", 0},
    {"compact context", 0},
    {"compact thread", 0},
    {"credential", 0xF74366AC},
    {"cycle buffer", 0},
    {"cycle cache", 0},
    {"cycle iterator", 0},
    {"cycle lock", 0},
    {"defer blob stitches", 0},
    {"disk cache cycle", 0},
    {"dump context", 0},
    {"filter", 0},
    {"handle", 0xE289A3EC},
    {"hybrid cycle", 0},
    {"index cache", 0},
    {"index disk cache buffer", 0},
    {"index disk cache", 0},
    {"index", 0},
    {"integrity", 0},
    {"journal", 0},
    {"tag list file", 0},
    {"master filter", 0},
    {"master journal", 0},
    {"meta data array", 0xEAA10873},
    {"index tree node", 0},
    {"query iterator", 0},
    {"query handle iterator", 0},
    {"retrieve stream handle", 0},
    {"store parsed handle", 0},
    {"store stream handle", 0},
    {"verify references online", 0},
    {"report", 0},
    {"report set", 0},
    {"replicate parsed", 0},
    {"retrieve parsed", 0},
    {"retrieve queue", 0},
    {"retrieve queue entry", 0},
    {"retrieve queue thread", 0},
    {"retrieve stream", 0},
    {"retrieve stream request", 0},
    {"server features", 0xC732301A},
    {"session journal", 0},
    {"settings", 0xD320F02A},
    {"statistics", 0xDE7F821A},
    {"statistics operation", 0x45A967BB},
    {"states", 0xE86EDB42},
    {"parsed store", 0},
    {"stream store", 0},
    {"stream buffer", 0},
    {"upgrade cluster header", 0},
    {"transaction", 0xB8D0C1F5},
    {"compact transaction", 0},
    {"transaction stream", 0},
    {"vnp store transaction", 0},
    {"transaction write file", 0},
    {"index tree", 0},
    {"verify BLOBs", 0},
    {"verify cluster", 0},
    {"verify clusters", 0},
    {"verify scrub", 0},
    {"verify scrub thread", 0},
    {"verify thread", 0},
    {"work queue", 0},
    {"work queue entry", 0},
    {"work queue thread", 0},
    {"write file", 0},
};

// Derived from the array itself, so the range test in vd_object_type_name follows the table when
// rows are added.
constexpr uint32_t TYPE_COUNT = sizeof object_types / sizeof object_types[0];
// Stops the build when a row is added or dropped without changing this number, which the header's
// comment also states.
static_assert(TYPE_COUNT == 120);

} // namespace

// Goes through the rows in table order and passes over word 0, which many rows share and which
// therefore could not tell one type from another. The words are written out in the table: the one
// for "statistics operation" repeats VD_OPERATION_STATISTICS_HEAD, so the two must change
// together.
void vd_register_object_types() {
    for (const object_type &type : object_types)
        if (type.guard != 0)
            ot_add(type.guard, type.name, nullptr);
}

// Counts the rows with word 0 as well, so the result is larger than the number of types
// registered.
uint32_t vd_object_type_count() {
    return TYPE_COUNT;
}

// Row numbers start at 0 and a null name marks the end, so a caller can count up until null. The
// name is a string literal: it lasts as long as the process and must not be freed.
const char *vd_object_type_name(uint32_t i, uint32_t *guard) {
    // Leaves before guard is touched, so the caller's word keeps its old value for a row that does
    // not exist.
    if (i >= TYPE_COUNT)
        return nullptr;
    // The word is optional; a caller that wants just the name passes null.
    if (guard != nullptr)
        *guard = object_types[i].guard;
    return object_types[i].name;
}
