// The program's copyright notice, printed by the version block. It is the
// text of the LICENSE file at the top of the source tree and must stay equal
// to it.
#ifndef SRC_MAIN_COPYRIGHT_H_
#define SRC_MAIN_COPYRIGHT_H_

#include <string_view>

namespace swarm {

inline constexpr std::string_view kCopyright = R"(Copyright (c) 2026 The DockerSwarm plugin developers

Permission is hereby granted, free of charge, to any person who obtains a copy of
this software and of its documentation files (the "Software"), to deal in the
Software without restriction, including without limitation the rights to use, copy,
modify, merge, publish, distribute, sublicense, and sell copies of the Software, and
to permit the persons to whom the Software is furnished to do the same, provided
that the above copyright notice and this permission notice are included in all copies.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED,
INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A
PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT
HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF
CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE
OR THE USE OF OR OTHER DEALINGS IN THE SOFTWARE, EVEN IF ADVISED OF ANY SUCH DAMAGES.
)";

}  // namespace swarm

#endif  // SRC_MAIN_COPYRIGHT_H_
