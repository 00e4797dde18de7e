// Path names and directory paths.
#include "utility/core/zr_pathname.h"

#include "utility/core/zr_assert.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// Index of the last c in text[0, length), or -1.
int64_t find_last(const char *text, uint32_t length, char c) {
    // The index is signed and wider than length, so a length of 0 starts at -1 and skips the loop,
    // and going below 0 ends it instead of wrapping.
    for (int64_t i = static_cast<int64_t>(length) - 1; i >= 0; --i)
        if (text[i] == c)
            return i;
    return -1;
}

// Zero characters count as digits too, so zr_pathname_parse takes a bare ";" at the end of a name
// as a version.
bool is_digits(const char *text, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

} // namespace

void zr_pathname_parts_initialise(zr_pathname_parts_t *parts) {
    zr_rope_initialise(&parts->pnf_path, nullptr);
    zr_rope_initialise(&parts->pnf_ident, nullptr);
    zr_rope_initialise(&parts->pnf_exten, nullptr);
    zr_rope_initialise(&parts->pnf_vers, nullptr);
}

void zr_pathname_parts_finalise(zr_pathname_parts_t *parts) {
    zr_rope_finalise(&parts->pnf_path);
    zr_rope_finalise(&parts->pnf_ident);
    zr_rope_finalise(&parts->pnf_exten);
    zr_rope_finalise(&parts->pnf_vers);
}

// Cuts the text from both ends towards the middle: directory, version, extension, and the name is
// what remains. "/a/b.tar.gz;12" gives "/a/", ";12", ".gz" and "b.tar". Each part keeps its own
// separator, so zr_pathname_join restores the text by plain appending. The four parts must be
// empty on entry.
void zr_pathname_parse(zr_pathname_parts_t *parts, const char *text, uint32_t length,
                       uint8_t kind) {
    if (!zr_rope_is_empty(&parts->pnf_path))
        ZR_ASSERT_FAIL("pnf_path  is non-empty.");
    if (!zr_rope_is_empty(&parts->pnf_ident))
        ZR_ASSERT_FAIL("pnf_ident is non-empty.");
    if (!zr_rope_is_empty(&parts->pnf_exten))
        ZR_ASSERT_FAIL("pnf_exten is non-empty.");
    if (!zr_rope_is_empty(&parts->pnf_vers))
        ZR_ASSERT_FAIL("pnf_vers  is non-empty.");
    const char *rest = text;
    uint32_t left = length;
    if (kind == ZR_PNIP_DIRECTORY) {
        int64_t slash = find_last(text, length, ZR_PATH_SEPARATOR);
        // Without a separator slash is -1 and pnf_path stays empty. With one, slash + 1 keeps it
        // in the directory: "/a/b" has it at index 2, so 3 bytes go to the path.
        if (slash >= 0) {
            auto path_length = static_cast<uint32_t>(slash + 1);
            zr_rope_set_bytes(&parts->pnf_path, text, path_length);
            rest += path_length;
            left -= path_length;
        }
    } else if (kind != ZR_PNIP_NAME) {
        ZR_ASSERT_FAIL("pnip argument is not legal.");
        return;
    }
    // The version comes off before the extension is looked for; the other way round "b.c;1" would
    // get the extension ".c;1".
    int64_t semicolon = find_last(rest, left, ';');
    if (semicolon >= 0) {
        auto at = static_cast<uint32_t>(semicolon);
        // A ";" followed by anything but digits belongs to the name: "b;1x" has no version, and
        // left stays unchanged.
        if (is_digits(rest + at + 1, left - at - 1)) {
            zr_rope_set_bytes(&parts->pnf_vers, rest + at, left - at);
            left = at;
        }
    }
    // Only the last dot splits. A name that begins with its only dot, such as ".rc", becomes all
    // extension and leaves pnf_ident empty.
    int64_t dot = find_last(rest, left, '.');
    if (dot >= 0) {
        auto at = static_cast<uint32_t>(dot);
        zr_rope_set_bytes(&parts->pnf_exten, rest + at, left - at);
        left = at;
    }
    zr_rope_set_bytes(&parts->pnf_ident, rest, left);
}

