// The maps between the error families and STS numbers that need nothing else.
#include "lib/stspiKorvane/sts_map.h"

#include <cerrno>

// Translates error numbers between families with plain switches that keep no state, so calls may
// come in any order. The maps into STS numbers fold several codes into one result and end in a
// default, so an unlisted code still reaches the host as an error. stsErrToErrno runs the other
// way and answers the numbers that reqErrToStsErr takes.
sts_t errnoToStsErr(int err) {
    switch (err) {
    case 0:
        return STS_OK;
    case EPERM:
    case EACCES:
        return STS_ERR_ACCESS;
    // A missing path counts as a bad argument, so this map never answers STS_ERR_NOT_FOUND.
    case ENOENT:
    case EINVAL:
        return STS_ERR_INVALID_ARG;
    case ENXIO:
        return STS_ERR_NO_DEVICE;
    case ENOMEM:
        return STS_ERR_NOMEM;
    case EBUSY:
        return STS_ERR_BUSY;
    case EEXIST:
        return STS_ERR_EXISTS;
    // A full or over-quota share is out of space, as the data mover says it.
    case ENOSPC:
    case EDQUOT:
        return STS_ERR_NO_SPACE;
    // A link in a share path is refused access.
    case ELOOP:
        return STS_ERR_ACCESS;
    case ENAMETOOLONG:
        return STS_ERR_INVALID_ARG;
    // Expects positive errno values: EIO lands here, and so would a negated one such as -ENOENT.
    default:
        return STS_ERR_SOFTWARE;
    }
}

// The listed numbers survive a round trip: STS_ERR_NO_SPACE gives 31, and reqErrToStsErr(31) gives
// STS_ERR_NO_SPACE again.
int stsErrToErrno(sts_t sts) {
    switch (sts) {
    case STS_ERR_INVALID_ARG:
        return 56;
    case STS_ERR_ABORTED:
        return 14;
    case STS_ERR_NOT_SUPPORTED:
        return 58;
    case STS_ERR_SYSCALL:
        return 17;
    case STS_ERR_SOCKET:
        return 19;
    case STS_ERR_SHUT_DOWN:
        return 20;
    case STS_ERR_NO_SPACE:
        return 31;
    // STS_OK has no case and would come back as 22 too, so callers test for success first.
    default:
        return 22;
    }
}

sts_t reqErrToStsErr(ost_req_t req_err) {
    switch (req_err) {
    case 14:
        return STS_ERR_ABORTED;
    case 17:
        return STS_ERR_SYSCALL;
    case 19:
    // 57 does not survive the round trip: it becomes STS_ERR_SOCKET, which goes back as 19.
    case 57:
        return STS_ERR_SOCKET;
    case 20:
        return STS_ERR_SHUT_DOWN;
    case 31:
        return STS_ERR_NO_SPACE;
    case 56:
        return STS_ERR_INVALID_ARG;
    case 58:
        return STS_ERR_NOT_SUPPORTED;
    // 22 arrives here, matching the default of stsErrToErrno; 0 does too, as this map has no
    // success case.
    default:
        return STS_ERR_SOFTWARE;
    }
}

sts_t transportErrtoStsErr(transport_err_t code) {
    switch (code) {
    case 0:
        return STS_OK;
    case -814:
        return STS_ERR_INVALID_ARG;
    case -803:
    case -801:
    case -701:
    case -602:
    case -601:
    case -501:
        return STS_ERR_NOMEM;
    case -726:
    case -714:
        return STS_ERR_BUSY;
    case -806:
    case -505:
        return STS_ERR_NO_MORE;
    case -813:
    case -810:
    case -809:
    case -808:
    case -807:
    case -804:
    case -802:
    case -730:
    case -725:
    case -724:
    case -723:
    case -721:
    case -720:
    case -718:
    case -717:
    case -715:
    case -713:
    case -711:
    case -710:
    case -709:
    case -708:
    case -706:
    case -703:
    case -604:
        return STS_ERR_ABORTED;
    case -716:
        return STS_ERR_NOT_SUPPORTED;
    case -719:
    case -705:
    case -704:
        return STS_ERR_SOCKET;
    case -712:
        return STS_ERR_CONN_LIMIT;
    case -702:
    case -603:
        return STS_ERR_SOFTWARE;
    case -729:
    case -707:
        return STS_ERR_SHUT_DOWN;
    case -722:
        return STS_ERR_AUTH;
    case -812:
    case -511:
        return STS_ERR_NO_SPACE;
    case -811:
        return STS_ERR_ACCESS;
    // Unlisted codes count as failed system calls here, while the other two maps into STS answer
    // STS_ERR_SOFTWARE: -728 becomes 2060017.
    default:
        return STS_ERR_SYSCALL;
    }
}
