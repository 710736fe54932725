// The C library's text for an errno value: the one way the kit, the collector
// and the tools turn a system call's failure into words.
//
// Two forms, because the system's texts use both: as the library writes it
// ("Connection refused"), after an operation's name in a platform error
// ("socket: Too many open files"), and with its first letter in lower case
// ("connection refused"), where it stands alone inside an error chain like
// the other platform messages. An errno the library does not know reads as
// its "Unknown error N" text.
//
// Thread-safety: both are safe to call from any thread (strerror_r, not
// strerror's shared buffer).
#ifndef SDK_TEXT_ERRNO_TEXT_H_
#define SDK_TEXT_ERRNO_TEXT_H_

#include <string>

namespace sdk::text {

// The library's text, as written: "No such file or directory".
std::string ErrnoText(int err);

// The same with its first letter in lower case: "no such file or directory".
std::string ErrnoLowerText(int err);

}  // namespace sdk::text

#endif  // SDK_TEXT_ERRNO_TEXT_H_
