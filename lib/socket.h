// Received-data buffers, stream connections, listening sockets and UDP.
#ifndef VORN_SOCKET_H
#define VORN_SOCKET_H

#endif  // VORN_SOCKET_H
