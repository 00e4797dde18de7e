// SML instances for the SML transaction's tests: one for each side of a connection, each on its
// own loopback address with the SML port free; the server's MultiLinkInterface names the
// server's address with four strands, the client's every address.
#pragma once

#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/rig.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/net/zr_sml_instance.h"

#include <string>

namespace sml_rig {

struct instance {
    vd_test::log_capture log; // the instance's own failures
    zr_sml_t *sml = nullptr;
    instance(const std::string &ip, uint32_t node, const std::string &interfaces) {
        zr_sml_options_t o{ip.c_str(),         0,         node,        nullptr,
                           interfaces.c_str(), log.log(), ZR_LOG_ERROR};
        EXPECT_ZR_OK(zr_sml_create(&o, &sml));
    }
    ~instance() { zr_sml_destroy(sml); }
    instance(const instance &) = delete;
    instance &operator=(const instance &) = delete;
};

struct instances {
    std::string server_ip = korvane_test::loopback_address({ZR_SML_DEFAULT_PORT});
    std::string client_ip = korvane_test::loopback_address({ZR_SML_DEFAULT_PORT});
    instance server{server_ip, 2, server_ip + "/M4"};
    instance client{client_ip, 1, "*/M4"};

    // A connection to the server's address whose ends want SML or not.
    korvane_test::transact_pair_options ends(bool client_wants, bool server_wants) const {
        korvane_test::transact_pair_options o;
        o.address = server_ip;
        o.client_sml = client_wants ? client.sml : nullptr;
        o.server_sml = server_wants ? server.sml : nullptr;
        return o;
    }
};

} // namespace sml_rig
