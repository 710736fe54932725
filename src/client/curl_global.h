// The process-wide set-up of libcurl and of the OpenSSL it brings along.
#ifndef SRC_CLIENT_CURL_GLOBAL_H_
#define SRC_CLIENT_CURL_GLOBAL_H_

#include <curl/curl.h>

namespace swarm::client {

// Sets libcurl up once for the process, before any thread of the client
// exists; later calls return the first call's result.
CURLcode InitCurlOnce();

}  // namespace swarm::client

#endif  // SRC_CLIENT_CURL_GLOBAL_H_
