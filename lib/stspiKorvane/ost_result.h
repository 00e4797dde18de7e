// The result codes of an OST exchange on a storage server's connection: the family that
// ostSendRequest and the carriers answer, apart from the host's STS numbers (sts.h) and the
// transport's negative codes (transport/transport_errors.h).
#pragma once

using ost_req_t = int;

// The codes of this layer; getOstErrStr's table names them and the others of the family.
enum : ost_req_t {
    OST_OK = 0,
    OST_ERR_INVALID = 1,
    OST_ERR_NOMEM = 2,
    OST_ERR_NOT_SUPPORTED = 14, // the appliance does not serve the message
    OST_ERR_SOCKET = 19,
    OST_ERR_CONNECT = 20,
    OST_ERR_ADDRESS = 56,
    OST_ERR_NOT_CONNECTED = 57, // the connection ended or no reply came in time
    OST_ERR_NO_MESSAGE = 58,
    OST_ERR_XDR = 59,
    OST_ERR_UNEXPECTED_REPLY = 60,
};
