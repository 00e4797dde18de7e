// The VFST interface: the vfst2_ calls through which the plugin drives the deduplication engine.
// Every call answers a status (0 for success, otherwise one of the fixed values below) and, on
// failure, hands its caller a message text through its last argument, freed with vfst2_free.
// Flags are 64-bit values passed as two 32-bit words, the low word first.
#pragma once

#include <climits>
#include <cstdint>

using vfst2_status_t = uint32_t;

inline constexpr vfst2_status_t VFST2_SUCCESS = 0x00000000;
inline constexpr vfst2_status_t VFST2_NETWORK_ERROR = 0x007BB498;
inline constexpr vfst2_status_t VFST2_GENERAL_ERROR = 0x00A8F065;
inline constexpr vfst2_status_t VFST2_FEATURE_UNSUPPORTED = 0x03BDFF60;
inline constexpr vfst2_status_t VFST2_INITIALIZATION_FAILURE = 0x057F5281;
inline constexpr vfst2_status_t VFST2_INVALID_ARGUMENT = 0x08853DB5;
inline constexpr vfst2_status_t VFST2_PREVIOUS_INTERNAL_ERROR = 0x0899674A;
inline constexpr vfst2_status_t VFST2_API_NOT_INITIALIZED = 0x0A1C21E6;
inline constexpr vfst2_status_t VFST2_ALREADY_CALLED = 0x0ABBFB4B;
inline constexpr vfst2_status_t VFST2_HANDLES_STILL_ALLOCATED = 0x0B03481D;
inline constexpr vfst2_status_t VFST2_UNKNOWN_ERROR = 0x0D9DB649;
inline constexpr vfst2_status_t VFST2_BAD_SETTINGS = 0x0DA39414;
inline constexpr vfst2_status_t VFST2_INTERNAL_ERROR = 0x0EF751E4;
inline constexpr vfst2_status_t VFST2_INVALID_HANDLE = 0x0F595427;
inline constexpr vfst2_status_t VFST2_API_ALREADY_INITIALIZED = 0x0F9A52B2;
inline constexpr vfst2_status_t VFST2_OUT_OF_MEMORY = 0x0FE07465;
inline constexpr vfst2_status_t VFST2_HANDLE_CLOSED = 0x03A03F04;
inline constexpr vfst2_status_t VFST2_HANDLE_NOT_CONNECTED = 0x093CA3D7;
inline constexpr vfst2_status_t VFST2_HANDLE_STILL_CONNECTED = 0x09B96A8A;
inline constexpr vfst2_status_t VFST2_OPEN_ERROR = 0x0C59ABCF;
inline constexpr vfst2_status_t VFST2_IN_USE = 0x0DC3899C;
inline constexpr vfst2_status_t VFST2_SESSION_ERROR = 0x0EDDBF1F;
inline constexpr vfst2_status_t VFST2_NETWORK_BUSY = 0x02D21900;

// Security-method codes and the certificate format.
inline constexpr uint32_t VFST2_SECURITY_NONE = 0x011898F1;
inline constexpr uint32_t VFST2_SECURITY_SYSTEM = 0x04EAC868;
inline constexpr uint32_t VFST2_SECURITY_SHA_DES = 0x0546635A;
inline constexpr uint32_t VFST2_SECURITY_SHA_AES = 0x08A361DC;
inline constexpr uint32_t VFST2_SECURITY_SHA_NONE = 0x0D70A169;
inline constexpr uint32_t VFST2_SECURITY_SHA256_AES256 = 0x0B615B7B;
inline constexpr uint32_t VFST2_SECURITY_SHA256_NONE = 0x08B9BD29;
inline constexpr uint32_t VFST2_SECURITY_TLS_SHA256_AES256 = 0x01A2B3C4;
inline constexpr uint32_t VFST2_CERTIFICATE_FORMAT_PEM = 0x034A147F;

inline constexpr vfst2_status_t VFST2_INVALID_SESSION = 0x014BC843;
inline constexpr vfst2_status_t VFST2_FILE_IO_ERROR = 0x07203E55;

struct vfst2_credential_t;
struct vfst2_handle_t;
struct vfst2_session_t;
struct vfst2_retrieve_t;
// A tag: byte 0 its length n (0 to 255), bytes 1 to n the tag.
using vfst2_tag_t = uint8_t;
// A file time in the utility library's unit; this value means "no time".
inline constexpr int64_t VFST2_NO_FILE_TIME = INT64_MIN;

