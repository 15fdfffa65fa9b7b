// The system's socket declarations (sockaddr_in, htons, inet_pton): the one place that picks them by
// platform.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