void zr_pathname_join(const zr_pathname_parts_t *parts, zr_rope_t *rope) {
    if (!zr_rope_is_empty(rope))
        ZR_ASSERT_FAIL("Argument rope is not empty.");
    zr_rope_clear(rope);
    zr_rope_append_rope(rope, &parts->pnf_path);
    zr_rope_append_rope(rope, &parts->pnf_ident);
    zr_rope_append_rope(rope, &parts->pnf_exten);
    zr_rope_append_rope(rope, &parts->pnf_vers);
}

void zr_pathname_get_directory(const char *text, uint32_t length, zr_rope_t *rope) {
    zr_pathname_parts_t parts;
    zr_pathname_parts_initialise(&parts);
    zr_pathname_parse(&parts, text, length, ZR_PNIP_DIRECTORY);
    zr_rope_set_rope(rope, &parts.pnf_path);
    zr_pathname_parts_finalise(&parts);
}

// Puts together again what follows the last "/": "/a/b.c;1" gives "b.c;1", and "/a/" gives an
// empty text.
void zr_pathname_get_name(const char *text, uint32_t length, zr_rope_t *rope) {
    zr_pathname_parts_t parts;
    zr_pathname_parts_initialise(&parts);
    zr_pathname_parse(&parts, text, length, ZR_PNIP_DIRECTORY);
    zr_rope_set_rope(rope, &parts.pnf_ident);
    zr_rope_append_rope(rope, &parts.pnf_exten);
    zr_rope_append_rope(rope, &parts.pnf_vers);
    zr_pathname_parts_finalise(&parts);
}

// Expects a name already free of its directory: a "/" is not split off here and stays in the
// result. "b.c;1" gives "b.c;1" with ZR_PITH_FULL and "b" with ZR_PITH_IDENT.
void zr_pathname_get_pith(const char *text, uint32_t length, uint32_t pith, zr_rope_t *rope) {
    if (!zr_rope_is_empty(rope))
        ZR_ASSERT_FAIL("Argument rope is non-empty.");
    // Refused before the parts are initialised, so this return has nothing to finalise.
    if (pith != ZR_PITH_FULL && pith != ZR_PITH_IDENT) {
        ZR_ASSERT_FAIL("Bad pith kind.");
        return;
    }
    zr_pathname_parts_t parts;
    zr_pathname_parts_initialise(&parts);
    zr_pathname_parse(&parts, text, length, ZR_PNIP_NAME);
    zr_rope_set_rope(rope, &parts.pnf_ident);
    if (pith == ZR_PITH_FULL) {
        zr_rope_append_rope(rope, &parts.pnf_exten);
        zr_rope_append_rope(rope, &parts.pnf_vers);
    }
    zr_pathname_parts_finalise(&parts);
}

// Splits both texts and overlays them part by part. "/etc/old.cfg" merged with "new" gives
// "/etc/new.cfg", and merged with "/tmp/" gives "/tmp/old.cfg". A part missing from the text
// cannot erase one of the rope's.
void zr_pathname_merge(zr_rope_t *path, const char *text, uint32_t length) {
    zr_pathname_parts_t mine, theirs;
    zr_pathname_parts_initialise(&mine);
    zr_pathname_parts_initialise(&theirs);
    zr_pathname_parse(&mine, zr_rope_text(path), zr_rope_length(path), ZR_PNIP_DIRECTORY);
    zr_pathname_parse(&theirs, text, length, ZR_PNIP_DIRECTORY);
    zr_rope_t *pairs[4][2] = {{&mine.pnf_path, &theirs.pnf_path},
                              {&mine.pnf_ident, &theirs.pnf_ident},
                              {&mine.pnf_exten, &theirs.pnf_exten},
                              {&mine.pnf_vers, &theirs.pnf_vers}};
    for (auto &pair : pairs)
        if (!zr_rope_is_empty(pair[1]))
            zr_rope_set_rope(pair[0], pair[1]);
    // The rope is cleared only now because mine was parsed from its text, and it must be cleared
    // because zr_pathname_join asserts an empty target.
    zr_rope_clear(path);
    zr_pathname_join(&mine, path);
    zr_pathname_parts_finalise(&mine);
    zr_pathname_parts_finalise(&theirs);
}

void zr_pathname_merge_string(zr_rope_t *path, const char *text) {
    zr_pathname_merge(path, text, static_cast<uint32_t>(strlen(text)));
}

