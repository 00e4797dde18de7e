// What travels on SML sockets: the 28-byte header with its checksum, the ten messages, the
// 16-bit rate code, the GO address records, and the synchronous set-up steps, each bounded by
// 5000 ms; and the socket poll set the read path waits on.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/net/zr_sml.h"
#include "utility/net/zr_socket.h"

#include <cstdint>

inline constexpr uint32_t SML_HEADER_SIZE = 28;
inline constexpr uint32_t SML_RECORD_SIZE = 32;
inline constexpr uint32_t SML_MAX_RECORDS = 32;
inline constexpr uint32_t SML_RECORD_HEAD = 0xC536D98D;
inline constexpr uint32_t SML_RECORD_TAIL = 0xAA44D4C2;
inline constexpr uint64_t SML_DEADLINE_MS = 5000;
inline constexpr uint16_t SML_PROTOCOL_VERSION = 1;

enum sml_opcode : uint8_t {
    SML_NOP = 0,
    SML_HELLO = 1,
    SML_ECHO_REQ = 2,
    SML_ECHO_RSP = 3,
    SML_GO = 4,
    SML_DATA = 5,
    SML_SLUG = 6,
    SML_RATELIMIT = 7,
    SML_KEEPALIVE = 8,
    SML_ERROR = 9,
};

enum sml_error_subtype : uint16_t {
    SML_ERROR_VERSION = 1,
    SML_ERROR_ENOENT = 2,
    SML_ERROR_TIMEOUT = 3,
    SML_ERROR_PROTOCOL = 4,
};

// A header in host order; bytes 20-27 are always zero on the wire.
struct sml_header_t {
    uint8_t opcode;
    uint8_t byte1; // referred opcode of an ERROR, flags of a DATA
    uint16_t checksum;
    uint16_t field4, field6, field8, field10;
    uint32_t field12, field16;
};

// A GO address record: the address as 16 IPv6 bytes (IPv4 mapped) and its strand count.
struct sml_address_record_t {
    uint8_t address[16];
    uint8_t strands;
    uint8_t reserved[7];
};

void sml_header_to_wire(const sml_header_t *header, uint8_t wire[SML_HEADER_SIZE]);
void sml_header_from_wire(const uint8_t wire[SML_HEADER_SIZE], sml_header_t *header);
// The sum of the 28 bytes as fourteen little-endian words, carries folded back, with the
// checksum bytes taken as zero.
uint16_t sml_header_checksum(const uint8_t wire[SML_HEADER_SIZE]);
// Fills the checksum bytes of a header on the wire.
void sml_finalise_header(uint8_t wire[SML_HEADER_SIZE]);
const char *sml_opcode_name(uint32_t opcode);
const char *sml_error_name(uint32_t subtype);
uint16_t sml_rate_encode(uint64_t rate);
uint64_t sml_rate_decode(uint16_t code);

void sml_record_to_wire(const sml_address_record_t *record, uint8_t wire[SML_RECORD_SIZE]);
// False when the record's guard words are wrong.
bool sml_record_from_wire(const uint8_t wire[SML_RECORD_SIZE], sml_address_record_t *record);
// Checks a GO's address length: a multiple of 32 below 1056. Logs and answers false otherwise.
bool sml_go_length_ok(const zr_sml_t *sml, uint32_t length);

// The synchronous steps: 1 done, 0 failed (logged; protocol, version and time-out failures are
// answered with an ERROR to the peer).
int sml_send_header_sync(zr_sml_t *sml, zr_socket_t *socket, const sml_header_t *header);
int sml_send_bytes_sync(zr_sml_t *sml, zr_socket_t *socket, const uint8_t *bytes, uint32_t n,
                        const char *name);
int sml_read_data_sync(zr_sml_t *sml, const char *name, zr_socket_t *socket, void *buffer,
                       uint32_t length, uint8_t expected);
// Checks the checksum and the opcode (0: any) of a header read from the wire.
int sml_verify_and_swap_header(zr_sml_t *sml, zr_socket_t *socket, const uint8_t *wire,
                               uint8_t expected, sml_header_t *header);
int sml_send_hello(zr_sml_t *sml, zr_socket_t *socket, uint16_t strand, uint16_t rate_limit,
                   uint16_t bundle);
int sml_wait_hello(zr_sml_t *sml, zr_socket_t *socket, uint16_t *bundle, uint32_t *node,
                   uint16_t *version, uint16_t *strand, uint16_t *rate_limit);
// With addresses the instance's table follows the header, written whole within the deadline.
int sml_send_go(zr_sml_t *sml, zr_socket_t *socket, uint16_t version, uint16_t rate_limit,
                bool with_addresses);
// *addresses (when asked) is a new array of sml_address_record_t, or NULL without records.
int sml_wait_go(zr_sml_t *sml, zr_socket_t *socket, uint32_t *node, uint16_t *port,
                uint16_t *rate_limit, uint16_t *version, zr_array_t **addresses);
int sml_wait_echo_req(zr_sml_t *sml, zr_socket_t *socket, uint32_t *cookie);
int sml_send_echo_req(zr_sml_t *sml, zr_socket_t *socket, uint32_t cookie);
int sml_send_echo_rsp(zr_sml_t *sml, zr_socket_t *socket, uint32_t cookie);
int sml_send_error(zr_sml_t *sml, zr_socket_t *socket, uint8_t referred, uint16_t id,
                   uint16_t subtype, uint16_t extra);
