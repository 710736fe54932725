#include "src/client/curl_global.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

namespace swarm::client {

CURLcode InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    // A Unix-socket HTTP client needs no global part of libcurl. Its TLS layer
    // is set up all the same (the flag has been ignored since libcurl 7.57)
    // and would open the file named by SSLKEYLOGFILE for key logs of TLS
    // sessions this process never has; without the variable it opens nothing.
    // Start-up runs this before any other thread exists.
    ::unsetenv("SSLKEYLOGFILE");
    // The same start-up has OpenSSL read its configuration file, and a file
    // named by OPENSSL_CONF can load and run any shared object (a provider
    // or engine module) in this root process. Set up first without the
    // configuration, OpenSSL never reads one afterwards: libcurl's request
    // for it finds the once-only step done. The variables that point OpenSSL
    // at module directories go too, so that no later call finds them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    for (const char* name :
         {"OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES"}) {
      ::unsetenv(name);
    }
    result = curl_global_init(CURL_GLOBAL_NOTHING);
  });
  return result;
}

}  // namespace swarm::client