// Flags (as one 64-bit value; the calls take it as low and high word).
inline constexpr uint64_t VFST2_FLAG_VNP = 0x1;
inline constexpr uint64_t VFST2_FLAG_COLOCATED = 0x2;
inline constexpr uint64_t VFST2_FLAG_NO_OVERWRITE = 0x4;
inline constexpr uint64_t VFST2_FLAG_DIRECT_IO = 0x8;
inline constexpr uint64_t VFST2_FLAG_FOREGROUND = 0x10;
inline constexpr uint64_t VFST2_FLAG_BACKGROUND = 0x20;
inline constexpr uint64_t VFST2_FLAG_FILTER_METADATA = 0x40;
inline constexpr uint64_t VFST2_FLAG_SKIP_COMPRESSION = 0x80;
inline constexpr uint64_t VFST2_FLAG_SKIP_DEDUPLICATION = 0x100;
inline constexpr uint64_t VFST2_FLAG_SKIP_COMPACTION = 0x200;
inline constexpr uint64_t VFST2_FLAG_VNP3 = 0x800;
inline constexpr uint64_t VFST2_FLAG_DEFER_OPEN = 0x2000;
inline constexpr uint64_t VFST2_FLAG_FILE_OPTION = 0x4000;
inline constexpr uint64_t VFST2_FLAG_VNP4 = 0x10000;
inline constexpr uint64_t VFST2_FLAG_ACCEPT_CORRUPT = 0x20000;
inline constexpr uint64_t VFST2_FLAG_READ_BUFFERED = 0x40000;
inline constexpr uint64_t VFST2_FLAG_SKIP_SOURCE_COMPRESSION = 0x100000;
inline constexpr uint64_t VFST2_FLAG_FILTER_RANDOM = uint64_t{0x20000000} << 32;
inline constexpr uint64_t VFST2_FLAG_SKIP_VERIFY = uint64_t{0x40000000} << 32;
inline constexpr uint64_t VFST2_FLAG_IMMUNITY = uint64_t{0x80000000} << 32;

// The calls' allowed flags (every call not listed accepts none).
inline constexpr uint64_t VFST2_MASK_CONNECT = 0x10800;
inline constexpr uint64_t VFST2_MASK_OPEN = 0x30;
inline constexpr uint64_t VFST2_MASK_STORE_START = 0x1003C3 | (uint64_t{0xA0000000} << 32);
inline constexpr uint64_t VFST2_MASK_STORE_FILE = 0x1043CB | (uint64_t{0xA0000000} << 32);
inline constexpr uint64_t VFST2_MASK_RETRIEVE_START = 0x40002;
inline constexpr uint64_t VFST2_MASK_RETRIEVE_FILE = 0x400E | (uint64_t{0x40000000} << 32);
inline constexpr uint64_t VFST2_MASK_BUFFER_ATTACH_FILE = 0x600C;
inline constexpr uint64_t VFST2_MASK_INCREMENT_REFERENCE_COUNT = 0x20000;
inline constexpr uint64_t VFST2_MASK_STORE_TAG_BUFFER = 0x20000;

// The host's assertion handler: (user value, 0, 0).
using vfst2_assertion_handler_t = void (*)(uint32_t user_value, uint32_t, uint32_t);

