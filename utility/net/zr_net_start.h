// What the networking layer gives the utility library core at run time: the secure sockets'
// start, stop and thread clean-up, and the network-address look-up and filter match of its
// text-record parsers. Whoever starts the utility library calls zr_net_register_hooks first.
#pragma once

void zr_net_register_hooks();