int zr_pathname_current_directory(zr_rope_t *rope) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        zr_rope_clear(rope);
        return 0;
    }
    size_t length = strlen(buffer);
    // Also keeps buffer[length - 1] below from reading in front of the buffer.
    if (length == 0) {
        ZR_ASSERT_FAIL("Result path is of zero length.");
        zr_rope_clear(rope);
        return 0;
    }
    zr_rope_set(rope, buffer);
    // The root directory is "/" already and must not become "//".
    if (buffer[length - 1] != ZR_PATH_SEPARATOR)
        zr_rope_append_char(rope, ZR_PATH_SEPARATOR);
    return 1;
}

// Joins texts only; "." and ".." components stay as written. In the directory /home/u the text "x"
// gives "/home/u/x".
zr_rope_t *zr_pathname_make_absolute(const char *text) {
    if (text[0] == ZR_PATH_SEPARATOR)
        return zr_rope_create(text);
    zr_rope_t *rope = zr_rope_create(nullptr);
    zr_pathname_current_directory(rope);
    zr_rope_append(rope, text);
    return rope;
}

int zr_pathname_has_slash(const char *text) {
    return strchr(text, '/') != nullptr ? 1 : 0;
}

// The empty case goes first because the other tests read the first and the last byte. "/" alone
// passes, its one byte being both.
const char *zr_dirpath_check_absolute(const char *text, uint32_t length) {
    if (length == 0)
        return "Path must be non-empty.";
    if (text[0] != ZR_PATH_SEPARATOR)
        return "Path must start with \"/\".";
    if (text[length - 1] != ZR_PATH_SEPARATOR)
        return "Path must end with '/'.";
    return nullptr;
}

// Works on the given length, so the name needs no terminating zero. The dot tests compare the
// whole name: "..." and ".a" pass.
const char *zr_dirpath_check_name(const char *name, uint32_t length) {
    if (length == 0)
        return "Directory name is empty.";
    // A backslash is a legal byte of a POSIX name, but the engine's names never hold one and
    // texts written for the other platform's separator must not pass as one name.
    if (memchr(name, '\\', length) != nullptr)
        return "Directory name contains a '\\'.";
    if (memchr(name, '/', length) != nullptr)
        return "Directory name contains a '/'.";
    if (length == 1 && name[0] == '.')
        return "Directory name is \".\".";
    if (length == 2 && name[0] == '.' && name[1] == '.')
        return "Directory name is \"..\".";
    return nullptr;
}

// Tests the directory part and the last component separately and writes the rope only when both
// pass. "b" fails on its empty directory part with "Path must be non-empty.".
const char *zr_dirpath_normalise(const char *text, uint32_t length, zr_rope_t *rope) {
    if (!zr_rope_is_empty(rope))
        ZR_ASSERT_FAIL("Rope.");
    zr_pathname_parts_t parts;
    zr_pathname_parts_initialise(&parts);
    zr_pathname_parse(&parts, text, length, ZR_PNIP_DIRECTORY);
    const char *reason =
        zr_dirpath_check_absolute(zr_rope_text(&parts.pnf_path), zr_rope_length(&parts.pnf_path));
    if (reason == nullptr) {
        // For "/a/b" the directory part is 3 bytes, so the component starts at 3 and is 1 long.
        // The text must not end in "/" itself: "/a/b/" leaves a component of length 0, answered
        // with "Directory name is empty.".
        const char *name = text + zr_rope_length(&parts.pnf_path);
        uint32_t name_length = length - zr_rope_length(&parts.pnf_path);
        zr_rope_t component;
        zr_rope_initialise(&component, nullptr);
        zr_pathname_get_pith(name, name_length, ZR_PITH_FULL, &component);
        reason = zr_dirpath_check_name(zr_rope_text(&component), zr_rope_length(&component));
        if (reason == nullptr) {
            zr_rope_set_rope(rope, &parts.pnf_path);
            zr_rope_append_rope(rope, &component);
            zr_rope_append_char(rope, ZR_PATH_SEPARATOR);
        }
        zr_rope_finalise(&component);
    }
    zr_pathname_parts_finalise(&parts);
    // The reason is a string literal, so it outlives the ropes finalised above and is not the
    // caller's to free.
    return reason;
}
