// UDP sockets with multicast group membership.
#ifndef VORN_UDP_H
#define VORN_UDP_H

#endif  // VORN_UDP_H