extern "C" {

// "Unknown error" for a value that is no status.
const char *vfst2_status_name(vfst2_status_t status);
vfst2_status_t vfst2_free(char *text);
vfst2_status_t vfst2_register_assertion_handler(vfst2_assertion_handler_t handler,
                                                uint32_t user_value, uint32_t flags_low,
                                                uint32_t flags_high);
// Starts the utility and engine libraries once per process; the application name (at most 127
// characters, "VFST_API" for NULL) names the engine's events.
vfst2_status_t vfst2_initialize(const char *application_name, char **message);
// Refused while VFST handles exist.
vfst2_status_t vfst2_finalize(char **message);
vfst2_status_t vfst2_is_initialized();
// The engine's version banner (at most 127 characters), or "API uninitialized".
const char *vfst2_get_version_string();
// Creation of a local pool: the settings are read and verified, then the creation is refused
// (local pools are not offered).
vfst2_status_t vfst2_create(const char *location, const char *settings_file, uint32_t flags_low,
                            uint32_t flags_high, char **message);

// Credentials. A credential that a handle borrows is refused with "Operation currently in use"
// until that handle is destroyed.
vfst2_status_t vfst2_credential_create_password(uint32_t security_method, const char *password,
                                                uint32_t flags_low, uint32_t flags_high,
                                                vfst2_credential_t **p_credential, char **message);
vfst2_status_t vfst2_credential_create_certificate_files(
    uint32_t security_method, uint32_t certificate_format, const char *cacert_file,
    const char *cert_file, const char *key_file, const char *crl_file, uint32_t flags_low,
    uint32_t flags_high, vfst2_credential_t **p_credential, char **message);
vfst2_status_t vfst2_credential_destroy(vfst2_credential_t *p_credential, uint32_t flags_low,
                                        uint32_t flags_high, char **message);

// Handles. States: 0 not connected, 1 connected, 2 open, 3 connection lost, 4 failed.
vfst2_status_t vfst2_handle_create_remote_with_credential(const char *servername, uint32_t port,
                                                          uint32_t ignored, const char *serverid,
                                                          vfst2_credential_t *credential,
                                                          uint32_t flags_low, uint32_t flags_high,
                                                          vfst2_handle_t **p_vfst_handle,
                                                          char **message);
vfst2_status_t vfst2_handle_create_remote(const char *servername, uint32_t port, uint32_t ignored,
                                          uint32_t security_method, const char *serverid,
                                          const char *password, uint32_t flags_low,
                                          uint32_t flags_high, vfst2_handle_t **p_vfst_handle,
                                          char **message);
// Everything from one node text [ID][/method][:credential]@host[:port] (port 1062 by default).
vfst2_status_t vfst2_handle_create_remote_string(const char *node, uint32_t ignored,
                                                 uint32_t flags_low, uint32_t flags_high,
                                                 vfst2_handle_t **p_vfst_handle, char **message);
vfst2_status_t vfst2_handle_create_local(const char *location, uint32_t flags_low,
                                         uint32_t flags_high, vfst2_handle_t **p_vfst_handle,
                                         char **message);
vfst2_status_t vfst2_handle_destroy(vfst2_handle_t *handle, uint32_t flags_low, uint32_t flags_high,
                                    char **message);
vfst2_status_t vfst2_connect(vfst2_handle_t *handle, uint32_t flags_low, uint32_t flags_high,
                             char **message);
vfst2_status_t vfst2_disconnect(vfst2_handle_t *handle, uint32_t flags_low, uint32_t flags_high,
                                char **message);
vfst2_status_t vfst2_open(vfst2_handle_t *handle, uint32_t flags_low, uint32_t flags_high,
                          char **message);
vfst2_status_t vfst2_close(vfst2_handle_t *handle, uint32_t flags_low, uint32_t flags_high,
                           char **message);
vfst2_status_t vfst2_handle_is_valid(vfst2_handle_t *handle, uint32_t flags_low,
                                     uint32_t flags_high, char **message);
vfst2_status_t vfst2_handle_get_state(vfst2_handle_t *handle, uint32_t *p_handle_state,
                                      uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_handle_get_remote_identifier(vfst2_handle_t *handle, uint32_t flags_low,
                                                  uint32_t flags_high, const char **p_identifier,
                                                  char **message);
vfst2_status_t vfst2_handle_set_socket_option(vfst2_handle_t *handle, uint32_t option,
                                              uint64_t value, uint32_t flags_low,
                                              uint32_t flags_high, char **message);
// The BLOB tag length of a connected or open handle.
vfst2_status_t vfst2_get_tag_length(vfst2_handle_t *handle, uint32_t *tag_length, char **message);

// Sessions. States: 0 not started (also after finish), 1 started, 2 in operation.
vfst2_status_t vfst2_session_create(vfst2_handle_t *handle, uint32_t flags_low, uint32_t flags_high,
                                    vfst2_session_t **p_vfst_session, char **message);
vfst2_status_t vfst2_session_start(vfst2_session_t *session, uint32_t flags_low,
                                   uint32_t flags_high, char **message);
vfst2_status_t vfst2_session_finish(vfst2_session_t *session, uint32_t flags_low,
                                    uint32_t flags_high, char **message);
vfst2_status_t vfst2_session_destroy(vfst2_session_t *session, uint32_t flags_low,
                                     uint32_t flags_high, char **message);
vfst2_status_t vfst2_session_get_state(vfst2_session_t *session, uint32_t *p_session_state,
                                       uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_session_get_tag_length(vfst2_session_t *session, uint32_t *tag_length,
                                            char **message);

// Tags and their text: 2n upper-case hexadecimal characters, no NUL; either case is read.
vfst2_status_t vfst2_tag_create(vfst2_tag_t **p_tag, uint32_t length, char **message);
vfst2_status_t vfst2_tag_destroy(vfst2_tag_t *p_tag, char **message);
vfst2_status_t vfst2_ascii_to_tag(const char *p_ascii, uint32_t length, vfst2_tag_t *p_tag,
                                  char **message);
vfst2_status_t vfst2_tag_to_ascii(const vfst2_tag_t *p_tag, char *p_ascii, uint32_t length,
                                  char **message);
// The last-write time of a file.
vfst2_status_t vfst2_get_file_mtime(const char *filename, int64_t *p_mtime, char **message);
// Asynchronous retrieve requests are not offered: each answers "Feature unsupported".
vfst2_status_t vfst2_retrieve_request_issue_list(vfst2_retrieve_t *retrieve, void *requests,
                                                 uint32_t count, uint32_t flags_low,
                                                 uint32_t flags_high, char **message);
vfst2_status_t vfst2_retrieve_request_next(vfst2_retrieve_t *retrieve, int64_t timeout_ms,
                                           void **p_request, uint32_t flags_low,
                                           uint32_t flags_high, char **message);
vfst2_status_t vfst2_retrieve_request_cancel(vfst2_retrieve_t *retrieve, uint64_t request,
                                             uint32_t flags_low, uint32_t flags_high,
                                             char **message);
}
