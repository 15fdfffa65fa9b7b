#pragma once

// Opening the file a request names. The program hands over a path it checked; the helper opens it
// again without trusting it: absolute only, no NUL, no ".." component, and no link followed on the
// way, so a folder swapped for a link between the check and the open leads nowhere.

#include <expected>
#include <string>
#include <string_view>

namespace quorval::native {

enum class OpenError { invalid_path, unavailable };

// How the components are walked: the kernel's own resolution where it can refuse every link
// (openat2 with RESOLVE_NO_SYMLINKS), else one component at a time from "/" with O_NOFOLLOW.
enum class PathWalk { kernel_or_components, components };

// A read-only descriptor of the regular file at `path`, or why not.
std::expected<int, OpenError> open_regular_file(std::string_view path,
                                                PathWalk walk = PathWalk::kernel_or_components);

}  // namespace quorval::native
